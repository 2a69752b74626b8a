// The channels: their requests and replies, the subscriptions, and content
// assembled into deliveries.
#include <algorithm>

#include "amqp/codec/content.hpp"
#include "amqp/session.hpp"

namespace amqp {
namespace {

// A body's declared size is the broker's word; memory grows past this only
// as the bytes arrive.
constexpr uint64_t reserveMax = 1u << 20;
// RabbitMQ's largest max_message_size: a body declared larger than this is
// refused at its header, as a frame over the frame-max is.
constexpr uint64_t bodyMax = 512u << 20;

// Why basic.consume did not fit its frame.
std::string unfit(const BasicConsume& request) {
  for (const std::string* name : {&request.queue, &request.consumerTag}) {
    if (name->size() > 255) {
      return (name == &request.queue ? "queue name" : "consumer tag") + std::string(" is ") +
             std::to_string(name->size()) + " bytes long; at most 255 fit in an AMQP short string";
    }
  }
  return "a value does not fit its field";
}

using channel::Content;
using channel::ContentEvent;
using channel::Request;
using channel::RequestEvent;

// The method a request's reply is.
MethodKind replyTo(Request request) {
  switch (request) {
    case Request::openOk: return kind<ChannelOpenOk>;
    case Request::qosOk:
    case Request::qosOkAfterConsume: return kind<BasicQosOk>;
    case Request::consumeOk: return kind<BasicConsumeOk>;
    case Request::none: break;
  }
  return 0;
}

// Where the stages are fired with take(): every request may be asked in any
// stage; a delivery begins once any content in progress is cut short; the
// body is whole only once the header has come.
constexpr bool heldWhereTaken() {
  for (size_t i = 0; i < channel::requestCount; ++i) {
    const auto stage = static_cast<Request>(i);
    if (!channel::requestTable.holds(stage, RequestEvent::qos) ||
        !channel::requestTable.holds(stage, RequestEvent::consume)) {
      return false;
    }
  }
  for (size_t i = 0; i < channel::contentCount; ++i) {
    const auto stage = static_cast<Content>(i);
    const bool cut = channel::contentTable.holds(stage, ContentEvent::cut);
    if ((cut ? channel::contentTable.find(stage, ContentEvent::cut)->to : stage) != Content::none) {
      return false;  // held or refused
    }
  }
  for (const auto& row : channel::contentMoves) {
    if ((row.event == ContentEvent::header || row.event == ContentEvent::body) &&
        !channel::contentTable.holds(row.to, ContentEvent::complete)) {
      return false;
    }
  }
  return channel::contentTable.holds(Content::none, ContentEvent::deliver);
}
static_assert(heldWhereTaken());

}  // namespace

std::vector<Session::Subscription>::iterator Session::findSubscription(
    std::vector<Subscription>& subscriptions, std::string_view tag) {
  return std::find_if(subscriptions.begin(), subscriptions.end(),
                      [&](const Subscription& s) { return s.consumerTag == tag; });
}

Session::ChannelState* Session::openChannelState(uint16_t id) {
  if (!lifecycle_.open()) return nullptr;
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

// Requests.

Result<uint16_t> Session::openChannel(Time now) {
  if (!lifecycle_.open()) return notOpenError();
  uint16_t id = 0;
  for (uint32_t n = 1; n <= channelMax_; ++n) {
    if (!channels_.count(static_cast<uint16_t>(n))) {
      id = static_cast<uint16_t>(n);
      break;
    }
  }
  if (id == 0) return channelExhaustedError();
  channels_.try_emplace(id);  // awaiting its open-ok
  send(id, ChannelOpen{}, now);
  return id;
}

Status Session::qos(uint16_t id, const BasicQos& request, Time now) {
  ChannelState* channel = openChannelState(id);
  if (!channel) return notOpenError();
  channel->request.take<RequestEvent::qos>();
  send(id, request, now);
  return Done{};
}

Result<uint32_t> Session::consume(uint16_t id, const BasicConsume& request, Time now) {
  ChannelState* channel = openChannelState(id);
  if (!channel) return notOpenError();
  // The encoder refuses what does not fit its field.
  if (!send(id, request, now)) return Fault{unfit(request)};
  // A tag used again ends the subscription it named.
  auto& subscriptions = channel->subscriptions;
  auto old = findSubscription(subscriptions, request.consumerTag);
  if (old != subscriptions.end()) {
    events_.push_back(SubscriptionEnded{old->number, false});
    subscriptions.erase(old);
  }
  Subscription made{request.consumerTag, subscriptionsMade_++};
  subscriptions.push_back(made);
  if (request.noWait) {
    reply(id, Done{});  // the broker sends no consume-ok
  } else {
    channel->request.take<RequestEvent::consume>();
    channel->registered = made.number;
  }
  return made.number;
}

// Replies, notices and content.

void Session::handleChannelMethod(uint16_t id, ChannelState& channel, BrokerMethod&& method,
                                  Time now) {
  // A method cuts short the content in progress; its delivery is dropped.
  if (channel.content.move<ContentEvent::cut>()) records_.giveBack(std::move(channel.pending));
  if (auto* close = std::get_if<ChannelClose>(&method)) {
    send(id, ChannelCloseOk{}, now);
    endChannel(id, brokerError(close->replyCode, close->replyText));
  } else if (auto* deliver = std::get_if<BasicDeliver>(&method)) {
    channel.pending = records_.take();
    Delivery& pending = *channel.pending;
    pending.consumerTag = std::move(deliver->consumerTag);
    pending.deliveryTag = deliver->deliveryTag;
    pending.redelivered = deliver->redelivered;
    pending.exchange = std::move(deliver->exchange);
    pending.routingKey = std::move(deliver->routingKey);
    channel.content.take<ContentEvent::deliver>();
  } else if (auto* cancel = std::get_if<BasicCancel>(&method)) {
    // No reply: the program registered for these notices.
    auto& subscriptions = channel.subscriptions;
    auto it = findSubscription(subscriptions, cancel->consumerTag);
    if (it != subscriptions.end()) {
      events_.push_back(SubscriptionEnded{it->number, true});
      subscriptions.erase(it);
    }
  } else if (auto* flow = std::get_if<ChannelFlow>(&method)) {
    ChannelFlowOk answer;
    answer.active = flow->active;
    send(id, answer, now);
  } else {
    const Request awaited = channel.request.stage();
    if (!channel.request.move<RequestEvent::answered>()) return;  // it answers no request: dropped
    const bool expected = kindOf(method) == replyTo(awaited);
    if (!expected && (awaited == Request::consumeOk || awaited == Request::qosOkAfterConsume)) {
      // The registration goes, unless a cancel ended it already: a
      // subscription ends once.
      const uint32_t number = channel.registered;
      if (std::erase_if(channel.subscriptions, [&](const Subscription& s) { return s.number == number; })) {
        events_.push_back(SubscriptionEnded{number, false});
      }
    }
    reply(id, expected ? Status(Done{}) : Status(unexpectedReplyError()));
  }
}

void Session::handleHeader(ChannelState& channel, std::string_view payload) {
  if (!channel.content.move<ContentEvent::header>()) return;  // no basic.deliver before it: dropped
  auto bodySize = checkContentHeader(payload);
  if (!bodySize.ok()) return endConnection(transportError(bodySize.failure().text));
  if (bodySize.value() > bodyMax) return endConnection(transportError(frameError().text()));
  channel.pending->header.assign(payload);
  channel.bodySize = bodySize.value();
  channel.pending->body.reserve(static_cast<size_t>(std::min(channel.bodySize, reserveMax)));
  if (channel.bodySize == 0) deliver(channel);
}

void Session::handleBody(ChannelState& channel, std::string_view payload) {
  if (!channel.content.move<ContentEvent::body>()) return;  // no header before it: dropped
  std::string& body = channel.pending->body;
  if (payload.size() > channel.bodySize - body.size()) {
    return endConnection(transportError(frameError().text()));
  }
  body.append(payload);
  if (body.size() == channel.bodySize) deliver(channel);
}

void Session::deliver(ChannelState& channel) {
  channel.content.take<ContentEvent::complete>();
  // Deliveries for a cancelled or unknown consumer tag are dropped.
  auto& subscriptions = channel.subscriptions;
  auto it = findSubscription(subscriptions, channel.pending->consumerTag);
  if (it != subscriptions.end()) {
    events_.push_back(Delivered{it->number, std::move(channel.pending)});
  } else {
    records_.giveBack(std::move(channel.pending));
  }
}

void Session::handleUnopenedChannel(uint16_t id, MethodKind method, Time now) {
  if (method == kind<ChannelClose>) {
    send(id, ChannelCloseOk{}, now);
  } else if (method != kind<ChannelCloseOk>) {
    protocolError(notOpenError(), now);
  }
}

void Session::endChannel(uint16_t id, std::optional<ErrorRecord> cause) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  ChannelState& channel = it->second;
  if (channel.request.stage() != Request::none) {
    reply(id, cause ? Status(*cause) : Status(notOpenError()));
  }
  // What the subscriptions hold is dropped, neither handed over nor acknowledged.
  for (const Subscription& subscription : channel.subscriptions) {
    events_.push_back(SubscriptionEnded{subscription.number, false});
  }
  if (channel.content.stage() != Content::none) records_.giveBack(std::move(channel.pending));
  channels_.erase(it);
}

}  // namespace amqp
