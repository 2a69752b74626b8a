#pragma once
#include <cstring>
#include <string>

#include "result/result.hpp"

namespace broker {

// What fails on the way to the broker and on its stream is a plain text that
// names the failure and the broker, as fatal lines show it ("dial tcp
// 127.0.0.1:5672: connect: Connection refused"); the connection makes its
// failure records of these.
using result::Fault;

// `op` ("read", "write") on the stream to `peer` failed with the system's
// `err`: "read tcp 127.0.0.1:5671: Connection reset by peer".
inline Fault streamFailure(const char* op, const std::string& peer, int err) {
  return {std::string(op) + " tcp " + peer + ": " + std::strerror(err)};
}

}  // namespace broker
