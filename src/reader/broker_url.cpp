#include "reader/broker_url.hpp"

namespace reader {

broker::BrokerUrl brokerUrl(const std::string& protocol, const std::string& username,
                            const std::string& password, const std::string& host, int64_t port) {
  broker::BrokerUrl url;
  url.text = protocol + "://" + username + ":";
  // Remembered so that fault texts can mask the password wherever it lands.
  url.passwordAt = url.text.size();
  url.passwordLen = password.size();
  url.text += password + "@" + host + ":" + std::to_string(port) + "/";
  return url;
}

}  // namespace reader
