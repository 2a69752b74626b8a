#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "console/exit.hpp"
#include "flags/flags.hpp"
#include "reader/globals.hpp"
#include "reader/read.hpp"

std::string queueName;
std::string host;
std::string username;
std::string password;
std::string protocol;
int64_t port;

namespace {

// Descriptors 0, 1 and 2 that the caller left closed are taken by /dev/null,
// read-only, before anything else can get them: otherwise the broker's socket
// could become standard output and bodies would be written into it. Writes to
// them then fail, so a body is not acknowledged, as for any failed write.
void occupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    if (open("/dev/null", O_RDONLY) != fd) console::exitNow(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupyClosedStandardDescriptors();
  // A reader of standard output that has gone ends the process by this signal.
  std::signal(SIGPIPE, SIG_DFL);

  flags::FlagSet options;
  auto* queueOpt = options.defineString("queue", "pelvane_durable", "Queue to read from");
  auto* hostOpt = options.defineString("host", "localhost", "Host to connect to");
  auto* usernameOpt = options.defineString("username", "kvol", "Username");
  auto* passwordOpt = options.defineString("password", "kvol", "Password");
  auto* protocolOpt = options.defineString("protocol", "amqp", "Protocol to use");
  auto* portOpt = options.defineInt("port", 5672, "MQ port");
  options.parse(argc, argv);
  // Every user of the machine can read argv (ps, /proc/PID/cmdline): blank
  // the password where it was given, every occurrence, lengths kept. 'x'
  // keeps each argument non-empty, so the list still splits as it was
  // given, and reads like the xxxxx that fault texts show in its place.
  for (std::span<char> value : options.sources("password")) std::ranges::fill(value, 'x');

  queueName = *queueOpt;
  host = *hostOpt;
  username = *usernameOpt;
  password = *passwordOpt;
  protocol = *protocolOpt;
  port = *portOpt;

  reader::read();
  // Exit at once, whatever the worker is doing; nothing is buffered.
  console::exitNow(0);
}
