// history.dat's bytes: every counter's views per day, beside counter.dat (which stays as it is).
//
// A 4096-byte header page, then one 4096-byte place per record of counter.dat, at the record's
// number: the place of record i starts at byte 4096 * (i + 1). Unused places are holes.
//
//   header   0  32  kHistoryMagic, filled up with zero bytes
//           32   8  device, then 40 8 inode, of the counter.dat the places follow (little-endian)
//   place    0  50  the counter's stored name (as counter.dat has it); all zero: unused
//           52   4  newest day with views, days since 1970-01-01
//           56   4  newest folded month (year * 12 + month - 1); 0 when none
//           64       kKeptDays views of day d, 4 bytes each at 64 + 4 * (d mod kKeptDays), for the
//                    days newest - kKeptDays + 1 to newest
//         1664       kKeptMonths views of month m at 1664 + 4 * (m mod kKeptMonths), for the
//                    months folded out of the kept days (50 years of them)
//         4064  32   reserved, never read: zero in a place made anew; a place made by an earlier
//                    version may hold its last day's span there, which a later write may clear
// All numbers unsigned 32-bit little-endian unless said. A hit on the newest day writes its 4
// bytes; the first hit of a new day rewrites its page whole (folding the days that leave the
// window into their months), one write of one page. A kill therefore leaves every place whole:
// at most the view of the hit in flight is lost, never a total (counter.dat is written first).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/record.h"
#include "platform/clock.h"  // the day numbers a place is kept in
#include "store/counter_store.h"

namespace wickerbell {

inline constexpr std::string_view kHistoryMagic = "Wickerbell history 1\n";
inline constexpr std::size_t kHistoryPageSize = 4096;
inline constexpr unsigned kKeptMonths = 600;

// The offset in history.dat of the place of record `index`.
inline std::uint64_t PlaceOffset(std::uint64_t index) {
    return (index + 1) * kHistoryPageSize;
}

// The counter.dat the history file follows, by device and inode, and the owner, group and mode
// a history file it makes takes from it (so a run as root leaves one the web server's user can
// write).
struct DataFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    mode_t mode = 0;  // 0: not known, the new file keeps the mode it was made with
};

// Whether the two name the same data file (device and inode).
bool SameDataFile(const DataFileIdentity& a, const DataFileIdentity& b);

using HistoryPage = std::array<char, kHistoryPageSize>;

// The header page of a history file whose places follow the data file `data`.
HistoryPage HistoryHeaderPage(const DataFileIdentity& data);
// Whether `page` is a history file's header page.
bool IsHistoryHeader(const HistoryPage& page);
// The data file a header page's places follow (device and inode).
DataFileIdentity FollowedDataFile(const HistoryPage& page);

// One counter's place in history.dat, as bytes.
class HistoryPlace {
public:
    using Bytes = HistoryPage;

    HistoryPlace() { bytes_.fill('\0'); }
    // A place whose bytes are about to be read in whole, so not cleared first (a hit reads one).
    enum Unfilled { kUnfilled };
    explicit HistoryPlace(Unfilled) {}
    // A fresh place for `key` (a RecordKey), with no views.
    static HistoryPlace For(std::string_view key);

    Bytes& bytes() { return bytes_; }
    const Bytes& bytes() const { return bytes_; }
    bool Unused() const;
    std::string_view Name() const { return {bytes_.data(), kNameSize}; }
    void SetName(std::string_view key);

    // The views of `day`: its kept day, 0 for days outside the window.
    std::uint32_t ViewsOf(std::uint32_t day) const;

    // Adds one view to `day`. True when only the 4 bytes at `*cell` changed, false when the
    // whole page did (a new day: the days leaving the window folded into their months).
    bool AddView(std::uint32_t day, std::size_t& cell);

    // The folded months and kept days with views, sorted by date.
    std::vector<DayViews> Entries() const;
    // How many kept days and folded months have views.
    std::uint64_t EntriesWithViews() const;
    // A place for `key` holding `entries` (months "yyyy-mm", days "yyyy-mm-dd"); false with
    // the first bad date in `bad`.
    static bool FromEntries(std::string_view key, const std::vector<DayViews>& entries,
                            HistoryPlace& place, std::string& bad);
    // Sets the views of each date (a day "yyyy-mm-dd" or a month "yyyy-mm") that `dates` names
    // to the sum of its rows there, a date summed to 0 being cleared, and keeps the other days
    // and months and the name; then, as FromEntries, the days kKeptDays or more before the
    // newest are folded into their months, except that a day of its own (not named) whose month
    // `dates` names is dropped: that month, folded where it was exported, holds it already.
    // False with the first bad date in `bad`, the place unchanged.
    // An import of days merges this way on every store (store/scripts/set_days.lua).
    bool SetDates(const std::vector<DayViews>& dates, std::string& bad);

private:
    std::uint32_t Field(std::size_t offset) const;
    void SetField(std::size_t offset, std::uint32_t value);
    void AddToMonth(std::uint32_t month, std::uint64_t views);
    void FoldDay(std::uint32_t day);  // a kept day's views into its month, the day emptied
    Bytes bytes_;
};

}  // namespace wickerbell
