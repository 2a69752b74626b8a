#pragma once
#include <cstdint>
#include <string>

#include "flags/flags.hpp"

namespace options {

// The program's option values, once parsed.
struct Values {
  std::string* queue;
  std::string* host;
  std::string* username;
  std::string* password;
  std::string* protocol;
  int64_t* port;
};

// Defines the program's six options on `set`, in this order. The password's
// default is never shown. tests/e2e/test_cli.py reads the usage text it
// expects from these lines, one option to a line.
inline Values define(flags::FlagSet& set) {
  return {
      .queue = set.defineString("queue", "pelvane_durable", "Queue to read from"),
      .host = set.defineString("host", "localhost", "Host to connect to"),
      .username = set.defineString("username", "kvol", "Username"),
      .password = set.defineSecret("password", "kvol", "Password"),
      .protocol = set.defineString("protocol", "amqp", "Protocol to use"),
      .port = set.defineInt("port", 5672, "MQ port"),
  };
}

}  // namespace options
