// The counter data file "counter.dat": fixed 64-byte records, no header, no separators.
//
//   offset  size  field
//        0    50  Name   single-byte text, left-aligned, filled up with blanks
//       50     4  Hits   signed 32-bit, little-endian
//       54    10  Since  "mm-dd-yyyy"
//
// Every change happens under an exclusive POSIX record lock on the whole file, so runs at the
// same moment (also from other NFS clients) never lose a hit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wickerbell {

inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kNameSize = 50;
inline constexpr std::size_t kHitsOffset = 50;
inline constexpr std::size_t kSinceOffset = 54;
inline constexpr std::size_t kSinceSize = 10;
inline constexpr const char* kDataFileName = "counter.dat";

struct CounterRecord {
    std::string Name;  // kNameSize bytes as stored, fill blanks included
    std::int32_t Hits = 0;
    std::string Since;  // kSinceSize bytes, "mm-dd-yyyy"
};

using RecordBytes = std::array<char, kRecordSize>;

// The stored form of a name: cut to kNameSize bytes or filled up with blanks to it.
std::string RecordKey(std::string_view name);

RecordBytes EncodeRecord(const CounterRecord& record);
CounterRecord DecodeRecord(const char* bytes);  // reads kRecordSize bytes

// What a run asks of its counter's record.
struct CounterRequest {
    std::string_view name;   // upper case, not empty, without leading or trailing blanks
    bool reset = false;      // restart at 0 with today's date
    bool count = true;       // add this hit
    std::string_view today;  // "mm-dd-yyyy"
};

struct CounterUpdate {
    bool ok = false;
    CounterRecord record;  // the record after the change, when ok
    std::string failure;   // when not ok: "<path>: <step>: <system error text>"
    std::string warning;   // a note for the error log even when ok (a torn tail), else ""
};

// Finds the record whose stored name equals RecordKey(name), or appends one, applying the rules:
//   found, count            Hits + 1 (never past 2,147,483,647), stored
//   found, reset            Hits 0, Since today, stored
//   found, reset and count  Hits 1, Since today, stored
//   found, neither          unchanged, nothing written
//   not found               appended at the first whole-record boundary: Hits 1 when counting,
//                           else 0; Since today
// A failure to open, lock, read or write leaves every record as it was and no partial record.
CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request);

}  // namespace wickerbell
