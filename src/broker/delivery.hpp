#pragma once
#include <cstdint>
#include <string>

#include "broker/codec/content.hpp"
#include "broker/error.hpp"

namespace broker {

class Channel;

// One message the broker delivered to a subscription.
struct Delivery {
  Channel* channel = nullptr;  // where it arrived and is acknowledged
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routingKey;
  uint32_t messageCount = 0;  // always 0 for a subscription
  BasicProperties properties;
  std::string body;

  // basic.ack for this delivery; no reply is awaited.
  Status ack(bool multiple) const;

  // Empties every field, keeping the memory of the strings for the next
  // delivery, except a body buffer too large to hold on to.
  void reset();
};

}  // namespace broker
