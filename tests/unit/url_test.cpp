#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "broker/url.hpp"
#include "reader/broker_url.hpp"

using broker::BrokerAddress;
using broker::BrokerUrl;
using broker::parseBrokerUrl;
using namespace std::string_literals;

namespace {

// The option values that make one broker URL.
struct Options {
  std::string protocol = "amqp";
  std::string username = "kvol";
  std::string password = "kvol";
  std::string host = "localhost";
  int64_t port = 5672;
};

BrokerUrl urlOf(const Options& o) { return reader::brokerUrl(o.protocol, o.username, o.password, o.host, o.port); }

std::string describe(const Options& o) {
  return "protocol=\"" + o.protocol + "\" username=\"" + o.username + "\" password=\"" + o.password +
         "\" host=\"" + o.host + "\" port=" + std::to_string(o.port);
}

std::string describe(const BrokerAddress& a) {
  return a.scheme + " host=\"" + a.host + "\" port=" + std::to_string(a.port) + " user=\"" + a.username +
         "\" password=\"" + a.password + "\" vhost=\"" + a.vhost + "\"";
}

std::string outcome(result::Result<BrokerAddress> parsed) {
  if (!parsed.ok()) return "fault: " + parsed.failure().text;
  return describe(parsed.value());
}

TEST(BrokerUrlText, WritesOptionsUnescapedAndMarksThePassword) {
  struct Case {
    Options options;
    std::string text;
    size_t passwordAt;
    size_t passwordLen;
  };
  std::vector<Case> cases = {
      {{}, "amqp://kvol:kvol@localhost:5672/", 12, 4},
      {{"amqps", "a:b", "p@/?#% w", "[::1]", -1}, "amqps://a:b:p@/?#% w@[::1]:-1/", 12, 8},
      {{"", "", "", "", 0}, "://:@:0/", 4, 0},
      {{"amqp", "u", "p", "h", std::numeric_limits<int64_t>::min()}, "amqp://u:p@h:-9223372036854775808/", 9, 1},
      {{"amqp", "u", "p", "h", 70000}, "amqp://u:p@h:70000/", 9, 1},
  };
  for (const auto& c : cases) {
    auto url = urlOf(c.options);
    EXPECT_EQ(url.text, c.text) << describe(c.options);
    EXPECT_EQ(url.passwordAt, c.passwordAt) << describe(c.options);
    EXPECT_EQ(url.passwordLen, c.passwordLen) << describe(c.options);
    EXPECT_EQ(url.text.substr(url.passwordAt, url.passwordLen), c.options.password);
  }
}

// Option values that pass the URL rules, with the address they make.
TEST(BrokerUrlRules, AddressFromOptions) {
  struct Case {
    Options options;
    BrokerAddress want;
  };
  const std::string sub = "-._~!$&'()*+,;=";
  std::vector<Case> cases = {
      {{}, {"amqp", "localhost", 5672, "kvol", "kvol", "/"}},
      // The scheme's case does not matter; the port option always wins over the scheme's port.
      {{"AMQP"}, {"amqp", "localhost", 5672, "kvol", "kvol", "/"}},
      {{"Amqps"}, {"amqps", "localhost", 5672, "kvol", "kvol", "/"}},
      {{"amqps", "u", "p", "h", 5671}, {"amqps", "h", 5671, "u", "p", "/"}},
      // Host forms.
      {{"amqp", "u", "p", ""}, {"amqp", "localhost", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "[::1]"}, {"amqp", "::1", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "127.0.0.1"}, {"amqp", "127.0.0.1", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "[fe80::1%25eth0]"}, {"amqp", "fe80::1%eth0", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "[fe80::1%25%65t%20h]"}, {"amqp", "fe80::1%et h", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "h%C3%A9%25x"}, {"amqp", "h\xC3\xA9%x", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "h\xC3\xA9"}, {"amqp", "h\xC3\xA9", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "a\"<>b"}, {"amqp", "a\"<>b", 5672, "u", "p", "/"}},
      {{"amqp", "u", "p", "a" + sub}, {"amqp", "a" + sub, 5672, "u", "p", "/"}},
      // Ports pass as they are, however odd; the transport refuses them later.
      {{"amqp", "u", "p", "h", -1}, {"amqp", "h", -1, "u", "p", "/"}},
      {{"amqp", "u", "p", "h", 0}, {"amqp", "h", 0, "u", "p", "/"}},
      {{"amqp", "u", "p", "h", 70000}, {"amqp", "h", 70000, "u", "p", "/"}},
      {{"amqp", "u", "p", "h", 2147483647}, {"amqp", "h", 2147483647, "u", "p", "/"}},
      {{"amqp", "u", "p", "h", -2147483648LL}, {"amqp", "h", std::numeric_limits<int32_t>::min(), "u", "p", "/"}},
      // Account name and password.
      {{"amqp", "", ""}, {"amqp", "localhost", 5672, "", "", "/"}},
      {{"amqp", sub, sub}, {"amqp", "localhost", 5672, sub, sub, "/"}},
      {{"amqp", "a:b", "c"}, {"amqp", "localhost", 5672, "a", "b:c", "/"}},
      {{"amqp", "u@x", "p@q:r"}, {"amqp", "localhost", 5672, "u@x", "p@q:r", "/"}},
      {{"amqp", "%7e%41", "%41%2f%2F%25%c3%a9"}, {"amqp", "localhost", 5672, "~A", "A//%\xC3\xA9", "/"}},
      // "/", "?" or "#" in the account name ends the authority: the default account is used.
      {{"amqp", "a/b", "p"}, {"amqp", "a", 5672, "guest", "guest", "b:p@localhost:5672/"}},
      {{"amqps", "a?b", "p"}, {"amqps", "a", 5671, "guest", "guest", "/"}},
      {{"amqps", "a#b", "p"}, {"amqps", "a", 5671, "guest", "guest", "/"}},
      // ... and in the password: what stood before it becomes host and port.
      {{"amqp", "u", "12/x"}, {"amqp", "u", 12, "guest", "guest", "x@localhost:5672/"}},
      {{"amqp", "u", "p@q/x"}, {"amqp", "q", 5672, "u", "p", "x@localhost:5672/"}},
      // "/", "?" or "#" in the host ends it: the port option is not read.
      {{"amqps", "u", "p", "127.0.0.1/novhost"}, {"amqps", "127.0.0.1", 5671, "u", "p", "novhost:5672/"}},
      {{"amqp", "u", "p", "h?x"}, {"amqp", "h", 5672, "u", "p", "/"}},
      {{"amqps", "u", "p", "h#x"}, {"amqps", "h", 5671, "u", "p", "/"}},
      {{"amqp", "u", "p", "h/"}, {"amqp", "h", 5672, "u", "p", ":5672/"}},
      {{"amqp", "u", "p", "h/a%2Fb"}, {"amqp", "h", 5672, "u", "p", "a/b:5672/"}},
      // An empty host part: "///" drops three characters, "//" only one.
      {{"amqp", "u", "p", "///v"}, {"amqp", "localhost", 5672, "u", "p", "v:5672/"}},
      {{"amqp", "u", "p", "//v"}, {"amqp", "localhost", 5672, "u", "p", "/v:5672/"}},
      {{"amqp", "u", "p", "/"}, {"amqp", "localhost", 5672, "u", "p", ":5672/"}},
      // A protocol with a ":" makes a URL without authority: every default applies.
      {{"amqp:x", "u", "p", "h", 1}, {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      {{"AMQPS:x", "u", "p", "h", 1}, {"amqps", "localhost", 5671, "guest", "guest", "/"}},
      {{"amqp:/", "u", "p", "h", 1}, {"amqp", "localhost", 5672, "guest", "guest", "://u:p@h:1/"}},
  };
  for (const auto& c : cases) {
    auto result = parseBrokerUrl(urlOf(c.options));
    EXPECT_EQ(outcome(result), describe(c.want)) << describe(c.options);
  }
}

// Hand-written URLs for the forms the options cannot make.
TEST(BrokerUrlRules, AddressFromHandWrittenUrls) {
  struct Case {
    std::string url;
    BrokerAddress want;
  };
  std::vector<Case> cases = {
      {"amqp://h", {"amqp", "h", 5672, "guest", "guest", "/"}},
      {"amqps://h", {"amqps", "h", 5671, "guest", "guest", "/"}},
      {"AMQPS://H", {"amqps", "H", 5671, "guest", "guest", "/"}},
      {"amqp://u@h", {"amqp", "h", 5672, "u", "guest", "/"}},
      {"amqp://@h", {"amqp", "h", 5672, "", "guest", "/"}},
      {"amqp://u:@h", {"amqp", "h", 5672, "u", "", "/"}},
      {"amqp://a:b:c@h", {"amqp", "h", 5672, "a", "b:c", "/"}},
      {"amqp://", {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      {"amqp:", {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      {"amqp:v", {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      // Ports: an empty port text counts as none; a sign is allowed.
      {"amqp://h:", {"amqp", "h", 5672, "guest", "guest", "/"}},
      {"amqps://[::1]", {"amqps", "::1", 5671, "guest", "guest", "/"}},
      {"amqps://[::1]:", {"amqps", "::1", 5671, "guest", "guest", "/"}},
      {"amqp://[::1]:99", {"amqp", "::1", 99, "guest", "guest", "/"}},
      {"amqp://h:+5", {"amqp", "h", 5, "guest", "guest", "/"}},
      {"amqp://h:007", {"amqp", "h", 7, "guest", "guest", "/"}},
      // Virtual hosts.
      {"amqp://h/", {"amqp", "h", 5672, "guest", "guest", "/"}},
      {"amqp://h/v", {"amqp", "h", 5672, "guest", "guest", "v"}},
      {"amqp://h//", {"amqp", "h", 5672, "guest", "guest", "/"}},
      {"amqp://h///v", {"amqp", "h", 5672, "guest", "guest", "//v"}},
      {"amqp://h/%2f", {"amqp", "h", 5672, "guest", "guest", "/"}},
      {"amqp://h/a%20b", {"amqp", "h", 5672, "guest", "guest", "a b"}},
      {"amqp:///", {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      {"amqp:////", {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      {"amqp://///", {"amqp", "localhost", 5672, "guest", "guest", "/"}},
      {"amqp://///v", {"amqp", "localhost", 5672, "guest", "guest", "v"}},
      {"amqp:/v", {"amqp", "localhost", 5672, "guest", "guest", "v"}},
      // Query and fragment are ignored, a malformed query included.
      {"amqp://h/v?x=%zz#%41", {"amqp", "h", 5672, "guest", "guest", "v"}},
  };
  for (const auto& c : cases) {
    auto result = parseBrokerUrl(BrokerUrl{c.url});
    EXPECT_EQ(outcome(result), describe(c.want)) << c.url;
  }
}

const std::string schemeFault = "AMQP scheme must be either 'amqp://' or 'amqps://'";

TEST(BrokerUrlRules, FaultsFromOptions) {
  struct Case {
    Options options;
    std::string fault;
  };
  std::vector<Case> cases = {
      {{"a b"}, "URI must not contain whitespace"},
      {{"amqp", "a b"}, "URI must not contain whitespace"},
      {{"amqp", "u", "a b"}, "URI must not contain whitespace"},
      {{"amqp", "u", "p", "a b"}, "URI must not contain whitespace"},
      // Protocols.
      {{""}, "parse ://kvol:xxxxx@localhost:5672/: missing protocol scheme"},
      {{"", "u", ""}, "parse ://u:xxxxx@localhost:5672/: missing protocol scheme"},
      {{"ftp"}, schemeFault},
      {{"amqpx"}, schemeFault},
      {{"am/qp"}, schemeFault},
      {{"am?qp"}, schemeFault},
      {{"am#qp"}, schemeFault},
      {{"/"}, schemeFault},
      {{"1amqp"}, "parse 1amqp://kvol:xxxxx@localhost:5672/: first path segment in URL cannot contain colon"},
      {{"am_qp"}, "parse am_qp://kvol:xxxxx@localhost:5672/: first path segment in URL cannot contain colon"},
      {{"+amqp"}, "parse +amqp://kvol:xxxxx@localhost:5672/: first path segment in URL cannot contain colon"},
      // User information.
      {{"amqp", "\xC3\xBC"}, "parse amqp://\xC3\xBC:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"amqp", "u", "p\xC3\xA4"}, "parse amqp://u:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"amqp", "a^b"}, "parse amqp://a^b:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"amqp", "u", "a\"b"}, "parse amqp://u:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"amqp", "u", "a\tb"}, "parse amqp://u:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"amqp", "u", "a[b"}, "parse amqp://u:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"amqp", "a%zz"}, "parse amqp://a%zz:xxxxx@localhost:5672/: invalid URL escape \"%zz\""},
      {{"amqp", "a%4"}, "parse amqp://a%4:xxxxx@localhost:5672/: invalid URL escape \"%4\""},
      // An escape fault in the password shows the mask, not the password.
      {{"amqp", "u", "a%zz"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx\""},
      {{"amqp", "u", "%"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx\""},
      {{"amqp", "u", "#%4"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx@\""},
      // Hosts.
      {{"amqp", "u", "p", "::1"}, "parseint: parsing \":1:5672\": invalid syntax"},
      {{"amqp", "u", "p", "broker:5673"}, "parseint: parsing \"5673:5672\": invalid syntax"},
      {{"amqp", "u", "p", "[::1"}, "parse amqp://u:xxxxx@[::1:5672/: missing ']' in host"},
      {{"amqp", "u", "p", "[::1]x"}, "parse amqp://u:xxxxx@[::1]x:5672/: invalid port \"x:5672\" after host"},
      {{"amqp", "u", "p", "[::1]:"}, "parse amqp://u:xxxxx@[::1]::5672/: invalid port \"::5672\" after host"},
      {{"amqp", "u", "p", "a%41"}, "parse amqp://u:xxxxx@a%41:5672/: invalid URL escape \"%41\""},
      {{"amqp", "u", "p", "a%zz"}, "parse amqp://u:xxxxx@a%zz:5672/: invalid URL escape \"%zz\""},
      {{"amqp", "u", "p", "%"}, "parse amqp://u:xxxxx@%:5672/: invalid URL escape \"%:5\""},
      {{"amqp", "u", "p", "[fe80::1%41%25x]"}, "parse amqp://u:xxxxx@[fe80::1%41%25x]:5672/: invalid URL escape \"%41\""},
      {{"amqp", "u", "p", "[fe80::1%25%00]"}, "parse amqp://u:xxxxx@[fe80::1%25%00]:5672/: invalid URL escape \"%00\""},
      {{"amqp", "u", "p", "[fe80::1%25%C3]"}, "parse amqp://u:xxxxx@[fe80::1%25%C3]:5672/: invalid URL escape \"%C3\""},
      {{"amqp", "u", "p", "[fe80::1%25^]"}, "parse amqp://u:xxxxx@[fe80::1%25^]:5672/: invalid character \"^\" in host name"},
      {{"amqp", "u", "p", "a^b"}, "parse amqp://u:xxxxx@a^b:5672/: invalid character \"^\" in host name"},
      {{"amqp", "u", "p", "a\\b"}, "parse amqp://u:xxxxx@a\\b:5672/: invalid character \"\\\\\" in host name"},
      {{"amqp", "u", "p", "a`b"}, "parse amqp://u:xxxxx@a`b:5672/: invalid character \"`\" in host name"},
      {{"amqp", "u", "p", "a{b"}, "parse amqp://u:xxxxx@a{b:5672/: invalid character \"{\" in host name"},
      {{"amqp", "u", "p", "a|b"}, "parse amqp://u:xxxxx@a|b:5672/: invalid character \"|\" in host name"},
      {{"amqp", "u", "p", "a}b"}, "parse amqp://u:xxxxx@a}b:5672/: invalid character \"}\" in host name"},
      {{"amqp", "u", "p", "a\x01"}, "parse amqp://u:xxxxx@a\x01:5672/: invalid character \"\\x01\" in host name"},
      {{"amqp", "u", "p", "a\n"}, "parse amqp://u:xxxxx@a\n:5672/: invalid character \"\\n\" in host name"},
      // Ports.
      {{"amqp", "u", "p", "h", 2147483648LL}, "parseint: parsing \"2147483648\": value out of range"},
      {{"amqp", "u", "p", "h", -2147483649LL}, "parseint: parsing \"-2147483649\": value out of range"},
      // The host part is read before the user information, the parse before the fragment,
      // and the fragment before the scheme.
      {{"amqp", "\xC3\xBC", "p", "a^b"}, "parse amqp://\xC3\xBC:xxxxx@a^b:5672/: invalid character \"^\" in host name"},
      {{"amqp", "%zz", "\xC3\xA4"}, "parse amqp://%zz:xxxxx@localhost:5672/: url: invalid userinfo"},
      {{"", "u", "#%zz"}, "parse ://u:xxxxx@localhost:5672/: missing protocol scheme"},
      {{"ftp", "u", "#%zz"}, "parse ftp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx\""},
      {{"ftp", "u", "p", "a%zz"}, "parse ftp://u:xxxxx@a%zz:5672/: invalid URL escape \"%zz\""},
      {{"ftp", "u", "p", "h", 2147483648LL}, schemeFault},
  };
  for (const auto& c : cases) {
    auto result = parseBrokerUrl(urlOf(c.options));
    EXPECT_EQ(outcome(result), "fault: " + c.fault) << describe(c.options);
  }
}

TEST(BrokerUrlRules, FaultsFromHandWrittenUrls) {
  struct Case {
    std::string url;
    std::string fault;
  };
  std::vector<Case> cases = {
      {"", schemeFault},
      {":", "parse :: missing protocol scheme"},
      {"h:1", schemeFault},
      {"1h:1", "parse 1h:1: first path segment in URL cannot contain colon"},
      {"amqp://h:x", "parseint: parsing \"x\": invalid syntax"},
      {"amqp://h:0x10", "parseint: parsing \"0x10\": invalid syntax"},
      {"amqp://h/%zz", "parse amqp://h/%zz: invalid URL escape \"%zz\""},
      {"amqp://h/v#%4", "parse amqp://h/v#%4: invalid URL escape \"%4\""},
      {"amqp://h/v#%", "parse amqp://h/v#%: invalid URL escape \"%\""},
      {"amqp://h/%\xC3\xA9", "parse amqp://h/%\xC3\xA9: invalid URL escape \"%\xC3\xA9\""},
      {"amqp://h/%e\xC3\xA9", "parse amqp://h/%e\xC3\xA9: invalid URL escape \"%e\\xc3\""},
  };
  for (const auto& c : cases) {
    auto result = parseBrokerUrl(BrokerUrl{c.url});
    EXPECT_EQ(outcome(result), "fault: " + c.fault) << c.url;
  }
}

// A password cut by "/", "?" or "#" lands partly in the host part or port
// text; those faults show the mask in place of its characters.
TEST(BrokerUrlRules, FaultsQuotingPiecesOfThePasswordShowTheMask) {
  struct Case {
    Options options;
    std::string fault;
  };
  std::vector<Case> cases = {
      {{"amqp", "u", "ab/c"}, "parseint: parsing \"xxxxx\": invalid syntax"},
      {{"amqp", "u", "ab?c"}, "parseint: parsing \"xxxxx\": invalid syntax"},
      {{"amqp", "u", "ab#c"}, "parseint: parsing \"xxxxx\": invalid syntax"},
      {{"amqp", "a:b", "c/"}, "parseint: parsing \"b:xxxxx\": invalid syntax"},
      {{"amqp", "u", "99999999999/"}, "parseint: parsing \"xxxxx\": value out of range"},
      {{"amqp", "u", "a^b/"}, "parse amqp://u:xxxxx@localhost:5672/: invalid character \"xxxxx\" in host name"},
      {{"amqp", "u", "p@a^/"}, "parse amqp://u:xxxxx@localhost:5672/: invalid character \"xxxxx\" in host name"},
      {{"amqp", "u", "a%41/"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx\""},
      {{"amqp", "[x", "]ab/"}, "parse amqp://[x:xxxxx@localhost:5672/: invalid port \"xxxxx\" after host"},
      {{"amqp", "[x", "ab/"}, "parse amqp://[x:xxxxx@localhost:5672/: missing ']' in host"},
      {{"amqp", "u", "%zz/"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx\""},
      {{"amqp", "u", "p/%zz"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx\""},
      {{"amqp", "u", "p/%4"}, "parse amqp://u:xxxxx@localhost:5672/: invalid URL escape \"xxxxx@\""},
  };
  for (const auto& c : cases) {
    auto result = parseBrokerUrl(urlOf(c.options));
    EXPECT_EQ(outcome(result), "fault: " + c.fault) << describe(c.options);
  }
}

// Whatever the other options, no fault text holds a character of the password.
TEST(BrokerUrlRules, NoFaultShowsThePassword) {
  // Characters that occur in none of the fixed fault texts nor in the other options below.
  const std::string marker = "KZY9";
  const std::vector<std::string> specials = {"/", "?", "#", "%", "%zz", "%4", "%41", "%25", "@", ":", " ",
                                             "^", "[", "]", "@x/", ":1/", "]:/", "@[/", "\xC3\xA4", "\x01",
                                             "@h^/", "@h:x/", "/%", "#%", "?%", "@%41/", "/@", "%/", ""};
  std::vector<std::string> passwords;
  for (const auto& s : specials) {
    passwords.push_back(marker + s + marker);
    passwords.push_back(s + marker);
    passwords.push_back(marker + s);
  }
  const std::vector<std::string> protocols = {"amqp", "", "ftp", "amqp:x"};
  const std::vector<std::string> usernames = {"kvol", "[", "", "a:b", "%zz"};
  const std::vector<std::string> hosts = {"localhost", "", "[::1]", "a^b", "[::1]x", "h%41", "/v", "h:1"};
  const std::vector<int64_t> ports = {5672, 2147483648LL};

  int faults = 0;
  for (const auto& password : passwords)
    for (const auto& protocol : protocols)
      for (const auto& username : usernames)
        for (const auto& host : hosts)
          for (int64_t port : ports) {
            Options o{protocol, username, password, host, port};
            auto parsed = parseBrokerUrl(urlOf(o));
            if (parsed.ok()) continue;
            const std::string* fault = &parsed.failure().text;
            ++faults;
            EXPECT_EQ(fault->find_first_of(marker), std::string::npos) << *fault << "\n" << describe(o);
            if (fault->starts_with("parse ")) {
              EXPECT_NE(fault->find(broker::passwordMask), std::string::npos) << *fault;
            }
          }
  // The table is meant to reach faults of every kind, not to pass vacuously.
  EXPECT_GT(faults, 1000);
}

}  // namespace

// Host and port cut from the password must be known as such, so that
// connection failures can mask them.
TEST(BrokerUrlRules, MarksHostAndPortCutFromThePassword) {
  struct Case {
    Options options;
    bool secretHost, secretPort;
  } cases[] = {
      {{}, false, false},
      {{.password = "12/x"}, false, true},                 // host kvol, port 12
      {{.password = "p@127.0.0.1:9/x"}, true, true},       // host part after the "@"
      {{.password = "p@broker/x"}, true, false},           // scheme's port
  };
  for (const auto& c : cases) {
    auto parsed = parseBrokerUrl(urlOf(c.options));
    ASSERT_TRUE(parsed.ok()) << describe(c.options) << " " << outcome(parsed);
    const auto& address = parsed.value();
    EXPECT_EQ(address.secretHost, c.secretHost) << describe(c.options);
    EXPECT_EQ(address.secretPort, c.secretPort) << describe(c.options);
  }
}
