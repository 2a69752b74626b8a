#include "reader/read.hpp"

#include <variant>

#include "broker/url.hpp"
#include "console/console.hpp"
#include "reader/broker_url.hpp"
#include "reader/globals.hpp"

namespace reader {

void read() {
  auto url = brokerUrl(protocol, username, password, host, port);
  auto address = broker::parseBrokerUrl(url);
  if (auto* fault = std::get_if<std::string>(&address)) console::fatal("connection.open: " + *fault);
  console::fatal("connection.open: connecting is not available yet");
}

}  // namespace reader
