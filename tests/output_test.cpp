/*
 * Tests the two output helpers that write to standard output. SendText passes bytes through
 * unchanged, reports a failed write through its result and errno, and still delivers a large text
 * through a pipe. SendFile sends a file's lines with their line ends and empty lines removed, and
 * treats an absent, directory or dot-named path as nothing to send rather than as a failure.
 */
#include "cgi/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Descriptor 1 is standard output, so the result holds the bytes SendText and SendFile wrote while
// `body` ran.
std::string CaptureOutput(const std::function<void()>& body) {
    return testing::CaptureDescriptor(1, body);
}

TEST(SendText, WritesTheBytesAsTheyStand) {
    // An empty text still succeeds, a lone CR passes unchanged, and successive calls join with no
    // separator.
    EXPECT_EQ(CaptureOutput([] { EXPECT_TRUE(SendText("")); }), "");
    EXPECT_EQ(CaptureOutput([] { EXPECT_TRUE(SendText("\n")); }), "\n");
    EXPECT_EQ(CaptureOutput([] {
                  EXPECT_TRUE(SendText("a\r"));
                  EXPECT_TRUE(SendText("b"));
              }),
              "a\rb");
}

// The programs open /dev/null on a closed descriptor first thing; a write that fails all the
// same is a failure the caller reports, never a silent success.
TEST(SendText, AFailedWriteIsReportedWithItsCause) {
    // The real standard output is kept so it can be restored before the expectations run;
    // otherwise the framework's own report would go to a closed descriptor.
    const int saved = ::dup(1);
    ::close(1);
    // errno is cleared so EBADF can only come from SendText, and it is copied at once because dup2
    // and close may change it.
    errno = 0;
    const bool ok = SendText("lost");
    const int error = errno;
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EBADF);
}

// A pipe takes 64 KiB at a time: a single write call would come back short.
TEST(SendText, DeliversEveryByteThroughAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string received;
    std::thread reader([&] {
        char block[4096];
        ssize_t got;
        while ((got = ::read(ends[0], block, sizeof block)) > 0)
            received.append(block, static_cast<std::size_t>(got));
    });
    // A 1 MiB text with a letter every 997 bytes, so a lost or repeated block changes the
    // comparison: offset 0 gets 'a', and 997 gets 'a' + 997 % 26 = 'j'.
    std::string text(1 << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
    // After this dup2 and close, descriptor 1 is the pipe's only write end, so restoring it below
    // closes that end and the reader's read returns 0.
    const int saved = ::dup(1);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    EXPECT_TRUE(SendText(text));
    ::dup2(saved, 1);
    ::close(saved);
    // The reader thread fills `received` unsynchronised, so it must be joined before the
    // comparison.
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received, text);
}

struct SendFileCase {
    const char* what;
    std::string content;
    std::string expected;
    friend void PrintTo(const SendFileCase& c, std::ostream* os) { *os << '"' << c.what << '"'; }
};

class SendFileTest : public ::testing::TestWithParam<SendFileCase> {};

TEST_P(SendFileTest, SendsLinesWithoutTheirEnds) {
    TempDir dir;
    WriteFileBytes(dir.File("page.txt"), GetParam().content);
    EXPECT_EQ(CaptureOutput([&] { EXPECT_TRUE(SendFile(dir.File("page.txt"))); }),
              GetParam().expected)
        << GetParam().what;
}

// In the block-edge case, 8191 'x' bytes put CR at offset 8191 and LF at 8192, splitting the pair
// across an 8192-byte boundary, yet it counts as one line end.
INSTANTIATE_TEST_SUITE_P(Cases, SendFileTest,
                         ::testing::Values(SendFileCase{"CR LF", "ab\r\ncd\r\n", "abcd"},
                                           SendFileCase{"LF", "ab\ncd\n", "abcd"},
                                           SendFileCase{"CR", "ab\rcd", "abcd"},
                                           SendFileCase{"empty lines", "a\r\n\r\n\nb", "ab"},
                                           SendFileCase{"blanks kept", " a \r\n b ", " a  b "},
                                           SendFileCase{"CR LF across a block edge",
                                                        std::string(8191, 'x') + "\r\ny",
                                                        std::string(8191, 'x') + "y"},
                                           SendFileCase{"empty file", "", ""}));

// Each of these paths sends no bytes, and SendFile still returns true.
TEST(SendFile, SendsNothingForWhatIsNotAVisibleOrdinaryFile) {
    TempDir dir;
    ::mkdir(dir.File("folder").c_str(), 0700);
    WriteFileBytes(dir.File(".hidden"), "secret");
    for (const std::string& path : {dir.File("absent"), dir.File("folder"), dir.File(".hidden")}) {
        EXPECT_EQ(CaptureOutput([&] { EXPECT_TRUE(SendFile(path)); }), "") << path;
    }
}

}  // namespace
}  // namespace wickerbell
