// The transport's failures, as the connection gets them: the system's error
// number and the text that the fatal lines show.
#include "broker/socket_transport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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

using Dialed = std::variant<std::unique_ptr<broker::SocketTransport>, broker::Transport::Error>;

void expectError(const Dialed& dialed, int code, const std::string& text) {
  auto* error = std::get_if<broker::Transport::Error>(&dialed);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, code);
  EXPECT_EQ(error->text, text);
}

TEST(Transport, DialFailuresCarryTheSystemErrorAndTheText) {
  int32_t closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  expectError(broker::SocketTransport::dial(loopback(closed), loop::Clock::now() + 5s), ECONNREFUSED,
              "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  expectError(broker::SocketTransport::dial(loopback(70000), loop::Clock::now() + 5s), EINVAL,
              "dial tcp 127.0.0.1:70000: invalid port");
}

TEST(Transport, TlsHandshakeEndsAtItsDeadline) {
  // The kernel takes the connection; nobody answers the client's hello.
  Listener silent;
  auto dialed = broker::SocketTransport::dial(loopback(silent.port), loop::Clock::now() + 5s);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<broker::SocketTransport>>(dialed));
  auto& transport = *std::get<std::unique_ptr<broker::SocketTransport>>(dialed);
  auto began = loop::Clock::now();
  auto error = transport.startTls("localhost", began + 50ms);
  EXPECT_GE(loop::Clock::now() - began, 50ms);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, ETIMEDOUT);
  EXPECT_EQ(error->text, "read tcp 127.0.0.1:" + std::to_string(silent.port) + ": i/o timeout");
  // The socket is shut down: nothing more is written.
  EXPECT_EQ(transport.write("x").status, broker::Transport::Io::failed);
}

}  // namespace
