// Data files of any bytes: a hit changes exactly one whole record (or appends one at the first
// whole-record boundary) and leaves every other byte as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datafile/record.h"
#include "store/data_file_store.h"

namespace {

std::string ScratchFile() {
    static const std::string path = [] {
        char folder[] = "/tmp/wickerbell-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        return std::string(folder) + "/counter.dat";
    }();
    return path;
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
    std::fclose(file);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the name's length and the flags; the name follows, then the file.
    const std::size_t nameLength = std::min<std::size_t>(1 + (data[0] & 0x3F), size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    if (name.front() == ' ' || name.back() == ' ') return 0;
    const std::string before(reinterpret_cast<const char*>(data + 1 + nameLength),
                             size - 1 - nameLength);
    const std::string path = ScratchFile();
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(before.data(), 1, before.size(), file);
    std::fclose(file);

    const bool reset = data[0] & 0x40, count = data[0] & 0x80;
    const wickerbell::CounterUpdate update = wickerbell::UpdateDataFile(
        path, {name, reset, count, [] { return std::string("12-13-2026"); }});
    if (!update.ok) std::abort();
    const std::string after = ReadAll(path);
    constexpr std::size_t kRecord = wickerbell::kRecordSize;
    const std::size_t whole = before.size() / kRecord * kRecord;
    if (after.size() != before.size()) {  // appended: all before it kept, the new name stored
        if (after.size() != whole + kRecord || after.compare(0, whole, before, 0, whole) != 0 ||
            after.compare(whole, wickerbell::kNameSize, wickerbell::RecordKey(name)) != 0) {
            std::abort();
        }
        return 0;
    }
    std::size_t changedRecord = std::string::npos;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (before[i] == after[i]) continue;
        if (changedRecord == std::string::npos) changedRecord = i / kRecord;
        if (i / kRecord != changedRecord || i >= whole) std::abort();
    }
    return 0;
}
