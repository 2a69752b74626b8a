#pragma once
#include <poll.h>

#include "loop/loop.hpp"

namespace broker {

// The event loop's glue for a connection, kept apart from it: the loop
// watches this source, and the source drives the connection through the
// connection's own I/O calls. A template on the connection, so that the glue
// needs nothing of it but those calls, and the connection can hold it.
template <typename Connection>
class LoopAdapter final : public loop::Source {
 public:
  explicit LoopAdapter(Connection& connection) : connection_(connection) {}

  int fd() const override { return connection_.socket(); }
  short events() const override {
    return static_cast<short>(connection_.readWaits() | connection_.writeWaits());
  }
  void ready(short revents) override {
    // A failed socket wakes both sides: each finds out what failed.
    const short failed = POLLERR | POLLHUP | POLLNVAL;
    short writes = connection_.writeWaits();
    if (writes && (revents & (writes | failed))) connection_.writeSome();
    if (revents & (connection_.readWaits() | failed) || connection_.readyNow()) connection_.readSome();
  }
  bool readyNow() const override { return connection_.readyNow(); }
  loop::Time wakeAt() const override { return connection_.wakeAt(); }
  void wake() override { connection_.wake(); }
  void flush() override { connection_.writeSome(); }

 private:
  Connection& connection_;
};

}  // namespace broker
