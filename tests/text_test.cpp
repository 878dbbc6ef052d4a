#include "platform/text.h"

#include <gtest/gtest.h>

namespace wickerbell {
namespace {

TEST(AsciiUpper, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(AsciiUpper("home page/d 7"), "HOME PAGE/D 7");
    EXPECT_EQ(AsciiUpper("caf\xC3\xA9"), "CAF\xC3\xA9");  // UTF-8 é survives intact
    EXPECT_EQ(AsciiUpper("\xE4\xF6"), "\xE4\xF6");        // Latin-1 bytes are not touched
}

TEST(TrimBlanks, RemovesSpacesOnly) {
    EXPECT_EQ(TrimBlanks("  a b  "), "a b");
    EXPECT_EQ(TrimBlanks("\ta\t"), "\ta\t");
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_EQ(TrimBlanks(""), "");
}

}  // namespace
}  // namespace wickerbell
