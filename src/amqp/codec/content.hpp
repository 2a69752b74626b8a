#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "amqp/codec/fields.hpp"
#include "amqp/codec/wire.hpp"

namespace amqp {

// The basic class's content properties by their flag bits. Those present
// follow on the wire in the order of their bits, from the highest down.
namespace property {
enum : uint16_t {
  contentType = 1 << 15,
  contentEncoding = 1 << 14,
  headers = 1 << 13,
  deliveryMode = 1 << 12,
  priority = 1 << 11,
  correlationId = 1 << 10,
  replyTo = 1 << 9,
  expiration = 1 << 8,
  messageId = 1 << 7,
  timestamp = 1 << 6,
  type = 1 << 5,
  userId = 1 << 4,
  appId = 1 << 3,
  clusterId = 1 << 2,  // deprecated
  // Another flag word follows; those after the first name no property.
  continuation = 1 << 0,
};
}  // namespace property

struct HeaderCheck {
  bool ok = false;
  uint16_t classId = 0;
  uint64_t bodySize = 0;
  std::string fault;  // the reason for the transport error when !ok
};

// Checks a content header frame's payload: class-id, weight, body-size,
// property flags, then the properties present by their flag bits. Faults:
// "unexpected EOF" for a payload cut short, the field-syntax error's text for
// an unknown field type or nesting too deep in the headers table. It builds
// no properties: it allocates at most the fault's text whatever the payload
// holds.
HeaderCheck checkContentHeader(std::string_view payload);

// The one walk over a content header's payload, checkContentHeader's and that
// of any reader of the properties (the tests'). Each property present goes to
// `keep`: keep.text(bit, view), keep.octet(bit, value), keep.timestamp(bit,
// value), and the headers table is walked into keep.table(bit) with
// Keep::Tables (fields.hpp).
template <typename Keep>
HeaderCheck walkContentHeader(std::string_view payload, Keep& keep);

namespace wire {

// The properties present, in wire order.
template <typename Keep>
void walkProperties(Reader& in, uint16_t flags, Keep& keep) {
  using namespace property;
  auto text = [&](uint16_t bit) {
    if (flags & bit) keep.text(bit, in.shortStr());
  };
  auto octet = [&](uint16_t bit) {
    if (flags & bit) keep.octet(bit, in.u8());
  };
  text(contentType);
  text(contentEncoding);
  if (flags & headers) walkTable<typename Keep::Tables>(in, keep.table(headers));
  octet(deliveryMode);
  octet(priority);
  text(correlationId);
  text(replyTo);
  text(expiration);
  text(messageId);
  if (flags & timestamp) keep.timestamp(timestamp, in.u64());
  text(type);
  text(userId);
  text(appId);
  text(clusterId);
}

}  // namespace wire

template <typename Keep>
HeaderCheck walkContentHeader(std::string_view payload, Keep& keep) {
  HeaderCheck r;
  try {
    wire::Reader in(payload);
    r.classId = in.u16();
    in.u16();  // weight, unused
    r.bodySize = in.u64();
    uint16_t flags = in.u16();
    for (uint16_t more = flags; more & property::continuation;) more = in.u16();
    wire::walkProperties(in, flags, keep);
    r.ok = true;
  } catch (const wire::DecodeFault& f) {
    r = HeaderCheck{};
    r.fault = f.text;
  } catch (const std::exception& e) {
    r = HeaderCheck{};
    r.fault = e.what();
  }
  return r;
}

}  // namespace amqp
