// libFuzzer target for the option parser and the integer reader. The input
// is two bytes that choose a base and a bit size for the integer reader, then
// an argument vector whose elements are separated by zero bytes (the first
// is the invocation name). Every element is also read as a base-10 integer
// and checked against a plain reference reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.hpp"
#include "flags/parseint.hpp"
#include "options/table.hpp"

namespace {

// Base 10 the long way: 128-bit sums, the first fault met decides.
result::Result<int64_t> reference10(std::string_view s, int bits) {
  const result::Fault syntax{"invalid syntax"}, range{"value out of range"};
  if (s.empty()) return syntax;
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return syntax;
  const unsigned __int128 most = (static_cast<unsigned __int128>(1) << bits) - 1;
  unsigned __int128 n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > most) return range;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  if (negative ? n > limit : n >= limit) return range;
  __int128 value = negative ? -static_cast<__int128>(n) : static_cast<__int128>(n);
  return static_cast<int64_t>(value);
}

void checkBase10(std::string_view text, int bits) {
  auto got = flags::parseInt(text, 10, bits);
  auto want = reference10(text, bits);
  if (got.ok() != want.ok()) std::abort();
  if (got.ok() ? got.value() != want.value() : got.failure().text != want.failure().text) std::abort();
}

void checkAnyBase(std::string_view text, int base, int bits) {
  auto got = flags::parseInt(text, base, bits);
  if (got.ok()) {
    if (bits < 1 || bits > 64 || (base != 0 && (base < 2 || base > 36))) std::abort();
    if (bits < 64) {
      int64_t limit = int64_t{1} << (bits - 1);
      if (got.value() < -limit || got.value() >= limit) std::abort();
    }
    return;
  }
  if (got.failure().text.empty()) std::abort();
  flags::parseIntError(text, got.failure().text);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int base = data[0] % 40;     // 0 picks by prefix; 1 and 37..39 are refused
  int bits = data[1] % 70;     // 0 and 65..69 are refused
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  checkAnyBase(rest, base, bits);

  std::vector<std::string> args;
  for (;;) {
    size_t cut = rest.find('\0');
    args.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos || args.size() == 64) break;
    rest.remove_prefix(cut + 1);
  }
  for (const std::string& a : args) {
    checkBase10(a, 64);
    checkBase10(a, 1 + data[1] % 64);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  flags::FlagSet set;
  options::define(set);
  auto parsed = set.parse(static_cast<int>(args.size()), argv.data());
  if (parsed.ok()) return 0;

  // A help request is the usage text alone; a failure is one message line
  // before it. The usage text shows the defaults, never a value given.
  flags::FlagSet fresh;
  options::define(fresh);
  const std::string usage = fresh.usage(args[0]);
  const std::string_view text = parsed.failure().text;
  if (text.size() < usage.size() || text.substr(text.size() - usage.size()) != usage) std::abort();
  std::string_view message = text.substr(0, text.size() - usage.size());
  if (message.empty()) return 0;
  if (message.back() != '\n') std::abort();
  if (startsWith(message, "invalid value ")) {
    // The value is quoted, so the message is one line.
    if (message.find('\n') != message.size() - 1) std::abort();
    std::string middle = " for flag -port: " + std::string(flags::parseIntName) + ": parsing ";
    if (message.find(middle) == std::string_view::npos) std::abort();
  } else if (!startsWith(message, "bad flag syntax: -") && !startsWith(message, "flag provided but not defined: -") &&
             !startsWith(message, "flag needs an argument: -")) {
    std::abort();
  }
  return 0;
}
