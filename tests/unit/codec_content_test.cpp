/*
 * Checks content headers against bytes spelled out by hand. Each sample exists twice, as a
 * BasicProperties value and as its wire form, so reader and writer are held to the same bytes and
 * not merely to each other. Payloads go through parseContentHeader, which keeps the properties,
 * and through checkContentHeader, which yields just the body size; both must accept them. The
 * writer is then compared byte for byte, and finally its output is read back through parseFrame.
 */
#include <gtest/gtest.h>

#include "amqp/codec/content.hpp"
#include "amqp/codec/frame.hpp"
#include "support/codec_bytes.hpp"
#include "support/outcome.hpp"
#include "support/codec.hpp"

using namespace amqp;
using namespace amqp::test;
using namespace codec_test;
using namespace std::string_literals;

namespace {

// Class 60 and weight 0, the body size, then whatever flags and values the case brings. The s
// suffix matters in these literals: without it the string would end at its first zero byte.
std::string headerPayload(uint64_t bodySize, const std::string& flagsAndProps) {
  return "\x00\x3C\x00\x00"s + u64(bodySize) + flagsAndProps;
}

// Compares member by member and goes on after a difference, so one run names each property that is
// wrong.
void expectSameProperties(const BasicProperties& a, const BasicProperties& b) {
  EXPECT_EQ(a.contentType, b.contentType);
  EXPECT_EQ(a.contentEncoding, b.contentEncoding);
  EXPECT_EQ(a.headers, b.headers);
  EXPECT_EQ(a.deliveryMode, b.deliveryMode);
  EXPECT_EQ(a.priority, b.priority);
  EXPECT_EQ(a.correlationId, b.correlationId);
  EXPECT_EQ(a.replyTo, b.replyTo);
  EXPECT_EQ(a.expiration, b.expiration);
  EXPECT_EQ(a.messageId, b.messageId);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.userId, b.userId);
  EXPECT_EQ(a.appId, b.appId);
}

// No member is left empty or zero, because appendHeaderFrame takes such a value for an absent
// property and would leave out its flag.
BasicProperties allProperties() {
  BasicProperties p;
  p.contentType = "application/json";
  p.contentEncoding = "gzip";
  p.headers = {{"x-retries", FieldValue{int32_t{3}}},
               {"trace", FieldValue{FieldTable{{"id", FieldValue{"abc"s}}}}}};
  p.deliveryMode = 2;
  p.priority = 9;
  p.correlationId = "corr";
  p.replyTo = "amq.rabbitmq.reply-to";
  p.expiration = "60000";
  p.messageId = "m-1";
  p.timestamp = 1700000000;
  p.type = "order.created";
  p.userId = "kvol";
  p.appId = "shop";
  return p;
}

// The flags 0xFFF8 are the thirteen highest bits, one for each member of BasicProperties;
// cluster-id, 0x0004, stays clear. The values follow from the highest bit down. The timestamp
// 1700000000 is 0x6553F100, padded to eight bytes.
const std::string allPropertiesBytes =
    "\xFF\xF8"s + sstr("application/json") + sstr("gzip") +
    table(sstr("x-retries") + "I\x00\x00\x00\x03"s + sstr("trace") + "F" +
          table(sstr("id") + "S" + lstr("abc"))) +
    "\x02\x09"s + sstr("corr") + sstr("amq.rabbitmq.reply-to") + sstr("60000") + sstr("m-1") +
    "\x00\x00\x00\x00\x65\x53\xF1\x00"s + sstr("order.created") + sstr("kvol") + sstr("shop");

// A headers table with an entry of every field type, the decimal last, and
// one more entry after them: a value read a byte short or long puts the last
// entry out of place.
const std::string everyTypeBytes =
    table(sstr("t") + "t\x01" + sstr("b") + "b\xFF"s + sstr("B") + "B\xC8"s +
          sstr("s") + "s\xFF\xFE"s + sstr("u") + "u\xFD\xE8"s + sstr("I") + "I\xFF\xFE\xEE\x90"s +
          sstr("i") + "i\xEE\x6B\x28\x00"s + sstr("l") + "l\xFF\xFF\xFB\x73\xD8\xC6\xB0\x00"s +
          sstr("f") + "f\x3F\xC0\x00\x00"s + sstr("d") + "d\x40\x02\x00\x00\x00\x00\x00\x00"s +
          sstr("S") + "S" + lstr("x") + sstr("A") + "A" + table("I\x00\x00\x00\x07"s + "V") +
          sstr("T") + "T\x00\x00\x00\x00\x65\x53\xF1\x00"s + sstr("F") + "F" + table(sstr("k") + "V") +
          sstr("V") + "V" + sstr("x") + "x" + lstr("\x00\xFF"s) + sstr("D") + "D\x02\x00\x00\x30\x39"s +
          sstr("last") + "t\x01");

// The same entries as everyTypeBytes, in the same order. Several values would change if read with
// the wrong sign: 200 is the byte C8, 65000 is FDE8, and 4000000000 is EE6B2800, all with the top
// bit set, while -2 is FFFE.
BasicProperties everyType() {
  BasicProperties p;
  p.headers = {
      {"t", FieldValue{true}},
      {"b", FieldValue{int8_t{-1}}},
      {"B", FieldValue{uint8_t{200}}},
      {"s", FieldValue{int16_t{-2}}},
      {"u", FieldValue{uint16_t{65000}}},
      {"I", FieldValue{int32_t{-70000}}},
      {"i", FieldValue{uint32_t{4000000000u}}},
      {"l", FieldValue{int64_t{-5000000000000}}},
      {"f", FieldValue{1.5f}},
      {"d", FieldValue{2.25}},
      {"S", FieldValue{"x"s}},
      {"A", FieldValue{FieldArray{FieldValue{int32_t{7}}, FieldValue{Void{}}}}},
      {"T", FieldValue{Timestamp{1700000000}}},
      {"F", FieldValue{FieldTable{{"k", FieldValue{Void{}}}}}},
      {"V", FieldValue{Void{}}},
      {"x", FieldValue{ByteArray{"\x00\xFF"s}}},
      {"D", FieldValue{Decimal{2, 12345}}},
      {"last", FieldValue{true}},
  };
  return p;
}

TEST(CodecContent, ReadsPropertiesByTheirFlags) {
  struct Case {
    const char* name;
    std::string payload;
    uint64_t bodySize;
    BasicProperties want;
  };
  BasicProperties typeAndMode;
  typeAndMode.contentType = "text/plain";
  typeAndMode.deliveryMode = 2;
  BasicProperties idAndApp;
  idAndApp.messageId = "m-1";
  idAndApp.appId = "shop";
  BasicProperties timestampOnly;
  // Eight different bytes, so a wrong byte order cannot go unnoticed.
  timestampOnly.timestamp = 0x0102030405060708;
  // The two bytes after the body size are the flags. 0x9000 is content-type 0x8000 with
  // delivery-mode 0x1000; 0x0088 is message-id 0x0080 with app-id 0x0008; 0x0040 is the timestamp
  // and 0x2000 the headers. A body size of 1 << 40 needs more than 32 bits, so a narrower read
  // would lose it.
  const Case cases[] = {
      {"none", headerPayload(0, "\x00\x00"s), 0, {}},
      {"content-type and delivery-mode",
       headerPayload(5, "\x90\x00"s + sstr("text/plain") + "\x02"), 5, typeAndMode},
      {"message-id and app-id", headerPayload(1ull << 40, "\x00\x88"s + sstr("m-1") + sstr("shop")),
       1ull << 40, idAndApp},
      {"timestamp", headerPayload(7, "\x00\x40\x01\x02\x03\x04\x05\x06\x07\x08"s), 7,
       timestampOnly},
      {"all", headerPayload(3, allPropertiesBytes), 3, allProperties()},
      {"headers of every field type", headerPayload(4, "\x20\x00"s + everyTypeBytes), 4, everyType()},
      {"cluster-id is dropped", headerPayload(3, "\x80\x04"s + sstr("text/plain") + sstr("rabbit")),
       3, [] {
         // The string "rabbit" must still be read, since its flag 0x0004 is set, but no member
         // takes it.
         BasicProperties p;
         p.contentType = "text/plain";
         return p;
       }()},
      {"continuation words are skipped",
       headerPayload(2, "\x90\x01\x12\x35\x00\x00"s + sstr("text/plain") + "\x01"), 2, [] {
         // The lowest bit of a flags word says that another word follows: 0x9001 and 0x1235 have
         // it, 0x0000 ends the row. The other bits of the second word must not add properties.
         BasicProperties p;
         p.contentType = "text/plain";
         p.deliveryMode = 1;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseContentHeader(c.payload);
    ASSERT_TRUE(r.ok()) << failureText(r);
    EXPECT_EQ(r.value().classId, 60);
    EXPECT_EQ(r.value().bodySize, c.bodySize);
    expectSameProperties(r.value().properties, c.want);
    // The check that keeps nothing has to walk the same bytes and arrive at the same body size.
    auto checked = checkContentHeader(c.payload);
    ASSERT_TRUE(checked.ok()) << failureText(checked);
    EXPECT_EQ(checked.value(), c.bodySize);
  }
}

TEST(CodecContent, WritesHeaderFrames) {
  // A byte already there shows that the frame is appended and that the size is counted from the
  // frame's own start.
  std::string out = "x";
  ASSERT_TRUE(appendHeaderFrame(out, 1, 3, allProperties()));
  std::string payload = headerPayload(3, allPropertiesBytes);
  EXPECT_EQ(out, "x\x02\x00\x01"s + u32(static_cast<uint32_t>(payload.size())) + payload + "\xCE");

  out.clear();
  ASSERT_TRUE(appendHeaderFrame(out, 2, 0, {}));
  // Without properties the payload is 14 bytes, 0x0E: class 2, weight 2, body size 8, flags 2.
  EXPECT_EQ(out, "\x02\x00\x02\x00\x00\x00\x0E\x00\x3C\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                 "\x00\x00\xCE"s);

  BasicProperties tooLong;
  // One byte more than a short string's length byte can state. The failure comes after the frame
  // header and flags are written, so "x" alone proves that they were taken back.
  tooLong.replyTo = std::string(256, 'r');
  out = "x";
  EXPECT_FALSE(appendHeaderFrame(out, 1, 3, tooLong));
  EXPECT_EQ(out, "x");
}

TEST(CodecContent, RoundTripsThroughAFrame) {
  std::string out;
  ASSERT_TRUE(appendHeaderFrame(out, 1, 12345, allProperties()));
  auto f = parseFrame(out);
  // An incomplete frame is a success without a frame, so both have to be tested before the frame
  // is used.
  ASSERT_TRUE(f.ok() && f.value().frame) << failureText(f);
  EXPECT_EQ(f.value().frame->type, frameHeader);
  auto r = parseContentHeader(f.value().frame->payload);
  ASSERT_TRUE(r.ok()) << failureText(r);
  EXPECT_EQ(r.value().bodySize, 12345u);
  expectSameProperties(r.value().properties, allProperties());
}

}  // namespace
