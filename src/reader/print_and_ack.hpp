#pragma once
#include <chrono>

#include "broker/delivery_queue.hpp"
#include "console/output.hpp"
#include "loop/loop.hpp"

namespace reader {

class Printing;

// Writes each delivered body to `out` as it is, then acknowledges it; ends
// when the delivery queue closes, `out` fails or `printing` is stopped. A
// task on the loop `out` and the queue are on: it starts at once and runs
// whenever deliveries are there and `out` takes them.
loop::Task printAndAck(broker::DeliveryQueue* deliveries, console::Output& out, Printing& printing);

// What read holds on the printAndAck task, to end it with the window.
class Printing {
 public:
  // printAndAck starts no new body: what waits on `out` is dropped. Runs
  // `loop` until the bodies in progress, if any, are written and
  // acknowledged, or for `grace`, whichever comes first: a body still being
  // written then is abandoned, cut short and not acknowledged, and the
  // connection is closed without it.
  void stop(loop::Loop& loop, console::Output& out, std::chrono::milliseconds grace);

 private:
  friend loop::Task printAndAck(broker::DeliveryQueue* deliveries, console::Output& out,
                                Printing& printing);

  bool stopped_ = false;
  bool busy_ = false;  // from taking deliveries on to the last acknowledgement
};

}  // namespace reader
