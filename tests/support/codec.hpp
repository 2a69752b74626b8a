#pragma once
// What the client's codec does not do, for tests and fuzz targets: it builds
// the field tables and content properties that the client only checks, reads
// every method with a type (the client's own too), and writes content
// headers and bodies as a broker does. It goes through the client's walks
// (fields.hpp, methods.hpp, content.hpp), so only what is kept differs;
// broker methods are written with appendMethodFrame of methods.hpp.
#include <cstdint>
#include <string>
#include <string_view>

#include "amqp/codec/content.hpp"
#include "amqp/codec/fields.hpp"
#include "amqp/codec/methods.hpp"
#include "result/result.hpp"

namespace amqp::test {

// Builds what the walk over a field table reads.
struct Build {
  using Table = FieldTable;
  using Array = FieldArray;
  using Value = FieldValue;
  static FieldValue& entry(FieldTable& table, std::string_view key) {
    FieldEntry& e = table.emplace_back();
    e.key = key;
    return e.value;
  }
  static FieldValue& item(FieldArray& array) { return array.emplace_back(); }
  static FieldTable& table(FieldValue& v) { return v.value.emplace<FieldTable>(); }
  static FieldArray& array(FieldValue& v) { return v.value.emplace<FieldArray>(); }
  template <typename T>
  static void set(FieldValue& v, T scalar) {
    v.value.emplace<T>(scalar);
  }
  static void text(FieldValue& v, std::string_view s) { v.value.emplace<std::string>(s); }
  static void bytes(FieldValue& v, std::string_view s) { v.value = ByteArray{std::string(s)}; }
};

// A field table built; throws its faults as wire.hpp says.
FieldTable readTable(wire::Reader& in);

// Reads any method with a type into it, its tables built; faults as
// parseMethod's.
result::Result<AnyMethod> decodeMethod(std::string_view payload);

// appendMethodFrame for a method in a variant; an OtherMethod is written as
// its ids alone.
bool appendMethodFrame(std::string& out, uint16_t channel, const AnyMethod& method);

// The basic class's content properties; absent ones stay empty or zero.
struct BasicProperties {
  std::string contentType;
  std::string contentEncoding;
  FieldTable headers;
  uint8_t deliveryMode = 0;
  uint8_t priority = 0;
  std::string correlationId;
  std::string replyTo;
  std::string expiration;
  std::string messageId;
  uint64_t timestamp = 0;
  std::string type;
  std::string userId;
  std::string appId;
};

struct ContentHeader {
  uint16_t classId = 0;
  uint64_t bodySize = 0;
  BasicProperties properties;
};

// Reads a content header frame's payload as checkContentHeader walks it,
// keeping the properties, with checkContentHeader's faults; cluster-id,
// deprecated, is dropped.
result::Result<ContentHeader> parseContentHeader(std::string_view payload);

// Appends a whole content header frame with the properties that are not
// empty or zero. Returns false and leaves `out` as it was when a value does
// not fit its field (a short string over 255 bytes).
bool appendHeaderFrame(std::string& out, uint16_t channel, uint64_t bodySize,
                       const BasicProperties& props);

// Appends a whole body frame.
void appendBodyFrame(std::string& out, uint16_t channel, std::string_view body);

}  // namespace amqp::test
