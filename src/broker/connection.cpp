#include "broker/connection.hpp"

#include <cstring>
#include <variant>

namespace broker {
namespace {

using namespace std::chrono_literals;

constexpr auto connectTimeout = 30s;
constexpr auto handshakeDeadline = 30s;
constexpr size_t readChunk = 256 * 1024;
constexpr size_t minimumRead = 16 * 1024;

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

}  // namespace

Result<std::unique_ptr<Connection>> Connection::connect(const BrokerUrl& url) {
  auto parsed = parseBrokerUrl(url);
  if (auto* fault = std::get_if<std::string>(&parsed)) return Failure(*fault);
  const auto& address = std::get<BrokerAddress>(parsed);

  auto dialed = Transport::dial(address, connectTimeout);
  if (!dialed.ok()) return dialed.failure();
  std::unique_ptr<Transport> transport = std::move(dialed.value());
  auto deadline = Clock::now() + handshakeDeadline;
  transport->setReadDeadline(deadline);
  transport->setWriteDeadline(deadline);
  if (address.scheme == "amqps") {
    if (Status tls = transport->startTls(address.host); !tls.ok()) return tls.failure();
  }

  std::unique_ptr<Connection> connection(new Connection(std::move(transport)));
  connection->reader_ = std::thread([c = connection.get()] { c->readLoop(); });
  if (Status shaken = connection->handshake(address); !shaken.ok()) {
    // Left as it is: the process ends right after reporting the failure.
    (void)connection.release();
    return shaken.failure();
  }
  return connection;
}

Connection::~Connection() {
  end(std::nullopt);
  if (reader_.joinable()) reader_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
}

Status Connection::handshake(const BrokerAddress& address) {
  replies_.expect();
  if (Status sent = sendFrame(protocolHeader); !sent.ok()) return sent;

  auto started = replies_.wait();
  if (!started.ok()) return started.failure();
  auto* start = std::get_if<ConnectionStart>(&started.value());
  if (!start) return unexpectedReplyError();
  if (!offers(start->mechanisms, "PLAIN")) return mechanismError();

  // From start-ok to tune, any failure is how a broker refuses a login.
  ConnectionStartOk startOk;
  startOk.clientProperties = clientProperties();
  startOk.mechanism = "PLAIN";
  startOk.response = std::string(1, '\0') + address.username + '\0' + address.password;
  startOk.locale = "en_US";
  replies_.expect();
  if (!sendMethod(0, startOk).ok()) return credentialsError();
  auto tuned = replies_.wait();
  if (!tuned.ok()) return credentialsError();
  auto* tune = std::get_if<ConnectionTune>(&tuned.value());
  if (!tune) return credentialsError();

  channelMax_ = static_cast<uint16_t>(negotiate(0, tune->channelMax));
  if (channelMax_ == 0) channelMax_ = 2047;
  frameMax_ = negotiate(0, tune->frameMax);
  interval_ = std::chrono::seconds(negotiate(10, tune->heartbeat));

  startHeartbeats();
  ConnectionTuneOk tuneOk{};
  tuneOk.channelMax = channelMax_;
  tuneOk.frameMax = frameMax_;
  tuneOk.heartbeat = static_cast<uint16_t>(interval_.count());
  if (Status sent = sendMethod(0, tuneOk); !sent.ok()) return sent;

  replies_.expect();
  ConnectionOpen open;
  open.vhost = address.vhost;
  if (!sendMethod(0, open).ok()) return vhostError();
  auto opened = replies_.wait();
  if (!opened.ok() || !std::holds_alternative<ConnectionOpenOk>(opened.value())) return vhostError();

  // Open-ok renews the read deadline like any frame: a broker that falls
  // silent right after it is noticed, as at any later moment.
  transport_->setReadDeadline(Clock::now() + 3 * interval_);
  transport_->setWriteDeadline({});
  return Done{};
}

Status Connection::close() {
  if (closed_.load()) return notOpenError();
  bool pending;
  {
    std::lock_guard guard(protocolErrorLock_);
    pending = protocolError_.has_value();
  }
  // With our own close on a protocol error out already, its close-ok ends
  // the connection; a second close would only repeat it.
  Status result = Done{};
  if (!pending) {
    replies_.expect();
    ConnectionClose request;
    request.replyCode = 200;
    request.replyText = "kthxbai";
    result = sendMethod(0, request);
  }
  if (result.ok()) {
    auto reply = replies_.wait();
    if (!reply.ok()) {
      result = reply.failure();
    } else if (!std::holds_alternative<ConnectionCloseOk>(reply.value())) {
      result = unexpectedReplyError();
    }
  }
  end(std::nullopt);
  return result;
}

Result<Channel*> Connection::openChannel() {
  Channel* channel = nullptr;
  {
    std::lock_guard guard(channelsLock_);
    if (closed_.load()) return notOpenError();
    uint16_t id = 0;
    for (uint32_t n = 1; n <= channelMax_; ++n) {
      if (!open_.count(static_cast<uint16_t>(n))) {
        id = static_cast<uint16_t>(n);
        break;
      }
    }
    if (id == 0) return channelExhaustedError();
    channels_.push_back(std::make_unique<Channel>(*this, id));
    channel = channels_.back().get();
    open_[id] = channel;
  }
  if (Status opened = channel->open(); !opened.ok()) return opened.failure();
  return channel;
}

Channel* Connection::findChannel(uint16_t id) {
  std::lock_guard guard(channelsLock_);
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

void Connection::releaseChannel(uint16_t id) {
  std::lock_guard guard(channelsLock_);
  open_.erase(id);
}

// Sending.

Status Connection::sendFrame(std::string_view frame, const std::atomic<bool>* channelClosed,
                             bool heartbeat) {
  Status written = Done{};
  {
    std::lock_guard guard(sendLock_);
    if (closed_.load() || (channelClosed && channelClosed->load())) return notOpenError();
    written = transport_->write(frame);
    if (written.ok() && !heartbeat) lastWrite_.store(Clock::now().time_since_epoch().count());
  }
  if (!written.ok()) end(transportError(written.failure().text()));
  return written;
}

Status Connection::sendMethod(uint16_t channel, const Method& method,
                              const std::atomic<bool>* channelClosed) {
  // Reused per task: acknowledgements go out per message.
  thread_local std::string frame;
  frame.clear();
  if (!appendMethodFrame(frame, channel, method)) {
    return Failure(std::string("a value does not fit its field"));
  }
  return sendFrame(frame, channelClosed);
}

void Connection::answerChannelClose(Channel& channel, ErrorRecord cause) {
  std::string frame;
  appendMethodFrame(frame, channel.id(), ChannelCloseOk{});
  Status written = Done{};
  {
    std::lock_guard guard(sendLock_);
    if (!closed_.load()) {
      written = transport_->write(frame);
      if (written.ok()) lastWrite_.store(Clock::now().time_since_epoch().count());
    }
    channel.closed_.store(true);
  }
  if (!written.ok()) end(transportError(written.failure().text()));
  channel.end(std::move(cause));
  releaseChannel(channel.id());
}

// Heartbeats.

void Connection::startHeartbeats() {
  auto start = Clock::now();
  lastWrite_.store(start.time_since_epoch().count());
  heartbeating_.store(true);
  heartbeat_ = std::thread([this, start] { heartbeatLoop(start); });
}

void Connection::heartbeatLoop(Clock::time_point start) {
  const auto interval = interval_;
  for (int64_t tick = 1;; ++tick) {
    {
      std::unique_lock guard(heartbeatLock_);
      if (heartbeatWake_.wait_until(guard, start + tick * interval, [&] { return heartbeatStop_; })) {
        return;
      }
    }
    auto idle = Clock::now() - Clock::time_point(Clock::duration(lastWrite_.load()));
    if (idle > interval - 1s) {
      // A failed heartbeat ends the connection and, with it, the upkeep.
      if (!sendFrame(heartbeatFrame, nullptr, true).ok()) return;
    }
  }
}

// Reading.

void Connection::readLoop() {
  // Left uninitialised, so that pages are touched only as bytes arrive.
  size_t capacity = readChunk;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t begin = 0, end = 0;
  for (;;) {
    bool handled = false;
    for (;;) {
      FrameParse parsed = parseFrame(std::string_view(buffer.get() + begin, end - begin));
      if (parsed.status == FrameParse::Status::needMore) break;
      if (parsed.status == FrameParse::Status::fault) {
        this->end(transportError(parsed.fault));
        return;
      }
      if (!handleFrame(parsed.frame) || closed_.load()) return;
      handled = true;
      begin += parsed.used;
    }
    // Frames that came in one read were all handled just now: the deadline
    // moves once for them, from the last one.
    if (handled && heartbeating_.load()) transport_->setReadDeadline(Clock::now() + 3 * interval_);
    // The frame in progress, whole: its size once its header is in.
    size_t wanted = frameOverhead;
    if (end - begin >= 7) {
      auto* size = reinterpret_cast<const unsigned char*>(buffer.get() + begin + 3);
      wanted += (size_t{size[0]} << 24) | (size_t{size[1]} << 16) | (size_t{size[2]} << 8) | size[3];
    }
    if (begin == end) {
      begin = end = 0;
    } else if (begin + wanted > capacity || capacity - end < minimumRead) {
      // Moved to the front only when the rest of the frame would not fit.
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // Grows only as bytes arrive, whatever size a frame claims.
    if (end == capacity) {
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      std::memcpy(larger.get(), buffer.get(), end);
      buffer = std::move(larger);
      capacity *= 2;
    }

    auto got = transport_->read(buffer.get() + end, capacity - end);
    if (closed_.load()) return;
    if (!got.ok()) {
      this->end(transportError(got.failure().text()));
      return;
    }
    if (got.value() == 0) {
      this->end(transportError(begin == end ? "EOF" : "unexpected EOF"));
      return;
    }
    end += got.value();
  }
}

bool Connection::handleFrame(const Frame& frame) {
  switch (frame.type) {
    case frameHeartbeat:
      return true;
    case frameMethod: {
      MethodParse parsed = parseMethod(frame.payload);
      if (!parsed.ok) {
        end(transportError(parsed.fault));
        return false;
      }
      if (frame.channel == 0) return handleConnectionMethod(std::move(parsed.method));
      if (Channel* channel = findChannel(frame.channel)) {
        channel->handleMethod(std::move(parsed.method));
      } else {
        handleUnopenedChannel(frame.channel, parsed.method);
      }
      return true;
    }
    default:  // content header or body
      if (frame.channel == 0) {
        protocolError(unexpectedFrameError());
      } else if (Channel* channel = findChannel(frame.channel)) {
        if (frame.type == frameHeader) {
          channel->handleHeader(frame.payload);
        } else {
          channel->handleBody(frame.payload);
        }
      }
      return true;
  }
}

bool Connection::handleConnectionMethod(Method&& method) {
  if (auto* close = std::get_if<ConnectionClose>(&method)) {
    sendMethod(0, ConnectionCloseOk{});
    end(brokerError(close->replyCode, close->replyText));
    return false;
  }
  if (std::holds_alternative<ConnectionBlocked>(method) ||
      std::holds_alternative<ConnectionUnblocked>(method)) {
    return true;
  }
  bool pending;
  {
    std::lock_guard guard(protocolErrorLock_);
    pending = protocolError_.has_value();
  }
  if (std::holds_alternative<ConnectionCloseOk>(method)) {
    if (pending) {
      end(std::nullopt);  // with the pending error record
      return false;
    }
    // The closing step has its answer; nothing follows close-ok.
    return !replies_.offer(std::move(method));
  }
  if (!pending) replies_.offer(std::move(method));
  return true;
}

void Connection::handleUnopenedChannel(uint16_t id, const Method& method) {
  if (std::holds_alternative<ChannelClose>(method)) {
    sendMethod(id, ChannelCloseOk{});
  } else if (!std::holds_alternative<ChannelCloseOk>(method)) {
    protocolError(notOpenError());
  }
}

void Connection::protocolError(const ErrorRecord& record) {
  {
    std::lock_guard guard(protocolErrorLock_);
    if (protocolError_) return;
    protocolError_ = record;
  }
  ConnectionClose close;
  close.replyCode = static_cast<uint16_t>(record.code);
  close.replyText = record.reason;
  sendMethod(0, close);
}

void Connection::end(std::optional<ErrorRecord> cause) {
  if (closed_.exchange(true)) return;
  {
    // Once our own close on a protocol error is out, that error is the cause.
    std::lock_guard guard(protocolErrorLock_);
    if (protocolError_) cause = protocolError_;
  }
  {
    std::lock_guard guard(heartbeatLock_);
    heartbeatStop_ = true;
  }
  heartbeatWake_.notify_all();
  replies_.end(cause);

  std::vector<Channel*> open;
  {
    std::lock_guard guard(channelsLock_);
    for (auto& [id, channel] : open_) open.push_back(channel);
  }
  for (Channel* channel : open) channel->end(cause);

  // No close-notify in the middle of a frame someone else is writing.
  bool idle = sendLock_.try_lock();
  transport_->close(idle);
  if (idle) sendLock_.unlock();

  std::lock_guard guard(channelsLock_);
  open_.clear();
}

}  // namespace broker
