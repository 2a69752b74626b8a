#include "amqp/session.hpp"

#include <algorithm>
#include <new>

namespace amqp {
namespace {

constexpr const char* outOfMemory = "cannot allocate memory";

Status failureOf(const std::optional<ErrorRecord>& cause) {
  if (cause) return *cause;
  return notOpenError();
}

}  // namespace

Session::Session(std::string peer) : peer_(std::move(peer)) {}

std::optional<Status> Session::stepError(std::optional<Stage> step) {
  if (step == Stage::awaitingTune) return credentialsError();
  if (step == Stage::awaitingOpenOk) return vhostError();
  return std::nullopt;
}

void Session::start(Login login, Time deadline) {
  if (!lifecycle_.move(LifecycleEvent::connectStep)) return;  // once: a later call does nothing
  login_ = std::move(login);
  readDeadline_ = handshakeDeadline_ = deadline;
  sendRaw(protocolHeader);
  handshakeWriteLeft_ = output().size();
}

// Input.

std::span<char> Session::inputSpace() {
  if (silent()) return discard_;
  return input_.space();
}

void Session::inputExhausted() { endConnection(transportError(outOfMemory)); }

void Session::inputRead(size_t n, Time now) {
  if (silent()) return;
  input_.filled(n);
  // Whatever the broker sends, the connection ends rather than the process.
  try {
    parseInput(now);
  } catch (const std::bad_alloc&) {
    endConnection(transportError(outOfMemory));
  } catch (const std::exception& e) {
    endConnection(transportError(e.what()));
  }
  if (n > 0) renewReadDeadline(now);
}

void Session::endOfStream() { readFailed(input_.partial() ? "unexpected EOF" : "EOF"); }

void Session::readFailed(std::string reason) {
  // What is queued was asked for before; it still goes out.
  endConnection(transportError(std::move(reason)));
}

void Session::writeFailed(std::string reason) {
  if (silent()) return;
  // A write of the protocol header or of tune-ok that fails ends the connect
  // step with the write's own error; any other failure takes the text of
  // the step that waits.
  std::optional<Status> answer;
  std::optional<Stage> step = lifecycle_.handshakeStep();
  if (handshakeWriteLeft_ > 0 && (step == Stage::awaitingStart || step == Stage::awaitingOpenOk)) {
    answer = Failure(Fault{reason});
  }
  // Nothing more is written on a broken socket.
  out_.clear();
  outSent_ = 0;
  endConnection(transportError(std::move(reason)), std::move(answer));
}

void Session::parseInput(Time now) {
  for (;;) {
    auto parsed = input_.next();
    if (!parsed.ok()) return endConnection(transportError(parsed.failure().text));
    const std::optional<Frame>& frame = parsed.value();
    if (!frame) return;  // the rest is still to come
    if (!handleFrame(*frame, now) || silent()) return;
  }
}

bool Session::handleFrame(const Frame& frame, Time now) {
  if (frame.type == frameHeartbeat) return true;
  // Once our own close is out, the broker discards whatever we would answer
  // on a channel, and an acknowledgement would not count: the channels'
  // frames are dropped unread.
  if (frame.channel != 0 && lifecycle_.closeSent()) return true;
  if (frame.type == frameMethod) return handleMethod(frame, now);
  // A content header or body.
  if (frame.channel == 0) {
    protocolError(unexpectedFrameError(), now);
    return true;
  }
  auto it = channels_.find(frame.channel);
  if (it == channels_.end()) return true;  // dropped
  if (frame.type == frameHeader) {
    handleHeader(it->second, frame.payload);
  } else {
    handleBody(it->second, frame.payload);
  }
  return true;
}

result::Result<BrokerMethod> Session::readMethod(const Frame& frame) const {
  // What is acted on is told from the kind, before any field is read: a
  // method taken by its kind alone costs no memory, whatever it holds.
  auto ids = readMethodIds(frame.payload);
  if (!ids.ok()) return ids.failure();
  if (readsFields(frame.channel, kindOf(ids.value()))) return parseMethod(frame.payload);
  auto checked = checkMethod(frame.payload);
  if (!checked.ok()) return checked.failure();
  return BrokerMethod(checked.value());
}

bool Session::handleMethod(const Frame& frame, Time now) {
  auto parsed = readMethod(frame);
  if (!parsed.ok()) {
    endConnection(transportError(parsed.failure().text));
    return false;
  }
  BrokerMethod& method = parsed.value();
  if (frame.channel == 0) return handleConnectionMethod(std::move(method), now);
  auto it = channels_.find(frame.channel);
  if (it != channels_.end()) {
    handleChannelMethod(frame.channel, it->second, std::move(method), now);
  } else {
    handleUnopenedChannel(frame.channel, kindOf(method), now);
  }
  return true;
}

bool Session::readsFields(uint16_t channel, MethodKind method) const {
  if (channel == 0) {
    // Start and tune are read where the table takes the handshake on with
    // them, to be answered; not where they are a wrong reply.
    switch (method) {
      case kind<ConnectionClose>: return true;
      case kind<ConnectionStart>: return lifecycle_.next(LifecycleEvent::start) == Stage::awaitingTune;
      case kind<ConnectionTune>: return lifecycle_.next(LifecycleEvent::tune) == Stage::awaitingOpenOk;
      default: return false;
    }
  }
  if (!lifecycle_.open() || !channels_.count(channel)) return false;
  switch (method) {
    case kind<ChannelClose>:
    case kind<ChannelFlow>:
    case kind<BasicDeliver>:
    case kind<BasicCancel>: return true;
    default: return false;
  }
}

// The client's own connection.close; the connection ends with `record` once
// close-ok comes or the transport fails, and frames are read meanwhile. Once
// any close of ours is out, the broker may send only close-ok and its own
// close: a second close is never sent.
void Session::protocolError(ErrorRecord record, Time now) {
  ConnectionClose close;
  close.replyCode = static_cast<uint16_t>(record.code);
  close.replyText = record.reason;
  // Refused once a close of ours is out, before the connect step and once silent.
  if (!lifecycle_.closeOnError(std::move(record))) return;
  send(0, close, now);
  dropDelivered();
}

void Session::dropDelivered() {
  std::erase_if(events_, [&](Event& event) {
    auto* delivered = std::get_if<Delivered>(&event);
    if (!delivered) return false;
    records_.giveBack(std::move(delivered->delivery));
    return true;
  });
}

// Output.

void Session::sendRaw(std::string_view bytes) { out_.append(bytes); }

// The one hot request: its frame, of a size known ahead, is written in one
// step.
Status Session::ack(uint16_t id, uint64_t deliveryTag, bool multiple, Time now) {
  if (!openChannelState(id)) return notOpenError();
  send(
      [&](std::string& out) {
        appendAckFrame(out, id, deliveryTag, multiple);
        return true;
      },
      now);
  return Done{};
}

void Session::sent(size_t n) {
  n = std::min(n, out_.size() - outSent_);
  outSent_ += n;
  handshakeWriteLeft_ -= std::min(n, handshakeWriteLeft_);
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  } else if (outSent_ >= (size_t{64} << 10)) {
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
  events_.push_back(Replied{channel, std::move(status)});
}

// Endings.

Status Session::close(Time now) {
  const Lifecycle::Row* moved = lifecycle_.move(LifecycleEvent::closingStep);
  if (!moved) return notOpenError();
  dropDelivered();
  // Joined to our own close on a protocol error, whose close-ok ends the
  // connection, a second close would only repeat it.
  if (moved->to == Stage::closing) {
    ConnectionClose request;
    request.replyCode = 200;
    request.replyText = "kthxbai";
    send(0, request, now);
  }
  return Done{};
}

void Session::refuseConnect(Failure failure) {
  lifecycle_.take(LifecycleEvent::refusal);
  reply(0, std::move(failure));
}

void Session::endConnection(std::optional<ErrorRecord> cause, std::optional<Status> answer,
                            LifecycleEvent why) {
  const bool awaited = lifecycle_.replyAwaited();
  const std::optional<Stage> step = lifecycle_.handshakeStep();
  const Lifecycle::Row* moved = lifecycle_.move(why);
  if (!moved) return;  // silent already: the connection ends once
  // Once our own close on a protocol error is out, that error is the cause.
  if (moved->from == Stage::closingOnError || moved->from == Stage::closingOnErrorAwaited) {
    cause = lifecycle_.closing().error;
  }
  if (awaited) {
    if (!answer) answer = stepError(step);
    if (!answer) answer = failureOf(cause);
    reply(0, std::move(*answer));
  }
  std::vector<uint16_t> open;
  for (auto& [id, channel] : channels_) open.push_back(id);
  for (uint16_t id : open) endChannel(id, cause);
  events_.push_back(ConnectionEnded{std::move(cause)});
}

size_t Session::bytesHeld() const {
  size_t held = input_.capacity() + out_.capacity() + records_.bytesHeld();
  for (const auto& [id, channel] : channels_) {
    if (channel.pending) held += channel.pending->bytesHeld();
  }
  for (const Event& event : events_) {
    if (auto* d = std::get_if<Delivered>(&event)) held += d->delivery->bytesHeld();
  }
  return held;
}

}  // namespace amqp
