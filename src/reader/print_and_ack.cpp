#include "reader/print_and_ack.hpp"

#include "console/console.hpp"
#include "reader/cpu.hpp"

namespace reader {

void printAndAck(broker::DeliveryQueue* deliveries) {
  broker::Delivery delivery;
  bool spread = false;
  while (deliveries->receive(delivery)) {
    if (!spread && delivery.body.size() >= spreadFrom) {
      spreadOut();
      spread = true;
    }
    // A body that did not reach standard output in full is not acknowledged,
    // so the broker keeps the message.
    if (!console::writeOut(delivery.body)) continue;
    (void)delivery.ack(false);
  }
}

}  // namespace reader
