/*
 * Carries a StoreBreaker through its states: Admit decides whether an operation tries the store,
 * probes it or fails at once; Failed opens the breaker or reschedules the probe; Answered closes
 * it and leaves a note; Abandoned frees a probe; TakeNote hands that note out once. All shared
 * state is changed under mutex_, while open_ and noteWaiting_ are atomics read first without the
 * lock.
 */
#include "store/store_breaker.h"

#include <cstdio>

namespace wickerbell {

namespace {

// "3.1 s".
std::string Seconds(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace

StoreBreaker::Admission StoreBreaker::Admit() {
    if (!open()) return {};
    const std::lock_guard lock(mutex_);
    // Checked again under the lock, since another thread may have closed the breaker after the
    // unlocked check.
    if (!open_.load(std::memory_order_relaxed)) return {};
    // Only one probe at a time: opened at t with a 1 s wait, the first caller at or after t+1 s
    // probes, and the rest are refused until it ends.
    if (!probing_ && now_() >= retryAt_) {
        probing_ = true;
        return {Pass::kProbe, ""};
    }
    ++refused_;
    if (refusalSaid_) return {Pass::kRefused, ""};
    refusalSaid_ = true;
    return {Pass::kRefused, cause_ +
                                "; taken as down: until it answers, everything that needs it "
                                "fails at once, with one try every " +
                                Seconds(retryAfter_)};
}

std::string StoreBreaker::Failed(Pass pass, std::string failure) {
    const std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    // Already open: an operation that was waiting when it opened, or a failed probe; only the
    // probe pushes the next try back.
    if (open_.load(std::memory_order_relaxed)) {
        if (pass == Pass::kProbe) {
            probing_ = false;
            retryAt_ = now + retryAfter_;
        }
        return "";
    }
    since_ = now;
    retryAt_ = now + retryAfter_;
    probing_ = false;
    refusalSaid_ = false;
    cause_ = failure;
    refused_ = 0;
    // Set last, after the period's fields are reset.
    open_.store(true, std::memory_order_release);
    return failure;
}

void StoreBreaker::Answered(Pass pass, std::string_view where) {
    if (!open()) return;
    const std::lock_guard lock(mutex_);
    if (!open_.load(std::memory_order_relaxed)) return;
    static_cast<void>(pass);  // any answer closes it, the probe's or a late one
    probing_ = false;
    note_ = std::string(where) + " answers again after " + Seconds(now_() - since_) +
            " taken as down; " + std::to_string(refused_) + " operations failed at once meanwhile";
    noteWaiting_.store(true, std::memory_order_release);
    open_.store(false, std::memory_order_release);
}

void StoreBreaker::Abandoned(Pass pass) {
    if (pass != Pass::kProbe) return;
    const std::lock_guard lock(mutex_);
    probing_ = false;
}

std::string StoreBreaker::TakeNote() {
    if (!noteWaiting_.load(std::memory_order_acquire)) return {};
    const std::lock_guard lock(mutex_);
    // A thread that passed the unlocked check just behind another finds note_ empty and gets "".
    noteWaiting_.store(false, std::memory_order_relaxed);
    std::string note = std::move(note_);
    note_.clear();
    return note;
}

}  // namespace wickerbell
