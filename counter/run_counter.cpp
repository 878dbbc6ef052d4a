#include "counter/run_counter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cgi/output.h"
#include "cgi/request.h"
#include "counter/arguments.h"
#include "counter/fragment.h"
#include "counter/hit.h"
#include "platform/std_io.h"
#include "settings/settings.h"
#include "visitors/decide.h"
#include "visitors/table_file.h"

namespace wickerbell {

namespace {

// The fragment, or nothing when standard output failed (its errno is kept for the log).
bool WriteFragment(const CounterRecord& record, const RunOptions& options,
                   std::string_view imageBase) {
    std::string fragment;
    fragment.reserve(512);  // the tags and a count of ten digits under a long image path
    fragment += FirstDescriptionLine();
    fragment += SecondDescriptionLine();
    if (options.ShowCount) AppendCount(fragment, record, options, imageBase);
    return SendText(fragment);
}

std::string_view Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Whether the visitor filter lets this view add a hit. The visitor is whom the web server names
// in the environment, as it sets it for an SSI exec or a CGI program.
bool VisitorCounts(std::string_view profileText, std::string_view counterName) {
    const ParsedVisitorSettings parsed = ParseVisitorSettings(profileText);
    for (const std::string& note : parsed.notes) LogError(note);
    if (!parsed.settings.FiltersViews()) return true;
    // Without REMOTE_ADDR the run is no web request the server described (a run by hand, or a
    // server whose exec passes no request variables, as lighttpd's): judging its missing
    // User-Agent as a crawler's would drop every view.
    if (std::getenv("REMOTE_ADDR") == nullptr) {
        LogError(
            "visitor filter: no REMOTE_ADDR in the environment, so no visitor to judge; "
            "view counted");
        return true;
    }
    SharedRecentVisitors table(parsed.settings.TableFolder);
    const VisitorVerdict verdict =
        DecideVisit(parsed.settings,
                    {Environment("REMOTE_ADDR"), Environment("HTTP_X_FORWARDED_FOR"),
                     Environment("HTTP_USER_AGENT"), counterName},
                    SecondsNow(), table);
    for (const std::string& note : verdict.notes) LogError(note);
    return verdict.count;
}

int Answer(std::string_view message, int status) {
    if (SendText(message)) return status;
    LogError(std::string("writing the answer: ") + std::strerror(errno));
    return status == kExitOk ? kExitOutputFailed : status;
}

}  // namespace

int RunCounter(std::string_view argumentText, const RunPolicy& policy, TodayFunction today) {
    const std::string settingsPath = SettingsFilePath();
    const LoadedSettings loaded = LoadSettings(settingsPath);
    const Settings& settings = loaded.settings;
    // The body is taken in on every run, before anything is written, even when the run then
    // ends with a message.
    StartRequest();
    if (!settings.HasDataPath) {
        LogError(DescribeMissingDataPath(settingsPath, loaded));
        return Answer(kNoSettingsMessage, kExitNoSettings);
    }

    const ParsedArguments arguments = ParseArguments(argumentText);
    if (arguments.CounterName.empty()) {
        LogError("no counter name in the arguments");
        return kExitNoCounterName;
    }

    if (arguments.options.ResetCount && !policy.AllowReset) {
        LogError("refused a reset of \"" + LogValue(arguments.CounterName) + "\" from the web");
        return Answer(kResetRefusedMessage, kExitRefused);
    }

    // A view the visitor filter drops is shown as under /I.
    const bool count =
        arguments.options.CountHit && VisitorCounts(loaded.text, arguments.CounterName);
    const std::string dataPath = DataFilePath(settings);
    const CounterUpdate update = UpdateCounter(dataPath, {.name = arguments.CounterName,
                                                          .reset = arguments.options.ResetCount,
                                                          .count = count,
                                                          .today = today,
                                                          .create = policy.AllowCreate});
    if (!update.warning.empty()) LogError(dataPath + ": " + update.warning);
    if (!update.ok) {
        LogError(update.failure);
        return Answer(kDataFileMessage, kExitDataFileFailed);
    }
    if (update.missing) {
        LogError("refused to create the counter \"" + LogValue(arguments.CounterName) +
                 "\" from the web");
        return Answer(kUnknownCounterMessage, kExitRefused);
    }
    if (WriteFragment(update.record, arguments.options, settings.ImageBase)) return kExitOk;
    LogError(std::string("writing the answer: ") + std::strerror(errno) +
             " (the hit itself was counted)");
    return kExitOutputFailed;
}

}  // namespace wickerbell
