#include "broker/connection.hpp"

#include <type_traits>
#include <variant>

#include "broker/socket_transport.hpp"

namespace broker {
namespace {

using namespace std::chrono_literals;
using amqp::Clock;
using amqp::ConnectionEnded;
using amqp::Delivered;
using amqp::Login;
using amqp::Replied;
using amqp::SubscriptionEnded;

// The session's times are the loop's: its wake-up is a deadline of the loop.
static_assert(std::is_same_v<amqp::Time, loop::Time>);

constexpr auto connectTimeout = 30s;
constexpr auto handshakeDeadline = 30s;
// Reads in a row before the loop looks at standard output and the timers.
constexpr int readsInARow = 64;

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport, loop::Loop& loop)
    : loop_(loop), transport_(std::move(transport)), session_(transport_->peer()) {}

Connection::~Connection() { loop_.remove(&source_); }

Result<std::unique_ptr<Connection>> Connection::connect(const BrokerUrl& url, loop::Loop& loop) {
  // The URL rules' and the transport's faults are plain texts to the program.
  auto parsed = parseBrokerUrl(url);
  if (!parsed.ok()) return parsed.failure();
  const BrokerAddress& address = parsed.value();

  auto dialed = SocketTransport::dial(address, Clock::now() + connectTimeout);
  if (!dialed.ok()) return dialed.failure();
  std::unique_ptr<SocketTransport>& transport = dialed.value();
  auto deadline = Clock::now() + handshakeDeadline;
  if (address.scheme == "amqps") {
    if (auto secured = transport->startTls(address.host, deadline); !secured.ok()) return secured.failure();
  }
  return open(std::move(transport), Login{address.username, address.password, address.vhost}, loop, deadline);
}

Result<std::unique_ptr<Connection>> Connection::open(std::unique_ptr<Transport> transport, const Login& login,
                                                     loop::Loop& loop, loop::Time deadline) {
  std::unique_ptr<Connection> connection(new Connection(std::move(transport), loop));
  connection->session_.start(login, deadline);
  loop.add(&connection->source_);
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
  slot = std::make_unique<Channel>(requests(), id);
  Channel* channel = slot.get();
  if (Status replied = wait(id); !replied.ok()) return replied.failure();
  return channel;
}

Status Connection::qos(uint16_t channel, const BasicQos& request) {
  Status sent = session_.qos(channel, request, Clock::now());
  dispatch();
  if (!sent.ok()) return sent;
  return wait(channel);
}

Result<DeliveryQueue*> Connection::consume(uint16_t channel, const BasicConsume& request) {
  auto subscribed = session_.consume(channel, request, Clock::now());
  if (!subscribed.ok()) return subscribed.failure();
  // The session's events for the subscription name it by number; a refusal
  // ends it there too.
  uint32_t number = subscribed.value();
  if (subscriptions_.size() <= number) subscriptions_.resize(number + 1);
  subscriptions_[number] = std::make_unique<DeliveryQueue>(requests(), channel, session_.records(), loop_);
  DeliveryQueue* deliveries = subscriptions_[number].get();
  dispatch();
  if (Status consumed = wait(channel); !consumed.ok()) return consumed.failure();
  return deliveries;
}

Status Connection::ack(uint16_t channel, uint64_t deliveryTag, bool multiple) {
  // No dispatch: an ack makes no event, and it leaves with the loop's next
  // write, together with the others made meanwhile.
  return session_.ack(channel, deliveryTag, multiple, Clock::now());
}

Status Connection::wait(uint16_t channel) {
  loop_.runUntil([&] { return replies_.count(channel) > 0; });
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
      closeTransport();
    }
  }
}

// Its I/O, as the loop adapter calls it.

int Connection::socket() const { return transportClosed_ || session_.silent() ? -1 : transport_->fd(); }

// Reading never stops; writing waits only while output is left over.
short Connection::readWaits() const { return transport_->readWaits(); }

short Connection::writeWaits() const {
  return session_.output().empty() ? short{0} : transport_->writeWaits();
}

bool Connection::readyNow() const { return !transportClosed_ && !session_.silent() && readyNow_; }

loop::Time Connection::wakeAt() const { return transportClosed_ ? loop::Time::max() : session_.wakeAt(); }

void Connection::wake() {
  if (transportClosed_) return;
  session_.advance(Clock::now());
  dispatch();
}

void Connection::readSome() {
  if (transportClosed_) return;
  readyNow_ = false;
  for (int reads = 0; !session_.silent(); ++reads) {
    if (reads == readsInARow) {
      // The loop looks at standard output and the timers, then comes back.
      readyNow_ = true;
      break;
    }
    std::span<char> space = session_.inputSpace();
    if (space.empty()) {
      session_.inputExhausted();
      break;
    }
    auto read = transport_->read(space.data(), space.size());
    if (!read.ok()) {
      session_.readFailed(read.failure().text);
      break;
    }
    const Transport::Io& io = read.value();
    if (io.status == Transport::Io::done) {
      session_.inputRead(io.bytes, Clock::now());
      if (io.readyNow) continue;
      // A read that completed a delivery or a reply: the next is likely on
      // its way by the time this one is handled, so the next round reads
      // before it polls, and polls only once a read finds nothing. A frame
      // still coming in pieces waits for the socket.
      readyNow_ = session_.hasEvents();
      break;
    }
    if (io.status == Transport::Io::end) session_.endOfStream();
    break;
  }
  dispatch();
}

result::Result<result::Done> Connection::writeOut() {
  while (!session_.output().empty()) {
    auto wrote = transport_->write(session_.output());
    if (!wrote.ok()) return wrote.failure();
    if (wrote.value().status != Transport::Io::done) break;
    session_.sent(wrote.value().bytes);
  }
  return result::Done{};
}

void Connection::writeSome() {
  if (transportClosed_ || session_.silent()) return;
  if (auto wrote = writeOut(); !wrote.ok()) {
    session_.writeFailed(wrote.failure().text);
    dispatch();
  }
}

void Connection::closeTransport() {
  if (transportClosed_) return;
  transportClosed_ = true;
  // A reply such as close-ok goes out if the socket takes it now; a failure
  // changes nothing at this point.
  (void)writeOut();
  transport_->close();
  loop_.remove(&source_);
}

}  // namespace broker
