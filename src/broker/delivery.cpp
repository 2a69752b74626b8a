#include "broker/delivery.hpp"

namespace broker {

void Delivery::reset() {
  // Bodies come and go in every size; one beyond this is given back at once
  // rather than kept for the next delivery.
  constexpr size_t keepMax = 2u << 20;
  channel = nullptr;
  consumerTag.clear();
  deliveryTag = 0;
  redelivered = false;
  exchange.clear();
  routingKey.clear();
  messageCount = 0;
  properties = BasicProperties{};
  if (body.capacity() > keepMax) {
    std::string().swap(body);
  } else {
    body.clear();
  }
}

}  // namespace broker
