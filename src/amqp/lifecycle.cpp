#include "amqp/lifecycle.hpp"

#include <cstdlib>
#include <utility>

namespace amqp {

namespace lifecycle {

std::string_view name(Stage stage) {
  switch (stage) {
    case Stage::idle: return "idle";
    case Stage::awaitingStart: return "awaiting start";
    case Stage::awaitingTune: return "awaiting tune";
    case Stage::awaitingOpenOk: return "awaiting open-ok";
    case Stage::open: return "open";
    case Stage::closing: return "closing";
    case Stage::closingOnError: return "closing on error";
    case Stage::closingOnErrorAwaited: return "closing on error, awaited";
    case Stage::abandoned: return "abandoned";
    case Stage::ended: return "ended";
  }
  return "?";
}

std::string_view name(Event event) {
  switch (event) {
    case Event::connectStep: return "connect step";
    case Event::closingStep: return "closing step";
    case Event::start: return "start";
    case Event::tune: return "tune";
    case Event::openOk: return "open-ok";
    case Event::closeOk: return "close-ok";
    case Event::close: return "close";
    case Event::otherMethod: return "other method";
    case Event::protocolError: return "protocol error";
    case Event::refusal: return "refusal";
    case Event::failure: return "failure";
  }
  return "?";
}

}  // namespace lifecycle

std::optional<Lifecycle::Stage> Lifecycle::handshakeStep() const {
  if (handshaking()) return stage();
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
  if (row) closing_.error = std::move(error);
  return row;
}

const Lifecycle::Row& Lifecycle::take(Event event) {
  const Row* row = move(event);
  if (!row) std::abort();  // as Staged::take
  return *row;
}

}  // namespace amqp
