// The built programs in hostile surroundings: closed standard descriptors, output that fails,
// settings and data files that are links, FIFOs or missing, requests that stall or try to
// forge log lines or HTML.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::RunResult;
using testing::RunSetup;
using testing::TestSite;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";
const std::string kHome41 = Record("HOME", 41, kOld);

RunSetup Closing(int fd) {
    RunSetup setup;
    setup.closeStandardInput = fd == 0;
    setup.closeStandardOutput = fd == 1;
    setup.closeStandardError = fd == 2;
    return setup;
}

struct ProgramCase {
    const char* binary;
    std::vector<std::string> arguments;  // "DATA" stands for the data file's path
    int status;
    std::string fileAfter;
};

std::vector<std::string> WithDataPath(std::vector<std::string> arguments, const std::string& path) {
    std::replace(arguments.begin(), arguments.end(), std::string("DATA"), path);
    return arguments;
}

// With descriptor 1 or 2 closed, the data file would be opened on that number and the answer
// or a log line written into a record; with 0 closed, on the input. Every program opens
// /dev/null there first.
TEST(Surroundings, ClosedStandardDescriptorsNeverReachTheDataFile) {
    const ProgramCase cases[] = {
        {WICKERBELL_BINARY, {"/t", "home"}, 0, Record("HOME", 42, kOld)},
        {WICKERBELL_CGI_BINARY, {"/t", "home"}, 0, Record("HOME", 42, kOld)},
        {WICKERBELL_ADMIN_BINARY,
         {"--data", "DATA", "set", "shop", "8", "--since", kOld},
         0,
         kHome41 + Record("SHOP", 8, kOld)},
        {WICKERBELL_ADMIN_BINARY, {"--data", "DATA", "rename", "home", "home"}, 3, kHome41},
        {WICKERBELL_ADMIN_BINARY, {"--data", "DATA", "list"}, 0, kHome41},
    };
    for (const ProgramCase& c : cases) {
        for (const int fd : {0, 1, 2}) {
            TestSite site;
            WriteFileBytes(site.data, kHome41);
            const RunResult run =
                site.Run(c.binary, WithDataPath(c.arguments, site.data), Closing(fd));
            EXPECT_EQ(run.status, c.status) << c.binary << " with " << fd << " closed: " << run.err;
            EXPECT_EQ(ReadFileBytes(site.data), c.fileAfter)
                << c.binary << " " << c.arguments.back() << " with " << fd << " closed";
        }
    }
}

// An answer that cannot be written is a failure with its cause in the log; the hit or the
// change stays made.
TEST(Surroundings, AnAnswerThatCannotBeWrittenIsReported) {
    const ProgramCase cases[] = {
        {WICKERBELL_BINARY, {"/t", "home"}, 5, Record("HOME", 42, kOld)},
        {WICKERBELL_CGI_BINARY, {"/t", "home"}, 5, Record("HOME", 42, kOld)},
        {WICKERBELL_ADMIN_BINARY, {"--data", "DATA", "list"}, 5, kHome41},
        {WICKERBELL_ADMIN_BINARY,
         {"--data", "DATA", "set", "home", "7"},
         5,
         Record("HOME", 7, kOld)},
    };
    for (const ProgramCase& c : cases) {
        TestSite site;
        WriteFileBytes(site.data, kHome41);
        RunSetup setup;
        setup.outputPath = "/dev/full";
        const RunResult run = site.Run(c.binary, WithDataPath(c.arguments, site.data), setup);
        EXPECT_EQ(run.status, c.status) << c.binary << " " << c.arguments.back();
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
        EXPECT_EQ(ReadFileBytes(site.data), c.fileAfter) << c.binary << " " << c.arguments.back();
    }
}

// The log names the cause; nothing but a regular file is read, so a FIFO never holds a run.
TEST(Surroundings, ASettingsFileThatCannotBeReadIsReportedWithItsCause) {
    TestSite site;
    const std::string fifo = site.dir.File("fifo.INI");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {site.dir.File("absent.INI"), "open: No such file or directory"},
        {fifo, "not a regular file"},
        {site.dir.path(), "not a regular file"},
    };
    for (const auto& [path, cause] : cases) {
        for (const char* binary : {WICKERBELL_BINARY, WICKERBELL_ADMIN_BINARY}) {
            RunSetup setup;
            setup.environment = {"WICKERBELL_INI=" + path};
            const std::string argument = binary == std::string(WICKERBELL_BINARY) ? "home" : "list";
            const RunResult run = testing::RunProgram(binary, {argument}, setup);
            EXPECT_EQ(run.status, 2) << binary << " " << path;
            EXPECT_NE(run.err.find(path + ": " + cause), std::string::npos) << run.err;
        }
    }
}

TEST(Surroundings, AnUnreadableSettingsFileSaysPermissionDenied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
    TestSite site;
    ::chmod(site.ini.c_str(), 0600);
    RunSetup setup;
    setup.asNobody = true;
    const RunResult run = site.Run(WICKERBELL_BINARY, {"home"}, setup);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(site.ini + ": open: Permission denied"), std::string::npos) << run.err;
}

// A link in counter.dat's place is not followed and a FIFO does not hang any program.
TEST(Surroundings, ADataFileThatIsALinkOrAFifoIsRefused) {
    for (const bool isLink : {true, false}) {
        TestSite site;
        const std::string victim = site.dir.File("victim");
        WriteFileBytes(victim, "keep me");
        if (isLink) {
            ASSERT_EQ(::symlink(victim.c_str(), site.data.c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo(site.data.c_str(), 0600), 0);
        }
        const ProgramCase cases[] = {
            {WICKERBELL_BINARY, {"/t", "home"}, 1, ""},
            {WICKERBELL_ADMIN_BINARY, {"list"}, 4, ""},
            {WICKERBELL_ADMIN_BINARY, {"check"}, 4, ""},
            {WICKERBELL_ADMIN_BINARY, {"set", "home", "5"}, 4, ""},
        };
        for (const ProgramCase& c : cases) {
            const RunResult run = site.Run(c.binary, c.arguments);
            EXPECT_EQ(run.status, c.status) << c.binary << " " << c.arguments[0];
            EXPECT_NE(run.err.find(isLink ? "symbolic link is not followed" : "not a regular file"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_EQ(ReadFileBytes(victim), "keep me");
    }
}

// A request the web may not make leaves no trace, not even an empty data file.
TEST(Surroundings, ARefusedWebRequestCreatesNoDataFile) {
    for (const char* query : {"/t+home", "/r+home"}) {
        TestSite site;
        RunSetup setup;
        setup.environment = {std::string("QUERY_STRING=") + query, "REQUEST_METHOD=GET"};
        const RunResult run = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_EQ(run.status, 4) << query << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(site.data)) << query;
    }
}

// A body that stops arriving is waited for a bounded time; the hit is then counted.
TEST(Surroundings, AStalledBodyIsGivenUpAfterABoundedWait) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    RunSetup setup;
    setup.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=100"};
    setup.input = "a=1&b=2";
    setup.inputNeverEnds = true;
    const RunResult run = site.Run(WICKERBELL_BINARY, {"/t", "home"}, setup);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("42")) << run.out;
    EXPECT_NE(run.err.find("the request body ended after 7 of 100 bytes"), std::string::npos)
        << run.err;
}

// Whatever a query holds, one event is one line of the error log, and a long value is cut.
TEST(Surroundings, AQueryCannotForgeOrFloodTheLog) {
    const std::string cases[] = {"home%0Afake: forged line", "home%00x%09y%0D", "/r+home%0Ax",
                                 std::string(120 * 1024, 'N')};
    for (const std::string& query : cases) {
        TestSite site;
        WriteFileBytes(site.data, kHome41);
        RunSetup setup;
        setup.environment = {"QUERY_STRING=" + query, "REQUEST_METHOD=GET"};
        const RunResult run = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_EQ(run.status, 4) << query.substr(0, 40);
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.find('\0'), std::string::npos);
        EXPECT_EQ(run.err.find('\t'), std::string::npos);
        EXPECT_LT(run.err.size(), 400u);
    }
}

// Settings and stored dates are escaped where they land in the fragment; ordinary values give
// the same bytes as ever.
TEST(Surroundings, ValuesAreEscapedInTheFragment) {
    struct Case {
        std::string gifPath;
        std::string since;
        std::string counterText;
    };
    const Case cases[] = {
        {"/digits", kOld,
         "<IMG SRC=\"/digits/spacea.gif\"><IMG SRC=\"/digits/4a.gif\"><IMG "
         "SRC=\"/digits/2a.gif\"><IMG SRC=\"/digits/spacea.gif\"> since 07-04-1998"},
        {"x\" onerror=\"y", "<b>&\"x</b>",
         "<IMG SRC=\"x&quot; onerror=&quot;y/spacea.gif\"><IMG "
         "SRC=\"x&quot; onerror=&quot;y/4a.gif\"><IMG SRC=\"x&quot; onerror=&quot;y/2a.gif\"><IMG "
         "SRC=\"x&quot; onerror=&quot;y/spacea.gif\"> since &lt;b&gt;&amp;&quot;x&lt;/b&gt;"},
    };
    for (const Case& c : cases) {
        TestSite site;
        WriteFileBytes(
            site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") + "\nGIFPath=" + c.gifPath);
        WriteFileBytes(site.data, Record("HOME", 41, c.since));
        const RunResult run = site.Run(WICKERBELL_BINARY, {"/d", "home"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with(c.counterText)) << run.out;
    }
}

}  // namespace
}  // namespace wickerbell
