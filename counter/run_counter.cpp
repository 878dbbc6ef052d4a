#include "counter/run_counter.h"

#include <cerrno>
#include <cstring>

#include "cgi/output.h"
#include "cgi/request.h"
#include "counter/arguments.h"
#include "counter/fragment.h"
#include "counter/hit.h"
#include "platform/std_io.h"

namespace wickerbell {

namespace {

std::string Fragment(const CounterRecord& record, const RunOptions& options,
                     std::string_view imageBase) {
    std::string fragment = FirstDescriptionLine() + SecondDescriptionLine();
    if (options.ShowCount) fragment += RenderCount(record, options, imageBase);
    return fragment;
}

CounterAnswer Refuse(std::string_view message, int status, std::string logLine) {
    return {.status = status, .text = std::string(message), .logLines = {std::move(logLine)}};
}

}  // namespace

CounterAnswer AnswerCounter(std::string_view argumentText, const std::string& settingsPath,
                            const LoadedSettings& loaded, const RunPolicy& policy,
                            TodayFunction today, RecordPlaces* places) {
    const Settings& settings = loaded.settings;
    if (!settings.HasDataPath) {
        return Refuse(kNoSettingsMessage, kExitNoSettings,
                      DescribeMissingDataPath(settingsPath, loaded));
    }
    const ParsedArguments arguments = ParseArguments(argumentText);
    if (arguments.CounterName.empty()) {
        return Refuse("", kExitNoCounterName, "no counter name in the arguments");
    }
    if (arguments.options.ResetCount && !policy.AllowReset) {
        return Refuse(
            kResetRefusedMessage, kExitRefused,
            "refused a reset of \"" + LogValue(arguments.CounterName) + "\" from the web");
    }

    const std::string dataPath = DataFilePath(settings);
    const std::string key = RecordKey(arguments.CounterName);
    RecordPlace place = places != nullptr ? places->Find(key) : RecordPlace{};
    const CounterUpdate update =
        UpdateCounter(dataPath, {.name = arguments.CounterName,
                                 .reset = arguments.options.ResetCount,
                                 .count = arguments.options.CountHit && policy.CountHits,
                                 .today = today,
                                 .create = policy.AllowCreate,
                                 .place = places != nullptr ? &place : nullptr});
    if (places != nullptr && update.ok) places->Remember(key, place);
    CounterAnswer answer;
    if (!update.warning.empty()) answer.logLines.push_back(dataPath + ": " + update.warning);
    if (!update.ok) {
        answer.logLines.push_back(update.failure);
        answer.status = kExitDataFileFailed;
        answer.text = kDataFileMessage;
    } else if (update.missing) {
        answer.logLines.push_back("refused to create the counter \"" +
                                  LogValue(arguments.CounterName) + "\" from the web");
        answer.status = kExitRefused;
        answer.text = kUnknownCounterMessage;
    } else {
        answer.text = Fragment(update.record, arguments.options, settings.ImageBase);
    }
    return answer;
}

int RunCounter(std::string_view argumentText, const RunPolicy& policy, TodayFunction today) {
    const std::string settingsPath = SettingsFilePath();
    const LoadedSettings loaded = LoadSettings(settingsPath);
    // The body is taken in on every run, before anything is written, even when the run then
    // ends with a message.
    StartRequest();
    const CounterAnswer answer = AnswerCounter(argumentText, settingsPath, loaded, policy, today);
    for (const std::string& line : answer.logLines) LogError(line);
    if (answer.text.empty() || SendText(answer.text)) return answer.status;
    if (answer.status != kExitOk) {
        LogError(std::string("writing the answer: ") + std::strerror(errno));
        return answer.status;
    }
    LogError(std::string("writing the answer: ") + std::strerror(errno) +
             " (the hit itself was counted)");
    return kExitOutputFailed;
}

}  // namespace wickerbell
