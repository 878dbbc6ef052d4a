// Settings files of any bytes: the reader never reads past its input and never hands back more
// than a value may hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/profile.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"DataPath", "GIFPath"}) {
        if (wickerbell::FindProfileValue(text, "Wickerbell", key).size() >
            wickerbell::kProfileValueMax) {
            std::abort();
        }
    }
    const wickerbell::Settings settings = wickerbell::ParseSettings(text);
    if (settings.DataFolder.empty() || settings.DataFolder.back() != '/') std::abort();
    if (settings.ImageBase.empty() || settings.ImageBase.back() != '/') std::abort();
    return 0;
}
