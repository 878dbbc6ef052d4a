#include "counter/arguments.h"

#include "datafile/record.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

constexpr auto npos = std::string_view::npos;

// Where each switch letter first follows a "/" in `text`; npos for a switch not given. One
// pass over the text, instead of a search for each switch.
struct SwitchPlaces {
    std::size_t S = npos, I = npos, C = npos, R = npos, D = npos, T = npos;
};

SwitchPlaces FindSwitches(std::string_view text) {
    SwitchPlaces places;
    for (auto slash = text.find('/'); slash != npos && slash + 1 < text.size();
         slash = text.find('/', slash + 1)) {
        std::size_t* place = nullptr;
        switch (text[slash + 1]) {
            case 'S':
                place = &places.S;
                break;
            case 'I':
                place = &places.I;
                break;
            case 'C':
                place = &places.C;
                break;
            case 'R':
                place = &places.R;
                break;
            case 'D':
                place = &places.D;
                break;
            case 'T':
                place = &places.T;
                break;
            default:
                break;
        }
        if (place != nullptr && *place == npos) *place = slash;
    }
    return places;
}

// Blanks the switch at `at` in `text`; true when it was given.
bool TakeSwitch(std::string& text, std::size_t at) {
    if (at == npos) return false;
    text[at] = ' ';
    text[at + 1] = ' ';
    return true;
}

}  // namespace

ParsedArguments ParseArguments(std::string_view argumentText) {
    std::string text = AsciiUpper(argumentText);
    // Blanking a switch never makes or breaks another: each is a "/" and its letter.
    const SwitchPlaces at = FindSwitches(text);
    ParsedArguments parsed;
    RunOptions& options = parsed.options;
    options.ShowCount = !TakeSwitch(text, at.S);
    options.CountHit = !TakeSwitch(text, at.I);
    // "/C" goes first, so with both given the "/R" stays in the name.
    options.ResetCount = TakeSwitch(text, at.C) || TakeSwitch(text, at.R);
    options.ShowSince = TakeSwitch(text, at.D);
    options.TextOnly = TakeSwitch(text, at.T);
    parsed.CounterName = NormaliseName(text);
    return parsed;
}

}  // namespace wickerbell
