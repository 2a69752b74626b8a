/*
 * Reads method payloads to three depths and writes the ack frame. parseMethod gives a typed broker
 * method, readMethodIds stops at the ids, and checkMethod also runs the method's field list
 * through a reader that stores nothing. The id tables, kept apart from the method types, answer
 * whether a class or method number exists at all.
 */
#include "amqp/codec/methods.hpp"

#include <algorithm>
#include <span>

namespace amqp {
namespace {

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

}  // namespace

namespace wire {

bool knownClass(uint16_t classId) { return findClass(classId) != nullptr; }

// A kind holds the class id in its upper 16 bits and the method id in the lower: 60 << 16 | 80
// splits into class 60 and method 80. An unknown class gives false before its methods are looked
// at.
bool knownMethod(MethodKind kind) {
  const ClassMethods* c = findClass(static_cast<uint16_t>(kind >> 16));
  const auto methodId = static_cast<uint16_t>(kind);
  return c && std::find(c->methods.begin(), c->methods.end(), methodId) != c->methods.end();
}

void checkFields(Reader& in, MethodKind kind) {
  forKind<AnyMethod>(kind, [&]<typename M>(std::type_identity<M>) {
    // The field list takes members by reference, so an object must exist even though nothing is
    // stored in it.
    M unread;  // empty, and left so: the reader keeps nothing
    DomainReader<Check, false> f(in);
    M::fields(f, unread);
  });
}

}  // namespace wire

result::Result<BrokerMethod> parseMethod(std::string_view payload) {
  return parseMethodAs<BrokerMethod>(payload);
}

// The callback reads nothing, so a fault in the fields does not show here; checkMethod is the one
// that finds it.
result::Result<OtherMethod> readMethodIds(std::string_view payload) {
  return wire::walkMethod(payload, [](wire::Reader&, const OtherMethod&) {});
}

result::Result<OtherMethod> checkMethod(std::string_view payload) {
  return wire::walkMethod(payload, [](wire::Reader& in, const OtherMethod& ids) {
    wire::checkFields(in, kindOf(ids));
  });
}

// Its size is known ahead, so nothing is patched afterwards and nothing can
// fail to fit.
void appendAckFrame(std::string& out, uint16_t channel, uint64_t deliveryTag, bool multiple) {
  // The 13 is 2 + 2 for the ids, 8 for the tag and 1 for the bit's octet. It must match what is
  // appended below, or the frame-end lands where the peer does not expect it.
  appendFrameHeader(out, frameMethod, channel, 13);  // ids, delivery-tag, multiple
  wire::putU16(out, BasicAck::classId);
  wire::putU16(out, BasicAck::methodId);
  const BasicAck ack{deliveryTag, multiple};
  wire::DomainWriter f(out);
  BasicAck::fields(f, ack);
  out.push_back(static_cast<char>(frameEnd));
}

}  // namespace amqp
