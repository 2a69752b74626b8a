// The lifecycle table on its own: every move it holds, taken from a stage
// reached by events alone, a sample of what it refuses, and what each stage
// says of heartbeats and of the request waiting on channel 0.
#include "amqp/lifecycle.hpp"
#include "support/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace amqp;
using Stage = Lifecycle::Stage;
using Event = Lifecycle::Event;

namespace amqp::lifecycle {
void PrintTo(Stage stage, std::ostream* out) { *out << name(stage); }
}  // namespace amqp::lifecycle

namespace {

std::string named(Stage from, Event event) {
  return std::string(lifecycle::name(from)) + " + " + std::string(lifecycle::name(event));
}

// A lifecycle brought to `stage` by events only.
Lifecycle at(Stage stage) {
  struct Path {
    Stage stage;
    std::vector<Event> events;
  };
  const std::vector<Event> handshake = {Event::connectStep, Event::start, Event::tune};
  auto opened = handshake;
  opened.push_back(Event::openOk);
  auto then = [](std::vector<Event> first, Event last) {
    first.push_back(last);
    return first;
  };
  const std::vector<Path> paths = {
      {Stage::idle, {}},
      {Stage::awaitingStart, {Event::connectStep}},
      {Stage::awaitingTune, {Event::connectStep, Event::start}},
      {Stage::awaitingOpenOk, handshake},
      {Stage::open, opened},
      {Stage::closing, then(opened, Event::closingStep)},
      {Stage::closingOnError, then(opened, Event::protocolError)},
      {Stage::closingOnErrorAwaited, {Event::connectStep, Event::protocolError}},
      {Stage::givenUp, {Event::connectStep, Event::otherMethod}},
      {Stage::ended, then(opened, Event::failure)},
  };
  Lifecycle lifecycle;
  for (const Path& path : paths) {
    if (path.stage != stage) continue;
    for (Event event : path.events) {
      if (event == Event::protocolError) {
        EXPECT_TRUE(lifecycle.closeOnError(unexpectedFrameError()));
      } else {
        EXPECT_TRUE(lifecycle.move(event)) << lifecycle::name(event);
      }
    }
  }
  EXPECT_EQ(lifecycle.stage(), stage) << "no path to " << lifecycle::name(stage);
  return lifecycle;
}

struct Moves {
  Stage from;
  std::vector<Event> events;
  std::optional<Stage> to;  // none: refused
};

const std::vector<Event> replies = {Event::start, Event::tune, Event::openOk, Event::closeOk,
                                    Event::otherMethod};
std::vector<Event> repliesBut(Event awaited) {
  std::vector<Event> wrong;
  for (Event e : replies)
    if (e != awaited) wrong.push_back(e);
  return wrong;
}
const std::vector<Event> endings = {Event::close, Event::failure};
// Our own close, and the closing step's, from the handshake or an open connection.
const std::vector<Moves> closes = {
    {Stage::awaitingStart, {Event::protocolError}, Stage::closingOnErrorAwaited},
    {Stage::awaitingTune, {Event::protocolError}, Stage::closingOnErrorAwaited},
    {Stage::awaitingOpenOk, {Event::protocolError}, Stage::closingOnErrorAwaited},
    {Stage::open, {Event::protocolError}, Stage::closingOnError},
    {Stage::awaitingStart, {Event::closingStep}, Stage::closing},
    {Stage::awaitingTune, {Event::closingStep}, Stage::closing},
    {Stage::awaitingOpenOk, {Event::closingStep}, Stage::closing},
    {Stage::open, {Event::closingStep}, Stage::closing},
};

// Every move the table holds, by its rule.
std::vector<Moves> held() {
  std::vector<Moves> moves = {
      {Stage::idle, {Event::connectStep}, Stage::awaitingStart},
      // Each handshake step takes the method it awaits; any other is the
      // wrong reply, and a value the step cannot send its refusal.
      {Stage::awaitingStart, {Event::start}, Stage::awaitingTune},
      {Stage::awaitingTune, {Event::tune}, Stage::awaitingOpenOk},
      {Stage::awaitingOpenOk, {Event::openOk}, Stage::open},
      {Stage::awaitingStart, repliesBut(Event::start), Stage::givenUp},
      {Stage::awaitingTune, repliesBut(Event::tune), Stage::givenUp},
      {Stage::awaitingOpenOk, repliesBut(Event::openOk), Stage::givenUp},
      // The connect step refuses only in the steps that answer start and
      // tune: the session takes this move as held.
      {Stage::awaitingTune, {Event::refusal}, Stage::givenUp},
      {Stage::awaitingOpenOk, {Event::refusal}, Stage::givenUp},
      // The closing step's reply is close-ok; any other ends it as wrong.
      {Stage::closing, replies, Stage::ended},
      // Our close on a protocol error waits for close-ok alone; the closing
      // step joins it where nothing waits yet.
      {Stage::closingOnError, {Event::closeOk}, Stage::ended},
      {Stage::closingOnErrorAwaited, {Event::closeOk}, Stage::ended},
      {Stage::closingOnError, {Event::closingStep}, Stage::closingOnErrorAwaited},
  };
  moves.insert(moves.end(), closes.begin(), closes.end());
  // The broker's close and a failure end any connection not silent.
  for (Stage from : {Stage::idle, Stage::awaitingStart, Stage::awaitingTune, Stage::awaitingOpenOk,
                     Stage::open, Stage::closing, Stage::closingOnError,
                     Stage::closingOnErrorAwaited}) {
    moves.push_back({from, endings, Stage::ended});
  }
  return moves;
}

const std::vector<Moves> refused = {
    {Stage::idle, {Event::closingStep, Event::protocolError, Event::start, Event::closeOk}, {}},
    {Stage::awaitingStart, {Event::connectStep, Event::refusal}, {}},
    // Once open, a method on channel 0 answers no request.
    {Stage::open, replies, {}},
    {Stage::open, {Event::connectStep, Event::refusal}, {}},
    // Once a close of ours is out, never a second one; the closing step
    // joins only where nothing waits.
    {Stage::closing, {Event::closingStep, Event::protocolError}, {}},
    {Stage::closingOnError, {Event::protocolError, Event::start, Event::otherMethod}, {}},
    {Stage::closingOnErrorAwaited, {Event::closingStep, Event::protocolError, Event::tune}, {}},
    // Silent: nothing moves.
    {Stage::givenUp, {Event::failure, Event::close, Event::closingStep, Event::openOk}, {}},
    {Stage::ended, {Event::failure, Event::close, Event::closingStep, Event::connectStep}, {}},
};

TEST(Lifecycle, TakesEveryMoveItHoldsAndRefusesTheRest) {
  std::vector<Moves> all = held();
  all.insert(all.end(), refused.begin(), refused.end());
  for (const Moves& moves : all) {
    for (Event event : moves.events) {
      SCOPED_TRACE(named(moves.from, event));
      Lifecycle lifecycle = at(moves.from);
      EXPECT_EQ(lifecycle.next(event), moves.to);
      const Lifecycle::Row* row = event == Event::protocolError
                                      ? lifecycle.closeOnError(unexpectedFrameError())
                                      : lifecycle.move(event);
      EXPECT_EQ(row != nullptr, moves.to.has_value());
      EXPECT_EQ(lifecycle.stage(), moves.to.value_or(moves.from));
    }
  }
  // The table holds nothing more than the moves above.
  size_t listed = 0;
  for (const Moves& moves : held()) listed += moves.events.size();
  EXPECT_EQ(std::size(lifecycle::moves), listed);
}

TEST(Lifecycle, EachStageSaysWhetherItBeatsAndWhoWaits) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    Stage stage;
    bool beating;
    bool replyAwaited;
    std::optional<Stage> handshakeStep;
  };
  const std::vector<Case> cases = {
      {"idle", {}, Stage::idle, false, false, {}},
      {"before start", {Event::connectStep}, Stage::awaitingStart, false, true,
       Stage::awaitingStart},
      {"before tune", {Event::connectStep, Event::start}, Stage::awaitingTune, false, true,
       Stage::awaitingTune},
      // Heartbeats start at tune, before tune-ok goes out.
      {"before open-ok", {Event::connectStep, Event::start, Event::tune}, Stage::awaitingOpenOk,
       true, true, Stage::awaitingOpenOk},
      {"open", {Event::connectStep, Event::start, Event::tune, Event::openOk}, Stage::open, true,
       false, {}},
      // A close of ours keeps them where tune came before it, and the
      // handshake step it cut short.
      {"closing before tune", {Event::connectStep, Event::start, Event::closingStep},
       Stage::closing, false, true, Stage::awaitingTune},
      {"closing before open-ok", {Event::connectStep, Event::start, Event::tune, Event::closingStep},
       Stage::closing, true, true, Stage::awaitingOpenOk},
      {"closing on error before start", {Event::connectStep, Event::protocolError},
       Stage::closingOnErrorAwaited, false, true, Stage::awaitingStart},
      {"closing on error once open",
       {Event::connectStep, Event::start, Event::tune, Event::openOk, Event::protocolError},
       Stage::closingOnError, true, false, {}},
      {"joined by the closing step",
       {Event::connectStep, Event::start, Event::tune, Event::openOk, Event::protocolError,
        Event::closingStep},
       Stage::closingOnErrorAwaited, true, true, {}},
      // The connect step giving up, or the end, stops them.
      {"given up after tune", {Event::connectStep, Event::start, Event::tune, Event::refusal},
       Stage::givenUp, false, false, {}},
      {"ended", {Event::connectStep, Event::start, Event::tune, Event::openOk, Event::failure},
       Stage::ended, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lifecycle lifecycle;
    for (Event event : c.events) {
      ASSERT_TRUE(event == Event::protocolError ? lifecycle.closeOnError(unexpectedFrameError())
                                                : lifecycle.move(event));
    }
    EXPECT_EQ(lifecycle.stage(), c.stage);
    EXPECT_EQ(lifecycle.beating(), c.beating);
    EXPECT_EQ(lifecycle.replyAwaited(), c.replyAwaited);
    EXPECT_EQ(lifecycle.handshakeStep(), c.handshakeStep);
  }
}

TEST(Lifecycle, TheClosingStepJoinsOurCloseAndKeepsItsError) {
  Lifecycle lifecycle = at(Stage::open);
  ASSERT_TRUE(lifecycle.closeOnError(notOpenError()));
  const Lifecycle::Row* joined = lifecycle.move(Event::closingStep);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->from, Stage::closingOnError);
  EXPECT_EQ(joined->to, Stage::closingOnErrorAwaited);
  ASSERT_TRUE(lifecycle.closing().error);
  EXPECT_EQ(lifecycle.closing().error->code, 504);
  EXPECT_EQ(lifecycle.closing().from, Stage::open);
  // A second close of ours is refused, and changes nothing.
  EXPECT_FALSE(lifecycle.closeOnError(unexpectedFrameError()));
  EXPECT_FALSE(lifecycle.move(Event::closingStep));
  EXPECT_EQ(lifecycle.closing().error->code, 504);
  // The closing step alone carries no error.
  Lifecycle step = at(Stage::open);
  ASSERT_TRUE(step.move(Event::closingStep));
  EXPECT_FALSE(step.closing().error);
}

}  // namespace
