// Field tables and arrays written with the value types RabbitMQ uses for
// 0-9-1; fields.hpp walks them when read.
#include "amqp/codec/fields.hpp"

#include <bit>
#include <limits>
#include <type_traits>
#include <variant>

#include "amqp/codec/wire.hpp"

namespace amqp::wire {
namespace {

// Declared ahead because values and arrays write each other: an array holds values, and a value
// may be an array.
void writeValue(std::string& out, const FieldValue& v, int depth);

void writeArray(std::string& out, const FieldArray& array, int depth) {
  // Refused before this level writes its length, but whatever outer levels have appended stays in
  // `out` when this throws.
  if (depth >= maxDepth) throw EncodeFault{};
  // The length is unknown until the elements are written, so four zero bytes hold its place. `at`
  // is an offset and not a pointer, since `out` may move its buffer as it grows.
  size_t at = out.size();
  putU32(out, 0);
  for (const auto& v : array) writeValue(out, v, depth + 1);
  size_t len = out.size() - at - 4;
  if (len > std::numeric_limits<uint32_t>::max()) throw EncodeFault{};
  patchU32(out, at, static_cast<uint32_t>(len));
}

// Only instantiated if a field value type were left out below; clang counts it unused.
template <typename T>
[[maybe_unused]] inline constexpr bool always_false = false;

// `depth` is the level a container held in this value would have; scalars ignore it. The outermost
// table is at 0, so its values come with 1, and a table among them is checked as level 1.
void writeValue(std::string& out, const FieldValue& value, int depth) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The comma operator runs left to right, so the type byte always goes out before its
        // value.
        auto tag = [&](char t) { out.push_back(t); };
        if constexpr (std::is_same_v<T, bool>) {
          tag('t'), putU8(out, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int8_t>) {
          // The cast keeps the bits: -1 goes out as 0xFF, which walkValue casts back to -1.
          tag('b'), putU8(out, static_cast<uint8_t>(v));
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          tag('B'), putU8(out, v);
        } else if constexpr (std::is_same_v<T, int16_t>) {
          tag('s'), putU16(out, static_cast<uint16_t>(v));
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          tag('u'), putU16(out, v);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          tag('I'), putU32(out, static_cast<uint32_t>(v));
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          tag('i'), putU32(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          tag('l'), putU64(out, static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, float>) {
          tag('f'), putU32(out, std::bit_cast<uint32_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          tag('d'), putU64(out, std::bit_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, Decimal>) {
          tag('D'), putU8(out, v.scale), putU32(out, static_cast<uint32_t>(v.value));
        } else if constexpr (std::is_same_v<T, std::string>) {
          tag('S'), putLongStr(out, v);
        } else if constexpr (std::is_same_v<T, FieldArray>) {
          tag('A'), writeArray(out, v, depth);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          tag('T'), putU64(out, v.seconds);
        } else if constexpr (std::is_same_v<T, FieldTable>) {
          // Passes `depth` on unchanged, as the containing table or array has already added one;
          // adding here too would count each level twice.
          tag('F'), writeTable(out, v, depth);
        } else if constexpr (std::is_same_v<T, Void>) {
          tag('V');
        } else if constexpr (std::is_same_v<T, ByteArray>) {
          tag('x'), putLongStr(out, v.bytes);
        } else {
          static_assert(always_false<T>, "every field value has a type byte");
        }
      },
      value.value);
}

}  // namespace

void writeTable(std::string& out, const FieldTable& table, int depth) {
  if (depth >= maxDepth) throw EncodeFault{};
  size_t at = out.size();
  putU32(out, 0);
  for (const auto& e : table) {
    putShortStr(out, e.key);
    writeValue(out, e.value, depth + 1);
  }
  // The length leaves out its own four bytes. One entry with key "a" and value true takes 1 + 1
  // bytes for the key and 2 for the value: `out` grows by 8, and the length is 4.
  size_t len = out.size() - at - 4;
  if (len > std::numeric_limits<uint32_t>::max()) throw EncodeFault{};
  patchU32(out, at, static_cast<uint32_t>(len));
}

}  // namespace amqp::wire
