// The local calendar date, and the day numbers and date texts the counts are kept under.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace wickerbell {

// Today's local date as "mm-dd-yyyy". When the local time cannot be worked out, a line goes to
// the error log and the date is "01-01-1970".
std::string TodayText();

// The local date at `when`, with the same fallback.
std::string DateTextAt(std::time_t when);

// The local date at `when`, in days since 1970-01-01, worked out from the time zone in force.
// nullopt, with errno set, when the local time cannot be worked out (a moment past the years
// the system reaches) or has no day number (before 1970).
std::optional<std::uint32_t> LocalDayAt(std::time_t when);

// Days since 1970-01-01 of a real date "yyyy-mm-dd" from 1970 on; nullopt otherwise.
std::optional<std::uint32_t> DayNumber(std::string_view date);
// "yyyy-mm-dd" of a day number.
std::string DayText(std::uint32_t day);
// The month a day number falls in, as year * 12 + month - 1.
std::uint32_t MonthOfDay(std::uint32_t day);
// "yyyy-mm-dd" of a counter.dat date "mm-dd-yyyy" (its fields moved, not checked).
std::string DayOfSince(std::string_view since);

// Where a date is needed, it is asked of one of these, so tests can fix the day.
using TodayFunction = std::string (*)();

}  // namespace wickerbell
