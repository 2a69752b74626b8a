#include "broker/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace broker {
namespace {

// The system resolver has no time limit of its own, so it runs on a thread
// of its own, which is left to finish alone when the time-out passes first.
struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool unwaited = false;  // the time-out passed: no one takes the result
  int rc = 0;
  int err = 0;
  addrinfo* result = nullptr;
};

}  // namespace

result::Result<std::vector<Endpoint>> resolve(const std::string& host, int port, const std::string& shownHost,
                                              loop::Time deadline) {
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    int err = errno;
    std::lock_guard guard(lookup->lock);
    if (lookup->unwaited) {
      if (rc == 0) freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->err = err;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_one();
  };
  // An address literal needs no name server, and so no thread of its own.
  // A name is looked up on a thread that ends with the lookup: the program
  // runs on one thread once connected.
  std::thread resolver;
  unsigned char literal[16];
  if (inet_pton(AF_INET, host.c_str(), literal) == 1 || inet_pton(AF_INET6, host.c_str(), literal) == 1) {
    run();
  } else {
    resolver = std::thread(run);
  }
  {
    std::unique_lock guard(lookup->lock);
    if (!lookup->done.wait_until(guard, deadline, [&] { return lookup->finished; })) {
      lookup->unwaited = true;
      resolver.detach();
      return Fault{"dial tcp: lookup " + shownHost + ": i/o timeout"};
    }
  }
  if (resolver.joinable()) resolver.join();
  if (lookup->rc != 0) {
    bool system = lookup->rc == EAI_SYSTEM;
    const char* why = system ? std::strerror(lookup->err) : gai_strerror(lookup->rc);
    return Fault{"dial tcp: lookup " + shownHost + ": " + why};
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* a = lookup->result; a; a = a->ai_next) {
    Endpoint& endpoint = endpoints.emplace_back();
    std::memcpy(&endpoint.address, a->ai_addr, a->ai_addrlen);
    endpoint.length = a->ai_addrlen;
    endpoint.family = a->ai_family;
  }
  freeaddrinfo(lookup->result);
  return endpoints;
}

}  // namespace broker
