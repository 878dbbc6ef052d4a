// The switches and the counter's name in a run's argument text.
#pragma once

#include <string>
#include <string_view>

namespace wickerbell {

struct RunOptions {
    bool ShowCount = true;    // "/S" turns it off: only the description tags are written
    bool CountHit = true;     // "/I" turns it off: the hit is not added
    bool ResetCount = false;  // "/C" or "/R": restart at 0 with today's date
    bool ShowSince = false;   // "/D": the counter text ends with " since " and the date
    bool TextOnly = false;    // "/T": plain digits instead of image tags
};

struct ParsedArguments {
    RunOptions options;
    std::string CounterName;  // upper case, trimmed of blanks; "" when the text names no counter
};

// Upper-cases the argument text, takes the first occurrence of each switch out (as two blanks,
// anywhere in the text, even inside a word) and keeps the rest, trimmed, as the counter's name.
ParsedArguments ParseArguments(std::string_view argumentText);

}  // namespace wickerbell
