// wickerbell-admin import: a CSV of counts read whole, every row checked, then set in one step.
#include <cstring>
#include <memory>
#include <new>

#include "admin/command_support.h"
#include "datafile/name_index.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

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
// which they first appeared. Besides the packed rows, 12 to 36 bytes a distinct name.
class CsvRows final : public ImportRows {
public:
    CsvRows() : index_([this](std::uint32_t name) { return rows_.At(latest_[name]).name; }) {}
    CsvRows(const CsvRows&) = delete;
    CsvRows& operator=(const CsvRows&) = delete;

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

    std::size_t size() const override { return latest_.size(); }
    ImportRow At(std::size_t row) const override { return rows_.At(latest_[row]); }
    std::optional<std::size_t> Find(std::string_view storedName) const override {
        const auto name = index_.Find(DisplayName(storedName));
        return name ? std::optional<std::size_t>(*name) : std::nullopt;
    }

private:
    PackedRows rows_;
    std::vector<PackedRows::Id> latest_;  // by distinct name, in the order of the CSV
    NameIndex index_;                     // the distinct names, by their number
    std::uint64_t taken_ = 0;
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
                             CsvRows& rows) {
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
std::string ReadImportFile(const std::string& path, CsvRows& rows) {
    bool first = true;
    return ReadCsvFile(path, [&](std::vector<std::string>& fields, std::size_t line) {
        std::string problem = TakeImportRecord(fields, line, first, rows);
        first = false;
        return problem;
    });
}

}  // namespace

int ImportCounters(const AdminContext& context, const std::string& csvPath) {
    CsvRows rows;
    try {
        if (const std::string problem = ReadImportFile(csvPath, rows); !problem.empty()) {
            return Usage(problem);
        }
    } catch (const std::bad_alloc&) {
        return Usage(CsvSourceName(csvPath) + ": too large to import in the memory available");
    }
    std::uint64_t added = 0, changed = 0;
    if (const int status =
            ReportStore(StoreOf(context).Import(rows, context.today, added, changed));
        status != kAdminOk) {
        return status;
    }
    context.output->Print("imported " + Counted(rows.taken(), "row", "rows") + ": " +
                          Counted(added, "counter", "counters") + " added, " +
                          std::to_string(changed) + " changed\n");
    return kAdminOk;
}

}  // namespace wickerbell
