/*
 * Gives each letter of an alphabet of session inputs its description and its spellings. The table
 * holds a letter's printed name, its kind and its lifecycle events; frames gives the broker's
 * letters as field records, bytesOf gives them as AMQP bytes, and row gives a line of test source
 * for letters of every kind. The three spellings share no data, so a change to one letter has to
 * be made in each of them by hand. For one step the caller passes the same delivery tag to all
 * three, or the record, the bytes and the printed line tell of different deliveries. Nothing here
 * changes state: the functions work from their arguments and constants.
 */
#include "alphabet.hpp"

#include <array>
#include <cstdlib>

#include "support/codec_bytes.hpp"

namespace explore {
namespace {

using namespace codec_test;
using amqp::kind;
using amqp::kindOf;
using E = amqp::lifecycle::Event;

// The spellings of session_test, so that a printed row feeds the same bytes.
std::string method(unsigned channel, unsigned cls, unsigned mth, const std::string& fields = "") {
  // A method payload is the class id, the method id and then the fields, already encoded by the
  // caller in wire order. Nothing checks that the fields suit the method.
  return methodFrame(channel, u16(cls) + u16(mth) + fields);
}
std::string frame(unsigned type, unsigned channel, const std::string& payload) {
  // The size counts the payload alone, not the seven bytes before it or the end byte 0xCE. So
  // frame(3, 1, "abcd") announces 4 and comes to 1 + 2 + 4 + 4 + 1 = 12 bytes.
  return bytes({type}) + u16(channel) + u32(static_cast<uint32_t>(payload.size())) + payload +
         bytes({0xCE});
}
std::string start(std::string_view mechanisms, const std::string& properties = table("")) {
  // The two leading bytes are the protocol version, 0 and 9. Mechanisms are one string separated
  // by spaces, as in "PLAIN AMQPLAIN", so a reader has to compare whole words: both "AMQPLAIN" and
  // "PLAINTEXT" contain PLAIN without offering it.
  return method(0, 10, 10, bytes({0, 9}) + properties + lstr(mechanisms) + lstr("en_US"));
}
std::string tune(unsigned channelMax, uint32_t frameMax, unsigned heartbeat) {
  // The order and the widths (16, 32 and 16 bits) are those of connection.tune; swapping two
  // arguments still gives a well-formed frame, with other limits.
  return method(0, 10, 30, u16(channelMax) + u32(frameMax) + u16(heartbeat));
}
std::string closeFrame(unsigned channel, unsigned code, std::string_view text) {
  // The channel chooses the method: 0 gives connection.close (10, 50), any other number gives
  // channel.close (20, 40). Both take the same fields, and the two closing zeros say that no
  // particular method caused the close.
  return method(channel, channel ? 20 : 10, channel ? 40 : 50, u16(code) + sstr(text) + u16(0) + u16(0));
}
std::string deliverFrame(uint64_t tag) {
  // The fields are consumer tag, delivery tag, redelivered flag, exchange and routing key. The tag
  // "#" is the one that the consume row asks for and that consume-ok confirms, so the delivery
  // belongs to that consumer.
  return method(1, 60, 60, sstr("#") + u64(tag) + bytes({0}) + sstr("") + sstr("q"));
}
// Only the declared body size varies, and no body is sent with it. That is how headerHuge can
// announce 512 MiB in a frame of a few bytes. The last zero is the property flags: no properties
// follow.
std::string headerFrame(uint64_t size) { return frame(2, 1, u16(60) + u16(0) + u64(size) + u16(0)); }
// One boolean entry, then a byte the entries do not take.
const std::string strayTable = table(sstr("k") + "t" + bytes({1}) + "x");

// The rows must stand in the order of the Letter values, since info uses the value as an index; a
// row out of place would give another letter's name and events without an error. A new letter
// needs its row here at the same position. Several events stand in one row where the same input
// can count as more than one thing, as start does with E::start and E::otherMethod; an empty list
// means that the letter has no lifecycle event.
const std::array<LetterInfo, letterCount> table_ = {{
    {Letter::connect, "connect", Kind::connect, {E::connectStep}},
    {Letter::connectLongVhost, "connect, long virtual host", Kind::connect, {E::connectStep}},
    {Letter::start, "start", Kind::broker, {E::start, E::otherMethod}},
    {Letter::startNoPlain, "start without PLAIN", Kind::broker, {E::start, E::refusal, E::otherMethod}},
    {Letter::startPlaintext, "start with PLAINTEXT", Kind::broker, {E::start, E::refusal, E::otherMethod}},
    {Letter::startStrayByte, "start, table with a stray byte", Kind::broker, {E::failure}},
    {Letter::tune, "tune 0 131072 3", Kind::broker, {E::tune, E::refusal}},
    {Letter::tuneOdd, "tune 1 100 0", Kind::broker, {E::tune, E::refusal}},
    {Letter::openOk, "open-ok", Kind::broker, {E::openOk}},
    {Letter::wrongThenOpenOk, "secure + open-ok", Kind::broker, {E::otherMethod, E::openOk}},
    {Letter::close, "close", Kind::broker, {E::close}},
    {Letter::closeOk, "close-ok", Kind::broker, {E::closeOk}},
    {Letter::blocked, "blocked", Kind::broker, {}},
    {Letter::unblocked, "unblocked", Kind::broker, {}},
    {Letter::contentOnZero, "body on channel 0", Kind::broker, {E::protocolError}},
    {Letter::heartbeat, "heartbeat", Kind::broker, {}},
    {Letter::malformed, "malformed frame", Kind::broker, {E::failure}},
    {Letter::endOfStream, "end of stream", Kind::transport, {E::failure}},
    {Letter::channelOpenOk, "channel.open-ok", Kind::broker, {E::protocolError}},
    {Letter::qosOk, "qos-ok", Kind::broker, {E::protocolError}},
    {Letter::consumeOk, "consume-ok", Kind::broker, {E::protocolError}},
    {Letter::recoverOk, "recover-ok", Kind::broker, {E::protocolError}},
    {Letter::deliver, "deliver", Kind::broker, {E::protocolError}},
    {Letter::header, "header 4", Kind::broker, {E::failure}},
    {Letter::headerHuge, "header 512 MiB", Kind::broker, {E::failure}},
    {Letter::body, "body abcd", Kind::broker, {E::failure}},
    {Letter::bodyPiece, "body ab", Kind::broker, {E::failure}},
    {Letter::bodyOver, "body abc", Kind::broker, {E::failure}},
    {Letter::delivery, "deliver + header + body", Kind::broker, {E::protocolError, E::failure}},
    {Letter::headerAndBody, "header + body", Kind::broker, {E::failure}},
    {Letter::flow, "channel.flow", Kind::broker, {E::protocolError}},
    {Letter::cancel, "basic.cancel", Kind::broker, {E::protocolError}},
    {Letter::channelClose, "channel.close", Kind::broker, {}},
    {Letter::unopened, "qos-ok on channel 7", Kind::broker, {E::protocolError}},
    {Letter::openChannel, "open channel", Kind::request, {}},
    {Letter::qos, "qos", Kind::request, {}},
    {Letter::consume, "consume", Kind::request, {}},
    {Letter::ackNext, "ack", Kind::request, {}},
    {Letter::ackStray, "ack a tag not given", Kind::request, {}},
    {Letter::closeStep, "closing step", Kind::request, {E::closingStep}},
    {Letter::writeAll, "write all", Kind::transport, {}},
    {Letter::writePart, "write part", Kind::transport, {}},
    {Letter::writeFail, "write fails", Kind::transport, {E::failure}},
    {Letter::wake, "to the wake-up", Kind::clock, {E::failure}},
    {Letter::wait, "half an interval", Kind::clock, {E::failure}},
}};

// Sets the channel and the method only. The frame type and the remaining fields keep the defaults
// of BrokerFrame, and callers such as tuneOf fill in what their method carries.
BrokerFrame methodOf(uint16_t channel, amqp::MethodKind method) {
  BrokerFrame f;
  f.channel = channel;
  f.method = method;
  return f;
}
// Puts the frame on channel 1, the channel of the content letters; contentOnZero sets it back to 0
// afterwards. The declared size has a meaning for headers, so the other types pass 0.
BrokerFrame content(BrokerFrame::Type type, uint64_t declared, std::string body = "") {
  BrokerFrame f;
  f.type = type;
  f.channel = 1;
  f.declared = declared;
  f.body = std::move(body);
  return f;
}
// Keeps the three limits as numbers, in the same order as tune takes them, so that the pairs in
// frames and bytesOf can be compared at a glance.
BrokerFrame tuneOf(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat) {
  BrokerFrame f = methodOf(0, kind<amqp::ConnectionTune>);
  f.channelMax = channelMax;
  f.frameMax = frameMax;
  f.heartbeat = heartbeat;
  return f;
}

}  // namespace

// A value beyond the last row throws std::out_of_range from at, rather than reading past the
// table.
const LetterInfo& info(Letter letter) { return table_.at(static_cast<size_t>(letter)); }
std::span<const LetterInfo> letters() { return table_; }

// Gives the frames in the order in which bytesOf puts them on the wire. Only deliver and delivery
// use the tag. A letter that the broker does not send gives an empty list, while bytesOf aborts on
// it.
std::vector<BrokerFrame> frames(Letter letter, uint64_t tag) {
  using BF = BrokerFrame;
  BF start = methodOf(0, kind<amqp::ConnectionStart>);
  BF deliver = methodOf(1, kind<amqp::BasicDeliver>);
  deliver.tag = tag;
  switch (letter) {
    case Letter::start: return {start};
    case Letter::startNoPlain:
    // Both letters give the same record, because neither list has PLAIN as a word of its own; the
    // difference between "AMQPLAIN" and "PLAINTEXT" exists only in the bytes.
    case Letter::startPlaintext: start.plain = false; return {start};
    case Letter::startStrayByte: start.fieldFault = true; return {start};
    case Letter::tune: return {tuneOf(0, 131072, 3)};
    case Letter::tuneOdd: return {tuneOf(1, 100, 0)};
    case Letter::openOk: return {methodOf(0, kind<amqp::ConnectionOpenOk>)};
    case Letter::wrongThenOpenOk:
      // Class 10, method 20 is connection.secure. It comes first, so the open-ok is met only after
      // a method that was not expected, within the same feed.
      return {methodOf(0, kindOf(10, 20)), methodOf(0, kind<amqp::ConnectionOpenOk>)};
    case Letter::close: return {methodOf(0, kind<amqp::ConnectionClose>)};
    case Letter::closeOk: return {methodOf(0, kind<amqp::ConnectionCloseOk>)};
    case Letter::blocked: return {methodOf(0, kind<amqp::ConnectionBlocked>)};
    case Letter::unblocked: return {methodOf(0, kind<amqp::ConnectionUnblocked>)};
    case Letter::contentOnZero: {
      BF f = content(BF::Type::body, 0, "stray");
      f.channel = 0;
      return {f};
    }
    case Letter::heartbeat: return {content(BF::Type::heartbeat, 0)};
    case Letter::malformed: return {content(BF::Type::malformed, 0)};
    case Letter::channelOpenOk: return {methodOf(1, kind<amqp::ChannelOpenOk>)};
    case Letter::qosOk: return {methodOf(1, kind<amqp::BasicQosOk>)};
    case Letter::consumeOk: return {methodOf(1, kind<amqp::BasicConsumeOk>)};
    case Letter::recoverOk: return {methodOf(1, kindOf(60, 111))};
    case Letter::deliver: return {deliver};
    case Letter::header: return {content(BF::Type::header, 4)};
    case Letter::headerHuge: return {content(BF::Type::header, hugeBody)};
    // The three body letters are sized against the 4 bytes that the header letter declares. "abcd"
    // fills it at once, "ab" twice fills it in two pieces, and "ab" followed by "abc" makes 5 and
    // runs over.
    case Letter::body: return {content(BF::Type::body, 0, "abcd")};
    case Letter::bodyPiece: return {content(BF::Type::body, 0, "ab")};
    case Letter::bodyOver: return {content(BF::Type::body, 0, "abc")};
    case Letter::delivery:
      // The declared 4 equals the length of "abcd", so the three frames make one complete message.
      // Changing the body means changing the size here, in bytesOf and in row.
      return {deliver, content(BF::Type::header, 4), content(BF::Type::body, 0, "abcd")};
    case Letter::headerAndBody: return {content(BF::Type::header, 4), content(BF::Type::body, 0, "abcd")};
    case Letter::flow: return {methodOf(1, kind<amqp::ChannelFlow>)};
    case Letter::cancel: return {methodOf(1, kind<amqp::BasicCancel>)};
    case Letter::channelClose: return {methodOf(1, kind<amqp::ChannelClose>)};
    case Letter::unopened: return {methodOf(channelNotOpen, kind<amqp::BasicQosOk>)};
    default: return {};
  }
}

// The caller must pass a letter of the broker's kind; the tag matters to deliver and delivery
// alone.
std::string bytesOf(Letter letter, uint64_t tag) {
  switch (letter) {
    case Letter::start: return start("PLAIN AMQPLAIN");
    case Letter::startNoPlain: return start("AMQPLAIN");
    case Letter::startPlaintext: return start("PLAINTEXT");
    case Letter::startStrayByte: return start("PLAIN", strayTable);
    case Letter::tune: return tune(0, 131072, 3);
    case Letter::tuneOdd: return tune(1, 100, 0);
    case Letter::openOk: return method(0, 10, 41, sstr(""));
    case Letter::wrongThenOpenOk: return method(0, 10, 20, lstr("")) + method(0, 10, 41, sstr(""));
    case Letter::close: return closeFrame(0, 320, "bye");
    case Letter::closeOk: return method(0, 10, 51);
    case Letter::blocked: return method(0, 10, 60, sstr("low"));
    case Letter::unblocked: return method(0, 10, 61);
    case Letter::contentOnZero: return frame(3, 0, "stray");
    case Letter::heartbeat: return codec_test::bytes({8, 0, 0, 0, 0, 0, 0, 0xCE});
    // Differs from the heartbeat above in its last byte only: 0xCF stands where the end byte 0xCE
    // belongs. Type, channel and size are well formed, so the end byte is the sole fault.
    case Letter::malformed: return codec_test::bytes({8, 0, 0, 0, 0, 0, 0, 0xCF});
    case Letter::channelOpenOk: return method(1, 20, 11, lstr(""));
    case Letter::qosOk: return method(1, 60, 11);
    case Letter::consumeOk: return method(1, 60, 21, sstr("#"));
    case Letter::recoverOk: return method(1, 60, 111);
    case Letter::deliver: return deliverFrame(tag);
    case Letter::header: return headerFrame(4);
    case Letter::headerHuge: return headerFrame(hugeBody);
    case Letter::body: return frame(3, 1, "abcd");
    case Letter::bodyPiece: return frame(3, 1, "ab");
    case Letter::bodyOver: return frame(3, 1, "abc");
    case Letter::delivery: return deliverFrame(tag) + headerFrame(4) + frame(3, 1, "abcd");
    case Letter::headerAndBody: return headerFrame(4) + frame(3, 1, "abcd");
    case Letter::flow: return method(1, 20, 20, codec_test::bytes({0}));
    case Letter::cancel: return method(1, 60, 30, sstr("#") + codec_test::bytes({0}));
    case Letter::channelClose: return closeFrame(1, 406, "PRECONDITION_FAILED");
    case Letter::unopened: return method(channelNotOpen, 60, 11);
    // Connect, request, transport and clock letters have no bytes from the broker. Stopping here
    // keeps such a letter from passing as an empty feed, and also shows up a broker letter added
    // without its case.
    default: std::abort();  // no broker letter
  }
}

// The text is C++ source built around a test object t, so quotes inside it are escaped and it has
// to follow the names used there. advancedMs is read by the two clock letters only. The tag goes
// into the deliveries and the acknowledgements.
std::string row(Letter letter, uint64_t tag, int64_t advancedMs) {
  const std::string t = std::to_string(tag);
  const std::string feed = "t.feed(";
  switch (letter) {
    case Letter::connect: return "t.session.start(Login{\"kvol\", \"kvol\", \"/\"}, t.now + 30s);";
    case Letter::connectLongVhost:
      // 256 characters are one more than an AMQP short string can hold, as its length is a single
      // byte and ends at 255.
      return "t.session.start(Login{\"kvol\", \"kvol\", std::string(256, 'v')}, t.now + 30s);";
    case Letter::start: return feed + "start());";
    case Letter::startNoPlain: return feed + "start(\"AMQPLAIN\"));";
    case Letter::startPlaintext: return feed + "start(\"PLAINTEXT\"));";
    case Letter::startStrayByte:
      return feed + "method(0, 10, 10, bytes({0, 9}) + table(sstr(\"k\") + \"t\" + bytes({1}) + \"x\") + "
                    "lstr(\"PLAIN\") + lstr(\"en_US\")));";
    case Letter::tune: return feed + "tune(0, 131072, 3));";
    case Letter::tuneOdd: return feed + "tune(1, 100, 0));";
    case Letter::openOk: return feed + "openOk);";
    case Letter::wrongThenOpenOk: return feed + "method(0, 10, 20, lstr(\"\")) + openOk);";
    case Letter::close: return feed + "closeFrame(0, 320, \"bye\"));";
    case Letter::closeOk: return feed + "closeOk);";
    case Letter::blocked: return feed + "method(0, 10, 60, sstr(\"low\")));";
    case Letter::unblocked: return feed + "method(0, 10, 61));";
    case Letter::contentOnZero: return feed + "frame(3, 0, \"stray\"));";
    case Letter::heartbeat: return feed + "heartbeat);";
    case Letter::malformed: return feed + "bytes({8, 0, 0, 0, 0, 0, 0, 0xCF}));";
    case Letter::endOfStream: return "t.session.endOfStream(); t.collect();";
    case Letter::channelOpenOk: return feed + "channelOpenOk);";
    case Letter::qosOk: return feed + "qosOk);";
    case Letter::consumeOk: return feed + "consumeOk);";
    case Letter::recoverOk: return feed + "method(1, 60, 111));";
    case Letter::deliver:
      return feed + "method(1, 60, 60, sstr(\"#\") + u64(" + t + ") + bytes({0}) + sstr(\"\") + sstr(\"q\")));";
    case Letter::header: return feed + "frame(2, 1, u16(60) + u16(0) + u64(4) + u16(0)));";
    // The size is written out here, while frames and bytesOf take it from hugeBody; the two must
    // stay equal. The same holds for channel 7 in the unopened row and channelNotOpen.
    case Letter::headerHuge: return feed + "frame(2, 1, u16(60) + u16(0) + u64(uint64_t{512} << 20) + u16(0)));";
    case Letter::body: return feed + "frame(3, 1, \"abcd\"));";
    case Letter::bodyPiece: return feed + "frame(3, 1, \"ab\"));";
    case Letter::bodyOver: return feed + "frame(3, 1, \"abc\"));";
    case Letter::delivery: return feed + "deliver(" + t + ", \"abcd\"));";
    case Letter::headerAndBody:
      return feed + "frame(2, 1, u16(60) + u16(0) + u64(4) + u16(0)) + frame(3, 1, \"abcd\"));";
    case Letter::flow: return feed + "method(1, 20, 20, bytes({0})));";
    case Letter::cancel: return feed + "method(1, 60, 30, sstr(\"#\") + bytes({0})));";
    case Letter::channelClose: return feed + "closeFrame(1, 406, \"PRECONDITION_FAILED\"));";
    case Letter::unopened: return feed + "method(7, 60, 11));";
    case Letter::openChannel: return "(void)t.session.openChannel(t.now); t.collect();";
    case Letter::qos: return "(void)t.session.qos(1, 3, 0, false, t.now); t.collect();";
    case Letter::consume:
      return "{ BasicConsume c; c.queue = \"q\"; c.consumerTag = \"#\"; (void)t.session.consume(1, c, t.now); } "
             "t.collect();";
    case Letter::ackNext:
    // Both acknowledgements print alike: whether the tag was given out depends on the number that
    // the caller passes, not on the text.
    case Letter::ackStray: return "(void)t.session.ack(1, " + t + ", false, t.now);";
    case Letter::closeStep: return "(void)t.session.close(t.now); t.collect();";
    case Letter::writeAll: return "t.session.sent(t.session.output().size());";
    // The number is put into the text, unlike in writeAll, which leaves the size to be asked of
    // the session when the row runs.
    case Letter::writePart: return "t.session.sent(" + std::to_string(partWrite) + ");";
    case Letter::writeFail: return "t.session.writeFailed(\"write tcp broker:5672: broken pipe\"); t.collect();";
    case Letter::wake:
    // How far the clock moved is known to the caller alone, so both clock letters print that
    // distance: 1500 gives t.after(1500ms);
    case Letter::wait: return "t.after(" + std::to_string(advancedMs) + "ms);";
  }
  // Reached only by a value that has no case. The switch has no default, so a compiler that warns
  // about unhandled enum values can point to a letter left out.
  return "";
}

}  // namespace explore
