#include "reader/print_and_ack.hpp"

#include <condition_variable>
#include <mutex>

#include "console/console.hpp"
#include "reader/cpu.hpp"

namespace reader {
namespace {

std::mutex lock;
std::condition_variable idle;
bool stopped = false;
bool busy = false;  // between taking a body on and its acknowledgement

}  // namespace

void printAndAck(broker::DeliveryQueue* deliveries) {
  broker::Delivery delivery;
  bool spread = false;
  while (deliveries->receive(delivery)) {
    {
      std::lock_guard guard(lock);
      // A body printed after the closing step began would be acknowledged
      // too late and delivered again next run.
      if (stopped) return;
      busy = true;
    }
    if (!spread && delivery.body.size() >= spreadFrom) {
      spreadOut();
      spread = true;
    }
    // A body that did not reach standard output in full is not acknowledged,
    // so the broker keeps the message.
    if (console::writeOut(delivery.body)) (void)delivery.ack(false);
    {
      std::lock_guard guard(lock);
      busy = false;
    }
    idle.notify_all();
  }
}

void stopPrinting(std::chrono::milliseconds grace) {
  std::unique_lock guard(lock);
  stopped = true;
  idle.wait_for(guard, grace, [] { return !busy; });
}

}  // namespace reader
