#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "result/result.hpp"

namespace broker {

// The broker URL, with where its password sits so that fault texts can
// show the password mask instead of it.
struct BrokerUrl {
  std::string text;
  size_t passwordAt = std::string::npos;
  size_t passwordLen = 0;
};

// What the URL rules make of a broker URL.
struct BrokerAddress {
  std::string scheme;  // "amqp" or "amqps"
  std::string host;    // IPv6 literals without brackets
  int32_t port = 0;
  std::string username;
  std::string password;
  std::string vhost;
  // A "/", "?" or "#" in the password can cut pieces of it into the host
  // or port; messages then show the password mask for them.
  bool secretHost = false;
  bool secretPort = false;
};

// Shown wherever the password would be.
inline constexpr const char* passwordMask = "xxxxx";

// Used when the URL carries no user information.
inline constexpr const char* defaultUsername = "guest";
inline constexpr const char* defaultPassword = "guest";

// Takes the URL apart. A fault's text never holds a character of the
// password.
result::Result<BrokerAddress> parseBrokerUrl(const BrokerUrl& url);

}  // namespace broker
