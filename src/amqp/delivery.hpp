#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace amqp {

// One message the broker delivered to a subscription. It is acknowledged by
// its delivery tag on the channel it came on.
struct Delivery {
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routingKey;
  uint32_t messageCount = 0;  // always 0 for a subscription
  // The content header's payload as it came, checked: its properties, which
  // the program does not read, stay in this compact form.
  std::string header;
  std::string body;

  // Empties every field, keeping the memory of the strings for the next
  // delivery, except a header or body buffer too large to hold on to.
  void reset();
  // The record and the memory of its strings.
  size_t bytesHeld() const;
};

// Records the program is done with, kept so that their buffers serve the
// next deliveries: as many as can be in flight.
class DeliveryPool {
 public:
  // A spare record, or a new one.
  std::unique_ptr<Delivery> take();
  // Emptied and kept, unless enough are kept already.
  void giveBack(std::unique_ptr<Delivery> record);
  size_t bytesHeld() const;

 private:
  std::vector<std::unique_ptr<Delivery>> spares_;
};

}  // namespace amqp
