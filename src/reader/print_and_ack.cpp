#include "reader/print_and_ack.hpp"

#include <memory>
#include <vector>

namespace reader {

loop::Task printAndAck(loop::Loop& loop, broker::DeliveryQueue* deliveries, console::Output& out,
                       Printing& printing) {
  std::vector<std::unique_ptr<broker::Delivery>> batch;
  std::vector<console::Piece> bodies;
  // Every delivery that has arrived is taken at once: their bodies go out
  // together, and each is acknowledged as soon as it is written in full.
  while (co_await deliveries->receive(batch)) {
    // A body printed after the closing step began would be acknowledged
    // too late and delivered again next run.
    if (printing.stopped_) co_return;
    printing.busy_ = true;
    size_t n = batch.size();
    bodies.assign(n, console::Piece{});
    for (size_t i = 0; i < n; ++i) bodies[i].bytes = batch[i]->body;
    // Bodies that share a write are queued together, and their acks leave
    // together when the loop flushes. A body that goes out in a write of its
    // own has its ack sent before the next body is queued: with at most 3
    // unacknowledged, the broker sends the next message only on an ack.
    size_t queued = 0;
    for (size_t i = 0; i < n; ++i) {
      if (queued == i) {
        if (printing.stopped_) break;
        out.queue(&bodies[queued++]);
        while (queued < n && out.together(bodies[queued - 1], bodies[queued])) out.queue(&bodies[queued++]);
      }
      // A body that did not reach standard output in full is not
      // acknowledged, so the broker keeps the message.
      if (!co_await out.finished(bodies[i])) continue;
      (void)deliveries->ack(*batch[i]);
      if (queued == i + 1 && queued < n) loop.flush();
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
}

}  // namespace reader
