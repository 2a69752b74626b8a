#pragma once
#include <cstring>
#include <string>

namespace broker {

// What failed on the way to the broker and on its stream: the system's error
// number (ETIMEDOUT for a deadline that passed, 0 where the resolver or the
// TLS layer has a text of its own), and the text that names the failure and
// the broker, as fatal lines show it ("dial tcp 127.0.0.1:5672: connect:
// Connection refused"). The connection makes its failure records of these.
struct IoError {
  int code = 0;
  std::string text;
};

// `op` ("read", "write") on the stream to `peer` failed with the system's
// `err`: "read tcp 127.0.0.1:5671: Connection reset by peer".
inline IoError streamFailure(const char* op, const std::string& peer, int err) {
  return {err, std::string(op) + " tcp " + peer + ": " + std::strerror(err)};
}

}  // namespace broker
