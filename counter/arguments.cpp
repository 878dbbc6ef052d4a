#include "counter/arguments.h"

#include "datafile/record.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

// Blanks the first occurrence of `flag` in `text`; true when there was one.
bool TakeSwitch(std::string& text, std::string_view flag) {
    const auto at = text.find(flag);
    if (at == std::string::npos) return false;
    text.replace(at, flag.size(), flag.size(), ' ');
    return true;
}

}  // namespace

ParsedArguments ParseArguments(std::string_view argumentText) {
    std::string text = AsciiUpper(argumentText);
    ParsedArguments parsed;
    RunOptions& options = parsed.options;
    options.ShowCount = !TakeSwitch(text, "/S");
    options.CountHit = !TakeSwitch(text, "/I");
    // "/C" goes first, so with both given the "/R" stays in the name.
    options.ResetCount = TakeSwitch(text, "/C") || TakeSwitch(text, "/R");
    options.ShowSince = TakeSwitch(text, "/D");
    options.TextOnly = TakeSwitch(text, "/T");
    parsed.CounterName = NormaliseName(text);
    return parsed;
}

}  // namespace wickerbell
