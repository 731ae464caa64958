#include "platform/cli/text.hpp"

#include <gtest/gtest.h>

namespace platform::cli {
namespace {

TEST(QuoteTest, EscapesWhatATerminalWouldInterpret) {
  EXPECT_EQ(Quote("serv"), "\"serv\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\x1b[31mred\t\n"), "\"\\x1b[31mred\\t\\n\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xc3("), "\"bad\\xc3(\"");
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('\x01'), "'\\x01'");
}

TEST(EditDistanceTest, CountsSingleCharacterEditsIgnoringCase) {
  EXPECT_EQ(EditDistanceIgnoringCase("serve", "serve"), 0u);
  EXPECT_EQ(EditDistanceIgnoringCase("Serve", "serve"), 0u);
  EXPECT_EQ(EditDistanceIgnoringCase("serv", "serve"), 1u);
  EXPECT_EQ(EditDistanceIgnoringCase("srvee", "serve"), 2u);
  EXPECT_EQ(EditDistanceIgnoringCase("", "serve"), 5u);
  EXPECT_EQ(EditDistanceIgnoringCase("kitten", "sitting"), 3u);
  EXPECT_TRUE(StartsWithIgnoringCase("consumeOrder", "CONSUME"));
  EXPECT_FALSE(StartsWithIgnoringCase("serve", "serves"));
}

}  // namespace
}  // namespace platform::cli
