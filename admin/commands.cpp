#include "admin/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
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
#include "store/data_file_store.h"
#include "store/history_file.h"
#include "store/redis_store.h"

namespace wickerbell {

namespace {

using Mode = LockedDataFile::Mode;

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

// Whether `failure` says only that a new site has no data file yet: the file is missing and its
// folder is there. Such a site holds no counter (as an empty store); a missing folder is a wrong
// path and stays an error.
bool NoDataFileYet(const std::string& path, const FileFailure& failure) {
    if (failure.error != ENOENT || std::string_view(failure.step) != "open") return false;
    const auto slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string NoSuchCounter(const std::string& name) {
    return "no counter named " + LogValue(NormaliseName(name));
}

// A counter name as the counter itself would store it; "" when nothing is left of it.
std::string KeyFor(const std::string& name) {
    const std::string normalised = NormaliseName(name);
    return normalised.empty() ? std::string() : RecordKey(normalised);
}

// Why `key` (a RecordKey) may not be a new counter's name, or "" when it may: a name that check
// would report as damage is never stored.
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

// The data file read block by block for a command that only reads: the shared lock is held
// while a block is read and dropped before the command looks at it (and prints).
class BlockReader {
public:
    // A data file that a new site has not made yet reads as one with no records.
    FileFailure Open(const std::string& path) {
        if (const FileFailure failure = file_.Open(path, Mode::ReadOnly)) {
            if (!NoDataFileYet(path, failure)) return failure;
            ended_ = true;
            return {};
        }
        return file_.Length(length_);
    }

    // The next block, read under the lock; empty at the end.
    FileFailure Next(std::vector<RecordBytes>& block) {
        block.clear();
        if (ended_) return {};
        if (first_ != 0) {
            if (const FileFailure failure = file_.Relock()) return failure;
        }
        FileFailure failure = file_.ReadBlock(first_, block);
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

// The store a change goes to: Redis, or the data file behind the same interface.
CounterStore& StoreOf(const AdminContext& context, std::optional<DataFileStore>& dataFile) {
    if (context.store != nullptr) return *context.store;
    return dataFile.emplace(context.dataPath);
}

// The refusal or failure of a change to one counter, logged; kAdminOk when it was made.
int ChangeStatus(const CounterChange& change, const std::string& name,
                 const std::string& newName = "") {
    if (!change.warning.empty()) LogError(change.warning);
    if (!change.ok) {
        LogError(change.failure);
        return kAdminFileFailed;
    }
    if (change.missing) return Refuse(NoSuchCounter(name));
    if (change.taken) {
        return Refuse("a counter named " + LogValue(NormaliseName(newName)) + " exists already");
    }
    return kAdminOk;
}

// The outcome of a change to one counter: printed as it is now, or the refusal or failure.
int ReportChange(const AdminContext& context, const CounterChange& change, const std::string& name,
                 const std::string& newName = "") {
    const int status = ChangeStatus(change, name, newName);
    if (status == kAdminOk) PrintRecord(context, change.record);
    return status;
}

// Makes the rename of a new data file survive a crash. The change is in place already and
// every run sees it, so a failure here is logged and is not the command's failure.
void SyncChangedFolder(const std::string& path) {
    if (const FileFailure failure = SyncFolderOf(path)) {
        LogError(DescribeFailure(path, failure) + " (the change is made; a crash may undo it)");
    }
}

// Removes what import and repair runs that were killed left beside the data file (their
// temporary files), and logs each, so nothing half written stays for long. Not the command's
// failure when it cannot: the log says what is left.
// ---- import

struct ImportCounts {
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
};

// One row of the CSV as kept: the counter's stored name without its fill blanks, the count, and
// the date ("" when the row gives none).
struct ImportRow {
    std::string_view name;
    std::int32_t hits = 0;
    std::string_view since;
};

// The rows of a CSV packed as they are read: a byte with the name's length (0x80 added when a
// date follows), the name, the count in groups of 7 bits (a byte for each 2 of its digits at
// most), the date. A row never takes more bytes than its line in the CSV: a million rows of a
// 26 MB CSV take 21 MB, where a row of fixed fields took 80 bytes. The rows are kept in blocks
// of 1 MiB that a row never spans, so growing copies nothing; a row is known by where it starts.
class PackedRows {
public:
    using Id = std::uint32_t;

    // Throws std::bad_alloc when memory runs out or the rows pass 4 GiB.
    Id Add(std::string_view name, std::int32_t hits, std::string_view since) {
        char row[kMaxRow];
        const std::size_t size = Pack(name, hits, since, row);
        if (used_ + size > kBlock) {
            if (blocks_.size() == kMaxBlocks) throw std::bad_alloc();
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
            used_ = 0;
        }
        std::memcpy(blocks_.back().get() + used_, row, size);
        const auto id = static_cast<Id>((blocks_.size() - 1) * kBlock + used_);
        used_ += size;
        return id;
    }

    // Puts a later row of the same name in the place of row `id` when it fits there (a name
    // given again with a count as long, as a log of counts does), else adds it.
    Id Replace(Id id, std::string_view name, std::int32_t hits, std::string_view since) {
        char row[kMaxRow];
        const std::size_t size = Pack(name, hits, since, row);
        ImportRow old;
        if (size > Unpack(id, old)) return Add(name, hits, since);
        std::memcpy(Place(id), row, size);
        return id;
    }

    ImportRow At(Id id) const {
        ImportRow row;
        Unpack(id, row);
        return row;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kMaxBlocks = (std::size_t{1} << 32) / kBlock;  // Id's range
    static constexpr std::size_t kMaxRow = 1 + kNameSize + 5 + kSinceSize;

    // Writes the row into `row` (kMaxRow bytes); returns its size.
    static std::size_t Pack(std::string_view name, std::int32_t hits, std::string_view since,
                            char* row) {
        std::size_t size = 0;
        row[size++] = static_cast<char>(name.size() | (since.empty() ? 0u : 0x80u));
        size += name.copy(row + size, kNameSize);
        auto value = static_cast<std::uint32_t>(hits);
        for (; value > 0x7F; value >>= 7) row[size++] = static_cast<char>((value & 0x7F) | 0x80);
        row[size++] = static_cast<char>(value);
        return size + since.copy(row + size, kSinceSize);
    }

    char* Place(Id id) const { return blocks_[id / kBlock].get() + id % kBlock; }

    // Reads row `id` into `row`; returns its size.
    std::size_t Unpack(Id id, ImportRow& row) const {
        const char* const start = Place(id);
        const char* at = start;
        const auto head = static_cast<unsigned char>(*at++);
        row.name = {at, head & 0x7Fu};
        at += row.name.size();
        std::uint32_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at++);
            value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        row.hits = static_cast<std::int32_t>(value);
        row.since = {};
        if ((head & 0x80) != 0) {
            row.since = {at, kSinceSize};
            at += kSinceSize;
        }
        return static_cast<std::size_t>(at - start);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = kBlock;  // of the last block
};

// The rows of an import by name: a later row of a name wins, and the names keep the order in
// which they first appeared. For each distinct name: its last row, and the record that row sets
// in the copy being planned. Besides the packed rows, 16 to 40 bytes a distinct name.
class ImportRows {
public:
    ImportRows() : index_([this](std::uint32_t name) { return rows_.At(latest_[name]).name; }) {}
    ImportRows(const ImportRows&) = delete;
    ImportRows& operator=(const ImportRows&) = delete;

    // `key` is a RecordKey; `since` is "" or a date.
    void Add(std::string_view key, std::int32_t hits, std::string_view since) {
        const std::string_view name = DisplayName(key);
        ++taken_;
        if (const auto known = index_.Find(name)) {
            latest_[*known] = rows_.Replace(latest_[*known], name, hits, since);
            return;
        }
        latest_.push_back(rows_.Add(name, hits, since));
        index_.Insert(static_cast<std::uint32_t>(latest_.size() - 1));
    }

    std::uint64_t taken() const { return taken_; }  // rows, names given twice counted twice
    std::size_t names() const { return latest_.size(); }

    // Forgets which records were claimed, for a new copy of the data file.
    void Unclaim() {
        claimedBy_.assign(latest_.size(), kUnclaimed);
        unclaimed_ = latest_.size();
    }

    // The row that sets record `index`, whose stored name is `storedName`, when it is the first
    // record of that name to be claimed (records are claimed in file order).
    std::optional<ImportRow> Claim(std::uint64_t index, std::string_view storedName) {
        const auto name = index_.Find(DisplayName(storedName));
        if (!name || claimedBy_[*name] != kUnclaimed) return std::nullopt;
        if (index >= kUnclaimed) throw std::bad_alloc();  // beyond the index's numbers
        claimedBy_[*name] = static_cast<std::uint32_t>(index);
        --unclaimed_;
        return rows_.At(latest_[*name]);
    }

    // The row Claim gave record `index`, if any.
    std::optional<ImportRow> Claimed(std::uint64_t index, std::string_view storedName) const {
        const auto name = index_.Find(DisplayName(storedName));
        if (!name || claimedBy_[*name] != index) return std::nullopt;
        return rows_.At(latest_[*name]);
    }

    // The row of distinct name number `name` (0 to names() - 1, in the order of the CSV) when no
    // record claimed it: a new counter.
    std::optional<ImportRow> Unclaimed(std::size_t name) const {
        if (claimedBy_[name] != kUnclaimed) return std::nullopt;
        return rows_.At(latest_[name]);
    }
    std::uint64_t unclaimed() const { return unclaimed_; }

private:
    static constexpr std::uint32_t kUnclaimed = UINT32_MAX;

    PackedRows rows_;
    std::vector<PackedRows::Id> latest_;    // by distinct name, in the order of the CSV
    std::vector<std::uint32_t> claimedBy_;  // by distinct name: the record it sets
    NameIndex index_;                       // the distinct names, by their number
    std::uint64_t taken_ = 0;
    std::uint64_t unclaimed_ = 0;
};

CounterRecord NewCounter(const ImportRow& row, const std::string& today) {
    return {RecordKey(row.name), row.hits, row.since.empty() ? today : std::string(row.since)};
}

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
                             ImportRows& rows) {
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
    if (const std::string refusal = NameRefusal(key); !refusal.empty()) return where + refusal;
    const std::string since = fields.size() == 3 ? fields[2] : std::string();
    if (!since.empty() && !IsValidDate(since)) {
        return where + "date \"" + LogValue(since) + "\" is not a real date written mm-dd-yyyy";
    }
    rows.Add(key, *hits, since);
    return {};
}

// Reads the CSV file (or standard input, for "-") whole, into `rows`; "" or the problem.
std::string ReadImportFile(const std::string& path, ImportRows& rows) {
    bool first = true;
    return ReadCsvFile(path, [&](std::vector<std::string>& fields, std::size_t line) {
        std::string problem = TakeImportRecord(fields, line, first, rows);
        first = false;
        return problem;
    });
}

// The old records with the rows applied, then the new counters (see datafile/rewrite.h).
class ImportRewrite final : public RecordRewrite {
public:
    ImportRewrite(ImportRows& rows, std::string today) : rows_(rows), today_(std::move(today)) {}

    bool Plan(const DataFileCopy& file) override {
        counts_ = {};
        rows_.Unclaim();
        for (std::uint64_t i = 0; i < file.records.size(); ++i) {
            const RecordBytes& record = file.records[i];
            if (const auto row = rows_.Claim(i, NameOf(record))) {
                counts_.changed += Applied(*row, record) != record;
            }
        }
        counts_.added = rows_.unclaimed();
        return true;
    }

    RecordBytes Rewrite(std::uint64_t index, const RecordBytes& record) const override {
        const auto row = rows_.Claimed(index, NameOf(record));
        return row ? Applied(*row, record) : record;
    }

    FileFailure WriteAdded(NewDataFile& out) override {
        for (std::size_t name = 0; name < rows_.names(); ++name) {
            const auto row = rows_.Unclaimed(name);
            if (!row) continue;
            const RecordBytes bytes = EncodeRecord(NewCounter(*row, today_));
            if (const FileFailure failure = out.Write({bytes.data(), kRecordSize})) return failure;
        }
        return {};
    }

    const ImportCounts& counts() const { return counts_; }

private:
    static RecordBytes Applied(const ImportRow& row, const RecordBytes& bytes) {
        CounterRecord record = DecodeRecord(bytes);
        record.Hits = row.hits;
        if (!row.since.empty()) record.Since = row.since;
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
    return Refuse(NoSuchCounter(name));
}

// The rows set on the store's counters (SetMany: one step on the data file, slices on Redis), new
// ones after them; the other counters, and the hits they get meanwhile, are left alone.
int ImportIntoStore(const AdminContext& context, ImportRows& rows, ImportCounts& counts) {
    std::vector<CounterRecord> records;
    records.reserve(rows.names());
    rows.Unclaim();
    for (std::size_t name = 0; name < rows.names(); ++name) {
        const ImportRow row = *rows.Unclaimed(name);
        records.push_back({RecordKey(row.name), row.hits, std::string(row.since)});
    }
    return ReportStore(
        context.store->SetMany(records, context.today, counts.added, counts.changed));
}

// ---- Redis: check and repair

// The Redis store behind the context, or nullptr (the data file).
RedisStore* RedisOf(const AdminContext& context) {
    return dynamic_cast<RedisStore*>(context.store);
}

// Prints each line, escaped for a terminal.
void PrintLines(const AdminContext& context, const std::vector<std::string>& lines,
                const std::string& before = "") {
    for (const std::string& line : lines) {
        context.output->Print(before + EscapeControlBytes(line) + "\n");
    }
}

int CheckRedis(const AdminContext& context, RedisStore& redis) {
    std::vector<std::string> left, mendable;
    if (const int status = ReportStore(redis.CheckKeys(false, left, mendable))) return status;
    left.insert(left.end(), mendable.begin(), mendable.end());
    std::sort(left.begin(), left.end());
    PrintLines(context, left);
    if (!left.empty()) return kAdminDamageFound;
    context.output->Print("no damage found under the key prefix\n");
    return kAdminOk;
}

// Writes every counter as export does to a new file in the working folder, named
// wickerbell-redis-backup.csv, or .csv.1, .csv.2, ... when taken; `path` names it.
int WriteRedisBackup(RedisStore& redis, std::string& path) {
    std::vector<CounterRecord> records;
    if (const int status = ReportStore(redis.ReadAll(records))) return status;
    const std::string text = FormatRecords(records, ListFormat::Csv);
    int fd = -1;
    for (unsigned n = 0; fd < 0; ++n) {
        path = "wickerbell-redis-backup.csv" + (n == 0 ? std::string() : "." + std::to_string(n));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) {
            LogError(DescribeFailure(path, FailWithErrno("create backup")));
            return kAdminFileFailed;
        }
    }
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    // The write's failure is the one to tell; close's own only where the write went well.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        LogError(path + ": writing the backup: " + ErrorText(error));
        if (::unlink(path.c_str()) != 0) {
            LogError(DescribeFailure(path, FailWithErrno("remove the partial backup")));
        }
        return kAdminFileFailed;
    }
    return kAdminOk;
}

int RepairRedis(const AdminContext& context, RedisStore& redis) {
    std::vector<std::string> left, mendable;
    if (const int status = ReportStore(redis.CheckKeys(false, left, mendable))) return status;
    if (mendable.empty()) {
        context.output->Print("nothing to repair\n");
    } else {
        std::string backup;
        if (const int status = WriteRedisBackup(redis, backup)) return status;
        context.output->Print("backup written to " + backup + "\n");
        if (const int status = ReportStore(redis.CheckKeys(true, left, mendable))) return status;
        PrintLines(context, mendable, "mended: ");
    }
    if (left.empty()) return kAdminOk;
    context.output->Print("left for a person to decide:\n");
    PrintLines(context, left);
    return kAdminDamageFound;
}

}  // namespace

void RemoveLeftoverFiles(const std::string& dataPath) {
    const Leftovers leftovers = RemoveLeftoversOf(dataPath);
    for (const std::string& removed : leftovers.removed) {
        LogError(removed + ": removed, a temporary file of a run that was killed");
    }
    for (const std::string& problem : leftovers.problems) {
        LogError(problem + " (looking for temporary files of killed runs)");
    }
}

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

int CheckDataFolder(const AdminContext& context) {
    if (context.store != nullptr) return kAdminOk;
    struct stat info {};
    if (::stat(context.dataPath.c_str(), &info) == 0) return kAdminOk;
    const FileFailure failure = FailWithErrno("open");
    if (failure.error != ENOENT || NoDataFileYet(context.dataPath, failure)) return kAdminOk;
    return Report(failure, context.dataPath);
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

int FindCounterRecord(const AdminContext& context, const std::string& key,
                      std::optional<CounterRecord>& record) {
    record.reset();
    return ReadEveryBlock(context, [&](std::span<const RecordBytes> block, std::uint64_t) {
        if (const auto index = FindNameIn(block, key)) record = DecodeRecord(block[*index]);
        return !record;
    });
}

int ShowCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    if (context.store != nullptr) return ShowInStore(context, name, key);
    std::optional<CounterRecord> record;
    if (const int status = FindCounterRecord(context, key, record); status != kAdminOk) {
        return status;
    }
    if (!record) return Refuse(NoSuchCounter(name));
    PrintRecord(context, *record);
    return kAdminOk;
}

int SetCounter(const AdminContext& context, const std::string& name, const std::string& count) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    if (const std::string refusal = NameRefusal(key); !refusal.empty()) return Usage(refusal);
    const std::optional<std::int32_t> hits = ParseCount(count);
    if (!hits) {
        return Usage("count \"" + LogValue(count) + "\" is not a number from 0 to 2147483647");
    }
    std::optional<DataFileStore> dataFile;
    const CounterChange change =
        StoreOf(context, dataFile).Set(key, *hits, context.since.value_or(""), context.today, true);
    return ReportChange(context, change, name);
}

int ResetCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    std::optional<DataFileStore> dataFile;
    const CounterChange change =
        StoreOf(context, dataFile).Set(key, 0, context.today, context.today, false);
    return ReportChange(context, change, name);
}

int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName) {
    const std::string oldKey = KeyFor(oldName);
    const std::string newKey = KeyFor(newName);
    if (oldKey.empty() || newKey.empty()) return Usage("rename needs an old and a new name");
    // The old name may be damaged: renaming is how a person mends it.
    if (const std::string refusal = NameRefusal(newKey); !refusal.empty()) return Usage(refusal);
    std::optional<DataFileStore> dataFile;
    const CounterChange change = StoreOf(context, dataFile).Rename(oldKey, newKey);
    return ReportChange(context, change, oldName, newName);
}

int DeleteCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    // Delete writes a new data file: first away with what killed runs left.
    if (context.store == nullptr) RemoveLeftoverFiles(context.dataPath);
    std::optional<DataFileStore> dataFile;
    const CounterChange change = StoreOf(context, dataFile).Delete(key);
    const int status = ChangeStatus(change, name);
    if (status == kAdminOk) {
        const std::int32_t hits = change.record.Hits;
        context.output->Print("deleted " + PrintableName(change.record.Name) + " (" +
                              std::to_string(hits) + (hits == 1 ? " hit" : " hits") + ")\n");
    }
    return status;
}

int ImportCounters(const AdminContext& context, const std::string& csvPath) {
    ImportRows rows;
    try {
        if (const std::string problem = ReadImportFile(csvPath, rows); !problem.empty()) {
            return Usage(problem);
        }
    } catch (const std::bad_alloc&) {
        return Usage(CsvSourceName(csvPath) + ": too large to import in the memory available");
    }
    ImportCounts counts;
    if (context.store != nullptr) {
        if (const int status = ImportIntoStore(context, rows, counts); status != kAdminOk) {
            return status;
        }
    } else {
        RemoveLeftoverFiles(context.dataPath);
        ImportRewrite rewrite(rows, context.today);
        RewriteResult result;
        FileFailure failure = CreateLikeFolder(context.dataPath);
        if (!failure) {
            failure = RewriteDataFile(context.dataPath, Mode::ReadWriteCreate, rewrite, result);
        }
        if (failure) return Report(failure, context.dataPath);
        counts = rewrite.counts();
        SyncChangedFolder(context.dataPath);
        // Each counter's days go to its record's new place.
        std::string note;
        FollowHistory(context.dataPath, note);
        if (!note.empty()) LogError(note);
    }
    context.output->Print("imported " + Counted(rows.taken(), "row", "rows") + ": " +
                          Counted(counts.added, "counter", "counters") + " added, " +
                          std::to_string(counts.changed) + " changed\n");
    return kAdminOk;
}

namespace {

// The history file's part of check, on the data file's records as they are now.
int CheckHistoryOf(const AdminContext& context, bool& damaged) {
    damaged = false;
    LockedDataFile file;
    if (const FileFailure failure = file.Open(context.dataPath, Mode::ReadOnly)) {
        if (failure.error == ENOENT) return kAdminOk;
        return Report(failure, context.dataPath);
    }
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.ReadAll(records, length)) {
        return Report(failure, context.dataPath);
    }
    file.Close();
    return CheckHistory(context, records, damaged);
}

}  // namespace

int CheckDataFile(const AdminContext& context) {
    if (RedisStore* redis = RedisOf(context)) return CheckRedis(context, *redis);
    RemoveLeftoverFiles(context.dataPath);
    std::uint64_t records = 0;
    const int status = ReportDamage(context, "", records);
    if (status != kAdminOk && status != kAdminDamageFound) return status;
    bool historyDamaged = false;
    if (const int history = CheckHistoryOf(context, historyDamaged); history != kAdminOk) {
        return history;
    }
    if (status == kAdminDamageFound || historyDamaged) return kAdminDamageFound;
    context.output->Print("no damage found in " + Counted(records, "record", "records") + "\n");
    return kAdminOk;
}

int RepairDataFile(const AdminContext& context) {
    if (RedisStore* redis = RedisOf(context)) return RepairRedis(context, *redis);
    RemoveLeftoverFiles(context.dataPath);
    RepairRewrite rewrite(context.dataPath);
    RewriteResult result;
    if (const FileFailure failure =
            RewriteDataFile(context.dataPath, Mode::ReadWrite, rewrite, result)) {
        if (!NoDataFileYet(context.dataPath, failure)) return Report(failure, context.dataPath);
    }  // unlocked: the repaired file is in place
    if (result.changed) {
        SyncChangedFolder(context.dataPath);
        context.output->Print("backup written to " + rewrite.backup() + "\n");
        if (rewrite.torn() != 0) {
            context.output->Print("cut a torn tail of " + Counted(rewrite.torn(), "byte", "bytes") +
                                  "\n");
        }
        for (const Mend& mend : rewrite.mends()) {
            const std::string_view before(mend.before.data(), kNameSize);
            context.output->Print("record " + std::to_string(mend.index + 1) + " (" +
                                  PrintableName(before) + "): name mended to " +
                                  PrintableName(MendedName(before).value_or("")) + "\n");
        }
    }
    bool historyRepaired = false;
    if (const int history = RepairHistory(context, historyRepaired); history != kAdminOk) {
        return history;
    }
    if (!result.changed && !historyRepaired) context.output->Print("nothing to repair\n");
    std::uint64_t records = 0;
    const int status = ReportDamage(context, "left for a person to decide:\n", records);
    if (status == kAdminFileFailed && result.changed) {
        LogError(context.dataPath + ": the repair is made; only reading it back failed");
    }
    return status;
}

}  // namespace wickerbell
