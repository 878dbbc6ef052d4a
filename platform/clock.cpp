#include "platform/clock.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/std_io.h"

namespace wickerbell {

std::string TodayText() {
    return DateTextAt(std::time(nullptr));
}

std::string DateTextAt(std::time_t when) {
    std::tm local{};
    char text[16] = "01-01-1970";
    if (::localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof text, "%m-%d-%Y", &local) != 10) {
        LogError(std::string("cannot work out the local date (") + std::strerror(errno) +
                 "); 01-01-1970 is stored");
        return "01-01-1970";
    }
    return text;
}

}  // namespace wickerbell
