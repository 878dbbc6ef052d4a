// Process entry of the counter that a web server runs once per page view.
#include <csignal>
#include <string>

#include "counter/run_counter.h"

int main(int argc, char** argv) {
    // A file-size limit must fail the write (and be reported), not kill the run mid-record.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string argumentText;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) argumentText.push_back(' ');
        argumentText += argv[i];
    }
    return wickerbell::RunCounter(argumentText);
}
