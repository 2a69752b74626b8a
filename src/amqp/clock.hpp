#pragma once
#include <chrono>

namespace amqp {

// The time the session counts its deadlines and heartbeats in. The session
// reads no clock: its driver passes the time in, from the loop's clock
// (loop/wait.hpp), the same steady clock, so that the session's wake-up is
// one of the loop's deadlines as it stands.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

}  // namespace amqp
