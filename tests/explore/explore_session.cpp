// Every order of events up to a bound, not a sample: the real Session is
// driven from its start through every sequence of letters of an alphabet
// (alphabet.hpp: the broker's frames, the program's requests, the transport
// and the clock), breadth first, to a depth bound. After every letter it
// checks what must always hold; at the end of every path it runs the clock
// forward and checks what must eventually hold; and it reports which stages,
// lifecycle moves, error records and event kinds some path reached.
//
// Always:
// - the events agree with the explorer's model (model.hpp): each reply is
//   for a request waiting on its channel, with the status the model says;
//   the connection ends once and nothing follows its end; each subscription
//   ends once; a delivery is handed over whole, under its own tag, never
//   after our close or the end; silent() and ended() are the model's;
// - the output is a stream: what the driver has not taken stays, in order,
//   and a failed write leaves nothing; what is queued parses as frames (the
//   tests' own reader); after our own close, only close-ok (and heartbeats);
//   never a second close; an ack goes only as the program asked, for a tag it
//   was given and has not acknowledged (or for the one tag it was not given,
//   asked on purpose); nothing is queued after the end;
// - every wait has a finite wake-up, no later than the limit the model
//   names: 30 s from the start for the handshake, 3 heartbeat intervals
//   after the last byte read, the closing step's wait as any other;
// - bytesHeld() stays within a constant plus the largest frame fed.
// Eventually: the clock run forward from the path's end, every request is
// answered, and the session has ended (or is silent, or was never started).
//
// Merging. The session cannot be copied, and it is deterministic: a state is
// reached by replaying its path from a new Session. Two paths whose
// fingerprints match are one state, and only the first (the shortest) is
// explored further. The fingerprint is the model's state (model.cpp,
// Model::digest: the stage, why and from where our close went out, the
// request waiting on channel 0, the virtual host's length until it is sent,
// which tune came, the deadlines, the next tick and the last write relative
// to now, the channel's request, registration, subscription and delivery in
// progress, the subscriptions made, the next tag, the tags not acknowledged)
// with what the session shows: the output not yet taken, the wake-up
// relative to now, silent() and ended(), and the explorer's own record of
// what it saw (our close out, the end seen, the requests waiting, the
// subscriptions ended). Why two such states behave alike: every member of
// Session is fixed by them. The lifecycle's stage and closing record are the
// model's stage, closedFrom and close error, which the checks hold equal to
// what the session shows after every letter; channelMax, frameMax and the
// interval follow from which tune came; readDeadline_, nextTick_,
// lastWrite_ and handshakeDeadline_ are the model's times, and the session
// compares them only with each other and with now, so only their distances
// to now count (lastWrite_ only up to an interval before the next tick: past
// that every tick beats); out_ from outSent_ on is the output not taken, and
// handshakeWriteLeft_ is the model's; the input buffer is empty between
// letters (each feeds whole frames); the channel's stages, registration,
// subscription list and pending delivery are the model's channel;
// subscriptionsMade_ is the model's count; events_ is empty (the explorer
// takes every event after each letter). What is left out changes no
// behaviour: the delivery pool's spare records (only their memory, which the
// memory check bounds on every path), the absolute times, the bytes taken
// already. A silent session reads nothing and sends nothing more, so there
// only the stage and the output left count. Fingerprints are 128-bit hashes
// of that canonical digest.
//
// That argument holds for a session that agrees with the model, which is
// what the checks ask of it. A session that departs from the model in what
// it does not show (a delivery it keeps where the model dropped it) merges
// with the state the model names, and its departure is found only on a path
// that shows it before a merge. Letters that carry several frames in one read
// (a header and its body, a wrong reply and open-ok) make such state show
// within one letter.
//
// A counterexample prints its path, shortest first (breadth first), as a
// row of session_test's PathsTheExplorerFound. EXPLORE_DEPTH sets the bound,
// EXPLORE_JOBS the threads; --reached FILE checks the committed list of what
// the CI bound reaches (EXPLORE_UPDATE=1 rewrites it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "alphabet.hpp"
#include "amqp/codec/frame.hpp"
#include "amqp/error.hpp"
#include "amqp/session.hpp"
#include "model.hpp"
#include "support/codec.hpp"
#include "support/lifecycle.hpp"
#include "support/session.hpp"

using namespace explore;
using namespace std::chrono_literals;

namespace {

using Ms = Model::Ms;
using amqp::kind;

// The reserved body room (1 MiB for the delivery in progress and for each of
// the pool's four spares), the reader's 256 KiB and what the records and the
// output hold besides.
constexpr size_t memoryConstant = 8u << 20;
constexpr const char* writeError = "write tcp broker:5672: broken pipe";

const amqp::Time origin = amqp::Time{} + 1h;  // session_test's Harness starts there too

std::string statusText(const amqp::Status& s) {
  return s.ok() ? "ok" : s.failure().text();
}

// The named error records, by their text.
std::string recordName(const amqp::Failure& failure) {
  const auto* r = std::get_if<amqp::ErrorRecord>(&failure.value);
  if (!r) return "plain failure";
  if (r->server) return "broker error";
  const std::pair<amqp::ErrorRecord, const char*> named[] = {
      {amqp::notOpenError(), "not-open error"},
      {amqp::channelExhaustedError(), "channel-exhausted error"},
      {amqp::mechanismError(), "mechanism error"},
      {amqp::credentialsError(), "credentials error"},
      {amqp::vhostError(), "virtual-host error"},
      {amqp::unexpectedReplyError(), "unexpected-reply error"},
      {amqp::unexpectedFrameError(), "unexpected-frame error"},
  };
  for (const auto& [record, name] : named) {
    if (r->code == record.code && r->reason == record.reason) return name;
  }
  for (const auto& [record, name] :
       {std::pair{amqp::frameError(), "transport error: frame error"},
        std::pair{amqp::fieldSyntaxError(), "transport error: field-syntax error"}}) {
    if (r->code == 501 && r->reason == record.text()) return name;
  }
  return r->code == 501 ? "transport error" : "other record " + std::to_string(r->code);
}

std::vector<std::string> allRecords() {
  return {"not-open error", "channel-exhausted error", "mechanism error", "credentials error",
          "virtual-host error", "unexpected-reply error", "unexpected-frame error", "broker error",
          "transport error", "transport error: frame error", "transport error: field-syntax error",
          "plain failure"};
}

Outcome outcomeOf(const amqp::Status& s) {
  if (s.ok()) return Outcome::done();
  const auto* r = std::get_if<amqp::ErrorRecord>(&s.failure().value);
  if (!r) return Outcome::plain(s.failure().text());
  return Outcome::record(r->code, r->reason);
}

bool matches(const Outcome& want, const Outcome& got) {
  if (want.reason == "*") return !got.ok && got.code == want.code;
  return want == got;
}
bool matches(const Expected& want, const Expected& got) {
  Expected w = want;
  if (!matches(want.status, got.status)) return false;
  w.status = got.status;
  return w == got;
}

// One replay of a path, with everything the checks keep.
class Run {
 public:
  // What the step did that a printed row needs.
  struct Step {
    Letter letter;
    uint64_t tag = 0;
    Ms advanced = 0;
  };

  // Plays `letter`: false when it does not apply here (no transition).
  bool play(Letter letter, std::set<std::string>* coverage);
  bool failed() const { return violation_.has_value(); }
  const std::string& violation() const { return *violation_; }
  const std::vector<Step>& steps() const { return steps_; }
  void fingerprint(std::string& out) const;
  // Runs the clock forward, then checks what must eventually hold.
  void eventually(std::set<std::string>* coverage);

 private:
  bool enabled(Letter letter) const;
  void fail(std::string what) {
    if (!violation_) violation_ = std::move(what);
  }
  void refusalAgrees(const char* request, bool modelTakes, const amqp::Status& got);
  void checkEvents(std::set<std::string>* coverage);
  void checkOutput(std::set<std::string>* coverage);
  void checkFrame(const amqp::Frame& frame, size_t endOffset);
  Ms wakeAt() const;

  amqp::Session session_{"broker:5672"};
  Model model_;
  Ms now_ = 0;
  std::string pending_;       // the output as the driver last saw it
  bool headerSeen_ = false;
  bool closeOut_ = false;     // our connection.close is queued
  int closes_ = 0;
  bool endSeen_ = false;
  bool endBefore_ = false;    // the end was seen before this letter
  int waiting_[2] = {0, 0};   // requests waiting on channels 0 and 1
  std::set<uint32_t> endedSubscriptions_;
  std::optional<uint64_t> ackAsked_;
  bool ackSent_ = false;
  size_t largestFrame_ = 0;
  std::vector<Step> steps_;
  std::optional<std::string> violation_;
};

Ms Run::wakeAt() const {
  const amqp::Time at = session_.wakeAt();
  if (at == amqp::Time::max()) return Model::never;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count();
}

bool Run::enabled(Letter letter) const {
  const LetterInfo& l = info(letter);
  if (model_.stage() == Stage::idle) return l.kind == Kind::connect;
  if (l.kind == Kind::connect) return false;  // the connect step runs once
  if (model_.silent()) {
    // Nothing more is read or sent: a few letters stand for the rest.
    switch (letter) {
      case Letter::close: case Letter::delivery: case Letter::contentOnZero: case Letter::endOfStream:
      case Letter::writeAll: case Letter::writeFail: case Letter::closeStep: case Letter::ackNext:
      case Letter::openChannel: break;
      default: return false;
    }
  }
  const bool output = !session_.output().empty();
  switch (letter) {
    // The program asks one request at a time on a channel.
    case Letter::openChannel: return !model_.channel().exists;
    case Letter::qos:
    case Letter::consume: return !model_.waits(1);
    case Letter::closeStep: return !model_.waits(0);
    case Letter::ackNext: return model_.nextAck().has_value();
    case Letter::writeAll:
    case Letter::writePart:
    case Letter::writeFail: return output;
    case Letter::wake: return wakeAt() != Model::never;
    case Letter::wait: return !model_.silent();
    default: return true;
  }
}

void Run::refusalAgrees(const char* request, bool modelTakes, const amqp::Status& got) {
  if (got.ok() != modelTakes) {
    fail(std::string(request) + ": the session " + (got.ok() ? "took it" : "refused it (" + statusText(got) + ")") +
         ", the model " + (modelTakes ? "takes it" : "refuses it"));
  } else if (!got.ok() && statusText(got) != amqp::Failure(amqp::notOpenError()).text()) {
    fail(std::string(request) + " refused with " + statusText(got) + ", not the not-open error");
  }
}

bool Run::play(Letter letter, std::set<std::string>* coverage) {
  if (!enabled(letter)) return false;
  Step step{letter};
  model_.playing(letter, coverage);
  endBefore_ = endSeen_;
  ackAsked_.reset();
  ackSent_ = false;
  const amqp::Time at = origin + std::chrono::milliseconds(now_);
  switch (info(letter).kind) {
    case Kind::connect: {
      const bool longVhost = letter == Letter::connectLongVhost;
      session_.start(amqp::Login{"kvol", "kvol", longVhost ? std::string(256, 'v') : "/"}, at + 30s);
      model_.connect(longVhost, now_);
      ++waiting_[0];
      break;
    }
    case Kind::broker: {
      step.tag = model_.nextTag();
      const std::string fed = bytesOf(letter, step.tag);
      largestFrame_ = std::max(largestFrame_, fed.size());
      amqp::test::feed(session_, fed, at);
      model_.read(frames(letter, step.tag), now_);
      break;
    }
    case Kind::request: {
      bool takes = false;
      switch (letter) {
        case Letter::openChannel: {
          auto got = session_.openChannel(at);
          takes = model_.openChannel();
          if (got.ok() != takes) {
            fail(std::string("open channel: the session ") + (got.ok() ? "opened one" : "refused") +
                 ", the model " + (takes ? "opens channel 1" : "refuses"));
          } else if (got.ok() && got.value() != 1) {
            fail("open channel: the session gave channel " + std::to_string(got.value()) + ", not 1");
          }
          break;
        }
        case Letter::qos: {
          takes = model_.qos();
          amqp::BasicQos request;
          request.prefetchCount = 3;
          refusalAgrees("qos", takes, session_.qos(1, request, at));
          break;
        }
        case Letter::consume: {
          amqp::BasicConsume request;
          request.queue = "q";
          request.consumerTag = "#";
          auto got = session_.consume(1, request, at);
          takes = model_.consume();
          if (got.ok() != takes) fail("consume: the session and the model disagree whether it is taken");
          break;
        }
        case Letter::ackNext:
        case Letter::ackStray: {
          step.tag = letter == Letter::ackNext ? *model_.nextAck() : strayTag;
          if (letter == Letter::ackNext && !model_.ackable(step.tag)) fail("the explorer acks a tag twice");
          const bool open = model_.ack();
          const amqp::Status got = session_.ack(1, step.tag, false, at);
          refusalAgrees("ack", open, got);
          if (got.ok()) ackAsked_ = step.tag;
          break;
        }
        case Letter::closeStep:
          takes = model_.closeStep();
          refusalAgrees("closing step", takes, session_.close(at));
          break;
        default: break;
      }
      if (takes && letter != Letter::ackNext && letter != Letter::ackStray) {
        ++waiting_[letter == Letter::closeStep ? 0 : 1];
      }
      break;
    }
    case Kind::transport:
      if (letter == Letter::endOfStream) {
        session_.endOfStream();
        model_.endOfStream();
      } else if (letter == Letter::writeFail) {
        session_.writeFailed(writeError);
        model_.writeFailed(writeError);
      } else {
        const size_t n = letter == Letter::writeAll ? pending_.size() : std::min(partWrite, pending_.size());
        session_.sent(n);
        model_.sent(n);
        pending_.erase(0, n);
      }
      break;
    case Kind::clock: {
      const Ms to = letter == Letter::wake ? std::max(now_, wakeAt()) : now_ + model_.intervalMs() / 2;
      step.advanced = to - now_;
      now_ = to;
      const bool outputWaits = !session_.output().empty();
      session_.advance(origin + std::chrono::milliseconds(now_));
      model_.advance(now_, outputWaits);
      break;
    }
  }
  steps_.push_back(step);
  checkEvents(coverage);
  checkOutput(coverage);
  if (session_.silent() != model_.silent() || session_.ended() != model_.ended()) {
    fail(std::string("the session is ") + (session_.ended() ? "ended" : session_.silent() ? "silent" : "live") +
         ", the model says " + std::string(amqp::lifecycle::name(model_.stage())));
  }
  if (!session_.silent() && model_.stage() != Stage::idle) {
    const Ms wake = wakeAt();
    const Ms limit = model_.limit(!session_.output().empty());
    if (wake == Model::never) fail("a wait with no wake-up");
    if (wake > limit) {
      fail("the wake-up is " + std::to_string(wake - now_) + " ms from now, past the limit " +
           std::to_string(limit - now_) + " ms from now");
    }
  }
  if (session_.bytesHeld() > memoryConstant + largestFrame_) {
    fail("bytesHeld() is " + std::to_string(session_.bytesHeld()) + ", over the constant and the largest frame");
  }
  return true;
}

void Run::checkEvents(std::set<std::string>* coverage) {
  std::vector<Expected> got;
  while (auto event = session_.nextEvent()) {
    Expected e;
    std::string kindName;
    if (endSeen_) fail("an event after the end of the connection");
    if (auto* r = std::get_if<amqp::Replied>(&*event)) {
      e.kind = Expected::Kind::replied;
      e.channel = r->channel;
      e.status = outcomeOf(r->status);
      if (r->channel > 1 || waiting_[r->channel] == 0) {
        fail("a reply on channel " + std::to_string(r->channel) + " with no request waiting");
      } else {
        --waiting_[r->channel];
      }
      kindName = r->status.ok() ? "Replied ok" : "Replied failure";
      if (coverage && !r->status.ok()) coverage->insert("error: " + recordName(r->status.failure()));
    } else if (auto* d = std::get_if<amqp::Delivered>(&*event)) {
      e.kind = Expected::Kind::delivered;
      e.channel = 1;  // the only channel the explorer's program opens
      e.subscription = d->subscription;
      e.tag = d->delivery->deliveryTag;
      e.body = d->delivery->body;
      if (closeOut_) fail("a delivery handed over after our own close");
      if (endedSubscriptions_.count(d->subscription)) fail("a delivery for a subscription that has ended");
      const bool whole = std::any_of(model_.expected().begin(), model_.expected().end(), [&](const Expected& x) {
        return x.kind == Expected::Kind::delivered && x.tag == e.tag && x.body == e.body;
      });
      if (!whole) fail("a delivery handed over that is not whole, or not under its own tag: " + e.describe());
      model_.handedOver(e.tag);
      session_.records().giveBack(std::move(d->delivery));
      kindName = "Delivered";
    } else if (auto* s = std::get_if<amqp::SubscriptionEnded>(&*event)) {
      e.kind = Expected::Kind::subscriptionEnded;
      e.channel = 1;
      e.subscription = s->subscription;
      e.cancelled = s->cancelled;
      if (!endedSubscriptions_.insert(s->subscription).second) {
        fail("subscription " + std::to_string(s->subscription) + " ended twice");
      }
      kindName = s->cancelled ? "SubscriptionEnded cancelled" : "SubscriptionEnded with its channel";
    } else {
      auto& c = std::get<amqp::ConnectionEnded>(*event);
      e.kind = Expected::Kind::connectionEnded;
      e.status = c.cause ? Outcome::record(c.cause->code, c.cause->reason) : Outcome::done();
      if (endSeen_) fail("the connection ended twice");
      endSeen_ = true;
      kindName = c.cause ? "ConnectionEnded with a cause" : "ConnectionEnded without a cause";
      if (coverage && c.cause) coverage->insert("error: " + recordName(amqp::Failure(*c.cause)));
    }
    if (coverage) coverage->insert("event: " + kindName);
    got.push_back(std::move(e));
  }
  const auto& want = model_.expected();
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = matches(want[i], got[i]);
  if (!same) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && matches(want[i], got[i])) ++i;
    std::string text = "the events are not the model's: the session gave " +
                       (i < got.size() ? got[i].describe() : "nothing more") + ", the model " +
                       (i < want.size() ? want[i].describe() : "nothing more") + "\n      session:";
    for (const auto& e : got) text += "\n        " + e.describe();
    text += "\n      model:";
    for (const auto& e : want) text += "\n        " + e.describe();
    fail(text);
  }
}

void Run::checkOutput(std::set<std::string>*) {
  const std::string_view out = session_.output();
  if (model_.droppedOutput()) {
    if (!out.empty()) fail("a failed write left " + std::to_string(out.size()) + " bytes to send");
    pending_.clear();
    return;
  }
  if (!out.starts_with(pending_)) {
    fail("the output changed under the driver: bytes not yet taken went, or bytes taken came back");
    pending_ = out;
    return;
  }
  std::string_view added = out.substr(pending_.size());
  if (!added.empty() && endBefore_) fail("bytes queued after the end of the connection");
  size_t offset = pending_.size();
  if (!headerSeen_ && !added.empty()) {
    if (!added.starts_with(amqp::protocolHeader)) fail("the output does not begin with the protocol header");
    headerSeen_ = true;
    added.remove_prefix(amqp::protocolHeader.size());
    offset += amqp::protocolHeader.size();
    model_.handshakeWrite(offset);
  }
  while (!added.empty() && !failed()) {
    auto f = amqp::parseFrame(added);
    if (!f.ok() || !f.value().frame) {
      fail("the output holds a frame cut short or malformed");
      break;
    }
    offset += f.value().size;
    checkFrame(*f.value().frame, offset);
    added.remove_prefix(f.value().size);
  }
  if (ackAsked_ && !ackSent_) fail("the ack asked for tag " + std::to_string(*ackAsked_) + " was not sent");
  pending_ = out;
}

void Run::checkFrame(const amqp::Frame& frame, size_t endOffset) {
  if (frame.type == amqp::frameHeartbeat) return;
  model_.wrote(now_);
  if (frame.type != amqp::frameMethod) return fail("the client sent content");
  auto m = amqp::test::decodeMethod(frame.payload);
  if (!m.ok()) return fail("the client sent a method the tests' reader refuses: " + m.failure().text);
  const amqp::MethodKind k = amqp::kindOf(m.value());
  if (k == kind<amqp::ConnectionClose>) {
    if (++closes_ > 1) return fail("a second connection.close");
  } else if (closeOut_ && k != kind<amqp::ConnectionCloseOk>) {
    return fail("after our own close, only close-ok is sent; this sent " + std::to_string(k >> 16) + "." +
                std::to_string(k & 0xFFFF) + " on channel " + std::to_string(frame.channel));
  }
  if (k == kind<amqp::ConnectionClose>) closeOut_ = true;
  if (k == kind<amqp::ConnectionTuneOk>) model_.handshakeWrite(endOffset);
  if (auto* ack = std::get_if<amqp::BasicAck>(&m.value())) {
    if (!ackAsked_ || ackSent_ || ack->deliveryTag != *ackAsked_ || ack->multiple) {
      return fail("an ack for tag " + std::to_string(ack->deliveryTag) + " that the program did not ask for");
    }
    ackSent_ = true;
  }
}

void Run::fingerprint(std::string& out) const {
  model_.digest(out, now_);
  out.push_back(static_cast<char>(session_.silent() | session_.ended() << 1 | closeOut_ << 2 | endSeen_ << 3 |
                                  headerSeen_ << 4));
  const Ms wake = wakeAt();
  const int64_t relative = wake == Model::never ? -1 : wake - now_;
  out.append(reinterpret_cast<const char*>(&relative), sizeof relative);
  out.push_back(static_cast<char>(waiting_[0]));
  out.push_back(static_cast<char>(waiting_[1]));
  out.push_back(static_cast<char>(closes_));
  for (uint32_t n : endedSubscriptions_) out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.push_back('|');
  out.append(pending_);
}

void Run::eventually(std::set<std::string>* coverage) {
  for (int i = 0; i < 64 && !failed(); ++i) {
    if (session_.silent() || wakeAt() == Model::never) break;
    play(Letter::wake, coverage);
  }
  if (failed()) return;
  if (!session_.silent() && model_.stage() != Stage::idle) {
    return fail("the clock ran 64 wake-ups forward and the session still waits");
  }
  if (waiting_[0] || waiting_[1]) {
    fail("the clock ran forward and a request on channel " + std::to_string(waiting_[0] ? 0 : 1) +
         " was never answered");
  }
}

// --- The search.

struct Fingerprint {
  uint64_t a = 0, b = 0;
  bool operator==(const Fingerprint&) const = default;
};
struct FingerprintHash {
  size_t operator()(const Fingerprint& f) const { return f.a ^ (f.b * 0x9E3779B97F4A7C15ull); }
};

Fingerprint hashOf(const std::string& s) {
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : s) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b + c + 1) * 0xff51afd7ed558ccdull;
    b ^= b >> 29;
  }
  return {a ^ (a >> 31), b};
}

struct Node {
  uint32_t parent;
  Letter letter;
};

struct Found {
  std::string violation;
  std::vector<Run::Step> steps;
};

std::vector<Letter> pathOf(const std::vector<Node>& nodes, uint32_t at) {
  std::vector<Letter> path;
  for (; at != 0; at = nodes[at].parent) path.push_back(nodes[at].letter);
  std::reverse(path.begin(), path.end());
  return path;
}

void replay(Run& run, const std::vector<Letter>& path) {
  for (Letter l : path) {
    if (!run.play(l, nullptr)) {
      std::fprintf(stderr, "explore: a path does not replay\n");
      std::abort();  // the session or the explorer is not deterministic
    }
  }
}

std::string rowOf(const Found& found) {
  std::string name;
  for (char c : found.violation.substr(0, found.violation.find('\n'))) {
    if (c == '"' || c == '\\') name += '\\';
    name += c;
  }
  std::string text = "      {\"" + name + "\",\n       [](Harness& t) {\n";
  for (const auto& s : found.steps) text += "         " + row(s.letter, s.tag, s.advanced) + "\n";
  text += "       },\n       [](Harness& t) { /* what must hold */ }},\n";
  return text;
}

struct Search {
  int depth = 0;
  unsigned jobs = 2;
  std::vector<Node> nodes{{0, Letter::connect}};
  std::unordered_set<Fingerprint, FingerprintHash> visited;
  std::set<std::string> reached;
  size_t transitions = 0;
  std::vector<size_t> perDepth;
  std::optional<Found> found;

  void run();
};

struct Candidate {
  uint32_t parent;
  Letter letter;
  Fingerprint fingerprint;
};

void Search::run() {
  {
    Run root;
    std::string digest;
    root.fingerprint(digest);
    visited.insert(hashOf(digest));
  }
  std::vector<uint32_t> frontier{0};
  perDepth.push_back(1);
  for (int level = 1; level <= depth && !frontier.empty() && !found; ++level) {
    struct Work {
      std::vector<Candidate> candidates;
      std::set<std::string> reached;
      std::optional<std::pair<size_t, Found>> found;  // with its place in the frontier
      size_t transitions = 0;
    };
    std::vector<Work> work(jobs);
    std::atomic<size_t> next{0};
    constexpr size_t chunk = 64;
    std::vector<std::vector<std::pair<size_t, std::vector<Candidate>>>> chunks(jobs);
    auto worker = [&](unsigned id) {
      Work& w = work[id];
      for (;;) {
        const size_t from = next.fetch_add(chunk);
        if (from >= frontier.size()) break;
        std::vector<Candidate> mine;
        for (size_t i = from; i < std::min(from + chunk, frontier.size()); ++i) {
          const std::vector<Letter> path = pathOf(nodes, frontier[i]);
          for (const LetterInfo& l : letters()) {
            Run run;
            replay(run, path);
            std::set<std::string> coverage;
            if (!run.play(l.letter, &coverage)) continue;
            ++w.transitions;
            std::string digest;
            run.fingerprint(digest);
            const Fingerprint fp = hashOf(digest);
            const bool seen = visited.count(fp) > 0;  // read-only during the level
            if (!seen && !run.failed()) run.eventually(&coverage);
            w.reached.insert(coverage.begin(), coverage.end());
            if (run.failed()) {
              if (!w.found || w.found->first > i) w.found = {i, Found{run.violation(), run.steps()}};
              continue;
            }
            if (!seen) mine.push_back({frontier[i], l.letter, fp});
          }
        }
        chunks[id].push_back({from, std::move(mine)});
      }
    };
    std::vector<std::thread> threads;
    for (unsigned id = 0; id < jobs; ++id) threads.emplace_back(worker, id);
    for (auto& t : threads) t.join();
    // The merge goes in the frontier's order, whatever thread took a chunk.
    std::vector<std::pair<size_t, std::vector<Candidate>>*> ordered;
    for (auto& c : chunks)
      for (auto& piece : c) ordered.push_back(&piece);
    std::sort(ordered.begin(), ordered.end(), [](auto* x, auto* y) { return x->first < y->first; });
    std::vector<uint32_t> nextFrontier;
    for (auto* piece : ordered) {
      for (const Candidate& c : piece->second) {
        if (!visited.insert(c.fingerprint).second) continue;
        nodes.push_back({c.parent, c.letter});
        nextFrontier.push_back(static_cast<uint32_t>(nodes.size() - 1));
      }
    }
    for (Work& w : work) {
      transitions += w.transitions;
      reached.insert(w.reached.begin(), w.reached.end());
    }
    // The first in the frontier's order: the shortest, and the same each run.
    std::optional<std::pair<size_t, Found>> first;
    for (Work& w : work) {
      if (w.found && (!first || w.found->first < first->first)) first = std::move(w.found);
    }
    if (first) found = std::move(first->second);
    perDepth.push_back(nextFrontier.size());
    frontier = std::move(nextFrontier);
  }
}

std::vector<std::string> universe() {
  std::vector<std::string> all;
  for (size_t i = 0; i < amqp::lifecycle::stageCount; ++i) {
    all.push_back("stage: " + std::string(amqp::lifecycle::name(static_cast<Stage>(i))));
  }
  for (const auto& row : amqp::lifecycle::moves) {
    all.push_back("row: " + std::string(amqp::lifecycle::name(row.from)) + " + " +
                  std::string(amqp::lifecycle::name(row.event)) + " -> " + std::string(amqp::lifecycle::name(row.to)));
  }
  for (size_t i = 0; i < amqp::channel::requestCount; ++i) {
    all.push_back("channel request: " + std::string(name(static_cast<amqp::channel::Request>(i))));
  }
  for (size_t i = 0; i < amqp::channel::contentCount; ++i) {
    all.push_back("channel content: " + std::string(name(static_cast<amqp::channel::Content>(i))));
  }
  for (const auto& r : allRecords()) all.push_back("error: " + r);
  for (const char* e : {"Replied ok", "Replied failure", "Delivered", "SubscriptionEnded cancelled",
                        "SubscriptionEnded with its channel", "ConnectionEnded with a cause",
                        "ConnectionEnded without a cause"}) {
    all.push_back(std::string("event: ") + e);
  }
  return all;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The committed list: its first line names the bound it was made at.
int checkReached(const std::string& file, int depth, const std::set<std::string>& reached) {
  const bool update = envInt("EXPLORE_UPDATE", 0) == 1;
  if (update) {
    std::ofstream out(file);
    out << "# depth " << depth << ": what the explorer reaches at this bound (EXPLORE_UPDATE=1 rewrites it)\n";
    for (const auto& r : reached) out << r << "\n";
    std::printf("explore: wrote %zu reached entries to %s\n", reached.size(), file.c_str());
    return 0;
  }
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("# depth ")) {
    std::printf("explore: %s has no \"# depth N\" line first\n", file.c_str());
    return 1;
  }
  const int listed = std::atoi(line.c_str() + 8);
  if (depth < listed) {
    std::printf("explore: the reached list is for depth %d; at depth %d it is not checked\n", listed, depth);
    return 0;
  }
  int missing = 0;
  while (std::getline(in, line)) {
    if (line.empty() || reached.count(line)) continue;
    if (!missing++) std::printf("explore: reached before, and no more:\n");
    std::printf("  %s\n", line.c_str());
  }
  if (missing) {
    std::printf("explore: %d entries of %s are no longer reached; if that is meant, rerun with EXPLORE_UPDATE=1\n",
                missing, file.c_str());
  }
  return missing ? 1 : 0;
}

}  // namespace

static int runExplorer(int argc, char** argv) {
  std::string reachedFile;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--reached") reachedFile = argv[i + 1];
  }
  Search search;
  search.depth = envInt("EXPLORE_DEPTH", 7);
  search.jobs = static_cast<unsigned>(std::max(1, envInt("EXPLORE_JOBS", 2)));
  const auto began = std::chrono::steady_clock::now();
  search.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::printf("explore: depth %d, %zu states, %zu transitions, %.1f s on %u threads\n", search.depth,
              search.nodes.size(), search.transitions, seconds, search.jobs);
  std::printf("explore: new states by depth:");
  for (size_t n : search.perDepth) std::printf(" %zu", n);
  std::printf("\n");
  if (search.found) {
    std::printf("explore: FAILED: %s\n", search.found->violation.c_str());
    std::printf("explore: the shortest path, as a row of session_test's PathsTheExplorerFound:\n%s",
                rowOf(*search.found).c_str());
    return 1;
  }
  std::vector<std::string> never;
  for (const auto& u : universe()) {
    if (!search.reached.count(u)) never.push_back(u);
  }
  std::printf("explore: reached %zu entries; never reached:\n", search.reached.size());
  for (const auto& n : never) std::printf("  %s\n", n.c_str());
  if (!reachedFile.empty()) return checkReached(reachedFile, search.depth, search.reached);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return runExplorer(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "explore: %s\n", e.what());
    return 2;
  }
}
