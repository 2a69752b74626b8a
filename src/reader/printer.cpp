#include "reader/printer.hpp"

#include <memory>
#include <vector>

namespace reader {

loop::Task Printer::printAndAck(broker::DeliveryQueue* deliveries) {
  std::vector<std::unique_ptr<broker::Delivery>> batch;
  std::vector<console::Print> bodies;
  // Every delivery that has arrived is taken at once: their bodies go out
  // together, and each is acknowledged as soon as it is written in full.
  while (co_await deliveries->receive(batch)) {
    // A body printed after the closing step began would be acknowledged
    // too late and delivered again next run.
    if (stopped_) co_return;
    busy_ = true;
    bodies.assign(batch.size(), console::Print{});
    for (size_t i = 0; i < batch.size(); ++i) {
      bodies[i].bytes = batch[i]->body;
      out_.queue(&bodies[i]);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      // A body that did not reach standard output in full is not
      // acknowledged, so the broker keeps the message.
      if (co_await out_.finished(bodies[i])) (void)deliveries->ack(*batch[i]);
    }
    busy_ = false;
    // Standard output refused a write: no more deliveries are taken, and
    // read ends the run.
    if (!out_.status().ok()) co_return;
  }
}

void Printer::stop(std::chrono::milliseconds wait) {
  stopped_ = true;
  out_.dropWaiting();
  loop_.runUntil([this] { return !busy_; }, loop::Clock::now() + wait);
  // The close goes out next, after which no acknowledgement counts: a body
  // still on its way is cut short here, rather than written whole and
  // delivered again whole in the next run.
  if (busy_) out_.cut();
}

}  // namespace reader
