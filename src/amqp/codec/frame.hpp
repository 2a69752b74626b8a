#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace amqp {

inline constexpr uint8_t frameMethod = 1;
inline constexpr uint8_t frameHeader = 2;
inline constexpr uint8_t frameBody = 3;
inline constexpr uint8_t frameHeartbeat = 8;
inline constexpr uint8_t frameEnd = 0xCE;
inline constexpr size_t frameOverhead = 8;  // type, channel, size, frame-end
inline constexpr size_t frameHeaderSize = 7;  // type, channel, size
// The frame-max every peer takes before tuning, and the least one it may tune.
inline constexpr uint32_t frameMinSize = 4096;

// "AMQP" 0 0 9 1
inline constexpr std::string_view protocolHeader{"AMQP\x00\x00\x09\x01", 8};
inline constexpr std::string_view heartbeatFrame{"\x08\x00\x00\x00\x00\x00\x00\xCE", 8};

struct Frame {
  uint8_t type = 0;
  uint16_t channel = 0;
  std::string_view payload;  // points into the parsed input
};

// What the front of the input holds: a whole frame, or the start of one.
struct FrameStart {
  std::optional<Frame> frame;  // none while more input is needed
  // The whole frame's size once its header is in, else 0: the bytes of
  // input the frame takes, or those it still waits for.
  size_t size = 0;
};

// Takes one frame from the front of `input`. Faults, whose text is the
// reason for the transport error: an unknown frame type or a frame-end
// other than 0xCE (the frame error's text), a heartbeat with a payload
// ("Heartbeats should not have a payload"), and a frame larger in total than
// `frameMax` when that is not 0 (the frame error's text). The frame type is
// checked as soon as its byte is there, the size as soon as the header is,
// before any of the payload.
result::Result<FrameStart> parseFrame(std::string_view input, uint32_t frameMax = 0);

// Appends the 7-byte frame header.
void appendFrameHeader(std::string& out, uint8_t type, uint16_t channel, uint32_t size);

namespace wire {
// Writes the size of the frame whose 7-byte header starts at `start`, now that
// its payload follows, and the frame-end octet. For the codec's own use: it
// throws EncodeFault (wire.hpp) for a payload over 4 GiB.
void finishFrame(std::string& out, size_t start);
}  // namespace wire

}  // namespace amqp
