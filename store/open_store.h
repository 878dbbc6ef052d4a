// The store the settings name: the data file, or Redis.
#pragma once

#include <memory>
#include <string>

#include "store/counter_store.h"
#include "store/record_places.h"
#include "store/store_breaker.h"
#include "store/store_settings.h"

namespace wickerbell {

struct OpenedStore {
    std::unique_ptr<CounterStore> store;  // nullptr when the settings are bad
    std::string error;   // why, for the error log; names the setting, never a password
    bool redis = false;  // the store is Redis (the data file needs DataPath; Redis does not)
};

// A DataFileStore on `dataPath` when settings.Store is blank, else a RedisStore on the URL with
// the key prefix and timeout. Connects to nothing yet: the first operation does. The admin
// tool's --store URL is this with settings.Store replaced. A RedisStore passes every operation
// through `breaker` when one is given (the StorePool's, which outlives its stores); a
// DataFileStore remembers where records are in `places` when given (the same).
OpenedStore OpenCounterStore(const StoreSettings& settings, const std::string& dataPath,
                             StoreBreaker* breaker = nullptr, RecordPlaces* places = nullptr);

}  // namespace wickerbell
