#include "flags/parseint.hpp"

#include "quote/quote.hpp"

namespace flags {
namespace {

constexpr std::string_view invalidSyntax = "invalid syntax";
constexpr std::string_view outOfRange = "value out of range";

result::Fault fail(std::string_view reason) { return {std::string(reason)}; }

int digitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;  // no digit in any base
}

}  // namespace

result::Result<int64_t> parseInt(std::string_view text, int base, int bits) {
  if (base != 0 && (base < 2 || base > 36)) return fail("invalid base");
  if (bits < 1 || bits > 64) return fail("invalid bit size");
  if (text.empty()) return fail(invalidSyntax);

  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(invalidSyntax);

  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
        if (s.empty()) return fail(invalidSyntax);
      } else {
        base = 8;
        s.remove_prefix(1);  // "0" alone is zero
      }
    }
  }

  // The magnitude may not pass the largest unsigned value of `bits` bits;
  // with 64 bits that is the whole unsigned 64-bit range.
  const uint64_t maxMagnitude = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  const uint64_t ubase = static_cast<uint64_t>(base);
  uint64_t n = 0;
  for (char ch : s) {
    int d = digitValue(ch);
    if (d >= base) return fail(invalidSyntax);
    // A digit alone can pass a small bit size's largest value.
    if (static_cast<uint64_t>(d) > maxMagnitude || n > (maxMagnitude - static_cast<uint64_t>(d)) / ubase)
      return fail(outOfRange);
    n = n * ubase + static_cast<uint64_t>(d);
  }

  const uint64_t limit = uint64_t{1} << (bits - 1);  // |smallest value|
  if (!negative && n >= limit) return fail(outOfRange);
  if (negative && n > limit) return fail(outOfRange);
  // Negating in unsigned arithmetic keeps the smallest value exact.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::string parseIntError(std::string_view text, std::string_view reason) {
  std::string out(parseIntName);
  out += ": parsing ";
  out += quote::quote(text);
  out += ": ";
  out += reason;
  return out;
}

}  // namespace flags
