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
  BasicConsume request;
  request.queue = queue;
  request.consumerTag = consumerTag;
  request.noLocal = noLocal;
  request.noAck = noAck;
  request.exclusive = exclusive;
  request.noWait = noWait;
  request.arguments = arguments;
  auto subscribed = connection_.session_.consume(id_, request, Clock::now());
  if (!subscribed.ok()) return subscribed.failure();
  // The session's events for the subscription find its queue by number;
  // a refusal ends it there too.
  DeliveryQueue* deliveries = connection_.addSubscription(subscribed.value(), *this);
  connection_.dispatch();
  if (Status consumed = connection_.wait(id_); !consumed.ok()) return consumed.failure();
  return deliveries;
}

Status Channel::ack(uint64_t deliveryTag, bool multiple) {
  return connection_.session_.ack(id_, deliveryTag, multiple, Clock::now());
}

}  // namespace broker
