/*
 * Tests the settings-file reader. A parameterised table of file texts is checked two ways: by a
 * direct FindProfileValue look-up, and through a ProfileSection that is read once, copied, and
 * then outlives its original. SettingsFilePath takes the path from WICKERBELL_INI when it is set
 * and not empty. LoadSettings reads only a regular file, and DescribeMissingDataPath turns any
 * failure into a log line naming the path and its cause.
 */
#include "platform/profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "settings/settings.h"
#include "test_support.h"

namespace wickerbell {
namespace {

// `text` is the whole file, `key` is looked up in the "Wickerbell" section, and `expected` is ""
// when the key is absent.
struct ProfileCase {
    const char* what;
    std::string text;
    const char* key;
    std::string expected;
    friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << '"' << c.what << '"'; }
};

class FindProfileValueTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(FindProfileValueTest, ReadsAsTheProfileServiceWould) {
    const ProfileCase& c = GetParam();
    EXPECT_EQ(FindProfileValue(c.text, "Wickerbell", c.key), c.expected) << c.what;
}

// The section read once gives every key what a look-up in the file gives, also once the
// section has been copied and the original is gone (its values point into its own text).
TEST_P(FindProfileValueTest, ASectionReadOnceFindsTheSame) {
    const ProfileCase& c = GetParam();
    // The section is built inside an optional so that reset can destroy it after the copy. Values
    // read from the copy must then not point into the original's text.
    std::optional<ProfileSection> original(std::in_place, c.text, "Wickerbell");
    const ProfileSection copy = *original;
    original.reset();
    // Find fills values[i] for keys[i]. The "stale" starting values show that it also overwrites
    // entries for absent keys, with "".
    const std::string_view keys[] = {"GIFPath", c.key, "Absent"};
    std::string_view values[std::size(keys)] = {"stale", "stale", "stale"};
    copy.Find(keys, values);
    EXPECT_EQ(values[1], c.expected) << c.what;
    EXPECT_EQ(values[0], FindProfileValue(c.text, "Wickerbell", "GIFPath")) << c.what;
    EXPECT_EQ(values[2], "") << c.what;
}

// The rules these cases pin down: section and key names ignore case, and blanks and tabs around
// names and values are trimmed. One pair of enclosing quotes is dropped, keeping the blanks
// inside, while a lone quote stays. Lines starting with ';', even after blanks, are comments, and
// the first matching key and the first matching section win. A byte order mark is skipped, and a
// value is cut to 254 characters, so 300 'v' bytes give 254.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindProfileValueTest,
    ::testing::Values(
        ProfileCase{"plain", "[Wickerbell]\nDataPath=/var/counts\n", "DataPath", "/var/counts"},
        ProfileCase{"names ignore case", "[wickerBELL]\ndatapath=/x\n", "DataPath", "/x"},
        ProfileCase{"blanks and tabs trimmed", "  [ Wickerbell ]  \n \tDataPath \t=  /x y \t\n",
                    "DataPath", "/x y"},
        ProfileCase{"CR LF line ends", "[Wickerbell]\r\nGIFPath=/digits\r\n", "GIFPath", "/digits"},
        ProfileCase{"one pair of quotes dropped", "[Wickerbell]\nDataPath=\" /x \"\n", "DataPath",
                    " /x "},
        ProfileCase{"lone quote kept", "[Wickerbell]\nDataPath=\"/x\n", "DataPath", "\"/x"},
        ProfileCase{"comment lines", "[Wickerbell]\n;DataPath=/old\n  ; x\nDataPath=/new\n",
                    "DataPath", "/new"},
        ProfileCase{"first key wins", "[Wickerbell]\nDataPath=/a\nDataPath=/b\n", "DataPath", "/a"},
        ProfileCase{"first section wins", "[Wickerbell]\nGIFPath=/g\n[Wickerbell]\nDataPath=/b\n",
                    "DataPath", ""},
        ProfileCase{"other section ignored", "[Other]\nDataPath=/a\n[Wickerbell]\nGIFPath=/g\n",
                    "DataPath", ""},
        ProfileCase{"key before any section", "DataPath=/a\n[Wickerbell]\n", "DataPath", ""},
        ProfileCase{"value holds =", "[Wickerbell]\nGIFPath=/a=b\n", "GIFPath", "/a=b"},
        ProfileCase{"empty value", "[Wickerbell]\nDataPath=\n", "DataPath", ""},
        ProfileCase{"byte order mark", "\xEF\xBB\xBF[Wickerbell]\nDataPath=/x\n", "DataPath", "/x"},
        ProfileCase{"no final line end", "[Wickerbell]\nDataPath=/x", "DataPath", "/x"},
        ProfileCase{"value cut to 254", "[Wickerbell]\nDataPath=" + std::string(300, 'v') + "\n",
                    "DataPath", std::string(254, 'v')},
        ProfileCase{"empty file", "", "DataPath", ""},
        ProfileCase{"many keys before it",
                    "[Wickerbell]\n" +
                        [] {
                            // Builds Key0=v through Key99=v, so the look-up must pass 100 other
                            // keys before the differently cased dataPATH.
                            std::string keys;
                            for (int i = 0; i < 100; ++i)
                                keys += "Key" + std::to_string(i) + "=v\n";
                            return keys;
                        }() +
                        "dataPATH=/late\n",
                    "DataPath", "/late"}));

// setenv changes this process's environment, so the test unsets the variable again at its end. An
// empty value is treated as unset, and both fall back to a path ending in /etc/Wickerbell.INI.
TEST(SettingsFilePath, ComesFromTheEnvironmentWhenSet) {
    ::setenv("WICKERBELL_INI", "/srv/site/Wickerbell.INI", 1);
    EXPECT_EQ(SettingsFilePath(), "/srv/site/Wickerbell.INI");
    ::setenv("WICKERBELL_INI", "", 1);
    EXPECT_TRUE(SettingsFilePath().ends_with("/etc/Wickerbell.INI")) << SettingsFilePath();
    ::unsetenv("WICKERBELL_INI");
    EXPECT_TRUE(SettingsFilePath().ends_with("/etc/Wickerbell.INI")) << SettingsFilePath();
}

// The settings file as the programs load it: the cause of a failure is kept for the log, and
// nothing but a regular file is read (a FIFO would hold the run until the server kills it).
TEST(LoadSettings, ReadsARegularFileAndKeepsTheCauseOfAFailure) {
    testing::TempDir dir;
    testing::WriteFileBytes(dir.File("w.ini"), "[Wickerbell]\nDataPath=/x\n");
    // The directory case below, dir.path(), gets the same refusal as the FIFO.
    ASSERT_EQ(::mkfifo(dir.File("fifo.ini").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string logged;  // DescribeMissingDataPath, or "" when the file gives a DataPath
    };
    const Case cases[] = {
        {dir.File("w.ini"), ""},
        {dir.File("absent.ini"),
         "settings file " + dir.File("absent.ini") + ": open: No such file or directory"},
        {dir.File("fifo.ini"), "settings file " + dir.File("fifo.ini") + ": not a regular file"},
        {dir.path(), "settings file " + dir.path() + ": not a regular file"},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = LoadSettings(c.path);
        // Only the readable file yields a DataPath, and DataFilePath adds "counter.dat" to it:
        // "/x" gives "/x/counter.dat".
        EXPECT_EQ(loaded.settings.HasDataPath, c.logged.empty()) << c.path;
        if (c.logged.empty()) {
            EXPECT_EQ(DataFilePath(loaded.settings), "/x/counter.dat");
        } else {
            // The message is "settings file <path>: <cause>", where the cause is open's error text
            // or "not a regular file".
            EXPECT_EQ(DescribeMissingDataPath(c.path, loaded), c.logged);
        }
    }
}

}  // namespace
}  // namespace wickerbell
