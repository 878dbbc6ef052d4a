// The local calendar date.
#pragma once

#include <ctime>
#include <string>

namespace wickerbell {

// Today's local date as "mm-dd-yyyy". When the local time cannot be worked out, a line goes to
// the error log and the date is "01-01-1970".
std::string TodayText();

// The local date at `when`, with the same fallback.
std::string DateTextAt(std::time_t when);

// Where a date is needed, it is asked of one of these, so tests can fix the day.
using TodayFunction = std::string (*)();

}  // namespace wickerbell
