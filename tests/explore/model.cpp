/*
 * Predicts, one letter at a time, which events a session must report while it is fed broker
 * frames, program requests, write results and clock moves. playing() comes first, because it
 * clears the expected list and names the letter whose events fire() checks. Each input then fires
 * its lifecycle events, changes the stage through moveTo(), and appends replies, deliveries and
 * endings in the order they must appear. Failures meet in end() or abandon(), after which the
 * model is silent and most inputs change nothing. digest() writes the state as bytes with times
 * relative to now, so equal situations reached at different moments compare equal.
 */
#include "model.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "amqp/codec/methods.hpp"
#include "quote/quote.hpp"
#include "support/lifecycle.hpp"

namespace explore {
namespace {

using amqp::kind;
using amqp::channel::Content;
using amqp::channel::Request;

// Also the fallback answer when a request is still waiting and the connection ends without a
// cause.
const Outcome notOpen = Outcome::record(504, "channel/connection is not open");
const Outcome mechanism = Outcome::record(403, "SASL could not negotiate a shared mechanism");
const Outcome credentials = Outcome::record(403, "username or password not allowed");
const Outcome vhost = Outcome::record(403, "no access to this vhost");
const Outcome unexpectedReply = Outcome::record(503, "unexpected command received");
const Outcome unexpectedFrame = Outcome::record(505, "unexpected frame received");
// A frame the codec refuses: its own words.
const Outcome brokenFrame = Outcome::record(501, "*");
const Outcome timedOut = Outcome::record(501, "read tcp broker:5672: i/o timeout");

// Close, blocked and unblocked never get here: connectionMethod() handles them first. Whatever
// else is not listed counts as otherMethod.
Event replyEvent(amqp::MethodKind method) {
  if (method == kind<amqp::ConnectionStart>) return Event::start;
  if (method == kind<amqp::ConnectionTune>) return Event::tune;
  if (method == kind<amqp::ConnectionOpenOk>) return Event::openOk;
  if (method == kind<amqp::ConnectionCloseOk>) return Event::closeOk;
  return Event::otherMethod;
}

// Both qos states expect the same method. The 0 for none is not compared with a frame, since
// channelMethod() asks only while a request is pending.
amqp::MethodKind replyTo(Request request) {
  switch (request) {
    case Request::openOk: return kind<amqp::ChannelOpenOk>;
    case Request::qosOk:
    case Request::qosOkAfterConsume: return kind<amqp::BasicQosOk>;
    case Request::consumeOk: return kind<amqp::BasicConsumeOk>;
    case Request::none: break;
  }
  return 0;
}

bool handshake(Stage stage) {
  return stage == Stage::awaitingStart || stage == Stage::awaitingTune || stage == Stage::awaitingOpenOk;
}

// Each number takes a fixed eight bytes, so neighbouring values in the digest cannot run into each
// other.
void put(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

}  // namespace

std::string Outcome::text() const {
  if (ok) return "ok";
  if (code == 0) return reason;
  // A "*" prints as (any) because the codec words that reason, and the text is not known here.
  return "Exception (" + std::to_string(code) + ") Reason: " +
         (reason == "*" ? std::string("(any)") : quote::quote(reason));
}

std::string Expected::describe() const {
  const std::string on = " on channel " + std::to_string(channel);
  switch (kind) {
    case Kind::replied: return "Replied" + on + ": " + status.text();
    case Kind::delivered:
      return "Delivered" + on + " to subscription " + std::to_string(subscription) + ": tag " +
             std::to_string(tag) + " body \"" + body + "\"";
    case Kind::subscriptionEnded:
      return "SubscriptionEnded" + on + ": subscription " + std::to_string(subscription) +
             (cancelled ? " cancelled" : " with its channel");
    case Kind::connectionEnded:
      return "ConnectionEnded: " + (status.ok ? std::string("no cause") : status.text());
  }
  return "?";
}

// The expected list and the dropped-output flag belong to one letter, so they start afresh here;
// the connection's own state carries over.
void Model::playing(Letter letter, std::set<std::string>* coverage) {
  letter_ = letter;
  droppedOutput_ = false;
  expected_.clear();
  coverage_ = coverage;
}

// Call it before the stage changes: the coverage pair is built from the stage in which the event
// arrived. An event missing from the letter's list aborts the run, with or without coverage.
void Model::fire(Event event) {
  const auto& events = info(letter_).events;
  if (std::find(events.begin(), events.end(), event) == events.end()) {
    std::fprintf(stderr, "explore: the letter \"%s\" fired %s, not in its list\n",
                 std::string(info(letter_).name).c_str(), std::string(amqp::lifecycle::name(event)).c_str());
    std::abort();  // a fault of the alphabet's table
  }
  if (!coverage_) return;
  const auto* row = amqp::lifecycle::table.find(stage_, event);
  std::string pair = std::string(amqp::lifecycle::name(stage_)) + " + " + std::string(amqp::lifecycle::name(event));
  if (row) {
    coverage_->insert("row: " + pair + " -> " + std::string(amqp::lifecycle::name(row->to)));
  } else {
    coverage_->insert("refused: " + pair);
  }
}

void Model::noteStages() {
  if (!coverage_) return;
  coverage_->insert("stage: " + std::string(amqp::lifecycle::name(stage_)));
  if (ch_.exists) {
    coverage_->insert("channel request: " + std::string(name(ch_.request)));
    coverage_->insert("channel content: " + std::string(name(ch_.content)));
  }
}

// Every stage change goes through here, so no stage is missed in the coverage.
void Model::moveTo(Stage stage) {
  stage_ = stage;
  noteStages();
}

bool Model::closeSent() const {
  return stage_ == Stage::closing || stage_ == Stage::closingOnError || stage_ == Stage::closingOnErrorAwaited;
}

// A close sent during the handshake does not end the step it interrupted. After a protocol error
// in awaitingTune the stage is closingOnErrorAwaited, yet this still gives awaitingTune, and end()
// picks the connect's answer from it.
std::optional<Stage> Model::handshakeStep() const {
  if (handshake(stage_)) return stage_;
  if (closeSent() && handshake(closedFrom_)) return closedFrom_;
  return std::nullopt;
}

// Heartbeats count from the moment tune has set the interval, and go on while our own close waits
// for its answer.
bool Model::beating() const {
  const Stage at = closeSent() ? closedFrom_ : stage_;
  return at == Stage::awaitingOpenOk || at == Stage::open;
}

bool Model::waits(uint16_t channel) const {
  if (channel == 0) return waits0_;
  return ch_.exists && ch_.request != Request::none;
}

std::optional<uint64_t> Model::nextAck() const {
  if (unacked_.empty()) return std::nullopt;
  return unacked_.front();
}

bool Model::ackable(uint64_t tag) const {
  return std::find(unacked_.begin(), unacked_.end(), tag) != unacked_.end();
}

Model::Ms Model::limit(bool outputWaits) const {
  if (silent() || stage_ == Stage::idle) return never;
  Ms at = readDeadline_;
  // The handshake deadline matters separately only while output waits, matching the test in
  // advance().
  if (outputWaits && handshakeStep()) at = std::min(at, handshakeDeadline_);
  return at;
}

// Before tune the deadline from connect() stands. Afterwards a read allows three intervals: with
// an interval of 10, a read at 5000 gives 35000. Until the connection opens, that is capped by the
// handshake deadline, so a connect at 0 keeps it at 30000.
void Model::renew(Ms now) {
  if (!beating()) return;
  readDeadline_ = now + 3 * intervalMs();
  if (handshakeStep()) readDeadline_ = std::min(readDeadline_, handshakeDeadline_);
}

void Model::reply(uint16_t channel, Outcome status) {
  Expected e;
  e.kind = Expected::Kind::replied;
  e.channel = channel;
  e.status = std::move(status);
  expected_.push_back(std::move(e));
}

// --- The connect step and the broker's bytes.

void Model::connect(bool longVhost, Ms now) {
  now_ = now;
  fire(Event::connectStep);
  // The event is fired first, so a connect step in any other stage is still recorded in the
  // coverage, though it changes nothing.
  if (stage_ != Stage::idle) return;
  noteStages();  // idle
  longVhost_ = longVhost;
  waits0_ = true;
  handshakeDeadline_ = readDeadline_ = now + 30000;
  moveTo(Stage::awaitingStart);
}

void Model::read(const std::vector<BrokerFrame>& frames, Ms now) {
  now_ = now;
  if (silent()) return;
  for (const BrokerFrame& f : frames) {
    // Counted before the silence check, so deliveries behind the frame that ended the connection
    // still use up their tags. A tag of 0 leaves the counter alone.
    if (f.tag) nextTag_ = f.tag + 1;  // the broker counts what it sends
    if (silent()) break;
    frame(f, now);
  }
  // Runs once for the whole read, after its frames, so a tune in this read already sets the new
  // deadline. If a frame ended the connection, beating() is false and nothing is renewed.
  renew(now);
  noteStages();
}

void Model::frame(const BrokerFrame& f, Ms now) {
  using Type = BrokerFrame::Type;
  switch (f.type) {
    case Type::heartbeat: return;
    case Type::malformed:
      fire(Event::failure);
      return end(brokenFrame);
    case Type::method:
      if (f.channel == 0) {
        // Checked before the stage is looked at, so a broken field ends the connection even while
        // our own close is out.
        if (f.fieldFault) {
          fire(Event::failure);
          return end(brokenFrame);
        }
        return connectionMethod(f, now);
      }
      // Once our own close is out, the channels' frames are dropped unread.
      if (closeSent()) return;
      if (f.channel == 1 && ch_.exists) return channelMethod(f);
      return unopened(f.method);
    case Type::header:
    case Type::body:
      // The event fires even after our own close; protocolError() then leaves the stage as it is.
      if (f.channel == 0) return protocolError(unexpectedFrame.code, unexpectedFrame.reason);
      // Content for a channel that is not open is ignored, whereas a method there goes to
      // unopened() and can raise error 504.
      if (closeSent() || f.channel != 1 || !ch_.exists) return;  // dropped
      return contentFrame(f);
  }
}

void Model::connectionMethod(const BrokerFrame& f, Ms now) {
  if (f.method == kind<amqp::ConnectionClose>) {
    fire(Event::close);
    // No answer is passed, so a waiting connect gets one from its handshake step: credentials in
    // awaitingTune, vhost in awaitingOpenOk, and the 320 record itself in awaitingStart.
    return end(Outcome::record(320, "bye"));
  }
  if (f.method == kind<amqp::ConnectionBlocked> || f.method == kind<amqp::ConnectionUnblocked>) return;
  const Event event = replyEvent(f.method);
  fire(event);
  switch (stage_) {
    case Stage::awaitingStart:
      if (event != Event::start) return abandon(unexpectedReply);
      // The move comes before the refusal, so the refusal is recorded against awaitingTune.
      moveTo(Stage::awaitingTune);
      if (!f.plain) {
        fire(Event::refusal);
        abandon(mechanism);
      }
      return;
    case Stage::awaitingTune:
      if (event != Event::tune) return abandon(credentials);
      variant_ = f.heartbeat == 0 ? 2 : 1;
      // The interval is in seconds, at most 10: a heartbeat of 60 gives 10, a heartbeat of 4 gives
      // 4, and 0 falls back to 10.
      interval_ = f.heartbeat == 0 ? 10 : std::min<int64_t>(10, f.heartbeat);
      nextTick_ = now + intervalMs();
      lastWrite_ = now;
      moveTo(Stage::awaitingOpenOk);
      if (longVhost_) {
        fire(Event::refusal);
        abandon(vhost);
      }
      return;
    case Stage::awaitingOpenOk:
      if (event != Event::openOk) return abandon(vhost);
      waits0_ = false;
      reply(0, Outcome::done());
      return moveTo(Stage::open);
    case Stage::closing:
      // Whatever reply comes, the connection ends without a cause; only the closing step's answer
      // tells close-ok from another method.
      return end(std::nullopt, event == Event::closeOk ? Outcome::done() : unexpectedReply);
    case Stage::closingOnError:
    case Stage::closingOnErrorAwaited:
      // end() puts the stored close error in as the cause, so none is passed here.
      if (event == Event::closeOk) end(std::nullopt);
      return;  // anything else answers no request
    default: return;  // open: it answers no request
  }
}

void Model::channelMethod(const BrokerFrame& f) {
  // A method cuts short the content in progress.
  if (ch_.content != Content::none) ch_.content = Content::none;
  if (f.method == kind<amqp::ChannelClose>) {
    endChannel(Outcome::record(406, "PRECONDITION_FAILED"));
  } else if (f.method == kind<amqp::BasicDeliver>) {
    ch_.content = Content::awaitingHeader;
    // The tag is held until the body is complete, because the delivery is expected only then.
    ch_.tag = f.tag;
    ch_.declared = 0;
    ch_.body.clear();
  } else if (f.method == kind<amqp::BasicCancel>) {
    if (ch_.subscription) {
      expected_.push_back({Expected::Kind::subscriptionEnded, 1, {}, *ch_.subscription, true, 0, ""});
      // The registration stays set, so a consume still pending can get its reply. The comparison
      // with the registration below then keeps the subscription from ending twice.
      ch_.subscription.reset();
    }
  } else if (f.method == kind<amqp::ChannelFlow>) {
    // flow-ok goes out; nothing else changes
  } else if (ch_.request != Request::none) {
    // Any other method is taken as the answer to the pending request, right or wrong. A qos-ok
    // while consume-ok is awaited gives SubscriptionEnded first, then a Replied with 503.
    const bool right = f.method == replyTo(ch_.request);
    if (!right && ch_.registered && ch_.subscription == ch_.registered) {
      // The registration goes with the wrong reply; a subscription ends once.
      expected_.push_back({Expected::Kind::subscriptionEnded, 1, {}, *ch_.registered, false, 0, ""});
      ch_.subscription.reset();
    }
    ch_.registered.reset();
    ch_.request = Request::none;
    reply(1, right ? Outcome::done() : unexpectedReply);
  }
  noteStages();
}

void Model::contentFrame(const BrokerFrame& f) {
  if (f.type == BrokerFrame::Type::header) {
    if (ch_.content != Content::awaitingHeader) return;  // dropped
    ch_.content = Content::awaitingBody;
    ch_.declared = f.declared;
    noteStages();
    return;
  }
  if (ch_.content != Content::awaitingBody) return;  // dropped
  // The body never outgrows the declared size, so the subtraction cannot wrap. With 5 declared and
  // 3 received, 2 remain: a frame of 3 bytes ends the connection, one of 2 completes the message.
  if (f.body.size() > ch_.declared - ch_.body.size()) {
    fire(Event::failure);
    return end(brokenFrame);
  }
  ch_.body += f.body;
  if (ch_.body.size() < ch_.declared) return;
  ch_.content = Content::none;
  // Without a live subscription, for instance after a cancel, the finished message produces no
  // event.
  if (ch_.subscription) {
    expected_.push_back({Expected::Kind::delivered, 1, {}, *ch_.subscription, false, ch_.tag, ch_.body});
  }
}

void Model::unopened(amqp::MethodKind method) {
  // channel.close is answered with close-ok; channel.close-ok is dropped.
  if (method == kind<amqp::ChannelClose> || method == kind<amqp::ChannelCloseOk>) return;
  protocolError(notOpen.code, notOpen.reason);
}

// In the handshake the connect is still waiting, hence the awaited stage; from open nobody waits
// until closeStep() asks.
void Model::protocolError(int code, std::string reason) {
  fire(Event::protocolError);
  Stage to;
  if (stage_ == Stage::open) {
    to = Stage::closingOnError;
  } else if (handshake(stage_)) {
    to = Stage::closingOnErrorAwaited;
  } else {
    return;  // a close of ours is out already, or none may go
  }
  // Must be saved before moveTo() overwrites the stage: handshakeStep() and beating() depend on it
  // while the close is out.
  closedFrom_ = stage_;
  closeError_ = Outcome::record(code, std::move(reason));
  // Deliveries not yet taken go with the close.
  std::erase_if(expected_, [](const Expected& e) { return e.kind == Expected::Kind::delivered; });
  moveTo(to);
}

// Gives the connect its answer and falls silent without a ConnectionEnded event, unlike end().
void Model::abandon(Outcome answer) {
  waits0_ = false;
  reply(0, std::move(answer));
  moveTo(Stage::givenUp);
}

// Events come in a fixed order: the reply on channel 0, the channel's own endings, then
// ConnectionEnded. An explicit answer wins, then the handshake step's, then the cause, then
// not-open. An end of stream in awaitingTune thus replies with the credentials error, while
// ConnectionEnded carries 501 "EOF".
void Model::end(std::optional<Outcome> cause, std::optional<Outcome> answer) {
  if (silent()) return;
  if (stage_ == Stage::closingOnError || stage_ == Stage::closingOnErrorAwaited) cause = closeError_;
  if (waits0_) {
    if (!answer) {
      // Needs the old stage, so it must run before the move to ended.
      const auto step = handshakeStep();
      if (step == Stage::awaitingTune) answer = credentials;
      if (step == Stage::awaitingOpenOk) answer = vhost;
    }
    reply(0, answer ? *answer : cause ? *cause : notOpen);
    waits0_ = false;
  }
  if (ch_.exists) endChannel(cause);
  Expected ended;
  ended.kind = Expected::Kind::connectionEnded;
  ended.status = cause ? *cause : Outcome::done();
  expected_.push_back(std::move(ended));
  moveTo(Stage::ended);
}

// The pending request is answered before its subscription ends, the reverse of the order after a
// wrong reply. The reset channel no longer exists, so later methods on it are treated as unopened.
void Model::endChannel(std::optional<Outcome> cause) {
  if (ch_.request != Request::none) reply(1, cause ? *cause : notOpen);
  if (ch_.subscription) {
    expected_.push_back({Expected::Kind::subscriptionEnded, 1, {}, *ch_.subscription, false, 0, ""});
  }
  ch_ = ChannelModel{};
}

void Model::endOfStream() {
  if (silent()) return;
  fire(Event::failure);
  end(Outcome::record(501, "EOF"));
}

// --- The program's requests.

bool Model::openChannel() {
  if (stage_ != Stage::open || ch_.exists) return false;
  ch_ = ChannelModel{};
  ch_.exists = true;
  ch_.request = Request::openOk;
  noteStages();
  return true;
}

bool Model::qos() {
  if (stage_ != Stage::open || !ch_.exists) return false;
  // A qos made while a consume is unanswered keeps that fact in its own state, and further ones
  // preserve it.
  const bool afterConsume = ch_.request == Request::consumeOk || ch_.request == Request::qosOkAfterConsume;
  ch_.request = afterConsume ? Request::qosOkAfterConsume : Request::qosOk;
  noteStages();
  return true;
}

bool Model::consume() {
  if (stage_ != Stage::open || !ch_.exists) return false;
  // A tag used again ends the subscription it named.
  if (ch_.subscription) {
    expected_.push_back({Expected::Kind::subscriptionEnded, 1, {}, *ch_.subscription, false, 0, ""});
  }
  // Numbers start at 0 and are not reused. Both fields get the same one, which lets a wrong reply
  // recognise the subscription it must end.
  ch_.subscription = ch_.registered = subscriptionsMade_++;
  ch_.request = Request::consumeOk;
  noteStages();
  return true;
}

bool Model::ack() {
  // The program asks once for each tag, whatever the answer.
  if (!unacked_.empty()) unacked_.erase(unacked_.begin());
  return stage_ == Stage::open && ch_.exists;
}

// From open it starts a clean close. If an error close is already out, it only begins waiting, and
// the step is later answered with that stored error.
bool Model::closeStep() {
  fire(Event::closingStep);
  if (stage_ == Stage::open) {
    closedFrom_ = Stage::open;
    closeError_.reset();
    waits0_ = true;
    moveTo(Stage::closing);
    return true;
  }
  if (stage_ == Stage::closingOnError) {
    waits0_ = true;
    moveTo(Stage::closingOnErrorAwaited);
    return true;
  }
  return false;
}

// --- The transport and the clock.

void Model::sent(size_t n) { writeLeft_ -= std::min(n, writeLeft_); }

void Model::writeFailed(const std::string& reason) {
  if (silent()) return;
  droppedOutput_ = true;
  fire(Event::failure);
  const auto step = handshakeStep();
  std::optional<Outcome> answer;
  // The protocol header's or tune-ok's own write fails with its own text.
  if (writeLeft_ > 0 && (step == Stage::awaitingStart || step == Stage::awaitingOpenOk)) {
    answer = Outcome::plain(reason);
  }
  writeLeft_ = 0;
  end(Outcome::record(501, reason), answer);
}

void Model::advance(Ms now, bool outputWaits) {
  now_ = now;
  if (silent()) return;
  // Tested first, so when both deadlines have passed the read timeout is the one reported.
  if (now >= readDeadline_) {
    fire(Event::failure);
    return end(timedOut);
  }
  if (outputWaits && handshakeStep() && now >= handshakeDeadline_) {
    return writeFailed("write tcp broker:5672: i/o timeout");
  }
  // Ticks keep their rhythm and skip missed ones: with a tick due at 10000, an interval of 10000
  // and now at 25000, the next is 30000.
  if (beating() && now >= nextTick_) {
    while (nextTick_ <= now) nextTick_ += intervalMs();
  }
}

void Model::digest(std::string& out, Ms now) const {
  out.push_back(static_cast<char>(stage_));
  if (silent()) return;  // it reads nothing and sends nothing more
  out.push_back(static_cast<char>(closeSent() ? closedFrom_ : Stage::idle));
  put(out, closeError_ ? closeError_->code : -1);
  out.push_back(static_cast<char>(waits0_));
  // The long vhost matters only during the handshake; writing it later would split states that
  // behave alike.
  out.push_back(static_cast<char>(handshake(stage_) && longVhost_));
  out.push_back(static_cast<char>(variant_));
  // A deadline of 30000 seen at 12000 becomes 18000. never stays as it is, since subtracting from
  // it would make it depend on the clock.
  const auto rel = [&](Ms at) { return at == never ? never : at - now; };
  if (handshakeStep()) {
    put(out, rel(handshakeDeadline_));
    put(out, static_cast<int64_t>(writeLeft_));
  }
  put(out, rel(readDeadline_));
  if (beating()) {
    put(out, rel(nextTick_));
    // Past an interval, how long ago the last frame went out changes nothing.
    put(out, std::min(nextTick_ - lastWrite_, intervalMs()));
  }
  out.push_back(static_cast<char>(ch_.exists));
  if (ch_.exists) {
    out.push_back(static_cast<char>(ch_.request));
    // The common type here is uint32_t, so an absent number is written as 4294967295, not as -1.
    put(out, ch_.registered ? *ch_.registered : -1);
    put(out, ch_.subscription ? *ch_.subscription : -1);
    out.push_back(static_cast<char>(ch_.content));
    if (ch_.content != Content::none) {
      put(out, static_cast<int64_t>(ch_.tag));
      put(out, static_cast<int64_t>(ch_.declared));
      out += ch_.body;
      out.push_back('\0');
    }
  }
  put(out, subscriptionsMade_);
  put(out, static_cast<int64_t>(nextTag_));
  // The count goes ahead of the tags, so the length of the list is part of the digest.
  put(out, static_cast<int64_t>(unacked_.size()));
  for (uint64_t tag : unacked_) put(out, static_cast<int64_t>(tag));
}

}  // namespace explore
