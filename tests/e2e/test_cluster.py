"""Against a RabbitMQ cluster of three nodes (scripts/rabbitmq.sh cluster),
with a quorum queue and a classic queue.

- Draining through a node that is not the quorum queue's leader and not the
  classic queue's home.
- Seeded rounds of node failures. In each round:
  A. the node the program is connected to fails mid-window (a crash by
     SIGKILL or an orderly stop by SIGTERM, as the seed says), under one
     program on each queue; the next runs go through another node;
  B. the node of the quorum queue's leader fails mid-window while a program
     reads the queue through another node, and with it the home of a classic
     queue read through that other node too; while it is down a run on the
     classic queue is refused, and the next runs on the quorum queue go on.
  The failing runs read their standard output slowly, so that messages are
  still flowing when the node goes. The next runs go while the node is down;
  it is started again only between runs, and before a run the cluster must
  serve "/" and the queues on every running node (see settle).

Over every run the ledger of each queue checks that every published body
was printed, nothing else was, first prints come in publish order, and a
body came twice only after a run that could not get its acknowledgement to
the broker: one of the last three bodies a run printed (acknowledgements
lost with its connection or with the classic queue's stopped node, or not
sent when the window closed), or any body printed through a classic queue
whose node crashed (the node had not yet written those acknowledgements to
disk).

    CLUSTER_SEED=1234 replays the rounds (the seed is printed at the start)
    CLUSTER_ROUNDS=10 runs more rounds

The module starts the cluster when it is not running and then stops it
afterwards; under ctest a fixture does both once for all cluster tests.
"""
import os
import random
import signal
import sys
import time
import unittest

import cluster
import common

SEED = int(os.environ.get("CLUSTER_SEED") or random.SystemRandom().randrange(1 << 32))
ROUNDS = int(os.environ.get("CLUSTER_ROUNDS", "3"))

PREFETCH = 3
RATES = (32 * 1024, 64 * 1024, 128 * 1024)  # bytes a second read from a failing run
MAX_BODY = 1500  # bodies up to 4 KiB reach a pipe whole, so none is cut at exit

_started_here = False


def setUpModule():
    global _started_here
    if not cluster.running():
        began = time.monotonic()
        cluster.start()
        _started_here = True
        note("cluster started in %.1f s" % (time.monotonic() - began))
    note("CLUSTER_SEED=%d" % SEED)


def tearDownModule():
    if _started_here:
        cluster.stop()


def note(text):
    print("  [cluster] " + text, file=sys.stderr, flush=True)


def settle(*queues):
    """Waits until every running node serves "/" and `queues` (with no
    consumer left on them once every node runs), before the next run of
    the program."""
    for n in cluster.wait_ready(queues):
        note("vhost '/' was down on node %d: restarted it" % n)


def restart(node, old_pid, *queues):
    """Starts a failed node again once its old VM is gone, and waits until
    the cluster serves `queues` again. No program runs meanwhile: a node
    coming back makes a quorum queue's leader take the consumers it had on
    that node for live again for a moment and hand them deliveries, lost
    and then returned behind later ones."""
    cluster.wait_gone(old_pid)
    cluster.restart(node)
    settle(*queues)


class Ledger:
    """What was published on one queue and what every run printed."""

    def __init__(self, test, queue, rng):
        self.test, self.queue, self.rng = test, queue, rng
        self.published = []
        self.runs = []  # (label, bodies printed, bodies it may have left unacknowledged)

    def bodies(self, count):
        """`count` new bodies: an id, random bytes of random length, a line end."""
        made = []
        for _ in range(count):
            filler = self.rng.randbytes(self.rng.randrange(MAX_BODY)).replace(b"\n", b"~")
            made.append(b"%s.%05d:%s\n" % (self.queue.encode(), len(self.published) + len(made),
                                          filler))
        self.published += made
        return made

    def record(self, label, result, crashed_home=False):
        """Checks a run that read the queue (status 0, nothing on standard
        error, the progress lines and whole published bodies on standard
        output) and records what it printed."""
        status, out, err, took = result
        self.test.assertEqual((status, err), (0, b""), label)
        # The window waited out, and the close after it not left to wait for
        # a broker that would never answer (30 s of silence).
        self.test.assertTrue(5.0 <= took < 20.0, (label, took))
        head = common.head_lines(self.queue)
        self.test.assertTrue(out.startswith(head), (label, out[:200]))
        rest = out[len(head):]
        self.test.assertTrue(rest.endswith(b"\n"), (label, rest[-200:]))
        lines = [line + b"\n" for line in rest[:-1].split(b"\n")]
        self.test.assertEqual(lines.count(common.DONE_LINE), 1, label)
        lines.remove(common.DONE_LINE)
        known = set(self.published)
        self.test.assertEqual([b for b in lines if b not in known], [], label)
        # A crashed classic queue's node comes back with the acknowledgements
        # it had not yet written to disk undone.
        unacked = set(lines) if crashed_home else set(lines[-PREFETCH:])
        self.runs.append((label, lines, unacked))
        return lines

    def drain(self, n, limit=6):
        """Runs the program through node `n` until every body was printed
        and the queue is empty."""
        for i in range(limit):
            self.record("drain %d through node %d" % (i + 1, n), cluster.Run(n, self.queue).wait())
            if len({b for _, p, _ in self.runs for b in p}) == len(self.published):
                time.sleep(0.3)  # for a delivery requeued at the close
                if cluster.ready(n, self.queue) == 0:
                    return
        self.test.fail("%s not drained after %d runs" % (self.queue, limit))

    def check(self):
        """The promises over all runs; gives (published, printed, printed twice)."""
        seen = {}
        order = []
        for i, (label, printed, _) in enumerate(self.runs):
            for body in printed:
                if body not in seen:
                    order.append(body)
                seen.setdefault(body, []).append(i)
        self.test.assertEqual(len(order), len(self.published),
                              "%s: %d published bodies never printed"
                              % (self.queue, len(self.published) - len(order)))
        self.test.assertEqual(order, self.published, "%s: first prints out of order" % self.queue)
        twice = 0
        after = {}  # the runs whose bodies came again: how many each
        for body, where in seen.items():
            if len(where) < 2:
                continue
            twice += 1
            for earlier, later in zip(where, where[1:]):
                label, _, unacked = self.runs[earlier]
                self.test.assertLess(earlier, later, "%s: %r printed twice by %s"
                                     % (self.queue, body[:20], label))
                self.test.assertIn(body, unacked, "%s: %r printed again after %s acknowledged it"
                                   % (self.queue, body[:20], label))
                after[label] = after.get(label, 0) + 1
        note("%s: published %d, printed %d, printed twice %d%s" % (
            self.queue, len(self.published), sum(len(p) for _, p, _ in self.runs), twice,
            "".join("; %d printed by %s" % (k, label) for label, k in after.items())))
        return len(self.published), sum(len(p) for _, p, _ in self.runs), twice


def count_for(rate):
    """Enough bodies that a run reading at `rate` still has some when its
    node fails, 1.5 s after its subscription at the latest: 3 s of reading
    and a pipe's worth ahead of the reader."""
    return int((rate * 3 + 65536) / (MAX_BODY / 2)) + 50


def fail_node(runs, node, sig, at):
    """Waits until every run's subscription stands, then ends `node` with
    `sig` `at` seconds later. Gives (the VM's pid, when it was signalled)."""
    for run in runs:
        if run.wait_subscribed() is None:
            raise AssertionError("a run ended before its subscription stood")
    time.sleep(max(0.0, max(r.subscribed for r in runs) + at - time.monotonic()))
    return cluster.kill(node, sig), time.monotonic()


class ClusterTest(unittest.TestCase):
    def setUp(self):
        # A test that failed half-way may have left a node down.
        for n in cluster.NODES:
            if cluster.pid(n) is None:
                cluster.restart(n)
        settle()
        self.queues = []
        self.addCleanup(self.delete_queues)

    def delete_queues(self):
        for q in self.queues:
            try:
                cluster.delete(cluster.up()[0], q)
            except Exception:
                pass

    def queue(self, node, name, kind):
        # RabbitMQ may refuse a quorum queue under the name of one deleted a
        # moment ago, as by an earlier run on a cluster left running.
        name = "cluster_%d_%s" % (SEED, name)
        cluster.declare(node, name, kind)
        self.queues.append(name)
        return name

    def test_drain_through_a_node_without_the_queue(self):
        rng = random.Random(SEED)
        home = rng.choice(cluster.NODES)
        via = rng.choice([n for n in cluster.NODES if n != home])
        ledgers = []
        for kind in ("quorum", "classic"):
            q = self.queue(home, "drain_" + kind, kind)
            ledger = Ledger(self, q, rng)
            cluster.publish(home, q, ledger.bodies(500))
            ledgers.append(ledger)
        self.assertEqual(cluster.wait_quorum(ledgers[0].queue), home)
        self.assertEqual(cluster.home(via, ledgers[1].queue), home)
        runs = [cluster.Run(via, ledger.queue) for ledger in ledgers]
        for ledger, run in zip(ledgers, runs):
            ledger.record("through node %d" % via, run.wait())
            self.assertEqual(cluster.ready(via, ledger.queue), 0)
            # All of it at once, each body once, in order.
            self.assertEqual(ledger.runs[0][1], ledger.published)

    def test_node_failures(self):
        totals = {}
        for r in range(ROUNDS):
            rng = random.Random("%d.%d" % (SEED, r))
            with self.subTest(round=r):
                for kind, counts in self.failure_round(r, rng).items():
                    totals[kind] = [a + b for a, b in zip(totals.get(kind, [0, 0, 0]), counts)]
        for kind, (published, printed, twice) in totals.items():
            note("%d rounds, %s: published %d, printed %d, printed twice %d"
                 % (ROUNDS, kind, published, printed, twice))

    def failure_round(self, r, rng):
        # --- A: the node the program is connected to fails ---------------------
        victim = rng.choice(cluster.NODES)
        leader = rng.choice(cluster.NODES)
        home = rng.choice([n for n in cluster.NODES if n != victim])
        sig = rng.choice((signal.SIGKILL, signal.SIGTERM))
        rate = rng.choice(RATES)
        at = rng.uniform(0.5, 1.5)
        quorum = Ledger(self, self.queue(leader, "q%d" % r, "quorum"), rng)
        classic = Ledger(self, self.queue(home, "c%d" % r, "classic"), rng)
        leader = cluster.wait_quorum(quorum.queue)
        for ledger in (quorum, classic):
            cluster.publish(home, ledger.queue, ledger.bodies(count_for(rate)))

        runs = [cluster.Run(victim, ledger.queue, rate) for ledger in (quorum, classic)]
        old, killed = fail_node(runs, victim, sig, at)
        for ledger, run in zip((quorum, classic), runs):
            label = "A: node %d %s" % (victim, sig.name)
            printed = ledger.record(label, run.wait())
            self.assertTrue(printed, label)
            # The program noticed its connection end and closed its socket
            # within the window, not at its end.
            self.assertIsNotNone(run.closed, label)
            self.assertLess(run.closed - run.subscribed, 4.5, label)
        via = rng.choice([n for n in cluster.NODES if n != victim])
        cluster.wait_gone(old)
        settle(quorum.queue, classic.queue)
        for ledger in (quorum, classic):
            ledger.drain(via)
        restart(victim, old, quorum.queue, classic.queue)
        note("round %d A: %s to node %d (quorum leader %d, classic on %d) %.1f s into the "
             "window, %d KiB/s; printed %d and %d before, next runs through node %d"
             % (r, sig.name, victim, leader, home, killed - max(x.subscribed for x in runs),
                rate // 1024, len(quorum.runs[0][1]), len(classic.runs[0][1]), via))

        # --- B: the quorum queue's leader fails, the program is elsewhere ------
        leader = cluster.wait_quorum(quorum.queue)
        via = rng.choice([n for n in cluster.NODES if n != leader])
        sig = rng.choice((signal.SIGKILL, signal.SIGTERM))
        rate = rng.choice(RATES)
        at = rng.uniform(0.5, 1.5)
        homeless = Ledger(self, self.queue(leader, "h%d" % r, "classic"), rng)
        for ledger in (quorum, homeless):
            cluster.publish(via, ledger.queue, ledger.bodies(count_for(rate)))

        runs = [cluster.Run(via, ledger.queue, rate) for ledger in (quorum, homeless)]
        old, killed = fail_node(runs, leader, sig, at)
        # What RabbitMQ made of the subscriptions, while the window still runs:
        # one listed after the failure was not cancelled. (During the election
        # a quorum queue's consumers may be missing from the list for a moment.)
        kept = [any(cluster.consumers(via, ledger.queue) for _ in range(3)
                    if run.proc.poll() is None)
                for ledger, run in zip((quorum, homeless), runs)]
        label = "B: leader node %d %s" % (leader, sig.name)
        quorum.record(label, runs[0].wait())
        homeless.record(label, runs[1].wait(), crashed_home=sig == signal.SIGKILL)
        # While its node is down the classic queue cannot be read at all.
        cluster.wait_gone(old)
        settle(quorum.queue)
        status, out, err, _ = cluster.Run(via, homeless.queue).wait()
        self.assertEqual((status, out), (1, common.reading_line(homeless.queue)))
        self.assertEqual(
            common.fatal_message(err),
            b"basic.consume: Exception (404) Reason: \"NOT_FOUND - home node '%s' of durable "
            b"queue '%s' in vhost '/' is down or inaccessible\"\n"
            % (cluster.name(leader).encode(), homeless.queue.encode()))
        # The quorum queue goes on under its new leader.
        quorum.drain(via)
        restart(leader, old, quorum.queue, homeless.queue)
        homeless.drain(rng.choice(cluster.NODES))
        note("round %d B: %s to leader node %d %.1f s into the window, %d KiB/s, through "
             "node %d; the consumer on the quorum queue %s, on the classic queue %s"
             % (r, sig.name, leader, killed - max(x.subscribed for x in runs), rate // 1024, via,
                *("still listed" if k else "no longer listed" for k in kept)))

        counts = {}
        for kind, ledger in (("quorum", quorum), ("classic", classic),
                             ("classic, home failed", homeless)):
            counts[kind] = ledger.check()
        for q in (quorum.queue, classic.queue, homeless.queue):
            cluster.delete(cluster.up()[0], q)
        return counts


if __name__ == "__main__":
    unittest.main()
