#pragma once
// Spelling out wire bytes in tests, independently of the encoder: the codec
// tests, the session test and the explorer spell the broker's frames with it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace codec_test {

inline std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned v : b) s.push_back(static_cast<char>(v));
  return s;
}
inline std::string u16(unsigned v) { return bytes({v >> 8 & 0xFF, v & 0xFF}); }
inline std::string u32(uint32_t v) {
  return bytes({v >> 24 & 0xFF, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF});
}
inline std::string u64(uint64_t v) {
  return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v));
}
inline std::string sstr(std::string_view s) {
  return bytes({static_cast<unsigned>(s.size())}) + std::string(s);
}
inline std::string lstr(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}
// A field table or array from its entries or values.
inline std::string table(const std::string& content) {
  return u32(static_cast<uint32_t>(content.size())) + content;
}
// A method frame from its payload.
inline std::string methodFrame(unsigned channel, const std::string& payload) {
  return bytes({1}) + u16(channel) + u32(static_cast<uint32_t>(payload.size())) + payload +
         bytes({0xCE});
}

}  // namespace codec_test
