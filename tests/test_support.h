// Helpers for tests: temporary folders, file bytes, records built byte by byte, and running a
// program as a web server would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wickerbell::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::string_view bytes);

// A 64-byte record laid out by hand: name filled with blanks, hits little-endian, date.
std::string Record(std::string_view name, std::int32_t hits, std::string_view since);

// Today's local date, "mm-dd-yyyy", worked out independently of the program.
std::string Today();

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long long inputConsumed = 0;  // bytes of the input the program read
};

struct RunSetup {
    std::vector<std::string> environment;  // "NAME=value"; TZ and sanitizer options pass through
    std::string input;                     // bytes on standard input
    bool closeStandardOutput = false;
    std::uint64_t fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes, 0 for none
    bool asNobody = false;            // when run as root, drop to user and group 65534 first
};

RunResult RunProgram(const std::string& binary, const std::vector<std::string>& arguments,
                     const RunSetup& setup);

// The words of `text`, split at blanks, as a web server would pass them as arguments.
std::vector<std::string> Words(const std::string& text);

// A site: a settings file naming a data folder, both open to any user (tests may run the
// program as nobody), and programs run with WICKERBELL_INI pointing at it.
struct TestSite {
    TempDir dir;
    std::string ini = dir.File("Wickerbell.INI");
    std::string data = dir.File("data/counter.dat");

    // `settings` replaces the default: DataPath the data folder, GIFPath /digits.
    explicit TestSite(const std::string& settings = "");
    RunResult Run(const std::string& binary, const std::vector<std::string>& arguments,
                  RunSetup setup = {}) const;
};

}  // namespace wickerbell::testing
