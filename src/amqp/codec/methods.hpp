#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "amqp/codec/domains.hpp"
#include "amqp/codec/fields.hpp"
#include "amqp/codec/frame.hpp"
#include "amqp/codec/wire.hpp"
#include "result/result.hpp"

namespace amqp {

// The methods this client sends or acts on, one type each. Ids and fields are
// those of AMQP 0-9-1. Each type lists its fields once, in wire order
// (fields(), domains.hpp): decoding, checking and encoding all walk that
// list. Reserved fields are written empty or zero and dropped when read.

struct ConnectionStart {  // 10 10
  static constexpr uint16_t classId = 10, methodId = 10;
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  FieldTable serverProperties;
  std::string mechanisms;  // long string, space separated
  std::string locales;     // long string, space separated
  static void fields(auto& f, auto& m) {
    f.octet(m.versionMajor);
    f.octet(m.versionMinor);
    f.table(m.serverProperties);
    f.longStr(m.mechanisms);
    f.longStr(m.locales);
  }
};
struct ConnectionStartOk {  // 10 11
  static constexpr uint16_t classId = 10, methodId = 11;
  FieldTable clientProperties;
  std::string mechanism;  // short string
  std::string response;   // long string
  std::string locale;     // short string
  static void fields(auto& f, auto& m) {
    f.table(m.clientProperties);
    f.shortStr(m.mechanism);
    f.longStr(m.response);
    f.shortStr(m.locale);
  }
};
struct ConnectionTune {  // 10 30
  static constexpr uint16_t classId = 10, methodId = 30;
  uint16_t channelMax = 0;
  uint32_t frameMax = 0;
  uint16_t heartbeat = 0;
  static void fields(auto& f, auto& m) {
    f.shortInt(m.channelMax);
    f.longInt(m.frameMax);
    f.shortInt(m.heartbeat);
  }
};
struct ConnectionTuneOk {  // 10 31
  static constexpr uint16_t classId = 10, methodId = 31;
  uint16_t channelMax = 0;
  uint32_t frameMax = 0;
  uint16_t heartbeat = 0;
  static void fields(auto& f, auto& m) {
    f.shortInt(m.channelMax);
    f.longInt(m.frameMax);
    f.shortInt(m.heartbeat);
  }
};
struct ConnectionOpen {  // 10 40: virtual-host, reserved short string, reserved bit
  static constexpr uint16_t classId = 10, methodId = 40;
  std::string vhost;
  static void fields(auto& f, auto& m) {
    f.shortStr(m.vhost);
    f.reservedShortStr();
    f.reservedBits();
  }
};
struct ConnectionOpenOk {  // 10 41
  static constexpr uint16_t classId = 10, methodId = 41;
  static void fields(auto& f, auto&) {
    f.reservedShortStr();
  }
};
struct ConnectionClose {  // 10 50
  static constexpr uint16_t classId = 10, methodId = 50;
  uint16_t replyCode = 0;
  std::string replyText;
  uint16_t failingClass = 0;
  uint16_t failingMethod = 0;
  static void fields(auto& f, auto& m) {
    f.shortInt(m.replyCode);
    f.shortStr(m.replyText);
    f.shortInt(m.failingClass);
    f.shortInt(m.failingMethod);
  }
};
struct ConnectionCloseOk {  // 10 51
  static constexpr uint16_t classId = 10, methodId = 51;
  static void fields(auto&, auto&) {}
};
struct ConnectionBlocked {  // 10 60, RabbitMQ's extension
  static constexpr uint16_t classId = 10, methodId = 60;
  std::string reason;
  static void fields(auto& f, auto& m) {
    f.shortStr(m.reason);
  }
};
struct ConnectionUnblocked {  // 10 61, RabbitMQ's extension
  static constexpr uint16_t classId = 10, methodId = 61;
  static void fields(auto&, auto&) {}
};

struct ChannelOpen {  // 20 10: reserved short string
  static constexpr uint16_t classId = 20, methodId = 10;
  static void fields(auto& f, auto&) {
    f.reservedShortStr();
  }
};
struct ChannelOpenOk {  // 20 11: reserved long string
  static constexpr uint16_t classId = 20, methodId = 11;
  static void fields(auto& f, auto&) {
    f.reservedLongStr();
  }
};
struct ChannelFlow {  // 20 20
  static constexpr uint16_t classId = 20, methodId = 20;
  bool active = false;
  static void fields(auto& f, auto& m) {
    f.bits(m.active);
  }
};
struct ChannelFlowOk {  // 20 21
  static constexpr uint16_t classId = 20, methodId = 21;
  bool active = false;
  static void fields(auto& f, auto& m) {
    f.bits(m.active);
  }
};
struct ChannelClose {  // 20 40
  static constexpr uint16_t classId = 20, methodId = 40;
  uint16_t replyCode = 0;
  std::string replyText;
  uint16_t failingClass = 0;
  uint16_t failingMethod = 0;
  static void fields(auto& f, auto& m) {
    f.shortInt(m.replyCode);
    f.shortStr(m.replyText);
    f.shortInt(m.failingClass);
    f.shortInt(m.failingMethod);
  }
};
struct ChannelCloseOk {  // 20 41
  static constexpr uint16_t classId = 20, methodId = 41;
  static void fields(auto&, auto&) {}
};

struct BasicQos {  // 60 10
  static constexpr uint16_t classId = 60, methodId = 10;
  uint32_t prefetchSize = 0;
  uint16_t prefetchCount = 0;
  bool global = false;
  static void fields(auto& f, auto& m) {
    f.longInt(m.prefetchSize);
    f.shortInt(m.prefetchCount);
    f.bits(m.global);
  }
};
struct BasicQosOk {  // 60 11
  static constexpr uint16_t classId = 60, methodId = 11;
  static void fields(auto&, auto&) {}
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
  static void fields(auto& f, auto& m) {
    f.reservedShortInt();
    f.shortStr(m.queue);
    f.shortStr(m.consumerTag);
    f.bits(m.noLocal, m.noAck, m.exclusive, m.noWait);
    f.table(m.arguments);
  }
};
struct BasicConsumeOk {  // 60 21
  static constexpr uint16_t classId = 60, methodId = 21;
  std::string consumerTag;
  static void fields(auto& f, auto& m) {
    f.shortStr(m.consumerTag);
  }
};
struct BasicCancel {  // 60 30
  static constexpr uint16_t classId = 60, methodId = 30;
  std::string consumerTag;
  bool noWait = false;
  static void fields(auto& f, auto& m) {
    f.shortStr(m.consumerTag);
    f.bits(m.noWait);
  }
};
struct BasicCancelOk {  // 60 31
  static constexpr uint16_t classId = 60, methodId = 31;
  std::string consumerTag;
  static void fields(auto& f, auto& m) {
    f.shortStr(m.consumerTag);
  }
};
struct BasicDeliver {  // 60 60, followed by content
  static constexpr uint16_t classId = 60, methodId = 60;
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routingKey;
  static void fields(auto& f, auto& m) {
    f.shortStr(m.consumerTag);
    f.longLong(m.deliveryTag);
    f.bits(m.redelivered);
    f.shortStr(m.exchange);
    f.shortStr(m.routingKey);
  }
};
struct BasicAck {  // 60 80
  static constexpr uint16_t classId = 60, methodId = 80;
  uint64_t deliveryTag = 0;
  bool multiple = false;
  static void fields(auto& f, auto& m) {
    f.longLong(m.deliveryTag);
    f.bits(m.multiple);
  }
};

// A method by its ids alone, its fields not read or only checked: any method
// of AMQP 0-9-1 without a type here, or one whose reader had no use for its
// fields.
struct OtherMethod {
  uint16_t classId = 0;
  uint16_t methodId = 0;
};

// Every method with a type here: the fields of any of them are checked by
// its type's list.
using AnyMethod =
    std::variant<OtherMethod, ConnectionStart, ConnectionStartOk, ConnectionTune, ConnectionTuneOk,
                 ConnectionOpen, ConnectionOpenOk, ConnectionClose, ConnectionCloseOk,
                 ConnectionBlocked, ConnectionUnblocked, ChannelOpen, ChannelOpenOk, ChannelFlow,
                 ChannelFlowOk, ChannelClose, ChannelCloseOk, BasicQos, BasicQosOk, BasicConsume,
                 BasicConsumeOk, BasicCancel, BasicCancelOk, BasicDeliver, BasicAck>;

// The broker's methods whose fields the client reads; it takes any other by
// its ids alone.
using BrokerMethod = std::variant<OtherMethod, ConnectionStart, ConnectionTune, ConnectionClose,
                                  ChannelFlow, ChannelClose, BasicCancel, BasicDeliver>;

// A method with a type here, its ids constants of the type.
template <typename M>
concept TypedMethod = !std::is_same_v<M, OtherMethod> && requires {
  M::classId;
  M::methodId;
};

// A method's class and method ids as one number, to tell kinds apart.
using MethodKind = uint32_t;
constexpr MethodKind kindOf(uint16_t classId, uint16_t methodId) {
  return uint32_t{classId} << 16 | methodId;
}
constexpr MethodKind kindOf(const OtherMethod& ids) { return kindOf(ids.classId, ids.methodId); }
template <TypedMethod M>
inline constexpr MethodKind kind = kindOf(M::classId, M::methodId);

// The kind of the method that a variant of methods holds.
template <typename... M>
MethodKind kindOf(const std::variant<M...>& method) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (TypedMethod<T>) {
          return kind<T>;
        } else {
          return kindOf(m.classId, m.methodId);
        }
      },
      method);
}

// Reads a method frame's payload: the fields of a BrokerMethod into its type,
// its tables only checked and left empty; any other method's fields are
// checked, and it comes as an OtherMethod. Faults, whose text is the reason
// for the transport error: "Bad method frame, unknown class %d", "Bad method
// frame, unknown method %d for class %d", the field-syntax error's text for
// an unknown field type or nesting too deep, "unexpected EOF" for a payload
// cut short. Bytes after the last field are ignored.
result::Result<BrokerMethod> parseMethod(std::string_view payload);

// The class and method ids of a method frame's payload, with parseMethod's
// faults for an unknown class or method; the fields are not looked at.
result::Result<OtherMethod> readMethodIds(std::string_view payload);
// Checks a method frame's payload as parseMethod reads it, with the same
// faults, and builds nothing: whatever the payload holds, it allocates at most
// the fault's text. Gives the method's ids.
result::Result<OtherMethod> checkMethod(std::string_view payload);

// Appends one whole method frame. Returns false and leaves `out` as it was
// when a value does not fit its field (a short string over 255 bytes).
template <TypedMethod M>
bool appendMethodFrame(std::string& out, uint16_t channel, const M& method);

// basic.ack as appendMethodFrame writes it, in one step: one goes out per
// message.
void appendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag, bool multiple);

// --- The walk over a method frame, for the codec's own files and for readers
// of more methods than the client's (the tests').

namespace wire {

// Whether the ids name a method of AMQP 0-9-1, or RabbitMQ's
// connection.blocked and connection.unblocked.
bool knownClass(uint16_t classId);
bool knownMethod(MethodKind kind);

// Checks the fields of a method of `kind` by its type's list, and builds
// nothing; those of a method without a type are not read.
void checkFields(Reader& in, MethodKind kind);

template <typename Variant>
struct ForKind;
template <typename... M>
struct ForKind<std::variant<M...>> {
  template <typename F>
  static bool call(MethodKind kind, F& f) {
    return (one<M>(kind, f) || ...);
  }
  template <typename T, typename F>
  static bool one(MethodKind kind, F& f) {
    if constexpr (TypedMethod<T>) {
      if (kind == amqp::kind<T>) {
        f(std::type_identity<T>{});
        return true;
      }
    }
    return false;
  }
};

// Calls f(std::type_identity<M>{}) for the type M among Variant's that has
// `kind`; false when none has.
template <typename Variant, typename F>
bool forKind(MethodKind kind, F&& f) {
  return ForKind<Variant>::call(kind, f);
}

// The one walk over a method frame's payload: it reads the ids, refuses
// unknown ones, then gives the reader, at the first field, to `fields` with
// the ids. Gives the ids; every fault ends in its text.
template <typename Fields>
result::Result<OtherMethod> walkMethod(std::string_view payload, Fields&& fields) {
  try {
    Reader in(payload);
    OtherMethod ids;
    ids.classId = in.u16();
    if (!knownClass(ids.classId)) {
      return result::Fault{"Bad method frame, unknown class " + std::to_string(ids.classId)};
    }
    ids.methodId = in.u16();
    if (!knownMethod(kindOf(ids))) {
      return result::Fault{"Bad method frame, unknown method " + std::to_string(ids.methodId) +
                           " for class " + std::to_string(ids.classId)};
    }
    fields(in, ids);
    return ids;
  } catch (const DecodeFault& f) {
    return result::Fault{f.text};
  } catch (const std::exception& e) {
    return result::Fault{e.what()};
  }
}

}  // namespace wire

// parseMethod for the methods of any Variant of them, its tables walked with
// `Tables` (fields.hpp).
template <typename Variant, typename Tables = wire::Check>
result::Result<Variant> parseMethodAs(std::string_view payload) {
  Variant method;
  auto read = wire::walkMethod(payload, [&](wire::Reader& in, const OtherMethod& ids) {
    const MethodKind k = kindOf(ids);
    bool typed = wire::forKind<Variant>(k, [&]<typename M>(std::type_identity<M>) {
      wire::DomainReader<Tables> f(in);
      M::fields(f, method.template emplace<M>());
    });
    if (!typed) {
      wire::checkFields(in, k);
      method = ids;
    }
  });
  if (!read.ok()) return read.failure();
  return method;
}

template <TypedMethod M>
bool appendMethodFrame(std::string& out, uint16_t channel, const M& method) {
  const size_t start = out.size();
  try {
    appendFrameHeader(out, frameMethod, channel, 0);
    wire::putU16(out, M::classId);
    wire::putU16(out, M::methodId);
    wire::DomainWriter f(out);
    M::fields(f, method);
    wire::finishFrame(out, start);
    return true;
  } catch (...) {
    out.resize(start);
    return false;
  }
}

}  // namespace amqp
