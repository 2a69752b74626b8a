/*
 * Decodes and encodes AMQP methods and content for tests. Reading is driven by the client's walks,
 * which parse the payload and hand the values to Build or KeepProperties to be copied into owned
 * structures. Writing appends to the caller's string, after whatever it holds. textOf and octetOf
 * tie a property bit to its member in both directions, so reader and writer agree on where a value
 * lives. A content header is written in two passes, first the flags and then the values they
 * announce.
 */
#include "support/codec.hpp"

#include <type_traits>
#include <variant>

#include "amqp/codec/frame.hpp"
#include "amqp/codec/wire.hpp"

namespace amqp::test {
namespace {

// The member that holds the short-string property of `bit`; null for
// cluster-id, which is not kept.
template <typename Properties>
auto* textOf(Properties& p, uint16_t bit) {
  using namespace property;
  switch (bit) {
    case contentType: return &p.contentType;
    case contentEncoding: return &p.contentEncoding;
    case correlationId: return &p.correlationId;
    case replyTo: return &p.replyTo;
    case expiration: return &p.expiration;
    case messageId: return &p.messageId;
    case type: return &p.type;
    case userId: return &p.userId;
    case appId: return &p.appId;
  }
  // The cast gives this return the same pointer type as the cases, const when p is const; a bare
  // nullptr would not let auto* be deduced.
  return static_cast<decltype(&p.contentType)>(nullptr);
}

template <typename Properties>
auto& octetOf(Properties& p, uint16_t bit) {
  // Any bit but delivery-mode ends up at priority, so callers pass only these two.
  return bit == property::deliveryMode ? p.deliveryMode : p.priority;
}

// Keeps every property the walk reads.
struct KeepProperties {
  using Tables = Build;
  BasicProperties& p;
  void text(uint16_t bit, std::string_view v) {
    if (std::string* to = textOf(p, bit)) *to = v;
  }
  void octet(uint16_t bit, uint8_t v) { octetOf(p, bit) = v; }
  void timestamp(uint16_t, uint64_t v) { p.timestamp = v; }
  FieldTable& table(uint16_t) { return p.headers; }
};

bool present(const BasicProperties& p, uint16_t bit) {
  using namespace property;
  switch (bit) {
    case headers: return !p.headers.empty();
    case deliveryMode:
    case priority: return octetOf(p, bit) != 0;
    case timestamp: return p.timestamp != 0;
    // Must be answered here: textOf gives null for this bit, and the last line dereferences what
    // it gets.
    case clusterId: return false;
  }
  return !textOf(p, bit)->empty();
}

}  // namespace

FieldTable readTable(wire::Reader& in) {
  FieldTable table;
  wire::walkTable<Build>(in, table);
  return table;
}

result::Result<AnyMethod> decodeMethod(std::string_view payload) {
  return parseMethodAs<AnyMethod, Build>(payload);
}

bool appendMethodFrame(std::string& out, uint16_t channel, const AnyMethod& method) {
  return std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (TypedMethod<M>) {
          // Qualified, to name the client's writer for this one type and not the overload being
          // defined.
          return amqp::appendMethodFrame(out, channel, m);
        } else {
          const size_t start = out.size();
          appendFrameHeader(out, frameMethod, channel, 0);
          wire::putU16(out, m.classId);
          wire::putU16(out, m.methodId);
          wire::finishFrame(out, start);
          return true;
        }
      },
      method);
}

result::Result<ContentHeader> parseContentHeader(std::string_view payload) {
  ContentHeader header;
  KeepProperties keep{header.properties};
  auto bodySize = walkContentHeader(payload, keep);
  // Past this point the walk has read the class-id, so the second reader below cannot run short.
  if (!bodySize.ok()) return bodySize.failure();
  // The walk reads class-id and lets any value pass; the tests look at it.
  header.classId = wire::Reader(payload).u16();
  header.bodySize = bodySize.value();
  return header;
}

bool appendHeaderFrame(std::string& out, uint16_t channel, uint64_t bodySize,
                       const BasicProperties& p) {
  using namespace wire;
  const size_t start = out.size();
  try {
    // The size is not known yet; 0 holds its place until finishFrame closes the frame that begins
    // at start.
    appendFrameHeader(out, frameHeader, channel, 0);
    putU16(out, 60);  // basic
    putU16(out, 0);   // weight
    putU64(out, bodySize);
    uint16_t flags = 0;
    // Runs from 0x8000 down to 0x0004, one bit a turn. Content-type and delivery-mode alone give
    // 0x9000.
    for (uint16_t bit = property::contentType; bit >= property::clusterId; bit >>= 1) {
      if (present(p, bit)) flags |= bit;
    }
    putU16(out, flags);
    // In the walk's order: from the highest bit down.
    for (uint16_t bit = property::contentType; bit >= property::clusterId; bit >>= 1) {
      if (!(flags & bit)) continue;
      switch (bit) {
        case property::headers: writeTable(out, p.headers); break;
        case property::deliveryMode:
        case property::priority: putU8(out, octetOf(p, bit)); break;
        case property::timestamp: putU64(out, p.timestamp); break;
        // Only text properties get here, and cluster-id is never flagged, so the pointer is not
        // null.
        default: putShortStr(out, *textOf(p, bit)); break;
      }
    }
    finishFrame(out, start);
    return true;
  } catch (...) {
    // Drops the partly written frame but keeps what stood before start.
    out.resize(start);
    return false;
  }
}

// Bodies come split by frame-max, so one never nears the 4 GiB a frame can carry.
void appendBodyFrame(std::string& out, uint16_t channel, std::string_view body) {
  // The size is known up front, so no finishFrame is needed; an empty body makes a frame of 8
  // bytes.
  appendFrameHeader(out, frameBody, channel, static_cast<uint32_t>(body.size()));
  out.append(body);
  out.push_back(static_cast<char>(frameEnd));
}

}  // namespace amqp::test
