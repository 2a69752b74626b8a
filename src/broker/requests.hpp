#pragma once
#include <cstdint>

#include "amqp/codec/methods.hpp"
#include "amqp/error.hpp"

namespace broker {

// From the protocol core.
using amqp::BasicConsume;
using amqp::BasicQos;
using amqp::Result;
using amqp::Status;

class DeliveryQueue;

// What a channel and its delivery queues need of their connection: their
// requests sent through its session. Each but ack waits for the broker's
// reply by running the connection's loop. The connection is what answers;
// a channel or a queue holds this handle alone, so it stands without the
// connection's definition.
class Requests {
 public:
  // basic.qos and the wait for basic.qos-ok.
  virtual Status qos(uint16_t channel, const BasicQos& request) = 0;
  // Registers the subscription, then basic.consume and the wait for
  // basic.consume-ok. The queue lives as long as the connection object.
  virtual Result<DeliveryQueue*> consume(uint16_t channel, const BasicConsume& request) = 0;
  // basic.ack, sent with the loop's next write; nothing is awaited. Fails
  // with the not-open error once the channel or connection has ended,
  // without writing.
  virtual Status ack(uint16_t channel, uint64_t deliveryTag, bool multiple) = 0;

 protected:
  ~Requests() = default;
};

}  // namespace broker
