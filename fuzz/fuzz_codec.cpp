// libFuzzer target for the codec: the input is a stream of frames as a broker
// would send it. Each frame found is decoded as the connection would; every
// method that decodes is encoded again and must decode to the same bytes.
// The checks that build nothing (checkMethod, checkContentHeader) must take
// exactly what the parses take, with the same faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "amqp/codec/content.hpp"
#include "amqp/codec/frame.hpp"
#include "amqp/codec/methods.hpp"

using namespace amqp;

namespace {

void checkRoundTrip(uint16_t channel, const Method& m) {
  std::string once;
  if (!appendMethodFrame(once, channel, m)) return;
  FrameParse f = parseFrame(once);
  if (f.status != FrameParse::Status::frame || f.used != once.size()) std::abort();
  MethodParse again = parseMethod(f.frame.payload);
  if (!again.ok) std::abort();
  std::string twice;
  if (!appendMethodFrame(twice, channel, again.method) || twice != once) std::abort();
}

void checkAgreement(std::string_view payload) {
  MethodParse parsed = parseMethod(payload);
  MethodCheck checked = checkMethod(payload);
  if (checked.ok != parsed.ok || checked.fault != parsed.fault) std::abort();
  HeaderParse header = parseContentHeader(payload);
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
      MethodParse m = parseMethod(frame.payload);
      if (m.ok) {
        // OtherMethod's fields were not read, so its bytes do not come back.
        if (!std::holds_alternative<OtherMethod>(m.method)) checkRoundTrip(frame.channel, m.method);
      } else if (m.fault.empty()) {
        std::abort();
      }
    } else if (frame.type == frameHeader) {
      HeaderParse h = parseContentHeader(frame.payload);
      if (!h.ok && h.fault.empty()) std::abort();
    }
    rest.remove_prefix(r.used);
  }
  // Payloads straight from the input reach the decoders without framing.
  checkAgreement(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
