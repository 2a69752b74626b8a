#pragma once
// The explorer's alphabet: every event a letter, with the broker's bytes it
// feeds (spelled byte by byte, never by the client's encoder), the lifecycle
// events it can fire, and its spelling as a statement of session_test's
// Harness, so that a path prints as a row to paste there.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/codec/methods.hpp"
#include "amqp/lifecycle.hpp"

namespace explore {

enum class Letter : uint8_t {
  // The connect step's start.
  connect,
  connectLongVhost,  // a virtual host over 255 bytes: connection.open cannot carry it
  // The handshake's methods, good and bad.
  start,
  startNoPlain,
  startPlaintext,    // "PLAINTEXT" alone: PLAIN only as a prefix
  startStrayByte,    // its server-properties table ends with one stray byte
  tune,              // 0, 131072, 3
  tuneOdd,           // 1, 100, 0: one channel, a frame-max under the least, no heartbeat
  openOk,
  wrongThenOpenOk,   // connection.secure, then open-ok, in one read
  // Channel 0, any time.
  close,             // the broker's connection.close 320
  closeOk,
  blocked,
  unblocked,
  contentOnZero,     // a body frame on channel 0
  heartbeat,
  malformed,         // a heartbeat whose frame-end is not 0xCE
  endOfStream,
  // Channel 1.
  channelOpenOk,
  qosOk,
  consumeOk,
  recoverOk,         // basic.recover-ok: a method the session does not act on
  deliver,           // basic.deliver for "#", the next tag
  header,            // a content header of 4 bytes
  headerHuge,        // one of 512 MiB, the most taken
  body,              // "abcd"
  bodyPiece,         // "ab"
  bodyOver,          // "abc"
  delivery,          // deliver, header and "abcd" in one read
  headerAndBody,     // header and "abcd" in one read: content left hidden shows at once
  flow,
  cancel,
  channelClose,
  // Channel 7, never opened.
  unopened,          // basic.qos-ok there
  // The program's requests.
  openChannel,
  qos,
  consume,
  ackNext,           // the oldest tag handed over and not acknowledged
  ackStray,          // a tag never handed over
  closeStep,
  // The transport.
  writeAll,
  writePart,         // 5 bytes of the output
  writeFail,
  // The clock.
  wake,              // to the next wake-up
  wait,              // half a heartbeat interval
};
inline constexpr size_t letterCount = static_cast<size_t>(Letter::wait) + 1;

enum class Kind : uint8_t { connect, broker, request, transport, clock };

struct LetterInfo {
  Letter letter;
  std::string_view name;
  Kind kind;
  // The lifecycle events the letter can fire, in any stage.
  std::vector<amqp::lifecycle::Event> events;
};

const LetterInfo& info(Letter letter);
std::span<const LetterInfo> letters();

// What a broker letter feeds, one entry a frame, as the model reads it.
struct BrokerFrame {
  enum class Type : uint8_t { method, header, body, heartbeat, malformed };
  Type type = Type::method;
  uint16_t channel = 0;
  amqp::MethodKind method = 0;
  bool plain = true;       // connection.start offers PLAIN
  bool fieldFault = false;  // a table of its fields is malformed
  uint16_t channelMax = 0;  // connection.tune
  uint32_t frameMax = 0;
  uint16_t heartbeat = 0;
  uint64_t declared = 0;  // content header
  std::string body;       // body frame
  uint64_t tag = 0;       // basic.deliver
};

// The frames of a broker letter; `tag` is the delivery tag a deliver uses.
std::vector<BrokerFrame> frames(Letter letter, uint64_t tag);
// Their bytes, as the broker sends them, in one read.
std::string bytesOf(Letter letter, uint64_t tag);

// The letter as a statement of session_test's Harness `t`: `tag` for a
// deliver or an ack, `advanced` for the clock.
std::string row(Letter letter, uint64_t tag, int64_t advancedMs);

constexpr uint16_t channelNotOpen = 7;
constexpr uint64_t strayTag = 1000;
constexpr uint64_t hugeBody = uint64_t{512} << 20;
constexpr size_t partWrite = 5;

}  // namespace explore
