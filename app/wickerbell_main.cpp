// Process entry of the counter that a web server runs once per page view.
#include "counter/run_counter.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

int Run(int argc, char** argv) {
    return wickerbell::RunCounter(wickerbell::JoinArguments(argc, argv));
}

}  // namespace

int main(int argc, char** argv) {
    if (!wickerbell::StartProcess("wickerbell")) return wickerbell::kExitInternalError;
    return wickerbell::RunGuarded(Run, argc, argv, wickerbell::kExitInternalError);
}
