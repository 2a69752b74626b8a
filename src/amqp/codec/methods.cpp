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

struct ClassMethods {
  uint16_t classId;
  std::span<const uint16_t> methods;
};
constexpr ClassMethods knownMethods[] = {
    {10, connectionMethods}, {20, channelMethods}, {40, exchangeMethods}, {50, queueMethods},
    {60, basicMethods},      {85, confirmMethods}, {90, txMethods},
};

const ClassMethods* findClass(uint16_t classId) {
  for (const auto& c : knownMethods)
    if (c.classId == classId) return &c;
  return nullptr;
}

std::string str(std::string_view v) { return std::string(v); }

FieldTable table(Reader& in, Tables tables) {
  if (tables == Tables::build) return wire::readTable(in);
  wire::skipTable(in);
  return {};
}

// The fields of a typed method, in wire order.
Method readFields(Reader& in, uint16_t classId, uint16_t methodId, Tables tables) {
  switch (kindOf(classId, methodId)) {
    case kind<ConnectionStart>: {
      ConnectionStart m;
      m.versionMajor = in.u8();
      m.versionMinor = in.u8();
      m.serverProperties = table(in, tables);
      m.mechanisms = str(in.longStr());
      m.locales = str(in.longStr());
      return m;
    }
    case kind<ConnectionStartOk>: {
      ConnectionStartOk m;
      m.clientProperties = table(in, tables);
      m.mechanism = str(in.shortStr());
      m.response = str(in.longStr());
      m.locale = str(in.shortStr());
      return m;
    }
    case kind<ConnectionTune>: {
      ConnectionTune m;
      m.channelMax = in.u16();
      m.frameMax = in.u32();
      m.heartbeat = in.u16();
      return m;
    }
    case kind<ConnectionTuneOk>: {
      ConnectionTuneOk m;
      m.channelMax = in.u16();
      m.frameMax = in.u32();
      m.heartbeat = in.u16();
      return m;
    }
    case kind<ConnectionOpen>: {
      ConnectionOpen m;
      m.vhost = str(in.shortStr());
      in.shortStr();
      in.u8();
      return m;
    }
    case kind<ConnectionOpenOk>:
      in.shortStr();
      return ConnectionOpenOk{};
    case kind<ConnectionClose>: {
      ConnectionClose m;
      m.replyCode = in.u16();
      m.replyText = str(in.shortStr());
      m.failingClass = in.u16();
      m.failingMethod = in.u16();
      return m;
    }
    case kind<ConnectionCloseOk>: return ConnectionCloseOk{};
    case kind<ConnectionBlocked>: return ConnectionBlocked{str(in.shortStr())};
    case kind<ConnectionUnblocked>: return ConnectionUnblocked{};
    case kind<ChannelOpen>:
      in.shortStr();
      return ChannelOpen{};
    case kind<ChannelOpenOk>:
      in.longStr();
      return ChannelOpenOk{};
    case kind<ChannelFlow>: return ChannelFlow{(in.u8() & 1) != 0};
    case kind<ChannelFlowOk>: return ChannelFlowOk{(in.u8() & 1) != 0};
    case kind<ChannelClose>: {
      ChannelClose m;
      m.replyCode = in.u16();
      m.replyText = str(in.shortStr());
      m.failingClass = in.u16();
      m.failingMethod = in.u16();
      return m;
    }
    case kind<ChannelCloseOk>: return ChannelCloseOk{};
    case kind<BasicQos>: {
      BasicQos m;
      m.prefetchSize = in.u32();
      m.prefetchCount = in.u16();
      m.global = (in.u8() & 1) != 0;
      return m;
    }
    case kind<BasicQosOk>: return BasicQosOk{};
    case kind<BasicConsume>: {
      BasicConsume m;
      in.u16();
      m.queue = str(in.shortStr());
      m.consumerTag = str(in.shortStr());
      uint8_t bits = in.u8();
      m.noLocal = (bits & 1) != 0;
      m.noAck = (bits & 2) != 0;
      m.exclusive = (bits & 4) != 0;
      m.noWait = (bits & 8) != 0;
      m.arguments = table(in, tables);
      return m;
    }
    case kind<BasicConsumeOk>: return BasicConsumeOk{str(in.shortStr())};
    case kind<BasicCancel>: {
      BasicCancel m;
      m.consumerTag = str(in.shortStr());
      m.noWait = (in.u8() & 1) != 0;
      return m;
    }
    case kind<BasicCancelOk>: return BasicCancelOk{str(in.shortStr())};
    case kind<BasicDeliver>: {
      BasicDeliver m;
      m.consumerTag = str(in.shortStr());
      m.deliveryTag = in.u64();
      m.redelivered = (in.u8() & 1) != 0;
      m.exchange = str(in.shortStr());
      m.routingKey = str(in.shortStr());
      return m;
    }
    case kind<BasicAck>: {
      BasicAck m;
      m.deliveryTag = in.u64();
      m.multiple = (in.u8() & 1) != 0;
      return m;
    }
  }
  return OtherMethod{classId, methodId};
}

// The fields of each typed method as readFields reads them, a letter each:
// o octet (bits included), s short, l long, L long-long, S short string,
// X long string, T field table.
struct Shape {
  MethodKind kind;
  std::string_view fields;
};
constexpr Shape shapes[] = {
    {kind<ConnectionStart>, "ooTXX"}, {kind<ConnectionStartOk>, "TSXS"},
    {kind<ConnectionTune>, "sls"},    {kind<ConnectionTuneOk>, "sls"},
    {kind<ConnectionOpen>, "SSo"},    {kind<ConnectionOpenOk>, "S"},
    {kind<ConnectionClose>, "sSss"},  {kind<ConnectionBlocked>, "S"},
    {kind<ChannelOpen>, "S"},         {kind<ChannelOpenOk>, "X"},
    {kind<ChannelFlow>, "o"},         {kind<ChannelFlowOk>, "o"},
    {kind<ChannelClose>, "sSss"},     {kind<BasicQos>, "lso"},
    {kind<BasicConsume>, "sSSoT"},    {kind<BasicConsumeOk>, "S"},
    {kind<BasicCancel>, "So"},        {kind<BasicCancelOk>, "S"},
    {kind<BasicDeliver>, "SLoSS"},    {kind<BasicAck>, "Lo"},
};

// readFields without keeping anything.
void checkFields(Reader& in, MethodKind method) {
  auto shape = std::find_if(std::begin(shapes), std::end(shapes),
                            [&](const Shape& s) { return s.kind == method; });
  if (shape == std::end(shapes)) return;  // no fields, or none that are read
  for (char field : shape->fields) {
    switch (field) {
      case 'o': in.u8(); break;
      case 's': in.u16(); break;
      case 'l': in.u32(); break;
      case 'L': in.u64(); break;
      case 'S': in.shortStr(); break;
      case 'X': in.longStr(); break;
      case 'T': wire::skipTable(in); break;
    }
  }
}

void writeClose(std::string& out, uint16_t code, const std::string& text, uint16_t cls,
                uint16_t method) {
  wire::putU16(out, code);
  wire::putShortStr(out, text);
  wire::putU16(out, cls);
  wire::putU16(out, method);
}

uint8_t bit(bool b, int n) { return static_cast<uint8_t>(b ? 1u << n : 0u); }

// The inverse of readFields.
void writeFields(std::string& out, const Method& method) {
  using namespace wire;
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

// Reads the ids, then gives the reader, at the first field, to `fields`.
// Every fault ends in the result's text.
template <typename Fields>
MethodCheck walk(std::string_view payload, Fields&& fields) {
  MethodCheck r;
  try {
    Reader in(payload);
    r.classId = in.u16();
    const ClassMethods* c = findClass(r.classId);
    if (!c) {
      r.fault = "Bad method frame, unknown class " + std::to_string(r.classId);
      return r;
    }
    r.methodId = in.u16();
    if (std::find(c->methods.begin(), c->methods.end(), r.methodId) == c->methods.end()) {
      r.fault = "Bad method frame, unknown method " + std::to_string(r.methodId) + " for class " +
                std::to_string(r.classId);
      return r;
    }
    fields(in, r);
    r.ok = true;
  } catch (const wire::DecodeFault& f) {
    r.fault = f.text;
  } catch (const std::exception& e) {
    r.fault = e.what();
  }
  return r;
}

}  // namespace

MethodParse parseMethod(std::string_view payload, Tables tables) {
  MethodParse r;
  MethodCheck read = walk(payload, [&](Reader& in, const MethodCheck& ids) {
    r.method = readFields(in, ids.classId, ids.methodId, tables);
  });
  if (!read.ok) return MethodParse{false, OtherMethod{}, std::move(read.fault)};
  r.ok = true;
  return r;
}

MethodCheck readMethodIds(std::string_view payload) {
  return walk(payload, [](Reader&, const MethodCheck&) {});
}

MethodCheck checkMethod(std::string_view payload) {
  return walk(payload, [](Reader& in, const MethodCheck& ids) {
    checkFields(in, kindOf(ids.classId, ids.methodId));
  });
}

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

MethodKind kindOf(const Method& m) { return kindOf(classIdOf(m), methodIdOf(m)); }

void appendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag, bool multiple) {
  appendFrameHeader(out, frameMethod, channel, 13);
  wire::putU16(out, BasicAck::classId);
  wire::putU16(out, BasicAck::methodId);
  wire::putU64(out, deliveryTag);
  wire::putU8(out, bit(multiple, 0));
  out.push_back(static_cast<char>(frameEnd));
}

bool appendMethodFrame(std::string& out, uint16_t channel, const Method& m) {
  const size_t start = out.size();
  try {
    appendFrameHeader(out, frameMethod, channel, 0);
    wire::putU16(out, classIdOf(m));
    wire::putU16(out, methodIdOf(m));
    writeFields(out, m);
    wire::finishFrame(out, start);
    return true;
  } catch (...) {
    out.resize(start);
    return false;
  }
}

}  // namespace amqp
