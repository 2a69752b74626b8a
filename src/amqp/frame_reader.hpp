#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "amqp/codec/frame.hpp"
#include "result/result.hpp"

namespace amqp {

// The broker's byte stream cut into frames: the driver reads into space(),
// then next() gives the frames that are whole. The buffer holds 256 KiB; it
// doubles only while a frame that does not fit is arriving, so to at most
// twice the largest frame taken (which the frame-max, when not 0, bounds),
// and goes back to 256 KiB once that frame is taken.
class FrameReader {
 public:
  // Where the next read goes (at least some room); empty when the buffer
  // could not grow, which the caller ends the connection on.
  std::span<char> space();
  // `n` bytes were read into space().
  void filled(size_t n) { end_ += n; }

  // The frame at the front, none while more input is needed, or the
  // fault that cut the stream. A frame's payload stays valid until the next
  // call of next() or space().
  result::Result<std::optional<Frame>> next();

  // The largest frame taken in total; 0 for no limit.
  void limit(uint32_t frameMax) { limit_ = frameMax; }
  // Bytes of a frame begun but not whole.
  bool partial() const { return begin_ != end_; }
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> in_;  // left uninitialised: pages are touched as bytes arrive
  size_t capacity_ = 0;
  size_t begin_ = 0;  // bytes [begin_, end_) are not taken yet
  size_t end_ = 0;
  size_t wanted_ = 0;  // the size of the frame in progress, once its header is in
  uint32_t limit_ = frameMinSize;
};

}  // namespace amqp
