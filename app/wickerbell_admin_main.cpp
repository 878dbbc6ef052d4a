// Process entry of wickerbell-admin, the site owner's tool for the counter data file.
#include <string>
#include <vector>

#include "admin/cli.h"
#include "admin/commands.h"
#include "platform/process.h"

namespace {

int Run(int argc, char** argv) {
    return wickerbell::RunAdmin(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace

int main(int argc, char** argv) {
    if (!wickerbell::StartProcess("wickerbell-admin")) return wickerbell::kAdminInternalError;
    return wickerbell::RunGuarded(Run, argc, argv, wickerbell::kAdminInternalError);
}
