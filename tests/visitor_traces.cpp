/*
 * Builds every byte string that a visitor's address or User-Agent might leave in a store or a log,
 * so that tests can search for each one. Small helpers copy a buffer into a string, hex-encode it
 * and length-prefix a field. VisitorTraces combines them: the address as text and as raw bytes,
 * then unkeyed hashes of a length-prefixed message and of each plain form.
 */
#include "visitor_traces.h"

#include <sodium.h>

#include <cstdint>
#include <string_view>

#include "visitors/address.h"

namespace wickerbell::testing {

namespace {

std::string Bytes(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // The high nibble comes first, so the byte 0xa5 becomes "a5".
        hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
    }
    return hex;
}

std::string LengthPrefixed(std::string_view field) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(field.size());
    // The length is written as four bytes, least significant first: a length of 16 gives 0x10, 0,
    // 0, 0.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(length >> shift));
    return out.append(field);
}

}  // namespace

std::vector<std::string> VisitorTraces(const std::string& address, const std::string& userAgent,
                                       const std::string& counter, bool withHex) {
    // An unreadable address falls back to a default IpAddress rather than failing.
    const IpAddress raw = ParseAddress(address).value_or(IpAddress{});
    const std::string raw16 = Bytes(raw.bytes.data(), 16);
    // The substr(12) form is the last four bytes of the 16-byte address, so an IPv4 address stored
    // in 4 bytes is also covered.
    std::vector<std::string> traces = {address, raw16, raw16.substr(12), userAgent,
                                       userAgent.substr(0, 12)};
    if (withHex) {
        traces.push_back(Hex(raw16));
        traces.push_back(Hex(raw16.substr(12)));
    }
    // Prefixing each field with its length keeps the boundaries fixed, so one field's bytes can
    // never pass for the next field's.
    const std::string message =
        LengthPrefixed(raw16) + LengthPrefixed(userAgent) + LengthPrefixed(counter);
    for (const std::string& input : {message, address, raw16, raw16.substr(12), userAgent}) {
        const auto* in = reinterpret_cast<const unsigned char*>(input.data());
        unsigned char zeroKey[crypto_shorthash_KEYBYTES] = {};
        unsigned char sip[crypto_shorthash_BYTES];
        crypto_shorthash(sip, in, input.size(), zeroKey);
        unsigned char blake[crypto_generichash_BYTES];
        crypto_generichash(blake, sizeof blake, in, input.size(), nullptr, 0);
        unsigned char sha[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(sha, in, input.size());
        // BLAKE2b and SHA-256 are cut to 8 bytes, the same width as the crypto_shorthash output.
        for (const std::string& hashed : {Bytes(sip, sizeof sip), Bytes(blake, 8), Bytes(sha, 8)}) {
            traces.push_back(hashed);
            if (withHex) traces.push_back(Hex(hashed));
        }
    }
    return traces;
}

}  // namespace wickerbell::testing
