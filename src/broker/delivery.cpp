#include "broker/delivery.hpp"

namespace broker {

void Delivery::reset() {
  // Bodies come and go in every size; one beyond this is given back at once
  // rather than kept for the next delivery.
  constexpr size_t keepMax = 2u << 20;
  consumerTag.clear();
  deliveryTag = 0;
  redelivered = false;
  exchange.clear();
  routingKey.clear();
  messageCount = 0;
  // In place, so that no field's memory is given back.
  BasicProperties& p = properties;
  for (std::string* text : {&p.contentType, &p.contentEncoding, &p.correlationId, &p.replyTo,
                            &p.expiration, &p.messageId, &p.type, &p.userId, &p.appId}) {
    text->clear();
  }
  p.headers.clear();
  p.deliveryMode = p.priority = 0;
  p.timestamp = 0;
  if (body.capacity() > keepMax) {
    std::string().swap(body);
  } else {
    body.clear();
  }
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
  for (const auto& spare : spares_) held += spare->body.capacity();
  return held;
}

}  // namespace broker
