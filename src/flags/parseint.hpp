#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace flags {

// The name that heads the integer reader's error texts.
inline constexpr std::string_view parseIntName = "parseint";

// Reads a signed integer of `bits` bits (up to 64). Base 0 picks it by
// prefix: 0x/0X hexadecimal, a leading 0 octal, else decimal. Digits run
// 0-9, a-z, A-Z (values up to 35); one leading + or - is the sign. A fault
// is the reason alone ("invalid syntax", "value out of range", or a base or
// bit size out of bounds), which parseIntError puts in its text.
result::Result<int64_t> parseInt(std::string_view text, int base = 0, int bits = 64);

// "parseint: parsing \"<text>\": <reason>", the text quoted.
std::string parseIntError(std::string_view text, std::string_view reason);

}  // namespace flags
