/*
 * Finds, reads and parses the site's settings file and builds the data file's path.
 * SettingsFilePath picks the file and LoadSettings reads it; ParseSettings turns its section into
 * Settings, which DataFilePath and DescribeMissingDataPath then use. A failed read still gives an
 * empty section, so each setting falls back to its default.
 */
#include "settings/settings.h"

#include <cstdlib>

#include "platform/profile.h"
#include "platform/std_io.h"
#include "platform/text.h"

#ifndef WICKERBELL_SYSCONFDIR
#define WICKERBELL_SYSCONFDIR "/usr/local/etc"
#endif

namespace wickerbell {

std::string SettingsFilePath() {
    const char* chosen = std::getenv("WICKERBELL_INI");
    // An empty $WICKERBELL_INI counts as unset, so the build-time folder is used.
    if (chosen != nullptr && *chosen != '\0') return chosen;
    return std::string(WICKERBELL_SYSCONFDIR) + "/Wickerbell.INI";
}

std::string NormaliseFolder(std::string_view value, char separator) {
    const std::string_view trimmed = TrimBlanks(value);
    std::string folder;
    folder.reserve(trimmed.size() + 1);  // one allocation, also for the separator added
    folder = trimmed;
    // Example: " /data " trims to "/data" and becomes "/data/"; "" becomes "/", and "/data/" stays
    // as it is.
    if (folder.empty() || folder.back() != separator) folder.push_back(separator);
    return folder;
}

Settings ParseSettings(const ProfileSection& section) {
    constexpr std::string_view kKeys[] = {"DataPath", "GIFPath",         "History", "StatsPage",
                                          "Metrics",  "MetricsCounters", "MetaTags"};
    // values[i] receives the value of kKeys[i], so the indexes below follow the order of kKeys.
    std::string_view values[std::size(kKeys)];
    section.Find(kKeys, values);
    const std::string_view dataPath = values[0];
    const std::string_view gifPath = values[1];
    // HasDataPath is judged on the trimmed raw value, because NormaliseFolder turns an empty
    // DataPath into "/".
    return Settings{!TrimBlanks(dataPath).empty(),
                    NormaliseFolder(dataPath, '/'),
                    NormaliseFolder(gifPath, '/'),
                    !EqualsIgnoringAsciiCase(TrimBlanks(values[2]), "off"),
                    EqualsIgnoringAsciiCase(TrimBlanks(values[3]), "on"),
                    EqualsIgnoringAsciiCase(TrimBlanks(values[4]), "on"),
                    EqualsIgnoringAsciiCase(TrimBlanks(values[5]), "on"),
                    !EqualsIgnoringAsciiCase(TrimBlanks(values[6]), "off")};
}

Settings ParseSettings(std::string_view profileText) {
    return ParseSettings(ProfileSection(std::string(profileText), kSettingsSection));
}

LoadedSettings LoadSettings(const std::string& path) {
    std::string text;
    LoadedSettings loaded{};
    loaded.failure = ReadWholeFile(path, kProfileFileMax, text);
    if (loaded.failure) text.clear();  // a part read before a failure is not trusted
    loaded.section = ProfileSection(std::move(text), kSettingsSection);
    // Parsing the emptied section gives the defaults, with HasDataPath false, so
    // DescribeMissingDataPath reports the read failure.
    loaded.settings = ParseSettings(loaded.section);
    return loaded;
}

std::string DescribeMissingDataPath(const std::string& path, const LoadedSettings& loaded) {
    if (loaded.failure) return "settings file " + DescribeFailure(path, loaded.failure);
    return "no DataPath in section [Wickerbell] of " + path;
}

std::string DataFilePath(const Settings& settings) {
    std::string path;
    path.reserve(settings.DataFolder.size() + kDataFileName.size());
    path.append(settings.DataFolder).append(kDataFileName);
    return path;
}

}  // namespace wickerbell
