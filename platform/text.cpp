/*
 * Provides byte-level and UTF-8 text helpers: ASCII case folding, blank trimming, line splitting,
 * escaping for logs, HTML, XML and JSON, percent decoding and counted words. The UTF-8 path runs
 * through SequenceLength, which checks the sequence at the front against the well-formed byte
 * ranges, and TakeCodePoint, which decodes it or drops a single byte as U+FFFD. CodePoints,
 * XmlEscape and JsonString all step through text with TakeCodePoint, so they agree on where each
 * character ends. No state is kept between calls.
 */
#include "platform/text.h"

#include <cstdio>

namespace wickerbell {

namespace {

char AsciiUpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A position past the end of `rest` counts as no continuation, so a cut sequence gets length 0
// instead of a read past the view; the default range 0x80..0xBF is the general continuation byte.
bool IsContinuation(std::string_view rest, std::size_t at, unsigned char low = 0x80,
                    unsigned char high = 0xBF) {
    if (at >= rest.size()) return false;
    const auto byte = static_cast<unsigned char>(rest[at]);
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence at the front of `rest`, or 0 (Unicode's table 3-7).
std::size_t SequenceLength(std::string_view rest) {
    // Reads rest[0] unchecked, so `rest` must not be empty; TakeCodePoint passes this on to its
    // callers.
    const auto lead = static_cast<unsigned char>(rest[0]);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return IsContinuation(rest, 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 the second byte must be at least 0xA0 (no overlong forms), after ED at most
        // 0x9F (no surrogates): ED A0 80 gets 0.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return IsContinuation(rest, 1, low, high) && IsContinuation(rest, 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 needs a second byte of 0x90 or more against overlong forms, and F4 at most 0x8F so
        // nothing passes U+10FFFF; leads C0, C1 and F5 up fall through to 0.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return IsContinuation(rest, 1, low, high) && IsContinuation(rest, 2) &&
                       IsContinuation(rest, 3)
                   ? 4
                   : 0;
    }
    return 0;
}

bool AllowedInXml(char32_t c) {
    // Below 0x20 only tab, line feed and carriage return pass; every code point from 0x20 up
    // passes except U+FFFE and U+FFFF.
    if (c < 0x20) return c == U'\t' || c == U'\n' || c == U'\r';
    return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string AsciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = AsciiUpperChar(c);
    return upper;
}

std::string_view TrimBlanks(std::string_view text) {
    // Empty or all-blank text returns an empty view; otherwise a non-blank byte exists, so last >=
    // first. "  ab " gives first 2, last 3, "ab".
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Equal bytes skip the upper-casing; only differing bytes are folded.
        if (a[i] != b[i] && AsciiUpperChar(a[i]) != AsciiUpperChar(b[i])) return false;
    }
    return true;
}

std::string_view TakeLine(std::string_view& rest) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a line feed, all of `rest` is the line and `rest` becomes empty; an empty `rest`
    // also yields an empty line.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string EscapeControlBytes(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Bytes 0x80 and up pass unchanged, so UTF-8 stays readable; "\n" becomes the four
        // characters "\x0A", which fit the 8-byte buffer.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            escaped.push_back(c);
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
        escaped += hex;
    }
    return escaped;
}

namespace {

bool NeedsHtmlEscape(std::string_view text) {
    // A plain loop: find_first_of with a set of four looks each byte up in the set.
    for (const char c : text) {
        if (c == '&' || c == '<' || c == '>' || c == '"') return true;
    }
    return false;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
    // Text with none of the four characters is returned as a copy. Single quotes are kept, so
    // attribute values must be in double quotes.
    if (!NeedsHtmlEscape(text)) return std::string(text);
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

std::size_t CodePoints(std::string_view text) {
    std::size_t count = 0;
    // Each TakeCodePoint call removes at least one byte, so the loop ends; "é" (C3 A9) counts 1, a
    // lone 0xFF also counts 1.
    while (!text.empty()) {
        (void)TakeCodePoint(text);
        ++count;
    }
    return count;
}

char32_t TakeCodePoint(std::string_view& rest) {
    const std::size_t length = SequenceLength(rest);
    // Only the first byte is dropped, so the next byte starts afresh: a cut E2 82 gives U+FFFD
    // twice, once for E2 and once for 82.
    if (length == 0) {
        rest.remove_prefix(1);
        return 0xFFFD;
    }
    // Indexed by length, keeps the lead's payload bits; C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6)
    // | 0x29 = 0xE9.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(rest[0]) & kLeadMask[length];
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(rest[i]) & 0x3Fu);
    rest.remove_prefix(length);
    return c;
}

// Hand-written: libxml2 would be a whole library in every per-view program for these few lines.
std::string XmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        // Kept so a valid character can be copied as its original bytes rather than re-encoded
        // from `c`.
        const std::string_view before = text;
        const char32_t c = TakeCodePoint(text);
        switch (c) {
            case U'&':
                escaped += "&amp;";
                break;
            case U'<':
                escaped += "&lt;";
                break;
            case U'>':
                escaped += "&gt;";
                break;
            case U'"':
                escaped += "&quot;";
                break;
            case U'\'':
                escaped += "&apos;";
                break;
            case U'\t':
                escaped += "&#9;";
                break;
            case U'\n':
                escaped += "&#10;";
                break;
            case U'\r':
                escaped += "&#13;";
                break;
            default:
                // Covers both an ill-formed byte and a genuine U+FFFD in the text; both write the
                // same three bytes.
                if (c == 0xFFFD || !AllowedInXml(c))
                    escaped += "\xEF\xBF\xBD";  // U+FFFD
                else
                    escaped.append(before.substr(0, before.size() - text.size()));
        }
    }
    return escaped;
}

std::string JoinArguments(int argc, const char* const* argv) {
    std::string text;
    // Starts at 1 to skip the program's name; with argc of 1 or less the text is empty.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text.push_back(' ');
        text += argv[i];
    }
    return text;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        std::string_view rest = text;
        // Run on a copy only to learn the sequence length; `text` advances at the end of the loop.
        TakeCodePoint(rest);
        const std::size_t length = text.size() - rest.size();
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && length == 1)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.append(text.substr(0, length));
        }
        text = rest;
    }
    return out + "\"";
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The two digits must lie inside `text`: "a%2" has i 1, size 3, and fails. "%41" decodes
        // to "A"; "%00" puts a zero byte into `out`.
        if (i + 2 >= text.size()) return false;
        const int high = HexDigitValue(text[i + 1]);
        const int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

std::string Counted(std::uint64_t number, std::string_view one, std::string_view many) {
    return std::to_string(number) + " " + std::string(number == 1 ? one : many);
}

}  // namespace wickerbell
