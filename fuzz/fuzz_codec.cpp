// libFuzzer target for the codec: the input is a stream of frames as a broker
// would send it. Each frame found is decoded in full (the tests' decoder);
// every method that decodes is encoded again and must decode to the same
// bytes. The client's parse and the checks that build nothing (parseMethod,
// checkMethod, checkContentHeader) must take exactly what the full decoder
// takes, with the same faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "amqp/codec/content.hpp"
#include "amqp/codec/frame.hpp"
#include "amqp/codec/methods.hpp"
#include "support/codec.hpp"
#include "support/outcome.hpp"

using namespace amqp;

namespace {

void checkRoundTrip(uint16_t channel, const AnyMethod& m) {
  std::string once;
  if (!test::appendMethodFrame(once, channel, m)) return;
  auto f = parseFrame(once);
  if (!f.ok() || !f.value().frame || f.value().size != once.size()) std::abort();
  auto again = test::decodeMethod(f.value().frame->payload);
  if (!again.ok()) std::abort();
  std::string twice;
  if (!test::appendMethodFrame(twice, channel, again.value()) || twice != once) std::abort();
}

void checkAgreement(std::string_view payload) {
  auto built = test::decodeMethod(payload);
  auto parsed = parseMethod(payload);
  if (parsed.ok() != built.ok() || failureText(parsed) != failureText(built)) std::abort();
  if (built.ok() && kindOf(parsed.value()) != kindOf(built.value())) std::abort();
  auto checked = checkMethod(payload);
  if (checked.ok() != built.ok() || failureText(checked) != failureText(built)) std::abort();
  if (built.ok() && kindOf(checked.value()) != kindOf(built.value())) std::abort();
  auto header = test::parseContentHeader(payload);
  auto headerChecked = checkContentHeader(payload);
  if (headerChecked.ok() != header.ok() || failureText(headerChecked) != failureText(header)) std::abort();
  if (header.ok() && headerChecked.value() != header.value().bodySize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto r = parseFrame(rest);
    if (!r.ok()) {
      if (r.failure().text.empty()) std::abort();
      break;
    }
    if (!r.value().frame) break;
    const size_t used = r.value().size;
    if (used > rest.size() || used < frameOverhead) std::abort();
    const Frame& frame = *r.value().frame;
    if (frame.type == frameMethod || frame.type == frameHeader) checkAgreement(frame.payload);
    if (frame.type == frameMethod) {
      auto m = test::decodeMethod(frame.payload);
      if (m.ok()) {
        // OtherMethod's fields were not read, so its bytes do not come back.
        if (!std::holds_alternative<OtherMethod>(m.value())) checkRoundTrip(frame.channel, m.value());
      } else if (m.failure().text.empty()) {
        std::abort();
      }
    } else if (frame.type == frameHeader) {
      auto h = test::parseContentHeader(frame.payload);
      if (!h.ok() && h.failure().text.empty()) std::abort();
    }
    rest.remove_prefix(used);
  }
  // Payloads straight from the input reach the decoders without framing.
  checkAgreement(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
