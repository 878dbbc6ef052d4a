// Request data of any bytes: one entry per segment at most, and decoding never grows a text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cgi/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const wickerbell::FormFields fields = wickerbell::ParseFormData(text);
    const auto segments = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
    if (fields.empty() || fields.size() > segments) std::abort();
    if (wickerbell::UrlDecode(text).size() > text.size()) std::abort();
    wickerbell::FindFormField(fields, "name");
    return 0;
}
