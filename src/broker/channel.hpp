#pragma once
#include <cstdint>
#include <string>

#include "amqp/codec/methods.hpp"
#include "amqp/error.hpp"
#include "broker/delivery_queue.hpp"

namespace broker {

// From the protocol core.
using amqp::BasicConsume;
using amqp::FieldTable;
using amqp::Result;
using amqp::Status;

class Connection;

// One open AMQP channel of a connection, as the program uses it: its
// requests go through the connection, which runs the event loop until the
// broker's reply is in.
class Channel {
 public:
  Channel(Connection& connection, uint16_t id) : connection_(connection), id_(id) {}

  uint16_t id() const { return id_; }

  // basic.qos and its wait for basic.qos-ok.
  Status qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global);

  // Subscribes under `consumerTag`: basic.consume and the wait for
  // basic.consume-ok. The queue stays valid for the life of the connection
  // object.
  Result<DeliveryQueue*> consume(const std::string& queue, const std::string& consumerTag,
                                 bool noAck, bool exclusive, bool noLocal, bool noWait,
                                 const FieldTable& arguments);

  // basic.ack, sent with the loop's next write; nothing is awaited. Fails
  // with the not-open error once the channel or connection has ended,
  // without writing.
  Status ack(uint64_t deliveryTag, bool multiple);

 private:
  Connection& connection_;
  const uint16_t id_;
};

}  // namespace broker
