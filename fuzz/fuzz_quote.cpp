// libFuzzer target for quoting. The quoted text must be valid UTF-8 between
// double quotes, hold no raw control character, and give back the input
// bytes exactly when its escapes are undone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quote/quote.hpp"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  // Only `len` or a single ASCII step moves `i`, so it stands on the first byte of a character at
  // every turn.
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t c, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      // The lead byte fixes the length, gives the top bits of the code point, and sets the
      // smallest value that needs this length.
      len = 2, c = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, c = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The whole sequence must fit before its later bytes are read: a text ending in 0xe2 0x82
    // needs three bytes and fails here.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xc3 0xa9 gives 3 << 6 | 0x29 = 0xe9.
      c = c << 6 | (t & 0x3f);
    }
    // 0xc0 0x80 decodes to 0, below its `min` of 0x80, so it is refused as overlong.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Writes the shortest form for the value, so 0x20ac becomes e2 82 ac. It checks no range itself:
// four digits cannot exceed 0xffff, and `unquote` bounds the eight-digit case before calling.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Reads `n` lowercase hexadecimal digits at `at`; aborts on anything else.
uint32_t hex(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) std::abort();
  uint32_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      v = v << 4 | static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v << 4 | static_cast<uint32_t>(c - 'a' + 10);
    } else {
      std::abort();
    }
  }
  return v;
}

// The bytes the inside of a quoted text stands for.
std::string unquote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20 || c == 0x7f) std::abort();  // must have been escaped
    if (c != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) std::abort();
    char e = s[i + 1];
    // Now `i` is just past the escape letter, where `hex` expects the first digit.
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(hex(s, i, 2)); i += 2; break;
      case 'u': appendUtf8(out, hex(s, i, 4)); i += 4; break;
      case 'U': {
        uint32_t c32 = hex(s, i, 8);
        // The long form is accepted only for values that four digits cannot hold.
        if (c32 < 0x10000 || c32 > 0x10ffff) std::abort();
        appendUtf8(out, c32);
        i += 8;
        break;
      }
      default: std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q = quote::quote(in);
  // The size test comes first because `front` and `back` need a nonempty string, and a lone quote
  // would pass as both ends.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  if (!validUtf8(q)) std::abort();
  if (unquote(std::string_view(q).substr(1, q.size() - 2)) != in) std::abort();
  return 0;
}
