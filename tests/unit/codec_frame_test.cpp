/*
 * Checks how frames are cut from the front of a byte stream and how they are written. parseFrame
 * has three outcomes, which took folds into one value: a whole frame, a need for more bytes, or a
 * fault. The tests walk a buffer by dropping each frame's size from its front, then try cuts,
 * faults and size limits. A frame is 7 header bytes (type, channel, size), the payload and the end
 * byte 0xCE, so its length is the payload's plus 8.
 */
#include <gtest/gtest.h>

#include "amqp/codec/frame.hpp"
#include "support/codec_bytes.hpp"
#include "support/codec.hpp"

using namespace amqp;
using namespace amqp::test;
using namespace codec_test;
using namespace std::string_literals;

namespace {

// What the front of the input held.
enum class Took { frame, needMore, fault };
// A success without a frame means that the input is sound so far but incomplete.
Took took(result::Result<FrameStart> r) {
  if (!r.ok()) return Took::fault;
  return r.value().frame ? Took::frame : Took::needMore;
}

const std::string frameErrorText = "Exception (501) Reason: \"frame could not be parsed\"";

TEST(CodecFrame, ReadsFramesOfEachTypeBackToBack) {
  // The last three bytes begin a further frame, which must be reported as incomplete once the four
  // before it are taken.
  std::string input = "\x01\x00\x00\x00\x00\x00\x04\x00\x0A\x00\x33\xCE"s  // close-ok
                      "\x08\x00\x00\x00\x00\x00\x00\xCE"s                  // heartbeat
                      "\x02\x00\x05\x00\x00\x00\x02hi\xCE"s                // header-typed
                      "\x03\xFF\xFF\x00\x00\x00\x00\xCE"s                  // empty body
                      "\x03\x00\x01"s;                                     // the next, partial
  struct Want {
    uint8_t type;
    uint16_t channel;
    std::string payload;
    size_t used;
  };
  // The last number is the frame's whole length: 4 payload bytes give 7 + 4 + 1 = 12.
  const Want wants[] = {
      {1, 0, "\x00\x0A\x00\x33"s, 12},
      {8, 0, "", 8},
      {2, 5, "hi", 10},
      {3, 0xFFFF, "", 8},
  };
  std::string_view rest = input;
  for (const auto& w : wants) {
    auto r = parseFrame(rest);
    // Fatal on purpose: the next line dereferences the frame, which is absent in the other two
    // outcomes.
    ASSERT_EQ(took(r), Took::frame);
    const Frame& frame = *r.value().frame;
    EXPECT_EQ(frame.type, w.type);
    EXPECT_EQ(frame.channel, w.channel);
    EXPECT_EQ(frame.payload, w.payload);
    EXPECT_EQ(r.value().size, w.used);
    EXPECT_EQ(frame.payload.data(), rest.data() + 7);  // no copy
    rest.remove_prefix(r.value().size);
  }
  EXPECT_EQ(took(parseFrame(rest)), Took::needMore);
}

// The frame has 13 bytes, so the cuts run from 0 to 12; empty input counts as incomplete, not as a
// fault.
TEST(CodecFrame, EveryPrefixOfAFrameNeedsMore) {
  std::string frame = "\x01\x00\x01\x00\x00\x00\x05\x00\x3C\x00\x50\x07\xCE"s;
  for (size_t n = 0; n < frame.size(); ++n)
    EXPECT_EQ(took(parseFrame(std::string_view(frame).substr(0, n))), Took::needMore) << n;
  EXPECT_EQ(took(parseFrame(frame)), Took::frame);
}

TEST(CodecFrame, Faults) {
  struct Case {
    const char* name;
    std::string input;
    std::string fault;
  };
  // A wrong type is a fault from the first byte on, so text such as "HTTP" fails at its 'H'. With
  // the frame-end left out, the byte in its place is the 0x08 that starts the next frame.
  const Case cases[] = {
      {"unknown type, alone", "\x04"s, frameErrorText},
      {"type 0", "\x00\x00\x00\x00\x00\x00\x00\xCE"s, frameErrorText},
      {"'A' of a protocol header", "AMQP\x00\x00\x09\x01"s, frameErrorText},
      {"HTTP reply", "HTTP/1.1 400 Bad Request\r\n"s, frameErrorText},
      {"wrong frame-end", "\x01\x00\x00\x00\x00\x00\x01\x00\x00"s, frameErrorText},
      {"frame-end missing, next frame follows",
       "\x03\x00\x01\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\xCE"s, frameErrorText},
      {"heartbeat with payload", "\x08\x00\x00\x00\x00\x00\x01x\xCE"s,
       "Heartbeats should not have a payload"},
      // Known to be a fault before the payload is there.
      {"heartbeat with payload, header only", "\x08\x00\x00\xFF\xFF\xFF\xFF"s,
       "Heartbeats should not have a payload"},
  };
  for (const auto& c : cases) {
    auto r = parseFrame(c.input);
    ASSERT_EQ(took(r), Took::fault) << c.name;
    EXPECT_EQ(r.failure().text, c.fault) << c.name;
  }
}

TEST(CodecFrame, HugeDeclaredSizesWaitForTheirBytes) {
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0x7FFFFFFFu}) {
    for (uint8_t type : {1, 2, 3}) {
      // The 64 end bytes are bait: 0xFFFFFFFF + 8 wraps to 7 in 32 bits, and a wrapped size would
      // make the 71 bytes at hand look like enough.
      std::string input = bytes({type, 0, 1}) + u32(size) + std::string(64, '\xCE');
      auto r = parseFrame(input);
      ASSERT_EQ(took(r), Took::needMore) << size;
      EXPECT_EQ(r.value().size, size_t{size} + 8) << size;
    }
  }
}

TEST(CodecFrame, FrameMaxBoundsTheWholeFrameFromItsHeader) {
  // frame-max counts the 7 header bytes and the frame-end too.
  for (uint8_t type : {1, 2, 3}) {
    // A payload of 4088 makes a frame of exactly 4096, the largest that passes.
    std::string header = bytes({type, 0, 1}) + u32(4096 - 8);
    EXPECT_EQ(took(parseFrame(header, 4096)), Took::needMore);
    EXPECT_EQ(took(parseFrame(header + std::string(4096 - 8, 'x') + "\xCE"s, 4096)), Took::frame);
    // 4089 is one byte too many. The header alone must give the fault, without waiting for a
    // payload; the second size is far over the limit.
    for (uint32_t size : {4096u - 7, 0xFFFFFFF0u}) {
      auto r = parseFrame(bytes({type, 0, 1}) + u32(size), 4096);
      ASSERT_EQ(took(r), Took::fault) << size;
      EXPECT_EQ(r.failure().text, frameErrorText);
      // A limit of 0 means no limit, so the same header just waits for its bytes.
      EXPECT_EQ(took(parseFrame(bytes({type, 0, 1}) + u32(size), 0)), Took::needMore);
    }
  }
}

TEST(CodecFrame, WritesHeadersAndBodies) {
  std::string out = "keep";
  // Different bytes in channel and size show their order. This call writes the 7 header bytes and
  // no frame-end, so the next frame follows at once.
  appendFrameHeader(out, frameMethod, 0x0102, 0x03040506);
  appendBodyFrame(out, 1, "hello");
  appendBodyFrame(out, 2, "");
  EXPECT_EQ(out, "keep\x01\x01\x02\x03\x04\x05\x06"s
                 "\x03\x00\x01\x00\x00\x00\x05hello\xCE"s
                 "\x03\x00\x02\x00\x00\x00\x00\xCE"s);
  EXPECT_EQ(heartbeatFrame, "\x08\x00\x00\x00\x00\x00\x00\xCE"s);
  EXPECT_EQ(protocolHeader, "AMQP\x00\x00\x09\x01"s);
}

}  // namespace
