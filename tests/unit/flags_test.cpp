/*
 * Checks how command-line arguments become option values, which refusal text a bad command line
 * gives, and how the usage text is laid out. Most tests go through a fixture that registers the
 * program's real options in a flag set, builds a C-style argv from plain strings and turns the
 * parse result into an optional text. Values are then read through pointers obtained when the
 * options were defined, so a parse must come before the reads it is meant to affect. The last test
 * defines options of its own to reach layout cases the real table lacks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "flags/flags.hpp"
#include "options/table.hpp"

namespace {

// The program's own option table, set up as main does.
struct Options {
  // Must stay declared before `values`: members are initialised in declaration order, and the
  // initialiser of `values` registers the options in this set.
  flags::FlagSet set;
  options::Values values = options::define(set);

  // The arguments of the last parse, after the invocation name; the
  // option's sources point into them.
  std::vector<std::string> args;

  // The text the parse refused the arguments with; none when it took them.
  std::optional<std::string> parse(const std::vector<std::string>& given) {
    args = given;
    // The name goes in before any pointer is taken, because inserting shifts the strings and may
    // reallocate the vector, which would leave earlier data() pointers dangling.
    args.insert(args.begin(), "./queue-reader");
    std::vector<char*> argv;
    // The extra slot is for the closing null pointer, which argv carries by convention and which
    // the count passed to parse leaves out.
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return refusal(set.parse(static_cast<int>(args.size()), argv.data()));
  }
  // Static so that a test building its own argv, such as one with an empty or missing program
  // name, can read the result the same way.
  static std::optional<std::string> refusal(const result::Result<result::Done>& parsed) {
    if (parsed.ok()) return std::nullopt;
    return parsed.failure().text;
  }
};

// Options are listed by name, and the password line shows no default even though the option has
// one. The first line repeats the invocation name that Options::parse inserts, so the two must
// change together.
const std::string usage =
    "Usage of ./queue-reader:\n"
    "  -host string\n"
    "    \tHost to connect to (default \"localhost\")\n"
    "  -password string\n"
    "    \tPassword\n"
    "  -port int\n"
    "    \tMQ port (default 5672)\n"
    "  -protocol string\n"
    "    \tProtocol to use (default \"amqp\")\n"
    "  -queue string\n"
    "    \tQueue to read from (default \"pelvane_durable\")\n"
    "  -username string\n"
    "    \tUsername (default \"kvol\")\n";

TEST(Flags, DefaultsWithoutArguments) {
  Options o;
  EXPECT_EQ(o.parse({}), std::nullopt);
  EXPECT_EQ(*o.values.queue, "pelvane_durable");
  EXPECT_EQ(*o.values.host, "localhost");
  EXPECT_EQ(*o.values.username, "kvol");
  EXPECT_EQ(*o.values.password, "kvol");
  EXPECT_EQ(*o.values.protocol, "amqp");
  EXPECT_EQ(*o.values.port, 5672);
}

TEST(Flags, TextValues) {
  struct Case {
    std::vector<std::string> args;
    std::string queue;
  };
  // Only the first '=' separates name from value, so "-queue=a=b" gives "a=b". In the two-argument
  // form the next argument is taken whatever it looks like, even "-h" or "--", and a repeated
  // option keeps its last value.
  const Case cases[] = {
      {{"-queue", "x"}, "x"},
      {{"--queue", "x"}, "x"},
      {{"-queue=x"}, "x"},
      {{"--queue=x"}, "x"},
      {{"-queue="}, ""},
      {{"-queue=a=b"}, "a=b"},
      {{"-queue", ""}, ""},
      {{"-queue", "-host"}, "-host"},
      {{"-queue", "-h"}, "-h"},
      {{"-queue", "--"}, "--"},
      {{"-queue", "a", "-queue", "b"}, "b"},
      {{"-queue", " \xff\n"}, " \xff\n"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so that no value carries over from the previous one.
    Options o;
    EXPECT_EQ(o.parse(c.args), std::nullopt) << c.args[0];
    EXPECT_EQ(*o.values.queue, c.queue) << c.args[0];
    EXPECT_EQ(*o.values.host, "localhost");
  }
}

TEST(Flags, PortValues) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
  };
  // The prefix picks the base: 0x1628 is 4096 + 1536 + 32 + 8 = 5672, while the leading zero makes
  // 05672 octal, 2560 + 384 + 56 + 2 = 3002. Parsing checks only the 64-bit range, so -1 and 65536
  // are accepted as ports.
  const Case cases[] = {
      {{"-port", "0x1628"}, 5672},
      {{"-port=0X1628"}, 5672},
      {{"-port", "05672"}, 3002},
      {{"-port", "0"}, 0},
      {{"-port", "+5672"}, 5672},
      {{"-port", "-1"}, -1},
      {{"-port", "65536"}, 65536},
      {{"-port", "-9223372036854775808"}, INT64_MIN},
      {{"-port", "1", "-port", "2"}, 2},
      // Parsing ends before the option: it is never read.
      {{"extra", "-port", "1"}, 5672},
      {{"-", "-port", "1"}, 5672},
      {{"--", "-port", "1"}, 5672},
      {{"", "-port", "1"}, 5672},
      {{"--", "-port=zz"}, 5672},
      {{"-port", "7", "end", "-bogus"}, 7},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(o.parse(c.args), std::nullopt) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(*o.values.port, c.port) << c.args[0] << " " << c.args.back();
  }
}

TEST(Flags, FailuresGiveMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first problem met from the left decides the text: "--h=x" before "-bogus" gives plain
  // help, whose message is empty, but "-bogus" before "-help" is reported as undefined. "08" fails
  // because 8 is no octal digit, and 9223372036854775808 is one past the largest int64_t. Messages
  // name the option with a single dash even when two were typed, and quote the value with escapes.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"--h=x", "-bogus"}, ""},
      {{"-queue", "x", "-help"}, ""},
      {{"-bogus", "-help"}, "flag provided but not defined: -bogus\n"},
      {{"-Queue", "x"}, "flag provided but not defined: -Queue\n"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"-queue x"}, "flag provided but not defined: -queue x\n"},
      {{"---queue", "x"}, "bad flag syntax: ---queue\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"--=x"}, "bad flag syntax: --=x\n"},
      {{"-port"}, "flag needs an argument: -port\n"},
      {{"-queue", "x", "--queue"}, "flag needs an argument: -queue\n"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parseint: parsing \"abc\": invalid syntax\n"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parseint: parsing \"08\": invalid syntax\n"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parseint: parsing \"0x\": invalid syntax\n"},
      {{"-port", "1e3"}, "invalid value \"1e3\" for flag -port: parseint: parsing \"1e3\": invalid syntax\n"},
      {{"-port", "1_000"},
       "invalid value \"1_000\" for flag -port: parseint: parsing \"1_000\": invalid syntax\n"},
      {{"-port", "+"}, "invalid value \"+\" for flag -port: parseint: parsing \"+\": invalid syntax\n"},
      {{"-port="}, "invalid value \"\" for flag -port: parseint: parsing \"\": invalid syntax\n"},
      {{"-port", "5672 "},
       "invalid value \"5672 \" for flag -port: parseint: parsing \"5672 \": invalid syntax\n"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: parseint: parsing \"9223372036854775808\": "
       "value out of range\n"},
      {{"-port", "1\n\""},
       "invalid value \"1\\n\\\"\" for flag -port: parseint: parsing \"1\\n\\\"\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(o.parse(c.args), c.message + usage) << c.args[0];
  }
}

TEST(Flags, SourcesPointAtEveryValueInArgv) {
  // What each occurrence of -password left in argv once its sources are
  // overwritten with '#': the flag part and everything else stay.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  };
  // In the case with "-queue" right after "-password", that word is the password, so its six
  // characters are overwritten; "q" is then a plain argument and stays.
  const Case cases[] = {
      {{}, {}},
      {{"-password", "pw"}, {"-password", "##"}},
      {{"--password", "pw"}, {"--password", "##"}},
      {{"-password=pw"}, {"-password=##"}},
      {{"--password=a=b"}, {"--password=###"}},
      {{"-password="}, {"-password="}},
      {{"-password", "-queue", "q"}, {"-password", "######", "q"}},
      {{"-password", "a", "-queue", "pw", "--password=bc"},
       {"-password", "#", "-queue", "pw", "--password=##"}},
      // Not parsed: after the end of the options, or the value of another option.
      {{"--", "-password", "pw"}, {"--", "-password", "pw"}},
      {{"-queue", "-password", "pw"}, {"-queue", "-password", "pw"}},
  };
  for (const auto& c : cases) {
    Options o;
    ASSERT_EQ(o.parse(c.args), std::nullopt);
    // The spans refer to the characters of `o.args` itself, so filling them changes the strings
    // compared below. Lengths stay the same, which is why "a=b" becomes "###".
    for (std::span<char> value : o.set.sources("password")) std::ranges::fill(value, '#');
    EXPECT_EQ(std::vector<std::string>(o.args.begin() + 1, o.args.end()), c.after);
  }
  EXPECT_TRUE(Options{}.set.sources("nonesuch").empty());
}

TEST(Flags, UsageShowsDefaultsNotGivenValues) {
  Options o;
  // The parse stores three values before it fails at "-bogus", so the usage text is built when
  // values already differ from the defaults.
  auto out = o.parse({"-queue", "x", "-port", "1", "-password", "secret", "-bogus"});
  EXPECT_EQ(out, "flag provided but not defined: -bogus\n" + usage);
  EXPECT_EQ(o.set.usage("./queue-reader"), usage);
}

TEST(Flags, EmptyOrMissingInvocationName) {
  Options o;
  // Everything from the first newline on, so the expected text can carry a different name in its
  // heading.
  const std::string tail = usage.substr(usage.find('\n'));
  char empty[] = "";
  char help[] = "-help";
  char* argv[] = {empty, help, nullptr};
  EXPECT_EQ(Options::refusal(o.set.parse(2, argv)), "Usage of :" + tail);

  // An argument count of zero, with no name to skip, must parse as no arguments. The earlier help
  // request set no value, so the port still has its default.
  char* none[] = {nullptr};
  EXPECT_EQ(Options::refusal(o.set.parse(0, none)), std::nullopt);
  EXPECT_EQ(*o.values.port, 5672);
}

TEST(Flags, UsageLayoutRules) {
  // A back-quoted word in the description replaces the kind, and an empty pair removes it, which
  // lets the one-letter "x" keep its description on the same line after a tab. Defaults of "", 0
  // and "false" are left out, and a secret's default is never printed. Names sort by unsigned
  // byte: 'Z' (0x5a) comes before 'b' (0x62), and 0xc3 after all ASCII.
  flags::FlagSet set;
  set.defineString("b", "", "text `word` named");
  set.defineString("x", "", "``one-letter, empty kind word");
  set.defineInt("n", 0, "zero default");
  set.defineString("f", "false", "false default");
  set.defineInt("neg", -3, "negative");
  set.defineString("Z", "tab\there", "upper case sorts first");
  set.defineSecret("password", "0x", "never shown");
  set.defineString("\xc3\xa9", "", "sorts after ASCII");
  EXPECT_EQ(set.usage("prog"),
            "Usage of prog:\n"
            "  -Z string\n    \tupper case sorts first (default \"tab\\there\")\n"
            "  -b word\n    \ttext word named\n"
            "  -f string\n    \tfalse default\n"
            "  -n int\n    \tzero default\n"
            "  -neg int\n    \tnegative (default -3)\n"
            "  -password string\n    \tnever shown\n"
            "  -x\tone-letter, empty kind word\n"
            "  -\xc3\xa9 string\n    \tsorts after ASCII\n");
}

}  // namespace
