#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "amqp/codec/fields.hpp"

namespace amqp {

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

struct HeaderParse {
  bool ok = false;
  ContentHeader header;
  std::string fault;  // as for parseMethod
};

// Reads a content header frame's payload: class-id, weight, body-size,
// property flags, then the properties present by their flag bits.
HeaderParse parseContentHeader(std::string_view payload);

struct HeaderCheck {
  bool ok = false;
  uint16_t classId = 0;
  uint64_t bodySize = 0;
  std::string fault;  // as parseContentHeader's
};

// Checks a content header frame's payload as parseContentHeader reads it,
// with the same faults, but builds no properties: it allocates nothing
// whatever the payload holds.
HeaderCheck checkContentHeader(std::string_view payload);

// Appends a whole content header frame (for tests and tools that publish),
// with the properties that are not empty or zero. Returns false and leaves
// `out` as it was when a value does not fit its field (a short string over
// 255 bytes).
bool appendHeaderFrame(std::string& out, uint16_t channel, uint64_t bodySize,
                       const BasicProperties& props);

}  // namespace amqp
