// A store known to be down, failed at once instead of waited for.
//
// A resident program serves many pages from a few threads, and a Redis that stops answering
// (a stopped or swapped-out process, a host gone from the network) holds every hit for the
// store's timeout, so the pages queue behind each other for seconds. The StorePool keeps one
// StoreBreaker for all the stores it hands out; every Redis operation passes through it:
//
//   closed   (the store answers) every operation is tried
//   open     an operation could not reach the store (a timeout, a refused or failed connection;
//            not an error reply, which is the store answering): for kStoreRetryMs every operation
//            fails at once with that cause; after it, one operation at a time is let through
//            to try the store, and the others still fail at once
//   closed   again as soon as any operation gets an answer
//
// The error log gets one line per down period instead of one per page: the failure that opened
// it, then, with the first operation failed at once, a line saying the store is taken as down
// and why. Every later failure in the period (the other operations failed at once, the tries,
// operations that were waiting when it opened) has "" as its text: nothing new for the log.
// When the store answers again, TakeNote gives a line saying so, with how long it was down and
// how many operations failed at once meanwhile.
//
// A program started per view makes one pool for its one view; it meets the breaker only when
// its visitor lookup found Redis down, and its hit then fails at once instead of waiting too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace wickerbell {

// How long a store taken as down is left alone before the next try. Short, so that counting
// resumes within about a second of the store answering again; long against the try itself,
// which may wait the store's timeout (twice, on a kept connection), so that a store that stays
// down holds one page about once a second instead of every page.
inline constexpr int kStoreRetryMs = 1000;

using SteadyClockNow = std::chrono::steady_clock::time_point (*)();

class StoreBreaker {
public:
    explicit StoreBreaker(
        std::chrono::milliseconds retryAfter = std::chrono::milliseconds(kStoreRetryMs),
        SteadyClockNow now = std::chrono::steady_clock::now)
        : retryAfter_(retryAfter), now_(now) {}
    StoreBreaker(const StoreBreaker&) = delete;
    StoreBreaker& operator=(const StoreBreaker&) = delete;

    enum class Pass {
        kTry,      // closed: try the store
        kProbe,    // open, and this operation is the one to try the store
        kRefused,  // open: fail at once
    };
    struct Admission {
        Pass pass = Pass::kTry;
        std::string failure;  // kRefused: the line for the log, "" when it has been said already
    };
    // Safe for several threads at once, as is everything here. A closed breaker costs one atomic
    // load and takes no lock.
    Admission Admit();

    // The outcome of an operation Admit let through. Failed: it could not reach the store;
    // returns `failure` for the log when this opens the breaker, "" when it was open already.
    std::string Failed(Pass pass, std::string failure);
    // It got an answer (whatever the answer said): the breaker closes, and the note for TakeNote
    // names `where` (the server, "redis HOST:PORT").
    void Answered(Pass pass, std::string_view where);
    // A probe that ended without an outcome (an exception): the next operation may try at once.
    void Abandoned(Pass pass);

    // The line saying the store answers again after being taken as down, once; else "".
    std::string TakeNote();

    bool open() const { return open_.load(std::memory_order_acquire); }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    const std::chrono::milliseconds retryAfter_;
    const SteadyClockNow now_;
    std::atomic<bool> open_{false};
    std::atomic<bool> noteWaiting_{false};
    std::mutex mutex_;
    // While open, under mutex_:
    TimePoint since_{};         // when it opened
    TimePoint retryAt_{};       // when the next try may start
    bool probing_ = false;      // a try is under way
    bool refusalSaid_ = false;  // the "taken as down" line has gone to the log
    std::string cause_;         // the failure that opened it
    std::uint64_t refused_ = 0;
    std::string note_;  // for TakeNote, once closed again
};

// One operation's way through a breaker (nullptr: none, every operation is tried), ended by
// Failed or Answered; an operation that ends otherwise (an exception) gives up its probe.
class BreakerPass {
public:
    explicit BreakerPass(StoreBreaker* breaker)
        : breaker_(breaker),
          admission_(breaker != nullptr ? breaker->Admit() : StoreBreaker::Admission{}) {}
    ~BreakerPass() {
        if (breaker_ != nullptr && !settled_) breaker_->Abandoned(admission_.pass);
    }
    BreakerPass(const BreakerPass&) = delete;
    BreakerPass& operator=(const BreakerPass&) = delete;

    bool refused() const { return admission_.pass == StoreBreaker::Pass::kRefused; }
    // When refused: the line for the log, "" when it has been said already.
    std::string TakeRefusal() {
        settled_ = true;
        return std::move(admission_.failure);
    }
    std::string Failed(std::string failure) {
        settled_ = true;
        if (breaker_ == nullptr) return failure;
        return breaker_->Failed(admission_.pass, std::move(failure));
    }
    void Answered(std::string_view where) {
        settled_ = true;
        if (breaker_ != nullptr) breaker_->Answered(admission_.pass, where);
    }

private:
    StoreBreaker* breaker_;
    StoreBreaker::Admission admission_;
    bool settled_ = false;
};

}  // namespace wickerbell
