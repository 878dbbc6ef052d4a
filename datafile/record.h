// One record of the counter data file "counter.dat": fixed 64 bytes, no header, no separators.
//
//   offset  size  field
//        0    50  Name   single-byte text, left-aligned, filled up with blanks
//       50     4  Hits   signed 32-bit, little-endian
//       54    10  Since  "mm-dd-yyyy"
//
// This is the one place that knows the layout; the counter and the admin tool both use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wickerbell {

inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kNameSize = 50;
inline constexpr std::size_t kHitsOffset = 50;
inline constexpr std::size_t kSinceOffset = 54;
inline constexpr std::size_t kSinceSize = 10;

struct CounterRecord {
    std::string Name;  // kNameSize bytes as stored, fill blanks included
    std::int32_t Hits = 0;
    std::string Since;  // kSinceSize bytes, "mm-dd-yyyy"
};

using RecordBytes = std::array<char, kRecordSize>;

// A counter's name as the counter uses it: ASCII letters upper-cased, blanks trimmed.
std::string NormaliseName(std::string_view name);

// The stored form of a name: cut to kNameSize bytes or filled up with blanks to it.
std::string RecordKey(std::string_view name);

// A stored name without its fill blanks, for showing to people.
std::string_view DisplayName(std::string_view storedName);

RecordBytes EncodeRecord(const CounterRecord& record);
CounterRecord DecodeRecord(const RecordBytes& bytes);

// The index of the first of `records` whose kNameSize name bytes equal `key` (a RecordKey);
// nullopt when none does. The one rule by which every program finds a counter's record.
std::optional<std::size_t> FindNameIn(std::span<const RecordBytes> records, std::string_view key);

// Whether `name` holds control bytes: below 0x20, and 0x7F (a NUL, a tab, a line end, a
// terminal escape). No new counter gets such a name: check reports it as damage (FindNameFaults),
// the admin tool refuses it and a page view creates no counter of it, so a name always fits one
// line of a log, a table or a CSV. Inline: a page view asks it before every hit that may create.
inline bool HoldsControlBytes(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// What can be wrong with a stored name, in the order check reports it.
enum class NameFault { Empty, NotUpperCase, LeadingBlank, ControlBytes };

// The faults of a stored name (kNameSize bytes, fill blanks included): Empty alone for a name of
// blanks; else a name that is not upper case, starts with a blank, or holds control bytes
// (HoldsControlBytes: a NUL fill too). None for a sound name. The one rule for names: check
// reports by it, and set, import and rename refuse a new name it faults, so nothing they store
// is damage to check.
std::vector<NameFault> FindNameFaults(std::string_view storedName);

// The error log's note on a file whose `length` is not a whole number of records.
std::string TornTailWarning(std::uint64_t length);

// True for a real calendar date written "mm-dd-yyyy".
bool IsValidDate(std::string_view text);

}  // namespace wickerbell
