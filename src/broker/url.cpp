#include "broker/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "flags/parseint.hpp"
#include "quote/quote.hpp"

namespace broker {
namespace {

// The URL parser's faults come without the "parse <url>: " head, which
// parseBrokerUrl puts on.
using result::Done;
using result::Fault;
using result::Result;

// Text taken from the broker URL that knows which of its bytes come from the
// password, so that a fault quoting it can show the mask instead.
struct TracedText {
  std::string bytes;
  std::vector<bool> secret;  // for each byte: it comes from the password

  size_t size() const { return bytes.size(); }
  bool startsWith(std::string_view prefix) const { return bytes.starts_with(prefix); }

  TracedText sub(size_t begin, size_t end = std::string::npos) const {
    if (begin > size()) begin = size();
    if (end > size()) end = size();
    TracedText out;
    out.bytes = bytes.substr(begin, end - begin);
    out.secret.assign(secret.begin() + static_cast<ptrdiff_t>(begin),
                      secret.begin() + static_cast<ptrdiff_t>(end));
    return out;
  }

  void append(const TracedText& other) {
    bytes += other.bytes;
    secret.insert(secret.end(), other.secret.begin(), other.secret.end());
  }

  void push(char c, bool isSecret) {
    bytes.push_back(c);
    secret.push_back(isSecret);
  }
};

// The text as a fault may show it: each run of password bytes is the mask.
std::string shown(const TracedText& m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (!m.secret[i]) {
      out.push_back(m.bytes[i]);
    } else if (i == 0 || !m.secret[i - 1]) {
      out += passwordMask;
    }
  }
  return out;
}

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII a host part may hold as it stands.
bool hostByte(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool userinfoByte(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// How strictly a part of the URL is percent-decoded: a host may escape only
// bytes of 0x80 and above (and "%25"); an IPv6 zone may also escape what a
// host may hold and the space.
enum class Escapes { plain, host, zone };

Result<TracedText> unescape(const TracedText& m, Escapes mode) {
  TracedText out;
  const std::string& s = m.bytes;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return Fault{"invalid URL escape " + quote::quote(shown(m.sub(i, i + 3)))};
      auto value = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      bool percent = s.compare(i, 3, "%25") == 0;
      bool refused = false;
      if (mode == Escapes::host) refused = value < 0x80 && !percent;
      if (mode == Escapes::zone) refused = !percent && value != ' ' && (value >= 0x80 || !hostByte(value));
      if (refused) return Fault{"invalid URL escape " + quote::quote(shown(m.sub(i, i + 3)))};
      out.push(static_cast<char>(value), m.secret[i] || m.secret[i + 1] || m.secret[i + 2]);
      i += 3;
      continue;
    }
    if (mode != Escapes::plain && c < 0x80 && !hostByte(c))
      return Fault{"invalid character " + quote::quote(shown(m.sub(i, i + 1))) + " in host name"};
    out.push(s[i], m.secret[i]);
    ++i;
  }
  return out;
}

// Empty, or ":" and digits only.
bool validOptionalPort(const std::string& s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

// The host part, decoded; it still holds its ":" and port, if any.
Result<TracedText> parseHost(const TracedText& h) {
  if (!h.startsWith("[")) return unescape(h, Escapes::host);
  size_t close = h.bytes.rfind(']');
  if (close == std::string::npos) return Fault{"missing ']' in host"};
  TracedText colonPort = h.sub(close + 1);
  if (!validOptionalPort(colonPort.bytes))
    return Fault{"invalid port " + quote::quote(shown(colonPort)) + " after host"};
  size_t zone = h.bytes.substr(0, close).find("%25");
  if (zone == std::string::npos) return unescape(h, Escapes::host);
  TracedText out;
  for (auto [part, mode] : {std::pair{h.sub(0, zone), Escapes::host}, std::pair{h.sub(zone, close), Escapes::zone},
                            std::pair{h.sub(close), Escapes::host}}) {
    auto decoded = unescape(part, mode);
    if (!decoded.ok()) return decoded.failure();
    out.append(decoded.value());
  }
  return out;
}

// What the URL parser makes of the broker URL (before its fragment).
struct Url {
  std::string scheme;  // lower case; empty when there is none
  TracedText host;         // the decoded host part, port included
  bool hasUser = false;
  std::string username;
  std::optional<std::string> password;
  std::string path;  // decoded
};

Result<std::string> decodedText(const TracedText& m) {
  auto decoded = unescape(m, Escapes::plain);
  if (!decoded.ok()) return decoded.failure();
  return decoded.value().bytes;
}

// The authority: user information, then "@", then the host part, into `url`.
Result<Done> parseAuthority(const TracedText& authority, Url& url) {
  size_t at = authority.bytes.rfind('@');
  auto host = parseHost(at == std::string::npos ? authority : authority.sub(at + 1));
  if (!host.ok()) return host.failure();
  url.host = host.value();
  if (at == std::string::npos) return Done{};

  TracedText info = authority.sub(0, at);
  for (char c : info.bytes)
    if (!userinfoByte(static_cast<unsigned char>(c))) return Fault{"url: invalid userinfo"};
  size_t colon = info.bytes.find(':');
  auto name = decodedText(info.sub(0, colon));
  if (!name.ok()) return name.failure();
  url.hasUser = true;
  url.username = name.value();
  if (colon != std::string::npos) {
    auto password = decodedText(info.sub(colon + 1));
    if (!password.ok()) return password.failure();
    url.password = password.value();
  }
  return Done{};
}

Result<Url> parseUrl(const TracedText& text) {
  Url url;
  TracedText rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text.bytes[i]);
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return Fault{"missing protocol scheme"};
      for (size_t k = 0; k < i; ++k)
        url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text.bytes[k]))));
      rest = text.sub(i + 1);
    }
    break;
  }

  // The query is of no use to us.
  rest = rest.sub(0, rest.bytes.find('?'));

  if (!rest.startsWith("/")) {
    // With a scheme this is an opaque URL: no authority, no path.
    if (!url.scheme.empty()) return url;
    if (rest.bytes.substr(0, rest.bytes.find('/')).find(':') != std::string::npos)
      return Fault{"first path segment in URL cannot contain colon"};
  }

  if (rest.startsWith("//") && (!url.scheme.empty() || !rest.startsWith("///"))) {
    size_t slash = rest.bytes.find('/', 2);
    if (auto authority = parseAuthority(rest.sub(2, slash), url); !authority.ok()) return authority.failure();
    rest = rest.sub(slash);
  }

  auto path = decodedText(rest);
  if (!path.ok()) return path.failure();
  url.path = path.value();
  return url;
}

// The broker URL, knowing which bytes are the password's.
TracedText traced(const BrokerUrl& url) {
  TracedText out;
  out.bytes = url.text;
  out.secret.assign(url.text.size(), false);
  if (url.passwordAt < url.text.size()) {
    size_t end = std::min(url.text.size(), url.passwordAt + url.passwordLen);
    for (size_t i = url.passwordAt; i < end; ++i) out.secret[i] = true;
  }
  return out;
}

// The broker URL with the mask where it holds the password, even an empty one.
std::string maskedUrl(const BrokerUrl& url) {
  if (url.passwordAt > url.text.size()) return url.text;
  size_t len = std::min(url.passwordLen, url.text.size() - url.passwordAt);
  return url.text.substr(0, url.passwordAt) + passwordMask + url.text.substr(url.passwordAt + len);
}

}  // namespace

Result<BrokerAddress> parseBrokerUrl(const BrokerUrl& brokerUrl) {
  if (brokerUrl.text.find(' ') != std::string::npos) return Fault{"URI must not contain whitespace"};

  auto parseFault = [&](const Fault& fault) { return Fault{"parse " + maskedUrl(brokerUrl) + ": " + fault.text}; };
  TracedText text = traced(brokerUrl);
  size_t hash = text.bytes.find('#');
  auto parsed = parseUrl(text.sub(0, hash));
  if (!parsed.ok()) return parseFault(parsed.failure());
  // The fragment is checked last and then ignored.
  if (hash != std::string::npos) {
    auto fragment = decodedText(text.sub(hash + 1));
    if (!fragment.ok()) return parseFault(fragment.failure());
  }
  Url& url = parsed.value();

  BrokerAddress address;
  if (url.scheme != "amqp" && url.scheme != "amqps") return Fault{"AMQP scheme must be either 'amqp://' or 'amqps://'"};
  address.scheme = url.scheme;

  // Host and port: an IPv6 literal counts only in brackets.
  const std::string& hostPort = url.host.bytes;
  TracedText hostName = url.host;
  std::optional<TracedText> portText;
  if (size_t colon = hostPort.find(':'); colon != std::string::npos) {
    if (size_t close = hostPort.find(']'); close != std::string::npos) {
      hostName = url.host.sub(hostName.startsWith("[") ? 1 : 0, close);
      if (size_t at = hostPort.find("]:"); at != std::string::npos) portText = url.host.sub(at + 2);
    } else {
      hostName = url.host.sub(0, colon);
      portText = url.host.sub(colon + 1);
    }
  }
  address.host = hostName.bytes.empty() ? "localhost" : hostName.bytes;
  address.secretHost = std::find(hostName.secret.begin(), hostName.secret.end(), true) != hostName.secret.end();
  // An empty port text counts as none.
  if (portText && !portText->bytes.empty()) {
    auto number = flags::parseInt(portText->bytes, 10, 32);
    if (!number.ok()) return Fault{flags::parseIntError(shown(*portText), number.failure().text)};
    address.port = static_cast<int32_t>(number.value());
    address.secretPort =
        std::find(portText->secret.begin(), portText->secret.end(), true) != portText->secret.end();
  } else {
    address.port = address.scheme == "amqps" ? 5671 : 5672;
  }

  address.username = url.hasUser ? url.username : defaultUsername;
  address.password = url.password ? *url.password : defaultPassword;

  const std::string& path = url.path;
  if (path.empty()) {
    address.vhost.assign(1, '/');
  } else if (path[0] == '/') {
    size_t drop = hostPort.empty() && path.starts_with("///") ? 3 : 1;
    address.vhost = path.size() > drop ? path.substr(drop) : std::string(1, '/');
  } else {
    address.vhost = path;
  }
  return address;
}

}  // namespace broker
