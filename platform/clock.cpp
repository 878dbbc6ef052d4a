#include "platform/clock.h"

#include <cerrno>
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

}  // namespace wickerbell
