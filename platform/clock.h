// The local calendar date.
#pragma once

#include <string>

namespace wickerbell {

// Today's local date as "mm-dd-yyyy".
std::string TodayText();

}  // namespace wickerbell
