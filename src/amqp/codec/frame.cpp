#include "amqp/codec/frame.hpp"

#include <limits>

#include "amqp/codec/wire.hpp"
#include "amqp/error.hpp"

namespace amqp {
namespace {

bool knownType(uint8_t t) {
  return t == frameMethod || t == frameHeader || t == frameBody || t == frameHeartbeat;
}

result::Fault fault(std::string text) { return {std::move(text)}; }

}  // namespace

result::Result<FrameStart> parseFrame(std::string_view input, uint32_t frameMax) {
  if (input.empty()) return FrameStart{};
  auto type = static_cast<uint8_t>(input[0]);
  if (!knownType(type)) return fault(frameError().text());
  if (input.size() < frameHeaderSize) return FrameStart{};

  auto at = [&](size_t i) { return static_cast<uint8_t>(input[i]); };
  auto channel = static_cast<uint16_t>(at(1) << 8 | at(2));
  uint32_t size = uint32_t{at(3)} << 24 | uint32_t{at(4)} << 16 | uint32_t{at(5)} << 8 | at(6);
  // Known to be wrong before the payload is there; no need to wait for it.
  if (type == frameHeartbeat && size != 0) return fault("Heartbeats should not have a payload");
  // Refused before a byte of the payload is taken. With no frame-max (0) the
  // declared size stands, and the caller's memory grows as its bytes arrive.
  if (frameMax != 0 && size_t{size} + frameOverhead > frameMax) return fault(frameError().text());
  // size_t is 64 bits wide, so the whole size cannot wrap.
  const size_t whole = size_t{size} + frameOverhead;
  if (input.size() < whole) return FrameStart{std::nullopt, whole};
  if (at(frameHeaderSize + size) != frameEnd) return fault(frameError().text());
  return FrameStart{Frame{type, channel, input.substr(frameHeaderSize, size)}, whole};
}

void appendFrameHeader(std::string& out, uint8_t type, uint16_t channel, uint32_t size) {
  wire::putU8(out, type);
  wire::putU16(out, channel);
  wire::putU32(out, size);
}

namespace wire {

void finishFrame(std::string& out, size_t start) {
  size_t size = out.size() - start - frameHeaderSize;
  if (size > std::numeric_limits<uint32_t>::max()) throw EncodeFault{};
  patchU32(out, start + 3, static_cast<uint32_t>(size));
  out.push_back(static_cast<char>(frameEnd));
}

}  // namespace wire
}  // namespace amqp
