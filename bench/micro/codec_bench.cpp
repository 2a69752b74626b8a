// The codec's hot path on a subscription: one delivery is a basic.deliver
// method frame, a content header frame and the body frame(s); every one is
// answered by a basic.ack. The input bytes are written out here by hand, as
// RabbitMQ sends them, so the decoders are measured on the broker's bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "amqp/codec/content.hpp"
#include "amqp/codec/frame.hpp"
#include "amqp/codec/methods.hpp"

namespace {

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
void put32(std::string& s, unsigned long v) {
  put16(s, static_cast<unsigned>(v >> 16));
  put16(s, static_cast<unsigned>(v & 0xffff));
}
void put64(std::string& s, unsigned long long v) {
  put32(s, static_cast<unsigned long>(v >> 32));
  put32(s, static_cast<unsigned long>(v & 0xffffffff));
}
void shortStr(std::string& s, std::string_view v) {
  s += static_cast<char>(v.size());
  s += v;
}
void frame(std::string& out, char type, std::string_view payload) {
  out += type;
  put16(out, 1);  // channel
  put32(out, payload.size());
  out += payload;
  out += '\xCE';
}

// deliver + header (delivery-mode 1, as a transient publish carries) + body
// frames of at most 131072 - 8 bytes, as RabbitMQ splits them.
std::string delivery(size_t bodySize) {
  std::string out, p;
  put16(p, 60);
  put16(p, 60);
  shortStr(p, "amq.ctag-Vb2cJx1u0kYqzOfw3dC5Lg");
  put64(p, 123456);
  p += '\0';  // redelivered
  shortStr(p, "");
  shortStr(p, "bench_16");
  frame(out, '\x01', p);

  p.clear();
  put16(p, 60);
  put16(p, 0);
  put64(p, bodySize);
  put16(p, 0x1000);  // delivery-mode only
  p += '\x01';
  frame(out, '\x02', p);

  const std::string body(bodySize, 'x');
  constexpr size_t chunk = 131072 - 8;
  for (size_t at = 0; at < bodySize; at += chunk) {
    frame(out, '\x03', std::string_view(body).substr(at, chunk));
  }
  return out;
}

// Everything the session does to bytes per delivery: split frames, tell the
// method by its ids, read basic.deliver (tables only checked), check the
// content header and keep its copy, and gather the body. The header and the
// body go into buffers reused from one delivery to the next, as the session's
// records are.
void decodeDelivery(benchmark::State& state) {
  const std::string input = delivery(static_cast<size_t>(state.range(0)));
  std::string header, body;
  for (auto _ : state) {
    std::string_view rest = input;
    header.clear();
    body.clear();
    for (;;) {
      auto f = amqp::parseFrame(rest);
      if (!f.ok() || !f.value().frame) break;
      const amqp::Frame& frame = *f.value().frame;
      rest.remove_prefix(f.value().size);
      if (frame.type == amqp::frameMethod) {
        auto ids = amqp::readMethodIds(frame.payload);
        benchmark::DoNotOptimize(ids);
        auto m = amqp::parseMethod(frame.payload);
        benchmark::DoNotOptimize(m);
      } else if (frame.type == amqp::frameHeader) {
        auto h = amqp::checkContentHeader(frame.payload);
        header.assign(frame.payload);
        body.reserve(h.value());
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(header.data());
      } else {
        body.append(frame.payload);
      }
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(decodeDelivery)->Arg(16)->Arg(4096)->Arg(1 << 20);

// The content header check alone, on the header of a message published with
// properties: content-type, a headers table of a few entries (one nested),
// delivery-mode, message-id and timestamp.
void checkHeaderWithProperties(benchmark::State& state) {
  std::string p, headers, nested;
  put16(p, 60);
  put16(p, 0);
  put64(p, 16);
  put16(p, 0xB0C0);  // content-type, headers, delivery-mode, message-id, timestamp
  shortStr(p, "application/json");
  shortStr(nested, "id");
  nested += 'S';
  put32(nested, 3);
  nested += "abc";
  for (std::string_view key : {"x-retries", "x-origin", "x-priority"}) {
    shortStr(headers, key);
    headers += 'I';
    put32(headers, 3);
  }
  shortStr(headers, "trace");
  headers += 'F';
  put32(headers, nested.size());
  headers += nested;
  put32(p, headers.size());
  p += headers;
  p += '\x02';
  shortStr(p, "m-1");
  put64(p, 1700000000);
  if (!amqp::checkContentHeader(p).ok()) state.SkipWithError("the header does not check");
  for (auto _ : state) {
    auto h = amqp::checkContentHeader(p);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(checkHeaderWithProperties);

// Only the frame splitter, over one delivery of 16-byte body.
void splitFrames(benchmark::State& state) {
  const std::string input = delivery(16);
  for (auto _ : state) {
    std::string_view rest = input;
    for (;;) {
      auto f = amqp::parseFrame(rest);
      if (!f.ok() || !f.value().frame) break;
      rest.remove_prefix(f.value().size);
      benchmark::DoNotOptimize(f.value().frame->payload.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(splitFrames);

// One basic.ack frame, into a buffer reused from one ack to the next, as the
// printing task does.
void encodeAck(benchmark::State& state) {
  std::string frame;
  amqp::BasicAck ack;
  for (auto _ : state) {
    frame.clear();
    ack.deliveryTag++;
    bool ok = amqp::appendMethodFrame(frame, 1, ack);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(encodeAck);

}  // namespace

BENCHMARK_MAIN();
