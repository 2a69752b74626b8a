// The transport's failures, as the connection gets them: the system's error
// number and the text that the fatal lines show.
#include "broker/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace std::chrono_literals;

namespace {

// A listener on a port of loopback; closed at once, a port nothing listens on.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
};

broker::BrokerAddress loopback(int32_t port) {
  broker::BrokerAddress address;
  address.scheme = "amqp";
  address.host = "127.0.0.1";
  address.port = port;
  return address;
}

using Dialed = std::variant<std::unique_ptr<broker::Transport>, broker::Transport::Error>;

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
  expectError(broker::Transport::dial(loopback(closed), loop::Clock::now() + 5s), ECONNREFUSED,
              "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  expectError(broker::Transport::dial(loopback(70000), loop::Clock::now() + 5s), EINVAL,
              "dial tcp 127.0.0.1:70000: invalid port");
}

TEST(Transport, TlsHandshakeEndsAtItsDeadline) {
  // The kernel takes the connection; nobody answers the client's hello.
  Listener silent;
  auto dialed = broker::Transport::dial(loopback(silent.port), loop::Clock::now() + 5s);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<broker::Transport>>(dialed));
  auto& transport = *std::get<std::unique_ptr<broker::Transport>>(dialed);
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
