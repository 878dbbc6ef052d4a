/*
 * A mutex-guarded map from record key to its last known place, shared by threads.
 */
#include "store/record_places.h"

namespace wickerbell {

RecordPlace RecordPlaces::Find(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = places_.find(key);
    return found == places_.end() ? RecordPlace{} : found->second;
}

void RecordPlaces::Remember(const std::string& key, const RecordPlace& place) {
    const std::lock_guard lock(mutex_);
    if (!place.known) {
        places_.erase(key);
        return;
    }
    // At the cap, a new key empties the whole map instead of evicting one entry.
    if (places_.size() >= kMaxRecordPlaces && !places_.contains(key)) places_.clear();
    places_[key] = place;
}

}  // namespace wickerbell
