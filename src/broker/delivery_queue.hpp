#pragma once
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "amqp/delivery.hpp"
#include "broker/requests.hpp"
#include "loop/loop.hpp"

namespace broker {

// From the protocol core.
using amqp::Delivery;

// A subscription's deliveries on their way to the program: the delivery
// buffer, first in first out and without a limit, and the hand-off, which
// holds nothing of its own. The connection appends as deliveries arrive and
// never waits here; the program takes what has arrived when it is ready.
class DeliveryQueue {
 public:
  // Deliveries come on `channel` of `connection`; their records go back to
  // `records`; the task that waits on the queue is resumed from `loop`.
  DeliveryQueue(Requests& connection, uint16_t channel, amqp::DeliveryPool& records, loop::Loop& loop)
      : connection_(connection), channel_(channel), records_(records), loop_(loop) {}

  // Deliveries waiting in the hand-off itself: always 0, as it has no room.
  int count() const { return 0; }

  // Gives back the records `batch` held for reuse, waits for deliveries,
  // then moves every one that has arrived into `batch`, in arrival order.
  // False once the queue is closed.
  struct Receive {
    DeliveryQueue& queue;
    std::vector<std::unique_ptr<Delivery>>& batch;
    bool await_ready() {
      queue.giveBack(batch);
      return queue.readyToTake();
    }
    void await_suspend(std::coroutine_handle<> task) { queue.waiter_ = task; }
    bool await_resume() { return queue.take(batch); }
  };
  Receive receive(std::vector<std::unique_ptr<Delivery>>& batch) { return {*this, batch}; }

  // basic.ack for `delivery` alone, sent with the loop's next write; fails
  // with the not-open error once the channel or connection has ended.
  Status ack(const Delivery& delivery);

  // For the connection: a new delivery, appended at once.
  void push(std::unique_ptr<Delivery> delivery);
  // The broker cancelled the subscription: what is held is still handed
  // over, then the queue closes.
  void cancel();
  // The channel ended: what is held is dropped and the queue closes.
  void shutdown();

 private:
  bool readyToTake() const { return !held_.empty() || cancelled_ || closed_; }
  // Before the wait, so that the next delivery can reuse their buffers.
  void giveBack(std::vector<std::unique_ptr<Delivery>>& batch);
  bool take(std::vector<std::unique_ptr<Delivery>>& batch);
  void wake();

  Requests& connection_;
  const uint16_t channel_;
  amqp::DeliveryPool& records_;
  loop::Loop& loop_;
  std::deque<std::unique_ptr<Delivery>> held_;
  bool cancelled_ = false;
  bool closed_ = false;
  std::coroutine_handle<> waiter_;
};

}  // namespace broker
