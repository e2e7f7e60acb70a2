#include "shared/text.hpp"

#include <gtest/gtest.h>

using namespace shared::text;

TEST(TextToUtf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                      // valid two-byte sequence stays
      {"a\xFF" "b", "a" + R + "b"},                        // stray byte
      {"\xC3", R},                                         // truncated at the end
      {"\xE2\x82" "x", R + "x"},                           // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", R + R + R},                         // surrogate: every byte replaced
      {"\xC0\xAF", R + R},                                 // overlong form
      {"\xF4\x90\x80\x80", R + R + R + R},                 // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // emoji stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_utf8(to_utf8(c.in)));
  }
}

TEST(TextCuts, CountCodePointsNotBytes) {
  const std::string s = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // "héllo 😀!" = 8 code points
  EXPECT_EQ(length(s), 8u);
  EXPECT_EQ(head(s, 2), "h\xC3\xA9");
  EXPECT_EQ(head(s, 100), s);
  EXPECT_EQ(head(s, 0), "");
  EXPECT_EQ(tail(s, 2), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(tail(s, 100), s);
  EXPECT_EQ(tail(s, 0), "");
}

TEST(TextTrim, RemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(ascii_lower("SENTRY_Dsn"), "sentry_dsn");
}
