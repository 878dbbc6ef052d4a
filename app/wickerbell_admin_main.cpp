// Process entry of wickerbell-admin, the site owner's tool for the counter data file.
#include <csignal>
#include <string>
#include <vector>

#include "admin/cli.h"
#include "platform/std_io.h"

int main(int argc, char** argv) {
    // A file-size limit must fail the write (and be reported), not kill the tool mid-record.
    std::signal(SIGXFSZ, SIG_IGN);
    wickerbell::SetLogName("wickerbell-admin");
    return wickerbell::RunAdmin(std::vector<std::string>(argv + 1, argv + argc));
}
