// The walk over a name's addresses, on times of the test's own, and the
// connect that runs it against loopback listeners: one that refuses, one
// that takes the connection and one whose full backlog drops every SYN.
#include "broker/dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using broker::AddressWalk;

namespace {

constexpr int v4 = AF_INET;
constexpr int v6 = AF_INET6;

// The order the walk starts the addresses in, each failing at once.
std::vector<size_t> order(const std::vector<int>& families) {
  AddressWalk walk(families);
  const loop::Time t0 = loop::Clock::now();
  std::vector<size_t> started;
  while (auto index = walk.due(t0)) {
    started.push_back(*index);
    walk.failed(*index, ECONNREFUSED, t0);
  }
  return started;
}

TEST(AddressWalk, AlternatesTheFamiliesEachInTheResolversOrder) {
  struct Case {
    std::vector<int> families;
    std::vector<size_t> order;
  } cases[] = {
      {{v6, v4}, {0, 1}},
      {{v4, v4}, {0, 1}},
      {{v6, v6, v4}, {0, 2, 1}},
      {{v4, v6, v6, v6}, {0, 1, 2, 3}},
      {{v6, v6, v6, v4, v4}, {0, 3, 1, 4, 2}},
      {{v4, v4, v6, v4, v6}, {0, 2, 1, 4, 3}},
      {{v4}, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order(c.families), c.order) << ::testing::PrintToString(c.families);
  }
}

TEST(AddressWalk, EachNextWaitsTheAttemptDelayOrAFailure) {
  const std::vector<int> families = {v6, v6, v4, v4};
  AddressWalk walk(families);
  const loop::Time t0 = loop::Clock::now();
  // The first at once, the next only once the delay has passed.
  EXPECT_EQ(walk.due(t0), 0u);
  EXPECT_EQ(walk.due(t0), std::nullopt);
  EXPECT_EQ(walk.nextAt(), t0 + AddressWalk::attemptDelay);
  EXPECT_EQ(walk.due(t0 + AddressWalk::attemptDelay - 1ns), std::nullopt);
  const loop::Time t1 = t0 + AddressWalk::attemptDelay;
  EXPECT_EQ(walk.due(t1), 2u);
  // A failure starts the next at once, whoever failed; the others go on.
  walk.failed(2, ECONNREFUSED, t1 + 10ms);
  EXPECT_EQ(walk.nextAt(), t1 + 10ms);
  EXPECT_EQ(walk.due(t1 + 10ms), 1u);
  EXPECT_EQ(walk.due(t1 + 10ms + AddressWalk::attemptDelay), 3u);
  // Every address started: nothing more is due.
  EXPECT_EQ(walk.nextAt(), loop::Time::max());
  EXPECT_EQ(walk.due(loop::Time::max()), std::nullopt);
  // The failure told is the resolver's first address's, whenever it came.
  EXPECT_EQ(walk.firstFailure(), 0);
  walk.failed(3, ENETUNREACH, t1 + 1s);
  walk.failed(0, ETIMEDOUT, t1 + 2s);
  walk.failed(1, ECONNREFUSED, t1 + 3s);
  EXPECT_EQ(walk.firstFailure(), ETIMEDOUT);
}

broker::Endpoint endpoint(const char* literal, uint16_t port) {
  broker::Endpoint e;
  if (std::strchr(literal, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, literal, &a->sin6_addr), 1);
    e.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, literal, &a->sin_addr), 1);
    e.length = sizeof *a;
  }
  e.family = e.address.ss_family;
  return e;
}

uint16_t portOf(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  (peer ? getpeername : getsockname)(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A listener on `literal`: taking connections, refusing them (closed) or
// dropping their SYNs (its backlog full of connections nobody accepts).
struct Peer {
  enum Kind { takes, refuses, blackHole } kind;
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> fillers;

  Peer(Kind k, const char* literal) : kind(k) {
    broker::Endpoint here = endpoint(literal, 0);
    fd = socket(here.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&here.address), here.length), 0);
    EXPECT_EQ(listen(fd, kind == blackHole ? 0 : 4), 0);
    port = portOf(fd, false);
    if (kind == refuses) {
      close(fd);
      fd = -1;
    }
    for (int i = 0; kind == blackHole && i < 3; ++i) {
      int f = socket(here.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      broker::Endpoint there = endpoint(literal, port);
      (void)connect(f, reinterpret_cast<sockaddr*>(&there.address), there.length);
      fillers.push_back(f);
    }
    usleep(100000);  // the fillers' handshakes are done or held
  }
  ~Peer() {
    for (int f : fillers) close(f);
    if (fd >= 0) close(fd);
  }
};

result::Result<int> dial(const std::vector<std::pair<const Peer*, const char*>>& peers, loop::Time deadline) {
  std::vector<broker::Endpoint> addresses;
  addresses.reserve(peers.size());
  for (auto [peer, literal] : peers) addresses.push_back(endpoint(literal, peer->port));
  return broker::connectFirst(addresses, deadline);
}

TEST(ConnectFirst, TheFirstToConnectWinsThoughEarlierOnesWaitOrFail) {
  // The black hole would hold the connect until the deadline: the next
  // address is tried meanwhile, and wins long before it.
  struct Case {
    const char* name;
    Peer::Kind first;
    const char* firstAddress;
    const char* secondAddress;
  } cases[] = {
      {"IPv6 black hole, then IPv4", Peer::blackHole, "::1", "127.0.0.1"},
      {"IPv4 black hole, then IPv4", Peer::blackHole, "127.0.0.2", "127.0.0.1"},
      {"IPv6 refused, then IPv4", Peer::refuses, "::1", "127.0.0.1"},
      {"IPv4 refused, then IPv4", Peer::refuses, "127.0.0.2", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first(c.first, c.firstAddress), broker(Peer::takes, c.secondAddress);
    auto got = dial({{&first, c.firstAddress}, {&broker, c.secondAddress}}, loop::Clock::now() + 5s);
    ASSERT_TRUE(got.ok()) << got.failure().text;
    int fd = got.value();
    EXPECT_EQ(portOf(fd, true), broker.port);
    close(fd);
  }
}

TEST(ConnectFirst, WhenEveryAttemptFailsTheFirstAddressesFailureIsTold) {
  struct Case {
    const char* name;
    Peer::Kind first, second;
    const char* text;
  } cases[] = {
      {"refused, then a black hole", Peer::refuses, Peer::blackHole, "Connection refused"},
      {"a black hole, then refused", Peer::blackHole, Peer::refuses, "i/o timeout"},
      {"refused twice", Peer::refuses, Peer::refuses, "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first(c.first, "::1"), second(c.second, "127.0.0.1");
    auto deadline = loop::Clock::now() + 1s;
    auto got = dial({{&first, "::1"}, {&second, "127.0.0.1"}}, deadline);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().text, c.text);
    // A black hole holds the walk until the deadline, and no longer.
    if (c.first == Peer::blackHole || c.second == Peer::blackHole) {
      EXPECT_GE(loop::Clock::now(), deadline);
    }
  }
}

}  // namespace
