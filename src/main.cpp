#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "console/exit.hpp"
#include "console/fatal.hpp"
#include "flags/flags.hpp"
#include "options/table.hpp"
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

// The signals as the program promises them, whatever the caller left: an
// interrupt or hang-up signal ignored by the caller (nohup, a shell's
// background job) stays ignored, a termination signal ends the program even
// where the caller ignored it, and a reader of standard output that has
// gone ends it by the broken-pipe signal. None is blocked, and no handler is
// installed. Before any thread starts, so that every thread inherits it.
void setSignals() {
  struct sigaction ignored {};
  if (sigaction(SIGTERM, nullptr, &ignored) == 0 && ignored.sa_handler == SIG_IGN) std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t ours;
  sigemptyset(&ours);
  for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) sigaddset(&ours, signal);
  sigprocmask(SIG_UNBLOCK, &ours, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  occupyClosedStandardDescriptors();
  setSignals();

  flags::FlagSet set;
  options::Values values = options::define(set);
  if (auto parsed = set.parse(argc, argv); !parsed.ok()) {
    // A help request or a command line that cannot be read: the usage text,
    // after a failure's message line, and nothing more is done.
    console::writeAll(STDERR_FILENO, parsed.failure().text);
    std::exit(2);
  }
  // Every user of the machine can read argv (ps, /proc/PID/cmdline): blank
  // the password where it was given, every occurrence, lengths kept. 'x'
  // keeps each argument non-empty, so the list still splits as it was
  // given, and reads like the xxxxx that fault texts show in its place.
  for (std::span<char> value : set.sources("password")) std::ranges::fill(value, 'x');

  queueName = *values.queue;
  host = *values.host;
  username = *values.username;
  password = *values.password;
  protocol = *values.protocol;
  port = *values.port;

  reader::read();
  // read's closing step has run, and printAndAck, stopped when the window
  // ended, writes nothing more; a delivery it has not acknowledged goes back
  // to the queue. The process ends here with status 0, without destructors:
  // nothing is buffered, and the task still waiting on its delivery queue
  // needs no ending.
  console::exitNow(0);
}
