// The data file store's changes to one counter by name, for the admin tool.
#include <cerrno>
#include <optional>

#include "datafile/replacement.h"
#include "datafile/rewrite.h"
#include "store/data_file_store.h"

namespace wickerbell {

namespace {

// The data file without the first record named `key` (the one hits count in).
class DeleteRewrite final : public RecordRewrite {
public:
    explicit DeleteRewrite(std::string_view key) : key_(key) {}

    bool Plan(const DataFileCopy& file) override {
        index_ = FindNameIn(file.records, key_);
        if (index_) removed_ = DecodeRecord(file.records[*index_]);
        return index_.has_value();
    }

    RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override { return record; }

    bool Drops(std::uint64_t index) const override { return index_ && *index_ == index; }

    const std::optional<std::size_t>& index() const { return index_; }
    const CounterRecord& removed() const { return removed_; }

private:
    std::string key_;
    std::optional<std::size_t> index_;
    CounterRecord removed_;
};

}  // namespace

CounterChange DataFileStore::Delete(std::string_view key) {
    CounterChange change;
    DeleteRewrite rewrite(RecordKey(key));
    RewriteResult result;
    if (const FileFailure failure =
            RewriteDataFile(path_, LockedDataFile::Mode::ReadWrite, rewrite, result)) {
        if (failure.error == ENOENT && std::string_view(failure.step) == "open") {
            change.ok = change.missing = true;  // no file yet: no counter either
            return change;
        }
        change.failure = DescribeFailure(path_, failure);
        return change;
    }
    change.ok = true;
    change.missing = !result.changed;
    change.record = rewrite.removed();
    if (result.changed) {
        if (const FileFailure failure = SyncFolderOf(path_)) {
            change.warning = DescribeFailure(path_, failure) +
                             " (the counter is removed; a crash may bring it back)";
        }
    }
    return change;
}

}  // namespace wickerbell
