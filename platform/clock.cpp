#include "platform/clock.h"

#include <cerrno>
#include <cstdlib>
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

std::uint32_t ZoneTag() {
    const char* zone = std::getenv("TZ");
    if (zone == nullptr) return 2;
    // FNV-1a; set zones have the low bit set, so none meets the unset one's tag or 0.
    std::uint32_t tag = 2166136261U;
    for (const char* c = zone; *c != '\0'; ++c) {
        tag = (tag ^ static_cast<unsigned char>(*c)) * 16777619U;
    }
    return tag | 1U;
}

namespace {

bool SameDate(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// Whether the local date at `when` is `date`'s; false when it cannot be worked out.
bool LocalDateIs(std::time_t when, const std::tm& date) {
    std::tm local{};
    return ::localtime_r(&when, &local) != nullptr && SameDate(local, date);
}

// The first second of the local day `offset` days after `local`'s, as mktime finds it; -1 when
// it cannot.
std::time_t LocalMidnight(const std::tm& local, int offset) {
    std::tm midnight{};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday + offset;
    midnight.tm_isdst = -1;
    return std::mktime(&midnight);
}

// The offset from UTC in force at `when`, through `offset`; false when it cannot be worked out.
bool OffsetAt(std::time_t when, long& offset) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return false;
    offset = local.tm_gmtoff;
    return true;
}

// The first moment in (`from`, `to`] whose offset is not `offset`, the offset at `from`, given
// that `to` has another: where the clocks changed, when they changed once between the two.
std::time_t ChangeAfter(std::time_t from, std::time_t to, long offset) {
    while (to - from > 1) {
        const std::time_t middle = from + (to - from) / 2;
        long at = 0;
        if (OffsetAt(middle, at) && at == offset) {
            from = middle;
        } else {
            to = middle;
        }
    }
    return to;
}

// Narrows the day [`start`, `end`) around `when` to the part with one offset from UTC: within
// it the clocks only go forward, so its ends being on the day put all of it there. Where the
// clocks went back across midnight a day's ends hold moments of the other day between them.
bool NarrowToOneOffset(std::time_t when, std::time_t& start, std::time_t& end) {
    long atStart = 0, atWhen = 0, atEnd = 0;
    if (!OffsetAt(start, atStart) || !OffsetAt(when, atWhen) || !OffsetAt(end - 1, atEnd)) {
        return false;
    }
    if (atStart == atEnd && atWhen == atStart) return true;
    if (atStart == atWhen && atEnd != atWhen) {
        end = ChangeAfter(when, end - 1, atWhen);
        return true;
    }
    if (atEnd == atWhen && atStart != atWhen) {
        start = ChangeAfter(start, when, atStart);
        return true;
    }
    return false;  // more than one change that day: `when` alone
}

}  // namespace

std::optional<std::uint32_t> LocalDayAt(std::time_t when, LocalDaySpan& span, bool& replaced) {
    replaced = false;
    const std::uint32_t zone = ZoneTag();
    if (span.zone == zone && span.start <= when && when < span.end) return span.day;
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
    std::tm date{};
    date.tm_year = local.tm_year;
    date.tm_mon = local.tm_mon;
    date.tm_mday = local.tm_mday;
    const std::time_t utcMidnight = ::timegm(&date);
    if (utcMidnight < 0) {
        errno = EOVERFLOW;  // a date before 1970: no day number
        return std::nullopt;
    }
    span = {when, std::int64_t{when} + 1, zone, static_cast<std::uint32_t>(utcMidnight / 86400)};
    // mktime's midnights are trusted only when they are the day's bounds: in a zone whose
    // clocks skip midnight it may land an hour off, and a span too wide would give a wrong day.
    std::time_t start = LocalMidnight(local, 0);
    std::time_t end = LocalMidnight(local, 1);
    if (start != -1 && end != -1 && start <= when && when < end && LocalDateIs(start, local) &&
        !LocalDateIs(start - 1, local) && LocalDateIs(end - 1, local) && !LocalDateIs(end, local) &&
        NarrowToOneOffset(when, start, end) && LocalDateIs(start, local) &&
        LocalDateIs(end - 1, local)) {
        span.start = start;
        span.end = end;
    }
    replaced = true;
    return span.day;
}

}  // namespace wickerbell
