/*
 * Appends length-prefixed strings and throws the codec's faults; a string too long for its prefix
 * throws before `out` is touched.
 */
#include "broker/codec/wire.hpp"

#include <limits>

#include "broker/error.hpp"

namespace broker::wire {

void throwEof() { throw DecodeFault{std::string(eofText)}; }

void throwFieldSyntax() { throw DecodeFault{fieldSyntaxError().text()}; }

void putShortStr(std::string& out, std::string_view s) {
  // 255 still fits the one-byte length; 256 would be cut to 0.
  if (s.size() > 255) throw EncodeFault{};
  putU8(out, static_cast<uint8_t>(s.size()));
  out.append(s);
}

void putLongStr(std::string& out, std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw EncodeFault{};
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace broker::wire
