"""Checks of the test broker itself, so that a broken test setup shows up here
and not as puzzling failures of the program's tests."""
import os
import pwd
import shutil
import ssl
import subprocess
import tempfile
import unittest

import pika

import rabbit


def script(*args, env=None, wrap=()):
    """Runs scripts/rabbitmq.sh; gives (exit status, stdout, stderr)."""
    proc = subprocess.run(list(wrap) + ["bash", rabbit.SCRIPT] + list(args), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def node_pid():
    with open(os.path.join(rabbit.DIR, "pid")) as f:
        return int(f.read())


def no_network_namespace():
    """Why this process cannot make a network namespace, or None."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "a network namespace needs root and unshare(1)"
    got = subprocess.run(["unshare", "--net", "--", "true"], capture_output=True, text=True)
    return got.stderr.strip() or None if got.returncode else None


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



class NodeScriptTest(unittest.TestCase):
    """What scripts/rabbitmq.sh says of a node that is in the way."""

    def test_a_taken_port_is_named_with_its_holder(self):
        pid = node_pid()
        user = pwd.getpwuid(os.stat("/proc/%d" % pid).st_uid).pw_name
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, QR_RABBIT_DIR=d)
            try:
                status, _, err = script("start", env=env)
            finally:
                script("stop", env=env)
        self.assertEqual(status, 1, err)
        self.assertIn("rabbitmq: port %d on 127.0.0.1 is taken by beam.smp (pid %d, user %s);"
                      " stop that process to free it (kill %d)\n"
                      % (rabbit.AMQP_PORT, pid, user, pid), err)

    def test_a_node_of_another_network_namespace_is_not_used(self):
        why = no_network_namespace()
        if why:
            self.skipTest(why)
        pid = node_pid()
        elsewhere = ["unshare", "--net", "--"]
        self.assertEqual(script("status", wrap=elsewhere)[:2],
                         (3, "running in another network namespace (pid %d)\n" % pid))
        for args, refused in ((["start"], 1), (["ctl", "status"], 69)):
            with self.subTest(args=args):
                status, _, err = script(*args, wrap=elsewhere)
                self.assertEqual(status, refused, err)
                self.assertIn("rabbitmq: node queue-reader@localhost runs in another network"
                              " namespace (pid %d)" % pid, err)
        self.assertEqual(script("status")[:2], (0, "running (pid %d)\n" % pid))


if __name__ == "__main__":
    unittest.main()
