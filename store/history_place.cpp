/*
 * Reads and writes the bytes of history.dat. The header page holds the zero-padded magic and the
 * followed data file's device and inode as 64-bit little-endian numbers. Each counter's place
 * holds a ring of kKeptDays day cells indexed by day mod kKeptDays and a ring of kKeptMonths month
 * cells indexed by month mod kKeptMonths, each ring with its newest number stored beside it.
 * AddView moves the day window forward, folding each leaving day into its month through FoldDay
 * and AddToMonth. Entries turns both rings into dated rows, FromEntries builds a place from such
 * rows, and SetDates merges given rows into a place's own Entries and rebuilds it through
 * FromEntries.
 */
#include "store/history_place.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace wickerbell {

namespace {

constexpr std::size_t kNewestDayOffset = 52;
constexpr std::size_t kNewestMonthOffset = 56;
constexpr std::size_t kDaysOffset = 64;
// The month ring starts right after the day ring's kKeptDays 4-byte cells; the assert below keeps
// both rings inside one page.
constexpr std::size_t kMonthsOffset = kDaysOffset + 4 * kKeptDays;
constexpr std::size_t kMagicSize = 32;
constexpr std::size_t kDeviceOffset = 32;
constexpr std::size_t kInodeOffset = 40;
static_assert(kMonthsOffset + 4 * kKeptMonths <= kHistoryPageSize);
// Passes read many pages at once into an array of places.
static_assert(sizeof(HistoryPlace) == kHistoryPageSize);

// Months count as year * 12 + month - 1, so month 25 prints as year 2 (25 / 12) and month 2 (25 %
// 12 + 1).
std::string MonthText(std::uint32_t month) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u", month / 12, month % 12 + 1);
    return text;
}

// A month "yyyy-mm" from 1970 on.
std::optional<std::uint32_t> MonthNumber(std::string_view text) {
    if (text.size() != 7) return std::nullopt;
    // The month is taken from its first day, so a text DayNumber rejects once "-01" is added is
    // rejected here too.
    const auto first = DayNumber(std::string(text) + "-01");
    if (!first) return std::nullopt;
    return MonthOfDay(*first);
}

// Little-endian: at[3] ends up highest, so the bytes 01 02 00 00 read as 0x0201, that is 513.
std::uint32_t Get32(const char* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    }
    return value;
}

void Put32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>(value & 0xffU);
        value >>= 8;
    }
}

std::uint64_t Get64(const char* at) {
    return Get32(at) | (static_cast<std::uint64_t>(Get32(at + 4)) << 32);
}

void Put64(char* at, std::uint64_t value) {
    Put32(at, static_cast<std::uint32_t>(value & 0xffffffffU));
    Put32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

// Clamps a sum to UINT32_MAX, so a busy cell stops at its maximum instead of wrapping to a small
// count.
std::uint32_t Saturated(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

}  // namespace

HistoryPage HistoryHeaderPage(const DataFileIdentity& data) {
    HistoryPage page{};
    kHistoryMagic.copy(page.data(), kHistoryMagic.size());
    Put64(page.data() + kDeviceOffset, data.device);
    Put64(page.data() + kInodeOffset, data.inode);
    return page;
}

// Checks only the 32 magic bytes, the magic followed by nothing but zero bytes; the device and
// inode after them are not looked at.
bool IsHistoryHeader(const HistoryPage& page) {
    const std::string_view magic(page.data(), kMagicSize);
    return magic.substr(0, kHistoryMagic.size()) == kHistoryMagic &&
           magic.find_first_not_of('\0', kHistoryMagic.size()) == std::string_view::npos;
}

DataFileIdentity FollowedDataFile(const HistoryPage& page) {
    return {Get64(page.data() + kDeviceOffset), Get64(page.data() + kInodeOffset)};
}

bool SameDataFile(const DataFileIdentity& a, const DataFileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

HistoryPlace HistoryPlace::For(std::string_view key) {
    HistoryPlace place;
    place.SetName(key);
    return place;
}

bool HistoryPlace::Unused() const {
    return Name().find_first_not_of('\0') == std::string_view::npos;
}

// Zeroes the whole name field first, so a shorter key leaves no byte of an older name; a key
// longer than kNameSize is cut.
void HistoryPlace::SetName(std::string_view key) {
    std::fill_n(bytes_.begin(), kNameSize, '\0');
    key.substr(0, kNameSize).copy(bytes_.data(), kNameSize);
}

std::uint32_t HistoryPlace::Field(std::size_t offset) const {
    return Get32(bytes_.data() + offset);
}

void HistoryPlace::SetField(std::size_t offset, std::uint32_t value) {
    Put32(bytes_.data() + offset, value);
}

// Day d shares its cell with day d - kKeptDays, so a day counts only within kKeptDays of the
// newest: with newest 500, day 500 - kKeptDays gives 0, since its cell now holds day 500.
std::uint32_t HistoryPlace::ViewsOf(std::uint32_t day) const {
    const std::uint32_t newest = Field(kNewestDayOffset);
    if (Unused() || day > newest || newest - day >= kKeptDays) return 0;
    return Field(kDaysOffset + 4 * (day % kKeptDays));
}

void HistoryPlace::AddToMonth(std::uint32_t month, std::uint64_t views) {
    const std::uint32_t newest = Field(kNewestMonthOffset);
    // With newest 1000, month 400 is dropped (400 + 600 <= 1000) and month 401 is counted.
    if (newest != 0 && month + kKeptMonths <= newest) return;  // older than the months kept
    // With no month yet, or a jump of kKeptMonths or more, every cell belongs to a month now
    // outside the window, so the ring is cleared at once.
    if (newest == 0 || (month > newest && month - newest >= kKeptMonths)) {
        for (std::size_t i = 0; i < kKeptMonths; ++i) SetField(kMonthsOffset + 4 * i, 0);
        SetField(kNewestMonthOffset, month);
    } else {
        // Each month between the old newest and `month` takes the cell of the month kKeptMonths
        // before it, so that cell is cleared; for a month at or before newest the loop does
        // nothing.
        for (std::uint32_t next = newest + 1; next <= month; ++next) {
            SetField(kMonthsOffset + 4 * (next % kKeptMonths), 0);  // a month entering anew
        }
        SetField(kNewestMonthOffset, std::max(newest, month));
    }
    const std::size_t cell = kMonthsOffset + 4 * (month % kKeptMonths);
    SetField(cell, Saturated(std::uint64_t{Field(cell)} + views));
}

void HistoryPlace::FoldDay(std::uint32_t day) {
    const std::size_t at = kDaysOffset + 4 * (day % kKeptDays);
    // The month comes from the day number passed in, so the cell must still hold that day's views
    // when it is folded.
    if (const std::uint32_t views = Field(at)) AddToMonth(MonthOfDay(day), views);
    SetField(at, 0);
}

bool HistoryPlace::AddView(std::uint32_t day, std::size_t& cell) {
    const std::uint32_t newest = Field(kNewestDayOffset);
    if (day <= newest) {
        if (newest - day >= kKeptDays) {  // a clock set back past the window: its month
            AddToMonth(MonthOfDay(day), 1);
            // False: AddToMonth may have changed month cells, so the caller writes the whole page;
            // `cell` is left unset here.
            return false;
        }
        cell = kDaysOffset + 4 * (day % kKeptDays);
        SetField(cell, Saturated(std::uint64_t{Field(cell)} + 1));
        return true;
    }
    // A new day: the days that leave the window go into their months.
    if (day - newest >= kKeptDays) {
        // A jump of the whole window or more folds every kept day; `back <= newest` keeps the
        // subtraction from going below day 0, so a fresh place with newest 0 folds only day 0.
        for (std::uint32_t back = 0; back < kKeptDays && back <= newest; ++back) {
            FoldDay(newest - back);
        }
    } else {
        // Each day entering the window pushes out the day kKeptDays before it: newest 100 and day
        // 102 fold days 101 - kKeptDays and 102 - kKeptDays, when those are not below 0.
        for (std::uint32_t next = newest + 1; next <= day; ++next) {
            if (next >= kKeptDays) FoldDay(next - kKeptDays);
        }
    }
    SetField(kNewestDayOffset, day);
    cell = kDaysOffset + 4 * (day % kKeptDays);
    // The fold emptied this cell (it held day - kKeptDays), so the new day starts at exactly one
    // view.
    SetField(cell, 1);
    return false;
}

std::vector<DayViews> HistoryPlace::Entries() const {
    std::vector<DayViews> entries;
    if (Unused()) return entries;
    const std::uint32_t newestMonth = Field(kNewestMonthOffset);
    for (std::uint32_t back = kKeptMonths; back-- > 0;) {
        if (back > newestMonth) continue;
        const std::uint32_t month = newestMonth - back;
        if (const std::uint32_t views = Field(kMonthsOffset + 4 * (month % kKeptMonths))) {
            entries.push_back({MonthText(month), views});
        }
    }
    const std::uint32_t newest = Field(kNewestDayOffset);
    for (std::uint32_t back = kKeptDays; back-- > 0;) {
        if (back > newest) continue;
        const std::uint32_t day = newest - back;
        if (const std::uint32_t views = ViewsOf(day)) entries.push_back({DayText(day), views});
    }
    // String order puts a month "yyyy-mm" before its own days "yyyy-mm-dd", because the month text
    // is a prefix of theirs.
    std::sort(entries.begin(), entries.end(),
              [](const DayViews& a, const DayViews& b) { return a.date < b.date; });
    return entries;
}

std::uint64_t HistoryPlace::EntriesWithViews() const {
    if (Unused()) return 0;
    // A day leaving the window is emptied as it is folded, and a month entering the kept months
    // is emptied first: every cell with views lies in its window.
    std::uint64_t count = 0;
    for (std::size_t at = kDaysOffset; at < kMonthsOffset + 4 * kKeptMonths; at += 4) {
        count += Field(at) != 0;
    }
    return count;
}

bool HistoryPlace::FromEntries(std::string_view key, const std::vector<DayViews>& entries,
                               HistoryPlace& place, std::string& bad) {
    // The place is reset before any check, so on false `place` holds an empty place for `key`.
    place = For(key);
    std::uint32_t newest = 0;
    bool anyDay = false;
    for (const DayViews& entry : entries) {
        if (entry.date.size() == 7) {
            if (!MonthNumber(entry.date)) {
                bad = entry.date;
                return false;
            }
        } else if (const auto day = DayNumber(entry.date)) {
            newest = anyDay ? std::max(newest, *day) : *day;
            anyDay = true;
        } else {
            bad = entry.date;
            return false;
        }
    }
    place.SetField(kNewestDayOffset, newest);
    for (const DayViews& entry : entries) {
        if (const auto month = MonthNumber(entry.date)) {
            place.AddToMonth(*month, entry.views);
            continue;
        }
        const std::uint32_t day = *DayNumber(entry.date);
        // Days kKeptDays or more before the newest would share a cell with a kept day, so they are
        // counted in their month instead.
        if (newest - day >= kKeptDays) {
            place.AddToMonth(MonthOfDay(day), entry.views);
        } else {
            const std::size_t cell = kDaysOffset + 4 * (day % kKeptDays);
            place.SetField(cell, Saturated(std::uint64_t{place.Field(cell)} + entry.views));
        }
    }
    return true;
}

bool HistoryPlace::SetDates(const std::vector<DayViews>& dates, std::string& bad) {
    std::map<std::string, std::uint64_t> given;
    for (const DayViews& date : dates) {
        if (!MonthNumber(date.date) && !DayNumber(date.date)) {
            bad = date.date;
            return false;
        }
        given[date.date] += date.views;
    }
    std::map<std::string, std::uint64_t> kept;
    for (const DayViews& entry : Entries()) kept[entry.date] = entry.views;
    for (const auto& [date, views] : given) {
        if (views == 0) {
            kept.erase(date);
        } else {
            kept[date] = views;
        }
    }
    std::uint32_t newest = 0;
    for (const auto& [date, views] : kept) {
        if (const auto day = DayNumber(date)) newest = std::max(newest, *day);
    }
    std::vector<DayViews> entries;
    entries.reserve(kept.size());
    for (const auto& [date, views] : kept) {
        // A day of ours that leaves the window now goes into its month, unless the CSV gave
        // that month: its month then holds the day already (folded where it was exported).
        const auto day = DayNumber(date);
        if (day && newest - *day >= kKeptDays && !given.contains(date) &&
            given.contains(date.substr(0, 7))) {
            continue;
        }
        entries.push_back({date, views});
    }
    HistoryPlace made;
    // The place is built apart and copied over only on success, so a bad date leaves this place as
    // it was; the rebuilt place keeps Name() but the reserved bytes come back zero.
    if (!FromEntries(Name(), entries, made, bad)) return false;
    *this = made;
    return true;
}

}  // namespace wickerbell
