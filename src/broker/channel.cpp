#include "broker/channel.hpp"

#include <algorithm>

#include "broker/codec/content.hpp"
#include "broker/connection.hpp"

namespace broker {
namespace {

constexpr size_t shortStringMax = 255;
// A body's declared size is the broker's word; memory grows past this only
// as the bytes arrive.
constexpr uint64_t reserveMax = 64u << 20;

}  // namespace

Status Channel::open() { return call<ChannelOpenOk>(ChannelOpen{}); }

Status Channel::qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global) {
  BasicQos request;
  request.prefetchCount = prefetchCount;
  request.prefetchSize = prefetchSize;
  request.global = global;
  return call<BasicQosOk>(request);
}

template <typename Reply>
Status Channel::call(const Method& request) {
  replies_.expect();
  if (Status sent = connection_.sendMethod(id_, request, &closed_); !sent.ok()) return sent;
  auto reply = replies_.wait();
  if (!reply.ok()) return reply.failure();
  if (!std::holds_alternative<Reply>(reply.value())) return unexpectedReplyError();
  return Done{};
}

Result<DeliveryQueue*> Channel::consume(const std::string& queue, const std::string& consumerTag,
                                        bool noAck, bool exclusive, bool noLocal, bool noWait,
                                        const FieldTable& arguments) {
  for (const std::string* name : {&queue, &consumerTag}) {
    if (name->size() > shortStringMax) {
      return Failure((name == &queue ? "queue name" : "consumer tag") + std::string(" is ") +
                     std::to_string(name->size()) + " bytes long; at most " +
                     std::to_string(shortStringMax) + " fit in an AMQP short string");
    }
  }
  DeliveryQueue* deliveries;
  {
    std::lock_guard guard(subscriptionsLock_);
    auto& slot = subscriptions_[consumerTag];
    if (slot) retired_.push_back(std::move(slot));
    slot = std::make_unique<DeliveryQueue>();
    deliveries = slot.get();
    if (closed_.load()) deliveries->shutdown();
  }

  BasicConsume request;
  request.queue = queue;
  request.consumerTag = consumerTag;
  request.noLocal = noLocal;
  request.noAck = noAck;
  request.exclusive = exclusive;
  request.noWait = noWait;
  request.arguments = arguments;
  Status consumed = call<BasicConsumeOk>(request);
  if (!consumed.ok()) {
    std::lock_guard guard(subscriptionsLock_);
    deliveries->shutdown();
    auto it = subscriptions_.find(consumerTag);
    if (it != subscriptions_.end() && it->second.get() == deliveries) {
      retired_.push_back(std::move(it->second));
      subscriptions_.erase(it);
    }
    return consumed.failure();
  }
  return deliveries;
}

Status Channel::ack(uint64_t deliveryTag, bool multiple) {
  BasicAck request;
  request.deliveryTag = deliveryTag;
  request.multiple = multiple;
  return connection_.sendMethod(id_, request, &closed_);
}

void Channel::handleMethod(Method&& method) {
  if (content_ != Content::none) {
    // A method cuts short the content in progress; its delivery is dropped.
    content_ = Content::none;
    pending_.reset();
  }
  if (auto* close = std::get_if<ChannelClose>(&method)) {
    connection_.answerChannelClose(*this, brokerError(close->replyCode, close->replyText));
  } else if (auto* deliver = std::get_if<BasicDeliver>(&method)) {
    {
      std::lock_guard guard(subscriptionsLock_);
      auto it = subscriptions_.find(deliver->consumerTag);
      if (it != subscriptions_.end()) it->second->reuse(pending_);
    }
    pending_.channel = this;
    pending_.consumerTag = std::move(deliver->consumerTag);
    pending_.deliveryTag = deliver->deliveryTag;
    pending_.redelivered = deliver->redelivered;
    pending_.exchange = std::move(deliver->exchange);
    pending_.routingKey = std::move(deliver->routingKey);
    content_ = Content::header;
  } else if (auto* cancel = std::get_if<BasicCancel>(&method)) {
    std::lock_guard guard(subscriptionsLock_);
    auto it = subscriptions_.find(cancel->consumerTag);
    if (it != subscriptions_.end()) {
      it->second->cancel();
      retired_.push_back(std::move(it->second));
      subscriptions_.erase(it);
    }
  } else if (auto* flow = std::get_if<ChannelFlow>(&method)) {
    ChannelFlowOk answer;
    answer.active = flow->active;
    connection_.sendMethod(id_, answer, &closed_);
  } else {
    replies_.offer(std::move(method));
  }
}

void Channel::handleHeader(std::string_view payload) {
  if (content_ != Content::header) return;
  HeaderParse parsed = parseContentHeader(payload);
  if (!parsed.ok) {
    connection_.end(transportError(parsed.fault));
    return;
  }
  pending_.properties = std::move(parsed.header.properties);
  bodySize_ = parsed.header.bodySize;
  pending_.body.reserve(static_cast<size_t>(std::min(bodySize_, reserveMax)));
  content_ = Content::body;
  if (bodySize_ == 0) deliver();
}

void Channel::handleBody(std::string_view payload) {
  if (content_ != Content::body) return;
  if (payload.size() > bodySize_ - pending_.body.size()) {
    connection_.end(transportError(frameError().text()));
    return;
  }
  pending_.body.append(payload);
  if (pending_.body.size() == bodySize_) deliver();
}

void Channel::deliver() {
  content_ = Content::none;
  std::lock_guard guard(subscriptionsLock_);
  auto it = subscriptions_.find(pending_.consumerTag);
  // Deliveries for a cancelled or unknown consumer tag are dropped.
  if (it != subscriptions_.end()) {
    it->second->push(pending_);
  } else {
    pending_.reset();
  }
}

void Channel::end(std::optional<ErrorRecord> cause) {
  if (ended_.exchange(true)) return;
  closed_.store(true);
  replies_.end(std::move(cause));
  std::lock_guard guard(subscriptionsLock_);
  for (auto& [tag, deliveries] : subscriptions_) deliveries->shutdown();
  for (auto& deliveries : retired_) deliveries->shutdown();
}

}  // namespace broker
