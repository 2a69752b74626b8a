#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "amqp/codec/fields.hpp"

namespace amqp {

// The methods this client sends or acts on, one type each. Field order and
// ids are those of AMQP 0-9-1; reserved fields are written empty or zero and
// skipped when read.

struct ConnectionStart {  // 10 10
  static constexpr uint16_t classId = 10, methodId = 10;
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  FieldTable serverProperties;
  std::string mechanisms;  // long string, space separated
  std::string locales;     // long string, space separated
};
struct ConnectionStartOk {  // 10 11
  static constexpr uint16_t classId = 10, methodId = 11;
  FieldTable clientProperties;
  std::string mechanism;  // short string
  std::string response;   // long string
  std::string locale;     // short string
};
struct ConnectionTune {  // 10 30
  static constexpr uint16_t classId = 10, methodId = 30;
  uint16_t channelMax = 0;
  uint32_t frameMax = 0;
  uint16_t heartbeat = 0;
};
struct ConnectionTuneOk {  // 10 31
  static constexpr uint16_t classId = 10, methodId = 31;
  uint16_t channelMax = 0;
  uint32_t frameMax = 0;
  uint16_t heartbeat = 0;
};
struct ConnectionOpen {  // 10 40: virtual-host, reserved short string, reserved bit
  static constexpr uint16_t classId = 10, methodId = 40;
  std::string vhost;
};
struct ConnectionOpenOk {  // 10 41
  static constexpr uint16_t classId = 10, methodId = 41;
};
struct ConnectionClose {  // 10 50
  static constexpr uint16_t classId = 10, methodId = 50;
  uint16_t replyCode = 0;
  std::string replyText;
  uint16_t failingClass = 0;
  uint16_t failingMethod = 0;
};
struct ConnectionCloseOk {  // 10 51
  static constexpr uint16_t classId = 10, methodId = 51;
};
struct ConnectionBlocked {  // 10 60, RabbitMQ's extension
  static constexpr uint16_t classId = 10, methodId = 60;
  std::string reason;
};
struct ConnectionUnblocked {  // 10 61, RabbitMQ's extension
  static constexpr uint16_t classId = 10, methodId = 61;
};

struct ChannelOpen {  // 20 10: reserved short string
  static constexpr uint16_t classId = 20, methodId = 10;
};
struct ChannelOpenOk {  // 20 11: reserved long string
  static constexpr uint16_t classId = 20, methodId = 11;
};
struct ChannelFlow {  // 20 20
  static constexpr uint16_t classId = 20, methodId = 20;
  bool active = false;
};
struct ChannelFlowOk {  // 20 21
  static constexpr uint16_t classId = 20, methodId = 21;
  bool active = false;
};
struct ChannelClose {  // 20 40
  static constexpr uint16_t classId = 20, methodId = 40;
  uint16_t replyCode = 0;
  std::string replyText;
  uint16_t failingClass = 0;
  uint16_t failingMethod = 0;
};
struct ChannelCloseOk {  // 20 41
  static constexpr uint16_t classId = 20, methodId = 41;
};

struct BasicQos {  // 60 10
  static constexpr uint16_t classId = 60, methodId = 10;
  uint32_t prefetchSize = 0;
  uint16_t prefetchCount = 0;
  bool global = false;
};
struct BasicQosOk {  // 60 11
  static constexpr uint16_t classId = 60, methodId = 11;
};
struct BasicConsume {  // 60 20: reserved short, queue, tag, 4 bits, arguments
  static constexpr uint16_t classId = 60, methodId = 20;
  std::string queue;
  std::string consumerTag;
  bool noLocal = false;
  bool noAck = false;
  bool exclusive = false;
  bool noWait = false;
  FieldTable arguments;
};
struct BasicConsumeOk {  // 60 21
  static constexpr uint16_t classId = 60, methodId = 21;
  std::string consumerTag;
};
struct BasicCancel {  // 60 30
  static constexpr uint16_t classId = 60, methodId = 30;
  std::string consumerTag;
  bool noWait = false;
};
struct BasicCancelOk {  // 60 31
  static constexpr uint16_t classId = 60, methodId = 31;
  std::string consumerTag;
};
struct BasicDeliver {  // 60 60, followed by content
  static constexpr uint16_t classId = 60, methodId = 60;
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routingKey;
};
struct BasicAck {  // 60 80
  static constexpr uint16_t classId = 60, methodId = 80;
  uint64_t deliveryTag = 0;
  bool multiple = false;
};

// A method by its ids alone, its fields not read: any method of AMQP 0-9-1
// without a type here, or one whose reader had no use for its fields.
struct OtherMethod {
  uint16_t classId = 0;
  uint16_t methodId = 0;
};

using Method =
    std::variant<OtherMethod, ConnectionStart, ConnectionStartOk, ConnectionTune, ConnectionTuneOk,
                 ConnectionOpen, ConnectionOpenOk, ConnectionClose, ConnectionCloseOk,
                 ConnectionBlocked, ConnectionUnblocked, ChannelOpen, ChannelOpenOk, ChannelFlow,
                 ChannelFlowOk, ChannelClose, ChannelCloseOk, BasicQos, BasicQosOk, BasicConsume,
                 BasicConsumeOk, BasicCancel, BasicCancelOk, BasicDeliver, BasicAck>;

// A method's class and method ids as one number, to tell kinds apart.
using MethodKind = uint32_t;
constexpr MethodKind kindOf(uint16_t classId, uint16_t methodId) {
  return uint32_t{classId} << 16 | methodId;
}
template <typename M>
inline constexpr MethodKind kind = kindOf(M::classId, M::methodId);

struct MethodParse {
  bool ok = false;
  Method method;
  std::string fault;  // the reason for the transport error when !ok
};

// Field tables are built, or only checked and left empty.
enum class Tables { build, check };

// Reads a method frame's payload. Faults: "Bad method frame, unknown class
// %d", "Bad method frame, unknown method %d for class %d", the field-syntax
// error's text for an unknown field type, "unexpected EOF" for a payload cut
// short. Bytes after the last field are ignored.
MethodParse parseMethod(std::string_view payload, Tables tables = Tables::build);

struct MethodCheck {
  bool ok = false;
  uint16_t classId = 0;
  uint16_t methodId = 0;
  std::string fault;  // as parseMethod's
};

// The class and method ids of a method frame's payload, with parseMethod's
// faults for an unknown class or method; the fields are not looked at.
MethodCheck readMethodIds(std::string_view payload);
// Checks a method frame's payload as parseMethod reads it, with the same
// faults, and builds nothing: whatever the payload holds, it allocates at most
// the fault's text.
MethodCheck checkMethod(std::string_view payload);

// The class and method ids of any method.
uint16_t classIdOf(const Method& m);
uint16_t methodIdOf(const Method& m);
MethodKind kindOf(const Method& m);

// Appends one whole method frame. Returns false and leaves `out` as it was
// when a value does not fit its field (a short string over 255 bytes).
bool appendMethodFrame(std::string& out, uint16_t channel, const Method& m);

// basic.ack as appendMethodFrame writes it, without building a Method: one
// goes out per message.
void appendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag, bool multiple);

}  // namespace amqp
