// What every program does at its start and end: no exception escapes, no date is made up
// silently.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "test_support.h"

namespace wickerbell {
namespace {

// Reads descriptor 2, standard error, where RunGuarded, DateTextAt and LogError log.
std::string CaptureErrors(const std::function<void()>& body) {
    return testing::CaptureDescriptor(2, body);
}

int ThrowsOutOfMemory(int, char**) {
    throw std::bad_alloc();
}
int ThrowsSomethingElse(int, char**) {
    throw 42;
}
int Returns7(int, char**) {
    return 7;
}

TEST(RunGuarded, TurnsAnEscapedExceptionIntoOneLogLineAndTheFailureStatus) {
    struct Case {
        int (*entry)(int, char**);
        int status;
        std::string logged;
    };
    // The last argument to RunGuarded, 6, is the status for an escaped exception. A normal return
    // passes its own value through, as 7 does here, and nothing is logged.
    const Case cases[] = {
        {ThrowsOutOfMemory, 6, "wickerbell: stopped: std::bad_alloc\n"},
        {ThrowsSomethingElse, 6, "wickerbell: stopped: an unknown exception\n"},
        {Returns7, 7, ""},
    };
    for (const Case& c : cases) {
        int status = -1;
        EXPECT_EQ(CaptureErrors([&] { status = RunGuarded(c.entry, 0, nullptr, 6); }), c.logged);
        EXPECT_EQ(status, c.status);
    }
}

TEST(DateTextAt, ReportsATimeItCannotConvert) {
    std::string date;
    const std::string logged =
        CaptureErrors([&] { date = DateTextAt(std::numeric_limits<std::time_t>::max()); });
    EXPECT_EQ(date, "01-01-1970");
    EXPECT_NE(logged.find("cannot work out the local date"), std::string::npos) << logged;
    EXPECT_EQ(CaptureErrors([&] { date = DateTextAt(0); }), "");
    EXPECT_EQ(date.size(), 10u);
}

TEST(LogError, KeepsOneEventOnOneLine) {
    // The length 8 keeps the NUL byte. Each control byte becomes \x and two uppercase hex digits,
    // so the event stays on one line.
    EXPECT_EQ(CaptureErrors([] { LogError(std::string("a\nb\tc\0d\x7F", 8)); }),
              "wickerbell: a\\x0Ab\\x09c\\x00d\\x7F\n");
    // Up to kLogValueMax bytes are kept whole; one more cuts the value to kLogValueMax and appends
    // "...".
    EXPECT_EQ(LogValue(std::string(kLogValueMax, 'n')), std::string(kLogValueMax, 'n'));
    EXPECT_EQ(LogValue(std::string(kLogValueMax + 1, 'n')), std::string(kLogValueMax, 'n') + "...");
}

}  // namespace
}  // namespace wickerbell
