#include "web/resident.h"

#include <exception>
#include <string>

#include "counter/redis_visitors.h"
#include "platform/failure.h"
#include "platform/std_io.h"

namespace wickerbell {

namespace {

// The recent visitors stay in memory for the life of the process, across settings readings.
MemoryRecentVisitors& RecentVisitorsInMemory() {
    static MemoryRecentVisitors table;
    return table;
}

// Why `context` cannot count a hit, "" when it can.
std::string WhyUnusable(const WebContext& context) {
    const LoadedSettings& loaded = context.settings;
    if (loaded.failure) return DescribeFailure(context.settingsPath, loaded.failure);
    if (!context.stores->error().empty())
        return context.settingsPath + ": " + context.stores->error();
    if (!loaded.settings.HasDataPath && !context.stores->redis()) {
        return DescribeMissingDataPath(context.settingsPath, loaded);
    }
    return "";
}

}  // namespace

bool ResidentSettings::Load() {
    auto reading = std::make_shared<ResidentReading>();
    reading->context = LoadWebContext();
    reading->context.places = &reading->places;
    reading->context.lastingWarnings = &reading->lastingWarnings;
    // The memory table (2 MiB) is made only for a site that filters views and keeps its
    // table on this machine; a table in Redis belongs to the reading, with the store it uses.
    if (reading->context.visitors.settings.FiltersViews()) {
        reading->redisVisitors = OpenRedisVisitors(reading->context.stores);
        reading->context.visitorTable =
            reading->redisVisitors ? reading->redisVisitors.get() : &RecentVisitorsInMemory();
    }
    reading->unusable = WhyUnusable(reading->context);
    const std::lock_guard lock(mutex_);
    if (!reading->unusable.empty() && reading_ && reading_->unusable.empty()) {
        LogError("kept the last good settings; the new reading cannot count: " + reading->unusable);
        return false;
    }
    for (const std::string& note : reading->context.visitors.notes) LogError(note);
    reading_ = std::move(reading);
    return true;
}

std::shared_ptr<const ResidentReading> ResidentSettings::Current() const {
    const std::lock_guard lock(mutex_);
    return reading_;
}

bool WaitForSignal(const sigset_t& signals, ResidentSettings& settings) {
    int number = 0;
    if (const int error = ::sigwait(&signals, &number)) {
        LogError("waiting for signals: " + ErrorText(error));
        return true;
    }
    if (number != SIGHUP) return true;
    try {
        if (settings.Load()) LogError("read the settings again");
    } catch (const std::exception& failure) {
        LogError(std::string("reading the settings again failed, the last reading kept: ") +
                 failure.what());
    }
    return false;
}

}  // namespace wickerbell
