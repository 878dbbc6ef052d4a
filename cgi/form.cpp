/*
 * Decodes form-encoded request data. ParseFormData walks the text one "&"-separated segment at a
 * time and hands each segment to ParseSegment, which splits it at the first "=" and URL-decodes
 * both halves through UrlDecode and DecodeEscape. HasMoreFieldsThan makes the same walk but only
 * counts, so its answer agrees with where ParseFormData stops. ArgumentsFromQuery reuses UrlDecode
 * on each "+"-separated piece. FindFormField goes through FirstFormField, so both pick the same
 * field when a name repeats.
 */
#include "cgi/form.h"

#include <algorithm>

#include "platform/text.h"

namespace wickerbell {

namespace {

bool IsSkippedSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The byte that the (up to two) characters after a "%" stand for.
char DecodeEscape(std::string_view digits) {
    // Digits build up in base 16. The first character that is neither a skipped blank nor a digit
    // HexDigitValue accepts ends the number, so "4 1" gives 0x41, "4G" gives 4 and an empty view
    // gives 0.
    int value = 0;
    for (const char c : digits) {
        if (IsSkippedSpace(c)) continue;
        const int digit = HexDigitValue(c);
        if (digit < 0) break;
        value = value * 16 + digit;
    }
    return static_cast<char>(value);
}

FormField ParseSegment(std::string_view segment) {
    const auto equals = segment.find('=');
    // With no "=", the result is a default field with an empty name and an empty value, which
    // still takes a slot in the vector.
    if (equals == std::string_view::npos) return {};
    return FormField{UrlDecode(segment.substr(0, equals)), UrlDecode(segment.substr(equals + 1))};
}

}  // namespace

FormFields ParseFormData(std::string_view text, std::size_t maxFields) {
    FormFields fields;
    // Empty data still gives one empty entry, except when maxFields is 0, which keeps nothing.
    if (text.empty() && maxFields > 0) fields.emplace_back();
    while (!text.empty() && fields.size() < maxFields) {
        const auto ampersand = text.find('&');
        fields.push_back(ParseSegment(text.substr(0, ampersand)));
        // A trailing "&" leaves the text empty, so the loop ends without adding an entry. "a&&b"
        // gives an empty middle entry.
        text =
            ampersand == std::string_view::npos ? std::string_view{} : text.substr(ampersand + 1);
    }
    return fields;
}

bool HasMoreFieldsThan(std::string_view text, std::size_t maxFields) {
    std::size_t segments = 0;
    while (!text.empty()) {
        // Counting stops as soon as the count passes maxFields, so a huge body is not walked to
        // its end. For example, "a&b&c" with maxFields 2 returns true on its third segment.
        if (++segments > maxFields) return true;
        const auto ampersand = text.find('&');
        text =
            ampersand == std::string_view::npos ? std::string_view{} : text.substr(ampersand + 1);
    }
    return false;
}

std::string UrlDecode(std::string_view text) {
    std::string plain(text);
    // Plus signs become blanks before any escape is read, so the plus that "%2B" decodes to is
    // kept.
    std::replace(plain.begin(), plain.end(), '+', ' ');
    std::string decoded;
    decoded.reserve(plain.size());
    std::string_view rest = plain;
    for (auto percent = rest.find('%'); percent != std::string_view::npos;
         percent = rest.find('%')) {
        decoded.append(rest.substr(0, percent));
        // substr clamps at the end of the text: a "%" near the end takes one or no following
        // characters, and a final "%" adds a zero byte.
        const std::string_view digits = rest.substr(percent + 1, 2);
        decoded.push_back(DecodeEscape(digits));
        // Skipping digits.size() consumes both characters even when DecodeEscape stopped at the
        // first one, so the "G" of "%4G" is dropped.
        rest.remove_prefix(percent + 1 + digits.size());
    }
    decoded.append(rest);
    return decoded;
}

std::string ArgumentsFromQuery(std::string_view query) {
    std::string text;
    for (bool first = true;; first = false) {
        const auto plus = query.find('+');
        // Every piece after the first is preceded by one blank, so "a++b" gives "a  b", with the
        // empty piece between the two blanks.
        if (!first) text.push_back(' ');
        text += UrlDecode(query.substr(0, plus));
        if (plus == std::string_view::npos) return text;
        query.remove_prefix(plus + 1);
    }
}

std::string FindFormField(const FormFields& fields, std::string_view name) {
    const FormField* field = FirstFormField(fields, name);
    return field != nullptr ? field->Value : std::string();
}

const FormField* FirstFormField(const FormFields& fields, std::string_view name) {
    for (const FormField& field : fields) {
        // The first match in vector order wins; later fields with the same name are never
        // returned.
        if (EqualsIgnoringAsciiCase(field.Name, name)) return &field;
    }
    return nullptr;
}

}  // namespace wickerbell
