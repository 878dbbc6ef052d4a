/*
 * Exercises the flat-file counter store and its calendar helpers. A parameterised table writes a
 * temporary counter.dat from Record-built bytes, calls UpdateDataFile, and checks both the record
 * shown to the caller and the exact bytes left on disk. Further tests cover the warning for a torn
 * tail, files of 40,000 records, paths that are directories, links, FIFOs or absent, the record
 * encoding round trip, and conversions between "mm-dd-yyyy", "yyyy-mm-dd", day numbers and month
 * numbers. Every update is given FixedToday, so records that are new or reset carry a date known
 * in advance.
 */
#include "datafile/record.h"
#include "platform/clock.h"
#include "store/data_file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::TempDir;
using testing::WriteFileBytes;

// kToday is the date stamped on new or reset records, and kOld marks records that existed before
// the call, so a case can tell whether Since was kept or replaced.
constexpr const char* kToday = "11-25-2061";
std::string FixedToday() {
    return kToday;
}
const std::string kOld = "07-04-1998";
// Fifty characters is the length names are matched on: the row with a 53-character name still
// finds and updates this record, and does not append a new one.
const std::string kLong = std::string(50, 'L');

struct UpdateCase {
    const char* what;
    std::string fileBefore;
    std::string name;
    bool reset;
    bool count;
    std::int32_t hitsShown;
    std::string sinceShown;
    std::string fileAfter;
    // Lets gtest name a failing row by its description rather than printing every byte of its file
    // strings.
    friend void PrintTo(const UpdateCase& c, std::ostream* os) { *os << '"' << c.what << '"'; }
};

class UpdateDataFileTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateDataFileTest, ShowsAndStoresTheRightRecord) {
    const UpdateCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    if (c.fileBefore != "<none>") WriteFileBytes(path, c.fileBefore);

    // create is left at its default, and the "missing file is created" row shows that this default
    // creates the file.
    const CounterUpdate update = UpdateDataFile(
        path, {.name = c.name, .reset = c.reset, .count = c.count, .today = FixedToday});

    ASSERT_TRUE(update.ok) << c.what << ": " << update.failure;
    EXPECT_EQ(update.record.Hits, c.hitsShown) << c.what;
    EXPECT_EQ(update.record.Since, c.sinceShown) << c.what;
    // Comparing the whole file catches a record appended in the wrong place, an untouched record
    // that was rewritten, or a tail that was dropped.
    EXPECT_EQ(ReadFileBytes(path), c.fileAfter) << c.what;
}

// The rows pin down the matching rules. Names match exactly and case-sensitively, so HOME skips
// HOMEPAGE and home. Only the first of two equal names is updated (1 becomes 2, and 7 is left
// alone). Hits stop at INT_MAX, and -3 grows to -2. A new record is appended at the last whole
// 64-byte boundary, so the 11-byte torn tail is overwritten, while an update in place keeps "TORN"
// as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateDataFileTest,
    ::testing::Values(
        UpdateCase{"missing file is created", "<none>", "HOME", false, true, 1, kToday,
                   Record("HOME", 1, kToday)},
        UpdateCase{"empty file", "", "HOME", false, true, 1, kToday, Record("HOME", 1, kToday)},
        UpdateCase{"new counter not counted starts at 0", "", "HOME", false, false, 0, kToday,
                   Record("HOME", 0, kToday)},
        UpdateCase{"count", Record("A", 3, kOld) + Record("HOME", 41, kOld), "HOME", false, true,
                   42, kOld, Record("A", 3, kOld) + Record("HOME", 42, kOld)},
        UpdateCase{"neither count nor reset", Record("HOME", 41, kOld), "HOME", false, false, 41,
                   kOld, Record("HOME", 41, kOld)},
        UpdateCase{"reset and count", Record("HOME", 41, kOld), "HOME", true, true, 1, kToday,
                   Record("HOME", 1, kToday)},
        UpdateCase{"reset without count is stored", Record("HOME", 41, kOld), "HOME", true, false,
                   0, kToday, Record("HOME", 0, kToday)},
        UpdateCase{"HOME does not count on HOMEPAGE", Record("HOMEPAGE", 9, kOld), "HOME", false,
                   true, 1, kToday, Record("HOMEPAGE", 9, kOld) + Record("HOME", 1, kToday)},
        UpdateCase{"HOME finds HOME behind HOMEPAGE",
                   Record("HOMEPAGE", 9, kOld) + Record("HOME", 5, kOld), "HOME", false, true, 6,
                   kOld, Record("HOMEPAGE", 9, kOld) + Record("HOME", 6, kOld)},
        UpdateCase{"first of two equal names wins",
                   Record("HOME", 1, kOld) + Record("HOME", 7, kOld), "HOME", false, true, 2, kOld,
                   Record("HOME", 2, kOld) + Record("HOME", 7, kOld)},
        UpdateCase{"case matters in the file", Record("home", 4, kOld), "HOME", false, true, 1,
                   kToday, Record("home", 4, kOld) + Record("HOME", 1, kToday)},
        UpdateCase{"50-character name finds its record", Record(kLong, 8, kOld), kLong, false, true,
                   9, kOld, Record(kLong, 9, kOld)},
        UpdateCase{"longer name finds the record of its first 50", Record(kLong, 8, kOld),
                   kLong + "XYZ", false, true, 9, kOld, Record(kLong, 9, kOld)},
        UpdateCase{"hits stay at the largest count", Record("HOME", INT_MAX, kOld), "HOME", false,
                   true, INT_MAX, kOld, Record("HOME", INT_MAX, kOld)},
        UpdateCase{"a negative count from an old file grows", Record("HOME", -3, kOld), "HOME",
                   false, true, -2, kOld, Record("HOME", -2, kOld)},
        UpdateCase{"a torn tail is overwritten by the new record",
                   Record("A", 1, kOld) + "HALF A RECO", "HOME", false, true, 1, kToday,
                   Record("A", 1, kOld) + Record("HOME", 1, kToday)},
        UpdateCase{"a torn tail stays when nothing is appended", Record("HOME", 1, kOld) + "TORN",
                   "HOME", false, true, 2, kOld, Record("HOME", 2, kOld) + "TORN"}));

// The first file is 64 + 3 bytes, which draws the warning. The second is a single whole record and
// must draw an empty warning, not merely one without that phrase.
TEST(UpdateDataFile, WarnsAboutATornTailOnly) {
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    WriteFileBytes(path, Record("A", 1, kOld) + "xyz");
    EXPECT_NE(UpdateDataFile(path, {.name = "A", .today = FixedToday})
                  .warning.find("not a multiple of 64"),
              std::string::npos);
    WriteFileBytes(path, Record("A", 1, kOld));
    EXPECT_EQ(UpdateDataFile(path, {.name = "A", .today = FixedToday}).warning, "");
}

// Record numbers were once 16-bit; a file past 32,767 records must still be searched whole
// and grow at its true end.
TEST(UpdateDataFile, HandlesFilesBeyond32767Records) {
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    std::string file;
    // Record i is named "C" followed by i and holds i hits, so C39999 sits at byte 39999 × 64 =
    // 2,559,936 and holds 39999 hits.
    for (int i = 0; i < 40000; ++i) file += Record("C" + std::to_string(i), i, kOld);
    WriteFileBytes(path, file);

    // The match is the very last record, so the search has to run through all 40,000 records to
    // reach it.
    ASSERT_TRUE(UpdateDataFile(path, {.name = "C39999", .today = FixedToday}).ok);
    // A name not in the file must be appended after all 40,000 records, which makes the file 40001
    // × 64 bytes long.
    ASSERT_TRUE(UpdateDataFile(path, {.name = "NEW", .today = FixedToday}).ok);

    const std::string after = ReadFileBytes(path);
    ASSERT_EQ(after.size(), 40001u * 64);
    EXPECT_EQ(after.substr(39999u * 64, 64), Record("C39999", 40000, kOld));
    EXPECT_EQ(after.substr(40000u * 64), Record("NEW", 1, kToday));
    // Every record before the one that was counted must come out byte for byte as it was written.
    EXPECT_EQ(after.substr(0, 39999u * 64), file.substr(0, 39999u * 64));
}

// The data file's folder may be writable by the web server's user: a link or a FIFO put in the
// file's place must neither be followed (an admin run as root would write through it) nor hang.
TEST(UpdateDataFile, ReportsAFileItCannotUseAndChangesNothing) {
    TempDir dir;
    const std::string victim = dir.File("victim");
    WriteFileBytes(victim, "not a data file, keep me");
    ASSERT_EQ(::mkdir(dir.File("folder.dat").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(victim.c_str(), dir.File("link.dat").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("gone").c_str(), dir.File("dangling.dat").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.File("fifo.dat").c_str(), 0600), 0);
    // create false means a missing file is not made. failure is the text expected after the path
    // in update.failure.
    struct Case {
        std::string path;
        bool create;
        std::string failure;  // "" for a run that succeeds without creating anything
    };
    const Case cases[] = {
        {dir.File("nowhere/counter.dat"), true, ": open: No such file or directory"},
        {dir.File("folder.dat"), true, ": open: Is a directory"},
        {dir.File("link.dat"), true,
         ": open (a symbolic link is not followed): Too many levels of symbolic links"},
        {dir.File("dangling.dat"), true,
         ": open (a symbolic link is not followed): Too many levels of symbolic links"},
        {dir.File("fifo.dat"), true, ": open: not a regular file"},
        {dir.File("fifo.dat"), false, ": open: not a regular file"},
        {dir.File("absent.dat"), false, ""},
    };
    for (const Case& c : cases) {
        const CounterUpdate update =
            UpdateDataFile(c.path, {.name = "HOME", .today = FixedToday, .create = c.create});
        EXPECT_EQ(update.ok, c.failure.empty()) << c.path;
        EXPECT_EQ(update.failure, c.failure.empty() ? "" : c.path + c.failure);
        if (c.failure.empty()) {
            EXPECT_TRUE(update.missing) << c.path;
        }
    }
    // The link's target keeps its bytes, the dangling link's target is never created, and nothing
    // appears at absent.dat.
    EXPECT_EQ(ReadFileBytes(victim), "not a data file, keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("absent.dat")));
}

TEST(RecordFormat, RoundTripsEveryField) {
    // A negative hit count checks that the sign survives encoding as well as decoding.
    const CounterRecord record{RecordKey("HOME"), -123456789, "01-02-2003"};
    const RecordBytes bytes = EncodeRecord(record);
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), Record("HOME", -123456789, "01-02-2003"));
    const CounterRecord back = DecodeRecord(bytes);
    EXPECT_EQ(back.Name, record.Name);
    EXPECT_EQ(back.Hits, record.Hits);
    EXPECT_EQ(back.Since, record.Since);
}

// The calendar every date goes through: counter.dat's "mm-dd-yyyy", the days' "yyyy-mm-dd" and
// their day numbers since 1970-01-01, at leap days, month ends and the years accepted.
TEST(CalendarDate, EdgeDatesReadAndWriteAsTheCalendarHasThem) {
    struct DateCase {
        const char* text;                     // "yyyy-mm-dd"
        // Day numbers count from 1970-01-01 and exist only up to 9999-12-31, so earlier dates and
        // invalid dates have none.
        std::optional<std::uint32_t> number;  // nullopt: no day number
        bool real;                            // a real date, whatever its year
    };
    const DateCase cases[] = {
        {"0000-02-29", std::nullopt, true},  // a leap year: divisible by 400
        {"1900-02-28", std::nullopt, true},
        {"1900-02-29", std::nullopt, false},  // divisible by 100, not 400
        {"1969-12-31", std::nullopt, true},   // before the day numbers start
        {"1970-01-01", 0, true},
        {"1970-12-31", 364, true},
        {"1999-12-31", 10956, true},
        {"2000-02-28", 11015, true},
        {"2000-02-29", 11016, true},
        {"2000-02-30", std::nullopt, false},
        {"2000-03-01", 11017, true},
        {"2023-02-29", std::nullopt, false},
        {"2024-02-29", 19782, true},
        {"2024-12-31", 20088, true},
        {"2024-12-32", std::nullopt, false},
        {"2061-04-30", 33357, true},
        {"2061-04-31", std::nullopt, false},
        {"2061-00-10", std::nullopt, false},
        {"2061-13-01", std::nullopt, false},
        {"2061-01-00", std::nullopt, false},
        {"2100-02-28", 47540, true},
        {"2100-02-29", std::nullopt, false},
        {"2100-03-01", 47541, true},
        {"2400-02-29", 157113, true},
        {"9999-12-31", 2932896, true},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        // Rebuilds the counter.dat form, for example "2000-02-29" becomes "02-29-2000".
        const std::string since =
            text.substr(5, 2) + "-" + text.substr(8, 2) + "-" + text.substr(0, 4);
        EXPECT_EQ(DayNumber(text), c.number);
        EXPECT_EQ(IsValidDate(since), c.real);
        // This is expected for every row, invalid dates included, so DayOfSince reorders the
        // fields without checking the date.
        EXPECT_EQ(DayOfSince(since), text);
        if (c.number) {
            EXPECT_EQ(DayText(*c.number), text);
            // The month number is year × 12 + month − 1, for example 2000-03-01 gives 2000 × 12 +
            // 2 = 24002.
            EXPECT_EQ(MonthOfDay(*c.number),
                      std::stoul(text.substr(0, 4)) * 12 + std::stoul(text.substr(5, 2)) - 1);
        }
    }
}

// A day number read from a damaged history file may lie past the years a date is written in; it
// is shown as the calendar goes on, past the year 32767 too.
TEST(CalendarDate, DayNumbersPastTheAcceptedYearsFollowTheCalendar) {
    // 2932897 is one day past 9999-12-31. DayText still writes it, but DayNumber rejects a
    // five-digit year.
    EXPECT_EQ(DayText(2932897), "10000-01-01");
    EXPECT_EQ(DayNumber("10000-01-01"), std::nullopt);
    EXPECT_EQ(DayText(11248737), "32767-12-31");
    EXPECT_EQ(DayText(11248738), "32768-01-01");
    EXPECT_EQ(MonthOfDay(11248738), 32768U * 12);
    // UINT32_MAX lands on a January, so its month number is the year times 12 plus zero.
    EXPECT_EQ(DayText(UINT32_MAX), "11761191-01-20");
    EXPECT_EQ(MonthOfDay(UINT32_MAX), 11761191U * 12);
}

TEST(CalendarDate, EveryAcceptedDayReadsBackAsItsNumber) {
    const std::uint32_t last = *DayNumber("9999-12-31");
    // Walks all 2,932,897 accepted day numbers. ASSERT stops at the first mismatch rather than
    // reporting millions of them.
    for (std::uint32_t day = 0; day <= last; ++day) {
        ASSERT_EQ(DayNumber(DayText(day)), day) << DayText(day);
    }
}

}  // namespace
}  // namespace wickerbell
