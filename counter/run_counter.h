// One run of the counter, from the settings file to the fragment on standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "counter/arguments.h"
#include "counter/site.h"
#include "datafile/record.h"
#include "platform/clock.h"

namespace wickerbell {

// Exit statuses of a run.
enum ExitStatus : int {
    kExitOk = 0,
    kExitDataFileFailed = 1,  // the store (the data file or Redis) could not be used
    kExitNoSettings = 2,      // no DataPath (nor Store=) in the settings file, or a bad store
    kExitNoCounterName = 3,   // the argument text names no counter
    kExitRefused = 4,         // the run's policy refused a reset or a new counter, or the new
                              // counter's name holds control bytes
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
    bool CountHits = true;  // false: show the count without adding the hit (an HTTP HEAD)
    // A counted view of an unknown counter creates it as the site's WebCreate settings let it
    // (counter/web_create.h), though AllowCreate is false.
    bool WebCreate = false;
};
inline constexpr RunPolicy kWebRequestPolicy{.AllowReset = false, .AllowCreate = false};

// Who is viewing, as the web server names the visitor: an SSI exec's or a CGI program's
// environment, or a request's parameters. Never stored, logged or written anywhere.
struct Viewer {
    bool named = false;  // the server gave a REMOTE_ADDR; without one there is nobody to judge
    std::string_view remoteAddr;
    std::string_view forwardedFor;  // X-Forwarded-For, believed only from TrustProxies
    std::string_view userAgent;
};

// What became of a view that was to add a hit, for a resident program's metrics. The first
// that applies: the store failed (or none is usable), the counter has no record, the visitor
// filter dropped the view, or it was counted.
enum class ViewOutcome : std::uint8_t {
    kNoHit,  // nothing was to be counted: a HEAD, count=0, /I, or a request refused before
    kCounted,
    kRepeat,          // RepeatMinutes: the visitor's view was counted a moment ago
    kBot,             // IgnoreBots: a crawler's User-Agent
    kIgnoredAddress,  // IgnoreAddresses
    kUnknownCounter,  // no such counter, and the web creates none
    kStoreFailed,     // the store failed, or the settings give none that can be used
};

// What a run answers, worked out without writing anything.
struct CounterAnswer {
    int status = kExitOk;               // an ExitStatus
    std::string text;                   // the fragment, one of the short messages, or ""
    std::vector<std::string> logLines;  // for the error log, in order; never a visitor's data
    CounterRecord record;               // the record after the hit, when kExitOk
    // A lasting condition of the store found by this hit (a torn tail in the data file), for
    // the error log; "" when none. Apart from logLines so that a resident program can log it
    // once rather than at every hit.
    std::string warning;
    // The counter's views of the day after the hit, when `dayKept` (History= on, and the day
    // could be kept; else the hit still counted and `warning` says why the day was not kept).
    std::uint64_t today = 0;
    bool dayKept = false;
    ViewOutcome view = ViewOutcome::kNoHit;
    // How long the store took for the hit (its read when nothing was counted), when the call
    // asked for it (CounterCall::timeStore) and the store was asked; else -1.
    std::int64_t storeNanoseconds = -1;
    // A creation from the web refused (WebCreation): the HTTP status and, for 429, the
    // seconds to wait; 0 otherwise.
    int creationRefusal = 0;
    std::int64_t retryAfterSeconds = 0;
};

// One call of the counter's rules: what is asked, of which site, by whom.
struct CounterCall {
    // The counter and its switches: ParseArguments of the argument text, or a counter taken
    // apart already (a web path that names the counter itself, whose name must not lose letters
    // to switches). The name is used as it is: NormaliseName it first.
    const ParsedArguments& arguments;
    // The settings, the store they name (a lease is taken for the hit only), the visitor filter
    // and, for a resident program, where records were found in the data file.
    Site& site;
    RunPolicy policy = {};
    Viewer viewer = {};  // judged only when a setting of the site filters views
    TodayFunction today = TodayText;
    // Time the store's part (CounterAnswer::storeNanoseconds): two readings of the clock, which
    // a program started per view has no use for.
    bool timeStore = false;
};

// The run's rules from the arguments to the answer. The store is changed as the answer says:
//   a bad Store=, StoreTimeoutMs or StoreWaitReplicas
//                                  kExitNoSettings, kNoSettingsMessage, no store touched
//   no DataPath and no Store=      kExitNoSettings, kNoSettingsMessage, no file touched
//   no counter name                kExitNoCounterName, ""
//   a reset the policy refuses     kExitRefused, kResetRefusedMessage, nothing changed
//   the data file failed           kExitDataFileFailed, kDataFileMessage, no record changed
//   Redis failed                   kExitDataFileFailed, kStoreFailedMessage, nothing changed
//   a new name the policy refuses  kExitRefused, kUnknownCounterMessage, nothing created
//   a new name with control bytes  kExitRefused, kUnknownCounterMessage, nothing created
//                                  (HoldsControlBytes; a counter that has one counts on)
//   a new name the web may create  (policy.WebCreate and a view that counts) as WebCreation
//                                  says: created and counted, or kExitRefused with the
//                                  refusal's message and creationRefusal, nothing created
//   else                           kExitOk and the fragment; a counted hit adds to its day too
//                                  (History= on), the day being `today`'s
// The failure's details (never a password) are in logLines; the settings file is named in
// them by the site's settingsPath. A view the visitor filter drops is shown as under /I.
CounterAnswer AnswerCounter(const CounterCall& call);

// Runs the counter for `argumentText` (the program's arguments joined with blanks) and
// returns the run's exit status. The site (counter/site.h) is wired from the settings on each run.
// Writes only the fragment, or one short message, to standard output; details of a failure go to
// standard error. Dates come from `today`.
int RunCounter(std::string_view argumentText, const RunPolicy& policy = {},
               TodayFunction today = TodayText);

}  // namespace wickerbell
