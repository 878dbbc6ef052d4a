/*
 * Chooses and builds the counter store from the settings, connecting to nothing: a settings error
 * is passed on, a blank Store gives the data file, and anything else gives a parsed Redis address.
 */
#include "store/open_store.h"

#include "platform/text.h"
#include "store/data_file_store.h"
#include "store/redis_store.h"

namespace wickerbell {

OpenedStore OpenCounterStore(const StoreSettings& settings, const std::string& dataPath,
                             StoreBreaker* breaker, RecordPlaces* places) {
    OpenedStore opened;
    if (!settings.error.empty()) {
        opened.error = settings.error;
        return opened;
    }
    // The data file, as on most sites: no address to read.
    if (TrimBlanks(settings.Store).empty()) {
        opened.store = std::make_unique<DataFileStore>(dataPath, places);
        return opened;
    }
    StoreAddress address;
    // On a bad address, `error` is set and `store` stays null.
    if (!ParseStoreAddress(settings, address, opened.error)) return opened;
    opened.redis = true;
    opened.store = std::make_unique<RedisStore>(std::move(address), settings.KeyPrefix,
                                                settings.TimeoutMs, settings.WaitReplicas, breaker);
    return opened;
}

}  // namespace wickerbell
