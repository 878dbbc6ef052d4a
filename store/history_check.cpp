/*
 * Measures history.dat against counter.dat's records for check and repair. Damage goes into
 * HistoryHealth, and a FileFailure reports only a call that failed. The length comes from fstat of
 * a read-only open and the header page is checked. Then each whole place is read through
 * ReadHistoryPlaces and its name is compared with the record at the same index.
 */
#include "store/history_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file_calls.h"
#include "store/history_file.h"
#include "store/history_io.h"

namespace wickerbell {

FileFailure CheckHistoryFile(const std::string& historyPath,
                             const std::vector<RecordBytes>& records, HistoryHealth& health) {
    health = HistoryHealth{};
    Descriptor fd;
    if (const FileFailure failure = OpenHistoryFile(historyPath, O_RDONLY, fd, health.problem)) {
        return failure;
    }
    // A symbolic link also leaves fd at -1, but it names a problem, so it is not counted as
    // missing.
    health.missing = fd.get() < 0 && health.problem.empty();
    if (fd.get() < 0) return {};
    struct stat info {};
    if (CurrentFileCalls().fstat(fd.get(), &info) != 0) return FailWithErrno("stat history");
    if (!S_ISREG(info.st_mode)) {
        health.problem = "not a regular file";
        return fd.Close();
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    HistoryPage header;
    bool empty = false;
    if (const FileFailure failure = ReadHeaderPage(fd.get(), header, empty, health.problem)) {
        return failure;
    }
    if (length == 0 || !health.problem.empty()) return fd.Close();
    // A header that passed means at least one whole page, so the subtraction cannot wrap: 3 pages
    // plus 100 bytes gives 100 torn bytes and 2 places.
    health.tornBytes = length % kHistoryPageSize;
    health.places = length / kHistoryPageSize - 1;
    // A place past the last record is another record's, moved up by a change to counter.dat
    // whose run was killed before the places followed, or a counter's that is gone.
    std::uint64_t stray = 0;
    if (const FileFailure failure = ReadHistoryPlaces(
            historyPath, health.places,
            [&](std::uint64_t i, const HistoryPlace& place) {
                // Unused places are never stray; a used place past the last record always is.
                if (!place.Unused() &&
                    (i >= records.size() ||
                     place.Name() != std::string_view(records[i].data(), kNameSize))) {
                    ++stray;
                }
            },
            health.problem)) {
        return failure;
    }
    health.strayPlaces = stray;
    return fd.Close();
}

}  // namespace wickerbell
