// One run of the counter, from the settings file to the fragment on standard output.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace wickerbell {

// Exit statuses of a run.
enum ExitStatus : int {
    kExitOk = 0,
    kExitDataFileFailed = 1,  // the data file could not be opened, locked, read or written
    kExitNoSettings = 2,      // no DataPath in the settings file
    kExitNoCounterName = 3,   // the argument text names no counter
    kExitRefused = 4,         // the run's policy refused a reset or a new counter
    kExitOutputFailed = 5,    // the answer could not be written (the hit itself was counted)
    kExitInternalError = 6,   // out of memory or another fault outside the data file
};

inline constexpr std::string_view kNoSettingsMessage = "No valid Wickerbell.INI file!";
inline constexpr std::string_view kDataFileMessage = "No usable counter.dat file!";
inline constexpr std::string_view kResetRefusedMessage = "Counters are not reset from the web!";
inline constexpr std::string_view kUnknownCounterMessage = "No such Wickerbell counter!";

// What a run may do beyond counting. A command line may do everything; a request from the web,
// whose arguments anyone can type, may neither reset a counter nor create one.
struct RunPolicy {
    bool AllowReset = true;
    bool AllowCreate = true;
};
inline constexpr RunPolicy kWebRequestPolicy{.AllowReset = false, .AllowCreate = false};

// Runs the counter for `argumentText` (the program's arguments joined with blanks) and
// returns the run's exit status. A view that the visitor filter of the settings drops (the
// visitor from REMOTE_ADDR, HTTP_X_FORWARDED_FOR and HTTP_USER_AGENT in the environment; see
// docs/visitors.md) is shown as under /I, not counted. Writes only the fragment, or one short
// message, to standard output; details of a failure go to standard error. Dates come from `today`.
int RunCounter(std::string_view argumentText, const RunPolicy& policy = {},
               TodayFunction today = TodayText);

}  // namespace wickerbell
