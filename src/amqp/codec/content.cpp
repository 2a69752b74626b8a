/*
 * Converts the payload of a content header frame to and from a class id, a body size and a set of
 * optional properties. A 16-bit flag word tells which properties are present, and their values
 * follow in the order of the flag bits, highest first. Reading comes in two forms, one that keeps
 * the properties and one that only walks over them, and both turn decoding faults into a result
 * instead of letting them escape. Writing derives the flag word from the fields that are set, then
 * emits the values in the same order.
 */
#include "amqp/codec/content.hpp"

#include <limits>

#include "amqp/codec/frame.hpp"
#include "amqp/codec/wire.hpp"

namespace amqp {
namespace {

// Property flag bits, in the order the properties follow on the wire.
enum : uint16_t {
  contentTypeBit = 1 << 15,
  contentEncodingBit = 1 << 14,
  headersBit = 1 << 13,
  deliveryModeBit = 1 << 12,
  priorityBit = 1 << 11,
  correlationIdBit = 1 << 10,
  replyToBit = 1 << 9,
  expirationBit = 1 << 8,
  messageIdBit = 1 << 7,
  timestampBit = 1 << 6,
  typeBit = 1 << 5,
  userIdBit = 1 << 4,
  appIdBit = 1 << 3,
  clusterIdBit = 1 << 2,  // deprecated; read and dropped
  // Not a property: it says that another flag word follows this one.
  continuationBit = 1 << 0,
};

// Values carry no names on the wire, so the order of these reads is what assigns them. A property
// whose bit is clear consumes nothing and leaves its field as it was.
void readProperties(wire::Reader& in, uint16_t flags, BasicProperties& p) {
  auto shortStr = [&](uint16_t bit, std::string& to) {
    if (flags & bit) to = in.shortStr();
  };
  shortStr(contentTypeBit, p.contentType);
  shortStr(contentEncodingBit, p.contentEncoding);
  if (flags & headersBit) p.headers = wire::readTable(in);
  if (flags & deliveryModeBit) p.deliveryMode = in.u8();
  if (flags & priorityBit) p.priority = in.u8();
  shortStr(correlationIdBit, p.correlationId);
  shortStr(replyToBit, p.replyTo);
  shortStr(expirationBit, p.expiration);
  shortStr(messageIdBit, p.messageId);
  if (flags & timestampBit) p.timestamp = in.u64();
  shortStr(typeBit, p.type);
  shortStr(userIdBit, p.userId);
  shortStr(appIdBit, p.appId);
  if (flags & clusterIdBit) in.shortStr();
}

// readProperties without keeping anything.
void skipProperties(wire::Reader& in, uint16_t flags) {
  // The string is still read, since that moves the reader to the next property and lets a
  // malformed one raise its fault. The order must stay that of `readProperties`, or the two would
  // disagree on where a value starts.
  auto shortStr = [&](uint16_t bit) {
    if (flags & bit) in.shortStr();
  };
  shortStr(contentTypeBit);
  shortStr(contentEncodingBit);
  if (flags & headersBit) wire::skipTable(in);
  if (flags & deliveryModeBit) in.u8();
  if (flags & priorityBit) in.u8();
  for (uint16_t bit : {correlationIdBit, replyToBit, expirationBit, messageIdBit}) shortStr(bit);
  if (flags & timestampBit) in.u64();
  for (uint16_t bit : {typeBit, userIdBit, appIdBit, clusterIdBit}) shortStr(bit);
}

}  // namespace

// Checks a header without building its properties, and reports only the class id and body size. On
// a fault, `ok` is not set and the fault text is kept.
HeaderCheck checkContentHeader(std::string_view payload) {
  HeaderCheck r;
  try {
    wire::Reader in(payload);
    r.classId = in.u16();
    in.u16();  // weight
    r.bodySize = in.u64();
    uint16_t flags = in.u16();
    // Extra flag words must be consumed so that the reader stands at the first property; `flags`
    // keeps the first word for `skipProperties`.
    for (uint16_t more = flags; more & continuationBit;) more = in.u16();
    skipProperties(in, flags);
    r.ok = true;
  } catch (const wire::DecodeFault& f) {
    // Drops a class id or body size read before the fault, so a failed result carries nothing but
    // its text.
    r = HeaderCheck{};
    r.fault = f.text;
  }
  return r;
}

HeaderParse parseContentHeader(std::string_view payload) {
  HeaderParse r;
  try {
    wire::Reader in(payload);
    r.header.classId = in.u16();
    in.u16();  // weight, unused
    r.header.bodySize = in.u64();
    uint16_t flags = in.u16();
    // Flag words after the first name no property that we know.
    for (uint16_t more = flags; more & continuationBit;) more = in.u16();
    readProperties(in, flags, r.header.properties);
    r.ok = true;
  } catch (const wire::DecodeFault& f) {
    r = HeaderParse{};
    r.fault = f.text;
  } catch (const std::exception& e) {
    // Failures other than decoding faults, such as running out of memory while properties are
    // stored, also end as a failed result.
    r = HeaderParse{};
    r.fault = e.what();
  }
  return r;
}

// Appends one whole header frame to `out`, or returns false with `out` at its former length. Empty
// strings, an empty table and zero numbers count as absent, so a priority of 0 is not sent.
bool appendHeaderFrame(std::string& out, uint16_t channel, uint64_t bodySize,
                       const BasicProperties& p) {
  using namespace wire;
  const size_t start = out.size();
  try {
    // The payload size is not known yet, so 0 is written here; `finishFrame` is given `start` to
    // find this frame once the payload is complete.
    appendFrameHeader(out, frameHeader, channel, 0);
    putU16(out, 60);  // basic
    putU16(out, 0);   // weight
    putU64(out, bodySize);
    uint16_t flags = 0;
    // Each present property sets its bit: a content type and a delivery mode alone give 0x8000 |
    // 0x1000 = 0x9000.
    auto flag = [&](bool present, uint16_t bit) { flags |= present ? bit : 0; };
    flag(!p.contentType.empty(), contentTypeBit);
    flag(!p.contentEncoding.empty(), contentEncodingBit);
    flag(!p.headers.empty(), headersBit);
    flag(p.deliveryMode != 0, deliveryModeBit);
    flag(p.priority != 0, priorityBit);
    flag(!p.correlationId.empty(), correlationIdBit);
    flag(!p.replyTo.empty(), replyToBit);
    flag(!p.expiration.empty(), expirationBit);
    flag(!p.messageId.empty(), messageIdBit);
    flag(p.timestamp != 0, timestampBit);
    flag(!p.type.empty(), typeBit);
    flag(!p.userId.empty(), userIdBit);
    flag(!p.appId.empty(), appIdBit);
    putU16(out, flags);

    // Testing the flag word already written, rather than the field again, keeps the values in step
    // with what it announces.
    auto shortStr = [&](uint16_t bit, const std::string& s) {
      if (flags & bit) putShortStr(out, s);
    };
    shortStr(contentTypeBit, p.contentType);
    shortStr(contentEncodingBit, p.contentEncoding);
    if (flags & headersBit) writeTable(out, p.headers);
    if (flags & deliveryModeBit) putU8(out, p.deliveryMode);
    if (flags & priorityBit) putU8(out, p.priority);
    shortStr(correlationIdBit, p.correlationId);
    shortStr(replyToBit, p.replyTo);
    shortStr(expirationBit, p.expiration);
    shortStr(messageIdBit, p.messageId);
    if (flags & timestampBit) putU64(out, p.timestamp);
    shortStr(typeBit, p.type);
    shortStr(userIdBit, p.userId);
    shortStr(appIdBit, p.appId);

    finishFrame(out, start);
    return true;
  } catch (...) {
    // Cuts off the partial frame, while frames appended earlier stay intact.
    out.resize(start);
    return false;
  }
}

}  // namespace amqp
