#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "broker/stream_failure.hpp"
#include "result/result.hpp"

namespace broker {

// The byte stream under a connection, as the connection drives it: every
// read and write returns at once, and the event loop waits on fd() for what
// they wait for. The socket transport (TCP, TLS on top) is the one the
// program dials; tests put a scripted one in its place.
class Transport {
 public:
  // What a read or a write did; a failed one gives its Fault instead.
  struct Io {
    enum Status { done, wouldBlock, end } status = done;
    size_t bytes = 0;  // done: how many were read or written
    // done, reading: bytes may be left that the next read takes without
    // waiting on fd().
    bool readyNow = false;
  };

  virtual ~Transport() = default;

  virtual int fd() const = 0;
  // "host:port", as failures name the broker.
  virtual const std::string& peer() const = 0;

  // Reads what is there, up to `size` bytes.
  virtual result::Result<Io> read(char* buffer, size_t size) = 0;
  // Writes what it can of `bytes`. A write that would block must be
  // repeated with the same bytes at the front.
  virtual result::Result<Io> write(std::string_view bytes) = 0;

  // What the last read and the last write that would block wait for, each
  // on its own: POLLIN or POLLOUT. A TLS read may wait for writable and a
  // TLS write for readable.
  virtual short readWaits() const = 0;
  virtual short writeWaits() const = 0;

  // Ends the stream; every later write fails.
  virtual void close() = 0;
};

}  // namespace broker
