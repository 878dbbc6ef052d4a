// Where counters' records were last found, shared by the threads of a resident program.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "counter/hit.h"

namespace wickerbell {

// A site has a handful of counters; past this many names the memory is given back and the
// places are found again, so no stream of requests makes it grow without end.
inline constexpr std::size_t kMaxRecordPlaces = 4096;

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
