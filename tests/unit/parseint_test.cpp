/*
 * Checks the integer parser through two tables of rows, one of texts that must give a value and
 * one of texts that must fail with a given reason. Each row carries its own base and bit size, and
 * one loop per table runs the parser on it. The full error message is built by a separate
 * function, so it has a test of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "flags/parseint.hpp"

namespace {

struct Good {
  std::string text;
  // Base 0 lets the prefix choose: "05672" is then octal, 5*512 + 6*64 + 7*8 + 2 = 3002, while
  // base 10 reads 5672. The bit size is that of a signed result, so 2 bits hold -2 to 1.
  int base, bits;
  int64_t value;
};

struct Bad {
  std::string text;
  int base, bits;
  // Compared with the whole failure text, so the parser must return the bare reason without the
  // input or a prefix.
  std::string reason;
};

const std::string syntax = "invalid syntax";
const std::string range = "value out of range";

TEST(ParseInt, Accepts) {
  const Good cases[] = {
      {"5672", 0, 64, 5672},
      {"0x1628", 0, 64, 5672},
      {"0X1628", 0, 64, 5672},
      {"0xfF", 0, 64, 255},
      {"05672", 0, 64, 3002},
      {"0", 0, 64, 0},
      {"-0", 0, 64, 0},
      {"00", 0, 64, 0},
      {"+5672", 0, 64, 5672},
      {"-1", 0, 64, -1},
      {"-0x10", 0, 64, -16},
      {"65536", 0, 64, 65536},
      {"9223372036854775807", 0, 64, INT64_MAX},
      {"-9223372036854775808", 0, 64, INT64_MIN},
      {"0x7fffffffffffffff", 0, 64, INT64_MAX},
      {"-01000000000000000000000", 0, 64, INT64_MIN},
      {"zz", 36, 64, 35 * 36 + 35},
      {"ZZ", 36, 64, 35 * 36 + 35},
      // Broker URL port text: decimal only, signed 32-bit.
      {"5672", 10, 32, 5672},
      {"05672", 10, 32, 5672},
      {"+1", 10, 32, 1},
      {"2147483647", 10, 32, 2147483647},
      {"-2147483648", 10, 32, -2147483648LL},
      {"0", 10, 1, 0},
      {"-1", 10, 1, -1},
      {"1", 10, 2, 1},
      {"-2", 10, 2, -2},
      {"7", 16, 4, 7},
  };
  for (const auto& c : cases) {
    auto r = flags::parseInt(c.text, c.base, c.bits);
    // A failed parse has no value to compare, so this ends the test there and later rows do not
    // run.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.failure().text;
    EXPECT_EQ(r.value(), c.value) << c.text;
  }
}

TEST(ParseInt, Rejects) {
  // Both range checks show here: with 2 bits, "2" fits the unsigned limit of 3 but passes the
  // signed maximum of 1.
  const Bad cases[] = {
      {"", 0, 64, syntax},
      {"+", 0, 64, syntax},
      {"-", 0, 64, syntax},
      {"08", 0, 64, syntax},
      {"0x", 0, 64, syntax},
      {"0X", 0, 64, syntax},
      {"-0x", 0, 64, syntax},
      {"0xg", 0, 64, syntax},
      {"0b101", 0, 64, syntax},
      {"0o17", 0, 64, syntax},
      {"1e3", 0, 64, syntax},
      {"1_000", 0, 64, syntax},
      {"1.0", 0, 64, syntax},
      {"5672 ", 0, 64, syntax},
      {" 5672", 0, 64, syntax},
      {"+-1", 0, 64, syntax},
      {"--1", 0, 64, syntax},
      {"abc", 0, 64, syntax},
      {"9223372036854775808", 0, 64, range},
      {"-9223372036854775809", 0, 64, range},
      {"18446744073709551615", 0, 64, range},
      {"18446744073709551616", 0, 64, range},
      {"0x10000000000000000", 0, 64, range},
      // The first fault from the left decides.
      {"9223372036854775808x", 0, 64, syntax},  // fits 64 unsigned bits up to the x
      {"18446744073709551616x", 0, 64, range},  // overflows before the x
      {"99999999999999999999999x", 0, 64, range},
      {"x99999999999999999999999", 0, 64, syntax},
      // Decimal only with base 10.
      {"0x10", 10, 32, syntax},
      {"1a", 10, 32, syntax},
      {"", 10, 32, syntax},
      {"2147483648", 10, 32, range},
      {"-2147483649", 10, 32, range},
      {"99999999999", 10, 32, range},
      // Small bit sizes: a single digit can be too large, and that comes
      // before a later bad character.
      {"5}", 10, 1, range},
      {"2", 10, 2, range},
      {"4", 10, 3, range},
      {"8", 16, 4, range},
  };
  for (const auto& c : cases) {
    auto r = flags::parseInt(c.text, c.base, c.bits);
    // The value is read only when the assertion fails, which is when the parse succeeded.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << r.value();
    EXPECT_EQ(r.failure().text, c.reason) << c.text;
  }
}

TEST(ParseInt, ErrorText) {
  EXPECT_EQ(flags::parseIntError("abc", "invalid syntax"), "parseint: parsing \"abc\": invalid syntax");
  // The newline and the quote in the input must come out escaped, which keeps the message on one
  // line.
  EXPECT_EQ(flags::parseIntError("-9\n\"", "value out of range"),
            "parseint: parsing \"-9\\n\\\"\": value out of range");
}

}  // namespace
