#include "amqp/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace amqp {
namespace {

constexpr size_t readChunk = size_t{256} << 10;
constexpr size_t minimumRead = size_t{16} << 10;

}  // namespace

std::span<char> FrameReader::space() {
  if (!in_) {
    in_.reset(new (std::nothrow) char[readChunk]);
    if (!in_) return {};
    capacity_ = readChunk;
  }
  size_t wanted = wanted_ ? wanted_ : frameOverhead;
  if (capacity_ > readChunk && std::max(end_ - begin_, wanted) + minimumRead <= readChunk) {
    // The large frame is taken: back to the usual size. Where that fails,
    // the large buffer serves on.
    if (std::unique_ptr<char[]> usual{new (std::nothrow) char[readChunk]}) {
      std::memcpy(usual.get(), in_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      in_ = std::move(usual);
      capacity_ = readChunk;
    }
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ + wanted > capacity_ || capacity_ - end_ < minimumRead) {
    // Moved to the front only when the rest of the frame would not fit.
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity_ * 2]);
    if (!larger) return {};
    std::memcpy(larger.get(), in_.get(), end_);
    in_ = std::move(larger);
    capacity_ *= 2;
  }
  return {in_.get() + end_, capacity_ - end_};
}

result::Result<std::optional<Frame>> FrameReader::next() {
  auto parsed = parseFrame(std::string_view(in_.get() + begin_, end_ - begin_), limit_);
  if (!parsed.ok()) return parsed.failure();
  const FrameStart& start = parsed.value();
  wanted_ = start.frame ? 0 : start.size;
  if (start.frame) begin_ += start.size;
  return start.frame;
}

}  // namespace amqp
