#include "counter/run_counter.h"

#include "cgi/output.h"
#include "cgi/request.h"
#include "counter/arguments.h"
#include "counter/data_file.h"
#include "counter/fragment.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

constexpr std::string_view kSection = "Wickerbell";

void WriteFragment(const CounterRecord& record, const RunOptions& options,
                   std::string_view imageBase) {
    SendText(FirstDescriptionLine());
    SendText(SecondDescriptionLine());
    if (options.ShowCount) SendText(RenderCount(record, options, imageBase));
}

}  // namespace

std::string NormaliseFolder(std::string_view value, char separator) {
    std::string folder(TrimBlanks(value));
    if (folder.empty() || folder.back() != separator) folder.push_back(separator);
    return folder;
}

Settings ParseSettings(std::string_view profileText) {
    const std::string dataPath = FindProfileValue(profileText, kSection, "DataPath");
    const std::string gifPath = FindProfileValue(profileText, kSection, "GIFPath");
    return Settings{!TrimBlanks(dataPath).empty(), NormaliseFolder(dataPath, '/'),
                    NormaliseFolder(gifPath, '/')};
}

int RunCounter(std::string_view argumentText, const RunPolicy& policy) {
    const Settings settings = ParseSettings(LoadProfileText(SettingsFilePath()));
    // The body is taken in on every run, before anything is written, even when the run then
    // ends with a message.
    StartRequest();
    if (!settings.HasDataPath) {
        SendText(kNoSettingsMessage);
        LogError("no DataPath in section [Wickerbell] of " + SettingsFilePath());
        return kExitNoSettings;
    }

    const ParsedArguments arguments = ParseArguments(argumentText);
    if (arguments.CounterName.empty()) {
        LogError("no counter name in the arguments");
        return kExitNoCounterName;
    }

    if (arguments.options.ResetCount && !policy.AllowReset) {
        SendText(kResetRefusedMessage);
        LogError("refused a reset of " + arguments.CounterName + " from the web");
        return kExitRefused;
    }

    const CounterUpdate update =
        UpdateCounter(settings.DataFolder + kDataFileName,
                      CounterRequest{arguments.CounterName, arguments.options.ResetCount,
                                     arguments.options.CountHit, TodayText, policy.AllowCreate});
    if (!update.warning.empty())
        LogError(settings.DataFolder + kDataFileName + ": " + update.warning);
    if (!update.ok) {
        LogError(update.failure);
        SendText(kDataFileMessage);
        return kExitDataFileFailed;
    }
    if (update.missing) {
        SendText(kUnknownCounterMessage);
        LogError("refused to create the counter " + arguments.CounterName + " from the web");
        return kExitRefused;
    }
    WriteFragment(update.record, arguments.options, settings.ImageBase);
    return kExitOk;
}

}  // namespace wickerbell
