#include "web/resident.h"

#include <cstring>
#include <string>

#include "counter/redis_visitors.h"
#include "platform/std_io.h"

namespace wickerbell {

namespace {

// The recent visitors stay in memory for the life of the process, across settings readings.
MemoryRecentVisitors& RecentVisitorsInMemory() {
    static MemoryRecentVisitors table;
    return table;
}

}  // namespace

void ResidentSettings::Load() {
    auto reading = std::make_shared<ResidentReading>();
    reading->context = LoadWebContext();
    reading->context.places = &reading->places;
    // The memory table (2 MiB) is made only for a site that filters views and keeps its
    // table on this machine; a table in Redis belongs to the reading, with the store it uses.
    if (reading->context.visitors.settings.FiltersViews()) {
        reading->redisVisitors = OpenRedisVisitors(reading->context.stores);
        reading->context.visitorTable =
            reading->redisVisitors ? reading->redisVisitors.get() : &RecentVisitorsInMemory();
    }
    for (const std::string& note : reading->context.visitors.notes) LogError(note);
    const std::lock_guard lock(mutex_);
    reading_ = std::move(reading);
}

std::shared_ptr<const ResidentReading> ResidentSettings::Current() const {
    const std::lock_guard lock(mutex_);
    return reading_;
}

bool WaitForSignal(const sigset_t& signals, ResidentSettings& settings) {
    int number = 0;
    if (const int error = ::sigwait(&signals, &number)) {
        LogError(std::string("waiting for signals: ") + std::strerror(error));
        return true;
    }
    if (number != SIGHUP) return true;
    settings.Load();
    LogError("read the settings again");
    return false;
}

}  // namespace wickerbell
