/*
 * Hands each counting thread a CounterStore of its own and takes it back afterwards. The
 * constructor opens the first store and records whether the settings name Redis and any error.
 * Borrow hands out first_, then an idle store, then a newly opened one, and the Lease destructor
 * returns it through GiveBack.
 */
#include "store/store_pool.h"

#include "store/open_store.h"

namespace wickerbell {

StorePool::StorePool(StoreSettings settings, std::string dataPath, bool rememberPlaces)
    : settings_(std::move(settings)),
      dataPath_(std::move(dataPath)),
      places_(rememberPlaces ? std::make_unique<RecordPlaces>() : nullptr) {
    // Only a data file store takes the places; Redis has none to remember.
    OpenedStore opened = OpenCounterStore(settings_, dataPath_, &breaker_, places_.get());
    redis_ = opened.redis;
    error_ = std::move(opened.error);
    first_ = std::move(opened.store);
}

StorePool::Lease::~Lease() {
    // A moved-from lease holds no store, and an error lease has no pool, so neither gives anything
    // back.
    if (pool_ != nullptr && store_) pool_->GiveBack(std::move(store_));
}

StorePool::Lease StorePool::Borrow() {
    if (!error_.empty()) return Lease(nullptr, nullptr);
    {
        const std::lock_guard lock(mutex_);
        if (first_) return Lease(this, std::move(first_));
        if (!idle_.empty()) {
            std::unique_ptr<CounterStore> store = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(store));
        }
    }
    // Opened outside the lock; connecting waits for the first operation, not here.
    return Lease(this, OpenCounterStore(settings_, dataPath_, &breaker_, places_.get()).store);
}

void StorePool::GiveBack(std::unique_ptr<CounterStore> store) {
    const std::lock_guard lock(mutex_);
    // first_ is refilled before idle_, so a pool used by one thread at a time never grows the
    // list.
    if (!first_) {
        first_ = std::move(store);
        return;
    }
    idle_.push_back(std::move(store));
}

}  // namespace wickerbell
