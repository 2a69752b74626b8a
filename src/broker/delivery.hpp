#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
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
};

// The subscription's delivery buffer (unbounded, first in first out) and the
// hand-off to the program, which holds nothing of its own: a record leaves
// the buffer only when the receiver takes it. The reading task never waits
// here.
class DeliveryQueue {
 public:
  // Waits for the next delivery; false once the queue is closed.
  bool receive(Delivery& out);

  // Deliveries waiting in the hand-off itself: always 0, as it has no room.
  int count() const { return 0; }

  // For the client: a new delivery, appended at once.
  void push(Delivery&& delivery);
  // The broker cancelled the subscription: what is held is still handed
  // over, then the queue closes.
  void cancel();
  // The channel ended: what is held is dropped and the queue closes. When
  // this returns no delivery can be handed over any more.
  void shutdown();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Delivery> buffer_;
  bool cancelled_ = false;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace broker
