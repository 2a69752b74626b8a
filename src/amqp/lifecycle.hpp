#pragma once
// Everything that moves the connection's stage lives here: the stages, the
// events that move them, and the one table of moves, keyed by stage and
// event. The session fires each event through Lifecycle::move() and acts on
// the stage the table gives. An event the table does not hold in the stage
// at hand is refused, changing nothing, and whoever fired it does not carry
// on as if it had moved. A refusal means one thing for each kind of event:
// - a request (the connect or the closing step) fails at once with the
//   not-open error and sends nothing (a second connect step does nothing);
// - a method of the broker's on channel 0 answers no request: it is dropped;
// - a protocol error sends no close: one of ours is out already (a second
//   is never sent), or the connection has not begun or is silent;
// - a failure or the broker's close finds the connection silent already:
//   it ends once;
// - the connect step's refusal is fired only from stages that hold it (a
//   static check where it is fired).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "amqp/error.hpp"
#include "amqp/stage_table.hpp"

namespace amqp {
namespace lifecycle {

// Where the connection stands, from the protocol header to its end.
enum class Stage : uint8_t {
  idle,            // the connect step has not begun
  awaitingStart,   // the handshake, by the method it waits for
  awaitingTune,
  awaitingOpenOk,
  open,
  closing,                // our connection.close for the closing step is out
  closingOnError,         // our connection.close on a protocol error is out
  closingOnErrorAwaited,  // ... and a request waits on channel 0: the connect
                          // step it cut short, or the closing step that joined it
  // Silent, and the last: silent() and stageCount follow from that.
  givenUp,  // the connect step failed on a wrong reply or a refusal of its
            // own; the transport stays open
  ended,
};
inline constexpr size_t stageCount = static_cast<size_t>(Stage::ended) + 1;

enum class Event : uint8_t {
  // The program's requests.
  connectStep,
  closingStep,
  // The broker's methods on channel 0, but for the notices (blocked,
  // unblocked), which move nothing.
  start,
  tune,
  openOk,
  closeOk,
  close,        // the broker's connection.close
  otherMethod,  // any other
  // The client's own.
  protocolError,  // a content frame on channel 0, or a method for a channel
                  // not open: our connection.close goes out
  refusal,        // the connect step cannot answer what it took: no shared
                  // mechanism, or a value that does not fit start-ok or open
  failure,        // a read or write failed, a deadline passed, a frame could
                  // not be decoded or held: the connection ends (the last:
                  // eventCount follows it)
};
inline constexpr size_t eventCount = static_cast<size_t>(Event::failure) + 1;

// Every move there is; givenUp and ended lead nowhere.
inline constexpr Move<Stage, Event> moves[] = {
    {Stage::idle, Event::connectStep, Stage::awaitingStart},
    {Stage::idle, Event::close, Stage::ended},
    {Stage::idle, Event::failure, Stage::ended},

    // The handshake: the method awaited takes it a step on; any other is the
    // wrong reply, on which the connect step gives up.
    {Stage::awaitingStart, Event::start, Stage::awaitingTune},
    {Stage::awaitingStart, Event::tune, Stage::givenUp},
    {Stage::awaitingStart, Event::openOk, Stage::givenUp},
    {Stage::awaitingStart, Event::closeOk, Stage::givenUp},
    {Stage::awaitingStart, Event::otherMethod, Stage::givenUp},
    {Stage::awaitingStart, Event::protocolError, Stage::closingOnErrorAwaited},
    {Stage::awaitingStart, Event::closingStep, Stage::closing},
    {Stage::awaitingStart, Event::close, Stage::ended},
    {Stage::awaitingStart, Event::failure, Stage::ended},

    {Stage::awaitingTune, Event::tune, Stage::awaitingOpenOk},
    {Stage::awaitingTune, Event::start, Stage::givenUp},
    {Stage::awaitingTune, Event::openOk, Stage::givenUp},
    {Stage::awaitingTune, Event::closeOk, Stage::givenUp},
    {Stage::awaitingTune, Event::otherMethod, Stage::givenUp},
    {Stage::awaitingTune, Event::refusal, Stage::givenUp},
    {Stage::awaitingTune, Event::protocolError, Stage::closingOnErrorAwaited},
    {Stage::awaitingTune, Event::closingStep, Stage::closing},
    {Stage::awaitingTune, Event::close, Stage::ended},
    {Stage::awaitingTune, Event::failure, Stage::ended},

    {Stage::awaitingOpenOk, Event::openOk, Stage::open},
    {Stage::awaitingOpenOk, Event::start, Stage::givenUp},
    {Stage::awaitingOpenOk, Event::tune, Stage::givenUp},
    {Stage::awaitingOpenOk, Event::closeOk, Stage::givenUp},
    {Stage::awaitingOpenOk, Event::otherMethod, Stage::givenUp},
    {Stage::awaitingOpenOk, Event::refusal, Stage::givenUp},
    {Stage::awaitingOpenOk, Event::protocolError, Stage::closingOnErrorAwaited},
    {Stage::awaitingOpenOk, Event::closingStep, Stage::closing},
    {Stage::awaitingOpenOk, Event::close, Stage::ended},
    {Stage::awaitingOpenOk, Event::failure, Stage::ended},

    {Stage::open, Event::protocolError, Stage::closingOnError},
    {Stage::open, Event::closingStep, Stage::closing},
    {Stage::open, Event::close, Stage::ended},
    {Stage::open, Event::failure, Stage::ended},

    // The closing step waits for close-ok: any other method is its wrong
    // reply, and ends the connection too.
    {Stage::closing, Event::closeOk, Stage::ended},
    {Stage::closing, Event::start, Stage::ended},
    {Stage::closing, Event::tune, Stage::ended},
    {Stage::closing, Event::openOk, Stage::ended},
    {Stage::closing, Event::otherMethod, Stage::ended},
    {Stage::closing, Event::close, Stage::ended},
    {Stage::closing, Event::failure, Stage::ended},

    // Our close on a protocol error waits for close-ok and drops the rest.
    // The closing step joins it, where no request waits yet: no second close
    // goes out, and close-ok ends both.
    {Stage::closingOnError, Event::closingStep, Stage::closingOnErrorAwaited},
    {Stage::closingOnError, Event::closeOk, Stage::ended},
    {Stage::closingOnError, Event::close, Stage::ended},
    {Stage::closingOnError, Event::failure, Stage::ended},

    {Stage::closingOnErrorAwaited, Event::closeOk, Stage::ended},
    {Stage::closingOnErrorAwaited, Event::close, Stage::ended},
    {Stage::closingOnErrorAwaited, Event::failure, Stage::ended},
};

inline constexpr MoveTable<Stage, Event, stageCount, eventCount> table{moves};

}  // namespace lifecycle

// The connection's stage, with what our own close keeps while it is out.
class Lifecycle {
 public:
  using Stage = lifecycle::Stage;
  using Event = lifecycle::Event;
  using Row = Move<Stage, Event>;

  // Why our own connection.close went out.
  struct Closing {
    // The protocol error the connection ends with; none for the closing step.
    std::optional<ErrorRecord> error;
    Stage from = Stage::open;  // open, or the handshake step cut short
  };

  Stage stage() const { return stage_; }
  bool handshaking() const { return isHandshake(stage()); }
  bool open() const { return stage() == Stage::open; }
  // Our own connection.close is out.
  bool closeSent() const { return isClosing(stage()); }
  // Nothing more is read or sent. Asked of every frame: the silent stages
  // come last.
  bool silent() const { return stage() >= Stage::givenUp; }
  // Heartbeats run: from tune, before tune-ok goes out, until the connection
  // ends or the connect step gives up; while our own close is out, where
  // tune came before it.
  bool beating() const {
    const Stage at = closeSent() ? closing_.from : stage();
    return at == Stage::awaitingOpenOk || at == Stage::open;
  }
  // While closing, and once ended from there.
  const Closing& closing() const { return closing_; }

  // The handshake step the connect step waits on, also once our own close
  // cut it short; nothing once the handshake is over or before it began.
  std::optional<Stage> handshakeStep() const;
  // A request on channel 0 waits for its Replied.
  bool replyAwaited() const;

  // The stage `event` leads to from here; nothing where the table refuses it.
  std::optional<Stage> next(Event event) const;
  // Moves where the table says, giving the row taken; null, changing
  // nothing, where the table refuses `event` here.
  [[nodiscard]] const Row* move(Event event);
  // The protocolError event; `error` is what the connection then ends with.
  [[nodiscard]] const Row* closeOnError(ErrorRecord error);
  // For an event fired only from stages that hold it (see Staged::take).
  const Row& take(Event event);

 private:
  static constexpr bool isHandshake(Stage stage) {
    return stage == Stage::awaitingStart || stage == Stage::awaitingTune ||
           stage == Stage::awaitingOpenOk;
  }
  // Asked of every frame: the closing stages follow one another.
  static constexpr bool isClosing(Stage stage) {
    return stage >= Stage::closing && stage <= Stage::closingOnErrorAwaited;
  }

  Stage stage_ = Stage::idle;
  Closing closing_;
};

}  // namespace amqp
