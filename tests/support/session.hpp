#pragma once
// Feeding the session bytes without a transport, for tests and fuzz targets.
#include <string_view>

#include "amqp/clock.hpp"
#include "amqp/session.hpp"

namespace amqp::test {

// The broker's bytes, as if read into the session's input at `now`: as many
// reads as its buffer takes, until the session stops reading.
void feed(Session& session, std::string_view bytes, Time now);

}  // namespace amqp::test
