/*
 * Turns address text into the 16-byte form and tests whether an address falls in a range.
 * ParseAddress is the strict core that the other parsers end in: inet_pton reads the text, and an
 * IPv4 result is written after the ::ffff: prefix. ParseHostAddress strips blanks, brackets, a
 * port and a zone before it hands the text over. ParseRange adds a prefix length and clears the
 * bits past it, which RangeContains relies on.
 */
#include "visitors/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace wickerbell {

namespace {

constexpr std::size_t kAddressTextMax = 64;  // longer than any IPv6 text with a zone

bool IsListSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

std::string_view TrimSpaceAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A decimal number without sign or leading zeros, at most `limit`.
std::optional<int> ParseSmallNumber(std::string_view text, int limit) {
    // At most five digits keeps any accepted text within int before from_chars runs ("65535" is
    // five). "0" alone passes the leading-zero test, so port 0 and /0 are accepted, while "08" is
    // not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return {};
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return {};
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > limit) return {};
    return value;
}

}  // namespace

std::optional<IpAddress> ParseAddress(std::string_view text) {
    if (text.empty() || text.size() > kAddressTextMax) return {};
    // inet_pton wants a terminated string; the copy also stops at an embedded NUL byte.
    const std::string copy(text);
    if (copy.size() != std::strlen(copy.c_str())) return {};
    IpAddress address;
    if (copy.find(':') != std::string::npos) {
        if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return {};
        return address;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) != 1) return {};
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
}

std::optional<IpAddress> ParseHostAddress(std::string_view text) {
    text = TrimSpaceAndTabs(text);
    if (text.size() > kAddressTextMax) return {};
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view after = text.substr(close + 1);
        // After the bracket, only nothing or ":PORT" may follow: "[::1]:8080" passes, while
        // "[::1]x" and "[::1]:" do not. The port is checked and then dropped.
        if (!after.empty() && !(after.front() == ':' && ParseSmallNumber(after.substr(1), 65535))) {
            return {};
        }
        text = text.substr(1, close - 1);
    } else if (const auto colon = text.find(':');
               colon != std::string_view::npos &&
               text.find(':', colon + 1) == std::string_view::npos) {
        // Exactly one colon: an IPv4 address with a port.
        if (!ParseSmallNumber(text.substr(colon + 1), 65535)) return {};
        text = text.substr(0, colon);
    }
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        if (percent + 1 == text.size() || text.find(':') == std::string_view::npos) return {};
        text = text.substr(0, percent);
    }
    return ParseAddress(text);
}

std::optional<AddressRange> ParseRange(std::string_view text) {
    const auto slash = text.find('/');
    const std::optional<IpAddress> address = ParseAddress(text.substr(0, slash));
    if (!address) return {};
    // The kind is judged by a colon, just as ParseAddress judges it, so mixed-form IPv6 text takes
    // a 0..128 prefix.
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    int bits = 128;
    if (slash != std::string_view::npos) {
        const std::optional<int> written = ParseSmallNumber(text.substr(slash + 1), v4 ? 32 : 128);
        if (!written) return {};
        bits = v4 ? 96 + *written : *written;
    }
    AddressRange range{*address, bits};
    for (int bit = bits; bit < 128; ++bit) {
        range.first.bytes[static_cast<std::size_t>(bit / 8)] &=
            static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return range;
}

std::optional<std::vector<AddressRange>> ParseRangeList(std::string_view text,
                                                        std::string_view& badEntry) {
    std::vector<AddressRange> ranges;
    std::size_t at = 0;
    // Runs of separators are skipped, so empty text or separators alone give an empty list rather
    // than an empty optional.
    while (at < text.size()) {
        if (IsListSeparator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !IsListSeparator(text[end])) ++end;
        const std::string_view entry = text.substr(at, end - at);
        const std::optional<AddressRange> range = ParseRange(entry);
        if (!range) {
            badEntry = entry;
            return {};
        }
        ranges.push_back(*range);
        at = end;
    }
    return ranges;
}

bool RangeContains(const AddressRange& range, const IpAddress& address) {
    // Compares the whole prefix bytes, then the leftover bits under a mask. At 100 bits that is 12
    // bytes plus the top 4 bits of byte 12 (mask 0xf0); at 0 bits every address matches. Exact
    // equality works because ParseRange zeroed the range's bits past the prefix.
    const int whole = range.prefixBits / 8;
    if (std::memcmp(range.first.bytes.data(), address.bytes.data(),
                    static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = range.prefixBits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
    const auto index = static_cast<std::size_t>(whole);
    return (address.bytes[index] & mask) == range.first.bytes[index];
}

bool AnyRangeContains(const std::vector<AddressRange>& ranges, const IpAddress& address) {
    for (const AddressRange& range : ranges) {
        if (RangeContains(range, address)) return true;
    }
    return false;
}

}  // namespace wickerbell
