// The transport's failures, as the connection gets them: the text that the
// fatal lines show.
#include "broker/socket_transport.hpp"

#include <gtest/gtest.h>

#include <string>

#include "listener.hpp"

using namespace std::chrono_literals;

namespace {

broker::BrokerAddress loopback(int32_t port) {
  broker::BrokerAddress address;
  address.scheme = "amqp";
  address.host = "127.0.0.1";
  address.port = port;
  return address;
}

void expectFault(const result::Result<std::unique_ptr<broker::SocketTransport>>& dialed, const std::string& text) {
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.failure().text, text);
}

TEST(Transport, DialFailuresCarryTheirText) {
  int32_t closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  expectFault(broker::SocketTransport::dial(loopback(closed), loop::Clock::now() + 5s),
              "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  expectFault(broker::SocketTransport::dial(loopback(70000), loop::Clock::now() + 5s),
              "dial tcp 127.0.0.1:70000: invalid port");
}

TEST(Transport, TlsHandshakeEndsAtItsDeadline) {
  // The kernel takes the connection; nobody answers the client's hello.
  Listener silent;
  auto dialed = broker::SocketTransport::dial(loopback(silent.port), loop::Clock::now() + 5s);
  ASSERT_TRUE(dialed.ok());
  auto& transport = *dialed.value();
  auto began = loop::Clock::now();
  auto secured = transport.startTls("localhost", began + 50ms);
  EXPECT_GE(loop::Clock::now() - began, 50ms);
  ASSERT_FALSE(secured.ok());
  EXPECT_EQ(secured.failure().text, "read tcp 127.0.0.1:" + std::to_string(silent.port) + ": i/o timeout");
  // The socket is shut down: nothing more is written.
  auto wrote = transport.write("x");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.failure().text, "write tcp 127.0.0.1:" + std::to_string(silent.port) + ": Broken pipe");
}

}  // namespace
