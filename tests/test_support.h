// Helpers for tests: temporary folders, file bytes, records built byte by byte, and running a
// program as a web server would.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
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

// Runs `body` with descriptor `fd` (1 or 2) sent to a file; returns what was written there.
std::string CaptureDescriptor(int fd, const std::function<void()>& body);
void WriteFileBytes(const std::string& path, std::string_view bytes);

// A 64-byte record laid out by hand: name filled with blanks, hits little-endian, date.
std::string Record(std::string_view name, std::int32_t hits, std::string_view since);

// Today's local date, "mm-dd-yyyy", worked out independently of the program.
std::string Today();

// Stands for the date a program run used, in expected output and records (ten bytes, like a
// date). A run that crosses midnight used the day before it or the day after it.
inline const std::string kRunDay = "@RUN-DAY@@";

// `pattern` with every kRunDay replaced by `day`.
std::string OnDay(std::string pattern, const std::string& day);

// The days a run may have used: Today() before and after it.
struct RunDays {
    std::string before = Today();
    std::string after;
    void Ended() { after = Today(); }
    // `pattern` on the day that makes it equal `observed`, else on the day after the run (so a
    // failing comparison shows today's date).
    std::string Expected(const std::string& pattern, const std::string& observed) const;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long long inputConsumed = 0;  // bytes of the input the program read
    long maxResidentKiB = 0;      // the child's peak resident memory
};

struct RunSetup {
    std::vector<std::string> environment;  // "NAME=value"; TZ and sanitizer options pass through
    std::string input;                     // bytes on standard input
    bool closeStandardInput = false;
    bool closeStandardOutput = false;
    bool closeStandardError = false;
    std::string outputPath;       // standard output goes to this file (such as /dev/full) when set
    bool inputNeverEnds = false;  // `input` comes through a pipe that stays open: a stalled body
    std::uint64_t fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes, 0 for none
    bool asNobody = false;            // when run as root, drop to user and group 65534 first
};

// The words of an execve, made before the fork: a child forked while other threads run must not
// allocate (another thread may hold the allocator's lock at that moment, and the sanitizers'
// allocator is not reset in the child), so the child only calls Exec().
class ExecWords {
public:
    ExecWords(const std::string& binary, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment);
    ExecWords(const ExecWords&) = delete;
    ExecWords& operator=(const ExecWords&) = delete;
    // Replaces the process; exits with 127 when the program cannot be started.
    [[noreturn]] void Exec() const;
    // Forks and execs in the background: input and errors /dev/null, output `outputFd` (-1 for
    // /dev/null too). The caller waits for the pid, or kills it.
    pid_t Start(int outputFd = -1) const;

private:
    std::vector<std::string> words_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Starts `binary` with `arguments` and the site's settings `ini` as its whole environment, its
// input and output /dev/null; the caller waits for it (or kills it) by the pid.
pid_t StartQuietly(const char* binary, const std::string& ini,
                   const std::vector<std::string>& arguments);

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
