#include "quote/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quote {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range printable[] = {
#include "quote/printable_table.inc"
};

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at the front of `s`; gives its length, or 0
// when the first byte does not begin a valid sequence (overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences all count).
size_t decode(std::string_view s, char32_t& c) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    c = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  return len;
}

}  // namespace

bool isPrint(char32_t c) {
  // The first range that ends at or after c holds it, if any does.
  auto it = std::lower_bound(std::begin(printable), std::end(printable), c,
                             [](const Range& r, char32_t v) { return r.hi < v; });
  return it != std::end(printable) && it->lo <= c;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t c;
    size_t len = decode(text, c);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (c < ' ') {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (isPrint(c)) {
      out += raw;
    } else if (c <= 0xffff) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace quote
