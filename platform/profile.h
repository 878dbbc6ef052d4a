// Settings ("profile") files: the small INI reader that stands in for the Windows profile service.
//
// Rules, as that service reads a file: section and key names match without regard to ASCII case;
// blanks and tabs around names and values are dropped; a line whose first non-blank character is
// ";" is a comment; a value wrapped in one pair of double quotes loses them; the first matching
// key of the first matching section wins; a missing file, section or key reads as "".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One section of a settings file, read once, for the several parts of a program that each look
// up their own keys in it: a page view then reads the file's lines once, not once per part.
// It keeps the file's text, so it can be copied and moved freely.
class ProfileSection {
public:
    ProfileSection() = default;  // an empty section: every key reads as ""

    // Reads `section` of `fileText` (same rules as FindProfileValue).
    ProfileSection(std::string fileText, std::string_view section);

    // Each of `keys` into the value at the same index of `values` ("" when absent), as
    // FindProfileValues would find it. The values are views into this object's text, each at
    // most kProfileValueMax bytes.
    void Find(std::span<const std::string_view> keys, std::span<std::string_view> values) const;

    // The whole file's text.
    const std::string& text() const { return text_; }

private:
    // A key's line, as places in text_ (at most kProfileFileMax bytes, so 32 bits suffice).
    struct Entry {
        std::uint32_t nameAt = 0, nameSize = 0, valueAt = 0, valueSize = 0;
    };
    std::string text_;
    std::vector<Entry> entries_;  // in file order: the first of a key's lines wins
};

}  // namespace wickerbell
