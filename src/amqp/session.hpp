#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "amqp/channel_stages.hpp"
#include "amqp/clock.hpp"
#include "amqp/codec/fields.hpp"
#include "amqp/codec/frame.hpp"
#include "amqp/codec/methods.hpp"
#include "amqp/delivery.hpp"
#include "amqp/error.hpp"
#include "amqp/frame_reader.hpp"
#include "amqp/lifecycle.hpp"

namespace amqp {

// What the connect step logs in with.
struct Login {
  std::string username;
  std::string password;
  std::string vhost;
};

// What the session tells its driver. Every request that waits for the broker
// gets exactly one Replied, for its channel (0 for the handshake and the
// closing step).
struct Replied {
  uint16_t channel = 0;
  Status status = Done{};
};
// A delivery for the subscription numbered `subscription` (what consume gave;
// the channel is the subscription's).
struct Delivered {
  uint32_t subscription = 0;
  std::unique_ptr<Delivery> delivery;  // records travel by pointer: they are large
};
// The subscription has ended: cancelled by the broker (what is held is still
// handed over) or with its channel (what is held is dropped). Nothing more
// comes for it.
struct SubscriptionEnded {
  uint32_t subscription = 0;
  bool cancelled = false;
};
// The connection ended; the transport is to be closed once the output left,
// if any, is written.
struct ConnectionEnded {
  // The error record it ended with; none when the closing step ended it.
  std::optional<ErrorRecord> cause;
};
using Event = std::variant<Replied, Delivered, SubscriptionEnded, ConnectionEnded>;

// The client side of one AMQP 0-9-1 connection, with no I/O of its own: it
// takes the broker's bytes, the time and the program's requests, and gives
// back the bytes to send, events, and the moment it must next be woken.
//
// By concern: session.cpp holds the input and output, frame dispatch and the
// ending of the connection; session_handshake.cpp the handshake and the
// other methods on channel 0; session_channels.cpp the channels, their
// requests, subscriptions and content; session_upkeep.cpp heartbeats and
// deadlines. Lifecycle holds where the connection stands and the one table
// of what moves it; each channel has stages of its own (channel_stages.hpp);
// FrameReader cuts the input into frames.
class Session {
 public:
  // `peer` names the broker in the texts of failures ("host:port").
  explicit Session(std::string peer);

  // The connect step: the protocol header goes out and the handshake begins;
  // it must be done by `deadline`. Its outcome is a Replied on channel 0.
  void start(Login login, Time deadline);

  // --- Input

  // Where the driver reads the broker's bytes to (at least some room), or
  // empty when the buffer cannot grow: the driver then calls inputExhausted().
  std::span<char> inputSpace();
  // No room could be made for the broker's bytes: the connection ends.
  void inputExhausted();
  // `n` bytes were read into inputSpace().
  void inputRead(size_t n, Time now);
  // The broker ended its stream.
  void endOfStream();
  // A read of the transport failed.
  void readFailed(std::string reason);
  // A write of the transport failed: what is left to send is dropped.
  void writeFailed(std::string reason);
  // Time passes: heartbeats and deadlines.
  void advance(Time now);
  // When advance() is next due; Time::max() for never.
  Time wakeAt() const;

  // --- Requests. A failure returned at once sends nothing; success means a
  // Replied follows for the channel, except for ack.

  // The lowest free channel number, opened with channel.open.
  Result<uint16_t> openChannel(Time now);
  Status qos(uint16_t channel, const BasicQos& request, Time now);
  // Registers the subscription and sends basic.consume; gives the number that
  // its Delivered and SubscriptionEnded events carry.
  Result<uint32_t> consume(uint16_t channel, const BasicConsume& request, Time now);
  // basic.ack; no reply.
  Status ack(uint16_t channel, uint64_t deliveryTag, bool multiple, Time now);
  // The closing step: connection.close 200 "kthxbai" and the wait for
  // close-ok; then the connection ends without an error record.
  Status close(Time now);

  // --- Output

  // Bytes to send, oldest first.
  std::string_view output() const { return std::string_view(out_).substr(outSent_); }
  // The first `n` bytes of output() were sent.
  void sent(size_t n);
  // Events in the order they happened.
  std::optional<Event> nextEvent();
  bool hasEvents() const { return !events_.empty(); }

  // Delivery records: the program gives back here the ones it is done with.
  DeliveryPool& records() { return records_; }

  // --- State

  bool ended() const { return lifecycle_.stage() == Lifecycle::Stage::ended; }
  // Nothing more is read or sent: the connection ended, or the connect step
  // gave up (on a wrong reply or a refusal of its own), which leaves the
  // transport open.
  bool silent() const { return lifecycle_.silent(); }
  // Memory held for bytes and deliveries (for tests and fuzzing).
  size_t bytesHeld() const;

 private:
  using Stage = Lifecycle::Stage;
  using LifecycleEvent = Lifecycle::Event;

  struct Subscription {
    std::string consumerTag;
    uint32_t number = 0;
  };
  struct ChannelState {
    Staged<channel::requestTable> request{channel::Request::openOk};
    uint32_t registered = 0;  // the subscription a consume's reply decides on
    std::vector<Subscription> subscriptions;  // the program has one
    Staged<channel::contentTable> content{channel::Content::none};
    std::unique_ptr<Delivery> pending;  // while content is in progress
    uint64_t bodySize = 0;
  };

  // session.cpp
  void parseInput(Time now);
  // Each gives false once the session stops reading.
  bool handleFrame(const Frame& frame, Time now);
  bool handleMethod(const Frame& frame, Time now);
  // The method a frame holds: its fields read where the session acts on
  // them, else only checked; or the fault that ends the connection.
  result::Result<BrokerMethod> readMethod(const Frame& frame) const;
  // Whether the session acts on the fields of this method now. It takes any
  // other by its kind alone: checked whole, and passed on as an OtherMethod
  // with nothing built.
  bool readsFields(uint16_t channel, MethodKind method) const;
  void protocolError(ErrorRecord record, Time now);
  // Queues one frame that `encode` appends to the output; false when a
  // value does not fit its field. Every frame but heartbeats goes here.
  template <typename Encode>
  bool send(Encode&& encode, Time now) {
    if (!encode(out_)) return false;
    lastWrite_ = now;
    return true;
  }
  template <TypedMethod M>
  bool send(uint16_t channel, const M& method, Time now) {
    return send([&](std::string& out) { return appendMethodFrame(out, channel, method); }, now);
  }
  // The protocol header and heartbeats, which are no traffic.
  void sendRaw(std::string_view bytes);
  void reply(uint16_t channel, Status status);
  // What the connect step fails with in `step`, whatever the cause: from
  // start-ok to tune, how a broker refuses a login; from open to open-ok, how
  // it refuses a virtual host.
  static std::optional<Status> stepError(std::optional<Stage> step);
  // The connect step fails on a refusal of its own, in a step that holds one,
  // and gives up.
  void refuseConnect(Failure failure);
  // Deliveries queued but not yet taken are dropped once our close is out.
  void dropDelivered();
  // Ends the connection on `why` (a failure unless named), once: waiting
  // request, channels, then the ConnectionEnded event. A request waiting on
  // channel 0 gets `answer`, or else the failure made from the cause and the
  // handshake step.
  void endConnection(std::optional<ErrorRecord> cause, std::optional<Status> answer = std::nullopt,
                     LifecycleEvent why = LifecycleEvent::failure);

  // session_handshake.cpp
  bool handleConnectionMethod(BrokerMethod&& method, Time now);
  void answerStart(const ConnectionStart& start, Time now);
  void answerTune(const ConnectionTune& tune, Time now);

  // session_channels.cpp
  void handleChannelMethod(uint16_t id, ChannelState& channel, BrokerMethod&& method, Time now);
  void handleUnopenedChannel(uint16_t id, MethodKind method, Time now);
  void handleHeader(ChannelState& channel, std::string_view payload);
  void handleBody(ChannelState& channel, std::string_view payload);
  void deliver(ChannelState& channel);
  ChannelState* openChannelState(uint16_t id);
  // The subscription under `tag`, or the end of the list.
  static std::vector<Subscription>::iterator findSubscription(std::vector<Subscription>& subscriptions,
                                                              std::string_view tag);
  // Ends a channel once: waiting request, subscriptions; its number is free.
  void endChannel(uint16_t id, std::optional<ErrorRecord> cause);

  // session_upkeep.cpp
  // Tune came: heartbeats run from now on.
  void startUpkeep(Time now);
  // Bytes were read just now.
  void renewReadDeadline(Time now);

  const std::string peer_;
  Login login_;
  Lifecycle lifecycle_;

  uint16_t channelMax_ = 0;
  uint32_t frameMax_ = 0;
  std::chrono::seconds interval_{10};

  // Heartbeat upkeep, while the lifecycle beats, and deadlines.
  Time nextTick_ = Time::max();
  Time lastWrite_{};  // of a frame other than a heartbeat
  Time readDeadline_ = Time::max();
  // Bounds reads, and writes while output is waiting, until open-ok.
  Time handshakeDeadline_ = Time::max();

  FrameReader input_;
  char discard_[512];  // what is read once the session is silent lands here, unlooked at

  std::string out_;
  size_t outSent_ = 0;
  // Bytes of output() up to the end of the protocol header or tune-ok, whose
  // failed writes the connect step reports as themselves.
  size_t handshakeWriteLeft_ = 0;

  std::map<uint16_t, ChannelState> channels_;
  uint32_t subscriptionsMade_ = 0;
  std::deque<Event> events_;
  DeliveryPool records_;
};

}  // namespace amqp
