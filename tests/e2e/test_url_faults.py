"""Broker URLs that the URL rules refuse: one fatal line, exit status 1, no connection."""
import unittest

from common import fatal_message, run

SCHEME_FAULT = b"AMQP scheme must be either 'amqp://' or 'amqps://'"


class UrlFaults(unittest.TestCase):
    def assert_fault(self, args, text):
        status, out, err = run(args)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertEqual(fatal_message(err), b"connection.open: " + text + b"\n")
        return err

    def test_faults(self):
        cases = [
            (["-protocol", ""],
             b"parse ://kvol:xxxxx@localhost:5672/: missing protocol scheme"),
            (["-protocol", "ftp"], SCHEME_FAULT),
            (["-protocol", "am/qp"], SCHEME_FAULT),
            (["-protocol", "1amqp", "-username", "u"],
             b"parse 1amqp://u:xxxxx@localhost:5672/: first path segment in URL cannot contain colon"),
            (["-host", "a b"], b"URI must not contain whitespace"),
            (["-host", "::1"], b'parseint: parsing ":1:5672": invalid syntax'),
            (["-host", "broker:5673"], b'parseint: parsing "5673:5672": invalid syntax'),
            (["-host", "[::1"], b"parse amqp://kvol:xxxxx@[::1:5672/: missing ']' in host"),
            (["-host", "a%41"], b'parse amqp://kvol:xxxxx@a%41:5672/: invalid URL escape "%41"'),
            (["-host", "a^b"], b'parse amqp://kvol:xxxxx@a^b:5672/: invalid character "^" in host name'),
            (["-username", "\u00fc"],
             "parse amqp://\u00fc:xxxxx@localhost:5672/: url: invalid userinfo".encode()),
            (["-port", "2147483648"], b'parseint: parsing "2147483648": value out of range'),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assert_fault(args, text)

    def test_password_never_shown(self):
        cases = [
            ("s3cr%zz", b'parse amqp://kvol:xxxxx@localhost:5672/: invalid URL escape "xxxxx"'),
            ("s3cr%", b'parse amqp://kvol:xxxxx@localhost:5672/: invalid URL escape "xxxxx"'),
            ("s3cr#%4", b'parse amqp://kvol:xxxxx@localhost:5672/: invalid URL escape "xxxxx@"'),
            ("s3cr/x", b'parseint: parsing "xxxxx": invalid syntax'),
            ("s3cr?x", b'parseint: parsing "xxxxx": invalid syntax'),
            ("a@s3^cr/", b'parse amqp://kvol:xxxxx@localhost:5672/: invalid character "xxxxx" in host name'),
            ("s3cr\u00e4", b"parse amqp://kvol:xxxxx@localhost:5672/: url: invalid userinfo"),
        ]
        for password, text in cases:
            with self.subTest(password=password):
                err = self.assert_fault(["-password", password], text)
                self.assertNotIn(b"s3", err)
                self.assertNotIn(b"cr", err)
        # Also with another fault ahead of the password's own.
        err = self.assert_fault(["-protocol", "", "-password", "s3cr%zz"],
                                b"parse ://kvol:xxxxx@localhost:5672/: missing protocol scheme")
        self.assertNotIn(b"s3cr", err)


if __name__ == "__main__":
    unittest.main()
