// wickerbell-admin's command line: options, help texts and dispatch to the commands.
#pragma once

#include <string>
#include <vector>

namespace wickerbell {

// Runs the admin tool on its arguments (without the program name); returns the exit status.
int RunAdmin(const std::vector<std::string>& arguments);

}  // namespace wickerbell
