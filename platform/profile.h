// Settings ("profile") files: the small INI reader that stands in for the Windows profile service.
//
// Rules, as that service reads a file: section and key names match without regard to ASCII case;
// blanks and tabs around names and values are dropped; a line whose first non-blank character is
// ";" is a comment; a value wrapped in one pair of double quotes loses them; the first matching
// key of the first matching section wins; a missing file, section or key reads as "".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace wickerbell {

// Longest value handed back: the service copies into a 255-character buffer with its terminator.
inline constexpr std::size_t kProfileValueMax = 254;

// Settings files larger than this are read only up to it; a real one is a few lines long.
inline constexpr std::size_t kProfileFileMax = 1 << 20;

// Looks each of `keys` up in `section` of `fileText` in one pass, into the value at the same
// index of `values` ("" when absent). Same rules as FindProfileValue. At most 64 keys are
// looked up; values beyond them are left as they are.
// The values are views into `fileText`, each at most kProfileValueMax bytes.
void FindProfileValues(std::string_view fileText, std::string_view section,
                       std::span<const std::string_view> keys, std::span<std::string_view> values);

// Looks `key` up in `section` of the INI text `fileText`; "" when absent.
std::string FindProfileValue(std::string_view fileText, std::string_view section,
                             std::string_view key);

}  // namespace wickerbell
