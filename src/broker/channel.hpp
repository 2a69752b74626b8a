#pragma once
#include <cstdint>
#include <string>

#include "amqp/codec/fields.hpp"
#include "broker/delivery_queue.hpp"
#include "broker/requests.hpp"

namespace broker {

// From the protocol core.
using amqp::FieldTable;

// One open AMQP channel of a connection, as the program uses it: its
// requests go to the connection, which runs the event loop until the
// broker's reply is in.
class Channel {
 public:
  Channel(Requests& connection, uint16_t id) : connection_(connection), id_(id) {}

  uint16_t id() const { return id_; }

  // basic.qos and its wait for basic.qos-ok.
  Status qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global);

  // Subscribes under `consumerTag`: basic.consume and the wait for
  // basic.consume-ok. The queue stays valid for the life of the connection
  // object.
  Result<DeliveryQueue*> consume(const std::string& queue, const std::string& consumerTag,
                                 bool noAck, bool exclusive, bool noLocal, bool noWait,
                                 const FieldTable& arguments);

 private:
  Requests& connection_;
  const uint16_t id_;
};

}  // namespace broker
