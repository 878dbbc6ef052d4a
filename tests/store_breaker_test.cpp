// The store breaker's states on a clock the test moves: one script of operations, played in
// order, each step with what it must give.
#include "store/store_breaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/counter_store.h"

namespace wickerbell {
namespace {

using std::chrono::milliseconds;
using Pass = StoreBreaker::Pass;

std::chrono::steady_clock::time_point fakeNow{std::chrono::hours(1000)};

std::chrono::steady_clock::time_point FakeNow() {
    return fakeNow;
}

constexpr const char* kCause = "redis 127.0.0.1:6379: hit: Resource temporarily unavailable";
constexpr const char* kSaid = "";  // nothing for the log: it has been told already
constexpr const char* kRefused = "redis 127.0.0.1:6379: connect: Connection refused";

struct Step {
    enum Op {
        kAdmit,   // an operation asks to pass: `pass`, and `text` as its failure when refused
        kFail,    // operation `who` could not reach the store with `text`; `logged`: it goes to
                  // the log (else "" does)
        kAnswer,  // operation `who` got an answer
        kDrop,    // operation `who` ended with neither (an exception)
        kWait,    // the clock moves `ms` on
        kNote,    // TakeNote gives `text` (a part of it; "" for nothing)
    } op;
    char who = ' ';
    Pass pass = Pass::kTry;
    std::string text;
    int ms = 0;
    bool open = false;  // open() after the step
    bool logged = false;
};

std::vector<Step> Script() {
    using S = Step;
    return {
        {S::kAdmit, 'a', Pass::kTry, "", 0, false},
        {S::kAnswer, 'a', {}, "", 0, false},
        {S::kNote, ' ', {}, "", 0, false},
        // Two operations under way when the store stops answering: the first failure opens
        // it and is logged; the second, once open, is not.
        {S::kAdmit, 'a', Pass::kTry, "", 0, false},
        {S::kAdmit, 'b', Pass::kTry, "", 0, false},
        {S::kFail, 'a', {}, kCause, 0, true, true},
        {S::kFail, 'b', {}, kCause, 0, true, false},
        // Refused at once: the first refusal says why, the others say nothing.
        {S::kAdmit, 'c', Pass::kRefused, std::string(kCause) + "; taken as down:", 0, true},
        {S::kAdmit, 'c', Pass::kRefused, kSaid, 0, true},
        {S::kWait, ' ', {}, "", 999, true},
        {S::kAdmit, 'c', Pass::kRefused, kSaid, 0, true},
        // After the interval, one operation tries; the others are still refused meanwhile.
        {S::kWait, ' ', {}, "", 1, true},
        {S::kAdmit, 'p', Pass::kProbe, "", 0, true},
        {S::kAdmit, 'c', Pass::kRefused, kSaid, 0, true},
        // A try that fails starts the interval again, from its end.
        {S::kWait, ' ', {}, "", 800, true},
        {S::kFail, 'p', {}, kCause, 0, true, false},
        {S::kWait, ' ', {}, "", 999, true},
        {S::kAdmit, 'c', Pass::kRefused, kSaid, 0, true},
        {S::kWait, ' ', {}, "", 1, true},
        // A try that ends without an outcome lets the next operation try at once.
        {S::kAdmit, 'p', Pass::kProbe, "", 0, true},
        {S::kDrop, 'p', {}, "", 0, true},
        {S::kAdmit, 'p', Pass::kProbe, "", 0, true},
        {S::kNote, ' ', {}, "", 0, true},
        // An answer closes it, with one note naming how long it was down and how much failed.
        {S::kWait, ' ', {}, "", 200, true},
        {S::kAnswer, 'p', {}, "", 0, false},
        {S::kNote,
         ' ',
         {},
         "redis 127.0.0.1:6379 answers again after 3.0 s taken as down; 5 ",
         0,
         false},
        {S::kNote, ' ', {}, "", 0, false},
        {S::kAdmit, 'a', Pass::kTry, "", 0, false},
        {S::kAnswer, 'a', {}, "", 0, false},
        // Down again: a new period, logged again.
        {S::kAdmit, 'a', Pass::kTry, "", 0, false},
        {S::kFail, 'a', {}, kRefused, 0, true, true},
        {S::kAdmit, 'c', Pass::kRefused, std::string(kRefused) + "; taken as down:", 0, true},
        {S::kAdmit, 'c', Pass::kRefused, kSaid, 0, true},
        // An operation let through before it opened that gets its answer late closes it too.
        {S::kAnswer, 'b', {}, "", 0, false},
        {S::kAdmit, 'a', Pass::kTry, "", 0, false},
    };
}

TEST(StoreBreaker, OpensOnAFailureTriesOnceASecondAndClosesOnAnAnswer) {
    StoreBreaker breaker(milliseconds(1000), FakeNow);
    std::map<char, Pass> passes;
    int number = 0;
    for (const Step& step : Script()) {
        SCOPED_TRACE("step " + std::to_string(++number));
        switch (step.op) {
            case Step::kAdmit: {
                const StoreBreaker::Admission admission = breaker.Admit();
                EXPECT_EQ(admission.pass, step.pass);
                if (step.text.empty()) {
                    EXPECT_EQ(admission.failure, "");
                } else {
                    EXPECT_TRUE(admission.failure.starts_with(step.text)) << admission.failure;
                }
                passes[step.who] = admission.pass;
                break;
            }
            case Step::kFail:
                EXPECT_EQ(breaker.Failed(passes.at(step.who), step.text),
                          step.logged ? step.text : "");
                break;
            case Step::kAnswer:
                breaker.Answered(passes.at(step.who), "redis 127.0.0.1:6379");
                break;
            case Step::kDrop:
                breaker.Abandoned(passes.at(step.who));
                break;
            case Step::kWait:
                fakeNow += milliseconds(step.ms);
                break;
            case Step::kNote: {
                const std::string note = breaker.TakeNote();
                if (step.text.empty()) {
                    EXPECT_EQ(note, "");
                } else {
                    EXPECT_TRUE(note.starts_with(step.text)) << note;
                }
                break;
            }
        }
        EXPECT_EQ(breaker.open(), step.open);
    }
}

// The pass an operation holds: let go without an outcome (an exception on the way), it frees
// the try for the next operation; no breaker at all lets everything through.
TEST(StoreBreaker, APassDroppedWithoutAnOutcomeFreesTheTry) {
    StoreBreaker breaker(milliseconds(1000), FakeNow);
    {
        BreakerPass first(&breaker);
        EXPECT_FALSE(first.refused());
        EXPECT_EQ(first.Failed(kCause), kCause);
    }
    fakeNow += milliseconds(1000);
    {
        const BreakerPass probe(&breaker);
        EXPECT_FALSE(probe.refused());
        BreakerPass other(&breaker);
        EXPECT_TRUE(other.refused());
        EXPECT_NE(other.TakeRefusal(), "");
    }
    BreakerPass next(&breaker);
    EXPECT_FALSE(next.refused());
    next.Answered("redis 127.0.0.1:6379");
    EXPECT_FALSE(breaker.open());

    BreakerPass none(nullptr);
    EXPECT_FALSE(none.refused());
    EXPECT_EQ(none.Failed(kCause), kCause);
}

// Threads that all want the store while it is down: however often the interval has passed, only
// one of them tries it at a time.
TEST(StoreBreaker, LetsOneThreadAtATimeTry) {
    StoreBreaker breaker(milliseconds(0));
    {
        BreakerPass first(&breaker);
        static_cast<void>(first.Failed(kCause));
    }
    std::atomic<int> trying{0}, most{0}, tries{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                BreakerPass pass(&breaker);
                if (pass.refused()) {
                    ++refused;
                    static_cast<void>(pass.TakeRefusal());
                    continue;
                }
                const int now = ++trying;
                int seen = most.load();
                while (seen < now && !most.compare_exchange_weak(seen, now)) {
                }
                ++tries;
                std::this_thread::yield();
                --trying;
                static_cast<void>(pass.Failed(kCause));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(tries.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_TRUE(breaker.open());
}

// Every layer logs a store's outcome the one way: the warning first, then the failure, each after
// the prefix; a failure the breaker has had logged already ("") adds no line of its own.
TEST(StoreLogLines, WarningThenFailureAndNothingForAFailureToldAlready) {
    struct Case {
        StoreResult result;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {StoreResult::Done(), {}},
        {{true, "", "torn tail"}, {"p: torn tail"}},
        {StoreResult::Failed("redis 127.0.0.1:1: connect: refused"),
         {"p: redis 127.0.0.1:1: connect: refused"}},
        {{false, "read: EIO", "torn tail"}, {"p: torn tail", "p: read: EIO"}},
        {StoreResult::Failed(""), {}},
        {{false, "", "answers again"}, {"p: answers again"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines{"before"};
        AddStoreLogLines(c.result, "p: ", lines);
        std::vector<std::string> expected{"before"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected) << c.result.failure << " / " << c.result.warning;
    }
}

}  // namespace
}  // namespace wickerbell
