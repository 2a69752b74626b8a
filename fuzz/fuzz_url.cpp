// libFuzzer target for the URL rules. The input is the five option values
// protocol, username, password, host and port, separated by zero bytes (a
// command line cannot hold one), written into a broker URL as `read` writes
// it. Besides not crashing, no fault text may show a byte of the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/url.hpp"
#include "flags/parseint.hpp"
#include "reader/broker_url.hpp"

namespace {

std::vector<std::string> fields(std::string_view in, size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    size_t cut = in.find('\0');
    if (cut == std::string_view::npos) break;
    out.emplace_back(in.substr(0, cut));
    in.remove_prefix(cut + 1);
  }
  out.emplace_back(in);
  out.resize(count);
  return out;
}

// Bytes that a fault text can hold without any help from the password: those
// of the fixed texts and the mask, and those that quoting writes in escapes.
// A password byte outside this set and absent from the rest of the URL can
// reach a fault text only by a leak.
struct CommonBytes {
  bool has[256] = {};
  CommonBytes() {
    const char* texts[] = {
        "URI must not contain whitespace",
        "parse : ",
        "missing protocol scheme",
        "first path segment in URL cannot contain colon",
        "missing ']' in host",
        "invalid port  after host",
        "invalid URL escape ",
        "invalid character  in host name",
        "url: invalid userinfo",
        "AMQP scheme must be either 'amqp://' or 'amqps://'",
        ": parsing : invalid syntax value out of range",
        broker::passwordMask,
        "\"\\abfnrtvxuU0123456789abcdefABCDEF",
    };
    for (const char* t : texts)
      for (const char* p = t; *p; ++p) has[static_cast<unsigned char>(*p)] = true;
    for (char c : flags::parseIntName) has[static_cast<unsigned char>(c)] = true;
    // Controls and bytes outside ASCII come out escaped, in the bytes above.
    for (int c = 0; c < 0x20; ++c) has[c] = true;
    for (int c = 0x7f; c < 256; ++c) has[c] = true;
  }
};

const CommonBytes common;

// The bytes of the password that only the password can have put in a text.
std::vector<unsigned char> distinctive(const broker::BrokerUrl& url) {
  bool elsewhere[256] = {};
  for (size_t i = 0; i < url.text.size(); ++i)
    if (i < url.passwordAt || i >= url.passwordAt + url.passwordLen)
      elsewhere[static_cast<unsigned char>(url.text[i])] = true;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < url.passwordLen; ++i) {
    auto c = static_cast<unsigned char>(url.text[url.passwordAt + i]);
    if (!common.has[c] && !elsewhere[c]) out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> v = fields(in, 5);
  auto port = flags::parseInt(v[4]);
  broker::BrokerUrl url = reader::brokerUrl(v[0], v[1], v[2], v[3], port.ok() ? port.value() : 5672);
  if (url.text.compare(url.passwordAt, url.passwordLen, v[2]) != 0) std::abort();

  auto parsed = broker::parseBrokerUrl(url);
  std::vector<unsigned char> secret = distinctive(url);
  if (secret.size() >= 4) {
    if (!parsed.ok()) {
      for (unsigned char c : secret)
        if (parsed.failure().text.find(static_cast<char>(c)) != std::string::npos) std::abort();
    } else {
      // A host cut from the password must be flagged, so that failures
      // naming the host mask it.
      const auto& address = parsed.value();
      for (unsigned char c : secret)
        if (address.host.find(static_cast<char>(c)) != std::string::npos && !address.secretHost) std::abort();
    }
  }
  if (parsed.ok()) {
    const auto& address = parsed.value();
    if (address.scheme != "amqp" && address.scheme != "amqps") std::abort();
    if (address.host.empty() || address.vhost.empty()) std::abort();
  }

  // The raw input as a URL, with a password range that may lie anywhere,
  // past the end included.
  broker::BrokerUrl raw;
  raw.text = std::string(in);
  if (size >= 2) {
    raw.passwordAt = data[0] % (size + 2);
    raw.passwordLen = data[1];
  }
  broker::parseBrokerUrl(raw);
  return 0;
}
