#include "visitors/bots.h"

#include <string>

namespace wickerbell {

namespace {

// A User-Agent is looked at up to this length: every crawler names itself well before it.
constexpr std::size_t kUserAgentLookMax = 1024;

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool HoldsAny(std::string_view text, const auto& words) {
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

// The text with every exception word blanked out, so "CUBOT" does not read as "bot".
std::string WithoutExceptions(std::string text) {
    for (std::string_view word : kNotBotWords) {
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
            text.replace(at, word.size(), word.size(), ' ');
        }
    }
    return text;
}

}  // namespace

bool LooksLikeBot(std::string_view userAgent) {
    if (userAgent.find_first_not_of(" \t") == std::string_view::npos) return true;
    const std::string lower = AsciiLower(userAgent.substr(0, kUserAgentLookMax));
    if (HoldsAny(lower, kViewerProxyWords)) return false;
    return HoldsAny(WithoutExceptions(lower), kBotWords);
}

}  // namespace wickerbell
