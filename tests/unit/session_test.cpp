// The session on a manual clock: what it sends, what it reports, and when,
// to the millisecond. The broker's frames are spelled out byte by byte; what
// the session sends is read back with the tests' decoder (support/codec.hpp).
#include "amqp/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "support/codec_bytes.hpp"
#include "support/outcome.hpp"
#include "quote/quote.hpp"
#include "support/codec.hpp"
#include "support/session.hpp"

using namespace amqp;
using namespace codec_test;
using namespace std::chrono_literals;

namespace {

// --- The broker's side, spelled out.

std::string method(unsigned channel, unsigned cls, unsigned mth, const std::string& fields = "") {
  // The class and method ids come first in the payload, two bytes each; `fields` must already be
  // encoded, in the order the method declares them.
  return methodFrame(channel, u16(cls) + u16(mth) + fields);
}
// Offers protocol version 0-9 with an empty properties table. The mechanisms are one
// space-separated string, from which the session must pick PLAIN as a whole word in capitals.
std::string start(std::string_view mechanisms = "PLAIN AMQPLAIN") {
  return method(0, 10, 10, bytes({0, 9}) + table("") + lstr(mechanisms) + lstr("en_US"));
}
std::string tune(unsigned channelMax, uint32_t frameMax, unsigned heartbeat) {
  return method(0, 10, 30, u16(channelMax) + u32(frameMax) + u16(heartbeat));
}
// Channel 0 gives connection.close (10, 50), another channel channel.close (20, 40). One helper
// serves both since their fields are the same: code, text, and the class and method at fault, here
// zero.
std::string closeFrame(unsigned channel, unsigned code, std::string_view text) {
  return method(channel, channel ? 20 : 10, 40 + (channel ? 0 : 10),
                u16(code) + sstr(text) + u16(0) + u16(0));
}
const std::string openOk = method(0, 10, 41, sstr(""));
const std::string closeOk = method(0, 10, 51);
// The replies on a channel are fixed to channel 1, which is why subscribe() insists that the
// session hands out that number.
const std::string channelOpenOk = method(1, 20, 11, lstr(""));
const std::string qosOk = method(1, 60, 11);
const std::string consumeOk = method(1, 60, 21, sstr("#"));
const std::string heartbeat = bytes({8, 0, 0, 0, 0, 0, 0, 0xCE});

// The program's prefetch limit.
const BasicQos prefetch{.prefetchSize = 0, .prefetchCount = 3, .global = false};

// Type, channel, size, payload and the end byte 0xCE. The framing adds 1 + 2 + 4 + 1 = 8 bytes,
// which the frame size tests subtract to get a body of the right length.
std::string frame(unsigned type, unsigned channel, const std::string& payload) {
  return bytes({type}) + u16(channel) + u32(static_cast<uint32_t>(payload.size())) + payload +
         bytes({0xCE});
}
// A whole delivery as the broker sends it: method, content header, body. The body goes into a
// single frame, so it must fit the frame-max the test has tuned.
std::string deliver(uint64_t tag, const std::string& body, std::string_view consumer = "#",
                    unsigned channel = 1) {
  std::string out = method(channel, 60, 60,
                           sstr(consumer) + u64(tag) + bytes({0}) + sstr("") + sstr("q"));
  // The header declares the body size and no properties. With size 0 the content is complete here,
  // and no body frame follows.
  out += frame(2, channel, u16(60) + u16(0) + u64(body.size()) + u16(0));
  if (!body.empty()) out += frame(3, channel, body);
  return out;
}

// --- What the session sends, read back.

// The whole frame at the front of `bytes`; a failure and type 0 if none is.
Frame firstFrame(std::string_view bytes) {
  auto f = parseFrame(bytes);
  if (!f.ok() || !f.value().frame) {
    ADD_FAILURE() << "no whole frame " << failureText(f);
    return Frame{};
  }
  return *f.value().frame;
}
// The method a method frame holds; a failure and an OtherMethod if none.
AnyMethod methodOf(const Frame& frame) {
  auto m = test::decodeMethod(frame.payload);
  if (!m.ok()) {
    ADD_FAILURE() << m.failure().text;
    return OtherMethod{};
  }
  return m.value();
}

struct Sent {
  uint8_t type = 0;
  uint16_t channel = 0;
  AnyMethod method;
  bool is(uint16_t cls, uint16_t mth, uint16_t ch) const {
    return type == frameMethod && channel == ch && kindOf(method) == kindOf(cls, mth);
  }
};

class Harness {
 public:
  Session session{"broker:5672"};
  // The handshake failure cases name this moment again as Time{} + 1h when they run into the
  // deadline, so the two must change together.
  Time now = Time{} + 1h;
  std::vector<Event> events;

  void collect() {
    while (auto event = session.nextEvent()) events.push_back(std::move(*event));
  }
  void feed(const std::string& bytes) {
    test::feed(session, bytes, now);
    collect();
  }
  void at(std::chrono::milliseconds since, Time from) {
    now = from + since;
    session.advance(now);
    collect();
  }
  void after(std::chrono::milliseconds step) { at(step, now); }

  // Everything sent since the last call, the protocol header left out.
  std::vector<Sent> sent() {
    std::string bytes(session.output());
    session.sent(bytes.size());
    if (bytes.starts_with(protocolHeader)) bytes.erase(0, protocolHeader.size());
    std::vector<Sent> frames;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      Frame f = firstFrame(rest);
      if (f.type == 0) break;
      Sent s{f.type, f.channel, OtherMethod{}};
      if (f.type == frameMethod) s.method = methodOf(f);
      frames.push_back(std::move(s));
      rest.remove_prefix(f.payload.size() + frameOverhead);
    }
    return frames;
  }

  std::vector<Replied> replies() {
    std::vector<Replied> out;
    for (auto& e : events)
      if (auto* r = std::get_if<Replied>(&e)) out.push_back(*r);
    return out;
  }
  // Counts the events of one kind since the last clear; each comparison adds 0 or 1.
  template <typename T>
  int count() const {
    int n = 0;
    for (auto& e : events) n += std::holds_alternative<T>(e);
    return n;
  }
  // The text of the last reply on `channel`, "ok" for success.
  std::string replyText(uint16_t channel) {
    // The marker lets a test assert that a request is still waiting. Later replies overwrite
    // earlier ones, so tests with several requests on a channel clear the events in between.
    std::string text = "(none)";
    for (auto& r : replies())
      if (r.channel == channel) text = r.status.ok() ? "ok" : r.status.failure().text();
    return text;
  }
  // An empty result has two meanings: the connection ended without a cause, as after an ordinary
  // close, or it did not end at all. The second also records a test failure, so a check for "no
  // cause" cannot pass by mistake.
  std::optional<ErrorRecord> endCause() {
    for (auto& e : events)
      if (auto* end = std::get_if<ConnectionEnded>(&e)) return end->cause;
    ADD_FAILURE() << "the connection did not end";
    return std::nullopt;
  }

  // The connect step begun, and the first `step` frames of the broker's
  // handshake given: start, tune. What was sent is cleared.
  void handshakeTo(int step) {
    session.start(Login{"kvol", "kvol", "/"}, now + 30s);
    if (step >= 1) feed(start());
    if (step >= 2) feed(tune(0, 131072, 60));
    sent();
  }

  Time tunedAt;
  Time openedAt;
  void handshake(unsigned heartbeatProposed = 60, uint32_t frameMax = 131072) {
    session.start(Login{"kvol", "kvol", "/"}, now + 30s);
    feed(start());
    sent();
    tunedAt = now;
    feed(tune(0, frameMax, heartbeatProposed));
    sent();
    after(1ms);
    openedAt = now;
    feed(openOk);
    ASSERT_EQ(replyText(0), "ok");
    events.clear();
  }
  void subscribe() {
    auto id = session.openChannel(now);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id.value(), 1);
    feed(channelOpenOk);
    ASSERT_TRUE(session.qos(1, prefetch, now).ok());
    feed(qosOk);
    BasicConsume consume;
    consume.queue = "q";
    consume.consumerTag = "#";
    ASSERT_TRUE(session.consume(1, consume, now).ok());
    feed(consumeOk);
    ASSERT_EQ(replies().size(), 3u);
    for (auto& r : replies()) ASSERT_TRUE(r.status.ok());
    sent();
    events.clear();
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (auto& e : events)
      if (auto* d = std::get_if<Delivered>(&e)) out.push_back(d->delivery->body);
    return out;
  }
};

// Inherits the harness so that a test can use its members directly; tests with several sessions
// make local harnesses beside it.
class SessionTest : public ::testing::Test, public Harness {};

// --- Handshake

TEST_F(SessionTest, HandshakeSendsEachStepAndNegotiates) {
  struct Case {
    unsigned channelMax;
    uint32_t frameMax;
    unsigned heartbeat;
    unsigned wantChannelMax;
    uint32_t wantFrameMax;
    unsigned wantHeartbeat;
    std::string_view mechanisms;  // PLAIN among them, anywhere
  };
  for (Case c : {Case{0, 131072, 60, 2047, 131072, 10, "PLAIN AMQPLAIN"},
                 Case{2047, 0, 0, 2047, 0, 10, "AMQPLAIN PLAIN"},
                 Case{7, 4096, 5, 7, 4096, 5, "EXTERNAL AMQPLAIN PLAIN"},
                 Case{65535, 131072, 10, 65535, 131072, 10, "AMQPLAIN PLAIN EXTERNAL"},
                 Case{1, 4096, 5, 1, 4096, 5, "PLAIN"}}) {
    SCOPED_TRACE(std::string(c.mechanisms) + " " + std::to_string(c.channelMax));
    Session s("broker:5672");
    s.start(Login{"kvol", "pw", "vh"}, now + 30s);
    EXPECT_EQ(s.output(), protocolHeader);
    s.sent(s.output().size());
    test::feed(s, start(c.mechanisms), now);
    std::string startOk(s.output());
    s.sent(startOk.size());
    auto ok = std::get<ConnectionStartOk>(methodOf(firstFrame(startOk)));
    EXPECT_EQ(ok.mechanism, "PLAIN");
    EXPECT_EQ(ok.response, std::string("\0kvol\0pw", 8));
    EXPECT_EQ(ok.locale, "en_US");
    test::feed(s, tune(c.channelMax, c.frameMax, c.heartbeat), now);
    std::string out(s.output());
    Frame first = firstFrame(out);
    auto tuneOk = std::get<ConnectionTuneOk>(methodOf(first));
    EXPECT_EQ(tuneOk.channelMax, c.wantChannelMax);
    EXPECT_EQ(tuneOk.frameMax, c.wantFrameMax);
    EXPECT_EQ(tuneOk.heartbeat, c.wantHeartbeat);
    Frame next = firstFrame(std::string_view(out).substr(first.payload.size() + frameOverhead));
    auto open = std::get<ConnectionOpen>(methodOf(next));
    EXPECT_EQ(open.vhost, "vh");
    EXPECT_FALSE(s.hasEvents());
    // Channels take the numbers from 1 to channel-max.
    test::feed(s, openOk, now);
    auto one = s.openChannel(now);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value(), 1);
    auto second = s.openChannel(now);
    if (c.wantChannelMax == 1) {
      EXPECT_EQ(second.failure().text(), "Exception (504) Reason: \"channel id space exhausted\"");
    } else {
      EXPECT_EQ(second.value(), 2);
    }
  }
}

TEST_F(SessionTest, HandshakeFailuresTakeTheTextOfTheirStep) {
  const std::string credentials = "Exception (403) Reason: \"username or password not allowed\"";
  const std::string vhost = "Exception (403) Reason: \"no access to this vhost\"";
  struct Case {
    const char* name;
    int step;  // frames of the handshake given first: start, tune
    std::function<void(Harness&)> then;
    std::string text;
  };
  auto frameIn = [](std::string f) { return [f](Harness& t) { t.feed(f); }; };
  auto eof = [](Harness& t) {
    t.session.endOfStream();
    t.collect();
  };
  auto reset = [](Harness& t) {
    t.session.readFailed("read tcp broker:5672: connection reset by peer");
    t.collect();
  };
  auto deadline = [](Harness& t) { t.at(30s, Time{} + 1h); };
  const std::vector<Case> cases = {
      {"close before start", 0, frameIn(closeFrame(0, 320, "bye")),
       "Exception (320) Reason: \"bye\""},
      {"other method before start", 0, frameIn(openOk),
       "Exception (503) Reason: \"unexpected command received\""},
      {"close-ok before start", 0, frameIn(closeOk),
       "Exception (503) Reason: \"unexpected command received\""},
      {"eof before start", 0, eof, "Exception (501) Reason: \"EOF\""},
      {"broken frame", 0, frameIn("HTTP/1.1 400"),
       "Exception (501) Reason: \"Exception (501) Reason: \\\"frame could not be parsed\\\"\""},
      {"silence", 0, deadline, "Exception (501) Reason: \"read tcp broker:5672: i/o timeout\""},
      {"no PLAIN", -1, frameIn(start("AMQPLAIN plain")),
       "Exception (403) Reason: \"SASL could not negotiate a shared mechanism\""},
      {"close after start-ok", 1, frameIn(closeFrame(0, 403, "ACCESS_REFUSED")), credentials},
      {"eof after start-ok", 1, eof, credentials},
      {"other method after start-ok", 1, frameIn(openOk), credentials},
      {"close-ok after start-ok", 1, frameIn(closeOk), credentials},
      {"silence after start-ok", 1, deadline, credentials},
      {"close after open", 2, frameIn(closeFrame(0, 530, "NOT_ALLOWED")), vhost},
      {"reset after open", 2, reset, vhost},
      {"other method after open", 2, frameIn(tune(0, 0, 0)), vhost},
      {"close-ok after open", 2, frameIn(closeOk), vhost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.handshakeTo(c.step);
    c.then(t);
    EXPECT_EQ(t.replyText(0), c.text);
    EXPECT_EQ(t.replies().size(), 1u);
  }
}

TEST_F(SessionTest, OurOwnCloseDuringTheHandshakeAnswersNothingMore) {
  // A content frame on channel 0 makes the client close with 505. The next
  // handshake method then goes unanswered, a second stray frame makes no
  // second close, and close-ok ends the connect step with its step's text.
  const std::string stray = frame(3, 0, "stray");
  struct Case {
    const char* name;
    int step;  // frames of the handshake given first: start, tune
    std::string next;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"before start", 0, start(), "Exception (505) Reason: \"unexpected frame received\""},
           {"after start-ok", 1, tune(0, 131072, 60),
            "Exception (403) Reason: \"username or password not allowed\""},
           {"after open", 2, openOk, "Exception (403) Reason: \"no access to this vhost\""}}) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.handshakeTo(c.step);
    t.feed(stray);
    auto frames = t.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<ConnectionClose>(frames[0].method).replyCode, 505);
    t.feed(c.next + stray);
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(t.replyText(0), "(none)");
    EXPECT_FALSE(t.session.close(t.now).ok());  // the connect step waits already
    t.feed(closeOk);
    EXPECT_EQ(t.replyText(0), c.text);
    EXPECT_EQ(t.replies().size(), 1u);
    EXPECT_TRUE(t.session.ended());
    EXPECT_TRUE(t.sent().empty());
  }
}

TEST_F(SessionTest, WhereTheConnectionStandsDecidesWhatMayHappen) {
  // Each stage, with what it allows: a channel, the closing step (its close
  // sent, or joined to our close on a protocol error), and our own close on
  // a content frame on channel 0. A close of ours goes out at most once.
  using Reach = std::function<void(Harness&)>;
  auto to = [](int step) -> Reach { return [step](Harness& t) { t.handshakeTo(step); }; };
  auto then = [](Reach first, std::string frames) {
    return [=](Harness& t) {
      first(t);
      t.feed(frames);
    };
  };
  Reach open = [](Harness& t) { t.handshake(); };
  const std::string stray = frame(3, 0, "stray");
  struct Case {
    const char* stage;
    Reach reach;
    bool channels;
    int closesOnCloseStep;  // connection.close frames the closing step sends; -1: refused
    int closesOnStray;
  };
  for (const Case& c : std::vector<Case>{
           {"idle", [](Harness&) {}, false, -1, 0},
           {"awaiting start", to(0), false, 1, 1},
           {"awaiting tune", to(1), false, 1, 1},
           {"awaiting open-ok", to(2), false, 1, 1},
           {"open", open, true, 1, 1},
           {"closing step",
            [&](Harness& t) {
              open(t);
              ASSERT_TRUE(t.session.close(t.now).ok());
            },
            false, -1, 0},
           {"closing on a protocol error", then(open, stray), false, 0, 0},
           {"closing on a protocol error in the handshake", then(to(1), stray), false, -1, 0},
           {"given up", then(to(0), start("AMQPLAIN")), false, -1, 0},
           {"ended", then(open, closeFrame(0, 320, "bye")), false, -1, 0},
       }) {
    SCOPED_TRACE(c.stage);
    auto closes = [](Harness& t) {
      int n = 0;
      for (auto& f : t.sent()) n += f.is(10, 50, 0);
      return n;
    };
    {
      Harness t;
      c.reach(t);
      t.sent();
      EXPECT_EQ(t.session.openChannel(t.now).ok(), c.channels);
    }
    {
      Harness t;
      c.reach(t);
      t.sent();
      EXPECT_EQ(t.session.close(t.now).ok(), c.closesOnCloseStep >= 0);
      EXPECT_EQ(closes(t), std::max(c.closesOnCloseStep, 0));
    }
    {
      Harness t;
      c.reach(t);
      t.sent();
      t.feed(stray);
      EXPECT_EQ(closes(t), c.closesOnStray);
    }
  }
}

// A refused mechanism shuts the session up for good: a tune that arrives later gets no answer, and
// no wake-up stays scheduled, not even the handshake deadline.
TEST_F(SessionTest, MechanismRefusedSendsNothingMore) {
  session.start(Login{"kvol", "kvol", "/"}, now + 30s);
  sent();
  feed(start("AMQPLAIN"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(session.silent());
  feed(tune(0, 0, 0));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(session.wakeAt(), Time::max());
}

TEST_F(SessionTest, FailedWritesOfHeaderAndTuneOkGiveTheWriteError) {
  // The header and tune-ok fail with the platform's text; start-ok and open
  // with the text of their step.
  const std::string text = "write tcp broker:5672: broken pipe";
  {
    Session s("broker:5672");
    s.start(Login{"kvol", "kvol", "/"}, now + 30s);
    // An unfinished header means that the failed write is still the header's, so the platform's
    // text is passed on.
    s.sent(3);  // part of the header went out
    s.writeFailed(text);
    auto e = s.nextEvent();
    ASSERT_TRUE(e && std::holds_alternative<Replied>(*e));
    EXPECT_EQ(std::get<Replied>(*e).status.failure().text(), text);
  }
  struct Case {
    bool tuneOkOut;
    std::string text;
  };
  // The count of bytes written decides which frame the failure belongs to. Tune-ok is 7 bytes of
  // frame header, 4 of ids, 8 of fields and the end byte, 20 in all: after 5 bytes it is still
  // going out, after 20 the failure is open's.
  for (Case c : {Case{false, text}, Case{true, "Exception (403) Reason: \"no access to this vhost\""}}) {
    Harness t;
    t.session.start(Login{"kvol", "kvol", "/"}, t.now + 30s);
    t.feed(start());
    t.sent();
    t.feed(tune(0, 131072, 60));
    // tune-ok is 20 bytes; open follows it
    t.session.sent(c.tuneOkOut ? 20 : 5);
    t.session.writeFailed(text);
    t.collect();
    EXPECT_EQ(t.replyText(0), c.text);
  }
  Harness t;
  t.session.start(Login{"kvol", "kvol", "/"}, t.now + 30s);
  t.sent();
  t.feed(start());
  // Start-ok has not been reported as written, so the failure counts as its own and takes the
  // credentials text.
  t.session.writeFailed(text);
  t.collect();
  EXPECT_EQ(t.replyText(0), "Exception (403) Reason: \"username or password not allowed\"");
}

TEST_F(SessionTest, AVirtualHostTooLongForOpenFailsItsStepAndSendsNothingMore) {
  // connection.open carries the virtual host in a short string: tune-ok goes
  // out, open does not, and the transport stays open with nothing to read.
  session.start(Login{"kvol", "kvol", std::string(256, 'v')}, now + 30s);
  feed(start());
  sent();
  feed(tune(0, 131072, 1));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].is(10, 31, 0));
  EXPECT_EQ(replyText(0), "Exception (403) Reason: \"no access to this vhost\"");
  EXPECT_EQ(count<ConnectionEnded>(), 0);
  EXPECT_TRUE(session.silent());
  after(5s);  // no heartbeat, no deadline
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(session.wakeAt(), Time::max());
}

// --- Heartbeats and deadlines, to the millisecond

TEST_F(SessionTest, IntervalOneSecondBeatsAtEveryTickWhateverElseIsSent) {
  handshake(1);
  EXPECT_EQ(session.wakeAt(), tunedAt + 1s);
  int acks = 0;
  for (int tick = 1; tick <= 4; ++tick) {
    // One millisecond before the tick nothing may be sent yet.
    at(std::chrono::milliseconds(tick * 1000 - 1), tunedAt);
    // Subscribing here puts three requests 1 ms before the first tick, so that tick too is tried
    // with fresh traffic.
    if (tick == 1) subscribe();
    auto before = sent();
    EXPECT_TRUE(before.empty());
    feed(heartbeat);  // the broker's, keeping the connection alive
    // An ack just before the tick: the threshold is zero, the beat still goes.
    if (tick > 1) {
      feed(deliver(tick, "x"));
      ASSERT_TRUE(session.ack(1, tick, false, now).ok());
      ++acks;
    }
    at(std::chrono::milliseconds(tick * 1000), tunedAt);
    auto frames = sent();
    ASSERT_FALSE(frames.empty());
    // The ack was queued first, so the beat must be the last frame.
    EXPECT_EQ(frames.back().type, frameHeartbeat) << tick;
    EXPECT_EQ(session.wakeAt(), tunedAt + std::chrono::seconds(tick + 1));
  }
  EXPECT_EQ(acks, 3);
}

TEST_F(SessionTest, IntervalThreeSecondsBeatsOnlyAfterTwoSecondsWithoutTraffic) {
  // With 3 s between ticks, a tick is skipped when something was written within the last 2 s. Acks
  // and the closing request count as traffic as much as a beat does.
  handshake(3);
  subscribe();  // channel.open, qos and consume were written at tunedAt + 1 ms
  at(2200ms, tunedAt);
  feed(deliver(1, "one"));
  ASSERT_TRUE(session.ack(1, 1, false, now).ok());
  sent();
  at(3s, tunedAt);  // 0.8 s since the ack
  EXPECT_TRUE(sent().empty());
  at(5100ms, tunedAt);
  ASSERT_TRUE(session.close(now).ok());
  sent();
  at(6s, tunedAt);  // 0.9 s since the close
  EXPECT_TRUE(sent().empty());
  // Nothing but beats is written after the close, so the gap is 3.9 s at 9 s and 3 s at 12 s, both
  // over the threshold. The broker's heartbeat is fed before the clock moves, at 6 s and 9 s;
  // without it the delivery at 2.2 s would be its last frame, and the connection would time out at
  // 11.2 s.
  for (auto tick : {9s, 12s}) {
    feed(heartbeat);
    at(tick, tunedAt);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, frameHeartbeat);
  }
}

TEST_F(SessionTest, IntervalThreeSecondsThresholdIsStrict) {
  // The tick at 3 s beats when more than 2 s passed since the last frame.
  for (auto [ackAt, beats] : {std::pair{900ms, true}, std::pair{1000ms, false}, std::pair{999ms, true}}) {
    Harness t;
    t.handshake(3);
    t.subscribe();
    t.at(ackAt, t.tunedAt);
    t.feed(deliver(1, "one"));
    ASSERT_TRUE(t.session.ack(1, 1, false, t.now).ok());
    t.sent();
    t.at(3s, t.tunedAt);
    EXPECT_EQ(t.sent().size(), beats ? 1u : 0u) << ackAt.count();
  }
}

TEST_F(SessionTest, IntervalTenSecondsNoBeatWithinTheWindow) {
  // A proposal of 0 does not turn heartbeats off: the session uses 10 s, so its first tick is due
  // 10 s after tune.
  handshake(0);
  subscribe();
  at(9999ms, tunedAt);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(session.wakeAt(), tunedAt + 10s);
}

TEST_F(SessionTest, SilentBrokerEndsTheConnectionThreeIntervalsAfterTheLastFrame) {
  handshake(1);
  subscribe();
  // open-ok renewed the deadline; consume-ok (at the same moment) too
  EXPECT_EQ(session.wakeAt(), openedAt + 1s - 1ms);  // the next tick comes first
  at(2500ms, openedAt);
  feed(heartbeat);
  // The heartbeat at 2.5 s starts the count anew, so the connection lives until 3 s after it and
  // not until 3 s after open-ok.
  Time last = now;
  at(2999ms, last);
  EXPECT_FALSE(session.ended());
  at(3s, last);
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(endCause()->text(), "Exception (501) Reason: \"read tcp broker:5672: i/o timeout\"");
  // Nothing is sent after a read failure, not even later heartbeats.
  auto frames = sent();
  // Beats from ticks before the failure may still be waiting in the output; this call drains them,
  // so what follows shows that no new ones are made.
  for (auto& f : frames) EXPECT_EQ(f.type, frameHeartbeat);
  after(10s);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(count<SubscriptionEnded>(), 1);
}

// A request still waiting when the connection times out must be answered with the cause of the
// end, or its caller would wait for good.
TEST_F(SessionTest, BrokerSilentRightAfterOpenOkFailsTheWaitingRequest) {
  handshake(1);
  ASSERT_TRUE(session.openChannel(now).ok());
  at(2999ms, openedAt);
  EXPECT_EQ(replyText(1), "(none)");
  at(3s, openedAt);
  EXPECT_EQ(replyText(1), "Exception (501) Reason: \"read tcp broker:5672: i/o timeout\"");
}

TEST_F(SessionTest, HandshakeDeadlineHoldsUntilOpenOk) {
  session.start(Login{"kvol", "kvol", "/"}, now + 30s);
  Time began = now;
  feed(start());
  at(29999ms, began);
  EXPECT_FALSE(session.silent());
  at(30s, began);
  EXPECT_TRUE(session.ended());

  // After tune, what is read renews the heartbeat deadline but never past the
  // handshake's: a broker that beats, or sends a frame that never ends, and
  // never sends open-ok fails step 9.
  const std::string endless = frame(3, 5, std::string(100, 'x'));
  for (unsigned proposed : {1u, 10u}) {
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(std::to_string(proposed) + (pieces ? " pieces" : " heartbeats"));
      Harness t;
      t.session.start(Login{"kvol", "kvol", "/"}, t.now + 30s);
      Time from = t.now;
      t.feed(start());
      t.feed(tune(0, 131072, proposed));
      size_t n = 0;
      for (auto at = 500ms; at < 30s; at += 500ms) {
        t.at(at, from);
        t.feed(pieces ? endless.substr(n++, 1) : heartbeat);
        ASSERT_FALSE(t.session.silent()) << at.count();
      }
      EXPECT_EQ(t.session.wakeAt(), from + 30s);
      t.at(30s, from);
      EXPECT_TRUE(t.session.ended());
      EXPECT_EQ(t.replyText(0), "Exception (403) Reason: \"no access to this vhost\"");
    }
  }
  // The heartbeat deadline still ends it first when it comes first.
  Harness t;
  t.session.start(Login{"kvol", "kvol", "/"}, t.now + 30s);
  t.feed(start());
  t.feed(tune(0, 131072, 1));
  Time tuned = t.now;
  t.at(2999ms, tuned);
  EXPECT_FALSE(t.session.silent());
  t.at(3s, tuned);
  EXPECT_EQ(t.replyText(0), "Exception (403) Reason: \"no access to this vhost\"");

  // After open-ok the handshake's deadline bounds nothing: output left
  // unwritten past it ends nothing while the broker beats.
  Harness w;
  w.handshake(1);
  ASSERT_TRUE(w.session.openChannel(w.now).ok());
  for (auto at = 500ms; at <= 40s; at += 500ms) {
    w.at(at, w.openedAt);
    w.feed(heartbeat);
    ASSERT_FALSE(w.session.silent()) << at.count();
  }
  EXPECT_FALSE(w.session.output().empty());
}

TEST_F(SessionTest, AFrameArrivingSlowlyKeepsTheConnection) {
  // Any byte read renews the read deadline, a piece of a frame as much as a
  // whole one: a delivery whose frames arrive over many intervals is taken,
  // with gaps up to just under 3 intervals between the pieces. Silence still
  // ends the connection 3 intervals after the last byte.
  handshake(1, 0);
  subscribe();
  const std::string body(5000, 'b');
  const std::string frames = deliver(1, body);
  std::vector<std::chrono::milliseconds> gaps(40, 200ms);
  gaps.insert(gaps.end(), 4, 2999ms);
  size_t piece = frames.size() / gaps.size() + 1, from = 0;
  for (auto gap : gaps) {
    after(gap);
    ASSERT_FALSE(session.ended()) << from;
    feed(frames.substr(from, piece));
    from += piece;
  }
  ASSERT_GE(from, frames.size());
  EXPECT_EQ(bodies(), std::vector<std::string>{body});
  Time last = now;
  at(2999ms, last);
  EXPECT_FALSE(session.ended());
  at(3s, last);
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(endCause()->reason, "read tcp broker:5672: i/o timeout");
}

// --- Deliveries and acknowledgements

TEST_F(SessionTest, ContentIsAssembledFromItsFrames) {
  handshake();
  subscribe();
  std::string split = method(1, 60, 60, sstr("#") + u64(7) + bytes({1}) + sstr("ex") + sstr("rk")) +
                      frame(2, 1, u16(60) + u16(0) + u64(10) + u16(0)) + frame(3, 1, "01234") +
                      heartbeat + frame(3, 1, "56789");
  // fed a byte at a time: frames split anywhere
  for (char c : split) feed(std::string(1, c));
  feed(deliver(8, ""));
  ASSERT_EQ(bodies(), (std::vector<std::string>{"0123456789", ""}));
  auto& first = std::get<Delivered>(events[0]);
  EXPECT_EQ(first.delivery->deliveryTag, 7u);
  EXPECT_TRUE(first.delivery->redelivered);
  EXPECT_EQ(first.delivery->exchange, "ex");
  EXPECT_EQ(first.delivery->routingKey, "rk");
  EXPECT_EQ(first.delivery->consumerTag, "#");
  // A method cuts content short: that delivery is dropped.
  events.clear();
  feed(method(1, 60, 60, sstr("#") + u64(9) + bytes({0}) + sstr("") + sstr("")) +
       frame(2, 1, u16(60) + u16(0) + u64(4) + u16(0)) + frame(3, 1, "ab") +
       method(1, 20, 20, bytes({1})) + frame(3, 1, "cd") + deliver(10, "next"));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"next"}));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].is(20, 21, 1));
}

TEST_F(SessionTest, AcksAreSentForTheTagAsked) {
  handshake();
  subscribe();
  // The largest 64-bit tag shows that no step narrows the value.
  feed(deliver(1, "a") + deliver(2, "b") + deliver(0xFFFFFFFFFFFFFFFF, "c"));
  for (uint64_t tag : {1ull, 2ull, 0xFFFFFFFFFFFFFFFFull}) ASSERT_TRUE(session.ack(1, tag, false, now).ok());
  auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<uint64_t> tags;
  for (auto& f : frames) {
    ASSERT_TRUE(f.is(60, 80, 1));
    tags.push_back(std::get<BasicAck>(f.method).deliveryTag);
    EXPECT_FALSE(std::get<BasicAck>(f.method).multiple);
  }
  EXPECT_EQ(tags, (std::vector<uint64_t>{1, 2, 0xFFFFFFFFFFFFFFFF}));
}

TEST_F(SessionTest, BrokenContentEndsTheConnection) {
  struct Case {
    const char* name;
    std::string frames;
    std::string reason;
  };
  std::string deliverOnly = method(1, 60, 60, sstr("#") + u64(1) + bytes({0}) + sstr("") + sstr(""));
  for (const Case& c : std::vector<Case>{
           {"body longer than declared",
            deliverOnly + frame(2, 1, u16(60) + u16(0) + u64(2) + u16(0)) + frame(3, 1, "abc"),
            "Exception (501) Reason: \"frame could not be parsed\""},
           {"header cut short", deliverOnly + frame(2, 1, u16(60) + u16(0)), "unexpected EOF"},
           // What follows in the same read is not handled: no reply, no event.
           {"body longer than declared, then a channel method",
            deliverOnly + frame(2, 1, u16(60) + u16(0) + u64(2) + u16(0)) + frame(3, 1, "abc") +
                method(1, 20, 20, bytes({1})),
            "Exception (501) Reason: \"frame could not be parsed\""},
           {"body longer than declared, then the broker's close",
            deliverOnly + frame(2, 1, u16(60) + u16(0) + u64(2) + u16(0)) + frame(3, 1, "abc") +
                closeFrame(0, 320, "bye") + deliver(2, "x"),
            "Exception (501) Reason: \"frame could not be parsed\""},
           {"heartbeat with a payload", frame(8, 0, "x"), "Heartbeats should not have a payload"},
           {"unknown class", method(1, 99, 10), "Bad method frame, unknown class 99"},
       }) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.handshake();
    t.subscribe();
    t.feed(c.frames);
    ASSERT_TRUE(t.session.ended());
    EXPECT_EQ(t.endCause()->reason, c.reason);
    EXPECT_TRUE(t.sent().empty());
    EXPECT_TRUE(std::holds_alternative<ConnectionEnded>(t.events.back()));
    EXPECT_EQ(t.count<ConnectionEnded>(), 1);
  }
}

TEST_F(SessionTest, ContentOutOfPlaceIsDropped) {
  // A content header or body with no basic.deliver before it, or one more
  // right after a whole delivery: dropped, and the next delivery arrives.
  const std::string header = frame(2, 1, u16(60) + u16(0) + u64(3) + u16(0));
  const std::string body = frame(3, 1, "abc");
  struct Case {
    const char* name;
    std::string frames;
    std::vector<std::string> bodies;
  };
  for (const Case& c : std::vector<Case>{
           {"header with no deliver", header + body, {"next"}},
           {"header after a whole delivery", deliver(1, "one") + header + body, {"one", "next"}},
           {"header after an empty delivery", deliver(1, "") + header + body, {"", "next"}},
           {"body with no deliver", body, {"next"}},
           {"body after a whole delivery", deliver(1, "one") + body, {"one", "next"}},
       }) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.handshake();
    t.subscribe();
    t.feed(c.frames + deliver(2, "next"));
    EXPECT_FALSE(t.session.ended());
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(t.bodies(), c.bodies);
  }
}

// --- Frame sizes

const std::string brokenFrame = "Exception (501) Reason: \"frame could not be parsed\"";

// connection.start padded (in its server-properties) to `total` bytes in all.
std::string startOfSize(size_t total) {
  auto build = [](const std::string& pad) {
    return method(0, 10, 10, bytes({0, 9}) + table(sstr("p") + "S" + lstr(pad)) + lstr("PLAIN") +
                                 lstr("en_US"));
  };
  // The pad's length prefix has a fixed size, so one more pad byte makes the frame one byte
  // longer, and the size with an empty pad is the overhead to subtract. `total` must not be below
  // that overhead, or the unsigned subtraction wraps.
  return build(std::string(total - build("").size(), 'p'));
}

TEST_F(SessionTest, FramesUpToTheFrameMaxInTotalAreTakenOneByteMoreEndsTheConnection) {
  struct Case {
    uint32_t frameMax;  // as tuned
    size_t total;       // of the body frame: header, payload and frame-end
    bool taken;
  };
  for (Case c : {Case{131072, 131072, true}, Case{131072, 131073, false},
                 Case{4096, 4096, true}, Case{4096, 4097, false},
                 // under the protocol's least, the least holds
                 Case{1000, 4096, true}, Case{1000, 4097, false},
                 // no limit: a large frame is no fault
                 Case{0, (4u << 20) + 8, true}}) {
    SCOPED_TRACE(std::to_string(c.frameMax) + " " + std::to_string(c.total));
    Harness t;
    t.handshake(60, c.frameMax);
    t.subscribe();
    // The limit counts the whole frame: 4096 in total leaves 4088 bytes of body.
    std::string body(c.total - 8, 'b');
    t.feed(method(1, 60, 60, sstr("#") + u64(1) + bytes({0}) + sstr("") + sstr("q")) +
           frame(2, 1, u16(60) + u16(0) + u64(body.size()) + u16(0)) + frame(3, 1, body));
    EXPECT_TRUE(t.sent().empty());
    if (c.taken) {
      EXPECT_FALSE(t.session.ended());
      ASSERT_EQ(t.bodies().size(), 1u);
      EXPECT_EQ(t.bodies()[0].size(), body.size());
    } else {
      ASSERT_TRUE(t.session.ended());
      EXPECT_EQ(t.endCause()->reason, brokenFrame);
      EXPECT_TRUE(t.bodies().empty());
    }
  }
}

TEST_F(SessionTest, AHugeDeclaredSizeEndsTheConnectionAtTheHeader) {
  // The size is refused from the 7 header bytes; what follows is not kept.
  const std::string huge = bytes({3}) + u16(1) + u32(0xFFFFFFF0);
  handshake();
  subscribe();
  feed(huge);
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(endCause()->reason, brokenFrame);
  EXPECT_EQ(count<SubscriptionEnded>(), 1);
  // Bytes that arrive after the end must be thrown away; if they were kept, these 8 MiB would
  // break the bound below.
  feed(std::string(8 << 20, 'x'));
  EXPECT_LT(session.bytesHeld(), 1u << 20);
  EXPECT_TRUE(sent().empty());
  after(1h);
  EXPECT_TRUE(sent().empty());

  // Before tuning the protocol's least frame-max, 4096, holds: the handshake
  // fails as on any broken frame.
  for (auto [frames, text] :
       {std::pair{huge, "Exception (501) Reason: " + quote::quote(brokenFrame)},
        std::pair{startOfSize(4097), "Exception (501) Reason: " + quote::quote(brokenFrame)},
        std::pair{startOfSize(4096) + tune(0, 131072, 60) + huge,
                  std::string("Exception (403) Reason: \"no access to this vhost\"")}}) {
    // The last case shows that a start of exactly 4096 bytes is accepted: its failure takes the
    // vhost text of the step after tune, where a refused start would give the 501 text. That text
    // is quoted twice because the broken-frame message is itself wrapped as a reason.
    Harness t;
    t.session.start(Login{"kvol", "kvol", "/"}, t.now + 30s);
    t.sent();
    t.feed(frames);
    EXPECT_EQ(t.replyText(0), text);
    EXPECT_TRUE(t.session.ended());
  }
}

TEST_F(SessionTest, MemoryFollowsWhatTheBrokerSent) {
  // No frame-max: a 4 MiB content header whose headers table holds one array
  // of one-byte void values. The properties are kept as they came, so the
  // session holds a small multiple of the header, not a value per byte.
  handshake(60, 0);
  subscribe();
  const size_t size = 4u << 20;
  // A void value is its type byte and no data, so this array has as many values as bytes, the
  // worst case for a decoder that builds an object per value.
  std::string voids(size, 'V');
  // The table's length leaves out its own four bytes: 2 for the name "a" with its length, 1 for
  // the type, 4 for the array's length, then the array.
  std::string props = u32(static_cast<uint32_t>(2 + 1 + 4 + size)) + sstr("a") + "A" +
                      u32(static_cast<uint32_t>(size)) + voids;
  // The flag 0x2000 announces the headers table; deliver() sends 0 there and has no properties.
  std::string payload = u16(60) + u16(0) + u64(3) + u16(0x2000) + props;
  feed(method(1, 60, 60, sstr("#") + u64(1) + bytes({0}) + sstr("") + sstr("q")) +
       frame(2, 1, payload) + frame(3, 1, "abc"));
  ASSERT_EQ(bodies(), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(std::get<Delivered>(events[0]).delivery->header, payload);
  EXPECT_LT(session.bytesHeld(), 4 * size);
  EXPECT_GE(session.bytesHeld(), 2 * size);  // the reader's buffer and the record's header
  // The record goes back; the reader's buffer returns to its usual size once
  // a small frame follows the large one.
  session.records().giveBack(std::move(std::get<Delivered>(events[0]).delivery));
  // The delivery has been moved out of this event, and bodies() would read through it.
  events.clear();
  feed(deliver(2, "small"));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"small"}));
  EXPECT_LT(session.bytesHeld(), 1u << 20);

  // A body declared over 512 MiB ends the connection at its header, as a
  // frame over the frame-max does; 512 MiB itself is taken.
  for (uint64_t declared : {uint64_t{512} << 20, (uint64_t{512} << 20) + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(declared);
    Harness t;
    t.handshake(60, 0);
    t.subscribe();
    t.feed(method(1, 60, 60, sstr("#") + u64(1) + bytes({0}) + sstr("") + sstr("q")) +
           frame(2, 1, u16(60) + u16(0) + u64(declared) + u16(0)) + frame(3, 1, "abc"));
    EXPECT_TRUE(t.sent().empty());
    if (declared <= uint64_t{512} << 20) {
      // Still open, and waiting for the rest of the body.
      EXPECT_FALSE(t.session.ended());
    } else {
      ASSERT_TRUE(t.session.ended());
      EXPECT_EQ(t.endCause()->reason, brokenFrame);
    }
  }
}

// --- Interruptions during the window

TEST_F(SessionTest, BrokerClosesTheConnection) {
  handshake();
  subscribe();
  feed(deliver(1, "held"));
  // Both arrive in one piece, so the session has to stop handling frames at the close and not
  // merely at the next feed.
  feed(closeFrame(0, 320, "CONNECTION_FORCED - shutdown") + deliver(2, "late"));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  // Close-ok, the one frame still owed to the broker.
  EXPECT_TRUE(frames[0].is(10, 51, 0));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"held"}));
  ErrorRecord cause = *endCause();
  EXPECT_EQ(cause.code, 320);
  EXPECT_TRUE(cause.server);
  EXPECT_FALSE(cause.recover);
  EXPECT_EQ(count<SubscriptionEnded>(), 1);
  // The events are in order: the delivery first, then the end of the subscription. `cancelled` is
  // false because the connection went away, in contrast to a basic.cancel.
  EXPECT_FALSE(std::get<SubscriptionEnded>(events[1]).cancelled);
  // The held delivery's ack, and the closing step, send nothing.
  EXPECT_EQ(session.ack(1, 1, false, now).failure().text(),
            "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_FALSE(session.close(now).ok());
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionTest, EndsOnceWhateverComesFirst) {
  handshake(1);
  subscribe();
  session.endOfStream();
  collect();
  // Everything reported up to the first end; the failures, frames and hour that follow must add
  // nothing.
  size_t seen = events.size();
  session.writeFailed("write tcp broker:5672: broken pipe");
  feed(closeFrame(0, 320, "again") + deliver(1, "x"));
  after(1h);
  collect();
  EXPECT_EQ(events.size(), seen);
  EXPECT_EQ(count<ConnectionEnded>(), 1);
  // The first cause stays; the later write error and the broker's close do not replace it.
  EXPECT_EQ(endCause()->reason, "EOF");
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(session.openChannel(now).ok());
  EXPECT_EQ(session.wakeAt(), Time::max());
}

TEST_F(SessionTest, BrokerClosesTheChannel) {
  handshake();
  subscribe();
  feed(deliver(1, "a") + closeFrame(1, 406, "PRECONDITION_FAILED - unknown delivery tag 9"));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  // Channel.close is answered with close-ok on the same channel, and the connection goes on.
  EXPECT_TRUE(frames[0].is(20, 41, 1));
  EXPECT_EQ(count<SubscriptionEnded>(), 1);
  EXPECT_FALSE(session.ended());
  // No later ack on that channel; the closing step runs as usual.
  EXPECT_FALSE(session.ack(1, 1, false, now).ok());
  ASSERT_TRUE(session.close(now).ok());
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  auto close = std::get<ConnectionClose>(frames[0].method);
  EXPECT_EQ(close.replyCode, 200);
  EXPECT_EQ(close.replyText, "kthxbai");
  feed(closeOk);
  EXPECT_EQ(replyText(0), "ok");
  // The broker's error belonged to the channel, so the connection still ends without a cause.
  EXPECT_FALSE(endCause().has_value());
}

TEST_F(SessionTest, CancelHandsOverWhatIsHeldAndKeepsTheChannel) {
  handshake();
  subscribe();
  feed(deliver(1, "a") + deliver(2, "b") + method(1, 60, 30, sstr("#") + bytes({0})) +
       deliver(3, "late"));
  // "late" came after the cancel and is dropped, while the two before it are still handed over.
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(count<SubscriptionEnded>(), 1);
  EXPECT_TRUE(std::get<SubscriptionEnded>(events[2]).cancelled);
  EXPECT_TRUE(sent().empty());  // no reply to the cancel
  // A cancel ends the consumer but not the channel, so deliveries already held can still be
  // acknowledged.
  for (uint64_t tag : {1, 2}) ASSERT_TRUE(session.ack(1, tag, false, now).ok());
  feed(method(1, 20, 20, bytes({0})));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[2].is(20, 21, 1));
  // Flow-ok repeats the value the broker asked for.
  EXPECT_FALSE(std::get<ChannelFlowOk>(frames[2].method).active);
}

TEST_F(SessionTest, NoticesChangeNothing) {
  handshake();
  subscribe();
  // The broker's blocked and unblocked notices, with a delivery between them that must arrive as
  // usual.
  feed(method(0, 10, 60, sstr("low on memory")) + deliver(1, "a") + method(0, 10, 61));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(session.ended());
}

TEST_F(SessionTest, ContentOnChannelZeroClosesWithOurOwnErrorOnce) {
  handshake();
  subscribe();
  feed(frame(3, 0, "hello") + frame(2, 0, u16(60) + u16(0) + u64(5) + u16(0)));
  auto frames = sent();
  // Two faulty frames, one close: the first fault starts the closing and the second is ignored.
  ASSERT_EQ(frames.size(), 1u);
  auto close = std::get<ConnectionClose>(frames[0].method);
  EXPECT_EQ(close.replyCode, 505);
  EXPECT_EQ(close.replyText, "unexpected frame received");
  // Reading goes on for channel 0; the closing step adds no second close
  // and ends with it.
  ASSERT_TRUE(session.close(now).ok());
  EXPECT_TRUE(sent().empty());
  feed(closeOk);
  EXPECT_EQ(endCause()->code, 505);
  // The caller's close is answered with the error that had already begun the closing, not with
  // "ok".
  EXPECT_EQ(replyText(0), "Exception (505) Reason: \"unexpected frame received\"");
}

TEST_F(SessionTest, AfterOurOwnCloseNothingMoreIsHandledOnTheChannels) {
  // The broker discards what follows our connection.close but its close and
  // close-ok: deliveries would be printed and their acks lost, and replies
  // on the channels would not count. Nor may a second close follow ours,
  // for a stray content frame on channel 0 or anything else.
  const std::string channelFrames =
      deliver(2, "after") + method(1, 20, 20, bytes({0})) /* channel.flow */ +
      method(1, 60, 30, sstr("#") + bytes({0})) /* basic.cancel */ + closeFrame(1, 406, "x") +
      closeFrame(7, 406, "y") + method(7, 60, 11) /* qos-ok on a channel not open */ +
      frame(3, 0, "stray") + frame(2, 0, u16(60) + u16(0) + u64(5) + u16(0));
  struct Case {
    const char* name;
    std::function<void(Harness&)> close;
    std::optional<unsigned> code;  // of the close sent and of the ending cause
  };
  for (const Case& c : std::vector<Case>{
           {"protocol error", [](Harness& t) { t.feed(deliver(1, "before") + frame(3, 0, "x")); },
            505},
           {"closing step",
            [](Harness& t) {
              test::feed(t.session, deliver(1, "before"), t.now);  // not yet taken by the program
              ASSERT_TRUE(t.session.close(t.now).ok());
              t.collect();
            },
            std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.handshake();
    t.subscribe();
    c.close(t);
    auto frames = t.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<ConnectionClose>(frames[0].method).replyCode, c.code ? *c.code : 200);
    t.feed(channelFrames);
    EXPECT_TRUE(t.bodies().empty());  // "before" too: it was not handed out yet
    EXPECT_EQ(t.count<SubscriptionEnded>(), 0);
    EXPECT_EQ(t.session.ack(1, 1, false, t.now).failure().text(),
              "Exception (504) Reason: \"channel/connection is not open\"");
    EXPECT_FALSE(t.session.openChannel(t.now).ok());
    EXPECT_TRUE(t.sent().empty());
    // Channel 0 keeps its rules: a notice changes nothing, close-ok ends.
    t.feed(method(0, 10, 60, sstr("blocked")));
    EXPECT_FALSE(t.session.ended());
    t.feed(closeOk);
    ASSERT_TRUE(t.session.ended());
    EXPECT_EQ(t.endCause().has_value(), c.code.has_value());
    EXPECT_EQ(t.count<SubscriptionEnded>(), 1);
    EXPECT_TRUE(t.sent().empty());
  }
  // The broker's own close is still answered.
  Harness t;
  t.handshake();
  t.subscribe();
  ASSERT_TRUE(t.session.close(t.now).ok());
  t.sent();
  t.feed(deliver(1, "dropped") + closeFrame(0, 320, "bye"));
  auto frames = t.sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].is(10, 51, 0));
  EXPECT_TRUE(t.bodies().empty());
  EXPECT_EQ(t.endCause()->code, 320);
}

TEST_F(SessionTest, FramesForAChannelNotOpen) {
  handshake();
  subscribe();
  // Channel 7 was never opened. Its channel.close is answered all the same, while the close-ok and
  // the content frames are passed over in silence.
  feed(closeFrame(7, 406, "x") + method(7, 20, 41) + frame(2, 7, u16(60) + u16(0) + u64(2) + u16(0)) +
       frame(3, 7, "zz"));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].is(20, 41, 7));
  // Keeps the type byte, replaces the two channel bytes and takes the rest unchanged. Another
  // method on a channel not open is a fault of the connection, closed with 504.
  feed(qosOk.substr(0, 1) + u16(7) + qosOk.substr(3));  // basic.qos-ok on channel 7
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<ConnectionClose>(frames[0].method).replyCode, 504);
  feed(closeOk);
  EXPECT_EQ(endCause()->reason, "channel/connection is not open");
}

// --- The requests and their waits

TEST_F(SessionTest, RequestRefusalsAndWrongReplies) {
  handshake();
  ASSERT_TRUE(session.openChannel(now).ok());
  feed(qosOk);  // not what channel.open waits for
  EXPECT_EQ(replyText(1), "Exception (503) Reason: \"unexpected command received\"");
  events.clear();
  ASSERT_TRUE(session.qos(1, prefetch, now).ok());
  feed(closeFrame(1, 403, "ACCESS_REFUSED"));
  EXPECT_EQ(replyText(1), "Exception (403) Reason: \"ACCESS_REFUSED\"");
  // The broker's: a soft error it sent.
  const auto& refused = std::get<ErrorRecord>(std::get<Replied>(events[0]).status.failure().value);
  EXPECT_TRUE(refused.server);
  EXPECT_TRUE(refused.recover);
  // The channel number is free again.
  auto again = session.openChannel(now);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 1);
  feed(channelOpenOk);
  events.clear();
  BasicConsume consume;
  consume.queue = std::string(256, 'q');
  consume.consumerTag = "#";
  EXPECT_EQ(session.consume(1, consume, now).failure().text(),
            "queue name is 256 bytes long; at most 255 fit in an AMQP short string");
  consume.queue = "q";
  ASSERT_TRUE(session.consume(1, consume, now).ok());
  feed(method(1, 60, 11));  // qos-ok instead of consume-ok: the registration goes
  EXPECT_EQ(count<SubscriptionEnded>(), 1);
  EXPECT_EQ(replyText(1), "Exception (503) Reason: \"unexpected command received\"");
}

TEST_F(SessionTest, ClosingStepWaitsForCloseOkAndEndsWithoutACause) {
  handshake();
  subscribe();
  ASSERT_TRUE(session.close(now).ok());
  sent();
  feed(method(0, 10, 60, sstr("blocked")));  // a notice is no reply
  EXPECT_EQ(replyText(0), "(none)");
  feed(closeOk);
  EXPECT_EQ(replyText(0), "ok");
  EXPECT_FALSE(endCause().has_value());
  EXPECT_EQ(count<SubscriptionEnded>(), 1);

  Harness other;
  other.handshake();
  ASSERT_TRUE(other.session.close(other.now).ok());
  // Any method that is not a notice counts as the reply to the close; a wrong one fails the
  // request and still ends the connection.
  other.feed(openOk);
  EXPECT_EQ(other.replyText(0), "Exception (503) Reason: \"unexpected command received\"");
  EXPECT_TRUE(other.session.ended());
}

// Paths that tests/explore found, shortest first, as it prints them: the
// steps on a Harness, then what must hold after them.
TEST_F(SessionTest, PathsTheExplorerFound) {
  struct Row {
    const char* name;
    std::function<void(Harness&)> steps;
    std::function<void(Harness&)> check;
  };
  const std::vector<Row> rows = {
      {"a cancel during the consume's wait, then a wrong reply: the subscription ends once",
       [](Harness& t) {
         t.session.start(Login{"kvol", "kvol", "/"}, t.now + 30s);
         t.feed(start());
         t.feed(tune(0, 131072, 3));
         t.feed(openOk);
         (void)t.session.openChannel(t.now); t.collect();
         t.feed(channelOpenOk);
         { BasicConsume c; c.queue = "q"; c.consumerTag = "#"; (void)t.session.consume(1, c, t.now); } t.collect();
         t.feed(method(1, 60, 30, sstr("#") + bytes({0})));
         t.feed(channelOpenOk);
       },
       [](Harness& t) {
         EXPECT_EQ(t.count<SubscriptionEnded>(), 1);
         EXPECT_EQ(t.replyText(1), "Exception (503) Reason: \"unexpected command received\"");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness t;
    row.steps(t);
    row.check(t);
  }
}

TEST_F(SessionTest, RecordsAreReused) {
  handshake();
  subscribe();
  feed(deliver(1, std::string(100000, 'x')));
  // A reference into `events`: its record is moved away below, and the clear then leaves the
  // reference dangling.
  auto& first = std::get<Delivered>(events[0]).delivery;
  const char* buffer = first->body.data();
  session.records().giveBack(std::move(first));
  events.clear();
  // Half the first size, so the reused string has room for it without a new allocation; a larger
  // body could move the buffer and fail the comparison of addresses.
  feed(deliver(2, std::string(50000, 'y')));
  EXPECT_EQ(std::get<Delivered>(events[0]).delivery->body.data(), buffer);
}

}  // namespace
