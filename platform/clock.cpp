#include "platform/clock.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/failure.h"
#include "platform/std_io.h"

namespace wickerbell {

std::string TodayText() {
    return DateTextAt(std::time(nullptr));
}

std::string DateTextAt(std::time_t when) {
    std::tm local{};
    char text[16] = "01-01-1970";
    if (::localtime_r(&when, &local) == nullptr) {
        // Read at once: the log line below may itself change errno.
        const int error = errno;
        LogError("cannot work out the local date (" + ErrorText(error) + "); 01-01-1970 is stored");
        return "01-01-1970";
    }
    // strftime sets no errno: a year of more than four digits is the one way to fail here.
    if (std::strftime(text, sizeof text, "%m-%d-%Y", &local) != 10) {
        LogError("cannot write the local date as mm-dd-yyyy (year " +
                 std::to_string(local.tm_year + 1900LL) + "); 01-01-1970 is stored");
        return "01-01-1970";
    }
    return text;
}

namespace {

namespace chrono = std::chrono;

// year_month_day holds years up to 32767, and a day number read from a damaged history file
// may lie past them: such a day is shown whole 400-year cycles on, as the calendar repeats.
constexpr std::uint32_t kCycleDays = 146097;
constexpr unsigned kCycleYears = 400;

struct CivilDate {
    std::uint64_t y;
    unsigned m;
    unsigned d;
};

CivilDate DateOf(std::uint32_t number) {
    const chrono::year_month_day date{chrono::sys_days{chrono::days{number % kCycleDays}}};
    const auto cycles = std::uint64_t{number / kCycleDays};
    return {static_cast<unsigned>(static_cast<int>(date.year())) + cycles * kCycleYears,
            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

// Days since 1970-01-01 of a real date from 1970 on; nullopt otherwise.
std::optional<std::uint32_t> NumberOf(std::int64_t y, unsigned m, unsigned d) {
    if (y < 1970 || y > static_cast<int>(chrono::year::max())) return std::nullopt;
    const chrono::year_month_day date{chrono::year{static_cast<int>(y)}, chrono::month{m},
                                      chrono::day{d}};
    if (!date.ok()) return std::nullopt;
    return static_cast<std::uint32_t>(chrono::sys_days{date}.time_since_epoch().count());
}

bool ParseNumber(std::string_view text, unsigned& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<std::uint32_t> LocalDayAt(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
    const auto number = NumberOf(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                 static_cast<unsigned>(local.tm_mday));
    if (!number) errno = EOVERFLOW;  // before 1970, or past the years of a day number
    return number;
}

std::optional<std::uint32_t> DayNumber(std::string_view date) {
    unsigned y = 0, m = 0, d = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' ||
        !ParseNumber(date.substr(0, 4), y) || !ParseNumber(date.substr(5, 2), m) ||
        !ParseNumber(date.substr(8, 2), d)) {
        return std::nullopt;
    }
    return NumberOf(y, m, d);
}

std::string DayText(std::uint32_t day) {
    const CivilDate date = DateOf(day);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(date.y), date.m,
                  date.d);
    return text;
}

std::uint32_t MonthOfDay(std::uint32_t day) {
    const CivilDate date = DateOf(day);
    return static_cast<std::uint32_t>(date.y * 12 + date.m - 1);
}

std::string DayOfSince(std::string_view since) {
    if (since.size() != 10) return "";
    std::string day(since.substr(6, 4));
    day.append("-").append(since.substr(0, 2)).append("-").append(since.substr(3, 2));
    return day;
}

}  // namespace wickerbell
