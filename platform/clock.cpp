#include "platform/clock.h"

#include <ctime>

namespace wickerbell {

std::string TodayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[16] = "01-01-1970";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(text, sizeof text, "%m-%d-%Y", &local);
    return text;
}

}  // namespace wickerbell
