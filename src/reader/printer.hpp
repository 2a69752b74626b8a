#pragma once
#include <chrono>

#include "broker/delivery_queue.hpp"
#include "console/output.hpp"
#include "loop/loop.hpp"

namespace reader {

// The printing of one subscription's deliveries: the printAndAck task, which
// writes each body to `out` as it is and then acknowledges it, and its end
// with the reading window. The task works on the printer's state: the
// printer stays while the loop may still run the task.
class Printer {
 public:
  // `out` is on `loop`.
  Printer(loop::Loop& loop, console::Output& out) : loop_(loop), out_(out) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // What a body still being written gets when the window ends.
  static constexpr std::chrono::milliseconds grace{100};

  // Starts printAndAck on the deliveries of one subscription, which must be
  // on the same loop. It runs at once, until it first waits.
  void start(broker::DeliveryQueue* deliveries) { printAndAck(deliveries); }

  // printAndAck starts no new body: what waits on `out` is dropped. Runs
  // the loop until the bodies in progress, if any, are written and
  // acknowledged, or for `wait`, whichever comes first: a body still being
  // written then is cut short and not acknowledged, and the connection is
  // closed without it.
  void stop(std::chrono::milliseconds wait = grace);

 private:
  // Takes every delivery that has arrived, writes their bodies and
  // acknowledges each one written in full; ends when the delivery queue
  // closes, `out` fails or the printer is stopped.
  loop::Task printAndAck(broker::DeliveryQueue* deliveries);

  loop::Loop& loop_;
  console::Output& out_;
  bool stopped_ = false;
  bool busy_ = false;  // from taking deliveries on to the last acknowledgement
};

}  // namespace reader
