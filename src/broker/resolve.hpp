#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

#include "broker/stream_failure.hpp"
#include "loop/wait.hpp"
#include "result/result.hpp"

namespace broker {

// One address of the broker, with its port, as connect(2) takes it.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The addresses of `host` for stream sockets on `port`, in the order the
// system's resolver gives them (RFC 6724 as gai.conf has it), by `deadline`.
// An address literal is read at once; a name is looked up on a thread of its
// own, which ends with the lookup, or is left to finish alone when the
// deadline passes first. Failures read "dial tcp: lookup SHOWN: ...", `shownHost` being the
// host as messages may show it.
result::Result<std::vector<Endpoint>> resolve(const std::string& host, int port, const std::string& shownHost,
                                              loop::Time deadline);

}  // namespace broker
