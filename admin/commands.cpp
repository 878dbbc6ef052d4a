#include "admin/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "admin/damage.h"
#include "admin/name_index.h"
#include "datafile/backup.h"
#include "datafile/locked_file.h"
#include "datafile/record.h"
#include "datafile/replacement.h"
#include "datafile/rewrite.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

using Mode = LockedDataFile::Mode;

// Records read per block: 256 KiB, so a hit waits for at most one block's read.
constexpr std::size_t kBlockRecords = 4096;

int Report(const FileFailure& failure, const std::string& path) {
    LogError(DescribeFailure(path, failure));
    return kAdminFileFailed;
}

int Refuse(const std::string& message) {
    LogError(message);
    return kAdminRefused;
}

int Usage(const std::string& message) {
    LogError(message);
    return kAdminUsage;
}

// A counter name as the counter itself would store it; "" when nothing is left of it.
std::string KeyFor(const std::string& name) {
    const std::string normalised = NormaliseName(name);
    return normalised.empty() ? std::string() : RecordKey(normalised);
}

// A count as the data file can hold it: 0 to 2,147,483,647, plain decimal digits.
std::optional<std::int32_t> ParseCount(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;  // beyond 2,147,483,647
    return value;
}

std::string_view NameOf(const RecordBytes& record) {
    return {record.data(), kNameSize};
}

void PrintRecord(const AdminContext& context, const CounterRecord& record) {
    context.output->Print(FormatRecords({record}, context.format));
}

// Reads the whole records of block number `first / kBlockRecords`; fewer at the file's end.
FileFailure ReadBlock(const LockedDataFile& file, std::uint64_t first,
                      std::vector<RecordBytes>& block) {
    block.resize(kBlockRecords);
    std::size_t got = 0;
    const FileFailure failure =
        file.Read(first * kRecordSize, block.front().data(), kBlockRecords * kRecordSize, got);
    block.resize(failure ? 0 : got / kRecordSize);
    return failure;
}

// The data file read block by block for a command that only reads: the shared lock is held
// while a block is read and dropped before the command looks at it (and prints).
class BlockReader {
public:
    FileFailure Open(const std::string& path) {
        if (const FileFailure failure = file_.Open(path, Mode::ReadOnly)) return failure;
        return file_.Length(length_);
    }

    // The next block, read under the lock; empty at the end.
    FileFailure Next(std::vector<RecordBytes>& block) {
        block.clear();
        if (ended_) return {};
        if (first_ != 0) {
            if (const FileFailure failure = file_.Relock()) return failure;
        }
        FileFailure failure = ReadBlock(file_, first_, block);
        if (const FileFailure unlocked = file_.Unlock(); unlocked && !failure) failure = unlocked;
        if (failure) return failure;
        ended_ = block.size() < kBlockRecords;
        first_ += block.size();
        return {};
    }

    // The number of the first record of the block Next gave last.
    std::uint64_t FirstOfLast(const std::vector<RecordBytes>& block) const {
        return first_ - block.size();
    }

    std::uint64_t length() const { return length_; }  // when opened

private:
    LockedDataFile file_;
    std::uint64_t length_ = 0;
    std::uint64_t first_ = 0;
    bool ended_ = false;
};

using OnBlock = std::function<bool(std::span<const RecordBytes> block, std::uint64_t first)>;

// Hands every whole record to `onBlock`, block by block in file order, with no lock held and the
// output written after each block; stops early when `onBlock` returns false or output failed.
int ReadEveryBlock(const AdminContext& context, BlockReader& reader, const OnBlock& onBlock) {
    std::vector<RecordBytes> block;
    for (;;) {
        if (const FileFailure failure = reader.Next(block)) {
            return Report(failure, context.dataPath);
        }
        if (block.empty()) return kAdminOk;
        if (!onBlock(block, reader.FirstOfLast(block))) return kAdminOk;
        if (!context.output->Flush()) return kAdminOk;  // the status says so (cli)
    }
}

int ReadEveryBlock(const AdminContext& context, const OnBlock& onBlock) {
    BlockReader reader;
    if (const FileFailure failure = reader.Open(context.dataPath)) {
        return Report(failure, context.dataPath);
    }
    return ReadEveryBlock(context, reader, onBlock);
}

// Where the records named by some keys are, found in one pass under the exclusive lock.
struct Found {
    std::optional<std::uint64_t> index;
    RecordBytes bytes{};
};

FileFailure FindLocked(const LockedDataFile& file, const std::vector<std::string>& keys,
                       std::vector<Found>& found) {
    found.assign(keys.size(), Found{});
    std::vector<RecordBytes> block;
    for (std::uint64_t first = 0;; first += block.size()) {
        if (const FileFailure failure = ReadBlock(file, first, block)) return failure;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (found[k].index) continue;
            if (const auto at = FindNameIn(block, keys[k])) {
                found[k].index = first + *at;
                found[k].bytes = block[*at];
            }
        }
        if (block.size() < kBlockRecords) return {};
    }
}

// Writes one record, as a hit does: over record `index` when it is `old`'s, or at the end (over
// a torn tail, like a hit) when there is no `old`.
FileFailure StoreOne(const LockedDataFile& file, const Found& old, const CounterRecord& record) {
    const RecordBytes bytes = EncodeRecord(record);
    if (old.index) return file.Rewrite(*old.index, old.bytes, bytes);
    std::uint64_t length = 0;
    if (const FileFailure failure = file.Length(length)) return failure;
    return file.Append(length / kRecordSize, {bytes});
}

// Finds `keys` under the exclusive lock, lets `decide` pick the record to write (or return a
// status other than Ok), writes it, and prints it once the lock is gone.
using Decide =
    std::function<int(const std::vector<Found>& found, Found& old, CounterRecord& record)>;

int ChangeOneRecord(const AdminContext& context, Mode mode, const std::vector<std::string>& keys,
                    const Decide& decide) {
    CounterRecord record;
    {
        LockedDataFile file;
        std::vector<Found> found;
        FileFailure failure = file.Open(context.dataPath, mode);
        if (!failure) failure = FindLocked(file, keys, found);
        if (failure) return Report(failure, context.dataPath);
        Found old;
        if (const int status = decide(found, old, record); status != kAdminOk) return status;
        failure = StoreOne(file, old, record);
        if (!failure) failure = file.SyncIfCreated();
        if (failure) return Report(failure, context.dataPath);
    }  // unlocked before anything is printed
    PrintRecord(context, record);
    return kAdminOk;
}

// Makes the rename of a new data file survive a crash. The change is in place already and
// every run sees it, so a failure here is logged and is not the command's failure.
void SyncChangedFolder(const std::string& path) {
    if (const FileFailure failure = SyncFolderOf(path)) {
        LogError(DescribeFailure(path, failure) + " (the change is made; a crash may undo it)");
    }
}

// ---- import

struct ImportCounts {
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
};

inline constexpr std::uint64_t kNotApplied = UINT64_MAX;

// One counter to set, as read from the CSV; 80 bytes, so a million of them fit.
struct ImportRow {
    std::array<char, kNameSize> key;
    std::int32_t hits = 0;
    bool hasSince = false;
    std::array<char, kSinceSize> since;
    std::uint64_t appliedAt = kNotApplied;  // the index of the counter it sets; kNotApplied: new
};

// The rows of an import, one per name (a later line for the same name wins), in the order in
// which their names first appeared.
class ImportRows {
public:
    ImportRows()
        : index_([this](std::uint32_t id) {
              return std::string_view(rows_[id].key.data(), kNameSize);
          }) {}
    ImportRows(const ImportRows&) = delete;
    ImportRows& operator=(const ImportRows&) = delete;

    void Add(const std::string& key, std::int32_t hits, const std::string& since) {
        ImportRow* row = Find(key);
        if (row == nullptr) {
            row = &rows_.emplace_back();
            std::copy_n(key.begin(), kNameSize, row->key.begin());
            index_.Insert(static_cast<std::uint32_t>(rows_.size() - 1));
        }
        row->hits = hits;
        if (!since.empty()) {
            row->hasSince = true;
            std::copy_n(since.begin(), kSinceSize, row->since.begin());
        }
    }

    ImportRow* Find(std::string_view key) {
        const auto id = index_.Find(key);
        return id ? &rows_[*id] : nullptr;
    }
    const ImportRow* Find(std::string_view key) const {
        const auto id = index_.Find(key);
        return id ? &rows_[*id] : nullptr;
    }

    std::deque<ImportRow>& rows() { return rows_; }

private:
    std::deque<ImportRow> rows_;  // a deque never moves its rows while it grows
    NameIndex index_;
};

bool IsCsvHeader(const std::vector<std::string>& fields) {
    static constexpr std::string_view kNames[] = {"name", "hits", "since"};
    if (fields.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!EqualsIgnoringAsciiCase(fields[i], kNames[i])) return false;
    }
    return true;
}

// Checks one CSV record and adds it; "" or the problem, "line N: ...".
std::string TakeImportRecord(const std::vector<std::string>& fields, std::size_t line, bool first,
                             ImportRows& rows, std::size_t& taken) {
    if (first && IsCsvHeader(fields)) return {};
    const std::string where = "line " + std::to_string(line) + ": ";
    if (fields.size() < 2 || fields.size() > 3) {
        return where + "expected name,count[,since], got " + std::to_string(fields.size()) +
               (fields.size() == 1 ? " field" : " fields");
    }
    const std::optional<std::int32_t> hits = ParseCount(fields[1]);
    if (!hits) {
        return where + "count \"" + LogValue(fields[1]) + "\" is not a number from 0 to 2147483647";
    }
    const std::string key = KeyFor(fields[0]);
    if (key.empty()) return where + "the name is empty";
    const std::string since = fields.size() == 3 ? fields[2] : std::string();
    if (!since.empty() && !IsValidDate(since)) {
        return where + "date \"" + LogValue(since) + "\" is not a real date written mm-dd-yyyy";
    }
    rows.Add(key, *hits, since);
    ++taken;
    return {};
}

// Reads the CSV file whole, block by block, into `rows`; "" or the problem.
std::string ReadImportFile(const std::string& path, ImportRows& rows, std::size_t& taken) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return DescribeFailure(path, FailWithErrno("open"));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // read-only: nothing to lose if closing reports an error
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return DescribeFailure(path, FailWithErrno("stat"));
    if (!S_ISREG(info.st_mode)) return path + ": not a regular file";
    CsvReader reader;
    bool first = true;
    const CsvReader::OnRecord take = [&](std::vector<std::string>& fields, std::size_t line) {
        std::string problem = TakeImportRecord(fields, line, first, rows, taken);
        first = false;
        return problem;
    };
    const std::unique_ptr<char[]> block(new char[64 << 10]);
    for (bool start = true;; start = false) {
        const ssize_t got = ::read(fd, block.get(), 64 << 10);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return DescribeFailure(path, FailWithErrno("read"));
        if (got == 0) break;
        std::string_view piece(block.get(), static_cast<std::size_t>(got));
        if (start && piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
        if (std::string problem = reader.Feed(piece, take); !problem.empty()) {
            return path + ": " + problem;
        }
    }
    if (std::string problem = reader.End(take); !problem.empty()) return path + ": " + problem;
    return {};
}

// The old records with the rows applied, then the new counters (see datafile/rewrite.h).
class ImportRewrite final : public RecordRewrite {
public:
    ImportRewrite(ImportRows& rows, std::string today) : rows_(rows), today_(std::move(today)) {}

    bool Plan(const DataFileCopy& file) override {
        counts_ = {};
        for (ImportRow& row : rows_.rows()) row.appliedAt = kNotApplied;
        for (std::uint64_t i = 0; i < file.records.size(); ++i) {
            ImportRow* row = rows_.Find(NameOf(file.records[i]));
            if (row == nullptr || row->appliedAt != kNotApplied) continue;
            row->appliedAt = i;
            counts_.changed += Applied(*row, file.records[i]) != file.records[i];
        }
        for (const ImportRow& row : rows_.rows()) counts_.added += row.appliedAt == kNotApplied;
        return true;
    }

    RecordBytes Rewrite(std::uint64_t index, const RecordBytes& record) const override {
        const ImportRow* row = rows_.Find(NameOf(record));
        return row != nullptr && row->appliedAt == index ? Applied(*row, record) : record;
    }

    FileFailure WriteAdded(NewDataFile& out) override {
        for (const ImportRow& row : rows_.rows()) {
            if (row.appliedAt != kNotApplied) continue;
            const std::string since =
                row.hasSince ? std::string(row.since.data(), kSinceSize) : today_;
            const RecordBytes bytes =
                EncodeRecord({std::string(row.key.data(), kNameSize), row.hits, since});
            if (const FileFailure failure = out.Write({bytes.data(), kRecordSize})) return failure;
        }
        return {};
    }

    const ImportCounts& counts() const { return counts_; }

private:
    static RecordBytes Applied(const ImportRow& row, const RecordBytes& bytes) {
        CounterRecord record = DecodeRecord(bytes);
        record.Hits = row.hits;
        if (row.hasSince) record.Since.assign(row.since.data(), kSinceSize);
        return EncodeRecord(record);
    }

    ImportRows& rows_;
    std::string today_;
    ImportCounts counts_;
};

// ---- repair

// A name repair mended: where, and what it was (what it became follows from that).
struct Mend {
    std::uint64_t index = 0;
    std::array<char, kNameSize> before{};
};

// The records with their names mended, where the mended name is one no record has; a duplicate
// is for a person to decide. A torn tail is left out. The backup of the file as read is written
// before the new file (see datafile/rewrite.h).
class RepairRewrite final : public RecordRewrite {
public:
    explicit RepairRewrite(std::string dataPath) : dataPath_(std::move(dataPath)) {}

    bool Plan(const DataFileCopy& file) override {
        mends_.clear();
        const std::span<const RecordBytes> records = file.records;
        // Every distinct name of the file, known by its first record's number; names mended to
        // are kept in `added` and numbered after the records.
        std::deque<std::array<char, kNameSize>> added;
        NameIndex names([&](std::uint32_t id) {
            return id < records.size()
                       ? NameOf(records[id])
                       : std::string_view(added[id - records.size()].data(), kNameSize);
        });
        for (std::uint64_t i = 0; i < records.size(); ++i) {
            if (!names.Find(NameOf(records[i]))) names.Insert(static_cast<std::uint32_t>(i));
        }
        for (std::uint64_t i = 0; i < records.size(); ++i) {
            const auto mended = MendedName(NameOf(records[i]));
            if (!mended || names.Find(*mended)) continue;
            Mend& mend = mends_.emplace_back();
            mend.index = i;
            std::copy_n(records[i].begin(), kNameSize, mend.before.begin());
            std::copy_n(mended->begin(), kNameSize, added.emplace_back().begin());
            names.Insert(static_cast<std::uint32_t>(records.size() + added.size() - 1));
        }
        torn_ = file.tail.size();
        return torn_ != 0 || !mends_.empty();
    }

    FileFailure Prepare(const DataFileCopy& file) override {
        return WriteBackup(dataPath_, *file.info, file.records, file.tail, backup_);
    }

    RecordBytes Rewrite(std::uint64_t index, const RecordBytes& record) const override {
        const auto mend =
            std::lower_bound(mends_.begin(), mends_.end(), index,
                             [](const Mend& m, std::uint64_t wanted) { return m.index < wanted; });
        if (mend == mends_.end() || mend->index != index) return record;
        RecordBytes mended = record;
        const std::string after = MendedName(NameOf(record)).value_or(std::string(NameOf(record)));
        std::copy_n(after.begin(), kNameSize, mended.begin());
        return mended;
    }

    FileFailure Discard() override {
        if (backup_.empty()) return {};
        FileFailure failure = RemoveBackup(backup_);
        backup_.clear();
        if (failure) failure.step = "removing the new backup";
        return failure;
    }

    const std::vector<Mend>& mends() const { return mends_; }
    const std::string& backup() const { return backup_; }
    std::uint64_t torn() const { return torn_; }

private:
    std::string dataPath_;
    std::vector<Mend> mends_;
    std::string backup_;
    std::uint64_t torn_ = 0;
};

// Prints every problem of the data file, under `heading` (once, before the first); the status
// is DamageFound when there is any.
int ReportDamage(const AdminContext& context, const std::string& heading, std::uint64_t& records) {
    BlockReader reader;
    if (const FileFailure failure = reader.Open(context.dataPath)) {
        return Report(failure, context.dataPath);
    }
    bool any = false;
    records = 0;
    const auto print = [&](const std::string& line) {
        if (!any) context.output->Print(heading);
        any = true;
        context.output->Print(line + "\n");
    };
    if (reader.length() % kRecordSize != 0) print(TornTailWarning(reader.length()));
    DamageFinder finder;
    std::vector<std::string> lines;
    const int status = ReadEveryBlock(context, reader,
                                      [&](std::span<const RecordBytes> block, std::uint64_t first) {
                                          records = first + block.size();
                                          for (std::size_t i = 0; i < block.size(); ++i) {
                                              lines.clear();
                                              finder.Check(first + i, block[i], lines);
                                              for (const std::string& line : lines) print(line);
                                          }
                                          return true;
                                      });
    if (status != kAdminOk) return status;
    return any ? kAdminDamageFound : kAdminOk;
}

// ---- Redis: the whole list through the store interface

int ReportStore(const StoreResult& result) {
    if (!result.warning.empty()) LogError(result.warning);
    if (result.ok) return kAdminOk;
    LogError(result.failure);
    return kAdminFileFailed;
}

int ListStore(const AdminContext& context) {
    std::vector<CounterRecord> records;
    if (const int status = ReportStore(context.store->ReadAll(records)); status != kAdminOk) {
        return status;
    }
    context.output->Print(FormatRecords(records, context.format));
    return kAdminOk;
}

int ShowInStore(const AdminContext& context, const std::string& name, const std::string& key) {
    std::vector<CounterRecord> records;
    if (const int status = ReportStore(context.store->ReadAll(records)); status != kAdminOk) {
        return status;
    }
    for (const CounterRecord& record : records) {
        if (record.Name == key) {
            PrintRecord(context, record);
            return kAdminOk;
        }
    }
    return Refuse("no counter named " + LogValue(NormaliseName(name)));
}

// The rows applied to the store's counters, new ones after them, written back whole.
int ImportIntoStore(const AdminContext& context, ImportRows& rows, ImportCounts& counts) {
    std::vector<CounterRecord> records;
    if (const int status = ReportStore(context.store->ReadAll(records)); status != kAdminOk) {
        return status;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        CounterRecord& record = records[i];
        ImportRow* row = rows.Find(RecordKey(record.Name));
        if (row == nullptr || row->appliedAt != kNotApplied) continue;
        row->appliedAt = i;
        const CounterRecord before = record;
        record.Hits = row->hits;
        if (row->hasSince) record.Since.assign(row->since.data(), kSinceSize);
        counts.changed += record.Hits != before.Hits || record.Since != before.Since;
    }
    for (const ImportRow& row : rows.rows()) {
        if (row.appliedAt != kNotApplied) continue;
        records.push_back(
            {std::string(row.key.data(), kNameSize), row.hits,
             row.hasSince ? std::string(row.since.data(), kSinceSize) : context.today});
        ++counts.added;
    }
    return ReportStore(context.store->ReplaceAll(records));
}

}  // namespace

void AdminOutput::Print(std::string_view text) {
    if (!failed_) pending_ += text;
}

bool AdminOutput::Flush() {
    if (!failed_ && !pending_.empty() && !WriteAll(fd_, pending_)) {
        failed_ = true;
        LogError(std::string("writing the output: ") + std::strerror(errno));
    }
    pending_.clear();
    return !failed_;
}

int ListCounters(const AdminContext& context) {
    if (context.store != nullptr) return ListStore(context);
    TableWidths widths;
    if (context.format == ListFormat::Table) {
        const int status =
            ReadEveryBlock(context, [&](std::span<const RecordBytes> block, std::uint64_t) {
                for (const RecordBytes& bytes : block) widths.Fit(DecodeRecord(bytes));
                return true;
            });
        if (status != kAdminOk) return status;
    }
    BlockReader reader;
    if (const FileFailure failure = reader.Open(context.dataPath)) {
        return Report(failure, context.dataPath);
    }
    context.output->Print(FormatHeader(context.format, widths));
    bool any = false;
    const int status =
        ReadEveryBlock(context, reader, [&](std::span<const RecordBytes> block, std::uint64_t) {
            for (const RecordBytes& bytes : block) {
                context.output->Print(FormatRow(DecodeRecord(bytes), context.format, widths, !any));
                any = true;
            }
            return true;
        });
    context.output->Print(FormatFooter(context.format, any));
    return status;
}

int ShowCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    if (context.store != nullptr) return ShowInStore(context, name, key);
    std::optional<CounterRecord> record;
    const int status =
        ReadEveryBlock(context, [&](std::span<const RecordBytes> block, std::uint64_t) {
            if (const auto index = FindNameIn(block, key)) record = DecodeRecord(block[*index]);
            return !record;
        });
    if (status != kAdminOk) return status;
    if (!record) return Refuse("no counter named " + LogValue(NormaliseName(name)));
    PrintRecord(context, *record);
    return kAdminOk;
}

int SetCounter(const AdminContext& context, const std::string& name, const std::string& count) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    const std::optional<std::int32_t> hits = ParseCount(count);
    if (!hits) {
        return Usage("count \"" + LogValue(count) + "\" is not a number from 0 to 2147483647");
    }
    return ChangeOneRecord(
        context, Mode::ReadWriteCreate, {key},
        [&](const std::vector<Found>& found, Found& old, CounterRecord& record) {
            old = found[0];
            record = old.index ? DecodeRecord(old.bytes) : CounterRecord{key, 0, context.today};
            record.Hits = *hits;
            if (context.since) record.Since = *context.since;
            return kAdminOk;
        });
}

int ResetCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    return ChangeOneRecord(
        context, Mode::ReadWrite, {key},
        [&](const std::vector<Found>& found, Found& old, CounterRecord& record) {
            if (!found[0].index) {
                return Refuse("no counter named " + LogValue(NormaliseName(name)));
            }
            old = found[0];
            record = CounterRecord{key, 0, context.today};
            return static_cast<int>(kAdminOk);
        });
}

int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName) {
    const std::string oldKey = KeyFor(oldName);
    const std::string newKey = KeyFor(newName);
    if (oldKey.empty() || newKey.empty()) return Usage("rename needs an old and a new name");
    return ChangeOneRecord(
        context, Mode::ReadWrite, {oldKey, newKey},
        [&](const std::vector<Found>& found, Found& old, CounterRecord& record) {
            if (!found[0].index) {
                return Refuse("no counter named " + LogValue(NormaliseName(oldName)));
            }
            if (found[1].index) {
                return Refuse("a counter named " + LogValue(NormaliseName(newName)) +
                              " exists already");
            }
            old = found[0];
            record = DecodeRecord(old.bytes);
            record.Name = newKey;
            return static_cast<int>(kAdminOk);
        });
}

int ImportCounters(const AdminContext& context, const std::string& csvPath) {
    ImportRows rows;
    std::size_t taken = 0;
    try {
        if (const std::string problem = ReadImportFile(csvPath, rows, taken); !problem.empty()) {
            return Usage(problem);
        }
    } catch (const std::bad_alloc&) {
        return Usage(csvPath + ": too large to import in the memory available");
    }
    ImportCounts counts;
    if (context.store != nullptr) {
        if (const int status = ImportIntoStore(context, rows, counts); status != kAdminOk) {
            return status;
        }
    } else {
        ImportRewrite rewrite(rows, context.today);
        RewriteResult result;
        if (const FileFailure failure =
                RewriteDataFile(context.dataPath, Mode::ReadWriteCreate, rewrite, result)) {
            return Report(failure, context.dataPath);
        }
        counts = rewrite.counts();
        SyncChangedFolder(context.dataPath);
    }
    context.output->Print("imported " + std::to_string(taken) +
                          " rows: " + std::to_string(counts.added) + " counters added, " +
                          std::to_string(counts.changed) + " changed\n");
    return kAdminOk;
}

int CheckDataFile(const AdminContext& context) {
    std::uint64_t records = 0;
    const int status = ReportDamage(context, "", records);
    if (status != kAdminOk) return status;
    context.output->Print("no damage found in " + std::to_string(records) + " records\n");
    return kAdminOk;
}

int RepairDataFile(const AdminContext& context) {
    RepairRewrite rewrite(context.dataPath);
    RewriteResult result;
    if (const FileFailure failure =
            RewriteDataFile(context.dataPath, Mode::ReadWrite, rewrite, result)) {
        return Report(failure, context.dataPath);
    }  // unlocked: the repaired file is in place
    if (result.changed) {
        SyncChangedFolder(context.dataPath);
        context.output->Print("backup written to " + rewrite.backup() + "\n");
        if (rewrite.torn() != 0) {
            context.output->Print("cut a torn tail of " + std::to_string(rewrite.torn()) +
                                  " bytes\n");
        }
        for (const Mend& mend : rewrite.mends()) {
            const std::string_view before(mend.before.data(), kNameSize);
            context.output->Print("record " + std::to_string(mend.index + 1) + " (" +
                                  PrintableName(before) + "): name mended to " +
                                  PrintableName(MendedName(before).value_or("")) + "\n");
        }
    } else {
        context.output->Print("nothing to repair\n");
    }
    std::uint64_t records = 0;
    const int status = ReportDamage(context, "left for a person to decide:\n", records);
    if (status == kAdminFileFailed && result.changed) {
        LogError(context.dataPath + ": the repair is made; only reading it back failed");
    }
    return status;
}

}  // namespace wickerbell
