/*
 * Copies the given bytes into the session's own input buffer, piece by piece, as reads from a
 * transport would.
 */
#include "support/session.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace amqp::test {

void feed(Session& session, std::string_view bytes, Time now) {
  while (!bytes.empty() && !session.silent()) {
    std::span<char> space = session.inputSpace();
    // Without room the session is told so, and the remaining bytes are dropped.
    if (space.empty()) return session.inputExhausted();
    size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    session.inputRead(n, now);
  }
}

}  // namespace amqp::test
