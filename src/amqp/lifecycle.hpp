#pragma once
#include <cstdint>
#include <optional>

#include "amqp/error.hpp"

namespace amqp {

// Where the connection stands, from the protocol header to its end. The
// session asks it whether anything may happen now, and changes it only
// through move(), which refuses every move its table does not hold.
class Lifecycle {
 public:
  enum class Stage : uint8_t {
    idle,            // the connect step has not begun
    awaitingStart,   // the handshake, by the method it waits for
    awaitingTune,
    awaitingOpenOk,
    open,
    closing,    // our own connection.close is out
    abandoned,  // the connect step failed on a refusal; the transport stays open
    ended,
  };

  // Why our own connection.close went out, and who waits for its end.
  struct Closing {
    // A protocol error of the broker's, which the connection ends with; none
    // for the closing step.
    std::optional<ErrorRecord> error;
    // A request on channel 0 waits: the closing step, or the connect step
    // when our close cut the handshake short.
    bool replyAwaited = false;
    Stage from = Stage::open;  // open, or the handshake step cut short
  };

  Stage stage() const { return stage_; }
  bool handshaking() const { return isHandshake(stage_); }
  bool open() const { return stage_ == Stage::open; }
  bool closeSent() const { return stage_ == Stage::closing; }
  // Nothing more is read or sent.
  bool silent() const { return stage_ == Stage::abandoned || stage_ == Stage::ended; }
  // While closing.
  const Closing& closing() const { return closing_; }

  // The handshake step the connect step waits on, also once our own close
  // cut it short; nothing once the handshake is over or before it began.
  std::optional<Stage> handshakeStep() const;
  // A request on channel 0 waits for its Replied.
  bool replyAwaited() const;

  // Moves to `next`; false, changing nothing, for a move the table does not
  // hold. Into closing, `why` says why (its `from` is filled in here), and
  // the connect step's wait carries over. From closing into closing, the
  // closing step joins our close on a protocol error: only its wait is
  // added, and only where none is yet.
  bool move(Stage next, Closing why);
  bool move(Stage next);

 private:
  static bool isHandshake(Stage stage) {
    return stage == Stage::awaitingStart || stage == Stage::awaitingTune ||
           stage == Stage::awaitingOpenOk;
  }

  Stage stage_ = Stage::idle;
  Closing closing_;
};

inline bool Lifecycle::move(Stage next) { return move(next, Closing()); }

}  // namespace amqp
