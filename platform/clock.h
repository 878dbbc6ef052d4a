// The local calendar date.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace wickerbell {

// Today's local date as "mm-dd-yyyy". When the local time cannot be worked out, a line goes to
// the error log and the date is "01-01-1970".
std::string TodayText();

// The local date at `when`, with the same fallback.
std::string DateTextAt(std::time_t when);

// The local day a moment falls on and the moments that day spans. A caller that keeps the span
// tells a later moment's day without the time zone, whose reading (a file and its parse) is most
// of what a program started per view would otherwise pay for the day.
struct LocalDaySpan {
    std::int64_t start = 0;  // the day's first second, since 1970-01-01 00:00 UTC
    std::int64_t end = 0;    // the next day's first second
    std::uint32_t zone = 0;  // ZoneTag() of the zone it was worked out in; never 0
    std::uint32_t day = 0;   // the local date, days since 1970-01-01
};

// A tag of the time zone in force: the TZ variable's value, or its absence (the system's zone
// file, /etc/localtime, whose changes a kept span therefore meets only when its day ends).
std::uint32_t ZoneTag();

// The local date at `when`, in days since 1970-01-01: from `span` when `when` lies in it and the
// zone is the same, else worked out from the time zone, with `span` replaced and `replaced` set.
// A span is kept only when its ends check out as the day's (a zone whose midnight does not exist
// keeps a one-second span, always right). nullopt, with errno set, when the local time cannot be
// worked out (a moment past the years the system reaches).
std::optional<std::uint32_t> LocalDayAt(std::time_t when, LocalDaySpan& span, bool& replaced);

// Where a date is needed, it is asked of one of these, so tests can fix the day.
using TodayFunction = std::string (*)();

}  // namespace wickerbell
