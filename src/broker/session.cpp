#include "broker/session.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "broker/codec/content.hpp"

namespace broker {
namespace {

using namespace std::chrono_literals;

constexpr size_t readChunk = 256 * 1024;
constexpr size_t minimumRead = 16 * 1024;
constexpr size_t shortStringMax = 255;
constexpr const char* outOfMemory = "cannot allocate memory";
// A body's declared size is the broker's word; memory grows past this only
// as the bytes arrive.
constexpr uint64_t reserveMax = 1u << 20;
// Records kept for reuse: as many as deliveries can be in flight.
constexpr size_t sparesMax = 4;

// Announced to the broker in connection.start-ok.
FieldTable clientProperties() {
  FieldTable capabilities{
      {"connection.blocked", FieldValue{true}},
      {"consumer_cancel_notify", FieldValue{true}},
  };
  return FieldTable{
      {"product", FieldValue{std::string("https://example.org/queue-reader")}},
      {"version", FieldValue{std::string("\u03b2")}},
      {"capabilities", FieldValue{std::move(capabilities)}},
  };
}

// The broker's mechanisms, split at every single space.
bool offers(std::string_view mechanisms, std::string_view wanted) {
  size_t from = 0;
  for (;;) {
    size_t space = mechanisms.find(' ', from);
    if (mechanisms.substr(from, space - from) == wanted) return true;
    if (space == std::string_view::npos) return false;
    from = space + 1;
  }
}

// Either side's 0 takes the larger value, else the smaller one wins.
uint32_t negotiate(uint32_t client, uint32_t server) {
  if (client == 0 || server == 0) return std::max(client, server);
  return std::min(client, server);
}

// The position of a method type among Method's alternatives.
template <typename T, size_t I = 0>
constexpr size_t indexOf() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Method>, T>) {
    return I;
  } else {
    return indexOf<T, I + 1>();
  }
}

Status failureOf(const std::optional<ErrorRecord>& cause) {
  if (cause) return *cause;
  return notOpenError();
}

}  // namespace

Session::Session(std::string peer) : peer_(std::move(peer)) {}

void Session::start(Login login, Time deadline) {
  login_ = std::move(login);
  phase_ = Phase::handshake;
  step_ = Step::start;
  waiting0_ = true;
  readDeadline_ = writeDeadline_ = deadline;
  sendRaw(protocolHeader);
  headerEnd_ = queuedTotal_;
}

// Input.

std::span<char> Session::inputSpace() {
  if (!in_) {
    in_.reset(new char[readChunk]);
    capacity_ = readChunk;
  }
  // The frame in progress, whole: its size once its header is in.
  size_t wanted = frameOverhead;
  if (end_ - begin_ >= 7) {
    auto* size = reinterpret_cast<const unsigned char*>(in_.get() + begin_ + 3);
    wanted += (size_t{size[0]} << 24) | (size_t{size[1]} << 16) | (size_t{size[2]} << 8) | size[3];
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ + wanted > capacity_ || capacity_ - end_ < minimumRead) {
    // Moved to the front only when the rest of the frame would not fit.
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grows only as bytes arrive, and no further than the frame-max allows.
  if (end_ == capacity_) {
    std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity_ * 2]);
    if (!larger) {
      // The connection ends; what the driver still reads here is ignored.
      end(transportError(outOfMemory));
      return {in_.get(), capacity_};
    }
    std::memcpy(larger.get(), in_.get(), end_);
    in_ = std::move(larger);
    capacity_ *= 2;
  }
  return {in_.get() + end_, capacity_ - end_};
}

void Session::received(size_t n, Time now) {
  if (stopped()) return;
  end_ += n;
  // Whatever the broker sends, the connection ends rather than the process.
  try {
    parseInput(now);
  } catch (const std::bad_alloc&) {
    end(transportError(outOfMemory));
  } catch (const std::exception& e) {
    end(transportError(e.what()));
  }
}

void Session::receive(std::string_view bytes, Time now) {
  while (!bytes.empty() && !stopped()) {
    std::span<char> space = inputSpace();
    size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    received(n, now);
  }
}

void Session::endOfStream() {
  failed(begin_ == end_ ? "EOF" : "unexpected EOF", false);
}

void Session::failed(std::string reason, bool writing) {
  if (stopped()) return;
  // A write of the protocol header or of tune-ok that fails ends the connect
  // step with the write's own error; any other failure takes the text of
  // the step that waits.
  if (phase_ == Phase::handshake && writing &&
      ((step_ == Step::start && sentTotal_ < headerEnd_) ||
       (step_ == Step::openOk && sentTotal_ < tuneOkEnd_))) {
    reply(0, Failure(reason));
  }
  // Nothing more is written on a broken socket; what a failed read leaves
  // queued was asked for before it.
  if (writing) {
    out_.clear();
    outSent_ = 0;
  }
  end(transportError(std::move(reason)));
}

void Session::parseInput(Time now) {
  if (stopped()) return;
  bool handled = false;
  for (;;) {
    FrameParse parsed = parseFrame(std::string_view(in_.get() + begin_, end_ - begin_), frameLimit_);
    if (parsed.status == FrameParse::Status::needMore) break;
    if (parsed.status == FrameParse::Status::fault) {
      end(transportError(std::move(parsed.fault)));
      return;
    }
    handled = true;
    bool more = handleFrame(parsed.frame, now);
    begin_ += parsed.used;
    if (!more || stopped()) return;
  }
  // Frames that came together were all handled just now: the deadline moves
  // once for them, from the last one.
  if (handled && beating_) readDeadline_ = now + 3 * interval_;
}

bool Session::handleFrame(const Frame& frame, Time now) {
  switch (frame.type) {
    case frameHeartbeat:
      return true;
    case frameMethod: {
      MethodParse parsed = parseMethod(frame.payload);
      if (!parsed.ok) {
        end(transportError(std::move(parsed.fault)));
        return false;
      }
      if (frame.channel == 0) return handleConnectionMethod(std::move(parsed.method), now);
      auto it = channels_.find(frame.channel);
      if (it != channels_.end()) {
        handleChannelMethod(frame.channel, it->second, std::move(parsed.method), now);
      } else {
        handleUnopenedChannel(frame.channel, parsed.method, now);
      }
      return true;
    }
    default: {  // content header or body
      if (frame.channel == 0) {
        protocolError(unexpectedFrameError(), now);
        return true;
      }
      auto it = channels_.find(frame.channel);
      if (it == channels_.end()) return true;  // dropped
      if (frame.type == frameHeader) {
        handleHeader(frame.channel, it->second, frame.payload);
      } else {
        handleBody(frame.channel, it->second, frame.payload);
      }
      return true;
    }
  }
}

bool Session::handleConnectionMethod(Method&& method, Time now) {
  if (auto* close = std::get_if<ConnectionClose>(&method)) {
    send(0, ConnectionCloseOk{}, now);
    end(brokerError(close->replyCode, close->replyText));
    return false;
  }
  if (std::holds_alternative<ConnectionBlocked>(method) ||
      std::holds_alternative<ConnectionUnblocked>(method)) {
    return true;
  }
  if (std::holds_alternative<ConnectionCloseOk>(method)) {
    if (protocolError_) {
      end(std::nullopt);  // with the pending error record
      return false;
    }
    if (closing_ && waiting0_) {
      reply(0, Done{});
      end(std::nullopt);
      return false;
    }
  }
  // Once our own close on a protocol error is out, only its close-ok counts.
  if (protocolError_) return true;
  if (phase_ == Phase::handshake) {
    handleHandshake(std::move(method), now);
    return !stopped();
  }
  if (closing_ && waiting0_) {
    reply(0, unexpectedReplyError());
    end(std::nullopt);
    return false;
  }
  return true;  // answers no request: dropped
}

void Session::handleHandshake(Method&& method, Time now) {
  switch (step_) {
    case Step::start: {
      auto* start = std::get_if<ConnectionStart>(&method);
      if (!start) return connectFailed(unexpectedReplyError());
      if (!offers(start->mechanisms, "PLAIN")) return connectFailed(mechanismError());
      // From start-ok to tune, any failure is how a broker refuses a login.
      ConnectionStartOk startOk;
      startOk.clientProperties = clientProperties();
      startOk.mechanism = "PLAIN";
      startOk.response = std::string(1, '\0') + login_.username + '\0' + login_.password;
      startOk.locale = "en_US";
      if (!send(0, startOk, now)) return connectFailed(credentialsError());
      step_ = Step::tune;
      return;
    }
    case Step::tune: {
      auto* tune = std::get_if<ConnectionTune>(&method);
      if (!tune) return connectFailed(credentialsError());
      channelMax_ = static_cast<uint16_t>(negotiate(0, tune->channelMax));
      if (channelMax_ == 0) channelMax_ = 2047;
      frameMax_ = negotiate(0, tune->frameMax);
      // A frame-max under the protocol's least is taken as that least.
      frameLimit_ = frameMax_ == 0 ? 0 : std::max(frameMax_, frameMinSize);
      interval_ = std::chrono::seconds(negotiate(10, tune->heartbeat));
      startHeartbeats(now);
      ConnectionTuneOk tuneOk;
      tuneOk.channelMax = channelMax_;
      tuneOk.frameMax = frameMax_;
      tuneOk.heartbeat = static_cast<uint16_t>(interval_.count());
      send(0, tuneOk, now);
      tuneOkEnd_ = queuedTotal_;
      ConnectionOpen open;
      open.vhost = login_.vhost;
      if (!send(0, open, now)) return connectFailed(vhostError());
      step_ = Step::openOk;
      return;
    }
    case Step::openOk:
      if (!std::holds_alternative<ConnectionOpenOk>(method)) return connectFailed(vhostError());
      // Writes have no deadline from now on; reads keep the upkeep's, which
      // this frame renews like any other.
      phase_ = Phase::open;
      writeDeadline_ = Time::max();
      reply(0, Done{});
      return;
  }
}

void Session::handleChannelMethod(uint16_t id, Channel& channel, Method&& method, Time now) {
  if (channel.content != Content::none) {
    // A method cuts short the content in progress; its delivery is dropped.
    channel.content = Content::none;
    recycle(std::move(channel.pending));
  }
  if (auto* close = std::get_if<ChannelClose>(&method)) {
    send(id, ChannelCloseOk{}, now);
    endChannel(id, brokerError(close->replyCode, close->replyText));
  } else if (auto* deliver = std::get_if<BasicDeliver>(&method)) {
    channel.pending = freshRecord();
    Delivery& pending = *channel.pending;
    pending.consumerTag = std::move(deliver->consumerTag);
    pending.deliveryTag = deliver->deliveryTag;
    pending.redelivered = deliver->redelivered;
    pending.exchange = std::move(deliver->exchange);
    pending.routingKey = std::move(deliver->routingKey);
    channel.content = Content::header;
  } else if (auto* cancel = std::get_if<BasicCancel>(&method)) {
    // No reply: the program registered for these notices.
    if (unsubscribe(channel, cancel->consumerTag)) {
      events_.push_back(SubscriptionEnded{id, std::move(cancel->consumerTag), true});
    }
  } else if (auto* flow = std::get_if<ChannelFlow>(&method)) {
    ChannelFlowOk answer;
    answer.active = flow->active;
    send(id, answer, now);
  } else if (channel.waiting) {
    bool expected = method.index() == *channel.waiting;
    channel.waiting.reset();
    if (!expected && channel.consuming) {
      unsubscribe(channel, *channel.consuming);
      events_.push_back(SubscriptionEnded{id, std::move(*channel.consuming), false});
    }
    channel.consuming.reset();
    reply(id, expected ? Status(Done{}) : Status(unexpectedReplyError()));
  }
  // Any other method answers no request and is dropped.
}

void Session::handleHeader(uint16_t id, Channel& channel, std::string_view payload) {
  if (channel.content != Content::header) return;
  HeaderParse parsed = parseContentHeader(payload);
  if (!parsed.ok) return end(transportError(std::move(parsed.fault)));
  channel.pending->properties = std::move(parsed.header.properties);
  channel.bodySize = parsed.header.bodySize;
  channel.pending->body.reserve(static_cast<size_t>(std::min(channel.bodySize, reserveMax)));
  channel.content = Content::body;
  if (channel.bodySize == 0) deliver(id, channel);
}

void Session::handleBody(uint16_t id, Channel& channel, std::string_view payload) {
  if (channel.content != Content::body) return;
  std::string& body = channel.pending->body;
  if (payload.size() > channel.bodySize - body.size()) return end(transportError(frameError().text()));
  body.append(payload);
  if (body.size() == channel.bodySize) deliver(id, channel);
}

void Session::deliver(uint16_t id, Channel& channel) {
  channel.content = Content::none;
  // Deliveries for a cancelled or unknown consumer tag are dropped.
  if (subscribed(channel, channel.pending->consumerTag)) {
    events_.push_back(Delivered{id, std::move(channel.pending)});
  } else {
    recycle(std::move(channel.pending));
  }
}

void Session::handleUnopenedChannel(uint16_t id, const Method& method, Time now) {
  if (std::holds_alternative<ChannelClose>(method)) {
    send(id, ChannelCloseOk{}, now);
  } else if (!std::holds_alternative<ChannelCloseOk>(method)) {
    protocolError(notOpenError(), now);
  }
}

// The client's own connection.close; the connection ends with `record` once
// close-ok comes or the transport fails, and frames are read meanwhile.
void Session::protocolError(ErrorRecord record, Time now) {
  if (protocolError_) return;
  ConnectionClose close;
  close.replyCode = static_cast<uint16_t>(record.code);
  close.replyText = record.reason;
  protocolError_ = std::move(record);
  send(0, close, now);
}

// Time.

void Session::startHeartbeats(Time now) {
  beating_ = true;
  lastWrite_ = now;
  nextTick_ = now + interval_;
}

void Session::advance(Time now) {
  if (stopped()) return;
  if (now >= readDeadline_) return failed("read tcp " + peer_ + ": i/o timeout", false);
  if (!output().empty() && now >= writeDeadline_) {
    return failed("write tcp " + peer_ + ": i/o timeout", true);
  }
  if (beating_ && now >= nextTick_) {
    // Ticks missed while the driver was busy are not made up for.
    Time tick = nextTick_;
    while (nextTick_ <= now) {
      tick = nextTick_;
      nextTick_ += interval_;
    }
    // Heartbeats do not count as traffic, so an idle connection beats at
    // every tick.
    if (tick - lastWrite_ > interval_ - 1s) sendRaw(heartbeatFrame);
  }
}

Time Session::wakeAt() const {
  if (stopped()) return Time::max();
  Time at = readDeadline_;
  if (!output().empty()) at = std::min(at, writeDeadline_);
  if (beating_) at = std::min(at, nextTick_);
  return at;
}

// Requests.

bool Session::subscribed(const Channel& channel, std::string_view tag) {
  return std::find(channel.subscriptions.begin(), channel.subscriptions.end(), tag) !=
         channel.subscriptions.end();
}

bool Session::unsubscribe(Channel& channel, std::string_view tag) {
  auto it = std::find(channel.subscriptions.begin(), channel.subscriptions.end(), tag);
  if (it == channel.subscriptions.end()) return false;
  channel.subscriptions.erase(it);
  return true;
}

Session::Channel* Session::openChannelState(uint16_t id) {
  if (phase_ != Phase::open) return nullptr;
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

Result<uint16_t> Session::openChannel(Time now) {
  if (phase_ != Phase::open) return notOpenError();
  uint16_t id = 0;
  for (uint32_t n = 1; n <= channelMax_; ++n) {
    if (!channels_.count(static_cast<uint16_t>(n))) {
      id = static_cast<uint16_t>(n);
      break;
    }
  }
  if (id == 0) return channelExhaustedError();
  channels_[id].waiting = indexOf<ChannelOpenOk>();
  send(id, ChannelOpen{}, now);
  return id;
}

Status Session::qos(uint16_t id, uint16_t prefetchCount, uint32_t prefetchSize, bool global,
                    Time now) {
  Channel* channel = openChannelState(id);
  if (!channel) return notOpenError();
  BasicQos request;
  request.prefetchCount = prefetchCount;
  request.prefetchSize = prefetchSize;
  request.global = global;
  channel->waiting = indexOf<BasicQosOk>();
  send(id, request, now);
  return Done{};
}

Status Session::consume(uint16_t id, const BasicConsume& request, Time now) {
  for (const std::string* name : {&request.queue, &request.consumerTag}) {
    if (name->size() > shortStringMax) {
      return Failure((name == &request.queue ? "queue name" : "consumer tag") + std::string(" is ") +
                     std::to_string(name->size()) + " bytes long; at most " +
                     std::to_string(shortStringMax) + " fit in an AMQP short string");
    }
  }
  Channel* channel = openChannelState(id);
  if (!channel) return notOpenError();
  if (!subscribed(*channel, request.consumerTag)) channel->subscriptions.push_back(request.consumerTag);
  if (!send(id, request, now)) {
    unsubscribe(*channel, request.consumerTag);
    return Failure(std::string("a value does not fit its field"));
  }
  if (request.noWait) {
    reply(id, Done{});  // the broker sends no consume-ok
  } else {
    channel->waiting = indexOf<BasicConsumeOk>();
    channel->consuming = request.consumerTag;
  }
  return Done{};
}

Status Session::ack(uint16_t id, uint64_t deliveryTag, bool multiple, Time now) {
  if (!openChannelState(id)) return notOpenError();
  size_t before = out_.size();
  appendAckFrame(out_, id, deliveryTag, multiple);
  queuedTotal_ += out_.size() - before;
  lastWrite_ = now;
  return Done{};
}

Status Session::close(Time now) {
  if (stopped() || phase_ == Phase::idle) return notOpenError();
  closing_ = true;
  waiting0_ = true;
  // With our own close on a protocol error out already, its close-ok ends
  // the connection; a second close would only repeat it.
  if (!protocolError_) {
    ConnectionClose request;
    request.replyCode = 200;
    request.replyText = "kthxbai";
    send(0, request, now);
  }
  return Done{};
}

// Output.

bool Session::send(uint16_t channel, const Method& method, Time now) {
  size_t before = out_.size();
  if (!appendMethodFrame(out_, channel, method)) return false;
  queuedTotal_ += out_.size() - before;
  lastWrite_ = now;
  return true;
}

void Session::sendRaw(std::string_view bytes) {
  out_.append(bytes);
  queuedTotal_ += bytes.size();
}

void Session::sent(size_t n) {
  n = std::min(n, out_.size() - outSent_);
  outSent_ += n;
  sentTotal_ += n;
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  } else if (outSent_ >= 64 * 1024) {
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
}

std::optional<Event> Session::nextEvent() {
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void Session::reply(uint16_t channel, Status status) {
  if (channel == 0) waiting0_ = false;
  events_.push_back(Replied{channel, std::move(status)});
}

// Endings.

void Session::connectFailed(Failure failure) {
  reply(0, std::move(failure));
  phase_ = Phase::connectFailed;
  beating_ = false;
}

void Session::end(std::optional<ErrorRecord> cause) {
  if (stopped()) return;
  // Once our own close on a protocol error is out, that error is the cause.
  if (protocolError_) cause = protocolError_;
  bool handshaking = phase_ == Phase::handshake;
  phase_ = Phase::ended;
  beating_ = false;
  if (waiting0_) {
    Status status = failureOf(cause);
    if (handshaking && step_ == Step::tune) status = credentialsError();
    if (handshaking && step_ == Step::openOk) status = vhostError();
    reply(0, std::move(status));
  }
  std::vector<uint16_t> open;
  for (auto& [id, channel] : channels_) open.push_back(id);
  for (uint16_t id : open) endChannel(id, cause);
  events_.push_back(ConnectionEnded{std::move(cause)});
}

void Session::endChannel(uint16_t id, std::optional<ErrorRecord> cause) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& channel = it->second;
  if (channel.waiting) reply(id, failureOf(cause));
  // What the subscriptions hold is dropped, neither handed over nor acknowledged.
  for (const std::string& tag : channel.subscriptions) {
    events_.push_back(SubscriptionEnded{id, tag, false});
  }
  if (channel.content != Content::none) recycle(std::move(channel.pending));
  channels_.erase(it);
}

// Records.

void Session::recycle(std::unique_ptr<Delivery> delivery) {
  if (!delivery || spares_.size() >= sparesMax) return;
  delivery->reset();
  spares_.push_back(std::move(delivery));
}

std::unique_ptr<Delivery> Session::freshRecord() {
  if (spares_.empty()) return std::make_unique<Delivery>();
  std::unique_ptr<Delivery> record = std::move(spares_.back());
  spares_.pop_back();
  return record;
}

size_t Session::bytesHeld() const {
  size_t held = capacity_ + out_.capacity();
  for (const auto& [id, channel] : channels_) {
    if (channel.pending) held += channel.pending->body.capacity();
  }
  for (const auto& spare : spares_) held += spare->body.capacity();
  for (const Event& event : events_) {
    if (auto* d = std::get_if<Delivered>(&event)) held += d->delivery->body.capacity();
  }
  return held;
}

}  // namespace broker
