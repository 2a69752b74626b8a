#pragma once
#include <cstdint>

#include "broker/delivery_queue.hpp"
#include "broker/requests.hpp"

namespace broker {

// One open AMQP channel of a connection, as the program uses it: its
// requests go to the connection, which runs the event loop until the
// broker's reply is in.
class Channel {
 public:
  Channel(Requests& connection, uint16_t id) : connection_(connection), id_(id) {}

  // basic.qos as `request` has it, and the wait for basic.qos-ok.
  Status qos(const BasicQos& request);

  // Subscribes to `request.queue` under `request.consumerTag`: basic.consume
  // as the request has it and the wait for basic.consume-ok. The queue stays
  // valid for the life of the connection object.
  Result<DeliveryQueue*> consume(const BasicConsume& request);

 private:
  Requests& connection_;
  const uint16_t id_;
};

}  // namespace broker
