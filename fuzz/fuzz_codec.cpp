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

using namespace amqp;

namespace {

void checkRoundTrip(uint16_t channel, const AnyMethod& m) {
  std::string once;
  if (!test::appendMethodFrame(once, channel, m)) return;
  FrameParse f = parseFrame(once);
  if (f.status != FrameParse::Status::frame || f.used != once.size()) std::abort();
  MethodRead<AnyMethod> again = test::decodeMethod(f.frame.payload);
  if (!again.ok) std::abort();
  std::string twice;
  if (!test::appendMethodFrame(twice, channel, again.method) || twice != once) std::abort();
}

void checkAgreement(std::string_view payload) {
  MethodRead<AnyMethod> built = test::decodeMethod(payload);
  MethodParse parsed = parseMethod(payload);
  if (parsed.ok != built.ok || parsed.fault != built.fault) std::abort();
  if (built.ok && kindOf(parsed.method) != kindOf(built.method)) std::abort();
  MethodCheck checked = checkMethod(payload);
  if (checked.ok != built.ok || checked.fault != built.fault) std::abort();
  test::HeaderParse header = test::parseContentHeader(payload);
  HeaderCheck headerChecked = checkContentHeader(payload);
  if (headerChecked.ok != header.ok || headerChecked.fault != header.fault) std::abort();
  if (header.ok && headerChecked.bodySize != header.header.bodySize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    FrameParse r = parseFrame(rest);
    if (r.status != FrameParse::Status::frame) break;
    if (r.used > rest.size() || r.used < frameOverhead) std::abort();
    const Frame& frame = r.frame;
    if (frame.type == frameMethod || frame.type == frameHeader) checkAgreement(frame.payload);
    if (frame.type == frameMethod) {
      MethodRead<AnyMethod> m = test::decodeMethod(frame.payload);
      if (m.ok) {
        // OtherMethod's fields were not read, so its bytes do not come back.
        if (!std::holds_alternative<OtherMethod>(m.method)) checkRoundTrip(frame.channel, m.method);
      } else if (m.fault.empty()) {
        std::abort();
      }
    } else if (frame.type == frameHeader) {
      test::HeaderParse h = test::parseContentHeader(frame.payload);
      if (!h.ok && h.fault.empty()) std::abort();
    }
    rest.remove_prefix(r.used);
  }
  // Payloads straight from the input reach the decoders without framing.
  checkAgreement(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
