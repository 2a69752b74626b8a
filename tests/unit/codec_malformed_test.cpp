// Hostile and broken input: every case ends in a fault value, never a crash
// or a read out of bounds (run under the address sanitizer to see the latter).
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "amqp/codec/content.hpp"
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

// The fault for input that ends before a value does, whether the payload's end or a table's own
// length cuts it off.
const std::string eof = "unexpected EOF";
const std::string fieldSyntax =
    "Exception (502) Reason: \"invalid field or value inside of a frame\"";

// Copies into a buffer of exactly the given size, so that the sanitizer
// catches any read past it.
std::unique_ptr<char[]> exact(std::string_view s) {
  // There is no terminating zero and the size is not kept, so callers pass the length along with
  // the pointer. Empty input gives an array of no elements, where reading even one byte is out of
  // bounds.
  auto p = std::make_unique<char[]>(s.size());
  std::copy(s.begin(), s.end(), p.get());
  return p;
}

// A connection.start payload: class 10, method 10, the version bytes 0 and 9, the given table,
// then two long strings. The caller's bytes must include the table's own length, which lets a test
// state a wrong one.
std::string startWith(const std::string& props) {
  return "\x00\x0A\x00\x0A\x00\x09"s + props + lstr("PLAIN") + lstr("en_US");
}

// The check that builds nothing and the client's parse must take exactly
// what the decoder that builds everything takes, with the same fault; the ids
// alone fault only on the ids.
void expectCheckedAsParsed(std::string_view payload) {
  auto built = decodeMethod(payload);
  auto parsed = parseMethod(payload);
  auto checked = checkMethod(payload);
  EXPECT_EQ(parsed.ok(), built.ok()) << failureText(built);
  EXPECT_EQ(failureText(parsed), failureText(built));
  EXPECT_EQ(checked.ok(), built.ok()) << failureText(built);
  EXPECT_EQ(failureText(checked), failureText(built));
  auto ids = readMethodIds(payload);
  // The ids can be fine while a later field is broken, so success here says nothing about the
  // others; only a fault must match.
  if (!ids.ok()) {
    EXPECT_EQ(failureText(ids), failureText(built));
  }
  // The kinds can be compared only when all four hold a value.
  if (built.ok() && ids.ok() && parsed.ok() && checked.ok()) {
    EXPECT_EQ(kindOf(ids.value()), kindOf(built.value()));
    EXPECT_EQ(kindOf(checked.value()), kindOf(built.value()));
    EXPECT_EQ(kindOf(parsed.value()), kindOf(built.value()));
  }
}

TEST(CodecMalformed, MethodPayloadsCutShortAtEveryLength) {
  // Between them these hold nested tables, arrays, bare numbers, flags and short strings, so the
  // cuts fall inside many sorts of field, lengths and keys included.
  const std::string payloads[] = {
      startWith(table(sstr("capabilities") + "F" + table(sstr("a") + "t\x01") + sstr("arr") +
                      "A" + table("I\x00\x00\x00\x01"s + "D\x01\x00\x00\x00\x02"s) + sstr("raw") +
                      "x" + lstr("xy") + sstr("d") + "d\x40\x02\x00\x00\x00\x00\x00\x00"s)),
      "\x00\x0A\x00\x1E\x00\x00\x00\x02\x00\x00\x00\x3C"s,                      // tune
      "\x00\x0A\x00\x32\x01\x40"s + sstr("CONNECTION_FORCED") + "\x00\x00\x00\x00"s,  // close
      "\x00\x3C\x00\x3C\x01#\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x01q"s,   // deliver
      "\x00\x3C\x00\x1E\x01#\x01"s,                                              // cancel
      "\x00\x14\x00\x14\x01"s,                                                   // flow
      "\x00\x0A\x00\x3C"s + sstr("low on memory"),                               // blocked
      "\x00\x14\x00\x0B\x00\x00\x00\x00"s,                                       // open-ok
      "\x00\x3C\x00\x14\x00\x00\x01q\x01#\x00"s + table(sstr("k") + "V"),       // consume
  };
  for (const auto& p : payloads) {
    // The whole payload has to be good; otherwise the faults below might not come from the cut.
    ASSERT_TRUE(decodeMethod(p).ok()) << "whole payload " << p.size();
    for (size_t n = 0; n < p.size(); ++n) {
      auto buf = exact(std::string_view(p).substr(0, n));
      auto r = decodeMethod(std::string_view(buf.get(), n));
      EXPECT_FALSE(r.ok()) << n;
      // A cut must read as an early end and not as bad syntax, even inside a nested table whose
      // stated length now points past the payload.
      EXPECT_EQ(failureText(r), eof) << "cut at " << n << " of " << p.size();
      expectCheckedAsParsed(std::string_view(buf.get(), n));
    }
  }
}

TEST(CodecMalformed, ContentHeadersCutShortAtEveryLength) {
  // The flags 0xB041 are content-type, headers, delivery-mode and timestamp, and the lowest bit
  // announces a second word, 0x0002, which ends the flags. Some cuts therefore fall inside the
  // flags themselves.
  std::string p = "\x00\x3C\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\xB0\x41\x00\x02"s +
                  sstr("text/plain") + table(sstr("h") + "S" + lstr("v")) + "\x02" +
                  "\x00\x00\x00\x00\x00\x00\x00\x01"s;
  ASSERT_TRUE(parseContentHeader(p).ok()) << failureText(parseContentHeader(p));
  for (size_t n = 0; n < p.size(); ++n) {
    auto buf = exact(std::string_view(p).substr(0, n));
    auto r = parseContentHeader(std::string_view(buf.get(), n));
    EXPECT_FALSE(r.ok()) << n;
    EXPECT_EQ(failureText(r), eof) << n;
    // The check that keeps nothing must stop at the same cut with the same fault.
    EXPECT_EQ(failureText(checkContentHeader(std::string_view(buf.get(), n))), eof) << n;
  }
  auto whole = checkContentHeader(p);
  ASSERT_TRUE(whole.ok()) << failureText(whole);
  EXPECT_EQ(whole.value(), 5u);
}

TEST(CodecMalformed, MethodFaults) {
  struct Case {
    const char* name;
    std::string payload;
    std::string fault;
  };
  // The class is judged before the method id is read, so 00 1E alone is an unknown class and not
  // an early end. A table or array bounds its contents even when the payload goes on: with a
  // stated length of 4, the key takes 2 bytes and leaves 2 for a value that needs 5, which is an
  // early end.
  const Case cases[] = {
      {"empty", "", eof},
      {"class only", "\x00\x0A"s, eof},
      {"unknown class", "\x00\x1E\x00\x0A"s, "Bad method frame, unknown class 30"},
      {"unknown class, no method id", "\x00\x1E"s, "Bad method frame, unknown class 30"},
      {"class 0", "\x00\x00\x00\x00"s, "Bad method frame, unknown class 0"},
      {"class 65535", "\xFF\xFF\x00\x0A"s, "Bad method frame, unknown class 65535"},
      {"unknown connection method", "\x00\x0A\x00\x0C"s,
       "Bad method frame, unknown method 12 for class 10"},
      {"exchange.unbind-ok is 51, not 41", "\x00\x28\x00\x29"s,
       "Bad method frame, unknown method 41 for class 40"},
      {"basic method 61", "\x00\x3C\x00\x3D"s, "Bad method frame, unknown method 61 for class 60"},
      {"method 65535", "\x00\x5A\xFF\xFF"s, "Bad method frame, unknown method 65535 for class 90"},
      {"unknown field type", startWith(table(sstr("k") + "Z")), fieldSyntax},
      {"unknown field type in an array", startWith(table(sstr("k") + "A" + table("q"))),
       fieldSyntax},
      {"type byte 0", startWith(table(sstr("k") + "\x00"s)), fieldSyntax},
      {"table longer than the payload",
       "\x00\x0A\x00\x0A\x00\x09\x00\x00\x01\x00"s + sstr("k") + "V", eof},
      {"table length near 2^32", "\x00\x0A\x00\x0A\x00\x09\xFF\xFF\xFF\xFF"s + sstr("k") + "V",
       eof},
      {"value past its table's length",
       startWith("\x00\x00\x00\x04"s + sstr("k") + "I\x00\x00\x00\x01"s), eof},
      {"key past its table's length", startWith("\x00\x00\x00\x01"s + sstr("key") + "V"), eof},
      {"array value past the array's length",
       startWith(table(sstr("k") + "A\x00\x00\x00\x02"s + "I\x00\x00\x00\x01"s)), eof},
      {"long string past the payload",
       startWith(table(sstr("k") + "S\x7F\xFF\xFF\xFF"s + "abc")), eof},
      {"short string past the payload", "\x00\x0A\x00\x3C\xFF"s + "abc", eof},
  };
  for (const auto& c : cases) {
    // The copy has exactly the payload's length, so a stated length that is believed too readily
    // leads to a read the sanitizer sees.
    auto buf = exact(c.payload);
    auto r = decodeMethod(std::string_view(buf.get(), c.payload.size()));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(failureText(r), c.fault) << c.name;
    SCOPED_TRACE(c.name);
    expectCheckedAsParsed(std::string_view(buf.get(), c.payload.size()));
  }
}

// Every method with a type, its fields filled in, and every prefix of it: a
// field the check reads in another way than the parse shows at some cut.
template <size_t... I>
std::vector<std::string> everyTypedMethod(std::index_sequence<I...>) {
  std::vector<std::string> payloads;
  // Takes one default-made alternative of the variant, fills it and keeps its payload; the fold
  // below calls it once for each index.
  auto add = [&](AnyMethod m) {
    std::string frame;
    // Holds ids without a type, so there are no fields to fill or to compare.
    if (std::holds_alternative<OtherMethod>(m)) return;
    std::visit(
        [](auto& v) {
          // Each test asks whether the method has a member of that name, so one visitor serves all
          // the types. Filled strings and tables give the cuts more places to fall than empty ones
          // would.
          if constexpr (requires { v.replyText; }) v.replyText = "text";
          if constexpr (requires { v.consumerTag; }) v.consumerTag = "tag";
          if constexpr (requires { v.mechanisms; }) v.mechanisms = "PLAIN";
          if constexpr (requires { v.serverProperties; }) v.serverProperties = {{"k", FieldValue{true}}};
          if constexpr (requires { v.clientProperties; }) v.clientProperties = {{"k", FieldValue{true}}};
          if constexpr (requires { v.arguments; }) v.arguments = {{"k", FieldValue{true}}};
        },
        m);
    // A failure here leaves only the lambda, so that method is left out and the caller's count
    // shows it.
    ASSERT_TRUE(appendMethodFrame(frame, 1, m));
    // Copied into a string because the parsed payload is a view into frame, which ends with this
    // call.
    payloads.push_back(std::string(parseFrame(frame).value().frame->payload));
  };
  (add(AnyMethod{std::in_place_index<I>}), ...);
  return payloads;
}

TEST(CodecMalformed, TheCheckTakesWhatTheParseTakesForEveryMethod) {
  auto payloads = everyTypedMethod(std::make_index_sequence<std::variant_size_v<AnyMethod>>());
  // One less than the variant's alternatives, for the OtherMethod that was skipped.
  EXPECT_EQ(payloads.size(), std::variant_size_v<AnyMethod> - 1);
  for (const auto& p : payloads) {
    // The first four bytes are the class and method ids, enough to tell which method failed.
    SCOPED_TRACE(p.substr(0, 4));
    ASSERT_TRUE(checkMethod(p).ok()) << failureText(checkMethod(p));
    // Goes up to the full size, so the whole payload is compared as well as its cuts.
    for (size_t n = 0; n <= p.size(); ++n) {
      auto buf = exact(std::string_view(p).substr(0, n));
      expectCheckedAsParsed(std::string_view(buf.get(), n));
    }
  }
}

// Tables nested `depth` levels below the top one, written outside in.
std::string nestedTables(size_t depth) {
  std::string s;
  // A level costs 7 bytes: a length of 4, the key's 2 and the type byte. A table with k levels
  // below it therefore states 7 * k; depth 2 gives the lengths 14, 7 and 0.
  for (size_t k = depth; k > 0; --k) s += u32(static_cast<uint32_t>(7 * k)) + sstr("k") + "F";
  return s + u32(0);
}
// A table holding arrays nested `depth` levels deep.
std::string nestedArrays(size_t depth) {
  // The table holds its key, 2 bytes, and 5 for each array, the type byte and a length. Depth 2
  // states 12 for the table, then 5 and 0 for the arrays.
  std::string s = u32(static_cast<uint32_t>(2 + 5 * depth)) + sstr("k");
  for (size_t k = depth; k > 0; --k) {
    s += 'A';
    s += u32(static_cast<uint32_t>(5 * (k - 1)));
  }
  return s;
}

TEST(CodecMalformed, DeepNestingIsRefusedNotRecursedInto) {
  // 63 levels below the top table are the most that is read.
  const std::string header = "\x00\x3C\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\x00"s;
  // 64 and 63 lie on either side of the limit. The largest depth would take a reader that recursed
  // without a limit through 100000 levels.
  for (size_t depth : {100000, 1000, 65, 64, 63, 10}) {
    const bool refused = depth > 63;
    for (const auto& props : {nestedTables(depth), nestedArrays(depth)}) {
      SCOPED_TRACE(depth);
      auto r = decodeMethod(startWith(props));
      EXPECT_EQ(r.ok(), !refused) << failureText(r);
      // Too deep is a syntax fault and not an early end, since the bytes are all there and their
      // lengths agree.
      EXPECT_EQ(failureText(r), refused ? fieldSyntax : "");
      expectCheckedAsParsed(startWith(props));
      // Also in a content header's headers table, with the check that keeps
      // nothing.
      auto parsedHeader = parseContentHeader(header + props);
      EXPECT_EQ(failureText(parsedHeader), refused ? fieldSyntax : "");
      EXPECT_EQ(failureText(checkContentHeader(header + props)), failureText(parsedHeader));
    }
  }
  // A flat table with an unknown type byte gives the same fault, so it is not tied to depth. The
  // stated 3 bytes are the key's 2 and the type.
  for (const auto& props : {"\x00\x00\x00\x03"s + sstr("k") + "?"}) {
    EXPECT_EQ(failureText(parseContentHeader(header + props)), fieldSyntax);
    EXPECT_EQ(failureText(checkContentHeader(header + props)), fieldSyntax);
  }
}

TEST(CodecMalformed, TooDeepTablesAreNotWritten) {
  FieldValue v{true};
  // Wraps the value in one more table each turn, which puts 200 levels below the arguments, well
  // past the 63 that are read.
  for (int i = 0; i < 200; ++i) v = FieldValue{FieldTable{{"k", std::move(v)}}};
  BasicConsume m;
  m.arguments = {{"k", v}};
  std::string out = "x";
  EXPECT_FALSE(appendMethodFrame(out, 1, m));
  // The failed write has to leave the string as it was, without a partial frame behind "x".
  EXPECT_EQ(out, "x");
}

TEST(CodecMalformed, FramesCutShortAtEveryLengthNeverReadPastTheInput) {
  // Four whole frames of 13, 22, 11 and 8 bytes. The literal is split before "abc" because those
  // letters are hex digits and would otherwise become part of the escape \x03.
  std::string frames = "\x01\x00\x01\x00\x00\x00\x05\x00\x3C\x00\x50\x07\xCE"s
                       "\x02\x00\x01\x00\x00\x00\x0E\x00\x3C\x00\x00\x00\x00\x00\x00\x00\x00"
                       "\x00\x00\x00\x00\xCE"s
                       "\x03\x00\x01\x00\x00\x00\x03" "abc\xCE"s
                       "\x08\x00\x00\x00\x00\x00\x00\xCE"s;
  for (size_t n = 0; n <= frames.size(); ++n) {
    auto buf = exact(std::string_view(frames).substr(0, n));
    std::string_view rest(buf.get(), n);
    while (true) {
      auto r = parseFrame(rest);
      // The frames are sound, so a cut may only leave one incomplete; a fault at any length is an
      // error.
      ASSERT_TRUE(r.ok()) << n << " " << failureText(r);
      if (!r.value().frame) break;
      // A size beyond the remaining bytes would make remove_prefix undefined. As a frame takes at
      // least 8 bytes, the loop gets shorter each turn and ends.
      ASSERT_LE(r.value().size, rest.size());
      rest.remove_prefix(r.value().size);
    }
  }
}

}  // namespace
