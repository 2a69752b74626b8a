#include "broker/delivery.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "broker/channel.hpp"

namespace broker {
namespace {

// Sleeps while `word` still holds `seen`; returns at once if it changed.
void sleepOn(std::atomic<uint32_t>& word, uint32_t seen) {
  (void)syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wakeUp(std::atomic<uint32_t>& word, int sleepers) {
  word.fetch_add(1, std::memory_order_release);
  (void)syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

}  // namespace

Status Delivery::ack(bool multiple) const {
  if (!channel) return Failure(std::string("delivery not initialized"));
  return channel->ack(deliveryTag, multiple);
}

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

bool DeliveryQueue::receive(Delivery& out) {
  std::unique_lock guard(lock_);
  while (size_ == 0 && !closed_ && !cancelled_) {
    waiting_ = true;
    uint32_t seen = wakeups_.load(std::memory_order_relaxed);
    guard.unlock();
    sleepOn(wakeups_, seen);
    guard.lock();
  }
  waiting_ = false;
  if (closed_ || size_ == 0) {
    closed_ = true;
    return false;
  }
  // The receiver's last record, done with, keeps its buffers for a push.
  spares_.push_back(std::move(out));
  out = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return true;
}

void DeliveryQueue::push(Delivery& delivery) {
  bool wake;
  {
    std::lock_guard guard(lock_);
    if (closed_ || cancelled_) {
      delivery.reset();
      return;
    }
    if (size_ == slots_.size()) {
      // Full: the waiting records move to the front of a larger ring.
      std::vector<Delivery> larger(slots_.size() * 2 + 4);
      for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      slots_ = std::move(larger);
      head_ = 0;
    }
    slots_[(head_ + size_) % slots_.size()] = std::move(delivery);
    ++size_;
    // One wake-up per wait: later pushes find the receiver already woken.
    wake = waiting_;
    waiting_ = false;
  }
  if (wake) wakeUp(wakeups_, 1);
  delivery.reset();
}

void DeliveryQueue::reuse(Delivery& delivery) {
  {
    std::lock_guard guard(lock_);
    // The latest spare first: only as many buffers exist as records in use.
    if (spares_.empty()) return;
    delivery = std::move(spares_.back());
    spares_.pop_back();
  }
  delivery.reset();
}

void DeliveryQueue::cancel() {
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
  }
  wakeUp(wakeups_, INT_MAX);
}

void DeliveryQueue::shutdown() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    slots_.clear();
    spares_.clear();
    head_ = size_ = 0;
  }
  wakeUp(wakeups_, INT_MAX);
}

}  // namespace broker
