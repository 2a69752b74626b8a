#pragma once
// The explorer's own model of the connection: what it fed the session and
// what the session must make of it, written from the protocol's rules and
// not from the session's tables. It predicts, for each letter, the events in
// their order, whether the session is silent or ended, and the limits its
// waits must keep; the explorer checks the session against it. Its state,
// with what the session shows, is the fingerprint (explore_session.cpp says
// why that is enough).
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "alphabet.hpp"
#include "amqp/channel_stages.hpp"
#include "amqp/lifecycle.hpp"

namespace explore {

using Stage = amqp::lifecycle::Stage;
using Event = amqp::lifecycle::Event;

// A failure as the session tells it: an error record's code and reason
// (reason "*" for a transport error whose text the codec words), or a plain
// text (code 0).
struct Outcome {
  bool ok = true;
  int code = 0;
  std::string reason;

  static Outcome done() { return {}; }
  static Outcome record(int code, std::string reason) { return {false, code, std::move(reason)}; }
  static Outcome plain(std::string text) { return {false, 0, std::move(text)}; }
  std::string text() const;
  bool operator==(const Outcome&) const = default;
};

// An event the model expects, as the session hands it to the driver.
struct Expected {
  enum class Kind : uint8_t { replied, delivered, subscriptionEnded, connectionEnded };
  Kind kind = Kind::replied;
  uint16_t channel = 0;
  Outcome status;                 // replied; connectionEnded: ok for no cause
  uint32_t subscription = 0;      // delivered, subscriptionEnded
  bool cancelled = false;         // subscriptionEnded
  uint64_t tag = 0;               // delivered
  std::string body;               // delivered
  std::string describe() const;
  bool operator==(const Expected&) const = default;
};

// The model's channel 1, the only one the explorer's program opens.
struct ChannelModel {
  bool exists = false;
  amqp::channel::Request request = amqp::channel::Request::none;
  std::optional<uint32_t> registered;    // the consume awaiting its reply
  std::optional<uint32_t> subscription;  // "#", alive
  amqp::channel::Content content = amqp::channel::Content::none;
  uint64_t tag = 0;
  uint64_t declared = 0;
  std::string body;
};


class Model {
 public:
  // Times are milliseconds on the explorer's clock.
  using Ms = int64_t;
  static constexpr Ms never = INT64_MAX;

  // --- What the explorer does, and what the session must then do. Each
  // appends the events it expects to expected().

  void connect(bool longVhost, Ms now);
  // Broker frames read at `now`, in one read.
  void read(const std::vector<BrokerFrame>& frames, Ms now);
  void endOfStream();
  // The program's requests: whether the model takes them (false: not-open,
  // nothing sent).
  bool openChannel();
  bool qos();
  bool consume();
  bool ack();
  bool closeStep();
  // `n` bytes of the output were taken.
  void sent(size_t n);
  void writeFailed(const std::string& reason);
  // The clock at `now`; `outputWaits`: bytes wait to be written.
  void advance(Ms now, bool outputWaits);

  // --- What the session showed, that the model keeps.
  // A frame other than a heartbeat was queued at `now`.
  void wrote(Ms now) { lastWrite_ = now; }
  // Bytes of the output up to the end of the protocol header or tune-ok.
  void handshakeWrite(size_t left) { writeLeft_ = left; }
  // The program took a delivery.
  void handedOver(uint64_t tag) { unacked_.push_back(tag); }
  // Its oldest delivery not acknowledged, which ack() takes.
  std::optional<uint64_t> nextAck() const;

  // --- Predictions.
  const std::vector<Expected>& expected() const { return expected_; }
  // The letter failed a write: what was queued is dropped.
  bool droppedOutput() const { return droppedOutput_; }
  Stage stage() const { return stage_; }
  bool silent() const { return stage_ == Stage::givenUp || stage_ == Stage::ended; }
  bool ended() const { return stage_ == Stage::ended; }
  bool closeSent() const;
  // A request on channel 0 or 1 waits for its Replied.
  bool waits(uint16_t channel) const;
  const ChannelModel& channel() const { return ch_; }
  // The latest moment the session may sleep to; never when it waits on nothing.
  Ms limit(bool outputWaits) const;
  int64_t intervalMs() const { return interval_ * 1000; }
  uint64_t nextTag() const { return nextTag_; }
  // A tag may be acknowledged: handed over and not yet.
  bool ackable(uint64_t tag) const;

  // The letter about to be played, whose events are checked against its
  // list; with `coverage`, what the model reaches is noted there: stages,
  // the lifecycle's (stage, event) pairs, the channel's stages.
  void playing(Letter letter, std::set<std::string>* coverage);

  // The canonical digest of the model's state, times relative to `now`.
  void digest(std::string& out, Ms now) const;

 private:
  void fire(Event event);
  void noteStages();
  void frame(const BrokerFrame& f, Ms now);
  void connectionMethod(const BrokerFrame& f, Ms now);
  void channelMethod(const BrokerFrame& f);
  void contentFrame(const BrokerFrame& f);
  void unopened(amqp::MethodKind method);
  void protocolError(int code, std::string reason);
  void abandon(Outcome answer);
  // Ends the connection once, with `cause` (none: no error record).
  void end(std::optional<Outcome> cause, std::optional<Outcome> answer = std::nullopt);
  void endChannel(std::optional<Outcome> cause);
  void reply(uint16_t channel, Outcome status);
  void moveTo(Stage stage);
  std::optional<Stage> handshakeStep() const;
  bool beating() const;
  void renew(Ms now);

  Stage stage_ = Stage::idle;
  Stage closedFrom_ = Stage::idle;  // where our own close went out
  std::optional<Outcome> closeError_;
  bool waits0_ = false;  // the connect or the closing step
  bool longVhost_ = false;
  int variant_ = 0;  // which tune came
  int64_t interval_ = 10;
  Ms handshakeDeadline_ = never;
  Ms readDeadline_ = never;
  Ms nextTick_ = never;
  Ms lastWrite_ = 0;
  Ms now_ = 0;
  size_t writeLeft_ = 0;
  ChannelModel ch_;
  uint32_t subscriptionsMade_ = 0;
  uint64_t nextTag_ = 1;
  std::vector<uint64_t> unacked_;
  std::vector<Expected> expected_;
  Letter letter_ = Letter::connect;
  bool droppedOutput_ = false;
  std::set<std::string>* coverage_ = nullptr;
};

}  // namespace explore
