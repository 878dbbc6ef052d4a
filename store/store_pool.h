// The stores of one settings reading, handed to the threads that count.
//
// A RedisStore keeps one connection and is not safe for two threads at once, so each thread
// borrows a store of its own for one hit and gives it back: a resident program ends up with one
// connection per thread that counts at the same time, and a program started per view opens one.
//
// The pool's Redis stores share one StoreBreaker (store_breaker.h): once an operation could not
// reach Redis (a timeout, a refused or failed connection; not an error reply), every operation
// of every thread fails at once with that cause, instead of each waiting StoreTimeoutMs, and one
// operation at a time tries Redis again each kStoreRetryMs; the first answer closes it again.
// The visitor table in Redis (visitors/redis_visitors.h) borrows from the same pool and fails
// at once as well. The data file has no breaker: a lock wait is not a store that is down.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/counter_store.h"
#include "store/record_places.h"
#include "store/store_breaker.h"
#include "store/store_settings.h"

namespace wickerbell {

class StorePool {
public:
    // The store the settings name (OpenCounterStore): nothing is connected until the first use.
    // `dataPath` is the data file, "" when the settings give no DataPath. With `rememberPlaces`
    // (a resident program) the data file's stores share one memory of where records are
    // (record_places.h); a program started per view has no next hit to remember them for.
    StorePool(StoreSettings settings, std::string dataPath, bool rememberPlaces = false);
    StorePool(const StorePool&) = delete;
    StorePool& operator=(const StorePool&) = delete;

    // Whether the settings name Redis (then no DataPath is needed).
    bool redis() const { return redis_; }
    const StoreSettings& settings() const { return settings_; }
    // Why the settings name no usable store (a bad Store=, StoreTimeoutMs or
    // StoreWaitReplicas, never quoting a password); "" when they do.
    const std::string& error() const { return error_; }
    // Whether Redis is taken as down at this moment (store_breaker.h); never for the data file.
    bool breakerOpen() const { return breaker_.open(); }

    // A store for one thread, given back to the pool when the lease ends; its get() is nullptr
    // when error() is not empty.
    class Lease {
    public:
        Lease(StorePool* pool, std::unique_ptr<CounterStore> store)
            : pool_(pool), store_(std::move(store)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        CounterStore* get() const { return store_.get(); }

    private:
        StorePool* pool_;
        std::unique_ptr<CounterStore> store_;
    };
    Lease Borrow();

private:
    void GiveBack(std::unique_ptr<CounterStore> store);

    StoreSettings settings_;
    std::string dataPath_;
    bool redis_ = false;
    std::string error_;
    // Before the stores, which point to them: they go first.
    StoreBreaker breaker_;
    std::unique_ptr<RecordPlaces> places_;  // nullptr unless `rememberPlaces`
    std::mutex mutex_;
    // Stores no thread holds: the first in its own place, so that a pool used by one thread at
    // a time (a program started per view) keeps its store without a list.
    std::unique_ptr<CounterStore> first_;
    std::vector<std::unique_ptr<CounterStore>> idle_;
};

}  // namespace wickerbell
