// The handshake, and what else comes on channel 0: the broker's close,
// notices, and the closing step's close-ok.
#include <algorithm>

#include "amqp/session.hpp"

namespace amqp {
namespace {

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

// The event a method on channel 0 is, but the broker's close and the notices.
lifecycle::Event replyEvent(MethodKind method) {
  switch (method) {
    case kind<ConnectionStart>: return lifecycle::Event::start;
    case kind<ConnectionTune>: return lifecycle::Event::tune;
    case kind<ConnectionOpenOk>: return lifecycle::Event::openOk;
    case kind<ConnectionCloseOk>: return lifecycle::Event::closeOk;
    default: return lifecycle::Event::otherMethod;
  }
}

// The connect step refuses only in the steps that answer start and tune.
static_assert(lifecycle::table.holds(lifecycle::Stage::awaitingTune, lifecycle::Event::refusal) &&
              lifecycle::table.holds(lifecycle::Stage::awaitingOpenOk, lifecycle::Event::refusal));

}  // namespace

bool Session::handleConnectionMethod(BrokerMethod&& method, Time now) {
  if (auto* close = std::get_if<ConnectionClose>(&method)) {
    send(0, ConnectionCloseOk{}, now);
    endConnection(brokerError(close->replyCode, close->replyText), std::nullopt, LifecycleEvent::close);
    return false;
  }
  const MethodKind received = kindOf(method);
  // Notices move nothing.
  if (received == kind<ConnectionBlocked> || received == kind<ConnectionUnblocked>) return true;
  const LifecycleEvent event = replyEvent(received);
  if (lifecycle_.next(event) == Stage::ended) {
    // Only the closing step waits for a reply that ends the connection: it
    // succeeds on close-ok, and any other method is its wrong reply. Our
    // close on a protocol error ends with its own error record.
    std::optional<Status> answer;
    if (lifecycle_.stage() == Stage::closing) {
      answer = event == LifecycleEvent::closeOk ? Status(Done{}) : Status(unexpectedReplyError());
    }
    endConnection(std::nullopt, std::move(answer), event);
    return false;
  }
  const Lifecycle::Row* moved = lifecycle_.move(event);
  if (!moved) return true;  // it answers no request: dropped
  switch (moved->to) {
    // Their fields were read: readsFields asks the same table.
    case Stage::awaitingTune: answerStart(std::get<ConnectionStart>(method), now); break;
    case Stage::awaitingOpenOk: answerTune(std::get<ConnectionTune>(method), now); break;
    case Stage::open:
      // Writes have no deadline from now on; reads keep the upkeep's, which
      // this read renews like any other.
      reply(0, Done{});
      break;
    case Stage::givenUp:
      // The wrong reply in the handshake.
      reply(0, stepError(moved->from).value_or(unexpectedReplyError()));
      break;
    default: break;  // no method on channel 0 leads elsewhere
  }
  return !silent();
}

void Session::answerStart(const ConnectionStart& start, Time now) {
  if (!offers(start.mechanisms, "PLAIN")) return refuseConnect(mechanismError());
  ConnectionStartOk startOk;
  startOk.clientProperties = clientProperties();
  startOk.mechanism = "PLAIN";
  startOk.response = std::string(1, '\0') + login_.username + '\0' + login_.password;
  startOk.locale = "en_US";
  if (!send(0, startOk, now)) refuseConnect(credentialsError());
}

void Session::answerTune(const ConnectionTune& tune, Time now) {
  channelMax_ = static_cast<uint16_t>(negotiate(0, tune.channelMax));
  if (channelMax_ == 0) channelMax_ = 2047;
  frameMax_ = negotiate(0, tune.frameMax);
  // A frame-max under the protocol's least is taken as that least.
  input_.limit(frameMax_ == 0 ? 0 : std::max(frameMax_, frameMinSize));
  interval_ = std::chrono::seconds(negotiate(10, tune.heartbeat));
  startUpkeep(now);
  ConnectionTuneOk tuneOk;
  tuneOk.channelMax = channelMax_;
  tuneOk.frameMax = frameMax_;
  tuneOk.heartbeat = static_cast<uint16_t>(interval_.count());
  send(0, tuneOk, now);
  handshakeWriteLeft_ = output().size();
  ConnectionOpen open;
  open.vhost = login_.vhost;
  if (!send(0, open, now)) refuseConnect(vhostError());
}

}  // namespace amqp
