// The settings of the visitor filter, from section [Wickerbell] of the settings file.
//
// All are off by default, so a site without them counts every view as before:
//   RepeatMinutes=N         0..1440: a view of the same counter by the same visitor within N
//                           minutes of that visitor's last counted view is not counted
//   RepeatBy=visitor|address  who "the same visitor" is for RepeatMinutes: one address with
//                           one User-Agent (the default), or one address whatever its
//                           User-Agent, so a script that changes its User-Agent is still one
//   IgnoreAddresses=LIST    addresses and CIDR ranges (blanks or commas between them) whose
//                           views are not counted
//   IgnoreBots=yes|no       views with an empty User-Agent or a crawler's are not counted
//   TrustProxies=LIST       reverse proxies whose X-Forwarded-For is believed
//   VisitorTableFolder=DIR  where processes started per view share the recent-visitor table;
//                           must be on a memory file system (tmpfs); default /dev/shm
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "visitors/address.h"

namespace wickerbell {

inline constexpr int kRepeatMinutesMax = 1440;
inline constexpr std::string_view kDefaultVisitorTableFolder = "/dev/shm/";

// Who RepeatMinutes takes for one visitor.
enum class RepeatBy {
    kVisitor,  // the address and the User-Agent
    kAddress,  // the address alone: everyone behind one NAT is one visitor
};

struct VisitorSettings {
    int RepeatMinutes = 0;  // 0: every view by a visitor counts
    RepeatBy Repeat = RepeatBy::kVisitor;
    std::vector<AddressRange> IgnoreAddresses;
    bool IgnoreBots = false;
    std::vector<AddressRange> TrustProxies;
    std::string TableFolder{kDefaultVisitorTableFolder};  // ends in "/"

    // True when any setting can keep a view from being counted.
    bool FiltersViews() const {
        return RepeatMinutes > 0 || !IgnoreAddresses.empty() || IgnoreBots;
    }
};

struct ParsedVisitorSettings {
    VisitorSettings settings;
    // One line per bad value, naming its key and (cut, via LogValue) its value, for LogError.
    // A bad value leaves its setting as it is without the key.
    std::vector<std::string> notes;
};

// Reads the keys above from the INI text (FindProfileValue rules). A missing or blank key is
// its default, with no note. Values: RepeatMinutes a decimal number 0..1440; RepeatBy visitor or
// address in any case; IgnoreBots
// yes/no, true/false, on/off or 1/0 in any case; the lists as ParseRangeList reads them, and a
// list with one bad entry is not used at all; VisitorTableFolder an absolute path.
ParsedVisitorSettings ParseVisitorSettings(const ProfileSection& section);
ParsedVisitorSettings ParseVisitorSettings(std::string_view profileText);  // of the INI text

}  // namespace wickerbell
