/*
 * Adds the channel's number to a request and returns the connection's result unchanged.
 */
#include "broker/channel.hpp"

namespace broker {

Status Channel::qos(const BasicQos& request) { return connection_.qos(id_, request); }

Result<DeliveryQueue*> Channel::consume(const BasicConsume& request) { return connection_.consume(id_, request); }

}  // namespace broker
