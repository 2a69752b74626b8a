// Field tables and arrays with the value types RabbitMQ uses for 0-9-1.
#include "amqp/codec/fields.hpp"

#include <bit>
#include <limits>
#include <type_traits>
#include <variant>

#include "amqp/codec/wire.hpp"

namespace amqp::wire {
namespace {

FieldValue readValue(Reader& in, int depth);

FieldArray readArray(Reader& in, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  // Values past the array's declared length read beyond `items` and fault.
  Reader items(in.longStr());
  FieldArray array;
  while (items.left() > 0) array.push_back(readValue(items, depth + 1));
  return array;
}

FieldValue readValue(Reader& in, int depth) {
  switch (in.u8()) {
    case 't': return {in.u8() != 0};
    case 'b': return {static_cast<int8_t>(in.u8())};
    case 'B': return {in.u8()};
    case 's': return {static_cast<int16_t>(in.u16())};
    case 'u': return {in.u16()};
    case 'I': return {static_cast<int32_t>(in.u32())};
    case 'i': return {in.u32()};
    case 'l': return {static_cast<int64_t>(in.u64())};
    case 'f': return {std::bit_cast<float>(in.u32())};
    case 'd': return {std::bit_cast<double>(in.u64())};
    case 'D': {
      Decimal d;
      d.scale = in.u8();
      d.value = static_cast<int32_t>(in.u32());
      return {d};
    }
    case 'S': return {std::string(in.longStr())};
    case 'A': return {readArray(in, depth)};
    case 'T': return {Timestamp{in.u64()}};
    case 'F': return {readTable(in, depth)};
    case 'V': return {Void{}};
    case 'x': return {ByteArray{std::string(in.longStr())}};
  }
  throwFieldSyntax();
}

void skipValue(Reader& in, int depth) {
  switch (in.u8()) {
    case 't': case 'b': case 'B': in.u8(); return;
    case 's': case 'u': in.u16(); return;
    case 'I': case 'i': case 'f': in.u32(); return;
    case 'l': case 'd': case 'T': in.u64(); return;
    case 'D': in.u8(); in.u32(); return;
    case 'S': case 'x': in.longStr(); return;
    case 'A': {
      if (depth >= maxDepth) throwFieldSyntax();
      Reader items(in.longStr());
      while (items.left() > 0) skipValue(items, depth + 1);
      return;
    }
    case 'F': skipTable(in, depth); return;
    case 'V': return;
  }
  throwFieldSyntax();
}

void writeValue(std::string& out, const FieldValue& v, int depth);

void writeArray(std::string& out, const FieldArray& array, int depth) {
  if (depth >= maxDepth) throw EncodeFault{};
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

void writeValue(std::string& out, const FieldValue& value, int depth) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        auto tag = [&](char t) { out.push_back(t); };
        if constexpr (std::is_same_v<T, bool>) {
          tag('t'), putU8(out, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int8_t>) {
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

FieldTable readTable(Reader& in, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  Reader entries(in.longStr());
  FieldTable table;
  while (entries.left() > 0) {
    FieldEntry e;
    e.key = entries.shortStr();
    e.value = readValue(entries, depth + 1);
    table.push_back(std::move(e));
  }
  return table;
}

void skipTable(Reader& in, int depth) {
  if (depth >= maxDepth) throwFieldSyntax();
  Reader entries(in.longStr());
  while (entries.left() > 0) {
    entries.shortStr();
    skipValue(entries, depth + 1);
  }
}

void writeTable(std::string& out, const FieldTable& table, int depth) {
  if (depth >= maxDepth) throw EncodeFault{};
  size_t at = out.size();
  putU32(out, 0);
  for (const auto& e : table) {
    putShortStr(out, e.key);
    writeValue(out, e.value, depth + 1);
  }
  size_t len = out.size() - at - 4;
  if (len > std::numeric_limits<uint32_t>::max()) throw EncodeFault{};
  patchU32(out, at, static_cast<uint32_t>(len));
}

}  // namespace amqp::wire
