#include "broker/delivery.hpp"

#include "broker/channel.hpp"

namespace broker {

Status Delivery::ack(bool multiple) const {
  if (!channel) return Failure(std::string("delivery not initialized"));
  return channel->ack(deliveryTag, multiple);
}

bool DeliveryQueue::receive(Delivery& out) {
  std::unique_lock guard(lock_);
  waiting_ = true;
  ready_.wait(guard, [&] { return closed_ || !buffer_.empty() || cancelled_; });
  waiting_ = false;
  if (closed_ || buffer_.empty()) {
    closed_ = true;
    return false;
  }
  out = std::move(buffer_.front());
  buffer_.pop_front();
  return true;
}

void DeliveryQueue::push(Delivery&& delivery) {
  bool wake;
  {
    std::lock_guard guard(lock_);
    if (closed_ || cancelled_) return;
    buffer_.push_back(std::move(delivery));
    wake = waiting_;
  }
  if (wake) ready_.notify_one();
}

void DeliveryQueue::cancel() {
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
  }
  ready_.notify_all();
}

void DeliveryQueue::shutdown() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    buffer_.clear();
  }
  ready_.notify_all();
}

}  // namespace broker
