// Form decoding: request data in the HTML form encoding ("a=1&b=x+y%21") split into fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wickerbell {

struct FormField {
    std::string Name;
    std::string Value;
};

// One entry per "&"-separated segment, in order. A segment without "=" (also an empty one)
// leaves an empty entry; a trailing "&" adds none; empty data gives one empty entry.
using FormFields = std::vector<FormField>;

// At most this many fields are kept: a form of a counter's page has a handful, and a body of
// a million "&" must not become a million entries.
inline constexpr std::size_t kMaxFormFields = 1000;

// Splits `text` into fields; a segment's name ends at its first "=", further "=" belong to the
// value. Names and values are URL-decoded. Segments after the first `maxFields` are dropped.
FormFields ParseFormData(std::string_view text, std::size_t maxFields = kMaxFormFields);

// True when ParseFormData would drop segments of `text` beyond `maxFields`.
bool HasMoreFieldsThan(std::string_view text, std::size_t maxFields = kMaxFormFields);

// "+" becomes a blank first (so "%2B" stays a plus sign), then each "%" and the two characters
// after it become one byte: their leading hex digits read as a number (blanks, tabs and line
// feeds among them are passed over; 0 when the first is no hex digit). "%41" gives "A",
// "%4G" gives code 4, "%G1" and a final "%" give code 0.
std::string UrlDecode(std::string_view text);

// The argument text a query without "=" stands for, as CGI passes such a query to a program:
// split on "+", each piece URL-decoded, joined with blanks.
std::string ArgumentsFromQuery(std::string_view query);

// The value of the first field whose name equals `name` in ASCII letters of either case;
// "" when none does.
std::string FindFormField(const FormFields& fields, std::string_view name);

// The same field itself, or nullptr when none has the name: an option given empty ("color=")
// is then told apart from one not given.
const FormField* FirstFormField(const FormFields& fields, std::string_view name);

}  // namespace wickerbell
