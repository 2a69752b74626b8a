// libFuzzer target for the session: the input is a script of steps. Broker
// bytes (raw, or whole frames from a small dictionary so that the fuzzer gets
// past the handshake), time steps, the program's requests, partial writes and
// transport failures come in any order. After every step it checks that
//
// - the connection ends at most once, and nothing is queued to send after;
// - every Replied answers a request that waits, once;
// - every ack sent names a delivery that was handed out and reported written;
// - once the session has sent connection.close, no delivery is handed out and
//   no basic.ack, channel.close-ok, channel.flow-ok or second connection.close
//   is sent;
// - while the handshake is not done, the session has ended once the clock
//   passes its deadline, whatever frames came;
// - a method on channel 0 other than the one the handshake step awaits (a
//   notice and the broker's close apart) answers the connect step at once,
//   unless a close of ours is out;
// - the peak of the session's live bytes within the step stays within a
//   constant plus a small multiple of the largest frame the broker sent (and
//   twice the body bytes it sent, which a delivery holds until it is whole);
// - no exception escapes the session, whatever the broker sends.
//
// Allocations are counted by replacing operator new and delete: what the
// session allocates counts, what this harness does for itself (building the
// broker's frames, keeping its copy of both streams) does not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/codec/frame.hpp"
#include "amqp/codec/methods.hpp"
#include "amqp/codec/wire.hpp"
#include "amqp/session.hpp"
#include "counted_new.hpp"
#include "support/codec.hpp"
#include "support/session.hpp"

using namespace amqp;
using namespace std::chrono_literals;
using counted::Counting;

namespace {

class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  std::string_view bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::string_view out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Appends a field table of one entry: an array of `n` void values, one byte
// each, which a parse that builds the table turns into n values.
void appendVoidsTable(std::string& out, size_t n) {
  out.reserve(out.size() + n + 64);
  wire::putU32(out, static_cast<uint32_t>(2 + 1 + 4 + n));
  out += "\x01" "aA";
  wire::putU32(out, static_cast<uint32_t>(n));
  out.append(n, 'V');
}

// Appends a frame whose payload `fill` appends.
template <typename Fill>
void appendFrame(std::string& out, uint8_t type, uint16_t channel, Fill&& fill) {
  size_t start = out.size();
  appendFrameHeader(out, type, channel, 0);
  fill(out);
  wire::finishFrame(out, start);
}

// Frames a broker sends, built with the codec or spelled out: the fuzzer
// varies their order, channels and numbers.
std::string brokerFrame(Script& in) {
  Counting harness(false);
  uint16_t channel = in.byte() % 4;
  std::string out;
  switch (in.byte() % 18) {
    case 0: {
      ConnectionStart m;
      m.versionMinor = 9;
      m.mechanisms = in.byte() % 4 ? "PLAIN AMQPLAIN" : "AMQPLAIN";
      m.locales = "en_US";
      appendMethodFrame(out, 0, m);
      break;
    }
    case 1: {
      ConnectionTune m;
      m.channelMax = in.byte() % 4;
      static constexpr uint32_t frameMaxes[] = {131072, 4096, 0, 100};
      m.frameMax = frameMaxes[in.byte() % 4];
      m.heartbeat = in.byte() % 12;
      appendMethodFrame(out, 0, m);
      break;
    }
    case 2: appendMethodFrame(out, 0, ConnectionOpenOk{}); break;
    case 3: appendMethodFrame(out, channel, ChannelOpenOk{}); break;
    case 4: appendMethodFrame(out, channel, BasicQosOk{}); break;
    case 5: appendMethodFrame(out, channel, BasicConsumeOk{"#"}); break;
    case 6: {
      BasicDeliver m;
      m.consumerTag = in.byte() % 8 ? "#" : "other";
      m.deliveryTag = in.byte() + 1;
      appendMethodFrame(out, channel, m);
      std::string body(in.byte() % 40, 'b');
      test::appendHeaderFrame(out, channel, body.size() + (in.byte() % 8 == 0), {});
      if (!body.empty()) test::appendBodyFrame(out, channel, body);
      break;
    }
    case 7: {
      ConnectionClose m;
      m.replyCode = 320;
      m.replyText = "bye";
      appendMethodFrame(out, 0, m);
      break;
    }
    case 8: appendMethodFrame(out, 0, ConnectionCloseOk{}); break;
    case 9: {
      ChannelClose m;
      m.replyCode = 406;
      appendMethodFrame(out, channel, m);
      break;
    }
    case 10: appendMethodFrame(out, channel, BasicCancel{"#", false}); break;
    case 11: appendMethodFrame(out, channel, ChannelFlow{(in.byte() & 1) != 0}); break;
    case 12: out.append(heartbeatFrame); break;
    case 13: appendMethodFrame(out, 0, ConnectionBlocked{"low"}); break;
    case 14:
      if (in.byte() % 2) {
        test::appendBodyFrame(out, channel, "stray");
      } else {  // a body frame larger than any frame-max, declared only
        appendFrameHeader(out, frameBody, channel, 0xFFFFFFF0);
      }
      break;
    case 15: {  // a delivery whose headers table is one array of up to 1 MiB of voids
      BasicDeliver m;
      m.consumerTag = "#";
      m.deliveryTag = in.byte() + 1;
      appendMethodFrame(out, channel, m);
      appendFrame(out, frameHeader, channel, [&](std::string& p) {
        wire::putU16(p, 60), wire::putU16(p, 0);     // class, weight
        wire::putU64(p, 1), wire::putU16(p, 0x2000);  // body size, headers
        appendVoidsTable(p, size_t{in.u16()} * 16);
      });
      test::appendBodyFrame(out, channel, "b");
      break;
    }
    case 17: {  // a method with a table that the client does not act on, at any time
      using namespace wire;
      uint8_t which = in.byte() % 3;
      if (which == 0 && in.byte() % 2) channel = 0;
      appendFrame(out, frameMethod, channel, [&](std::string& p) {
        switch (which) {
          case 0:  // connection.start: again on channel 0, or on a channel
            putU16(p, 10), putU16(p, 10), putU8(p, 0), putU8(p, 9);
            appendVoidsTable(p, size_t{in.u16()} * 16);
            putLongStr(p, "PLAIN"), putLongStr(p, "en_US");
            break;
          case 1:  // connection.start-ok
            putU16(p, 10), putU16(p, 11);
            appendVoidsTable(p, size_t{in.u16()} * 16);
            putShortStr(p, "PLAIN"), putLongStr(p, std::string_view("\0a\0b", 4));
            putShortStr(p, "en_US");
            break;
          default:  // basic.consume
            putU16(p, 60), putU16(p, 20), putU16(p, 0);
            putShortStr(p, "q"), putShortStr(p, "#"), putU8(p, 0);
            appendVoidsTable(p, size_t{in.u16()} * 16);
            break;
        }
      });
      break;
    }
    default: appendMethodFrame(out, channel, ChannelCloseOk{}); break;
  }
  return out;
}

struct Checker {
  // `liveBefore`: the live bytes before the session was made.
  Checker(Session& s, size_t liveBefore) : session(s), liveAtStart(liveBefore) {}

  Session& session;
  size_t liveAtStart;
  std::string stream;       // everything queued to send, in order
  size_t parsed = 0;        // of stream
  size_t unsentSeen = 0;    // bytes of output() already copied into stream
  bool ended = false;
  size_t queuedAtEnd = 0;
  std::set<uint64_t> written;  // delivery tags handed out and reported written
  std::vector<uint64_t> handedOut;
  int waiting[4] = {0, 0, 0, 0};  // requests waiting, per channel
  bool closeSent = false;         // our connection.close is in `stream`
  bool handshakeOver = false;     // the connect step had its Replied
  MethodKind awaited = kind<ConnectionStart>;  // by the handshake, from what we sent
  bool replyDue = false;          // the connect step is answered in this step
  Time now{};
  Time handshakeDeadline = Time::max();

  // The broker's bytes as frames, read here independently of the session.
  std::string fed;
  size_t fedParsed = 0;
  bool fedBroken = false;
  size_t largestFrame = 0;
  size_t bodyBytes = 0;

  void brokerSent(std::string_view bytes) {
    Counting harness(false);
    if (fedBroken) return;
    fed.append(bytes);
    for (;;) {
      auto f = parseFrame(std::string_view(fed).substr(fedParsed), 0);
      if (!f.ok()) {
        fedBroken = true;
        return;
      }
      if (!f.value().frame) {
        largestFrame = std::max(largestFrame, fed.size() - fedParsed);  // as much as came
        return;
      }
      const size_t used = f.value().size;
      largestFrame = std::max(largestFrame, used);
      if (f.value().frame->type == frameBody) bodyBytes += f.value().frame->payload.size();
      fedParsed += used;
      if (fedParsed > (1u << 20)) {
        fed.erase(0, fedParsed);
        fedParsed = 0;
      }
    }
  }

  // Checks what the session did since the last step; the peak of its live
  // bytes is then reset for the next one.
  void step() {
    checkPeak();
    Counting harness(false);
    std::string_view out = session.output();
    if (out.size() < unsentSeen) {
      // Only a failed write (or the write deadline) drops what was queued.
      if (!session.ended() || !out.empty()) std::abort();
      unsentSeen = 0;
    }
    stream.append(out.substr(unsentSeen));
    unsentSeen = out.size();
    if (ended && stream.size() != queuedAtEnd) std::abort();  // sent after the end
    checkAcks();
    while (auto event = session.nextEvent()) {
      if (auto* replied = std::get_if<Replied>(&*event)) {
        if (replied->channel >= 4 || waiting[replied->channel]-- <= 0) std::abort();
        if (replied->channel == 0) handshakeOver = true;
      } else if (auto* delivered = std::get_if<Delivered>(&*event)) {
        // Those queued before our close were dropped with it.
        if (closeSent) std::abort();
        handedOut.push_back(delivered->delivery->deliveryTag);
        Counting counting;
        session.records().giveBack(std::move(delivered->delivery));
      } else if (std::holds_alternative<ConnectionEnded>(*event)) {
        if (ended) std::abort();
        ended = true;
        queuedAtEnd = stream.size();
      }
    }
    if (!handshakeOver && now >= handshakeDeadline && !session.silent()) std::abort();
    if (replyDue && !handshakeOver && !closeSent) std::abort();
    replyDue = false;
    counted::resetPeak();
  }

  void checkPeak() {
    // The reader's usual buffer, and the body room reserved ahead of the bytes
    // (up to 1 MiB for each of 4 channels and 4 spare records), are the
    // constant. A frame costs the reader's buffer doubled up to its size
    // while the old one is copied (up to 3 times the frame), and a copy of
    // a content header: the multiple leaves room to spare over that.
    constexpr size_t constant = 10u << 20;
    size_t bound = constant + 8 * largestFrame + 2 * bodyBytes;
    size_t peak = counted::peak - liveAtStart;
    if (peak > bound) {
      std::fprintf(stderr,
                   "fuzz_session: %zu live bytes at the peak of one step, over %zu "
                   "(largest frame %zu)\n",
                   peak, bound, largestFrame);
      std::abort();
    }
  }

  void checkAcks() {
    std::string_view rest = std::string_view(stream).substr(parsed);
    if (parsed == 0) {
      if (rest.size() < protocolHeader.size()) return;
      if (rest.substr(0, protocolHeader.size()) != protocolHeader) std::abort();
      rest.remove_prefix(protocolHeader.size());
      parsed = protocolHeader.size();
    }
    for (;;) {
      auto f = parseFrame(rest);
      if (!f.ok()) std::abort();  // we send only whole frames
      if (!f.value().frame) return;
      const Frame& frame = *f.value().frame;
      if (frame.type == frameMethod) {
        auto decoded = test::decodeMethod(frame.payload);
        if (!decoded.ok()) std::abort();
        const AnyMethod& m = decoded.value();
        if (auto* ack = std::get_if<BasicAck>(&m)) {
          if (!written.count(ack->deliveryTag) || ack->multiple) std::abort();
        }
        bool channelReply = std::holds_alternative<BasicAck>(m) || std::holds_alternative<ChannelCloseOk>(m) ||
                            std::holds_alternative<ChannelFlowOk>(m);
        if (closeSent && channelReply) std::abort();
        if (std::holds_alternative<ConnectionStartOk>(m)) awaited = kind<ConnectionTune>;
        if (std::holds_alternative<ConnectionOpen>(m)) awaited = kind<ConnectionOpenOk>;
        if (std::holds_alternative<ConnectionClose>(m)) {
          if (closeSent) std::abort();  // a second close
          closeSent = true;
        }
      }
      rest.remove_prefix(f.value().size);
      parsed += f.value().size;
    }
  }

  // `frames` come next from the broker: a wrong reply at their front, where
  // the broker's stream is between frames, is due an answer by the end of
  // the step.
  void wrongReplyIn(std::string_view frames) {
    Counting harness(false);
    auto f = parseFrame(frames, 0);
    if (handshakeOver || closeSent || fedBroken || fedParsed != fed.size() || !f.ok() || !f.value().frame ||
        f.value().frame->type != frameMethod || f.value().frame->channel != 0) {
      return;
    }
    auto ids = readMethodIds(f.value().frame->payload);
    if (!ids.ok()) return;
    const MethodKind k = kindOf(ids.value());
    replyDue = k != awaited && k != kind<ConnectionClose> && k != kind<ConnectionBlocked> &&
               k != kind<ConnectionUnblocked>;
  }

  void sent(size_t n) {
    n = std::min(n, session.output().size());
    session.sent(n);
    unsentSeen -= n;
  }
};

}  // namespace

namespace {

int run(const uint8_t* data, size_t size) {
  Counting counting;  // what the harness does for itself it does uncounted
  counted::resetPeak();
  const size_t liveBefore = counted::live;
  Script in(data, size);
  Session session("broker:5672");
  Checker check(session, liveBefore);
  Time& now = check.now;
  now = Time{} + 1h;
  check.handshakeDeadline = now + 30s;
  session.start(Login{"kvol", "kvol", "/"}, check.handshakeDeadline);
  check.waiting[0] = 1;
  check.step();
  while (!in.done()) {
    switch (in.byte() % 12) {
      case 0: {  // raw bytes from the broker
        std::string_view bytes = in.bytes(in.byte() + 1u);
        check.brokerSent(bytes);
        test::feed(session, bytes, now);
        break;
      }
      case 1:
      case 2: {  // whole frames
        std::string frame = brokerFrame(in);
        check.wrongReplyIn(frame);
        check.brokerSent(frame);
        test::feed(session, frame, now);
        break;
      }
      case 3:  // time passes, up to 25.5 s
        now += std::chrono::milliseconds(in.byte() * 100);
        session.advance(now);
        break;
      case 4: {
        auto id = session.openChannel(now);
        if (id.ok()) {
          if (id.value() >= 4) return 0;  // the program opens one; a few are plenty
          ++check.waiting[id.value()];
        }
        break;
      }
      case 5: {
        uint16_t channel = in.byte() % 4;
        BasicQos request;
        request.prefetchCount = 3;
        if (session.qos(channel, request, now).ok()) ++check.waiting[channel];
        break;
      }
      case 6: {
        uint16_t channel = in.byte() % 4;
        BasicConsume request;
        request.queue = "q";
        request.consumerTag = "#";
        if (session.consume(channel, request, now).ok()) ++check.waiting[channel];
        break;
      }
      case 7: {  // the program wrote the oldest delivery handed out, and acks it
        if (check.handedOut.empty()) break;
        uint64_t tag = check.handedOut.front();
        check.handedOut.erase(check.handedOut.begin());
        if (in.byte() % 4 == 0) break;  // its write failed: no ack
        {
          Counting harness(false);
          check.written.insert(tag);
        }
        (void)session.ack(in.byte() % 4, tag, false, now);
        break;
      }
      case 8:
        if (session.close(now).ok()) ++check.waiting[0];
        break;
      case 9:
        check.sent(in.u16());
        break;
      case 10:
        session.endOfStream();
        break;
      default:
        if (in.byte() & 1) {
          session.writeFailed("write tcp broker:5672: connection reset by peer");
        } else {
          session.readFailed("read tcp broker:5672: connection reset by peer");
        }
        break;
    }
    check.step();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    return run(data, size);
  } catch (...) {
    std::abort();  // a finding: the session let an exception out
  }
}
