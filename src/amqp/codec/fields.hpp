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

// What the walk over a field table does with the values it reads. Check keeps
// nothing, so that the walk only checks: it builds and allocates nothing,
// whatever the input holds. A keeper that builds names its own Table, Array
// and Value and has the same functions (the tests' decoder builds FieldTable).
struct Check {
  struct Nothing {};
  using Table = Nothing;
  using Array = Nothing;
  using Value = Nothing;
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
template <typename Keep>
void walkTable(Reader& in, typename Keep::Table& into, int depth = 0);
template <typename Keep>
void walkArray(Reader& in, typename Keep::Array& into, int depth);
template <typename Keep>
void walkValue(Reader& in, typename Keep::Value& into, int depth);

inline void checkTable(Reader& in) {
  Check::Nothing nothing;
  walkTable<Check>(in, nothing);
}

// Writes a table as walkTable reads it; throws EncodeFault for a value that
// does not fit its field (a key over 255 bytes) or nesting deeper than
// maxDepth.
void writeTable(std::string& out, const FieldTable& table, int depth = 0);

template <typename Keep>
void walkTable(Reader& in, typename Keep::Table& into, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  Reader entries(in.longStr());
  while (entries.left() > 0) {
    std::string_view key = entries.shortStr();
    walkValue<Keep>(entries, Keep::entry(into, key), depth + 1);
  }
}

template <typename Keep>
void walkArray(Reader& in, typename Keep::Array& into, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  // Values past the array's declared length read beyond `items` and fault.
  Reader items(in.longStr());
  while (items.left() > 0) walkValue<Keep>(items, Keep::item(into), depth + 1);
}

template <typename Keep>
void walkValue(Reader& in, typename Keep::Value& into, int depth) {
  switch (in.u8()) {
    case 't': return Keep::set(into, in.u8() != 0);
    case 'b': return Keep::set(into, static_cast<int8_t>(in.u8()));
    case 'B': return Keep::set(into, in.u8());
    case 's': return Keep::set(into, static_cast<int16_t>(in.u16()));
    case 'u': return Keep::set(into, in.u16());
    case 'I': return Keep::set(into, static_cast<int32_t>(in.u32()));
    case 'i': return Keep::set(into, in.u32());
    case 'l': return Keep::set(into, static_cast<int64_t>(in.u64()));
    case 'f': return Keep::set(into, std::bit_cast<float>(in.u32()));
    case 'd': return Keep::set(into, std::bit_cast<double>(in.u64()));
    case 'D': {
      Decimal d;
      d.scale = in.u8();
      d.value = static_cast<int32_t>(in.u32());
      return Keep::set(into, d);
    }
    case 'S': return Keep::text(into, in.longStr());
    case 'A': return walkArray<Keep>(in, Keep::array(into), depth);
    case 'T': return Keep::set(into, Timestamp{in.u64()});
    case 'F': return walkTable<Keep>(in, Keep::table(into), depth);
    case 'V': return Keep::set(into, Void{});
    case 'x': return Keep::bytes(into, in.longStr());
  }
  throwFieldSyntax();
}

}  // namespace wire
}  // namespace amqp
