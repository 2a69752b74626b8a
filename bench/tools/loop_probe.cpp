// What the event loop's machinery costs per delivery, before any protocol:
// the program's own loop (ppoll on the socket, recv, writev to standard
// output, send the ack) against the same round on standalone Asio with C++20
// coroutines (async_read_some, a deadline timer moved on every read as the
// read deadline is, async_write_some to standard output, async_write of the
// ack). A forked feeder plays the broker: it sends a 45-byte "delivery" and
// waits for the 21-byte "ack", ROUNDS times, so there is one delivery in
// flight, the worst case for a loop.
//
//   loop_probe poll|asio ROUNDS > /dev/null     (or into bench/bin/sink)
//   strace -c -f loop_probe asio 20000 > /dev/null   system calls per round
//
// It prints the CPU time per round of the consumer side.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t deliverySize = 45;
constexpr size_t ackSize = 21;

void feeder(int fd, long rounds) {
  char delivery[deliverySize];
  std::memset(delivery, 'd', sizeof delivery);
  char ack[ackSize];
  for (long i = 0; i < rounds; ++i) {
    if (send(fd, delivery, sizeof delivery, 0) != static_cast<ssize_t>(sizeof delivery)) _exit(1);
    size_t got = 0;
    while (got < sizeof ack) {
      ssize_t n = recv(fd, ack + got, sizeof ack - got, 0);
      if (n <= 0) _exit(1);
      got += static_cast<size_t>(n);
    }
  }
  _exit(0);
}

void pollLoop(int fd, long rounds) {
  char buffer[65536];
  char ack[ackSize] = {};
  for (long i = 0; i < rounds;) {
    pollfd p{fd, POLLIN, 0};
    timespec limit{30, 0};  // the read deadline, recomputed each time
    if (ppoll(&p, 1, &limit, nullptr) <= 0) std::abort();
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) std::abort();
    iovec body{buffer + 29, static_cast<size_t>(n) - 29};
    if (writev(STDOUT_FILENO, &body, 1) < 0) std::abort();
    if (send(fd, ack, sizeof ack, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ack)) std::abort();
    i += n / static_cast<ssize_t>(deliverySize);
  }
}

asio::awaitable<void> asioConsumer(asio::local::stream_protocol::socket& socket,
                                   asio::posix::stream_descriptor& out, asio::steady_timer& deadline,
                                   long rounds) {
  char buffer[65536];
  char ack[ackSize] = {};
  for (long i = 0; i < rounds;) {
    size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    deadline.expires_after(std::chrono::seconds(30));
    co_await out.async_write_some(asio::buffer(buffer + 29, n - 29), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(ack), asio::use_awaitable);
    i += static_cast<long>(n / deliverySize);
  }
  deadline.cancel();
}

asio::awaitable<void> asioDeadline(asio::steady_timer& deadline) {
  for (;;) {
    asio::error_code ec;
    co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::operation_aborted) co_return;
    if (deadline.expiry() == asio::steady_timer::time_point::min()) co_return;
  }
}

void asioLoop(int fd, long rounds) {
  asio::io_context io(1);
  asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), fd);
  asio::posix::stream_descriptor out(io, ::dup(STDOUT_FILENO));
  asio::steady_timer deadline(io, std::chrono::seconds(30));
  asio::co_spawn(io, asioDeadline(deadline), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asioConsumer(socket, out, deadline, rounds);
    deadline.expires_at(asio::steady_timer::time_point::min());
  }, asio::detached);
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: loop_probe poll|asio ROUNDS\n");
    return 2;
  }
  long rounds = std::atol(argv[2]);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    feeder(pair[1], rounds);
  }
  close(pair[1]);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  if (std::strcmp(argv[1], "asio") == 0) {
    asioLoop(pair[0], rounds);
  } else {
    pollLoop(pair[0], rounds);
  }
  getrusage(RUSAGE_SELF, &after);
  waitpid(child, nullptr, 0);
  auto us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  std::fprintf(stderr, "%s: %.2f us of CPU per round\n", argv[1], (us(after) - us(before)) / rounds);
  return 0;
}
