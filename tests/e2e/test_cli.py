"""The command line: help, usage text, failure messages and exit status 2."""
import os
import re
import unittest

from common import BINARY, fatal_message, run

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "options", "table.hpp")
DEFINE = re.compile(r'\.define(String|Secret|Int)\("([^"]*)", ("[^"]*"|-?\d+), "([^"]*)"\)')


def option_table():
    """The program's options as src/options/table.hpp defines them, in its
    order: (kind, name, default as written, help text)."""
    with open(TABLE, encoding="utf-8") as f:
        return [(kind, name, default.strip('"'), help_text)
                for kind, name, default, help_text in DEFINE.findall(f.read())]


def usage_entries():
    """Everything after the usage text's header line: an entry per option, in
    byte order of the names, with the default shown unless it is empty, 0 or
    false, or the option's a secret; a text's default between double quotes
    (the table's hold nothing that %q would escape)."""
    entries = b""
    for kind, name, default, help_text in sorted(option_table(), key=lambda o: o[1].encode()):
        entry = "  -%s %s\n    \t%s" % (name, "int" if kind == "Int" else "string", help_text)
        if kind != "Secret" and default not in ("", "0", "false"):
            entry += " (default %s)" % (default if kind == "Int" else '"%s"' % default)
        entries += entry.encode() + b"\n"
    return entries


def usage(argv0=BINARY):
    return b"Usage of " + os.fsencode(argv0) + b":\n" + usage_entries()


class CommandLine(unittest.TestCase):
    def assert_exit2(self, args, message=b"", argv0=None):
        status, out, err = run(args, argv0=argv0)
        self.assertEqual(status, 2, err)
        self.assertEqual(out, b"")
        self.assertEqual(err, message + usage(BINARY if argv0 is None else argv0))

    def test_help_requests_write_usage_alone(self):
        for args in (["-h"], ["-help"], ["--h"], ["--help"], ["-help=1"],
                     ["-queue", "x", "--help=", "-bogus"]):
            with self.subTest(args=args):
                self.assert_exit2(args)

    def test_failures_write_message_then_usage(self):
        cases = [
            (["-bogus", "-help"], b"flag provided but not defined: -bogus\n"),
            (["-Queue", "x"], b"flag provided but not defined: -Queue\n"),
            (["--bogus=1"], b"flag provided but not defined: -bogus\n"),
            (["---queue", "x"], b"bad flag syntax: ---queue\n"),
            (["-=x"], b"bad flag syntax: -=x\n"),
            (["-port"], b"flag needs an argument: -port\n"),
            (["-port", "abc"],
             b'invalid value "abc" for flag -port: parseint: parsing "abc": invalid syntax\n'),
            (["-port="],
             b'invalid value "" for flag -port: parseint: parsing "": invalid syntax\n'),
            (["-port", "9223372036854775808"],
             b'invalid value "9223372036854775808" for flag -port: parseint: parsing '
             b'"9223372036854775808": value out of range\n'),
            (["-port", '5\n"6'],
             b'invalid value "5\\n\\"6" for flag -port: parseint: parsing "5\\n\\"6": invalid syntax\n'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_exit2(args, message)

    def test_usage_shows_defaults_not_given_values(self):
        self.assert_exit2(["-queue", "x", "-password", "secret", "-port", "1", "-port", "x1"],
                          b'invalid value "x1" for flag -port: parseint: parsing "x1": invalid syntax\n')

    def test_invocation_name_unaltered(self):
        self.assert_exit2(["-h"], argv0="")
        self.assert_exit2(["-bogus"], b"flag provided but not defined: -bogus\n",
                          argv0="./some dir/queue-reader")

    def test_arguments_after_the_end_of_options_are_ignored(self):
        # A protocol the URL rules reject ends the run before any network use;
        # exit status 1 shows that parsing went through and ignored -bogus.
        for stop in (["extra"], ["-"], ["--"], [""]):
            with self.subTest(stop=stop):
                status, out, err = run(["-protocol", "ftp"] + stop + ["-bogus", "-port"])
                self.assertEqual(status, 1, err)
                self.assertEqual(out, b"")
                self.assertTrue(fatal_message(err).startswith(b"connection.open: "), err)
                self.assertEqual(err.count(b"\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
