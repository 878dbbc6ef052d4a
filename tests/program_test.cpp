// The built program as a web server runs it: a real settings file, a real data folder, the
// exact bytes on standard output and in counter.dat.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/text.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::kRunDay;
using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::RunSetup;
using testing::TempDir;
using testing::WriteFileBytes;

const std::string kHead =
    "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">"
    "\n<META name=\"description\" content=\"" WICKERBELL_HOMEPAGE_URL "\">\n";
const std::string kOld = "07-04-1998";

std::string Img(const std::string& file) {
    return "<IMG SRC=\"/digits/" + file + "\">";
}
// The counter run with an argument text, as a server-side include gives it.
struct Site : testing::TestSite {
    using TestSite::TestSite;
    RunResult Run(const std::string& argumentText, RunSetup setup = {},
                  const char* binary = WICKERBELL_BINARY) const {
        return TestSite::Run(binary, testing::Words(argumentText), std::move(setup));
    }
};

struct RunCase {
    const char* arguments;
    std::string fileBefore;
    std::string counterText;  // what follows the description tags
    std::string fileAfter;
    friend void PrintTo(const RunCase& c, std::ostream* os) { *os << '"' << c.arguments << '"'; }
};

class CounterRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(CounterRunTest, WritesTheFragmentAndTheRecord) {
    const RunCase& c = GetParam();
    Site site;
    WriteFileBytes(site.data, c.fileBefore);
    testing::RunDays days;
    const RunResult run = site.Run(c.arguments);
    days.Ended();
    EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
    EXPECT_EQ(run.out, days.Expected(kHead + c.counterText, run.out)) << c.arguments;
    const std::string file = ReadFileBytes(site.data);
    EXPECT_EQ(file, days.Expected(c.fileAfter, file)) << c.arguments;
}

const std::string kHome41 = Record("HOME", 41, "07-04-1998");

INSTANTIATE_TEST_SUITE_P(
    Cases, CounterRunTest,
    ::testing::Values(
        RunCase{"home", kHome41,
                Img("spacea.gif") + Img("4a.gif") + Img("2a.gif") + Img("spacea.gif"),
                Record("HOME", 42, kOld)},
        RunCase{"/d home", kHome41,
                Img("spacea.gif") + Img("4a.gif") + Img("2a.gif") + Img("spacea.gif") + " since " +
                    kOld,
                Record("HOME", 42, kOld)},
        RunCase{"/d /t home", kHome41, "42 since " + kOld, Record("HOME", 42, kOld)},
        RunCase{"home /s", kHome41, "", Record("HOME", 42, kOld)},
        RunCase{"/i /t HoMe", kHome41, "41", kHome41},
        RunCase{"/r /t /d home", kHome41, "1 since " + kRunDay, Record("HOME", 1, kRunDay)},
        RunCase{"/c /t /d home", kHome41, "1 since " + kRunDay, Record("HOME", 1, kRunDay)},
        RunCase{"/r /i /t home", kHome41, "0", Record("HOME", 0, kRunDay)},
        RunCase{"/t new page", kHome41, "1", kHome41 + Record("NEW PAGE", 1, kRunDay)},
        RunCase{"/i /t /d new", "", "0 since " + kRunDay, Record("NEW", 0, kRunDay)},
        RunCase{"/t /c /r home", kHome41, "1", kHome41 + Record("/R HOME", 1, kRunDay)},
        RunCase{"/t home", Record("HOMEPAGE", 7, kOld), "1",
                Record("HOMEPAGE", 7, kOld) + Record("HOME", 1, kRunDay)}));

// MetaTags=off leaves out the two description lines and nothing else, through the per-view
// program and the CGI entry alike; without it (or with any other value) the fragment is as
// it always was.
TEST(CounterProgram, MetaTagsOffLeavesOutTheDescriptionLines) {
    const struct {
        const char* setting;    // the line added to the settings
        const char* arguments;  // /d: the date after the count; /s: no count at all
        const char* golden;     // under tests/golden/fragment/
    } cases[] = {
        {"", "/d home", "tags-42-since.html"},
        {"MetaTags=on\n", "/d home", "tags-42-since.html"},
        {"MetaTags=no\n", "/d home", "tags-42-since.html"},
        {"MetaTags=off\n", "/d home", "no-tags-42-since.html"},
        {"MetaTags = OFF \n", "/d home", "no-tags-42-since.html"},
        {"", "/s home", "tags-hidden.html"},
        {"MetaTags=off\n", "/s home", "no-tags-hidden.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + c.arguments);
        const std::string golden =
            ReadFileBytes(std::string(WICKERBELL_TEST_DIR) + "/golden/fragment/" + c.golden);
        ASSERT_FALSE(golden.empty());
        Site site;
        WriteFileBytes(site.ini, ReadFileBytes(site.ini) + c.setting);
        WriteFileBytes(site.data, kHome41);
        const RunResult run = site.Run(c.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, golden);
        EXPECT_EQ(run.err, "");

        WriteFileBytes(site.data, kHome41);
        std::string query = c.arguments;
        std::replace(query.begin(), query.end(), ' ', '+');
        RunSetup setup;
        setup.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=" + query};
        const RunResult cgi = site.TestSite::Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_EQ(cgi.status, 0) << cgi.err;
        const auto body = cgi.out.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << cgi.out;
        EXPECT_EQ(cgi.out.substr(body + 4), golden);
        EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
    }
}

TEST(CounterProgram, WithoutADataPathWritesTheSettingsMessage) {
    for (const std::string settings :
         {"[Wickerbell]\nGIFPath=/digits\n", "[Wickerbell]\nDataPath=   \n",
          "[Other]\nDataPath=/tmp\n"}) {
        Site site(settings);
        const RunResult run = site.Run("/d home");
        EXPECT_EQ(run.out, "No valid Wickerbell.INI file!") << settings;
        EXPECT_EQ(run.status, 2) << settings;
        EXPECT_FALSE(std::filesystem::exists(site.data)) << settings;
    }
    Site missing;
    std::filesystem::remove(missing.ini);
    EXPECT_EQ(missing.Run("home").out, "No valid Wickerbell.INI file!");
}

TEST(CounterProgram, NormalisesBothFolders) {
    const testing::RunDays days;
    Site site;
    for (const std::string& dataPath :
         {site.dir.File("data"), "  " + site.dir.File("data") + "/  "}) {
        for (const auto& [gifPath, prefix] : std::vector<std::pair<std::string, std::string>>{
                 {"", "/"}, {"digits", "digits/"}, {" /digits/ ", "/digits/"}}) {
            WriteFileBytes(site.ini,
                           "[Wickerbell]\nDataPath=" + dataPath + "\nGIFPath=" + gifPath + "\n");
            const RunResult run = site.Run("home");
            EXPECT_TRUE(run.out.ends_with("<IMG SRC=\"" + prefix + "spacea.gif\">")) << run.out;
        }
    }
    const std::string file = ReadFileBytes(site.data);
    EXPECT_EQ(file, days.Expected(Record("HOME", 6, kRunDay), file));
}

TEST(CounterProgram, WithoutANameWritesNothing) {
    Site site;
    for (const char* arguments : {"", "/s /d", "   "}) {
        const RunResult run = site.Run(arguments);
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_EQ(run.status, 3) << arguments;
    }
    EXPECT_FALSE(std::filesystem::exists(site.data));
}

// A name with control bytes would be damage that check reports and a line that export writes
// and import refuses: a page view makes no counter of it (the one rule of the admin tool), says
// why in one log line, and writes nothing. A counter that has such a name already counts on.
TEST(CounterProgram, MakesNoCounterOfANameWithControlBytes) {
    for (const std::string name : {"a\nb", "tab\there", "\x1B[31mred", "del\x7F", "\x01"}) {
        const std::string printable = EscapeControlBytes(name);
        Site site;
        const RunResult run = site.TestSite::Run(WICKERBELL_BINARY, {"/t", name});
        EXPECT_EQ(run.status, 4) << printable;
        EXPECT_EQ(run.out, "No such Wickerbell counter!") << printable;
        EXPECT_NE(run.err.find("refused to create the counter"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("holds control bytes"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.find('\x1B'), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(site.data)) << printable;
        EXPECT_FALSE(std::filesystem::exists(site.dir.File("data/history.dat"))) << printable;

        const std::string before = Record("HOME", 3, kOld) + Record(AsciiUpper(name), 5, kOld);
        WriteFileBytes(site.data, before);
        const RunResult counted = site.TestSite::Run(WICKERBELL_BINARY, {"/t", name});
        EXPECT_EQ(counted.status, 0) << printable << ": " << counted.err;
        EXPECT_TRUE(counted.out.ends_with(">\n6")) << printable << ": " << counted.out;
        EXPECT_EQ(ReadFileBytes(site.data),
                  Record("HOME", 3, kOld) + Record(AsciiUpper(name), 6, kOld))
            << printable;
    }
}

TEST(CounterProgram, ReportsADataFileItCannotUse) {
    Site site;
    std::filesystem::remove(site.dir.File("data"));
    RunResult run = site.Run("home");
    EXPECT_EQ(run.out, "No usable counter.dat file!");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(site.data + ": open: No such file or directory"), std::string::npos)
        << run.err;

    std::filesystem::create_directories(site.data);  // a folder where the file should be
    run = site.Run("home");
    EXPECT_EQ(run.out, "No usable counter.dat file!");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find(site.dir.path()), std::string::npos);
}

TEST(CounterProgram, AFullDiskLeavesNoPartialRecord) {
    Site site;
    const std::string before = Record("A", 1, kOld) + Record("B", 2, kOld);
    WriteFileBytes(site.data, before);
    RunSetup setup;
    setup.fileSizeLimit = before.size() + 10;  // room for 10 bytes of a new record only
    const RunResult run = site.Run("new", setup);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "No usable counter.dat file!");
    EXPECT_NE(run.err.find(site.data + ": write: "), std::string::npos) << run.err;
    EXPECT_EQ(ReadFileBytes(site.data), before);
    // An existing counter still counts within the limit.
    EXPECT_EQ(site.Run("/t b", setup).out, kHead + "3");
}

TEST(CounterProgram, ATornTailIsReportedOnceAndOverwritten) {
    const testing::RunDays days;
    Site site;
    WriteFileBytes(site.data, Record("A", 1, kOld) + "TORN");
    const RunResult run = site.Run("/t b");
    EXPECT_EQ(run.out, kHead + "1");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("not a multiple of 64"), std::string::npos);
    const std::string file = ReadFileBytes(site.data);
    EXPECT_EQ(file, days.Expected(Record("A", 1, kOld) + Record("B", 1, kRunDay), file));
}

TEST(CounterProgram, ClosedStandardOutputStillCounts) {
    const testing::RunDays days;
    Site site;
    RunSetup setup;
    setup.closeStandardOutput = true;
    EXPECT_EQ(site.Run("home", setup).status, 0);
    const std::string file = ReadFileBytes(site.data);
    EXPECT_EQ(file, days.Expected(Record("HOME", 1, kRunDay), file));
}

// Runs whose memory is mostly large pieces: a settings file of 200 KiB, a data file of 5,000
// records and, for the counter, a request body of 300 KiB, with small pieces made before and
// after them. The answer and the file are the same as for a small site.
TEST(CounterProgram, LargeSettingsBodyAndDataFileChangeNothingInTheAnswer) {
    const testing::RunDays days;
    std::string padding;
    while (padding.size() < 200 * 1024) padding += "; a comment line the settings reader skips\n";
    Site site;
    WriteFileBytes(site.ini, "[Other]\n" + padding + "[Wickerbell]\nDataPath=" +
                                 site.dir.File("data") + "\nGIFPath=/digits\n");
    std::string file;
    for (int i = 0; i < 5000; ++i) file += Record("PAGE " + std::to_string(i), i, kOld);
    WriteFileBytes(site.data, file);
    RunSetup setup;
    setup.input = "x=" + std::string(300 * 1024, 'y');
    setup.environment = {"CONTENT_LENGTH=" + std::to_string(setup.input.size()),
                         "REQUEST_METHOD=POST"};
    const RunResult run = site.Run("/t page 4999", setup);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kHead + "5000");
    RunSetup get;
    get.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=/t+page+4999"};
    const RunResult cgi = site.Run("", get, WICKERBELL_CGI_BINARY);
    EXPECT_EQ(cgi.status, 0) << cgi.err;
    EXPECT_TRUE(cgi.out.ends_with("\r\n\r\n" + kHead + "5001")) << cgi.out;
    file.replace(4999 * 64, 64, Record("PAGE 4999", 5001, kOld));
    const std::string after = ReadFileBytes(site.data);
    EXPECT_EQ(after, days.Expected(file, after));
}

// A request body is taken in before anything is written, whatever the counter then does, and
// a strange CONTENT_LENGTH reads no body: the counter's output stays the same.
TEST(CounterProgram, TakesInTheRequestWithoutChangingItsOutput) {
    struct Case {
        const char* contentLength;
        long long consumed;
    };
    const std::string body = "name=wicker+bell&x=%41";
    const Case cases[] = {{"22", 22}, {"10", 10}, {"500", 22}, {"0", 0},
                          {"-1", 0},  {"abc", 0}, {" 22", 0},  {"99999999999999999999999", 22}};
    Site site;
    int hits = 0;
    for (const Case& c : cases) {
        RunSetup setup;
        setup.environment = {std::string("CONTENT_LENGTH=") + c.contentLength,
                             "REQUEST_METHOD=POST", "QUERY_STRING=/s"};
        setup.input = body;
        const RunResult run = site.Run("/t home", setup);
        EXPECT_EQ(run.status, 0) << c.contentLength << run.err;
        EXPECT_EQ(run.out, kHead + std::to_string(++hits)) << c.contentLength;
        EXPECT_EQ(run.inputConsumed, c.consumed) << c.contentLength;
    }
    // Names that only start like CONTENT_LENGTH are passed over; of two entries the first
    // counts, as for getenv.
    RunSetup twice;
    twice.environment = {"CONTENT_LENGTHS=5", "CONTENT_LENGT=5",       "CONTENT_LENGTH=22",
                         "CONTENT_LENGTH=3",  "QUERY_STRINGS=/r home", "QUERY_STRING=/t home"};
    twice.input = body;
    const RunResult run = site.Run("/t home", twice);
    EXPECT_EQ(run.inputConsumed, 22);
    EXPECT_EQ(run.out, kHead + std::to_string(++hits));
    // Also on runs that end with the settings message or with no name.
    RunSetup setup;
    setup.environment = {"CONTENT_LENGTH=22"};
    setup.input = body;
    EXPECT_EQ(site.Run("", setup).inputConsumed, 22);
    Site unset("[Wickerbell]\n");
    EXPECT_EQ(unset.Run("home", setup).inputConsumed, 22);
}

struct CgiCase {
    const char* arguments;
    const char* query;
    int status;
    std::string statusLine;  // before the headers; none for 200
    std::string body;        // after the headers
    std::string fileAfter;
    friend void PrintTo(const CgiCase& c, std::ostream* os) {
        *os << '"' << c.arguments << "\" ?" << c.query;
    }
};

const std::string kForbidden = "Status: 403 Forbidden\r\n";
const std::string kNotFound = "Status: 404 Not Found\r\n";

class CgiEntryTest : public ::testing::TestWithParam<CgiCase> {};

// wickerbell.cgi: headers first; the argument text from the arguments or, without any, from the
// query; no resets and no new counters, since anyone can type a query.
TEST_P(CgiEntryTest, AnswersWithHeadersAndRefusesWhatTheWebMayNotDo) {
    const CgiCase& c = GetParam();
    Site site;
    WriteFileBytes(site.data, kHome41);
    RunSetup setup;
    setup.environment = {std::string("QUERY_STRING=") + c.query, "REQUEST_METHOD=GET"};
    const RunResult run = site.Run(c.arguments, setup, WICKERBELL_CGI_BINARY);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.statusLine +
                           "Content-Type: text/html\r\n"
                           "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n\r\n" +
                           c.body);
    EXPECT_EQ(ReadFileBytes(site.data), c.fileAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CgiEntryTest,
    ::testing::Values(
        CgiCase{"/t home", "", 0, "", kHead + "42", Record("HOME", 42, kOld)},
        CgiCase{"", "/t+home", 0, "", kHead + "42", Record("HOME", 42, kOld)},
        CgiCase{"", "%2Fd+%2Ft+Home", 0, "", kHead + "42 since " + kOld, Record("HOME", 42, kOld)},
        CgiCase{"", "/i+/t+home", 0, "", kHead + "41", kHome41},
        CgiCase{"/t home", "/r+home", 0, "", kHead + "42", Record("HOME", 42, kOld)},
        CgiCase{"", "/r+home", 4, kForbidden, "Counters are not reset from the web!", kHome41},
        CgiCase{"", "%2Fc+home", 4, kForbidden, "Counters are not reset from the web!", kHome41},
        CgiCase{"/C home", "", 4, kForbidden, "Counters are not reset from the web!", kHome41},
        CgiCase{"", "/t+newpage", 4, kNotFound, "No such Wickerbell counter!", kHome41},
        CgiCase{"", "", 3, "Status: 400 Bad Request\r\n", "", kHome41}));

// Many runs at the same moment, as a busy page makes them: no hit may be lost, and a new
// counter created by several runs at once must appear once.
TEST(CounterProgram, SimultaneousRunsLoseNoHit) {
    const testing::RunDays days;
    Site site;
    std::string before;
    for (int i = 0; i < 2000; ++i) before += Record("PAGE" + std::to_string(i), 0, kOld);
    WriteFileBytes(site.data, before);
    constexpr int kProcesses = 16;
    constexpr int kHitsEach = 25;
    std::vector<pid_t> workers;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool allOk = true;
            for (int h = 0; h < kHitsEach; ++h) {
                allOk = site.Run("busy").status == 0 && allOk;
                allOk = site.Run("page1999").status == 0 && allOk;
            }
            ::_exit(allOk ? 0 : 1);
        }
        workers.push_back(pid);
    }
    for (const pid_t pid : workers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string after = ReadFileBytes(site.data);
    ASSERT_EQ(after.size(), before.size() + 64);
    EXPECT_EQ(after.substr(1999 * 64, 64), Record("PAGE1999", kProcesses * kHitsEach, kOld));
    EXPECT_EQ(
        after.substr(2000 * 64),
        days.Expected(Record("BUSY", kProcesses * kHitsEach, kRunDay), after.substr(2000 * 64)));
}

}  // namespace
}  // namespace wickerbell
