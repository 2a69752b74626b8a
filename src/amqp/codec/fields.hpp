#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

class Reader;

// A table's wire form, for the codec's own use: it throws its faults as
// wire.hpp says. readTable reads the 4-byte length and the entries;
// writeTable is its inverse.
FieldTable readTable(Reader& in, int depth = 0);
// Checks a table as readTable reads it, with the same faults, and builds
// nothing.
void skipTable(Reader& in, int depth = 0);
void writeTable(std::string& out, const FieldTable& table, int depth = 0);

}  // namespace wire
}  // namespace amqp
