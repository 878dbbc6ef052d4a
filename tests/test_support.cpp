/*
 * Implements the test helpers: temporary folders, whole-file byte I/O, hand-built 64-byte records,
 * date filling for runs near midnight, and starting the programs in a child process. RunProgram
 * prepares input, output and error files in its own TempDir and builds the ExecWords before the
 * fork. The child, in ExecChild, only rearranges descriptors, applies the RunSetup's closing, user
 * and size-limit options, and then execs. The parent waits with wait4 and reads the files back.
 * TestSite writes a settings file that points at its data folder, and its Run adds WICKERBELL_INI
 * before handing over to RunProgram.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wickerbell::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must be a writable
    // buffer ending in them; an unset or empty TMPDIR falls back to /tmp.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wickerbell-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every filesystem call here takes this error code, so a destructor never throws, even when
    // the folder is already gone.
    std::error_code ignored;
    // Tests make folders read-only; give the owner back write access so removal succeeds.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

// A missing or unreadable file gives an empty string: nothing is inserted from the unopened stream
// buffer.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
    // Truncates any earlier content; a file that cannot be opened or written throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Record("HOME", 41, "07-04-1998") is "HOME" and 46 blanks, the bytes 0x29 0 0 0, then the ten
// date bytes: 64 in all. A name over 50 bytes is cut, and so is a date over ten, by the final
// resize.
std::string Record(std::string_view name, std::int32_t hits, std::string_view since) {
    std::string record(name.substr(0, 50));
    record.resize(50, ' ');
    const auto bits = static_cast<std::uint32_t>(hits);
    // Shifts 0, 8, 16 and 24 emit the lowest byte first, giving little-endian order; a negative
    // count is stored in two's complement through the unsigned cast.
    for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<char>(bits >> shift));
    record.append(since);
    record.resize(64, ' ');
    return record;
}

std::string CaptureDescriptor(int fd, const std::function<void()>& body) {
    TempDir dir;
    const int file = ::open(dir.File("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The duplicate keeps the original target, so the descriptor can be pointed back to it after
    // the body runs.
    const int saved = ::dup(fd);
    ::dup2(file, fd);
    body();
    ::dup2(saved, fd);
    ::close(saved);
    ::close(file);
    // This read happens before the TempDir holding the capture file is removed at scope end.
    return ReadFileBytes(dir.File("captured"));
}

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // tm_mon counts from 0 and tm_year from 1900, so 4 July 1998 prints as "07-04-1998", the same
    // layout as the records' dates.
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);
    return text;
}

std::string OnDay(std::string pattern, const std::string& day) {
    for (auto at = pattern.find(kRunDay); at != std::string::npos; at = pattern.find(kRunDay, at)) {
        pattern.replace(at, kRunDay.size(), day);
    }
    return pattern;
}

std::string RunDays::Expected(const std::string& pattern, const std::string& observed) const {
    const std::string onBefore = OnDay(pattern, before);
    // For a run that began at 23:59 on 07-04 and wrote 07-05, the first fill does not match, so
    // the after day is used. If Ended() was never called, Today() is taken now.
    return onBefore == observed ? onBefore : OnDay(pattern, after.empty() ? Today() : after);
}

namespace {

std::vector<std::string> WithPassedThrough(std::vector<std::string> environment) {
    // TZ passes through so the child's local date agrees with Today() in this process.
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

// Runs in the forked child and allocates nothing. The dup2 calls come before the closes, so a
// closed standard number is truly free when the program starts.
[[noreturn]] void ExecChild(const ExecWords& words, const RunSetup& setup, int in, int out,
                            int err) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (setup.closeStandardInput) ::close(0);
    if (setup.closeStandardOutput) ::close(1);
    if (setup.closeStandardError) ::close(2);
    // The group is dropped before the user, because once the user is no longer root, setgid would
    // be refused. A failed drop exits with 126, apart from the 127 of a failed exec.
    if (setup.asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(126);
    }
    if (setup.fileSizeLimit != 0) {
        // Soft and hard limits are both set; writes past the size then fail in the child.
        const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    words.Exec();
}

}  // namespace

ExecWords::ExecWords(const std::string& binary, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment)
    : environment_(environment) {
    words_.push_back(binary);
    words_.insert(words_.end(), arguments.begin(), arguments.end());
    // argv_ and envp_ point into words_ and environment_, which are never changed after this
    // point. That is why copying is deleted: a copy's pointers would lead into the original.
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    for (auto& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
}

void ExecWords::Exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
}

pid_t ExecWords::Start(int outputFd) const {
    const pid_t pid = ::fork();
    // The parent, and a failed fork with -1, return here; only the child goes on to rewire its
    // descriptors.
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(outputFd >= 0 ? outputFd : null, 1);
    ::dup2(null, 2);
    Exec();
}

pid_t StartQuietly(const char* binary, const std::string& ini,
                   const std::vector<std::string>& arguments) {
    // Unlike RunProgram, no TZ or sanitizer options pass through: the settings path is the whole
    // environment.
    return ExecWords(binary, arguments, {"WICKERBELL_INI=" + ini}).Start();
}

RunResult RunProgram(const std::string& binary, const std::vector<std::string>& arguments,
                     const RunSetup& setup) {
    TempDir io;
    // The input is written even when empty, so standard input is a regular file whose offset can
    // later show how far the program read.
    WriteFileBytes(io.File("in"), setup.input);
    int in = ::open(io.File("in").c_str(), O_RDONLY);
    int pipeEnds[2] = {-1, -1};
    if (setup.inputNeverEnds) {
        // The bytes fit in the pipe; its write end stays open here until the child is gone.
        if (::pipe(pipeEnds) != 0 || ::write(pipeEnds[1], setup.input.data(), setup.input.size()) !=
                                         static_cast<ssize_t>(setup.input.size())) {
            ADD_FAILURE() << "cannot set up the stalled input";
        }
        ::close(in);
        in = pipeEnds[0];
    }
    const std::string outPath = setup.outputPath.empty() ? io.File("out") : setup.outputPath;
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(io.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const ExecWords words(binary, arguments, WithPassedThrough(setup.environment));
    const pid_t child = ::fork();
    if (child == 0) {
        // The child drops its copy of the write end, so only the parent's copy keeps the stalled
        // body from ever ending.
        if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
        ExecChild(words, setup, in, out, err);
    }
    ::close(out);
    ::close(err);
    int wait = 0;
    rusage usage{};
    ::wait4(child, &wait, 0, &usage);
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    RunResult result;
    // A run killed by signal 9 reports 137.
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    result.maxResidentKiB = usage.ru_maxrss;
    // Parent and child share one open file description after the fork, so the parent's offset is
    // the child's read position; a pipe has none, hence -1.
    result.inputConsumed = setup.inputNeverEnds ? -1 : ::lseek(in, 0, SEEK_CUR);
    ::close(in);
    // A set outputPath such as /dev/full cannot be read back, so out stays empty.
    result.out = setup.outputPath.empty() ? ReadFileBytes(io.File("out")) : "";
    result.err = ReadFileBytes(io.File("err"));
    return result;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    // Extraction skips any whitespace, so runs of blanks, tabs or newlines split alike, and blank
    // text gives no words.
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// mkdtemp creates the folder as 0700; 0755 here, with 0644 on the settings, lets a program run as
// nobody reach both.
TestSite::TestSite(const std::string& settings) {
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir(dir.File("data").c_str(), 0755);
    WriteFileBytes(ini, settings.empty()
                            ? "[Wickerbell]\nDataPath=" + dir.File("data") + "\nGIFPath=/digits\n"
                            : settings);
    ::chmod(ini.c_str(), 0644);
}

RunResult TestSite::Run(const std::string& binary, const std::vector<std::string>& arguments,
                        RunSetup setup) const {
    // setup is taken by value, so the caller's environment list is not changed; this entry goes
    // after the caller's own entries.
    setup.environment.push_back("WICKERBELL_INI=" + ini);
    return RunProgram(binary, arguments, setup);
}

}  // namespace wickerbell::testing
