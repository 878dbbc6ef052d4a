#include "store/history_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "platform/file_calls.h"
#include "platform/file_io.h"
#include "store/history_io.h"

namespace wickerbell {

namespace {

// Where each used place of the old file lies, by name (a name's first place), and the bytes of a
// place cut short at the end.
FileFailure IndexPlaces(int fd, std::unordered_map<std::string, std::uint64_t>& byName,
                        std::vector<std::string>& names, std::uint64_t& tornBytes) {
    const std::unique_ptr<HistoryPlace[]> block(new HistoryPlace[kPassPages]);
    for (std::uint64_t first = 0;; first += kPassPages) {
        std::size_t got = 0;
        if (!ReadAt(fd, block[0].bytes().data(), kPassPages * kHistoryPageSize, PlaceOffset(first),
                    got)) {
            return FailWithErrno("read history");
        }
        for (std::uint64_t i = 0; (i + 1) * kHistoryPageSize <= got; ++i) {
            names.emplace_back(block[i].Unused() ? "" : block[i].Name());
            if (!block[i].Unused()) byName.emplace(std::string(block[i].Name()), first + i);
        }
        if (got < kPassPages * kHistoryPageSize) {
            tornBytes = got % kHistoryPageSize;
            return {};
        }
    }
}

// How many of the moves from `first` on take consecutive places to consecutive places, at most
// kPassPages.
std::size_t RunOfMoves(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                       std::size_t first) {
    std::size_t length = 1;
    while (length < kPassPages && first + length < moves.size() &&
           moves[first + length].first == moves[first].first + length &&
           moves[first + length].second == moves[first].second + length) {
        ++length;
    }
    return length;
}

FileFailure WriteNewHistoryAt(int out, int oldFd, const DataFileIdentity& data,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                              const std::vector<std::string>& renames, FollowCounts* counts) {
    if (const FileFailure failure = TakeOwnerOf(out, data)) return failure;
    if (const FileFailure failure = WritePage(out, 0, HistoryHeaderPage(data))) return failure;
    // Runs of consecutive places go over with one read and one write, not two calls a place:
    // this runs under the data file's lock, and on a site whose every counter keeps days an
    // import moves them all.
    const std::unique_ptr<HistoryPlace[]> block(new HistoryPlace[kPassPages]);
    for (std::size_t i = 0; i < moves.size();) {
        const std::size_t run = RunOfMoves(moves, i);
        std::size_t got = 0;
        if (!ReadAt(oldFd, block[0].bytes().data(), run * kHistoryPageSize,
                    PlaceOffset(moves[i].first), got)) {
            return FailWithErrno("read history");
        }
        const std::size_t whole = got / kHistoryPageSize;  // past the old file's end: no place
        for (std::size_t k = 0; k < whole; ++k) {
            if (!renames[i + k].empty()) block[k].SetName(renames[i + k]);
            if (counts != nullptr) counts->keptDays += block[k].EntriesWithViews();
        }
        if (whole != 0 && !WriteAllAt(out, {block[0].bytes().data(), whole * kHistoryPageSize},
                                      PlaceOffset(moves[i].second))) {
            return FailWithErrno("write history");
        }
        i += run;
    }
    if (CurrentFileCalls().fsync(out) != 0) return FailWithErrno("fsync new history");
    return {};
}

// Writes the new history file beside the old one and renames it over it; on failure the new
// file is removed and the old one is as it was.
FileFailure WriteNewHistory(const std::string& historyPath, int oldFd, DataFileIdentity data,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                            const std::vector<std::string>& renames, FollowCounts* counts) {
    const std::string newPath = historyPath + ".new";
    const int opened = CurrentFileCalls().open(
        newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (opened < 0) return FailWithErrno("create new history");
    Descriptor out(opened);
    FileFailure failure = WriteNewHistoryAt(out.get(), oldFd, data, moves, renames, counts);
    if (!failure) failure = out.Close();
    if (!failure && CurrentFileCalls().rename(newPath.c_str(), historyPath.c_str()) != 0) {
        failure = FailWithErrno("rename new history");
    }
    if (failure) {
        static_cast<void>(out.Close());
        if (CurrentFileCalls().unlink(newPath.c_str()) != 0) {
            failure.undoStep = "remove new history";
            failure.undoError = errno;
        }
        return failure;
    }
    return SyncFolderOf(historyPath);
}

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// In FollowRecords, a name some place of the old history file holds, or a record a place of a
// name no record has may go to.
struct PlacedName {
    std::uint64_t place = kNone;        // the place it takes along; kNone for none
    std::uint64_t firstRecord = kNone;  // its first record; kNone when no record has it
};

// The first record of each name of `names`, in one pass over `records`.
void FindFirstRecords(const std::vector<RecordBytes>& records,
                      std::unordered_map<std::string_view, PlacedName>& names) {
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        const auto found = names.find(std::string_view(records[i].data(), kNameSize));
        if (found != names.end() && found->second.firstRecord == kNone) {
            found->second.firstRecord = i;
        }
    }
}

// A place of a name no record has, and the names of the records it may belong to, likeliest
// first.
struct OrphanPlace {
    std::uint64_t place = 0;
    std::vector<std::string> guesses;
};

}  // namespace

FileFailure FollowRecords(const std::string& historyPath, DataFileIdentity data,
                          const std::vector<RecordBytes>& records, std::string& problem,
                          const MendName* mend, FollowCounts* counts) {
    if (counts != nullptr) *counts = {};
    HistoryToRead file;
    if (const FileFailure failure = file.Open(historyPath, problem)) return failure;
    // No file: no days kept yet, none to move.
    if (file.fd.get() < 0 || !problem.empty()) return file.fd.Close();
    std::unordered_map<std::string, std::uint64_t> byName;
    std::vector<std::string> oldNames;
    const bool sameData = !file.empty && SameDataFile(FollowedDataFile(file.header), data);
    std::uint64_t tornBytes = 0;
    if (const FileFailure failure = IndexPlaces(file.fd.get(), byName, oldNames, tornBytes)) {
        return failure;
    }
    // Only the names of the old file's places are looked for among the records, as views: this
    // runs under the data file's lock, and a copy of every name of a million records kept hits
    // waiting a second.
    std::unordered_map<std::string_view, PlacedName> placed;
    for (const auto& [name, place] : byName) placed[name].place = place;
    FindFirstRecords(records, placed);
    // A place of a name no record has belongs to a record that has none, when there is one to
    // tell: the record at its number, when the file still follows this data file (a rename cut
    // short), or the record of its mended name.
    std::vector<OrphanPlace> orphans;
    std::unordered_map<std::string_view, PlacedName> wanted;
    for (const auto& [name, place] : byName) {
        if (placed.at(name).firstRecord != kNone) continue;
        OrphanPlace orphan{place, {}};
        if (sameData && place < records.size()) {
            orphan.guesses.emplace_back(records[place].data(), kNameSize);
        }
        if (mend != nullptr) {
            if (std::optional<std::string> mended = (*mend)(name)) {
                orphan.guesses.push_back(std::move(*mended));
            }
        }
        if (!orphan.guesses.empty()) orphans.push_back(std::move(orphan));
    }
    // In place order, so that which place a record gets does not hang on the order of a hash.
    std::sort(orphans.begin(), orphans.end(),
              [](const OrphanPlace& a, const OrphanPlace& b) { return a.place < b.place; });
    for (const OrphanPlace& orphan : orphans) {
        for (const std::string& guess : orphan.guesses) wanted.try_emplace(guess);
    }
    if (!wanted.empty()) FindFirstRecords(records, wanted);
    // Each record's place and, when it differs from the place's, the name it takes.
    std::vector<std::uint64_t> placeOf(records.size(), kNone);
    for (const auto& [name, entry] : placed) {
        if (entry.firstRecord != kNone) placeOf[entry.firstRecord] = entry.place;
    }
    std::unordered_map<std::uint64_t, std::string> renamedTo;  // by record
    for (const OrphanPlace& orphan : orphans) {
        for (const std::string& guess : orphan.guesses) {
            const std::uint64_t record = wanted.at(guess).firstRecord;
            if (record == kNone || placeOf[record] != kNone || byName.contains(guess)) continue;
            placeOf[record] = orphan.place;
            renamedTo[record] = guess;
            break;
        }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;  // from place to record
    std::vector<std::string> renames;
    std::uint64_t moved = 0;
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        if (placeOf[i] == kNone) continue;
        moves.emplace_back(placeOf[i], i);
        const auto renamed = renamedTo.find(i);
        renames.push_back(renamed == renamedTo.end() ? std::string() : renamed->second);
        moved += placeOf[i] != i || renamed != renamedTo.end();
    }
    if (counts != nullptr) {
        counts->kept = moves.size();
        counts->moved = moved;
        counts->dropped = static_cast<std::uint64_t>(std::count_if(
                              oldNames.begin(), oldNames.end(),
                              [](const std::string& name) { return !name.empty(); })) -
                          moves.size();
        counts->tornBytes = tornBytes;
    }
    return WriteNewHistory(historyPath, file.fd.get(), data, moves, renames, counts);
}

FileFailure WriteEmptyHistory(const std::string& historyPath, DataFileIdentity data) {
    return WriteNewHistory(historyPath, -1, data, {}, {}, nullptr);
}

}  // namespace wickerbell
