/*
 * Holds what the admin commands share: refusals that log a message and return a status, checks of
 * names and counts, the data-file store opened on first use, and the buffered output. It also
 * holds the folder check that RunCommand makes before each command. AdminOutput gathers text and
 * writes it once 64 KiB has built up or when Flush is called; after a failed write it drops
 * everything.
 */
#include "admin/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "admin/command_support.h"
#include "datafile/damage.h"
#include "platform/text.h"
#include "store/open_store.h"

namespace wickerbell {

namespace {

// Where the output goes in pieces of this size at most, so that a long report is never gathered
// whole.
constexpr std::size_t kOutputPiece = 64 * 1024;

// Whether the folder that `path` names its file in is there.
bool FolderExists(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // For example, "counter.dat" gives ".", "/counter.dat" gives "/" and "a/b/counter.dat" gives
    // "a/b".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int Refuse(const std::string& message) {
    LogError(message);
    return kAdminRefused;
}

int Usage(const std::string& message) {
    LogError(message);
    return kAdminUsage;
}

std::string NoSuchCounter(const std::string& name) {
    return "no counter named " + LogValue(NormaliseName(name));
}

std::string KeyFor(const std::string& name) {
    const std::string normalised = NormaliseName(name);
    // An empty normalised name gives "" rather than a RecordKey, so callers can test for it.
    return normalised.empty() ? std::string() : RecordKey(normalised);
}

std::string NameRefusal(const std::string& key) {
    const std::vector<NameFault> faults = FindNameFaults(key);
    if (faults.empty()) return {};
    const bool control =
        std::find(faults.begin(), faults.end(), NameFault::ControlBytes) != faults.end();
    return "the name \"" + PrintableName(key) + "\" " +
           (control ? "holds control bytes (such as a tab, a line end or an escape), which a "
                      "counter name may not hold"
                    : "is not one a counter can have");
}

std::optional<std::int32_t> ParseCount(std::string_view text) {
    // Only digits reach from_chars, so "-1", "+5" and " 5" are all refused here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;  // beyond 2,147,483,647
    return value;
}

int ReportStore(const StoreResult& result) {
    LogStoreResult(result);
    return result.ok ? kAdminOk : kAdminFileFailed;
}

CounterStore& StoreOf(const AdminContext& context) {
    if (context.store != nullptr) return *context.store;
    // Opened only on the first call and kept in the mutable dataFile, so later calls during the
    // same command share one store.
    if (!context.dataFile) {
        context.dataFile = OpenCounterStore(StoreSettings{}, context.dataPath).store;
    }
    return *context.dataFile;
}

void AdminOutput::Print(std::string_view text) {
    if (failed_) return;
    pending_ += text;
    if (pending_.size() >= kOutputPiece) Flush();
}

bool AdminOutput::Flush() {
    // Once a write has failed, nothing more is written. pending_ is cleared either way, so the
    // text dropped after a failure never builds up.
    if (!failed_ && !pending_.empty() && !WriteAll(fd_, pending_)) {
        failed_ = true;
        LogError(std::string("writing the output: ") + std::strerror(errno));
    }
    pending_.clear();
    return !failed_;
}

int CheckDataFolder(const AdminContext& context) {
    if (context.store != nullptr) return kAdminOk;
    struct stat info {};
    if (::stat(context.dataPath.c_str(), &info) == 0) return kAdminOk;
    const FileFailure failure = FailWithErrno("open");
    // Any stat error other than ENOENT is left to the command to report. ENOENT with the folder
    // present is a site that has no data file yet, which is allowed.
    if (failure.error != ENOENT || FolderExists(context.dataPath)) return kAdminOk;
    LogError(DescribeFailure(context.dataPath, failure));
    return kAdminFileFailed;
}

}  // namespace wickerbell
