// Where counters' records were last found in the data file, so that a resident program skips
// the scan of the whole file on the next hit. The data file's own business: a StorePool made to
// remember places gives one RecordPlaces to the DataFileStore of every thread; the generic
// CounterStore interface never sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wickerbell {

// Where a counter's record was last found. Trusted only under the file's lock, and only while
// the file at the path is still the same file (device and inode) and the record at `index` still
// bears the name; this holds for the first match because no program renames a record to a name
// that another record bears.
struct RecordPlace {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t index = 0;
};

// Only names that have a record are remembered, but names of counters deleted since stay until
// the memory is given back: past this many names it is, and the places are found again, so no
// churn of counters makes it grow without end. A badge service may hold tens of thousands of
// counters (WebCreateLimit is 10,000 by default), each of which a cold view would otherwise
// find by a scan; a name costs about 150 bytes, some 10 MB at the cap.
inline constexpr std::size_t kMaxRecordPlaces = 65536;

// Safe for several threads at once: the stores of a resident program's threads share one.
class RecordPlaces {
public:
    // The place remembered for `key` (a RecordKey); not `known` when there is none.
    RecordPlace Find(const std::string& key) const;

    // Remembers `place` for `key`, or forgets the key when the place is not `known`.
    void Remember(const std::string& key, const RecordPlace& place);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RecordPlace> places_;
};

}  // namespace wickerbell
