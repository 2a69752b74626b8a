#pragma once
#include <cstdint>
#include <string>

#include "broker/url.hpp"

namespace reader {

// "%s://%s:%s@%s:%d/" from the options, nothing escaped.
broker::BrokerUrl brokerUrl(const std::string& protocol, const std::string& username,
                            const std::string& password, const std::string& host, int64_t port);

}  // namespace reader
