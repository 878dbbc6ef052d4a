// What a resident web program (wickerbell-fcgi, wickerbell-http) keeps between requests: the
// settings as last read and the site wired from them (counter/site.h): the places where records
// were found under them, and the recent visitors in memory, or in Redis when the settings put
// them there.
#pragma once

#include <csignal>

#include <memory>
#include <mutex>
#include <string>

#include "counter/site.h"
#include "web/answer.h"
#include "web/metrics.h"

namespace wickerbell {

// The settings as read at start or at the last SIGHUP, and the site wired from them.
struct ResidentReading {
    // `metrics` is handed to the web module when the settings say Metrics=on.
    explicit ResidentReading(WebMetrics& metrics);
    ResidentReading(const ResidentReading&) = delete;
    ResidentReading& operator=(const ResidentReading&) = delete;

    Site site;
    LastingWarnings lastingWarnings;
    WebContext context;  // of the two above
    // Why this reading cannot count a hit (Site::Unusable); "" when it can.
    std::string unusable;
};

// Holds the current reading for every thread. A request takes the reading of its start and
// keeps it to its end, so a SIGHUP in between never changes a request's settings halfway.
class ResidentSettings {
public:
    // Reads the settings file as every program finds it; its notes (bad visitor settings) go to
    // the error log once per reading. A reading that cannot count (ResidentReading::unusable)
    // replaces a good one only at the start: on a later reading the last good one stays, and one
    // line on the error log says why the new one was refused. Exceptions (out of memory) pass to
    // the caller, the current reading unchanged. True when the new reading is in use.
    bool Load();
    std::shared_ptr<const ResidentReading> Current() const;
    // The process's counts (web/metrics.h), kept across readings. Readings and connections are
    // counted whatever the settings say, so that they are right once Metrics=on is read.
    WebMetrics& metrics() { return metrics_; }

private:
    WebMetrics metrics_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ResidentReading> reading_;
};

// Fixes glibc's thresholds for the life of a resident program, before its threads start: a
// block of 128 KiB or more is mapped apart and unmapped when freed, and an arena's free top
// beyond 128 KiB goes back to the system. Left to itself, glibc raises both after the first
// large block is freed (to 32 MiB mapped, 64 MiB kept at the top of each thread's arena), and
// every thread that once built a large answer (the stats page over many counters, a request of
// large parameters) would keep that much for good. Failures are logged. AddressSanitizer's
// allocator has no such settings: it keeps freed memory on purpose.
void KeepLargeBlocksApart();

// Waits for one of `signals`, which the calling thread alone receives: on SIGHUP reads the
// settings again (a failure to, even an exception, is logged and the last reading kept) and
// returns false; on any other, or when waiting fails (logged), true: the process is to stop.
bool WaitForSignal(const sigset_t& signals, ResidentSettings& settings);

}  // namespace wickerbell
