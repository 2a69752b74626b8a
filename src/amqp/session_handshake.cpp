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

}  // namespace

bool Session::handleConnectionMethod(BrokerMethod&& method, Time now) {
  if (auto* close = std::get_if<ConnectionClose>(&method)) {
    send(0, ConnectionCloseOk{}, now);
    endConnection(brokerError(close->replyCode, close->replyText));
    return false;
  }
  const MethodKind received = kindOf(method);
  if (received == kind<ConnectionBlocked> || received == kind<ConnectionUnblocked>) return true;
  if (lifecycle_.handshaking()) {
    handleHandshake(std::move(method), now);
    return !silent();
  }
  if (!lifecycle_.closeSent()) return true;  // answers no request: dropped
  // After our own close only its close-ok counts, and the broker's close.
  const Lifecycle::Closing& closing = lifecycle_.closing();
  if (received == kind<ConnectionCloseOk>) {
    // The closing step succeeds; a close on a protocol error ends with its
    // error record.
    endConnection(std::nullopt, closing.error ? std::nullopt : std::optional<Status>(Done{}));
    return false;
  }
  if (closing.error) return true;
  // The closing step waits for close-ok: another method is the wrong reply.
  endConnection(std::nullopt, unexpectedReplyError());
  return false;
}

void Session::handleHandshake(BrokerMethod&& method, Time now) {
  switch (lifecycle_.stage()) {
    case Stage::awaitingStart: {
      auto* start = std::get_if<ConnectionStart>(&method);
      if (!start) return abandonConnect(unexpectedReplyError());
      if (!offers(start->mechanisms, "PLAIN")) return abandonConnect(mechanismError());
      // From start-ok to tune, any failure is how a broker refuses a login.
      ConnectionStartOk startOk;
      startOk.clientProperties = clientProperties();
      startOk.mechanism = "PLAIN";
      startOk.response = std::string(1, '\0') + login_.username + '\0' + login_.password;
      startOk.locale = "en_US";
      if (!send(0, startOk, now)) return abandonConnect(credentialsError());
      lifecycle_.move(Stage::awaitingTune);
      return;
    }
    case Stage::awaitingTune: {
      auto* tune = std::get_if<ConnectionTune>(&method);
      if (!tune) return abandonConnect(credentialsError());
      channelMax_ = static_cast<uint16_t>(negotiate(0, tune->channelMax));
      if (channelMax_ == 0) channelMax_ = 2047;
      frameMax_ = negotiate(0, tune->frameMax);
      // A frame-max under the protocol's least is taken as that least.
      input_.limit(frameMax_ == 0 ? 0 : std::max(frameMax_, frameMinSize));
      interval_ = std::chrono::seconds(negotiate(10, tune->heartbeat));
      startHeartbeats(now);
      ConnectionTuneOk tuneOk;
      tuneOk.channelMax = channelMax_;
      tuneOk.frameMax = frameMax_;
      tuneOk.heartbeat = static_cast<uint16_t>(interval_.count());
      send(0, tuneOk, now);
      handshakeWriteLeft_ = output().size();
      ConnectionOpen open;
      open.vhost = login_.vhost;
      if (!send(0, open, now)) return abandonConnect(vhostError());
      lifecycle_.move(Stage::awaitingOpenOk);
      return;
    }
    case Stage::awaitingOpenOk:
      if (kindOf(method) != kind<ConnectionOpenOk>) return abandonConnect(vhostError());
      // Writes have no deadline from now on; reads keep the upkeep's, which
      // this read renews like any other.
      lifecycle_.move(Stage::open);
      reply(0, Done{});
      return;
    default:
      return;
  }
}

}  // namespace amqp
