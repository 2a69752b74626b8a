#pragma once
// A method's fields read and written one domain at a time. Each method lists
// its fields once, in wire order (M::fields, methods.hpp), and every walk over
// them goes through that list: decoding, checking and encoding.
#include <cstdint>
#include <string>
#include <type_traits>

#include "amqp/codec/fields.hpp"
#include "amqp/codec/wire.hpp"

namespace amqp::wire {

// Reads each field and checks it. With `keep` it stores the value in the
// method's member; without, it drops it and allocates nothing. Tables are
// walked with `Tables` (fields.hpp): with Check the member stays empty.
template <typename Tables, bool keep = true>
class DomainReader {
  static_assert(keep || std::is_same_v<Tables, Check>,
                "a reader that keeps nothing builds no table");

 public:
  explicit DomainReader(Reader& in) : in_(in) {}

  void octet(uint8_t& to) { store(to, in_.u8()); }
  void shortInt(uint16_t& to) { store(to, in_.u16()); }
  void longInt(uint32_t& to) { store(to, in_.u32()); }
  void longLong(uint64_t& to) { store(to, in_.u64()); }
  void shortStr(std::string& to) { store(to, in_.shortStr()); }
  void longStr(std::string& to) { store(to, in_.longStr()); }
  // Bits that follow one another share an octet, the first in its lowest bit.
  template <typename... Bit>
  void bits(Bit&... to) {
    const uint8_t octet = in_.u8();
    int n = 0;
    (store(to, (octet >> n++ & 1) != 0), ...);
  }
  void table(FieldTable& to) {
    if constexpr (std::is_same_v<Tables, Check>) {
      checkTable(in_);
    } else {
      walkTable<Tables>(in_, to);
    }
  }
  // Reserved fields are read and dropped.
  void reservedShortInt() { in_.u16(); }
  void reservedShortStr() { in_.shortStr(); }
  void reservedLongStr() { in_.longStr(); }
  void reservedBits() { in_.u8(); }

 private:
  template <typename T, typename V>
  static void store(T& to, V value) {
    if constexpr (keep) to = value;
  }

  Reader& in_;
};

// Writes each field as DomainReader reads it, reserved ones empty or zero.
// Throws EncodeFault for a value that does not fit its field.
class DomainWriter {
 public:
  explicit DomainWriter(std::string& out) : out_(out) {}

  void octet(uint8_t v) { putU8(out_, v); }
  void shortInt(uint16_t v) { putU16(out_, v); }
  void longInt(uint32_t v) { putU32(out_, v); }
  void longLong(uint64_t v) { putU64(out_, v); }
  void shortStr(const std::string& v) { putShortStr(out_, v); }
  void longStr(const std::string& v) { putLongStr(out_, v); }
  template <typename... Bit>
  void bits(Bit... bit) {
    unsigned octet = 0;
    int n = 0;
    ((octet |= (bit ? 1u : 0u) << n++), ...);
    putU8(out_, static_cast<uint8_t>(octet));
  }
  void table(const FieldTable& v) { writeTable(out_, v); }
  void reservedShortInt() { putU16(out_, 0); }
  void reservedShortStr() { putU8(out_, 0); }
  void reservedLongStr() { putU32(out_, 0); }
  void reservedBits() { putU8(out_, 0); }

 private:
  std::string& out_;
};

}  // namespace amqp::wire
