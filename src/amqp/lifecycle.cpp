#include "amqp/lifecycle.hpp"

#include <initializer_list>
#include <utility>

namespace amqp {
namespace {

using Stage = Lifecycle::Stage;

struct Moves {
  Stage from;
  std::initializer_list<Stage> to;
};

// Every move there is; ended and abandoned lead nowhere.
const Moves table[] = {
    {Stage::idle, {Stage::awaitingStart, Stage::ended}},
    {Stage::awaitingStart, {Stage::awaitingTune, Stage::closing, Stage::abandoned, Stage::ended}},
    {Stage::awaitingTune, {Stage::awaitingOpenOk, Stage::closing, Stage::abandoned, Stage::ended}},
    {Stage::awaitingOpenOk, {Stage::open, Stage::closing, Stage::abandoned, Stage::ended}},
    {Stage::open, {Stage::closing, Stage::ended}},
    {Stage::closing, {Stage::closing, Stage::ended}},
};

bool listed(Stage from, Stage to) {
  for (const Moves& moves : table) {
    if (moves.from != from) continue;
    for (Stage next : moves.to)
      if (next == to) return true;
  }
  return false;
}

}  // namespace

std::optional<Stage> Lifecycle::handshakeStep() const {
  if (isHandshake(stage_)) return stage_;
  if (stage_ == Stage::closing && isHandshake(closing_.from)) return closing_.from;
  return std::nullopt;
}

bool Lifecycle::replyAwaited() const {
  return handshaking() || (stage_ == Stage::closing && closing_.replyAwaited);
}

bool Lifecycle::move(Stage next, Closing why) {
  if (!listed(stage_, next)) return false;
  if (next == Stage::closing) {
    if (stage_ == Stage::closing) {
      if (!closing_.error || closing_.replyAwaited || !why.replyAwaited) return false;
      closing_.replyAwaited = true;
      return true;
    }
    why.from = stage_;
    why.replyAwaited = why.replyAwaited || handshaking();
    closing_ = std::move(why);
  }
  stage_ = next;
  return true;
}

}  // namespace amqp
