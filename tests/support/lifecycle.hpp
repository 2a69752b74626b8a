#pragma once
// The connection's stages and events by name, for the failures of tests.
#include <string_view>

#include "amqp/lifecycle.hpp"

namespace amqp::lifecycle {

std::string_view name(Stage stage);
std::string_view name(Event event);

}  // namespace amqp::lifecycle
