#pragma once
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "amqp/codec/wire.hpp"

namespace amqp {

struct FieldValue;
struct FieldEntry;
using FieldTable = std::vector<FieldEntry>;  // in wire order, duplicates kept
using FieldArray = std::vector<FieldValue>;

struct Decimal {
  uint8_t scale = 0;
  int32_t value = 0;
  bool operator==(const Decimal&) const = default;
};
struct Timestamp {
  uint64_t seconds = 0;
  bool operator==(const Timestamp&) const = default;
};
struct ByteArray {
  std::string bytes;
  bool operator==(const ByteArray&) const = default;
};
struct Void {
  bool operator==(const Void&) const = default;
};

// One value of a field table or array, by its type byte:
// t b B s u I i l f d D S A T F V x.
struct FieldValue {
  std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, float,
               double, Decimal, std::string, FieldArray, Timestamp, FieldTable, Void, ByteArray>
      value;
  bool operator==(const FieldValue&) const = default;
};

struct FieldEntry {
  std::string key;
  FieldValue value;
  bool operator==(const FieldEntry&) const = default;
};

namespace wire {

// The walk over a field table hands each value it reads to a visitor, which
// says what becomes of it. Check keeps nothing, so that the walk only checks:
// it builds and allocates nothing, whatever the input holds. A visitor that
// builds names its own Table, Array and Value and has the same functions (the
// tests' decoder builds FieldTable).
struct Check {
  struct Ignored {};  // where a value read goes: nowhere
  using Table = Ignored;
  using Array = Ignored;
  using Value = Ignored;
  static Value& entry(Table& table, std::string_view /*key*/) { return table; }
  static Value& item(Array& array) { return array; }
  static Table& table(Value& value) { return value; }
  static Array& array(Value& value) { return value; }
  // bool, the integers, float, double, Decimal, Timestamp and Void.
  static void set(Value&, auto /*scalar*/) {}
  static void text(Value&, std::string_view) {}  // S
  static void bytes(Value&, std::string_view) {}  // x
};

// The one walk over a field table's wire form, for checking and building
// alike: the 4-byte length, then each entry's key and value, each value by
// its type byte. It throws its faults as wire.hpp says: the field-syntax
// error for an unknown type byte or nesting deeper than maxDepth, unexpected
// EOF for anything that runs past its table, array or input.
template <typename Visitor>
void walkTable(Reader& in, typename Visitor::Table& into, int depth = 0);
template <typename Visitor>
void walkArray(Reader& in, typename Visitor::Array& into, int depth);
template <typename Visitor>
void walkValue(Reader& in, typename Visitor::Value& into, int depth);

inline void checkTable(Reader& in) {
  Check::Ignored ignored;
  walkTable<Check>(in, ignored);
}

// Writes a table as walkTable reads it; throws EncodeFault for a value that
// does not fit its field (a key over 255 bytes) or nesting deeper than
// maxDepth.
void writeTable(std::string& out, const FieldTable& table, int depth = 0);

template <typename Visitor>
void walkTable(Reader& in, typename Visitor::Table& into, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  Reader entries(in.longStr());
  while (entries.left() > 0) {
    std::string_view key = entries.shortStr();
    walkValue<Visitor>(entries, Visitor::entry(into, key), depth + 1);
  }
}

template <typename Visitor>
void walkArray(Reader& in, typename Visitor::Array& into, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  // Values past the array's declared length read beyond `items` and fault.
  Reader items(in.longStr());
  while (items.left() > 0) walkValue<Visitor>(items, Visitor::item(into), depth + 1);
}

template <typename Visitor>
void walkValue(Reader& in, typename Visitor::Value& into, int depth) {
  switch (in.u8()) {
    case 't': return Visitor::set(into, in.u8() != 0);
    case 'b': return Visitor::set(into, static_cast<int8_t>(in.u8()));
    case 'B': return Visitor::set(into, in.u8());
    case 's': return Visitor::set(into, static_cast<int16_t>(in.u16()));
    case 'u': return Visitor::set(into, in.u16());
    case 'I': return Visitor::set(into, static_cast<int32_t>(in.u32()));
    case 'i': return Visitor::set(into, in.u32());
    case 'l': return Visitor::set(into, static_cast<int64_t>(in.u64()));
    case 'f': return Visitor::set(into, std::bit_cast<float>(in.u32()));
    case 'd': return Visitor::set(into, std::bit_cast<double>(in.u64()));
    case 'D': {
      Decimal d;
      d.scale = in.u8();
      d.value = static_cast<int32_t>(in.u32());
      return Visitor::set(into, d);
    }
    case 'S': return Visitor::text(into, in.longStr());
    case 'A': return walkArray<Visitor>(in, Visitor::array(into), depth);
    case 'T': return Visitor::set(into, Timestamp{in.u64()});
    case 'F': return walkTable<Visitor>(in, Visitor::table(into), depth);
    case 'V': return Visitor::set(into, Void{});
    case 'x': return Visitor::bytes(into, in.longStr());
  }
  throwFieldSyntax();
}

}  // namespace wire
}  // namespace amqp
