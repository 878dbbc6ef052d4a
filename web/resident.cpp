#include "web/resident.h"

#include <malloc.h>

#include <exception>
#include <string>

#include "platform/failure.h"
#include "platform/std_io.h"

namespace wickerbell {

ResidentReading::ResidentReading()
    : site(SiteKind::kResident),
      context{
          .site = &site, .today = TodayText, .lastingWarnings = &lastingWarnings, .resident = true},
      unusable(site.Unusable()) {}

bool ResidentSettings::Load() {
    auto reading = std::make_shared<ResidentReading>();
    const std::lock_guard lock(mutex_);
    if (!reading->unusable.empty() && reading_ && reading_->unusable.empty()) {
        LogError("kept the last good settings; the new reading cannot count: " + reading->unusable);
        return false;
    }
    for (const std::string& note : reading->site.visitors.notes) LogError(note);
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
