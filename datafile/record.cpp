/*
 * Converts counter records to and from their 64-byte stored form and holds the rules names and
 * dates are checked by. Encoding starts from an all-blank record, copies the name and date in cut
 * to their fields, and writes the hits as four little-endian bytes; decoding reads the same
 * offsets back. Stored names are matched by exact bytes against a RecordKey, and shown through
 * DisplayName.
 */
#include "datafile/record.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/text.h"

namespace wickerbell {

std::string NormaliseName(std::string_view name) {
    return std::string(TrimBlanks(AsciiUpper(name)));
}

std::string RecordKey(std::string_view name) {
    std::string key(kNameSize, ' ');
    // copy takes at most kNameSize bytes and leaves the rest as blanks: "AB" becomes "AB" and 48
    // blanks.
    name.copy(key.data(), kNameSize);
    return key;
}

std::string_view DisplayName(std::string_view storedName) {
    const auto last = storedName.find_last_not_of(' ');
    // A name of only blanks gives npos, and so an empty view.
    return storedName.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

RecordBytes EncodeRecord(const CounterRecord& record) {
    RecordBytes bytes;
    bytes.fill(' ');
    std::memcpy(bytes.data(), record.Name.data(), std::min(record.Name.size(), kNameSize));
    // The cast to unsigned keeps the shifts defined for negative hits: -1 is stored as four 0xFF
    // bytes.
    const auto hits = static_cast<std::uint32_t>(record.Hits);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[kHitsOffset + i] = static_cast<char>((hits >> (8 * i)) & 0xFF);
    }
    std::memcpy(bytes.data() + kSinceOffset, record.Since.data(),
                std::min(record.Since.size(), kSinceSize));
    return bytes;
}

CounterRecord DecodeRecord(const RecordBytes& bytes) {
    std::uint32_t hits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        hits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[kHitsOffset + i]))
                << (8 * i);
    }
    // The cast back turns those four 0xFF bytes into -1 again.
    return CounterRecord{std::string(bytes.data(), kNameSize), static_cast<std::int32_t>(hits),
                         std::string(bytes.data() + kSinceOffset, kSinceSize)};
}

std::optional<std::size_t> FindNameIn(std::span<const RecordBytes> records, std::string_view key) {
    // A key of any other length, such as a name without its fill, can never match.
    if (key.size() != kNameSize) return std::nullopt;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (std::memcmp(records[i].data(), key.data(), kNameSize) == 0) return i;
    }
    return std::nullopt;
}

std::vector<NameFault> FindNameFaults(std::string_view storedName) {
    if (DisplayName(storedName).empty()) return {NameFault::Empty};
    std::vector<NameFault> faults;
    if (storedName.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
        faults.push_back(NameFault::NotUpperCase);
    }
    // front() has a byte to read here, as a non-empty display name means a non-empty stored name.
    if (storedName.front() == ' ') faults.push_back(NameFault::LeadingBlank);
    if (HoldsControlBytes(storedName)) faults.push_back(NameFault::ControlBytes);
    return faults;
}

std::string TornTailWarning(std::uint64_t length) {
    return "length " + std::to_string(length) + " is not a multiple of " +
           std::to_string(kRecordSize) + ": a torn tail of " +
           std::to_string(length % kRecordSize) + " bytes";
}

bool IsValidDate(std::string_view text) {
    if (text.size() != kSinceSize || text[2] != '-' || text[5] != '-') return false;
    for (const std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 8u, 9u}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const auto number = [&](std::size_t at, std::size_t digits) {
        unsigned value = 0;
        // Every digit position was checked above, so this parse cannot fail.
        std::from_chars(text.data() + at, text.data() + at + digits, value);
        return value;
    };
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(number(6, 4))},
                                           std::chrono::month{number(0, 2)},
                                           std::chrono::day{number(3, 2)}};
    // ok() rejects what the digits alone allow, such as month 13 or a 30th of February.
    return date.ok();
}

}  // namespace wickerbell
