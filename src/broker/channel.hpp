#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broker/codec/fields.hpp"
#include "broker/codec/frame.hpp"
#include "broker/codec/methods.hpp"
#include "broker/delivery.hpp"
#include "broker/error.hpp"
#include "broker/reply_slot.hpp"

namespace broker {

class Connection;

// One AMQP channel of a connection.
class Channel {
 public:
  Channel(Connection& connection, uint16_t id) : connection_(connection), id_(id) {}

  uint16_t id() const { return id_; }

  // basic.qos and its wait for basic.qos-ok.
  Status qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global);

  // Registers a subscription under `consumerTag`, sends basic.consume and
  // waits for basic.consume-ok. The queue stays valid for the life of the
  // connection object.
  Result<DeliveryQueue*> consume(const std::string& queue, const std::string& consumerTag,
                                 bool noAck, bool exclusive, bool noLocal, bool noWait,
                                 const FieldTable& arguments);

  // basic.ack; nothing is awaited. Fails with the not-open error once the
  // channel or connection has ended, without writing.
  Status ack(uint64_t deliveryTag, bool multiple);

 private:
  friend class Connection;

  // channel.open and its wait.
  Status open();
  // Sends a request and waits for a reply of the kind `Reply`.
  template <typename Reply>
  Status call(const Method& request);

  // From the reading task.
  void handleMethod(Method&& method);
  void handleHeader(std::string_view payload);
  void handleBody(std::string_view payload);
  void deliver();

  // Ends the channel once: closed flag, waiting request, subscriptions.
  void end(std::optional<ErrorRecord> cause);

  Connection& connection_;
  const uint16_t id_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  ReplySlot replies_;

  std::mutex subscriptionsLock_;
  std::map<std::string, std::unique_ptr<DeliveryQueue>> subscriptions_;
  std::vector<std::unique_ptr<DeliveryQueue>> retired_;  // kept for late receivers

  // The delivery being assembled from its frames (reading task only).
  enum class Content { none, header, body } content_ = Content::none;
  Delivery pending_;
  uint64_t bodySize_ = 0;
};

}  // namespace broker
