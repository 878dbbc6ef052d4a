#include "render/count.h"

#include <algorithm>
#include <cstdlib>

namespace wickerbell {

std::string CountText(std::int32_t hits, int minDigits) {
    // Widened first: the magnitude of INT32_MIN does not fit in 32 bits.
    const std::string digits = std::to_string(std::llabs(static_cast<long long>(hits)));
    const auto width =
        static_cast<std::size_t>(std::clamp(minDigits, kMinDigitsLowest, kMinDigitsHighest));
    std::string text = hits < 0 ? "-" : "";
    if (digits.size() < width) text.append(width - digits.size(), '0');
    return text + digits;
}

}  // namespace wickerbell
