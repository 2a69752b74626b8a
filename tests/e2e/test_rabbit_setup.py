"""Checks of the test broker itself, so that a broken test setup shows up here
and not as puzzling failures of the program's tests."""
import ssl
import unittest

import pika

import rabbit


class RabbitSetupTest(unittest.TestCase):
    def test_plain_listeners_account_and_queue(self):
        hosts = [rabbit.HOST_V4] + ([rabbit.HOST_V6] if rabbit.HAVE_IPV6 else [])
        for host in hosts:
            with self.subTest(host=host):
                conn = pika.BlockingConnection(rabbit.params(host=host))
                ch = conn.channel()
                # Passive: the durable queue must be there already.
                ch.queue_declare(rabbit.QUEUE, passive=True, durable=True)
                conn.close()

        q = "rabbit_setup_check"
        rabbit.declare(q, durable=False, auto_delete=False)
        try:
            rabbit.publish(q, [b"one\n", "two\n"])
            self.assertEqual(rabbit.ready(q), 2)
            self.assertEqual(rabbit.count(q), 2)
            self.assertEqual(rabbit.purge(q), 2)
            self.assertEqual(rabbit.count(q), 0)
        finally:
            rabbit.delete(q)
        self.assertIsNone(rabbit.count(q))

    def test_tls_listener_and_certificates(self):
        hosts = [rabbit.HOST_V4] + ([rabbit.HOST_V6] if rabbit.HAVE_IPV6 else [])
        for host in hosts:
            with self.subTest(host=host):
                conn = pika.BlockingConnection(rabbit.params(
                    host=host, port=rabbit.AMQPS_PORT, tls=True))
                conn.close()
        # A CA that signed nothing here must not verify the node.
        with self.assertRaises(ssl.SSLCertVerificationError):
            pika.BlockingConnection(rabbit.params(
                port=rabbit.AMQPS_PORT, tls=True, cafile=rabbit.OTHER_CA))

    def test_accounts(self):
        # kvol may not open the vhost "other"; guest does not exist.
        with self.assertRaises(pika.exceptions.ProbableAccessDeniedError):
            pika.BlockingConnection(rabbit.params(vhost=rabbit.VHOST_REFUSED))
        guest = pika.ConnectionParameters(
            host=rabbit.HOST_V4, credentials=pika.PlainCredentials("guest", "guest"),
            connection_attempts=1)
        with self.assertRaises(pika.exceptions.ProbableAuthenticationError):
            pika.BlockingConnection(guest)


if __name__ == "__main__":
    unittest.main()
