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

#include "broker/codec/fields.hpp"
#include "broker/codec/frame.hpp"
#include "broker/codec/methods.hpp"
#include "broker/delivery.hpp"
#include "broker/error.hpp"

namespace broker {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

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
struct Delivered {
  uint16_t channel = 0;
  std::unique_ptr<Delivery> delivery;  // records travel by pointer: they are large
};
// The subscription under `consumerTag` has ended: cancelled by the broker
// (what is held is still handed over) or with its channel (what is held is
// dropped).
struct SubscriptionEnded {
  uint16_t channel = 0;
  std::string consumerTag;
  bool cancelled = false;
};
// The connection ended; the transport is to be closed once the output left,
// if any, is written.
struct ConnectionEnded {
  std::optional<ErrorRecord> cause;
};
using Event = std::variant<Replied, Delivered, SubscriptionEnded, ConnectionEnded>;

// The client side of one AMQP 0-9-1 connection, with no I/O of its own: it
// takes the broker's bytes, the time and the program's requests, and gives
// back the bytes to send, events, and the moment it must next be woken. The
// handshake, the channels, content assembly, acknowledgements, heartbeats,
// read deadlines and the one ending of the connection all live here.
class Session {
 public:
  // `peer` names the broker in the texts of failures ("host:port").
  explicit Session(std::string peer);

  // The connect step: the protocol header goes out and the handshake begins;
  // it must be done by `deadline`. Its outcome is a Replied on channel 0.
  void start(Login login, Time deadline);

  // --- Input

  // Where the driver reads the broker's bytes to (at least some room).
  std::span<char> inputSpace();
  // `n` bytes were read into inputSpace().
  void received(size_t n, Time now);
  // The same for bytes from elsewhere (tests, fuzzing).
  void receive(std::string_view bytes, Time now);
  // The broker ended its stream.
  void endOfStream();
  // A read or write of the transport failed; nothing more is sent.
  void failed(std::string reason, bool writing);
  // Time passes: heartbeats and deadlines.
  void advance(Time now);
  // When advance() is next due; Time::max() for never.
  Time wakeAt() const;

  // --- Requests. A failure returned at once sends nothing; success means a
  // Replied follows for the channel, except for ack.

  // The lowest free channel number, opened with channel.open.
  Result<uint16_t> openChannel(Time now);
  Status qos(uint16_t channel, uint16_t prefetchCount, uint32_t prefetchSize, bool global,
             Time now);
  // Registers the subscription, then basic.consume.
  Status consume(uint16_t channel, const BasicConsume& request, Time now);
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

  // A record the program is done with, kept so that its buffers serve again.
  void recycle(std::unique_ptr<Delivery> delivery);

  // --- State

  bool ended() const { return phase_ == Phase::ended; }
  // The connect step failed without the connection ending: nothing more is
  // read or sent.
  bool stopped() const { return phase_ == Phase::ended || phase_ == Phase::connectFailed; }
  uint16_t channelMax() const { return channelMax_; }
  uint32_t frameMax() const { return frameMax_; }
  std::chrono::seconds heartbeatInterval() const { return interval_; }
  // Memory held for bytes and deliveries (for tests and fuzzing).
  size_t bytesHeld() const;

 private:
  enum class Phase { idle, handshake, open, connectFailed, ended };
  enum class Step { start, tune, openOk };     // what the handshake waits for
  enum class Content { none, header, body };   // a delivery's frames

  struct Channel {
    std::optional<size_t> waiting;  // the Method alternative of the reply awaited
    std::optional<std::string> consuming;  // the tag a basic.consume waits for
    std::vector<std::string> subscriptions;  // consumer tags; the program has one
    Content content = Content::none;
    std::unique_ptr<Delivery> pending;
    uint64_t bodySize = 0;
  };

  void parseInput(Time now);
  // Each gives false once the session stops reading.
  bool handleFrame(const Frame& frame, Time now);
  bool handleConnectionMethod(Method&& method, Time now);
  void handleHandshake(Method&& method, Time now);
  void handleChannelMethod(uint16_t id, Channel& channel, Method&& method, Time now);
  void handleHeader(uint16_t id, Channel& channel, std::string_view payload);
  void handleBody(uint16_t id, Channel& channel, std::string_view payload);
  void deliver(uint16_t id, Channel& channel);
  void handleUnopenedChannel(uint16_t id, const Method& method, Time now);
  void protocolError(ErrorRecord record, Time now);
  Channel* openChannelState(uint16_t id);
  static bool subscribed(const Channel& channel, std::string_view tag);
  static bool unsubscribe(Channel& channel, std::string_view tag);

  // Queues one method frame; false when a value does not fit its field.
  // Heartbeats and the protocol header use sendRaw.
  bool send(uint16_t channel, const Method& method, Time now);
  void sendRaw(std::string_view bytes);

  void startHeartbeats(Time now);
  void connectFailed(Failure failure);
  // Ends the connection once: upkeep, waiting request, channels, then the
  // ConnectionEnded event.
  void end(std::optional<ErrorRecord> cause);
  // Ends a channel once: waiting request, subscriptions; its number is free.
  void endChannel(uint16_t id, std::optional<ErrorRecord> cause);
  void reply(uint16_t channel, Status status);
  std::unique_ptr<Delivery> freshRecord();

  const std::string peer_;
  Login login_;
  Phase phase_ = Phase::idle;
  Step step_ = Step::start;
  bool waiting0_ = false;  // the handshake or the closing step waits on channel 0
  bool closing_ = false;   // the closing step has begun
  std::optional<ErrorRecord> protocolError_;  // our own close, pending

  uint16_t channelMax_ = 0;
  uint32_t frameMax_ = 0;
  // The largest frame taken, in total: the protocol's least until tuning,
  // then the frame-max; 0 for no limit.
  uint32_t frameLimit_ = frameMinSize;
  std::chrono::seconds interval_{10};

  // Heartbeat upkeep and deadlines.
  bool beating_ = false;
  Time nextTick_ = Time::max();
  Time lastWrite_{};  // of a frame other than a heartbeat
  Time readDeadline_ = Time::max();
  Time writeDeadline_ = Time::max();  // while output is waiting

  // Input: bytes [begin_, end_) of in_ are not parsed yet. Left
  // uninitialised, so that pages are touched only as bytes arrive.
  std::unique_ptr<char[]> in_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;

  // Output, with stream positions for what the connect step must tell apart.
  std::string out_;
  size_t outSent_ = 0;
  uint64_t sentTotal_ = 0;
  uint64_t queuedTotal_ = 0;
  uint64_t headerEnd_ = 0;  // where the protocol header ends in the stream
  uint64_t tuneOkEnd_ = 0;  // where connection.tune-ok ends

  std::map<uint16_t, Channel> channels_;
  std::deque<Event> events_;
  std::vector<std::unique_ptr<Delivery>> spares_;
};

}  // namespace broker
