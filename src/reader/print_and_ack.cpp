#include "reader/print_and_ack.hpp"

#include <memory>
#include <vector>

namespace reader {

loop::Task printAndAck(broker::DeliveryQueue* deliveries, console::Output& out, Printing& printing) {
  std::vector<std::unique_ptr<broker::Delivery>> batch;
  std::vector<console::Piece> bodies;
  // Every delivery that has arrived is taken at once: their bodies go out
  // together, and each is acknowledged as soon as it is written in full.
  while (co_await deliveries->receive(batch)) {
    // A body printed after the closing step began would be acknowledged
    // too late and delivered again next run.
    if (printing.stopped_) co_return;
    printing.busy_ = true;
    bodies.assign(batch.size(), console::Piece{});
    for (size_t i = 0; i < batch.size(); ++i) {
      bodies[i].bytes = batch[i]->body;
      out.queue(&bodies[i]);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      // A body that did not reach standard output in full is not
      // acknowledged, so the broker keeps the message.
      if (co_await out.finished(bodies[i])) (void)deliveries->ack(*batch[i]);
    }
    printing.busy_ = false;
    // Standard output refused a write: no more deliveries are taken, and
    // read ends the run.
    if (out.failure() != 0) co_return;
  }
}

void Printing::stop(loop::Loop& loop, console::Output& out, std::chrono::milliseconds grace) {
  stopped_ = true;
  out.dropWaiting();
  loop.runUntil([this] { return !busy_; }, loop::Clock::now() + grace);
  // The close goes out next, after which no acknowledgement counts: a body
  // still on its way is cut short here, rather than written whole and
  // delivered again whole in the next run.
  if (busy_) out.abandon();
}

}  // namespace reader
