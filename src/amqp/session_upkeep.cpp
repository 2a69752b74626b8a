// Heartbeats and the read and write deadlines.
#include <algorithm>

#include "amqp/session.hpp"

namespace amqp {

using namespace std::chrono_literals;

void Session::startUpkeep(Time now) {
  lastWrite_ = now;
  nextTick_ = now + interval_;
}

void Session::renewReadDeadline(Time now) {
  // Any byte is a sign of life, a piece of a frame as much as a whole one,
  // so a frame that takes longer than the deadline to arrive keeps the
  // connection. Until open-ok, never past the handshake's own deadline.
  if (!lifecycle_.beating()) return;
  readDeadline_ = now + 3 * interval_;
  if (lifecycle_.handshakeStep()) readDeadline_ = std::min(readDeadline_, handshakeDeadline_);
}

void Session::advance(Time now) {
  if (silent()) return;
  if (now >= readDeadline_) return readFailed("read tcp " + peer_ + ": i/o timeout");
  // Until open-ok, writes are bound by the handshake's deadline too.
  if (!output().empty() && lifecycle_.handshakeStep() && now >= handshakeDeadline_) {
    return writeFailed("write tcp " + peer_ + ": i/o timeout");
  }
  if (lifecycle_.beating() && now >= nextTick_) {
    // Ticks missed while the driver was busy are not made up for.
    Time tick = nextTick_;
    while (nextTick_ <= now) {
      tick = nextTick_;
      nextTick_ += interval_;
    }
    // Heartbeats do not count as traffic, so an idle connection beats at
    // every tick.
    if (tick - lastWrite_ > interval_ - 1s) sendRaw(heartbeatFrame);
  }
}

Time Session::wakeAt() const {
  if (silent()) return Time::max();
  Time at = readDeadline_;
  if (!output().empty() && lifecycle_.handshakeStep()) at = std::min(at, handshakeDeadline_);
  if (lifecycle_.beating()) at = std::min(at, nextTick_);
  return at;
}

}  // namespace amqp
