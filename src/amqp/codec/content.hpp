#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "amqp/codec/fields.hpp"
#include "amqp/codec/wire.hpp"
#include "result/result.hpp"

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

// Checks a content header frame's payload and gives its body-size. It reads
// class-id and weight, which may hold any value, body-size and the property
// flags, then checks the properties present by their flag bits. Faults,
// whose text is the reason for the transport error: "unexpected EOF" for a
// payload cut short, the field-syntax error's text for an unknown field type
// or nesting too deep in the headers table. It builds no properties: it
// allocates at most the fault's text whatever the payload holds.
result::Result<uint64_t> checkContentHeader(std::string_view payload);

// The one walk over a content header's payload, checkContentHeader's and that
// of any reader of the properties (the tests'). Each property present goes to
// `visitor`: visitor.text(bit, view), visitor.octet(bit, value),
// visitor.timestamp(bit, value), and the headers table is walked into
// visitor.table(bit) with Visitor::Tables (fields.hpp). Gives the body-size.
template <typename Visitor>
result::Result<uint64_t> walkContentHeader(std::string_view payload, Visitor& visitor);

namespace wire {

// The properties present, in wire order.
template <typename Visitor>
void walkProperties(Reader& in, uint16_t flags, Visitor& visitor) {
  using namespace property;
  auto text = [&](uint16_t bit) {
    if (flags & bit) visitor.text(bit, in.shortStr());
  };
  auto octet = [&](uint16_t bit) {
    if (flags & bit) visitor.octet(bit, in.u8());
  };
  text(contentType);
  text(contentEncoding);
  if (flags & headers) walkTable<typename Visitor::Tables>(in, visitor.table(headers));
  octet(deliveryMode);
  octet(priority);
  text(correlationId);
  text(replyTo);
  text(expiration);
  text(messageId);
  if (flags & timestamp) visitor.timestamp(timestamp, in.u64());
  text(type);
  text(userId);
  text(appId);
  text(clusterId);
}

}  // namespace wire

template <typename Visitor>
result::Result<uint64_t> walkContentHeader(std::string_view payload, Visitor& visitor) {
  try {
    wire::Reader in(payload);
    in.u16();  // class-id
    in.u16();  // weight, unused
    const uint64_t bodySize = in.u64();
    uint16_t flags = in.u16();
    for (uint16_t more = flags; more & property::continuation;) more = in.u16();
    wire::walkProperties(in, flags, visitor);
    return bodySize;
  } catch (const wire::DecodeFault& f) {
    return result::Fault{f.text};
  } catch (const std::exception& e) {
    return result::Fault{e.what()};
  }
}

}  // namespace amqp
