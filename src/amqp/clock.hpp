#pragma once
#include <chrono>

namespace amqp {

// The client's one clock: deadlines and heartbeats count on it.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

}  // namespace amqp
