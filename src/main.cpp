#include <csignal>
#include <unistd.h>

#include "flags/flags.hpp"
#include "reader/globals.hpp"
#include "reader/read.hpp"

std::string queueName;
std::string host;
std::string username;
std::string password;
std::string protocol;
int64_t port;

int main(int argc, char** argv) {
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

  queueName = *queueOpt;
  host = *hostOpt;
  username = *usernameOpt;
  password = *passwordOpt;
  protocol = *protocolOpt;
  port = *portOpt;

  reader::read();
  // Exit at once, whatever the worker is doing; nothing is buffered.
  _exit(0);
}
