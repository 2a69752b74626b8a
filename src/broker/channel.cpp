#include "broker/channel.hpp"

namespace broker {

Status Channel::qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global) {
  return connection_.qos(id_, prefetchCount, prefetchSize, global);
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
  return connection_.consume(id_, request);
}

}  // namespace broker
