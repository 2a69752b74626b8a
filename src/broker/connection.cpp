#include "broker/connection.hpp"

#include <poll.h>

#include <variant>

namespace broker {
namespace {

using namespace std::chrono_literals;

constexpr auto connectTimeout = 30s;
constexpr auto handshakeDeadline = 30s;
// Reads in a row before the loop looks at standard output and the timers.
constexpr int readsInARow = 64;

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), session_(transport_->peer()) {}

Connection::~Connection() { loop::main().remove(this); }

Result<std::unique_ptr<Connection>> Connection::connect(const BrokerUrl& url) {
  auto parsed = parseBrokerUrl(url);
  if (auto* fault = std::get_if<std::string>(&parsed)) return Failure(*fault);
  const auto& address = std::get<BrokerAddress>(parsed);

  auto dialed = Transport::dial(address, connectTimeout);
  if (!dialed.ok()) return dialed.failure();
  auto deadline = Clock::now() + handshakeDeadline;
  if (address.scheme == "amqps") {
    if (Status tls = dialed.value()->startTls(address.host, deadline); !tls.ok()) {
      return tls.failure();
    }
  }

  std::unique_ptr<Connection> connection(new Connection(std::move(dialed.value())));
  connection->session_.start(Login{address.username, address.password, address.vhost}, deadline);
  loop::main().add(connection.get());
  if (Status shaken = connection->wait(0); !shaken.ok()) {
    // Left as it is: the process ends right after reporting the failure.
    (void)connection.release();
    return shaken.failure();
  }
  return connection;
}

Status Connection::close() {
  Status closing = session_.close(Clock::now());
  dispatch();
  if (!closing.ok()) return closing;
  return wait(0);
}

Result<Channel*> Connection::openChannel() {
  auto opened = session_.openChannel(Clock::now());
  dispatch();
  if (!opened.ok()) return opened.failure();
  uint16_t id = opened.value();
  auto& slot = channels_[id];
  if (slot) retired_.push_back(std::move(slot));
  slot = std::make_unique<Channel>(*this, id);
  Channel* channel = slot.get();
  if (Status replied = wait(id); !replied.ok()) return replied.failure();
  return channel;
}

Status Connection::wait(uint16_t channel) {
  loop::main().runUntil([&] { return replies_.count(channel) > 0; });
  auto it = replies_.find(channel);
  Status reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

void Connection::dispatch() {
  while (auto event = session_.nextEvent()) {
    if (auto* replied = std::get_if<Replied>(&*event)) {
      replies_.insert_or_assign(replied->channel, std::move(replied->status));
    } else if (auto* delivered = std::get_if<Delivered>(&*event)) {
      subscriptions_[delivered->subscription]->push(std::move(delivered->delivery));
    } else if (auto* ended = std::get_if<SubscriptionEnded>(&*event)) {
      DeliveryQueue& deliveries = *subscriptions_[ended->subscription];
      if (ended->cancelled) {
        deliveries.cancel();
      } else {
        deliveries.shutdown();
      }
    } else if (std::holds_alternative<ConnectionEnded>(*event)) {
      shut();
    }
  }
}

DeliveryQueue* Connection::addSubscription(uint32_t number, Channel& channel) {
  if (subscriptions_.size() <= number) subscriptions_.resize(number + 1);
  subscriptions_[number] = std::make_unique<DeliveryQueue>(channel, session_.records());
  return subscriptions_[number].get();
}

// The loop's side.

int Connection::fd() const { return shut_ || session_.silent() ? -1 : transport_->fd(); }

short Connection::events() const {
  // Reading never stops; writing waits only while output is left over. A
  // TLS read may wait for writable and a TLS write for readable.
  short events = transport_->readWaits();
  if (!session_.output().empty()) events |= transport_->writeWaits();
  return events;
}

bool Connection::readyNow() const {
  return !shut_ && !session_.silent() && (readAgain_ || transport_->readyNow());
}

void Connection::ready(short revents) {
  if (shut_) return;
  const short failed = POLLERR | POLLHUP | POLLNVAL;
  if (!session_.output().empty() && (revents & (transport_->writeWaits() | failed))) writeSome();
  if (revents & (transport_->readWaits() | failed) || readyNow()) readSome();
}

loop::Time Connection::wakeAt() const { return shut_ ? loop::Time::max() : session_.wakeAt(); }

void Connection::wake() {
  if (shut_) return;
  session_.advance(Clock::now());
  dispatch();
}

void Connection::flush() {
  if (!shut_) writeSome();
}

void Connection::readSome() {
  readAgain_ = false;
  for (int reads = 0; !session_.silent(); ++reads) {
    if (reads == readsInARow) {
      // The loop looks at standard output and the timers, then comes back.
      readAgain_ = true;
      break;
    }
    std::span<char> space = session_.inputSpace();
    Transport::Io io = transport_->read(space.data(), space.size());
    if (io.status == Transport::Io::done) {
      session_.inputRead(io.bytes, Clock::now());
      if (io.more) continue;
      // More is likely on its way while the stream flows: the next round
      // reads before it polls, and polls only once a read finds nothing.
      readAgain_ = true;
      break;
    }
    if (io.status == Transport::Io::end) {
      session_.endOfStream();
    } else if (io.status == Transport::Io::failed) {
      session_.readFailed(std::move(io.error));
    }
    break;
  }
  dispatch();
}

Transport::Io Connection::writeOut() {
  Transport::Io io;
  while (!session_.output().empty()) {
    io = transport_->write(session_.output());
    if (io.status != Transport::Io::done) break;
    session_.sent(io.bytes);
  }
  return io;
}

void Connection::writeSome() {
  if (session_.silent()) return;
  Transport::Io io = writeOut();
  if (io.status == Transport::Io::failed) {
    session_.writeFailed(std::move(io.error));
    dispatch();
  }
}

void Connection::shut() {
  if (shut_) return;
  shut_ = true;
  // A reply such as close-ok goes out if the socket takes it now; a failure
  // changes nothing at this point.
  (void)writeOut();
  transport_->close();
  loop::main().remove(this);
}

}  // namespace broker
