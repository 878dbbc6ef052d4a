// wickerbell-admin as a site owner runs it: small data-file fixtures, the exact output and the
// exact bytes of the file afterwards.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "datafile/locked_file.h"
#include "datafile/replacement.h"
#include "platform/text.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::kRunDay;
using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";
// Record builds the stored bytes of one counter; kHome and kShop are the two counters most cases
// start from, and kSite joins them in file order, HOME first.
const std::string kHome = Record("HOME", 41, kOld);
const std::string kShop = Record("SHOP", 7, "01-02-2003");
const std::string kSite = kHome + kShop;

// Splits a command line on spaces much as a shell would for these tests: a single quote toggles
// quoting and is itself dropped, so "show ' home '" gives {"show", " home "}. There is no escape
// character, and an empty word is not kept, so "delete ''" yields only {"delete"} and checks the
// same thing as a bare "delete".
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (const char c : text) {
        if (c == '\'') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no trailing space to flush it, so it is pushed here.
    if (!word.empty()) words.push_back(word);
    return words;
}

// Builds a run setup whose only change is WICKERBELL_INI, for runs that find the data file through
// the settings instead of --data.
testing::RunSetup Settings(const std::string& iniPath) {
    testing::RunSetup setup;
    setup.environment.push_back("WICKERBELL_INI=" + iniPath);
    return setup;
}

// Runs the admin tool with --data and the path first and the split words after them, with a
// default run setup.
RunResult Admin(const std::string& dataPath, const std::string& arguments) {
    std::vector<std::string> words{"--data", dataPath};
    for (std::string& word : Split(arguments)) words.push_back(std::move(word));
    return RunProgram(WICKERBELL_ADMIN_BINARY, words, {});
}

// One table row: the command, the data file's bytes before, the expected exit status, the exact
// standard output and the file's exact bytes afterwards.
struct AdminCase {
    const char* arguments;
    std::string fileBefore;
    int status;
    std::string out;
    std::string fileAfter;
    // Gives gtest a readable name for a failing row, with control bytes in the arguments escaped
    // so the report stays on one line.
    friend void PrintTo(const AdminCase& c, std::ostream* os) {
        *os << '"' << EscapeControlBytes(c.arguments) << '"';
    }
};

class AdminRunTest : public ::testing::TestWithParam<AdminCase> {};

// Each row runs in a fresh temporary folder whose counter.dat holds fileBefore; an empty
// fileBefore still creates an empty file, unlike the missing-file cases further down.
TEST_P(AdminRunTest, GivesTheExactOutputAndFile) {
    const AdminCase& c = GetParam();
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, c.fileBefore);
    // The run is bracketed between the construction of days and Ended, and Expected takes the
    // actual text alongside the expectation; rows whose output or file hold kRunDay depend on
    // this.
    testing::RunDays days;
    const RunResult run = Admin(data, c.arguments);
    days.Ended();
    // stderr is attached so that a wrong status shows the tool's own message.
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, days.Expected(c.out, run.out));
    const std::string file = ReadFileBytes(data);
    EXPECT_EQ(file, days.Expected(c.fileAfter, file));
    // A failure writes exactly one line to stderr, whatever its status.
    if (c.status != 0) {
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// Statuses here: 0 success, 2 a bad command, option, count, date or name, 3 a missing counter or a
// rename onto a taken name. Names are trimmed and upper-cased, so ' home ' finds HOME. The table
// widens to fit: with NAME, NEW and 2147483647, the name column is 4 + 2 = 6 wide and hits are
// right-aligned to 10, so eight spaces separate NAME from HITS. set on a file with a 4-byte torn
// tail drops the tail before appending.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdminRunTest,
    ::testing::Values(
        AdminCase{"list", kSite, 0,
                  "NAME  HITS  SINCE\n"
                  "HOME    41  07-04-1998\n"
                  "SHOP     7  01-02-2003\n",
                  kSite},
        AdminCase{"list", "", 0, "NAME  HITS  SINCE\n", ""},
        AdminCase{"list --csv", Record("A, \"B\"", 1, kOld) + kShop, 0,
                  "name,hits,since\n\"A, \"\"B\"\"\",1,07-04-1998\nSHOP,7,01-02-2003\n",
                  Record("A, \"B\"", 1, kOld) + kShop},
        AdminCase{"list --json", Record("CAF\xC9 \"X\"", -2, kOld), 0,
                  "[\n  {\"name\": \"CAF\\u00C9 \\\"X\\\"\", \"hits\": -2, \"since\": "
                  "\"07-04-1998\"}\n]\n",
                  Record("CAF\xC9 \"X\"", -2, kOld)},
        AdminCase{"show ' home '", kSite, 0, "NAME  HITS  SINCE\nHOME    41  07-04-1998\n", kSite},
        AdminCase{"show nobody", kSite, 3, "", kSite},
        AdminCase{"set home 1000", kSite, 0, "NAME  HITS  SINCE\nHOME  1000  07-04-1998\n",
                  Record("HOME", 1000, kOld) + kShop},
        AdminCase{"set 'new page' 5 --since 02-29-2024", kSite, 0,
                  "NAME      HITS  SINCE\nNEW PAGE     5  02-29-2024\n",
                  kSite + Record("NEW PAGE", 5, "02-29-2024")},
        AdminCase{"set new 2147483647", kHome + "TORN", 0,
                  "NAME        HITS  SINCE\nNEW   2147483647  " + kRunDay + "\n",
                  kHome + Record("NEW", 2147483647, kRunDay)},
        AdminCase{"set home 2147483648", kSite, 2, "", kSite},
        AdminCase{"set home -1", kSite, 2, "", kSite},
        AdminCase{"set home 12x", kSite, 2, "", kSite},
        AdminCase{"set home 5 --since 02-29-2023", kSite, 2, "", kSite},
        AdminCase{"set home 5 --since 2024-01-01", kSite, 2, "", kSite},
        AdminCase{"reset shop", kSite, 0, "NAME  HITS  SINCE\nSHOP     0  " + kRunDay + "\n",
                  kHome + Record("SHOP", 0, kRunDay)},
        AdminCase{"reset nobody", kSite, 3, "", kSite},
        AdminCase{"rename home start", kSite, 0, "NAME   HITS  SINCE\nSTART    41  07-04-1998\n",
                  Record("START", 41, kOld) + kShop},
        AdminCase{"rename home shop", kSite, 3, "", kSite},
        AdminCase{"rename nobody x", kSite, 3, "", kSite},
        AdminCase{"frobnicate", kSite, 2, "", kSite},
        AdminCase{"list --bogus", kSite, 2, "", kSite}, AdminCase{"set home", kSite, 2, "", kSite},
        AdminCase{"reset home --json", kSite, 2, "", kSite},
        AdminCase{"check", kSite, 0, "no damage found in 2 records\n", kSite},
        AdminCase{"check", kHome, 0, "no damage found in 1 record\n", kHome},
        // A name check would call damage is never stored; renaming mends one already there.
        AdminCase{"set 'tab\there' 1", kSite, 2, "", kSite},
        AdminCase{"set 'del\x7F' 1 --since 02-29-2024", kSite, 2, "", kSite},
        AdminCase{"set 'home\n' 1", kSite, 2, "", kSite},
        AdminCase{"rename home 'red\x1B[31m'", kSite, 2, "", kSite},
        AdminCase{"rename 'sh\top' shop", kHome + Record("SH\tOP", 7, kOld), 0,
                  "NAME  HITS  SINCE\nSHOP     7  07-04-1998\n", kHome + Record("SHOP", 7, kOld)},
        // delete takes the counter out whole; the others keep their order.
        AdminCase{"delete ' home '", kSite + Record("LAST", 1, kOld), 0, "deleted HOME (41 hits)\n",
                  kShop + Record("LAST", 1, kOld)},
        AdminCase{"delete shop", kSite, 0, "deleted SHOP (7 hits)\n", kHome},
        AdminCase{"delete last", kSite + Record("LAST", 1, kOld), 0, "deleted LAST (1 hit)\n",
                  kSite},
        AdminCase{"delete nobody", kSite, 3, "", kSite}, AdminCase{"delete", kSite, 2, "", kSite},
        AdminCase{"delete ''", kSite, 2, "", kSite},
        // Of two records of one name, the first (the one that counts) goes; the second counts on.
        AdminCase{"delete home", kSite + Record("HOME", 2, kOld), 0, "deleted HOME (41 hits)\n",
                  kShop + Record("HOME", 2, kOld)},
        AdminCase{"delete home --csv", kSite, 2, "", kSite}));

// The refusal names the name, escaped so that the log line stays one line and shows no
// terminal escape; the data file is not even created.
TEST(AdminTool, RefusesControlBytesInNewNamesNamingThem) {
    // Each case gives raw arguments, bypassing Split so that a tab, CR LF or escape byte reaches
    // the tool unchanged, plus a fragment its stderr must hold: the name upper-cased, with each
    // control byte shown as \xNN in upper-case hex.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"set", "tab\there", "1"}, "the name \"TAB\\x09HERE\" holds control bytes"},
        {{"set", "\x1B]0;title\x07", "1"}, "the name \"\\x1B]0;TITLE\\x07\" holds control bytes"},
        {{"rename", "home", "line\r\nend"}, "the name \"LINE\\x0D\\x0AEND\" holds control bytes"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string data = dir.File("counter.dat");
        // Only rename needs an existing counter; for set the data file is left absent, so the test
        // can show that the refusal creates none.
        if (c.arguments[0] == "rename") WriteFileBytes(data, kSite);
        std::vector<std::string> words{"--data", data};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        const RunResult run = RunProgram(WICKERBELL_ADMIN_BINARY, words, {});
        EXPECT_EQ(run.status, 2) << c.error;
        // The message is matched as a fragment of the stderr line, not as the whole line.
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // No raw ESC byte reaches stderr, so the escape sequence in the second case cannot act on
        // a terminal.
        EXPECT_EQ(run.err.find('\x1B'), std::string::npos) << run.err;
        // The file exists afterwards just when the case wrote it beforehand, and then with its
        // bytes unchanged.
        EXPECT_EQ(std::filesystem::exists(data), c.arguments[0] == "rename");
        if (c.arguments[0] == "rename") {
            EXPECT_EQ(ReadFileBytes(data), kSite);
        }
    }
}

// A new site has no data file until its first hit: the tool sees a site with no counters and
// creates no file; only a folder that is not there is an error.
TEST(AdminTool, ANewSiteHasNoCountersAndNoFileIsCreated) {
    // days is built before any run so the last check can settle the date that set gives a new
    // counter.
    const testing::RunDays days;
    TempDir dir;
    const struct {
        const char* command;
        int status;
        std::string out;
        std::string error;
    } cases[] = {
        {"list", 0, "NAME  HITS  SINCE\n", ""},
        {"list --csv", 0, "name,hits,since\n", ""},
        {"list --json", 0, "[]\n", ""},
        {"export", 0, "name,hits,since\n", ""},
        {"check", 0, "no damage found in 0 records\n", ""},
        {"repair", 0, "nothing to repair\n", ""},
        {"show home", 3, "", "no counter named HOME"},
        {"reset home", 3, "", "no counter named HOME"},
        {"rename home start", 3, "", "no counter named HOME"},
        {"delete home", 3, "", "no counter named HOME"},
        {"history home", 3, "", "no counter named HOME"},
        {"export --history", 0, "name,date,views\n", ""},
    };
    // Every command runs against a missing counter.dat in an existing folder: reading commands see
    // an empty site, commands that need a named counter get status 3, and none of them creates the
    // file.
    for (const auto& c : cases) {
        const RunResult run = Admin(dir.File("counter.dat"), c.command);
        EXPECT_EQ(run.status, c.status) << c.command << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.command;
        // An empty error fragment matches any stderr, so the rows with "" check only status and
        // output.
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.command << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("counter.dat"))) << c.command;
    }
    // A folder that is not there is a wrong path, for every command alike: not a site without
    // counters (once "no counter named HOME", status 3, from reset, rename, delete and history).
    for (const char* command :
         {"list", "list --csv", "list --json", "show home", "set home 3", "reset home",
          "rename home start", "delete home", "import -", "import --history -", "history home",
          "export", "export --history", "check", "repair"}) {
        // "nowhere" is a folder that does not exist; every command fails with status 4 and the
        // open error, with nothing on standard output.
        const RunResult run = Admin(dir.File("nowhere/counter.dat"), command);
        EXPECT_EQ(run.status, 4) << command;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_NE(run.err.find("counter.dat: open: No such file or directory"), std::string::npos)
            << command << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1)
            << command << ": " << run.err;
        // Nor is the missing folder made.
        EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere"))) << command;
    }
    // set then creates the data file that the commands above did not, holding the one new record
    // dated the day of the run.
    EXPECT_EQ(Admin(dir.File("counter.dat"), "set home 3").status, 0);
    EXPECT_EQ(ReadFileBytes(dir.File("counter.dat")),
              days.Expected(Record("HOME", 3, kRunDay), ReadFileBytes(dir.File("counter.dat"))));
}

// "-" is standard input, for both imports: a container without a shell is fed that way
// (podman exec -i NAME wickerbell-admin import - < counts.csv). Its problems name it so.
TEST(AdminTool, ImportsFromStandardInput) {
    // Runs the tool with --data, the import command and the given arguments, feeding input on
    // standard input through the run setup.
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kSite);
    const auto import = [&](std::vector<std::string> arguments, const std::string& input) {
        std::vector<std::string> words{"--data", data, "import"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        testing::RunSetup setup;
        setup.input = input;
        return RunProgram(WICKERBELL_ADMIN_BINARY, words, setup);
    };
    // A byte-order mark before the header, a row without a date that keeps HOME's date, and a new
    // counter with its own date: one added, one changed, with the new one appended after the
    // existing records.
    RunResult run = import({"-"}, "\xEF\xBB\xBFname,hits,since\nhome,5\nnew,2,03-04-2061\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 2 rows: 1 counter added, 1 changed\n");
    const std::string imported = Record("HOME", 5, kOld) + kShop + Record("NEW", 2, "03-04-2061");
    EXPECT_EQ(ReadFileBytes(data), imported);

    // The second row is bad, so the whole import fails and the first row's change to HOME is not
    // written either; the error names "standard input" and the line.
    run = import({"-"}, "home,1\nshop,x\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("standard input: line 2: count \"x\""), std::string::npos) << run.err;
    EXPECT_EQ(ReadFileBytes(data), imported);

    // History rows take a day (yyyy-mm-dd) or a month (yyyy-mm); the summary counts rows and
    // distinct counters, with singular forms for one.
    run = import({"--history", "-"}, "name,date,views\nnew,2061-03-04,3\nhome,2061-03,9\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 2 days and months of 2 counters\n");
    run = import({"--history", "-"}, "new,2061-03-05,1\n");
    EXPECT_EQ(run.out, "imported 1 day or month of 1 counter\n");
    // export --history lists counters in file order, HOME before NEW although NEW was imported
    // first, and each counter's dates in order.
    EXPECT_EQ(Admin(data, "export --history").out,
              "name,date,views\nHOME,2061-03,9\nNEW,2061-03-04,3\nNEW,2061-03-05,1\n");
    // February 30 is refused as a date that does not exist.
    run = import({"--history", "-"}, "new,2061-02-30,1\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("standard input: line 1: date \"2061-02-30\""), std::string::npos)
        << run.err;

    // A file named "-" is still one: ./-
    WriteFileBytes(dir.File("-"), "shop,70\n");
    // The shell changes into dir.path(), passed as $0, then execs the tool with the remaining
    // words, so "./-" names the file called "-" in that folder.
    run = RunProgram("/bin/sh",
                     {"-c", "cd \"$0\" && exec \"$@\"", dir.path(), WICKERBELL_ADMIN_BINARY,
                      "--data", data, "import", "./-"},
                     {});
    EXPECT_EQ(run.status, 0) << run.err;
    // Only SHOP's count changes; its date and the other records are kept.
    EXPECT_EQ(ReadFileBytes(data), Record("HOME", 5, kOld) + Record("SHOP", 70, "01-02-2003") +
                                       Record("NEW", 2, "03-04-2061"));
}

// export --history and history NAME read counter.dat a block (4,096 records) at a time and
// only the places of each block: days in every block, at both ends of a block, come out in
// file order; a place another counter's name holds is not shown.
TEST(AdminTool, ReadsTheDaysOfEveryBlock) {
    // 9,000 records fill two whole blocks of 4,096 (P0 to P4095 and P4096 to P8191) and part of a
    // third (P8192 to P8999).
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    std::string records;
    for (int i = 0; i < 9000; ++i) records += Record("P" + std::to_string(i), i, kOld);
    WriteFileBytes(data, records);
    // The days are given out of order and sit at each block's first and last record, plus P4160
    // inside the second block and one month entry for P4096.
    const std::string days =
        "P8999,2061-03-04,1\nP0,2061-03-04,2\nP4095,2061-03-04,3\nP4096,2061-02,4\n"
        "P4160,2061-03-05,5\nP8191,2061-03-04,6\nP8192,2061-03-04,7\n";
    WriteFileBytes(dir.File("days.csv"), days);
    RunResult run = Admin(data, "import --history " + dir.File("days.csv"));
    ASSERT_EQ(run.status, 0) << run.err;
    run = Admin(data, "export --history");
    EXPECT_EQ(run.status, 0) << run.err;
    // The output follows the file order of the counters, not the order the CSV gave.
    EXPECT_EQ(run.out,
              "name,date,views\nP0,2061-03-04,2\nP4095,2061-03-04,3\nP4096,2061-02,4\n"
              "P4160,2061-03-05,5\nP8191,2061-03-04,6\nP8192,2061-03-04,7\nP8999,2061-03-04,1\n");
    // Names are matched without regard to case; P9000 is one past the last record, so it gets
    // status 3.
    EXPECT_EQ(Admin(data, "history p8999 --csv --days 1").status, 0);
    EXPECT_EQ(Admin(data, "history p9000").status, 3);
    // P4160's place named as another counter's: its days are not P4160's.
    std::string history = ReadFileBytes(dir.File("history.dat"));
    // Five bytes are overwritten at 4096 × 4161, where the test expects the name of P4160's place
    // to begin in history.dat.
    history.replace(4096 * 4161, 5, "P4161");
    WriteFileBytes(dir.File("history.dat"), history);
    run = Admin(data, "export --history");
    // Neither name is shown: P4160 no longer owns its place and P4161 has no days there.
    EXPECT_EQ(run.out.find("P4160,"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("P4161,"), std::string::npos) << run.out;
    // The export still goes on past the damaged place to the third block.
    EXPECT_NE(run.out.find("P8999,2061-03-04,1\n"), std::string::npos) << run.out;
}

// With no --data, the tool reads WICKERBELL_INI, takes DataPath as the folder and opens
// counter.dat there.
TEST(AdminTool, FindsTheDataFileThroughTheSettings) {
    TempDir dir;
    WriteFileBytes(dir.File("Wickerbell.INI"), "[Wickerbell]\nDataPath=" + dir.path() + "\n");
    WriteFileBytes(dir.File("counter.dat"), kSite);
    const RunResult run =
        RunProgram(WICKERBELL_ADMIN_BINARY, {"show", "shop"}, Settings(dir.File("Wickerbell.INI")));
    EXPECT_EQ(run.out, "NAME  HITS  SINCE\nSHOP     7  01-02-2003\n");
    // A settings file that does not exist is a usage error, status 2, not the status 4 of a
    // missing data folder.
    const RunResult unset =
        RunProgram(WICKERBELL_ADMIN_BINARY, {"list"}, Settings(dir.File("absent.INI")));
    EXPECT_EQ(unset.status, 2);
}

TEST(AdminTool, ImportsInOnePassOrNotAtAll) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kSite);
    // CR LF line ends, a header in mixed case, an empty line, a comment line and a quoted name
    // with a comma; "shop,8," has an empty date, which keeps SHOP's date just as an absent one
    // does.
    WriteFileBytes(dir.File("good.csv"),
                   "NAME,Hits,since\r\nhome,5000\r\n\r\n# moved from the old counter\r\n"
                   "\"a, b\",12,03-04-2005\r\nshop,8,\r\n");
    RunResult run = Admin(data, "import " + dir.File("good.csv"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 3 rows: 1 counter added, 2 changed\n");
    // The existing records keep their places and the new counter "A, B" is appended after them.
    const std::string imported = Record("HOME", 5000, kOld) + Record("SHOP", 8, "01-02-2003") +
                                 Record("A, B", 12, "03-04-2005");
    EXPECT_EQ(ReadFileBytes(data), imported);

    // The bad files hold a count that is not a number, month 13, a missing count, an unclosed
    // quote and a blank name. Each fails with status 2 naming the file and a line, and the data
    // file keeps the bytes of the last good import.
    for (const char* bad :
         {"home,1\nshop,x\n", "home,1\nshop,1,13-01-2000\n", "home\n", "\"home,1\n", "   ,4\n"}) {
        WriteFileBytes(dir.File("bad.csv"), bad);
        run = Admin(data, "import " + dir.File("bad.csv"));
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_NE(run.err.find("bad.csv: line "), std::string::npos) << run.err;
        EXPECT_EQ(ReadFileBytes(data), imported) << bad;
    }
}

// One import case: a label printed as the case's name, the CSV, the expected status, and one field
// read in two ways depending on that status.
struct CsvCase {
    const char* what;
    std::string csv;
    int status;
    std::string errorOrOut;  // the line named in the error, or the output for status 0
    std::string fileAfter;   // for status 0; on any other status the file is unchanged
    friend void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.what; }
};

class ImportCsvTest : public ::testing::TestWithParam<CsvCase> {};

// Every case starts from kSite; on failure the error must name in.csv and the line, and the data
// file must keep kSite's bytes.
TEST_P(ImportCsvTest, ReadsTheWholeFileOrChangesNothing) {
    const CsvCase& c = GetParam();
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kSite);
    WriteFileBytes(dir.File("in.csv"), c.csv);
    const RunResult run = Admin(data, "import " + dir.File("in.csv"));
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
        EXPECT_EQ(run.out, c.errorOrOut);
        EXPECT_EQ(ReadFileBytes(data), c.fileAfter);
    } else {
        EXPECT_NE(run.err.find("in.csv: " + c.errorOrOut), std::string::npos) << run.err;
        EXPECT_EQ(ReadFileBytes(data), kSite);
    }
}

// kSite after a row that sets HOME to 5 without a date: the result of each accepted case that only
// changes HOME.
const std::string kHome5 = Record("HOME", 5, kOld) + kShop;

// Traced cases: "home,500,01-01-2001" then "HOME,6" leaves HOME at 6 with its old date, since the
// last row wins whole and gave no date; fifty x's then a tab keep only the first 50 bytes, so the
// tab is gone before the control-byte check; and with a quoted line end, the error names the line
// the record starts on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportCsvTest,
    ::testing::Values(
        CsvCase{"our header in any case", "Name,HITS,since\nhome,5\n", 0,
                "imported 1 row: 0 counters added, 1 changed\n", kHome5},
        CsvCase{"a byte-order mark", "\xEF\xBB\xBFhome,5\n", 0,
                "imported 1 row: 0 counters added, 1 changed\n", kHome5},
        CsvCase{"a byte-order mark before the header", "\xEF\xBB\xBFname,hits,since\nhome,5", 0,
                "imported 1 row: 0 counters added, 1 changed\n", kHome5},
        CsvCase{"CR LF, comments, empty lines", "# old counter\r\n\r\nhome,5\r\n\n", 0,
                "imported 1 row: 0 counters added, 1 changed\n", kHome5},
        CsvCase{"quoted comma and quote", "\"a, \"\"c\"\"\",3,01-02-2003\n", 0,
                "imported 1 row: 1 counter added, 0 changed\n",
                kSite + Record("A, \"C\"", 3, "01-02-2003")},
        CsvCase{"a quoted line end in a name", "home,5\n\"a\nb\r\",3\n", 2,
                "line 2: the name \"A\\x0AB\\x0D\" holds control bytes", ""},
        CsvCase{"a NUL in a name", std::string("home,5\nA\0B,1\n", 13), 2,
                "line 2: the name \"A\\x00B\" holds control bytes", ""},
        CsvCase{"an escape sequence in a name", "home,5\n\x1B[2J,1\n", 2,
                "line 2: the name \"\\x1B[2J\" holds control bytes", ""},
        CsvCase{"a tab in a name", "home,5\nta\tb,1,01-02-2003\n", 2,
                "line 2: the name \"TA\\x09B\" holds control bytes", ""},
        CsvCase{"a control byte past the 50 kept is cut off with the rest",
                std::string(50, 'x') + "\t,1,01-02-2003\n", 0,
                "imported 1 row: 1 counter added, 0 changed\n",
                kSite + Record(std::string(50, 'X'), 1, "01-02-2003")},
        CsvCase{"the same name twice: the last line wins", "home,5\nHOME,6,01-01-2001\n", 0,
                "imported 2 rows: 0 counters added, 1 changed\n",
                Record("HOME", 6, "01-01-2001") + kShop},
        CsvCase{"the same name again in a shorter row, without a date",
                "home,500,01-01-2001\nshop,1\nHOME,6\n", 0,
                "imported 3 rows: 0 counters added, 2 changed\n",
                Record("HOME", 6, kOld) + Record("SHOP", 1, "01-02-2003")},
        CsvCase{"a new name three times",
                "new,123,01-01-2001\nnew,7,02-02-2002\nnew,8,03-03-2003\n", 0,
                "imported 3 rows: 1 counter added, 0 changed\n",
                kSite + Record("NEW", 8, "03-03-2003")},
        CsvCase{"a count too large as the first line", "b,2147483648\nhome,5\n", 2, "line 1: ", ""},
        CsvCase{"a negative count as the first line", "n,-1\n", 2, "line 1: ", ""},
        CsvCase{"a header that is not ours", "name,count\nhome,5\n", 2, "line 1: ", ""},
        CsvCase{"a header with blanks", "name, hits, since\nhome,5\n", 2, "line 1: ", ""},
        CsvCase{"one field", "home,5\nshop\n", 2, "line 2: ", ""},
        CsvCase{"four fields", "home,5\nshop,1,01-01-2001,x\n", 2, "line 2: ", ""},
        CsvCase{"a quote left open", "home,5\n\"shop,6\n", 2, "line 2: a quote is not closed", ""},
        CsvCase{"a quote inside a field", "home,5\nsh\"op,6\n", 2, "line 2: ", ""},
        CsvCase{"text after a closing quote", "home,5\n\"shop\"x,6\n", 2, "line 2: ", ""},
        CsvCase{"a lone carriage return", "home,5\rshop,6\n", 2, "line 1: ", ""},
        CsvCase{"a date that does not exist", "home,5,02-30-2024\n", 2, "line 1: ", ""},
        CsvCase{"an empty name", "home,5\n\n  ,4\n", 2, "line 3: the name is empty", ""},
        // No record with a quoted line end is taken (a name may not hold one), so the line a
        // problem names is the one its record starts on.
        CsvCase{"the line of a bad record with a quoted line end", "home,5\n\"a\nb\",x\n", 2,
                "line 2: count \"x\"", ""}));

// No size limit: the last line of a CSV far larger than 64 MiB is read whole.
TEST(AdminTool, ImportsACsvOfAnySize) {
    // days settles the date that the new counter SAME gets.
    const testing::RunDays days;
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kSite);
    std::string csv;
    // 70 << 20 is 73,400,320 bytes (70 MiB) of comment lines, so the one row comes last, past the
    // 64 MiB mark.
    csv.reserve(70 << 20);
    while (csv.size() < (70u << 20)) csv += "# filler filler filler filler filler filler filler\n";
    csv += "same,1234567\n";
    WriteFileBytes(dir.File("big.csv"), csv);
    const RunResult run = Admin(data, "import " + dir.File("big.csv"));
    // The comment lines are skipped however many there are, and the row adds SAME dated the day of
    // the run.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(data),
              days.Expected(kSite + Record("SAME", 1234567, kRunDay), ReadFileBytes(data)));
}

// export writes what import reads: back into an empty folder, the very same bytes.
TEST(AdminTool, ExportImportsBackToTheSameBytes) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    // Names for what a CSV round trip must survive: a comma and quotes, a name of quotes only, a
    // leading # like a comment line, a leading dash, bytes above 0x7F, the full 50 bytes, and
    // NAME, which must not be taken for a header past the first line.
    const std::string file = Record("HOME", 41, kOld) + Record("A, \"QUOTED\"", 0, "01-02-2003") +
                             Record("\"\"", 7, "12-31-1999") + Record("#HASH", 1, kOld) +
                             Record("-DASH", 2147483647, kOld) +
                             Record("CAF\xC9 \xE2\x82\xAC", 3, kOld) +
                             Record(std::string(50, 'L'), 4, kOld) + Record("NAME", 5, kOld);
    WriteFileBytes(data, file);
    const RunResult exported = Admin(data, "export");
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The header "name,hits,since\n" is 16 bytes; list --csv writes the same text as export.
    EXPECT_EQ(exported.out.substr(0, 16), "name,hits,since\n");
    EXPECT_EQ(Admin(data, "list --csv").out, exported.out);

    WriteFileBytes(dir.File("export.csv"), exported.out);
    ::mkdir(dir.File("empty").c_str(), 0755);
    const RunResult imported =
        Admin(dir.File("empty/counter.dat"), "import " + dir.File("export.csv"));
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(ReadFileBytes(dir.File("empty/counter.dat")), file);
}

// A name starting with "-" after "--"; without it, an unknown option.
TEST(AdminTool, DoubleDashEndsTheOptions) {
    const testing::RunDays days;
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kSite);
    // Without "--", "-home" is read as an unknown option.
    EXPECT_EQ(Admin(data, "set -home 5").status, 2);
    EXPECT_EQ(Admin(data, "set -- -home 5").status, 0);
    // After "--", both -home and --data are names: -HOME, just created by set, is renamed to
    // --DATA.
    EXPECT_EQ(Admin(data, "rename -- -home --data").status, 0);
    // The new counter was dated the day of the run and keeps that date through the rename.
    EXPECT_EQ(ReadFileBytes(data),
              days.Expected(kSite + Record("--DATA", 5, kRunDay), ReadFileBytes(data)));
}

// Four records and a 4-byte tail, 260 bytes in all: record 2 is HOME in lower case; record 3 is
// SHOP padded to 50 bytes with NULs instead of blanks, followed by the count bytes that Record
// writes at offset 50 for a count of 0, then a date; record 4 repeats HOME with a negative count
// and a yyyy-mm-dd date; "TORN" is the tail.
const std::string kDamaged = Record("HOME", 41, kOld) + Record("home", 3, kOld) +
                             std::string("SHOP\0\0\0\0", 8) + std::string(42, '\0') +
                             Record("SHOP", 0, "").substr(50, 4) + "01-02-2003" +
                             Record("HOME", -5, "2003-01-02") + "TORN";

TEST(AdminTool, CheckReportsEverySignOfDamage) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kDamaged);
    const RunResult run = Admin(data, "check");
    // check exits 1 when it finds damage and numbers records from 1; lower-case "home" is not
    // reported as a duplicate of HOME, while record 4 is.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "length 260 is not a multiple of 64: a torn tail of 4 bytes\n"
              "record 2 (home): name is not upper case\n"
              "record 3 (SHOP\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
              "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
              "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
              "\\x00): name holds control bytes, not a fill of blanks\n"
              "record 4 (HOME): date \"2003-01-02\" is not mm-dd-yyyy\n"
              "record 4 (HOME): negative count -5\n"
              "record 4 (HOME): duplicate of an earlier record; \"wickerbell-admin delete HOME\" "
              "removes the earlier one and this one counts on, \"wickerbell-admin rename HOME "
              "NEW\" gives the earlier one a name of its own\n");
    // check only reads: the file is byte for byte as it was.
    EXPECT_EQ(ReadFileBytes(data), kDamaged);
}

TEST(AdminTool, RepairMendsWhatItCanAfterABackup) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kDamaged);
    const RunResult run = Admin(data, "repair");
    EXPECT_EQ(run.status, 1);  // the duplicate, the date and the count are left
    // repair first copies the untouched bytes to counter.dat.bak.
    EXPECT_EQ(ReadFileBytes(data + ".bak"), kDamaged);
    // The tail is cut and record 3's name is filled with blanks, turning it into a regular SHOP
    // record; the other three records are kept byte for byte.
    EXPECT_EQ(ReadFileBytes(data), Record("HOME", 41, kOld) + Record("home", 3, kOld) +
                                       Record("SHOP", 0, "01-02-2003") +
                                       Record("HOME", -5, "2003-01-02"));
    EXPECT_NE(run.out.find("cut a torn tail of 4 bytes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("name mended to SHOP\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("left for a person to decide:\n"
                           "record 2 (home): name is not upper case\n"),
              std::string::npos)
        << run.out;  // upper-casing it would make a second HOME

    // A second repair finds nothing to mend and writes no second backup.
    const RunResult again = Admin(data, "repair");
    // The first line says there is nothing to mend, and no counter.dat.bak.1 is written.
    EXPECT_EQ(again.out.substr(0, 18), "nothing to repair\n");
    EXPECT_FALSE(std::filesystem::exists(data + ".bak.1"));
}

// import and repair work on a copy of the file in memory. A file that memory cannot hold (here a
// sparse one as large as the machine's memory, as damage can leave) is a clear error, and
// nothing is written: no new file, no backup.
TEST(AdminTool, AFileTooLargeForMemoryIsAClearErrorAndChangesNothing) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(dir.File("rows.csv"), "home,5\n");
    // memory is the size of physical memory in bytes, pages times page size.
    const auto memory = static_cast<off_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
    WriteFileBytes(data, Record("HOME", 1, kOld));
    // truncate extends the 64-byte file to that size without writing data, so the file is sparse
    // and costs little disk.
    ASSERT_EQ(::truncate(data.c_str(), memory), 0);
    // Both commands copy the whole file into memory, so both must fail with status 4 and the
    // allocation error.
    for (const char* command : {"repair", "import rows.csv"}) {
        const RunResult run = Admin(
            data, std::string(command) == "repair" ? "repair" : "import " + dir.File("rows.csv"));
        EXPECT_EQ(run.status, 4) << command;
        EXPECT_NE(run.err.find("too large to copy): Cannot allocate memory"), std::string::npos)
            << run.err;
        // The first record and the size show the file was neither rewritten nor cut.
        std::string first(64, '\0');
        std::ifstream(data, std::ios::binary).read(first.data(), 64);
        EXPECT_EQ(first, Record("HOME", 1, kOld));
        EXPECT_EQ(std::filesystem::file_size(data), static_cast<std::uintmax_t>(memory));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    // Only the two files the test wrote remain: no backup, no temporary file, no new data file.
    EXPECT_EQ(names, (std::vector<std::string>{"counter.dat", "rows.csv"}));
}

// Lists, sorted, the names in folder that contain ".tmp-", the marker these tests look for on
// temporary files beside a target.
std::vector<std::string> TemporaryNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// import, repair and check remove the temporary files that killed runs left (a run holds a
// lock on its file until it is done with it), say so in the log, and leave alone the files of a
// run still writing (here this test, in another process than the tool) and every other name.
TEST(AdminTool, RemovesWhatKilledRunsLeftButNotAFileBeingWritten) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(dir.File("rows.csv"), "home,5\n");
    // Two writes kept open in this process while the tool runs; the assertions expect Create to
    // return a false value when it succeeds.
    NewDataFile newFile;
    NewDataFile newBackup;
    ASSERT_FALSE(newFile.Create(data));
    ASSERT_FALSE(newBackup.Create(data + ".bak"));
    // Their names are read back from the folder rather than built, and both must survive every
    // run.
    const std::vector<std::string> beingWritten = TemporaryNames(dir.path());
    ASSERT_EQ(beingWritten.size(), 2u);
    // These match the temporary-name pattern for counter.dat and for its backup, but no live
    // writer holds them, so the tool removes them.
    const std::vector<std::string> killed = {"counter.dat.tmp-99999-0",
                                             "counter.dat.bak.tmp-99999-12"};
    // Names the tool must leave: a non-numeric or empty suffix, text after the number, a numbered
    // backup, another data file's temporary, and two well-formed names that are a FIFO and a
    // symlink instead of regular files.
    const std::vector<std::string> notOurs = {"counter.dat.tmp-99999-x", "counter.dat.tmp-",
                                              "counter.dat.tmp-1-2.bak", "counter.dat.bak.1",
                                              "other.dat.tmp-1-2",       "counter.dat.tmp-99999-7",
                                              "counter.dat.tmp-99999-8"};
    // The FIFO and the symlink (to rows.csv) are made here; the next loop writes the first five
    // names as regular files.
    ASSERT_EQ(::mkfifo(dir.File(notOurs[5]).c_str(), 0600), 0);
    ASSERT_EQ(::symlink("rows.csv", dir.File(notOurs[6]).c_str()), 0);
    for (int i = 0; i < 5; ++i) WriteFileBytes(dir.File(notOurs[static_cast<std::size_t>(i)]), "x");
    for (const std::string& command :
         std::vector<std::string>{"check", "repair", "import " + dir.File("rows.csv")}) {
        // Each command starts from kSite and a fresh pair of leftovers, since the previous command
        // removed them.
        WriteFileBytes(data, kSite);
        for (const std::string& name : killed) WriteFileBytes(dir.File(name), "half a file");
        const RunResult run = Admin(data, command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        for (const std::string& name : killed) {
            EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << command << ": " << name;
            // Each removal is logged as the full path followed by ": removed".
            EXPECT_NE(run.err.find(dir.File(name) + ": removed"), std::string::npos) << run.err;
        }
        for (const std::string& name : beingWritten) {
            EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << command << ": " << name;
        }
        for (const std::string& name : notOurs) {
            // exists follows a symlink, so the symlink itself is checked with is_symlink.
            EXPECT_TRUE(std::filesystem::is_symlink(dir.File(name)) ||
                        std::filesystem::exists(dir.File(name)))
                << command << ": " << name;
        }
        // The two removal lines are all that stderr holds: the files being written and the other
        // names add nothing.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    }
}

// Returns the stat of path, failing the test and returning a zeroed struct when stat fails.
struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Backups and the files that import and repair put in place keep the data file's owner, group
// and mode: 0600 stays 0600, and root repairing the web server's file leaves it that user's.
TEST(AdminTool, BackupsAndNewFilesKeepOwnerAndMode) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string data = dir.File("counter.dat");
    const bool root = ::geteuid() == 0;
    // As root the file is handed to uid and gid 65534, so the tool, run as root, must carry a
    // different owner over; otherwise the test user owns everything.
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    const auto expectLike = [&](const std::string& path, mode_t mode) {
        const struct stat info = StatOf(path);
        // Only the permission bits, 07777, are compared, not the file type.
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
        EXPECT_EQ(info.st_uid, owner) << path;
        EXPECT_EQ(info.st_gid, group) << path;
    };
    WriteFileBytes(data, kDamaged);
    ASSERT_EQ(::chmod(data.c_str(), 0600), 0);
    if (root) {
        ASSERT_EQ(::chown(data.c_str(), owner, group), 0);
    }

    // repair exits 1 because some damage is left; both the backup and the rewritten file keep 0600
    // and the owner.
    EXPECT_EQ(Admin(data, "repair").status, 1);
    expectLike(data + ".bak", 0600);
    expectLike(data, 0600);
    WriteFileBytes(data, kDamaged);  // damaged again: the next backup is .bak.1
    // counter.dat.bak already exists, so this backup goes to counter.dat.bak.1 and the first
    // backup is kept.
    EXPECT_EQ(Admin(data, "repair").status, 1);
    expectLike(data + ".bak.1", 0600);
    EXPECT_EQ(ReadFileBytes(data + ".bak.1"), kDamaged);

    // import must carry over whatever mode the file has at the time, here 0640.
    ASSERT_EQ(::chmod(data.c_str(), 0640), 0);
    WriteFileBytes(dir.File("rows.csv"), "home,1\n");
    EXPECT_EQ(Admin(data, "import " + dir.File("rows.csv")).status, 0);
    expectLike(data, 0640);
    if (root) {  // the web server's user still counts in the file root rewrote
        // asNobody runs the tool as the unprivileged user, which must still be able to change the
        // file that root rewrote.
        testing::RunSetup nobody;
        nobody.asNobody = true;
        EXPECT_EQ(RunProgram(WICKERBELL_ADMIN_BINARY, {"--data", data, "set", "home", "2"}, nobody)
                      .status,
                  0);
    }
}

// A file the tool creates takes its folder's owner and group, and the mode the umask gives: root
// setting up a counter in the web server's folder leaves a file that the web server's user
// counts in. Then the CGI entry, run as that user, counts.
TEST(AdminTool, AFileItCreatesTakesItsFoldersOwner) {
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    // umask can only be read by setting it, so it is set to 022 and at once restored to the old
    // value.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // Three ways to create the data file: set, import, and set with DataPath naming a symlink to
    // the data folder, where the owner must come from the folder the link leads to.
    for (const char* command : {"set", "import", "set in a folder named by a link"}) {
        testing::TestSite site;
        const std::string folder = site.dir.File("data");
        if (root) {
            // As root the data folder is given to 65534, so the new file's owner shows it follows
            // the folder and not the running user.
            ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
        }
        if (std::string_view(command).ends_with("link")) {  // DataPath names the link
            ASSERT_EQ(::symlink(folder.c_str(), site.dir.File("linked").c_str()), 0);
            WriteFileBytes(site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("linked") + "\n");
            ASSERT_EQ(::chmod(site.ini.c_str(), 0644), 0);
        }
        WriteFileBytes(site.dir.File("rows.csv"), "mypage,0\n");
        const RunResult made =
            std::string(command) != "import"
                ? site.Run(WICKERBELL_ADMIN_BINARY, {"set", "mypage", "0"})
                : site.Run(WICKERBELL_ADMIN_BINARY, {"import", site.dir.File("rows.csv")});
        ASSERT_EQ(made.status, 0) << command << ": " << made.err;
        const struct stat info = StatOf(site.data);
        EXPECT_EQ(info.st_uid, owner) << command;
        EXPECT_EQ(info.st_gid, group) << command;
        // With the usual umask of 022 this is 0644.
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << command;
        // The folder holds no temporary file afterwards.
        EXPECT_EQ(TemporaryNames(folder), std::vector<std::string>{}) << command;

        testing::RunSetup nobody;
        nobody.asNobody = true;
        // QUERY_STRING decodes to "/t mypage" (%2F is "/" and "+" a space), the same words the
        // counter binary takes further down in this file.
        nobody.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=%2Ft+mypage"};
        const RunResult web = site.Run(WICKERBELL_CGI_BINARY, {}, nobody);
        EXPECT_EQ(web.status, 0) << command << ": " << web.err;
        // The CGI run must neither fail nor answer 503, and its body ends with the new count, 1.
        EXPECT_EQ(web.out.find("Status: 503"), std::string::npos) << command << ": " << web.out;
        EXPECT_TRUE(web.out.ends_with(">\n1")) << command << ": " << web.out;
        // Past the 16-byte CSV header the row starts "MYPAGE,1,": the hit counted as nobody was
        // written to the file.
        EXPECT_EQ(Admin(site.data, "show mypage --csv").out.substr(16, 9), "MYPAGE,1,") << command;
    }
}

// True once a lock request waits on the file at `path` (a "->" line of /proc/locks names its
// inode); looks for 20 s at most.
bool SomeoneWaitsForTheLock(const std::string& path) {
    struct stat info {};
    // A file that cannot be stat'ed has no inode to look for, so the answer is false at once.
    if (::stat(path.c_str(), &info) != 0) return false;
    // /proc/locks shows the inode as the last part of major:minor:inode followed by a space, so
    // ":inode " matches it and not a longer number.
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    // 2,000 rounds of 10 ms make the 20 s limit.
    for (int wait = 0; wait < 2000; ++wait) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            // A "->" line is a request blocked behind a held lock.
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A change waits for the lock that a counter run holds, and both kinds of writer together lose
// nothing.
TEST(AdminTool, WaitsForTheLockAndLosesNoHit) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(data, kSite);
    // done is atomic because the admin thread writes it while the main thread reads it.
    std::atomic<bool> done = false;
    std::thread admin;
    {
        // The test takes the same read-write lock a counter run takes and holds it until the end
        // of the block.
        LockedDataFile held;
        ASSERT_FALSE(held.Open(data, LockedDataFile::Mode::ReadWrite));
        // A thread, not a forked process: a fork would share the locked descriptor.
        admin = std::thread([&] {
            Admin(data, "set shop 99");
            done = true;
        });
        EXPECT_TRUE(SomeoneWaitsForTheLock(data)) << "the change did not wait for the lock";
        // While the tool waits, it must not have finished or changed the file.
        EXPECT_FALSE(done);
        EXPECT_EQ(ReadFileBytes(data), kSite);
    }  // released
    admin.join();
    // Once the lock is released, the change goes through: SHOP 99 with its date kept.
    EXPECT_EQ(ReadFileBytes(data), kHome + Record("SHOP", 99, "01-02-2003"));

    // The counter binary finds the data folder through this settings file.
    WriteFileBytes(dir.File("Wickerbell.INI"), "[Wickerbell]\nDataPath=" + dir.path() + "\n");
    constexpr int kHits = 60;
    // A child process counts 60 hits on HOME, one run at a time, while the parent sets SHOP 30
    // times.
    const pid_t counter = ::fork();
    if (counter == 0) {
        for (int i = 0; i < kHits; ++i) {
            // "/t home" counts one hit on HOME per run.
            RunProgram(WICKERBELL_BINARY, {"/t", "home"}, Settings(dir.File("Wickerbell.INI")));
        }
        ::_exit(0);
    }
    // set overwrites, so SHOP ends at the last value, 30.
    for (int i = 1; i <= 30; ++i) Admin(data, "set shop " + std::to_string(i));
    ::waitpid(counter, nullptr, 0);
    // HOME must hold every one of the 60 hits, 41 + 60 = 101, for neither writer to have
    // overwritten the other's change.
    EXPECT_EQ(ReadFileBytes(data),
              Record("HOME", 41 + kHits, kOld) + Record("SHOP", 30, "01-02-2003"));
}

}  // namespace
}  // namespace wickerbell
