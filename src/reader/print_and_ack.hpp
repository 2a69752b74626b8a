#pragma once
#include <chrono>

#include "broker/delivery_queue.hpp"
#include "loop/loop.hpp"

namespace reader {

// Writes each delivered body to standard output as it is, then
// acknowledges it; ends when the delivery queue closes or printing stops.
// A task on the event loop: it starts at once and runs whenever deliveries
// are there and standard output takes them.
loop::Task printAndAck(broker::DeliveryQueue* deliveries);

// The window is over: printAndAck starts no new body. Returns once the body
// in progress, if any, is written and acknowledged, or after `grace`, so that
// the connection is closed only after the last acknowledgement.
void stopPrinting(std::chrono::milliseconds grace);

}  // namespace reader
