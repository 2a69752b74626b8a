/*
 * Raises the codec's decode faults and appends strings to a frame behind their length.
 */
#include "amqp/codec/wire.hpp"

#include <limits>

#include "amqp/error.hpp"

namespace amqp::wire {

void throwEof() { throw DecodeFault{std::string(eofText)}; }

void throwFieldSyntax() { throw DecodeFault{fieldSyntaxError().text()}; }

void putShortStr(std::string& out, std::string_view s) {
  // Checked before anything is written, so a refused string adds nothing to `out`: 255 bytes pass,
  // 256 throw.
  if (s.size() > 255) throw EncodeFault{};
  putU8(out, static_cast<uint8_t>(s.size()));
  out.append(s);
}

void putLongStr(std::string& out, std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw EncodeFault{};
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace amqp::wire
