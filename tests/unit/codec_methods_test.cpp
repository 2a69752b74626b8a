/*
 * Checks the bytes of AMQP method frames in both directions. Expected frames are spelled out in
 * hex or put together from small byte helpers, so the encoder is not measured against itself
 * alone. Frames to be read go through decode(), which unwraps the frame, decodes its payload and
 * has the client's own parse agree on the method's kind; decodeAs() then narrows the result to one
 * type. Frames to be written go through appendMethodFrame() and are compared whole, and several
 * are decoded and encoded again. The last tests cover methods known only by their ids and values
 * too long for their field.
 */
#include <gtest/gtest.h>

#include "amqp/codec/frame.hpp"
#include "amqp/codec/methods.hpp"
#include "support/codec_bytes.hpp"
#include "support/outcome.hpp"
#include "support/codec.hpp"

using namespace amqp;
using namespace amqp::test;
using namespace codec_test;
using namespace std::string_literals;

namespace {

// Decodes a whole method frame; the method, or a failed assertion.
AnyMethod decode(const std::string& frame, uint16_t wantChannel = 0) {
  // A parse can succeed and still hold no frame, so both are checked before the frame is
  // dereferenced.
  auto f = parseFrame(frame);
  if (!f.ok() || !f.value().frame) {
    // The ASSERT macros return void and can't be used in a function with a result, so the failure
    // is recorded by hand and a placeholder method is returned.
    ADD_FAILURE() << "no whole frame " << failureText(f);
    return OtherMethod{};
  }
  const Frame& whole = *f.value().frame;
  // The frame must use up its whole input: a wrong length, or bytes after the end octet, shows up
  // here.
  EXPECT_EQ(f.value().size, frame.size());
  EXPECT_EQ(whole.type, frameMethod);
  EXPECT_EQ(whole.channel, wantChannel);
  auto m = decodeMethod(whole.payload);
  if (!m.ok()) {
    ADD_FAILURE() << m.failure().text;
    return OtherMethod{};
  }
  // The client's parse takes it too: a method it reads the fields of, or any
  // other by its ids.
  auto client = parseMethod(whole.payload);
  // EXPECT lets the test go on after a failure, so the value is looked at only under the check
  // that follows.
  EXPECT_TRUE(client.ok()) << failureText(client);
  if (client.ok()) {
    EXPECT_EQ(kindOf(client.value()), kindOf(m.value()));
  }
  return m.value();
}

// Decodes a frame that must hold an M. On any other method it records a failure and returns a
// default M, so the caller's field checks still run instead of std::get throwing. The index
// printed is the position of the type found in AnyMethod.
template <typename M>
M decodeAs(const std::string& frame, uint16_t channel = 0) {
  AnyMethod m = decode(frame, channel);
  EXPECT_TRUE(std::holds_alternative<M>(m)) << "got index " << m.index();
  return std::holds_alternative<M>(m) ? std::get<M>(m) : M{};
}

// The argument's C++ type picks the field's type in the table, so callers spell it out: int8_t{-1}
// and int32_t{5} are different kinds of value even where the number would fit both.
FieldValue val(auto v) { return FieldValue{v}; }

// Used by both the expected frame and startOk(), so the two can't drift apart. It has to stay
// above startOkFrame: globals in one file are initialized in order, and that one reads it.
const std::string product = "https://example.invalid/queue-reader";

// connection.start-ok as the handshake sends it, for account "kvol".
const std::string startOkFrame = methodFrame(
    0, "\x00\x0A\x00\x0B"s +
           table(sstr("product") + "S" + lstr(product) +  //
                 sstr("version") + "S" + lstr("\xCE\xB2") +
                 sstr("capabilities") + "F" +
                 table(sstr("connection.blocked") + "t\x01" +
                       sstr("consumer_cancel_notify") + "t\x01")) +
           sstr("PLAIN") + lstr("\0kvol\0kvol"s) + sstr("en_US"));

// The method whose encoding must be startOkFrame. The properties are listed in the frame's order,
// as the comparison is byte for byte.
AnyMethod startOk() {
  ConnectionStartOk m;
  m.clientProperties = {
      {"product", val(product)},
      {"version", val("\xCE\xB2"s)},
      {"capabilities",
       val(FieldTable{{"connection.blocked", val(true)}, {"consumer_cancel_notify", val(true)}})},
  };
  m.mechanism = "PLAIN";
  // The s suffix keeps the zero bytes, for 1 + 4 + 1 + 4 = 10 bytes. As a plain C string the
  // literal would end at its first byte.
  m.response = "\0kvol\0kvol"s;
  m.locale = "en_US";
  return m;
}

TEST(CodecMethods, WritesWhatTheClientSendsExactly) {
  struct Case {
    const char* name;
    uint16_t channel;
    AnyMethod method;
    std::string frame;
  };
  BasicConsume consume;
  consume.queue = "q";
  consume.consumerTag = "#";
  // Each frame is type 1, a two-byte channel, a four-byte payload size, the payload and the end
  // octet CE. In tune-ok the size 0C is 12: class 10 and method 31 take four bytes, then 07FF is
  // 2047, 00020000 is 131072 and 000A is 10.
  const Case cases[] = {
      {"start-ok", 0, startOk(), startOkFrame},
      {"tune-ok", 0, ConnectionTuneOk{2047, 131072, 10},
       "\x01\x00\x00\x00\x00\x00\x0C\x00\x0A\x00\x1F\x07\xFF\x00\x02\x00\x00\x00\x0A\xCE"s},
      {"open /", 0, ConnectionOpen{"/"},
       "\x01\x00\x00\x00\x00\x00\x08\x00\x0A\x00\x28\x01/\x00\x00\xCE"s},
      {"close", 0, ConnectionClose{200, "kthxbai", 0, 0},
       "\x01\x00\x00\x00\x00\x00\x12\x00\x0A\x00\x32\x00\xC8\x07kthxbai\x00\x00\x00\x00\xCE"s},
      {"close-ok", 0, ConnectionCloseOk{}, "\x01\x00\x00\x00\x00\x00\x04\x00\x0A\x00\x33\xCE"s},
      {"channel.open", 1, ChannelOpen{}, "\x01\x00\x01\x00\x00\x00\x05\x00\x14\x00\x0A\x00\xCE"s},
      {"channel.close-ok", 1, ChannelCloseOk{},
       "\x01\x00\x01\x00\x00\x00\x04\x00\x14\x00\x29\xCE"s},
      {"flow-ok", 1, ChannelFlowOk{true},
       "\x01\x00\x01\x00\x00\x00\x05\x00\x14\x00\x15\x01\xCE"s},
      {"qos 0/3/0", 1, BasicQos{0, 3, false},
       "\x01\x00\x01\x00\x00\x00\x0B\x00\x3C\x00\x0A\x00\x00\x00\x00\x00\x03\x00\xCE"s},
      {"consume q #", 1, consume,
       "\x01\x00\x01\x00\x00\x00\x0F\x00\x3C\x00\x14\x00\x00\x01q\x01#\x00\x00\x00\x00\x00\xCE"s},
      {"ack 5", 1, BasicAck{5, false},
       "\x01\x00\x01\x00\x00\x00\x0D\x00\x3C\x00\x50\x00\x00\x00\x00\x00\x00\x00\x05\x00\xCE"s},
  };
  for (const auto& c : cases) {
    // Starting from a filled string shows that the frame is appended and what was there is kept.
    std::string out = "before";
    ASSERT_TRUE(appendMethodFrame(out, c.channel, c.method)) << c.name;
    EXPECT_EQ(out, "before" + c.frame) << c.name;
    // And back: decoding gives the same method, which encodes the same again.
    AnyMethod back = decode(c.frame, c.channel);
    // The index tells only that the type is the same; the fields are compared through the second
    // encoding below.
    EXPECT_EQ(back.index(), c.method.index()) << c.name;
    std::string again;
    ASSERT_TRUE(appendMethodFrame(again, c.channel, back)) << c.name;
    EXPECT_EQ(again, c.frame) << c.name;
  }
}

TEST(CodecMethods, AckFrameIsTheMethodFrame) {
  // The second pair sets every bit of the tag and the multiple flag, so a tag cut short or a lost
  // flag would show.
  for (auto [tag, multiple] : {std::pair{uint64_t{5}, false}, std::pair{~uint64_t{0}, true}}) {
    std::string fast = "before", general = "before";
    appendAckFrame(fast, 3, tag, multiple);
    ASSERT_TRUE(appendMethodFrame(general, 3, BasicAck{tag, multiple}));
    EXPECT_EQ(fast, general);
  }
  // Above, the two encoders are only compared with each other; fixed bytes also catch a mistake
  // they share. The size 0D is 13: four bytes of ids, eight of tag and one of flags.
  std::string five;
  appendAckFrame(five, 1, 5, false);
  EXPECT_EQ(five, "\x01\x00\x01\x00\x00\x00\x0D\x00\x3C\x00\x50\x00\x00\x00\x00\x00\x00\x00\x05\x00\xCE"s);
}

TEST(CodecMethods, DecodesStartOkFields) {
  auto m = decodeAs<ConnectionStartOk>(startOkFrame);
  // Table equality takes in the nested capabilities as well.
  EXPECT_EQ(m.clientProperties, std::get<ConnectionStartOk>(startOk()).clientProperties);
  EXPECT_EQ(m.mechanism, "PLAIN");
  EXPECT_EQ(m.response, "\0kvol\0kvol"s);
  EXPECT_EQ(m.locale, "en_US");
}

// Each flag is set alone to pin its bit, from noLocal at 1 up to noWait at 8, then all together: 1
// + 2 + 4 + 8 = 15.
TEST(CodecMethods, ConsumeBitsPackIntoOneOctet) {
  struct Case {
    bool noLocal, noAck, exclusive, noWait;
    unsigned octet;
  };
  for (auto c : {Case{true, false, false, false, 1}, Case{false, true, false, false, 2},
                 Case{false, false, true, false, 4}, Case{false, false, false, true, 8},
                 Case{true, true, true, true, 15}}) {
    BasicConsume m;
    m.noLocal = c.noLocal, m.noAck = c.noAck, m.exclusive = c.exclusive, m.noWait = c.noWait;
    m.arguments = {{"x-priority", val(int32_t{5})}};
    // The empty queue and consumer tag take one zero length byte each. The arguments come right
    // after the flags, so flags spread over more than one octet would shift the table.
    std::string frame = methodFrame(
        1, "\x00\x3C\x00\x14\x00\x00"s + sstr("") + sstr("") + bytes({c.octet}) +
               table(sstr("x-priority") + "I\x00\x00\x00\x05"s));
    std::string out;
    ASSERT_TRUE(appendMethodFrame(out, 1, m));
    EXPECT_EQ(out, frame) << c.octet;
    auto back = decodeAs<BasicConsume>(frame, 1);
    EXPECT_EQ(back.noLocal, c.noLocal);
    EXPECT_EQ(back.noAck, c.noAck);
    EXPECT_EQ(back.exclusive, c.exclusive);
    EXPECT_EQ(back.noWait, c.noWait);
    EXPECT_EQ(back.arguments, m.arguments);
  }
}

TEST(CodecMethods, DecodesStartWithEveryFieldType) {
  std::string props = table(
      sstr("capabilities") + "F" +
      table(sstr("publisher_confirms") + "t\x01" + sstr("basic.nack") + "t\x01" +
            sstr("per_consumer_qos") + "t\x00"s) +
      sstr("cluster_name") + "S" + lstr("rabbit@host") +  //
      sstr("product") + "S" + lstr("RabbitMQ") +          //
      sstr("version") + "S" + lstr("3.10.8") +            //
      sstr("i8") + "b\xFF"s + sstr("u8") + "B\xC8"s +       //
      sstr("i16") + "s\xFF\xFE"s + sstr("u16") + "u\xFD\xE8"s +
      sstr("i32") + "I\xFF\xFE\xEE\x90"s + sstr("u32") + "i\xEE\x6B\x28\x00"s +
      sstr("i64") + "l\xFF\xFF\xFB\x73\xD8\xC6\xB0\x00"s +
      sstr("f32") + "f\x3F\xC0\x00\x00"s +                     //
      sstr("f64") + "d\x40\x02\x00\x00\x00\x00\x00\x00"s +     //
      sstr("dec") + "D\x02\x00\x00\x30\x39"s +                 //
      sstr("arr") + "A" + table("S" + lstr("x") + "I\x00\x00\x00\x07"s + "V") +
      sstr("ts") + "T\x00\x00\x00\x00\x65\x53\xF1\x00"s +      //
      sstr("nothing") + "V" +                                  //
      sstr("raw") + "x" + lstr("\x00\xFF"s) +                  //
      sstr("empty") + "F" + table("") +                        //
      sstr("product") + "S" + lstr("again"));                  // duplicates are kept
  // Kept apart from its frame because parseMethod() below takes the bare payload.
  const std::string payload =
      "\x00\x0A\x00\x0A\x00\x09"s + props + lstr("AMQPLAIN PLAIN") + lstr("en_US");
  auto m = decodeAs<ConnectionStart>(methodFrame(0, payload));
  EXPECT_EQ(m.versionMajor, 0);
  EXPECT_EQ(m.versionMinor, 9);
  EXPECT_EQ(m.mechanisms, "AMQPLAIN PLAIN");
  EXPECT_EQ(m.locales, "en_US");
  FieldTable want = {
      {"capabilities", val(FieldTable{{"publisher_confirms", val(true)},
                                      {"basic.nack", val(true)},
                                      {"per_consumer_qos", val(false)}})},
      {"cluster_name", val("rabbit@host"s)},
      {"product", val("RabbitMQ"s)},
      {"version", val("3.10.8"s)},
      {"i8", val(int8_t{-1})},
      {"u8", val(uint8_t{200})},
      {"i16", val(int16_t{-2})},
      {"u16", val(uint16_t{65000})},
      {"i32", val(int32_t{-70000})},
      {"u32", val(uint32_t{4000000000u})},
      {"i64", val(int64_t{-5000000000000})},
      {"f32", val(1.5f)},
      {"f64", val(2.25)},
      {"dec", val(Decimal{2, 12345})},
      {"arr", val(FieldArray{val("x"s), val(int32_t{7}), val(Void{})})},
      {"ts", val(Timestamp{1700000000})},
      {"nothing", val(Void{})},
      {"raw", val(ByteArray{"\x00\xFF"s})},
      {"empty", val(FieldTable{})},
      {"product", val("again"s)},
  };
  EXPECT_EQ(m.serverProperties, want);

  // The client's parse only checks tables; the rest is read all the same.
  auto checked = parseMethod(payload);
  ASSERT_TRUE(checked.ok()) << failureText(checked);
  auto& lean = std::get<ConnectionStart>(checked.value());
  EXPECT_TRUE(lean.serverProperties.empty());
  // Mechanisms and locales come after the table, so they are right only if the unread table was
  // stepped over by its exact length.
  EXPECT_EQ(lean.mechanisms, "AMQPLAIN PLAIN");
  EXPECT_EQ(lean.locales, "en_US");

  // What we decode, we encode to the same bytes.
  ConnectionStartOk echo;
  echo.clientProperties = m.serverProperties;
  std::string out;
  ASSERT_TRUE(appendMethodFrame(out, 0, echo));
  // The table is searched for, with its length in front, because the frame header and the ids come
  // before it and the echo's other fields after it.
  EXPECT_NE(out.find(props), std::string::npos);
}

TEST(CodecMethods, DecodesWhatTheBrokerSends) {
  {
    auto m = decodeAs<ConnectionTune>(
        "\x01\x00\x00\x00\x00\x00\x0C\x00\x0A\x00\x1E\x00\x00\x00\x02\x00\x00\x00\x3C\xCE"s);
    // Zero is handed on as it was sent; in AMQP it means that the broker sets no limit.
    EXPECT_EQ(m.channelMax, 0);
    EXPECT_EQ(m.frameMax, 131072u);
    EXPECT_EQ(m.heartbeat, 60);
  }
  {
    std::string text = "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'";
    auto m = decodeAs<ConnectionClose>(
        methodFrame(0, "\x00\x0A\x00\x32\x01\x40"s + sstr(text) + "\x00\x00\x00\x00"s));
    // 0140 is 320.
    EXPECT_EQ(m.replyCode, 320);
    EXPECT_EQ(m.replyText, text);
    EXPECT_EQ(m.failingClass, 0);
    EXPECT_EQ(m.failingMethod, 0);
  }
  {
    auto m = decodeAs<ChannelClose>(
        methodFrame(1, "\x00\x14\x00\x28\x01\x94"s + sstr("NOT_FOUND - no queue 'q' in vhost '/'") +
                           "\x00\x3C\x00\x14"s),
        1);
    EXPECT_EQ(m.replyCode, 404);
    EXPECT_EQ(m.replyText, "NOT_FOUND - no queue 'q' in vhost '/'");
    // 003C and 0014 name the method that failed, 60.20, which is basic.consume.
    EXPECT_EQ(m.failingClass, 60);
    EXPECT_EQ(m.failingMethod, 20);
  }
  {
    auto m = decodeAs<BasicDeliver>(
        "\x01\x00\x01\x00\x00\x00\x12\x00\x3C\x00\x3C\x01#"
        "\x00\x00\x00\x01\x00\x00\x00\x02\x01\x00\x01q\xCE"s,
        1);
    EXPECT_EQ(m.consumerTag, "#");
    // Both halves of the eight-byte tag are nonzero, so dropping or swapping one would change the
    // number.
    EXPECT_EQ(m.deliveryTag, 0x100000002u);
    EXPECT_TRUE(m.redelivered);
    EXPECT_EQ(m.exchange, "");
    EXPECT_EQ(m.routingKey, "q");
  }
  {
    auto m = decodeAs<BasicCancel>("\x01\x00\x01\x00\x00\x00\x07\x00\x3C\x00\x1E\x01#\x01\xCE"s, 1);
    EXPECT_EQ(m.consumerTag, "#");
    EXPECT_TRUE(m.noWait);
  }
  for (auto [octet, active] : {std::pair{0x01u, true}, {0x00u, false}}) {
    auto m = decodeAs<ChannelFlow>(methodFrame(1, "\x00\x14\x00\x14"s + bytes({octet})), 1);
    EXPECT_EQ(m.active, active);
  }
  EXPECT_EQ(decodeAs<ConnectionBlocked>(methodFrame(0, "\x00\x0A\x00\x3C"s + sstr("low on memory")))
                .reason,
            "low on memory");
  // These replies have no field worth a look: decodeAs() itself checks the frame, channel and
  // type. Some still carry an empty string, as the four zero bytes after the ids in
  // channel.open-ok.
  decodeAs<ConnectionUnblocked>("\x01\x00\x00\x00\x00\x00\x04\x00\x0A\x00\x3D\xCE"s);
  decodeAs<ConnectionOpenOk>("\x01\x00\x00\x00\x00\x00\x05\x00\x0A\x00\x29\x00\xCE"s);
  decodeAs<ConnectionCloseOk>("\x01\x00\x00\x00\x00\x00\x04\x00\x0A\x00\x33\xCE"s);
  decodeAs<ChannelOpenOk>("\x01\x00\x01\x00\x00\x00\x08\x00\x14\x00\x0B\x00\x00\x00\x00\xCE"s, 1);
  decodeAs<BasicQosOk>("\x01\x00\x01\x00\x00\x00\x04\x00\x3C\x00\x0B\xCE"s, 1);
  EXPECT_EQ(
      decodeAs<BasicConsumeOk>("\x01\x00\x01\x00\x00\x00\x06\x00\x3C\x00\x15\x01#\xCE"s, 1).consumerTag,
      "#");
  EXPECT_EQ(
      decodeAs<BasicCancelOk>("\x01\x00\x01\x00\x00\x00\x06\x00\x3C\x00\x1F\x01#\xCE"s, 1).consumerTag,
      "#");
}

// Methods without a type of their own come back as OtherMethod with just their ids. The garbage
// fields show that nothing after the ids is parsed.
TEST(CodecMethods, OtherKnownMethodsAreNotRead) {
  struct Case {
    uint16_t classId, methodId;
    std::string fields;
  };
  const Case cases[] = {
      {60, 50, "\x01\x38"s + sstr("NO_ROUTE") + sstr("") + sstr("q")},  // basic.return
      {50, 11, "garbage that is never read"},                           // queue.declare-ok
      {40, 51, ""},                                                     // exchange.unbind-ok
      {10, 20, ""},                                                     // connection.secure
      {85, 11, ""},                                                     // confirm.select-ok
      {90, 31, ""},                                                     // tx.rollback-ok
      {60, 120, ""},                                                    // basic.nack
  };
  for (const auto& c : cases) {
    // All go out on channel 1, connection.secure too: decodeMethod() gets only the payload, so the
    // channel plays no part in the result.
    AnyMethod m = decode(methodFrame(1, u16(c.classId) + u16(c.methodId) + c.fields), 1);
    // decode() returns an OtherMethod after a failure as well, so the ids are compared too, not
    // the type alone.
    ASSERT_TRUE(std::holds_alternative<OtherMethod>(m));
    EXPECT_EQ(std::get<OtherMethod>(m).classId, c.classId);
    EXPECT_EQ(std::get<OtherMethod>(m).methodId, c.methodId);
    EXPECT_EQ(kindOf(m), kindOf(c.classId, c.methodId));
  }
}

// For a typed method the ids follow from its type, for an OtherMethod from its fields, and
// kindOf() takes either variant.
TEST(CodecMethods, IdsOfTypedMethods) {
  EXPECT_EQ(kindOf(AnyMethod{BasicDeliver{}}), kindOf(60, 60));
  EXPECT_EQ(kindOf(AnyMethod{ConnectionUnblocked{}}), kindOf(10, 61));
  EXPECT_EQ(kindOf(BrokerMethod{OtherMethod{50, 11}}), kindOf(50, 11));
}

TEST(CodecMethods, ValuesTooLongForTheirFieldLeaveTheOutputAlone) {
  // A short string has a one-byte length, so 255 is the most it can hold and 256 is the first size
  // to be refused.
  const std::string long256(256, 'v');
  BasicConsume longKey;
  // The long name sits in a table inside the arguments, which come after the queue and tag on the
  // wire: a refusal that late must not leave half a frame behind.
  longKey.arguments = {{"k", val(FieldTable{{long256, val(true)}})}};
  BasicConsume longTag;
  longTag.consumerTag = long256;
  const AnyMethod tooLong[] = {ConnectionOpen{long256}, ConnectionClose{200, long256, 0, 0},
                            longKey, longTag};
  for (const auto& m : tooLong) {
    std::string out = "untouched";
    EXPECT_FALSE(appendMethodFrame(out, 0, m));
    EXPECT_EQ(out, "untouched");
  }
  // 255 bytes still fit.
  std::string out;
  ASSERT_TRUE(appendMethodFrame(out, 0, ConnectionOpen{std::string(255, 'v')}));
  EXPECT_EQ(decodeAs<ConnectionOpen>(out).vhost, std::string(255, 'v'));
}

}  // namespace
