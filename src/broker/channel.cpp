#include "broker/channel.hpp"

#include "broker/connection.hpp"

namespace broker {

Status Channel::qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global) {
  Status sent = connection_.session_.qos(id_, prefetchCount, prefetchSize, global, Clock::now());
  connection_.dispatch();
  if (!sent.ok()) return sent;
  return connection_.wait(id_);
}

Result<DeliveryQueue*> Channel::consume(const std::string& queue, const std::string& consumerTag,
                                        bool noAck, bool exclusive, bool noLocal, bool noWait,
                                        const FieldTable& arguments) {
  auto& slot = subscriptions_[consumerTag];
  if (slot) retired_.push_back(std::move(slot));
  slot = std::make_unique<DeliveryQueue>(&connection_.session_);
  DeliveryQueue* deliveries = slot.get();

  BasicConsume request;
  request.queue = queue;
  request.consumerTag = consumerTag;
  request.noLocal = noLocal;
  request.noAck = noAck;
  request.exclusive = exclusive;
  request.noWait = noWait;
  request.arguments = arguments;
  Status consumed = connection_.session_.consume(id_, request, Clock::now());
  connection_.dispatch();
  if (consumed.ok()) consumed = connection_.wait(id_);
  if (!consumed.ok()) {
    ended(consumerTag, false);
    return consumed.failure();
  }
  return deliveries;
}

Status Delivery::ack(bool multiple) const {
  if (!channel) return Failure(std::string("delivery not initialized"));
  return channel->ack(deliveryTag, multiple);
}

Status Channel::ack(uint64_t deliveryTag, bool multiple) {
  return connection_.session_.ack(id_, deliveryTag, multiple, Clock::now());
}

DeliveryQueue* Channel::subscription(const std::string& consumerTag) {
  auto it = subscriptions_.find(consumerTag);
  return it == subscriptions_.end() ? nullptr : it->second.get();
}

void Channel::ended(const std::string& consumerTag, bool cancelled) {
  auto it = subscriptions_.find(consumerTag);
  if (it == subscriptions_.end()) return;
  if (cancelled) {
    it->second->cancel();
  } else {
    it->second->shutdown();
  }
  retired_.push_back(std::move(it->second));
  subscriptions_.erase(it);
}

}  // namespace broker
