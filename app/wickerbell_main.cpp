// Process entry of the counter that a web server runs once per page view.
#include <csignal>

#include "counter/run_counter.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    // A file-size limit must fail the write (and be reported), not kill the run mid-record.
    std::signal(SIGXFSZ, SIG_IGN);
    return wickerbell::RunCounter(wickerbell::JoinArguments(argc, argv));
}
