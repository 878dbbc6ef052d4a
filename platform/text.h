// Text helpers shared by the counter and the CGI layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wickerbell {

// Upper-cases the ASCII letters a-z only; every other byte (UTF-8 included) is kept as it is.
std::string AsciiUpper(std::string_view text);

// Removes leading and trailing blanks (code 32 only, never tabs or line ends).
std::string_view TrimBlanks(std::string_view text);

// True when both texts are equal once their ASCII letters are upper-cased.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Cuts the next line (without its "\n" or "\r\n") off the front of `rest`.
std::string_view TakeLine(std::string_view& rest);

// `text` with each control byte (below 0x20, and 0x7F) written as "\xNN", so that it shows as
// it is and stays on one line.
std::string EscapeControlBytes(std::string_view text);

// "1 counter", "2 counters", "0 counters": a number and the word that goes with it.
std::string Counted(std::uint64_t number, std::string_view one, std::string_view many);

// `text` for an HTML attribute value or text: "&", "<", ">" and '"' become entities; every
// other byte is kept.
std::string HtmlEscape(std::string_view text);

// The next character of UTF-8 `rest`, taken off its front: its code point, or U+FFFD for one
// byte that does not start a well-formed sequence (overlong forms, surrogates, code points past
// U+10FFFF and cut sequences each lose their first byte only). `rest` must not be empty.
char32_t TakeCodePoint(std::string_view& rest);

// How many characters UTF-8 `text` holds, as TakeCodePoint takes them.
std::size_t CodePoints(std::string_view text);

// `text` for XML 1.0 text or an attribute value in either quotes: "&", "<", ">", '"' and "'"
// become entities; tab, line feed and carriage return become character references (so an
// attribute keeps them); every other character XML forbids (control bytes, U+FFFE, U+FFFF) and
// every byte that is not well-formed UTF-8 becomes U+FFFD. The result is always well-formed.
std::string XmlEscape(std::string_view text);

// `text` as a JSON string, quotes included: '"' and "\\" are escaped, control bytes (and 0x7F)
// become "\u00NN", well-formed UTF-8 is kept as it is, and each byte that is not (an old
// single-byte code page in a data file) is read as Latin-1 and written "\u00NN". The result is
// always valid JSON and valid UTF-8.
std::string JsonString(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int HexDigitValue(char c);

// `text` with each "%HH" escape decoded into its byte; false (and `out` unspecified) on a "%"
// not followed by two hex digits. Nothing else is changed ("+" stays "+"). For text that must
// be well-formed, such as the parts of a store's URL; form fields have their own, forgiving,
// rules (cgi/form.h).
[[nodiscard]] bool PercentDecode(std::string_view text, std::string& out);

// The argument text: the process arguments after the program's name, joined with single blanks.
std::string JoinArguments(int argc, const char* const* argv);

}  // namespace wickerbell
