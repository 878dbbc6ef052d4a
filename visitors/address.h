// IPv4 and IPv6 addresses and CIDR ranges, for the settings that name addresses and for the
// address a view comes from.
//
// Every address is held as 16 bytes: an IPv4 address as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so "192.0.2.1" and "::ffff:192.0.2.1" are one address, and an IPv4 range
// a.b.c.d/N is the IPv6 range ::ffff:a.b.c.d/(96+N). Thus "0.0.0.0/0" covers every IPv4
// address and no other, while "::/0" covers every address of both kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wickerbell {

struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const IpAddress&) const = default;
};

struct AddressRange {
    IpAddress first;     // the range's first address: the bits after the prefix are zero
    int prefixBits = 0;  // 0..128, counted on the 16-byte form
};

// A written address as a settings file holds it: IPv4 dotted quad or IPv6 text, as inet_pton
// reads them; nothing else (no brackets, port or zone). Empty when it is not one.
std::optional<IpAddress> ParseAddress(std::string_view text);

// An address as a web server or a proxy hands it on (REMOTE_ADDR, one X-Forwarded-For entry):
// blanks around it dropped, and tolerant of what proxies add: "[v6]" or "[v6]:port",
// "a.b.c.d:port", and a zone ("fe80::1%eth0", the zone dropped, as it names the local link and
// not the visitor). Empty when it is none of these.
std::optional<IpAddress> ParseHostAddress(std::string_view text);

// "ADDRESS" (a range of one address) or "ADDRESS/BITS" with BITS 0..32 for IPv4 and 0..128 for
// IPv6, in decimal without sign or leading zeros. Bits past the prefix in ADDRESS are ignored
// ("10.1.2.3/8" is 10.0.0.0/8). Empty when it is not one.
std::optional<AddressRange> ParseRange(std::string_view text);

// A list of ranges separated by blanks, tabs or commas. Empty optional when any entry is not a
// range; `badEntry` then names the first such entry (a view into `text`).
std::optional<std::vector<AddressRange>> ParseRangeList(std::string_view text,
                                                        std::string_view& badEntry);

bool RangeContains(const AddressRange& range, const IpAddress& address);
bool AnyRangeContains(const std::vector<AddressRange>& ranges, const IpAddress& address);

}  // namespace wickerbell
