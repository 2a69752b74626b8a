/*
 * Moves the connection through its stages by looking up each event in the one table, and answers
 * what follows from the stage.
 */
#include "amqp/lifecycle.hpp"

#include <cstdlib>
#include <utility>

namespace amqp {

std::optional<Lifecycle::Stage> Lifecycle::handshakeStep() const {
  if (handshaking()) return stage();
  // A close sent from awaitingTune still gives awaitingTune here; one sent from open gives
  // nothing.
  if (closeSent() && isHandshake(closing_.from)) return closing_.from;
  return std::nullopt;
}

bool Lifecycle::replyAwaited() const {
  return handshaking() || stage() == Stage::closing || stage() == Stage::closingOnErrorAwaited;
}

std::optional<Lifecycle::Stage> Lifecycle::next(Event event) const {
  const Row* row = lifecycle::table.find(stage_, event);
  if (!row) return std::nullopt;
  return row->to;
}

const Lifecycle::Row* Lifecycle::move(Event event) {
  const Row* row = lifecycle::table.find(stage_, event);
  if (!row) return nullptr;
  // The closing record is made on the way in.
  if (isClosing(row->to) && !isClosing(row->from)) closing_ = Closing{std::nullopt, row->from};
  stage_ = row->to;
  return row;
}

const Lifecycle::Row* Lifecycle::closeOnError(ErrorRecord error) {
  const Row* row = move(Event::protocolError);
  // Set after the move, which starts a fresh closing record on the way in and would wipe an error
  // stored earlier.
  if (row) closing_.error = std::move(error);
  return row;
}

const Lifecycle::Row& Lifecycle::take(Event event) {
  const Row* row = move(event);
  if (!row) std::abort();  // as Staged::take
  return *row;
}

}  // namespace amqp
