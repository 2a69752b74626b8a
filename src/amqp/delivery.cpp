#include "amqp/delivery.hpp"

namespace amqp {

void Delivery::reset() {
  // Bodies and headers come and go in every size; one beyond these is given
  // back at once rather than kept for the next delivery.
  constexpr size_t keepMax = 2u << 20;
  constexpr size_t keepHeaderMax = 64u << 10;
  consumerTag.clear();
  deliveryTag = 0;
  redelivered = false;
  exchange.clear();
  routingKey.clear();
  messageCount = 0;
  if (header.capacity() > keepHeaderMax) {
    std::string().swap(header);
  } else {
    header.clear();
  }
  if (body.capacity() > keepMax) {
    std::string().swap(body);
  } else {
    body.clear();
  }
}

size_t Delivery::bytesHeld() const {
  return sizeof(Delivery) + consumerTag.capacity() + exchange.capacity() + routingKey.capacity() +
         header.capacity() + body.capacity();
}

namespace {

constexpr size_t sparesMax = 4;

}  // namespace

std::unique_ptr<Delivery> DeliveryPool::take() {
  if (spares_.empty()) return std::make_unique<Delivery>();
  std::unique_ptr<Delivery> record = std::move(spares_.back());
  spares_.pop_back();
  return record;
}

void DeliveryPool::giveBack(std::unique_ptr<Delivery> record) {
  if (!record || spares_.size() >= sparesMax) return;
  record->reset();
  spares_.push_back(std::move(record));
}

size_t DeliveryPool::bytesHeld() const {
  size_t held = 0;
  for (const auto& spare : spares_) held += spare->bytesHeld();
  return held;
}

}  // namespace amqp
