// The site's settings: where the settings file lies, what it says, and the data file's path.
//
// Every program finds and reads the settings the same way, so `wickerbell`, `wickerbell.cgi`
// and `wickerbell-admin` always agree on which counter.dat they use.
#pragma once

#include <string>
#include <string_view>

#include "platform/failure.h"
#include "platform/profile.h"

namespace wickerbell {

inline constexpr std::string_view kSettingsSection = "Wickerbell";
// The data file's name in the DataPath folder.
inline constexpr std::string_view kDataFileName = "counter.dat";

struct Settings {
    bool HasDataPath = false;  // DataPath held more than blanks
    std::string DataFolder;    // DataPath trimmed, ending in "/"
    std::string ImageBase;     // GIFPath trimmed, ending in "/"
    // History= : views per day are kept unless it says "off" (either case, blanks trimmed); a
    // site that wants the leanest hit turns it off, and nothing is written to the history then.
    bool KeepHistory = true;
    // StatsPage= : the resident programs answer /stats only when it says "on" (either case,
    // blanks trimmed); the page lists every counter's name.
    bool StatsPage = false;
    // Metrics= : the resident programs answer /metrics only when it says "on" (either case,
    // blanks trimmed).
    bool Metrics = false;
    // MetricsCounters= : "on" adds each counter's total and today to /metrics, a series per
    // counter; off by default, as a site's counters are many and each name a label value.
    bool MetricsCounters = false;
    // MetaTags= : the fragment starts with the two description tags unless it says "off"
    // (either case, blanks trimmed); a page that must not carry them in its body turns it off.
    bool MetaTags = true;
};

// Where the settings file lies: $WICKERBELL_INI when set and not empty, else
// "Wickerbell.INI" in the configuration folder fixed at build time.
std::string SettingsFilePath();

// Trims blanks from a settings value and makes it end in `separator` ("" becomes `separator`).
std::string NormaliseFolder(std::string_view value, char separator);

// Keys "DataPath", "GIFPath", "History", "StatsPage", "Metrics", "MetricsCounters" and "MetaTags"
// of section "Wickerbell", normalised.
Settings ParseSettings(const ProfileSection& section);
Settings ParseSettings(std::string_view profileText);  // of the INI text

struct LoadedSettings {
    Settings settings;       // as ParseSettings reads the file; empty values when it failed
    FileFailure failure;     // why the file could not be read (missing, unreadable, not a file)
    ProfileSection section;  // section "Wickerbell", for other keys; empty when it failed
};

// Reads and parses the settings file at `path` (at most kProfileFileMax bytes).
LoadedSettings LoadSettings(const std::string& path);

// One line for the error log on why `loaded` gives no data file: the read's failure with the
// system's error text, or the missing key.
std::string DescribeMissingDataPath(const std::string& path, const LoadedSettings& loaded);

// The data file: "counter.dat" in the DataPath folder.
std::string DataFilePath(const Settings& settings);

}  // namespace wickerbell
