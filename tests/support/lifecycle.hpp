#pragma once
// The connection's stages and events, and each channel's stages, by name,
// for the failures and reports of tests.
#include <string_view>

#include "amqp/channel_stages.hpp"
#include "amqp/lifecycle.hpp"

namespace amqp::lifecycle {

std::string_view name(Stage stage);
std::string_view name(Event event);

}  // namespace amqp::lifecycle

namespace amqp::channel {

std::string_view name(Request request);
std::string_view name(Content content);

}  // namespace amqp::channel
