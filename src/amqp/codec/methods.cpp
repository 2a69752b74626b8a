/*
 * Turns method frame payloads into typed Method values and Method values into whole frames.
 * Parsing checks the class id and then the method id against constant tables, and only then picks
 * the field reader by both ids; a listed method without a reader comes back as OtherMethod.
 * Writing puts down a header with size 0, the ids and the fields, then fills in the size. Nothing
 * on the wire names a field, so readFields and writeFields must agree on order and width. Faults
 * thrown on the way end in parseMethod and appendMethodFrame, as a text or as false.
 */
#include "amqp/codec/methods.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>

#include "amqp/codec/frame.hpp"
#include "amqp/codec/wire.hpp"

namespace amqp {
namespace {

using wire::Reader;

// Every method of AMQP 0-9-1 by class, with RabbitMQ's connection.blocked
// and connection.unblocked.
constexpr uint16_t connectionMethods[] = {10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61};
constexpr uint16_t channelMethods[] = {10, 11, 20, 21, 40, 41};
constexpr uint16_t exchangeMethods[] = {10, 11, 20, 21, 30, 31, 40, 51};
constexpr uint16_t queueMethods[] = {10, 11, 20, 21, 30, 31, 40, 41, 50, 51};
constexpr uint16_t basicMethods[] = {10, 11, 20, 21, 30, 31, 40, 50, 60,
                                     70, 71, 72, 80, 90, 100, 110, 111, 120};
constexpr uint16_t confirmMethods[] = {10, 11};
constexpr uint16_t txMethods[] = {10, 11, 20, 21, 30, 31};

// The span only refers to one of the arrays above, which live as long as the program.
struct ClassMethods {
  uint16_t classId;
  std::span<const uint16_t> methods;
};
// Decides what parseMethod accepts. A method listed here without a case in readFields, such as 50
// 10, parses as OtherMethod; one with a case but not listed here is refused before readFields
// runs.
constexpr ClassMethods knownMethods[] = {
    {10, connectionMethods}, {20, channelMethods}, {40, exchangeMethods}, {50, queueMethods},
    {60, basicMethods},      {85, confirmMethods}, {90, txMethods},
};

// Returns null for an unknown class, which parseMethod turns into its fault.
const ClassMethods* findClass(uint16_t classId) {
  for (const auto& c : knownMethods)
    if (c.classId == classId) return &c;
  return nullptr;
}

// Reader hands out views into the payload; this copy lets a Method outlive it.
std::string str(std::string_view v) { return std::string(v); }

// Packs both ids into one number to switch on, with the class in the upper half: 60 and 80 give
// 0x3C0050. Different pairs cannot collide, as each id keeps its own 16 bits.
constexpr uint32_t key(uint16_t classId, uint16_t methodId) {
  return uint32_t{classId} << 16 | methodId;
}
template <typename M>
constexpr uint32_t keyOf = key(M::classId, M::methodId);

// The fields of a typed method, in wire order.
Method readFields(Reader& in, uint16_t classId, uint16_t methodId) {
  // The labels come from the ids in the method types, so two types given the same ids do not
  // compile as cases here.
  switch (key(classId, methodId)) {
    case keyOf<ConnectionStart>: {
      ConnectionStart m;
      m.versionMajor = in.u8();
      m.versionMinor = in.u8();
      m.serverProperties = wire::readTable(in);
      m.mechanisms = str(in.longStr());
      m.locales = str(in.longStr());
      return m;
    }
    case keyOf<ConnectionStartOk>: {
      ConnectionStartOk m;
      m.clientProperties = wire::readTable(in);
      m.mechanism = str(in.shortStr());
      m.response = str(in.longStr());
      m.locale = str(in.shortStr());
      return m;
    }
    case keyOf<ConnectionTune>: {
      ConnectionTune m;
      m.channelMax = in.u16();
      m.frameMax = in.u32();
      m.heartbeat = in.u16();
      return m;
    }
    case keyOf<ConnectionTuneOk>: {
      ConnectionTuneOk m;
      m.channelMax = in.u16();
      m.frameMax = in.u32();
      m.heartbeat = in.u16();
      return m;
    }
    case keyOf<ConnectionOpen>: {
      ConnectionOpen m;
      m.vhost = str(in.shortStr());
      // The two reserved fields are read and dropped, not left alone, so a payload that ends
      // before them still faults as cut short.
      in.shortStr();
      in.u8();
      return m;
    }
    case keyOf<ConnectionOpenOk>:
      in.shortStr();
      return ConnectionOpenOk{};
    case keyOf<ConnectionClose>: {
      ConnectionClose m;
      m.replyCode = in.u16();
      m.replyText = str(in.shortStr());
      m.failingClass = in.u16();
      m.failingMethod = in.u16();
      return m;
    }
    case keyOf<ConnectionCloseOk>: return ConnectionCloseOk{};
    case keyOf<ConnectionBlocked>: return ConnectionBlocked{str(in.shortStr())};
    case keyOf<ConnectionUnblocked>: return ConnectionUnblocked{};
    case keyOf<ChannelOpen>:
      in.shortStr();
      return ChannelOpen{};
    case keyOf<ChannelOpenOk>:
      in.longStr();
      return ChannelOpenOk{};
    // Only the lowest bit counts here, so an octet of 2 reads as false, unlike a field table's
    // 't', where any value but zero is true.
    case keyOf<ChannelFlow>: return ChannelFlow{(in.u8() & 1) != 0};
    case keyOf<ChannelFlowOk>: return ChannelFlowOk{(in.u8() & 1) != 0};
    case keyOf<ChannelClose>: {
      ChannelClose m;
      m.replyCode = in.u16();
      m.replyText = str(in.shortStr());
      m.failingClass = in.u16();
      m.failingMethod = in.u16();
      return m;
    }
    case keyOf<ChannelCloseOk>: return ChannelCloseOk{};
    case keyOf<BasicQos>: {
      BasicQos m;
      m.prefetchSize = in.u32();
      m.prefetchCount = in.u16();
      m.global = (in.u8() & 1) != 0;
      return m;
    }
    case keyOf<BasicQosOk>: return BasicQosOk{};
    case keyOf<BasicConsume>: {
      BasicConsume m;
      // Reserved, but it stands before the queue name, so it has to be consumed for the strings to
      // line up.
      in.u16();
      m.queue = str(in.shortStr());
      m.consumerTag = str(in.shortStr());
      // Four flags share one octet, the first in the lowest bit: 0x0A sets noAck (2) and noWait
      // (8) and leaves the other two false.
      uint8_t bits = in.u8();
      m.noLocal = (bits & 1) != 0;
      m.noAck = (bits & 2) != 0;
      m.exclusive = (bits & 4) != 0;
      m.noWait = (bits & 8) != 0;
      m.arguments = wire::readTable(in);
      return m;
    }
    case keyOf<BasicConsumeOk>: return BasicConsumeOk{str(in.shortStr())};
    case keyOf<BasicCancel>: {
      BasicCancel m;
      m.consumerTag = str(in.shortStr());
      m.noWait = (in.u8() & 1) != 0;
      return m;
    }
    case keyOf<BasicCancelOk>: return BasicCancelOk{str(in.shortStr())};
    case keyOf<BasicDeliver>: {
      BasicDeliver m;
      m.consumerTag = str(in.shortStr());
      m.deliveryTag = in.u64();
      m.redelivered = (in.u8() & 1) != 0;
      m.exchange = str(in.shortStr());
      m.routingKey = str(in.shortStr());
      return m;
    }
    case keyOf<BasicAck>: {
      BasicAck m;
      m.deliveryTag = in.u64();
      m.multiple = (in.u8() & 1) != 0;
      return m;
    }
  }
  // parseMethod has already found the ids in the tables, so this is a known method without a type
  // of its own. Its fields stay unread in the payload.
  return OtherMethod{classId, methodId};
}

// connection.close and channel.close have the same four fields, so both go through here. A reply
// text over 255 bytes throws EncodeFault after the code is already written.
void writeClose(std::string& out, uint16_t code, const std::string& text, uint16_t cls,
                uint16_t method) {
  wire::putU16(out, code);
  wire::putShortStr(out, text);
  wire::putU16(out, cls);
  wire::putU16(out, method);
}

// `n` counts from the lowest bit, so bit(true, 3) is 8, the mask readFields tests for noWait.
uint8_t bit(bool b, int n) { return static_cast<uint8_t>(b ? 1u << n : 0u); }

// The inverse of readFields.
void writeFields(std::string& out, const Method& method) {
  using namespace wire;
  // The branches are chosen at compile time for each type. A new method type with fields but no
  // branch here would still compile and go out with its ids alone.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ConnectionStart>) {
          putU8(out, m.versionMajor);
          putU8(out, m.versionMinor);
          writeTable(out, m.serverProperties);
          putLongStr(out, m.mechanisms);
          putLongStr(out, m.locales);
        } else if constexpr (std::is_same_v<M, ConnectionStartOk>) {
          writeTable(out, m.clientProperties);
          putShortStr(out, m.mechanism);
          putLongStr(out, m.response);
          putShortStr(out, m.locale);
        } else if constexpr (std::is_same_v<M, ConnectionTune> ||
                             std::is_same_v<M, ConnectionTuneOk>) {
          putU16(out, m.channelMax);
          putU32(out, m.frameMax);
          putU16(out, m.heartbeat);
        } else if constexpr (std::is_same_v<M, ConnectionOpen>) {
          putShortStr(out, m.vhost);
          // Stands for the reserved string that readFields drops; the zero octet after it is the
          // reserved bit.
          putShortStr(out, "");
          putU8(out, 0);
        } else if constexpr (std::is_same_v<M, ConnectionOpenOk> ||
                             std::is_same_v<M, ChannelOpen>) {
          putShortStr(out, "");
        } else if constexpr (std::is_same_v<M, ChannelOpenOk>) {
          putLongStr(out, "");
        } else if constexpr (std::is_same_v<M, ConnectionClose> ||
                             std::is_same_v<M, ChannelClose>) {
          writeClose(out, m.replyCode, m.replyText, m.failingClass, m.failingMethod);
        } else if constexpr (std::is_same_v<M, ConnectionBlocked>) {
          putShortStr(out, m.reason);
        } else if constexpr (std::is_same_v<M, ChannelFlow> || std::is_same_v<M, ChannelFlowOk>) {
          putU8(out, bit(m.active, 0));
        } else if constexpr (std::is_same_v<M, BasicQos>) {
          putU32(out, m.prefetchSize);
          putU16(out, m.prefetchCount);
          putU8(out, bit(m.global, 0));
        } else if constexpr (std::is_same_v<M, BasicConsume>) {
          putU16(out, 0);
          putShortStr(out, m.queue);
          putShortStr(out, m.consumerTag);
          // The positions 0 to 3 must match the masks 1, 2, 4 and 8 in readFields.
          putU8(out, bit(m.noLocal, 0) | bit(m.noAck, 1) | bit(m.exclusive, 2) | bit(m.noWait, 3));
          writeTable(out, m.arguments);
        } else if constexpr (std::is_same_v<M, BasicConsumeOk> ||
                             std::is_same_v<M, BasicCancelOk>) {
          putShortStr(out, m.consumerTag);
        } else if constexpr (std::is_same_v<M, BasicCancel>) {
          putShortStr(out, m.consumerTag);
          putU8(out, bit(m.noWait, 0));
        } else if constexpr (std::is_same_v<M, BasicDeliver>) {
          putShortStr(out, m.consumerTag);
          putU64(out, m.deliveryTag);
          putU8(out, bit(m.redelivered, 0));
          putShortStr(out, m.exchange);
          putShortStr(out, m.routingKey);
        } else if constexpr (std::is_same_v<M, BasicAck>) {
          putU64(out, m.deliveryTag);
          putU8(out, bit(m.multiple, 0));
        }
        // The rest carry no fields (OtherMethod: none that we know of).
      },
      method);
}

// `ok` keeps its default of false, which marks the result as failed.
MethodParse fault(std::string text) {
  MethodParse r;
  r.fault = std::move(text);
  return r;
}

}  // namespace

MethodParse parseMethod(std::string_view payload) {
  try {
    Reader in(payload);
    // An empty or one-byte payload throws here and comes back as "unexpected EOF".
    uint16_t classId = in.u16();
    const ClassMethods* c = findClass(classId);
    // Checked before the method id is read, so a two-byte payload with an unknown class reports
    // the class and not a short payload.
    if (!c) return fault("Bad method frame, unknown class " + std::to_string(classId));
    uint16_t methodId = in.u16();
    if (std::find(c->methods.begin(), c->methods.end(), methodId) == c->methods.end())
      return fault("Bad method frame, unknown method " + std::to_string(methodId) +
                   " for class " + std::to_string(classId));
    MethodParse r;
    r.ok = true;
    r.method = readFields(in, classId, methodId);
    return r;
  } catch (const wire::DecodeFault& f) {
    // DecodeFault does not derive from std::exception, so it needs this handler of its own.
    return fault(f.text);
  } catch (const std::exception& e) {
    // Takes what the library throws, such as a failed allocation while fields are copied.
    return fault(e.what());
  }
}

// Typed methods carry their ids as constants of the type; OtherMethod alone holds them as data,
// hence the two branches.
uint16_t classIdOf(const Method& m) {
  return std::visit(
      [](const auto& v) -> uint16_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, OtherMethod>)
          return v.classId;
        else
          return std::decay_t<decltype(v)>::classId;
      },
      m);
}

uint16_t methodIdOf(const Method& m) {
  return std::visit(
      [](const auto& v) -> uint16_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, OtherMethod>)
          return v.methodId;
        else
          return std::decay_t<decltype(v)>::methodId;
      },
      m);
}

void appendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag, bool multiple) {
  // The payload has a fixed size, so it is written at once and not patched: 2 + 2 for the ids, 8
  // for the tag and 1 for the flag make 13. It must change with any change to the fields below.
  appendFrameHeader(out, frameMethod, channel, 13);
  wire::putU16(out, BasicAck::classId);
  wire::putU16(out, BasicAck::methodId);
  wire::putU64(out, deliveryTag);
  wire::putU8(out, bit(multiple, 0));
  out.push_back(static_cast<char>(frameEnd));
}

bool appendMethodFrame(std::string& out, uint16_t channel, const Method& m) {
  // `out` may already hold earlier frames, so the size and the undo both count from here.
  const size_t start = out.size();
  try {
    appendFrameHeader(out, frameMethod, channel, 0);
    wire::putU16(out, classIdOf(m));
    wire::putU16(out, methodIdOf(m));
    writeFields(out, m);
    // Has to come after the last field, because the size is taken from where `out` ends now.
    wire::finishFrame(out, start);
    return true;
  } catch (...) {
    // Drops the half-written frame and keeps what stood before it. Catching everything covers
    // EncodeFault, which has no base class, as well as allocation failures.
    out.resize(start);
    return false;
  }
}

}  // namespace amqp
