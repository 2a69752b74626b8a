#pragma once
#include "broker/delivery.hpp"

namespace reader {

// Writes each delivered body to standard output as it is, then
// acknowledges it; ends when the delivery queue closes.
void printAndAck(broker::DeliveryQueue* deliveries);

}  // namespace reader
