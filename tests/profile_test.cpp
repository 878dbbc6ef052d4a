#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace wickerbell {
namespace {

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
        ProfileCase{"empty file", "", "DataPath", ""}));

TEST(SettingsFilePath, ComesFromTheEnvironmentWhenSet) {
    ::setenv("WICKERBELL_INI", "/srv/site/Wickerbell.INI", 1);
    EXPECT_EQ(SettingsFilePath(), "/srv/site/Wickerbell.INI");
    ::setenv("WICKERBELL_INI", "", 1);
    EXPECT_TRUE(SettingsFilePath().ends_with("/etc/Wickerbell.INI")) << SettingsFilePath();
    ::unsetenv("WICKERBELL_INI");
    EXPECT_TRUE(SettingsFilePath().ends_with("/etc/Wickerbell.INI")) << SettingsFilePath();
}

TEST(LoadProfileText, MissingFileReadsAsEmpty) {
    testing::TempDir dir;
    EXPECT_EQ(LoadProfileText(dir.File("absent.ini")), "");
    testing::WriteFileBytes(dir.File("w.ini"), "[Wickerbell]\nDataPath=/x\n");
    EXPECT_EQ(FindProfileValue(LoadProfileText(dir.File("w.ini")), "Wickerbell", "DataPath"), "/x");
}

}  // namespace
}  // namespace wickerbell
