#pragma once
#include <chrono>

#include "broker/delivery_queue.hpp"
#include "loop/loop.hpp"

namespace reader {

class Printing;

// Writes each delivered body to standard output as it is, then
// acknowledges it; ends when the delivery queue closes, standard output
// fails or `printing` is stopped. A task on the event loop: it starts at
// once and runs whenever deliveries are there and standard output takes them.
loop::Task printAndAck(broker::DeliveryQueue* deliveries, Printing& printing);

// What read holds on the printAndAck task, to end it with the window.
class Printing {
 public:
  // printAndAck starts no new body. Returns once the bodies in progress, if
  // any, are written and acknowledged, or after `grace`, whichever comes
  // first: a body still being written then is not acknowledged, and the
  // connection is closed without it.
  void stop(std::chrono::milliseconds grace);

 private:
  friend loop::Task printAndAck(broker::DeliveryQueue* deliveries, Printing& printing);

  bool stopped_ = false;
  bool busy_ = false;  // from taking deliveries on to the last acknowledgement
};

}  // namespace reader
