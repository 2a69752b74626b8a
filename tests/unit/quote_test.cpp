#include <gtest/gtest.h>

#include "quote/quote.hpp"

namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(Quote, EscapesAndKeepsPrintable) {
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a b~", "\"a b~\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\x01\x1b\x1f", "\"\\x01\\x1b\\x1f\""},
      {"\x7f", "\"\\u007f\""},                 // DEL is a control, not below the space
      {"\xc2\x80", "\"\\u0080\""},             // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},             // no-break space (Zs)
      {"\xc2\xad", "\"\\u00ad\""},             // soft hyphen (Cf)
      {"\xe2\x80\xa8", "\"\\u2028\""},         // line separator (Zl)
      {"\xe2\x80\x8b", "\"\\u200b\""},         // zero width space (Cf)
      {"\xef\xbb\xbf", "\"\\ufeff\""},         // byte order mark (Cf)
      {"\xee\x80\x80", "\"\\ue000\""},         // private use (Co)
      {"\xcd\xb8", "\"\\u0378\""},             // unassigned (Cn)
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""}, // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""}, // noncharacter, highest code point
      {"\xce\xb2", "\"\xce\xb2\""},            // β
      {"\xe6\xbc\xa2\xe5\xad\x97", "\"\xe6\xbc\xa2\xe5\xad\x97\""},  // 漢字
      {"e\xcc\x81", "\"e\xcc\x81\""},          // e + combining acute (Mn)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (So), four bytes
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},  // CJK Extension B, from a First/Last range
      {"\xea\xb0\x80", "\"\xea\xb0\x80\""},    // Hangul syllable, from a First/Last range
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote::quote(c.in), c.out) << c.out;
}

TEST(Quote, InvalidUtf8ByteByByte) {
  const QuoteCase cases[] = {
      {"\xff", "\"\\xff\""},
      {"a\x80z", "\"a\\x80z\""},                     // lone continuation byte
      {"\xc0\x80", "\"\\xc0\\x80\""},                 // overlong NUL
      {"\xc1\xbf", "\"\\xc1\\xbf\""},                 // overlong
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},        // overlong three-byte
      {"\xf0\x80\x80\xaf", "\"\\xf0\\x80\\x80\\xaf\""},  // overlong four-byte
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},        // surrogate U+D800
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},                 // cut off at the end
      {"\xe2\x82z", "\"\\xe2\\x82z\""},               // cut off before an ASCII byte
      {"\xce\xce\xb2", "\"\\xce\xce\xb2\""},          // a bad lead, then a good sequence
      {"\xf0\x9f\x98", "\"\\xf0\\x9f\\x98\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote::quote(c.in), c.out) << c.out;
}

TEST(Quote, IsPrintAtRangeEdges) {
  EXPECT_FALSE(quote::isPrint(0x1f));
  EXPECT_TRUE(quote::isPrint(0x20));
  EXPECT_TRUE(quote::isPrint(0x7e));
  EXPECT_FALSE(quote::isPrint(0x7f));
  EXPECT_FALSE(quote::isPrint(0xa0));
  EXPECT_TRUE(quote::isPrint(0xa1));
  EXPECT_TRUE(quote::isPrint(0x3400));   // first of CJK Extension A
  EXPECT_TRUE(quote::isPrint(0x4dbf));   // last of CJK Extension A
  EXPECT_FALSE(quote::isPrint(0x3000));  // ideographic space (Zs)
  EXPECT_FALSE(quote::isPrint(0xd800));
  EXPECT_FALSE(quote::isPrint(0x10ffff));
  EXPECT_FALSE(quote::isPrint(0x110000));
}

}  // namespace
