/*
 * Deliveries go from the connection's push to the waiting task's take; used or dropped records
 * return to the pool.
 */
#include "broker/delivery_queue.hpp"

namespace broker {

void DeliveryQueue::giveBack(std::vector<std::unique_ptr<Delivery>>& batch) {
  for (auto& done : batch) records_.giveBack(std::move(done));
  batch.clear();
}

Status DeliveryQueue::ack(const Delivery& delivery) {
  return connection_.ack(channel_, delivery.deliveryTag, false);
}

bool DeliveryQueue::take(std::vector<std::unique_ptr<Delivery>>& batch) {
  if (closed_) return false;
  while (!held_.empty()) {
    batch.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  // Two held at cancel: one take hands over both, the next finds none and closes.
  if (batch.empty()) closed_ = true;  // cancelled, and all handed over
  return !closed_;
}

void DeliveryQueue::wake() {
  if (waiter_) {
    loop_.resume(waiter_);
    // A second push before the next wait finds no waiter.
    waiter_ = nullptr;
  }
}

void DeliveryQueue::push(std::unique_ptr<Delivery> delivery) {
  if (cancelled_ || closed_) {
    records_.giveBack(std::move(delivery));
    return;
  }
  held_.push_back(std::move(delivery));
  wake();
}

void DeliveryQueue::cancel() {
  cancelled_ = true;
  wake();
}

void DeliveryQueue::shutdown() {
  // Set before the wake, so the resumed take returns false.
  closed_ = true;
  for (auto& dropped : held_) records_.giveBack(std::move(dropped));
  held_.clear();
  wake();
}

}  // namespace broker
