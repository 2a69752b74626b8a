#pragma once
// Bounds-checked big-endian reading and writing, shared by the codec's files.
// Faults are thrown as DecodeFault / EncodeFault and caught at the edge of
// each public codec function; they never leave the codec.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace amqp::wire {

inline constexpr std::string_view eofText = "unexpected EOF";

// Nesting of tables and arrays deeper than this is refused, so that hostile
// input cannot run the recursive decoder off the stack.
inline constexpr int maxDepth = 64;

struct DecodeFault {
  std::string text;
};
struct EncodeFault {};

[[noreturn]] void throwEof();
[[noreturn]] void throwFieldSyntax();

class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }

  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(*p_++);
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>(byte(0) << 8 | byte(1));
    p_ += 2;
    return v;
  }
  uint32_t u32() {
    need(4);
    uint32_t v = uint32_t{byte(0)} << 24 | uint32_t{byte(1)} << 16 | uint32_t{byte(2)} << 8 |
                 uint32_t{byte(3)};
    p_ += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  std::string_view bytes(size_t n) {
    need(n);
    std::string_view v(p_, n);
    p_ += n;
    return v;
  }
  std::string_view shortStr() { return bytes(u8()); }
  std::string_view longStr() { return bytes(u32()); }

 private:
  void need(size_t n) const {
    if (left() < n) throwEof();
  }
  uint8_t byte(int i) const { return static_cast<uint8_t>(p_[i]); }

  const char* p_;
  const char* end_;
};

inline void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void putU16(std::string& out, uint16_t v) {
  char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}
inline void putU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}
inline void putU64(std::string& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}
// Overwrites four bytes written earlier, for lengths known only afterwards.
inline void patchU32(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

// Throws EncodeFault when the text is over 255 bytes.
void putShortStr(std::string& out, std::string_view s);
void putLongStr(std::string& out, std::string_view s);

}  // namespace amqp::wire
