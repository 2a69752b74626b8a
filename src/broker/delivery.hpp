#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

// The subscription's delivery buffer (unbounded, first in first out) and the
// hand-off to the program, which holds nothing of its own: a record leaves
// the buffer only when the receiver takes it. The reading task never waits
// here.
class DeliveryQueue {
 public:
  // Waits for the next delivery; false once the queue is closed. What `out`
  // held before is kept as a spare record for a later push.
  bool receive(Delivery& out);

  // Deliveries waiting in the hand-off itself: always 0, as it has no room.
  int count() const { return 0; }

  // For the client: a new delivery, appended at once. `delivery` comes back
  // empty.
  void push(Delivery& delivery);
  // For the client, as a delivery starts: the latest record the receiver is
  // done with, reset, becomes `delivery` (which is empty), so that a steady
  // stream of deliveries allocates nothing. Taken only when a body is due
  // rather than at the push before, so an idle record holds no buffer and no
  // more bodies are in memory than deliveries in flight.
  void reuse(Delivery& delivery);
  // The broker cancelled the subscription: what is held is still handed
  // over, then the queue closes.
  void cancel();
  // The channel ended: what is held is dropped and the queue closes. When
  // this returns no delivery can be handed over any more.
  void shutdown();

 private:
  // A ring: `size_` records from `head_` on wait. Records the receiver is
  // done with wait in `spares_`, the latest last, for the next delivery.
  std::mutex lock_;
  // Bumped at each wake-up; the receiver sleeps on it (a futex) with the lock
  // released. A condition variable hands the lock back marked contended, so
  // releasing it cost one more system call per delivery; std::atomic::wait
  // yields the CPU a few times before it sleeps, each a system call too.
  std::atomic<uint32_t> wakeups_{0};
  std::vector<Delivery> slots_;
  std::vector<Delivery> spares_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool cancelled_ = false;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace broker
