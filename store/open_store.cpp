#include "store/open_store.h"

#include "store/data_file_store.h"
#include "store/redis_store.h"

namespace wickerbell {

OpenedStore OpenCounterStore(const StoreSettings& settings, const std::string& dataPath) {
    OpenedStore opened;
    if (!settings.error.empty()) {
        opened.error = settings.error;
        return opened;
    }
    StoreAddress address;
    if (!ParseStoreUrl(settings.Store, address, opened.error)) return opened;
    if (address.kind == StoreAddress::Kind::DataFile) {
        opened.store = std::make_unique<DataFileStore>(dataPath);
        return opened;
    }
    opened.redis = true;
    opened.store = std::make_unique<RedisStore>(std::move(address), settings.KeyPrefix,
                                                settings.TimeoutMs, settings.WaitReplicas);
    return opened;
}

}  // namespace wickerbell
