// Argument texts of any bytes: the name comes out upper case and trimmed, and a run's fragment
// can be built for it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "counter/arguments.h"
#include "counter/fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const wickerbell::ParsedArguments parsed = wickerbell::ParseArguments(text);
    const std::string& name = parsed.CounterName;
    if (name.size() > text.size()) std::abort();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
    for (const char c : name) {
        if (c >= 'a' && c <= 'z') std::abort();
    }
    const wickerbell::CounterRecord record{name, static_cast<std::int32_t>(size) - 100,
                                           "01-01-2000"};
    wickerbell::RenderCount(record, parsed.options, "/digits/");
    return 0;
}
