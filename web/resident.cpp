/*
 * Loads the settings into a fresh reading on each call and swaps it in under a mutex, unless that
 * would replace a usable reading with one that cannot count. Readers get a shared pointer, so a
 * request keeps its reading after a swap. WaitForSignal drives those reloads from SIGHUP on the
 * signal-waiting thread. Every reading, taken or refused, is counted in the WebMetrics that
 * outlives all readings.
 */
#include "web/resident.h"

#include <malloc.h>

#include <exception>
#include <string>

#include "platform/failure.h"
#include "platform/std_io.h"

namespace wickerbell {

// The members are built in declaration order: site, then lastingWarnings, then the context that
// points at both. Whether metrics are on comes from the settings the site has just read.
ResidentReading::ResidentReading(WebMetrics& metrics)
    : site(SiteKind::kResident),
      context{.site = &site,
              .today = TodayText,
              .lastingWarnings = &lastingWarnings,
              .resident = true,
              .metrics = site.loaded.settings.Metrics ? &metrics : nullptr},
      unusable(site.Unusable()) {}

bool ResidentSettings::Load() {
    std::shared_ptr<ResidentReading> reading;
    try {
        // The reading is built before the lock is taken, so a slow read never blocks Current(). A
        // throw counts as a refused reading and then passes on.
        reading = std::make_shared<ResidentReading>(metrics_);
    } catch (...) {
        metrics_.CountReading(false);
        throw;
    }
    const std::lock_guard lock(mutex_);
    // The first reading is always taken, even an unusable one, since reading_ is still null. An
    // unusable reading also replaces one that is itself unusable.
    if (!reading->unusable.empty() && reading_ && reading_->unusable.empty()) {
        LogError("kept the last good settings; the new reading cannot count: " + reading->unusable);
        metrics_.CountReading(false);
        return false;
    }
    for (const std::string& note : reading->site.visitors.notes) LogError(note);
    for (const std::string& note : reading->site.webCreate.notes) LogError(note);
    reading_ = std::move(reading);
    metrics_.CountReading(true);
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
        // A failed wait returns true, which stops the process rather than spinning on sigwait.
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

void KeepLargeBlocksApart() {
#ifndef __SANITIZE_ADDRESS__
    constexpr int kThreshold = 128 * 1024;  // glibc's own starting values
    if (::mallopt(M_MMAP_THRESHOLD, kThreshold) != 1 ||
        ::mallopt(M_TRIM_THRESHOLD, kThreshold) != 1) {
        LogError("cannot set malloc's thresholds; memory of large answers may stay taken");
    }
#endif
}

}  // namespace wickerbell
