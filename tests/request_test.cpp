/*
 * Tests the CGI request layer. It checks that the twenty CGI variables are captured through a
 * lookup callback, and that StartRequest keeps the request for CurrentRequest and GetFormField. It
 * also checks how CONTENT_LENGTH is parsed and how ReadRequestData chooses between a body read
 * from a file descriptor and the query string. Input writes a body to a temporary file, so a test
 * can see how far the read advanced; pipes cover closed input and a body that arrives in pieces.
 */
#include "cgi/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "test_support.h"

namespace wickerbell {
namespace {

TEST(CaptureEnvironment, LooksUpTheTwentyVariablesInOrder) {
    std::vector<std::string> asked;
    // The callback records each name asked for and returns values for only two of them; a null
    // return becomes an empty string, as CONTENT_LENGTH shows.
    const CgiEnvironment environment = CaptureEnvironment([&](const char* name) -> const char* {
        asked.push_back(name);
        if (asked.back() == "QUERY_STRING") return "a=1";
        if (asked.back() == "HTTP_REFERER") return "http://site/";
        return nullptr;
    });
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "SERVER_SOFTWARE", "SERVER_NAME",    "GATEWAY_INTERFACE", "SERVER_PROTOCOL",
                  "SERVER_PORT",     "REQUEST_METHOD", "PATH_INFO",         "PATH_TRANSLATED",
                  "SCRIPT_NAME",     "QUERY_STRING",   "REMOTE_HOST",       "REMOTE_ADDR",
                  "AUTH_TYPE",       "REMOTE_USER",    "REMOTE_IDENT",      "CONTENT_TYPE",
                  "CONTENT_LENGTH",  "HTTP_ACCEPT",    "HTTP_USER_AGENT",   "HTTP_REFERER"}));
    EXPECT_EQ(environment.QUERY_STRING, "a=1");
    EXPECT_EQ(environment.HTTP_REFERER, "http://site/");
    EXPECT_EQ(environment.CONTENT_LENGTH, "");
}

// The request as other programs built on the CGI layer read it: taken in once, then asked.
TEST(StartRequest, KeepsTheRequestForCurrentRequestAndGetFormField) {
    ::setenv("QUERY_STRING", "Name=Wick+Bell&n=%34%32&name=second", 1);
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::unsetenv("CONTENT_LENGTH");
    // StartRequest reads the process environment once; the later setenv and unsetenv calls check
    // that it keeps its own copies.
    StartRequest();
    // The data is what StartRequest took in, whatever the query string says later.
    ::setenv("QUERY_STRING", "later=1", 1);
    EXPECT_EQ(CurrentRequest().environment.REQUEST_METHOD, "GET");
    ::unsetenv("REQUEST_METHOD");
    EXPECT_EQ(CurrentRequest().environment.REQUEST_METHOD, "GET");
    EXPECT_EQ(CurrentRequest().RequestData, "Name=Wick+Bell&n=%34%32&name=second");
    EXPECT_EQ(CurrentRequest().fields.size(), 3u);
    // "Name" and "name" stay separate fields. The lookup ignores case and takes the first match,
    // with "+" decoded as a space and %xx as bytes.
    EXPECT_EQ(GetFormField("NAME"), "Wick Bell");
    EXPECT_EQ(GetFormField("n"), "42");
    EXPECT_EQ(GetFormField("absent"), "");
}

TEST(AnnouncedBodyLength, AcceptsOnlyAPlainDecimal) {
    // Only plain digits are accepted, with leading zeros allowed; anything else gives -1. Values
    // above 1<<20 (1048576) are capped, including ones too large for long long.
    const std::map<std::string, long long> cases = {{"0", 0},
                                                    {"10", 10},
                                                    {"007", 7},
                                                    {"", -1},
                                                    {"-5", -1},
                                                    {"+5", -1},
                                                    {" 5", -1},
                                                    {"5 ", -1},
                                                    {"1e3", -1},
                                                    {"0x10", -1},
                                                    {"abc", -1},
                                                    {"1048577", 1 << 20},
                                                    {"99999999999999999999999999", 1 << 20}};
    for (const auto& [text, length] : cases) EXPECT_EQ(AnnouncedBodyLength(text), length) << text;
}

// Holds a body in a temporary file opened read-only; Consumed reports the file offset, which is
// how many bytes the reader took.
struct Input {
    testing::TempDir dir;
    int fd = -1;
    explicit Input(const std::string& bytes) {
        testing::WriteFileBytes(dir.File("body"), bytes);
        fd = ::open(dir.File("body").c_str(), O_RDONLY);
    }
    ~Input() { ::close(fd); }
    off_t Consumed() const { return ::lseek(fd, 0, SEEK_CUR); }
};

// what names the case in test output through PrintTo; consumed is the file offset expected after
// the read.
struct BodyCase {
    const char* what;
    std::string contentLength;
    std::string body;
    std::string expected;
    off_t consumed;
    friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << '"' << c.what << '"'; }
};

class ReadRequestDataTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ReadRequestDataTest, TakesTheBodyOrTheQueryString) {
    const BodyCase& c = GetParam();
    Input input(c.body);
    // "q=1" is the fallback whenever no usable body arrives.
    EXPECT_EQ(ReadRequestData(c.contentLength, "q=1", input.fd), c.expected);
    EXPECT_EQ(input.Consumed(), c.consumed);
}

// A valid length reads at most that many bytes. Trailing blanks are dropped and leading ones kept.
// An all-blank body, or a zero, negative or malformed length, falls back to the query string. A
// huge length reads whatever the file holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequestDataTest,
    ::testing::Values(BodyCase{"no length: query string, input untouched", "", "a=2", "q=1", 0},
                      BodyCase{"the body wins over the query", "3", "a=2", "a=2", 3},
                      BodyCase{"no more than announced", "3", "a=2&b=3", "a=2", 3},
                      BodyCase{"body ends early", "10", "a=2&", "a=2&", 4},
                      BodyCase{"trailing blanks dropped", "6", "a=2   ", "a=2", 6},
                      BodyCase{"leading blanks kept", "5", "  a=2", "  a=2", 5},
                      BodyCase{"blanks only: query string", "4", "    ", "q=1", 4},
                      BodyCase{"zero length: query string", "0", "a=2", "q=1", 0},
                      BodyCase{"negative length: query string", "-3", "a=2", "q=1", 0},
                      BodyCase{"not a number: query string", "3x", "a=2", "q=1", 0},
                      BodyCase{"huge length: what arrives", "99999999999999999999", "a=2", "a=2",
                               3}));

TEST(ReadRequestData, KeepsNoMoreThanTheCap) {
    // A body 5000 bytes over kMaxRequestBody is cut at the cap, and only the cap is read from the
    // descriptor.
    Input input(std::string(kMaxRequestBody + 5000, 'x'));
    const std::string data =
        ReadRequestData(std::to_string(kMaxRequestBody + 5000), "q=1", input.fd);
    EXPECT_EQ(data.size(), kMaxRequestBody);
    EXPECT_EQ(input.Consumed(), static_cast<off_t>(kMaxRequestBody));
}

TEST(ReadRequestData, ClosedInputFallsBackToTheQueryString) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    // Both ends are closed before the call, so ends[0] is no longer an open descriptor; the failed
    // read yields the query string.
    EXPECT_EQ(ReadRequestData("5", "q=1", ends[0]), "q=1");
}

// A pipe hands a body over in pieces; the read goes on until the announced length has come,
// and must not wait for the writer to close (a server keeps the pipe open).
TEST(ReadRequestData, GathersABodyThatArrivesInPieces) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The writer sends 5, 6 and 4 bytes, 30 ms apart, and never closes its end. The read must
    // return after the 15th byte instead of waiting for end of file.
    std::thread writer([&] {
        for (const char* piece : {"name=", "wicker", "bell"}) {
            ::write(ends[1], piece, std::strlen(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    const std::string data = ReadRequestData("15", "q=1", ends[0]);
    writer.join();
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(data, "name=wickerbell");
}

}  // namespace
}  // namespace wickerbell
