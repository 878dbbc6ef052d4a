// The count as the images show it, shared by every image format so they all agree.
#pragma once

#include <cstdint>
#include <string>

namespace wickerbell {

inline constexpr int kMinDigitsLowest = 1;
inline constexpr int kMinDigitsHighest = 16;

// The decimal digits of `hits`, zero-padded on the left to at least `minDigits` digits
// (`minDigits` is clamped to kMinDigitsLowest..kMinDigitsHighest). A negative count, which only
// a damaged record holds, is shown as it is stored: "-" then its digits ("-0042" for -42 with
// 4), so the damage is visible rather than hidden. At most 17 characters.
[[nodiscard]] std::string CountText(std::int32_t hits, int minDigits);

}  // namespace wickerbell
