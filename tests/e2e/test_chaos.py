"""Seeded chaos: each seed draws a broker's behaviour, what lies around it (its
addresses, TLS, the process's signals and standard output) and a reader of
standard output (chaos.py), runs the real binary against them, and checks the
invariants of ChaosRuns.test_invariants on what the run left.

    CHAOS_SEED=17 python3 -m unittest test_chaos     # replays seed 17 (or "17,40", "1001-2000")
    CHAOS_RUNS=1000 python3 -m unittest test_chaos   # seeds 1 to 1000
    CHAOS_JOBS=32                                    # runs at once (the default)
    CHAOS_LOG=FILE                                   # a line per seed: what the run did

from tests/e2e, with QUEUE_READER naming the binary. Without either, the
seeds 1 to CI_SEEDS run (fewer under a sanitizer, QR_SANITIZE set)."""
import concurrent.futures
import dataclasses
import os
import signal
import struct
import time
import traceback
import unittest
import unittest.mock

import chaos
import common
from fakebroker import HEARTBEAT, METHOD

CI_SEEDS = 200
CI_SEEDS_SANITIZED = 100
# A body written whole this long before the broker, the network or the
# reader ended things may still have lost its acknowledgement to the end.
RACE = 1.0
# A silent broker is noticed 3 intervals after its last byte; the time this
# process may take to see the end on a loaded machine.
LATE = 3.0
# The most memory a run may hold: a constant, and small multiples of the
# largest frame and of the bodies the prefetch limit lets it hold at once.
MEMORY_BASE = 8 * chaos.MiB
# OpenSSL's libraries and buffers under TLS (a correct run peaks near 7.5 MiB).
TLS_MEMORY = 4 * chaos.MiB


def seeds():
    if os.environ.get("CHAOS_SEED"):
        chosen = []
        for part in os.environ["CHAOS_SEED"].split(","):
            first, _, last = part.partition("-")
            chosen += range(int(first), int(last or first) + 1)
        return chosen
    runs = int(os.environ.get("CHAOS_RUNS") or
               (CI_SEEDS_SANITIZED if os.environ.get("QR_SANITIZE") else CI_SEEDS))
    return list(range(1, runs + 1))


def tag_of(f):
    return struct.unpack("!Q", f.args[:8])[0]


def is_method(f, cls, mth, channel=None):
    return f.type == METHOD and (f.cls, f.mth) == (cls, mth) and channel in (None, f.channel)


def check(run):
    """The invariants a run broke: a list of (invariant, what was seen)."""
    found = []

    def broke(invariant, text, *args):
        found.append((invariant, text % args if args else text))

    sc, program = run.scenario, run.program
    killed = signal_ended(run)
    check_process(run, killed, broke)
    if connected(run, killed, broke):
        check_session(run, killed, broke)
        check_output(run, killed, broke)
    return found


SANITIZED = bool(os.environ.get("QR_SANITIZE"))
# A signal that is to end the program ends it this soon (the time to be
# reaped here on a loaded machine included).
AT_ONCE = 2.0 if SANITIZED else 0.5
# The connect step ends this soon after its 30 seconds when no address works.
CONNECT_MARGIN = 10.0 if SANITIZED else 3.0
# CPU time (user and system) may be this much plus this share of the run's
# wall time. Correct runs use at most 0.25 s in 10 s (a TLS run with 3 MB
# bodies: 0.12 s); a spin uses the whole wall time.
CPU_BASE = 1.5 if SANITIZED else 0.3
CPU_SHARE = 0.1 if SANITIZED else 0.02
# The program sets the window's end right after the done line's write
# returns: room for it to be kept from the processor in between.
WINDOW_ROOM = 0.03
# A delivery sent whole is written whole this soon, to a reader that takes
# standard output as it comes, with time for the bytes ahead of it at this
# pace (a pipe of one page moves some 50 MB/s here).
FLOWING = 3.0 if SANITIZED else 1.0
FLOWING_RATE = 2e6


def signal_ended(run):
    """The signal name when the scenario's signal was sent and is to end the
    program: a termination signal always, an interrupt or a hang-up unless
    ignored at start; else None."""
    sc, program = run.scenario, run.program
    if program.signal_sent_at is None:
        return None
    name = sc.kill[0]
    if name != "TERM" and sc.signals[name] == "ignored":
        return None
    return name


def check_process(run, killed, broke):
    """The bound, the signals, the broken pipe and the CPU time."""
    sc, program = run.scenario, run.program

    # 1. The run ends within its bound.
    if run.duration is None or run.duration > sc.bound:
        broke("ends within its bound", "ran %s s, bound %.1f s",
              "%.1f" % run.duration if run.duration else "over", sc.bound)

    # 8. A signal sent ends the process by that signal at once, unless it is
    # an interrupt or hang-up ignored at start.
    if killed:
        number = getattr(signal, "SIG" + killed)
        late = program.exited_at - program.signal_sent_at if program.exited_at else None
        if run.status != -number and not (late is not None and late < 0.05):
            broke("a signal ends the process at once", "SIG%s sent at %.2f s (%s at start); exit status %s "
                  "%s s later", killed, program.signal_sent_at - program.started_at, sc.signals[killed],
                  run.status, "%.2f" % late if late is not None else "?")
        elif late is not None and late > AT_ONCE:
            broke("a signal ends the process at once", "SIG%s ended it only %.2f s after it was sent",
                  killed, late)
    elif program.signal_sent_at is not None and run.status == -getattr(signal, "SIG" + sc.kill[0]):
        broke("a signal ends the process at once", "SIG%s, ignored at start, ended it", sc.kill[0])

    # 9. A gone reader ends the process by the broken-pipe signal: whatever
    # SIGPIPE was at start, and surely when the program had lines to write
    # after the reader went (it had not yet had consume-ok).
    closed = program.reader_closed_at
    if b"write /dev/stdout: Broken pipe" in run.err:
        broke("a gone reader ends the process by SIGPIPE", "SIGPIPE %s at start; standard error %r",
              sc.signals["PIPE"], run.err[-200:])
    elif closed is not None and not killed and run.status != -signal.SIGPIPE:
        consume_ok = run.broker.marks.get("consume-ok")
        if consume_ok is not None and closed < consume_ok:
            broke("a gone reader ends the process by SIGPIPE", "the reader went at %.2f s, before consume-ok "
                  "(SIGPIPE %s at start); exit status %s", closed - program.started_at, sc.signals["PIPE"],
                  run.status)

    # 10. CPU time stays a small share of wall time: no spin.
    if run.cpu is not None and run.duration and run.cpu > CPU_BASE + CPU_SHARE * run.duration:
        broke("no spin", "%.2f s of CPU time in %.2f s", run.cpu, run.duration)


FAILURES = {"refuse": "Connection refused", "black hole": "i/o timeout", "slow": "i/o timeout"}


def connected(run, killed, broke):
    """11. The run connects whenever an address works; when none does, the
    connect step ends within its 30 seconds with the failure of the first
    address in the resolver's order. True when the run connected (and the
    rest is to be checked)."""
    sc, fake, program = run.scenario, run.fake, run.program
    net = sc.net
    came = fake.accepted_at is not None
    if killed and (not came or program.signal_sent_at < run.broker.marks.get("consume-ok", float("inf"))):
        return False  # ended before the subscription stood
    if came or net.works:
        if not came:
            broke("connects whenever an address works", "exit status %s after %.2f s, %r", run.status,
                  run.duration or -1, run.err[-200:])
        return came
    first = FAILURES[net.plan[0][1]]
    want = b"connection.open: dial tcp %s: connect: %s\n" % (net.shown(run.port).encode(), first.encode())
    try:
        got = common.fatal_message(run.err)
    except AssertionError:
        got = run.err
    if (run.status, run.out, got) != (1, b"", want):
        broke("connects whenever an address works", "no address works: exit status %s, standard output %r, "
              "standard error %r; wanted %r", run.status, run.out[:80], run.err[-200:], want)
    if run.duration is None or run.duration > chaos.CONNECT_TIMEOUT + CONNECT_MARGIN:
        broke("connects whenever an address works", "the connect step took %s s",
              "%.2f" % run.duration if run.duration else "?")
    return False


def ending_moments(run, killed):
    """When the broker, the network, the reader or a signal ended things."""
    broker, fake, program, marks = run.broker, run.fake, run.program, run.broker.marks
    ours = broker.client_close_at
    ended = [t for t in broker.moments(lambda e: e.kind.fatal(e.args)) if ours is None or t < ours]
    ended += broker.moments(lambda e: e.kind.ends in ("channel", "connection"))
    ended += [marks[k] for k in ("broker end", "deaf") if k in marks]
    ended += [t for t in (fake.client_end_at, program.reader_closed_at) if t is not None]
    if killed:
        ended.append(program.signal_sent_at)
    return ended


def wrong_replies(broker):
    """(began, ended) of the last piece of each method on channel 0 sent that
    answers nothing, which the closing step may take as its wrong reply."""
    return [h.last for h in broker.happened if h.event.kind.wrong_reply(h.event.args) and h.last]


def check_session(run, killed, broke):
    """What the client did on the connection, against what it printed."""
    sc, fake, broker, program = run.scenario, run.fake, run.broker, run.program
    marks, frames = broker.marks, list(fake.frames)

    reader_closed = program.reader_closed_at is not None
    sigpipe = reader_closed and run.status == -signal.SIGPIPE
    # A reader gone before the subscription stood ends the program by
    # SIGPIPE at its first line, which it writes once the connection is open.
    if (fake.errors and not (killed or sigpipe)) or (fake.parse_error and not killed):
        broke("the handshake and the subscription", "%s", fake.errors or fake.parse_error)
    refused = sc.stdout[0] == "seqpacket" and run.status == 1 and common.FATAL_PREFIX.match(run.err) \
        and common.fatal_message(run.err) == b"write /dev/stdout: Message too long\n"
    cut = reader_closed or killed or refused  # standard output may stop anywhere
    t0 = marks.get("consume-ok", fake.accepted_at or 0)

    sizes = {d.tag: d.size for d in sc.deliveries}
    bodies = chaos.printed_bodies(run.out, sizes, cut)
    if isinstance(bodies, str):
        broke("standard output is the lines and the bodies", bodies)
        bodies = []
    run.bodies = bodies
    printed = {}
    for p in bodies:
        if p.tag in printed:
            broke("no body written twice", "delivery %d printed twice", p.tag)
        printed[p.tag] = p
        if p.tag not in broker.given:
            broke("no body written twice", "delivery %d printed, delivered after the subscription ended", p.tag)
    tags = [p.tag for p in bodies]
    if tags != sorted(tags):
        broke("no body written twice", "bodies out of order: %s", tags)

    acks = [f for f in frames if is_method(f, 60, 80)]
    acked = [tag_of(f) for f in acks]

    # 2. Every acknowledged body was written whole; a body cut short is never
    # acknowledged.
    for tag in set(acked):
        if not sizes.get(tag) or reader_closed:
            continue  # an empty body shows nothing; a closed reader left the pipe unread
        p = printed.get(tag)
        if p is None:
            broke("acknowledged only when written whole", "delivery %d acknowledged, never written", tag)
        elif not p.whole:
            broke("acknowledged only when written whole", "delivery %d acknowledged, cut short after %d of %d bytes",
                  tag, p.end - p.start, sizes[tag])

    # 3. A body written whole is acknowledged, unless the broker, the network,
    # the reader or a signal ended the connection first.
    ours = broker.client_close_at
    ended = ending_moments(run, killed)
    for p in bodies:
        if not p.whole or p.tag in acked:
            continue
        whole_at = chaos.read_at(program, p.end)
        if not any(t < whole_at + RACE for t in ended):
            broke("a body written whole is acknowledged",
                  "delivery %d (%d bytes) written whole by %.2f s, never acknowledged%s", p.tag,
                  sizes[p.tag], whole_at - t0,
                  "; our close went out at %.2f s" % (ours - t0) if ours else "")

    # 4. The client ends the TCP connection only after the close exchange, a
    # broker's close, a fault it reports, or 2 intervals with no byte.
    end = fake.client_end_at
    run.ending = "broker's end"  # the harness or the broker closed first
    if end is not None:
        why = None
        if "close-ok" in marks and marks["close-ok"] <= end:
            why = "close exchange"
        elif (broker.ended("connection") or float("inf")) <= end:
            why = "broker's close"
        elif "broker end" in marks and marks["broker end"] <= end:
            why = "broker's end"
        elif run.status == 1 and run.err:
            why = "fault reported"
        elif sigpipe:
            why = "reader gone"
        elif killed:
            why = "signal"
        elif ours is not None and any(began <= end and ended > ours - 0.3
                                      and end <= max(ended, ours) + RACE
                                      for began, ended in wrong_replies(broker)):
            # the method came (or was read) after our close, and the end
            # followed it at once
            why = "closing step's wrong reply"
        run.ending = why or "silence"
        if why is None:
            # The end came after the broker's reader last found nothing to
            # read, and before it was seen: this process may have been kept
            # from the processor in between.
            since = fake.quiet_at or fake.accepted_at
            shortest, longest = run.silence_between(since, end)
            run.silence = longest
            if longest < 2 * sc.interval:
                broke("ends the connection only after a close or silence",
                      "the client ended the connection by %.2f s, at most %.2f s after the broker's last byte "
                      "(interval %d s), with no close exchange", end - t0, longest, sc.interval)
            elif shortest > 3 * sc.interval + LATE:
                broke("ends the connection only after a close or silence",
                      "the broker fell silent at %.2f s and the client ended the connection only "
                      "%.2f s later (interval %d s)", run.last_byte_before(since) - t0, shortest, sc.interval)

    # 5. After our own close, only close-ok; never two closes; every tag
    # acknowledged once, in order, and only one the client was given.
    closes = [f for f in frames if is_method(f, 10, 50, 0)]
    if len(closes) > 1:
        broke("after our close, only close-ok", "%d connection.close sent: %s", len(closes),
              chaos.describe_frames(closes, t0))
    if closes:
        after = frames[frames.index(closes[0]) + 1:]
        other = [f for f in after if f.type != HEARTBEAT and not is_method(f, 10, 51, 0)]
        if other:
            broke("after our close, only close-ok", "after our close at %.2f s: %s",
                  closes[0].at - t0, chaos.describe_frames(other[:6], t0))
    closed_ok = next((f for f in frames if is_method(f, 20, 41, 1)), None)
    if closed_ok and any(f.at > closed_ok.at for f in acks):
        broke("after our close, only close-ok", "acknowledgements after the channel's close-ok")
    for n, f in enumerate(acks):
        tag = tag_of(f)
        if f.channel != 1 or f.args[8:] != b"\x00":
            broke("acknowledges each tag given once", "%r", f)
        if tag not in broker.given:
            broke("acknowledges each tag given once", "ack of delivery %d, not given to the subscription", tag)
        if tag in acked[:n]:
            broke("acknowledges each tag given once", "delivery %d acknowledged twice", tag)
    if acked != sorted(acked):
        broke("acknowledges each tag given once", "acknowledgements out of order: %s", acked)

    # 6. Exit 0 and an empty standard error once the subscription stands.
    allowed = {0}
    if reader_closed:
        allowed.add(-signal.SIGPIPE)
    if killed:
        allowed.add(-getattr(signal, "SIG" + killed))
    if not refused and (run.status not in allowed or run.err):
        broke("exit 0, nothing on standard error", "exit status %s, standard error %r",
              run.status, run.err[:300])

    # 7. Peak memory stays within a constant plus small multiples of the
    # largest frame and the bodies held.
    if not SANITIZED:
        bound = memory_bound(sc)
        if run.peak_kib * 1024 > bound:
            broke("memory", "peak %d KiB, bound %d KiB (largest frame %d bytes, bodies held %d bytes)",
                  run.peak_kib, bound >> 10, sc.largest_frame, sc.held_bytes)


def check_output(run, killed, broke):
    """When bodies were written, against the window and the broker's sends."""
    sc, broker, program, out = run.scenario, run.broker, run.program, run.program.out
    bodies = getattr(run, "bodies", [])
    t0 = broker.marks.get("consume-ok")
    done = run.out.find(common.DONE_LINE)

    # 12. No body begins after the window has ended (5 s after the done line
    # was written, which was before the reader had it).
    if done >= 0:
        window_end = chaos.read_at(program, done + len(common.DONE_LINE)) + 5.0 + WINDOW_ROOM
        for p in bodies:
            began = out.written_after(p.start)
            if p.start > done and began is not None and began > window_end:
                broke("no body begins after the window", "delivery %d begins at offset %d, written after "
                      "%.2f s, %.2f s after the window ended", p.tag, p.start, began - t0, began - window_end)

    # 13. Deliveries flow: one sent whole is written whole soon after (the
    # bytes ahead of it at a modest pace included), while the window is
    # surely open, nothing ended or held up the subscription and the reader
    # takes standard output as it comes.
    flowing = out.reader == ("normal",) and sc.stdout[0] != "seqpacket" and t0 is not None \
        and program.signal_sent_at is None and run.status == 0
    ended = ending_moments(run, killed) + broker.moments(lambda e: e.kind.ends == "subscription")
    if flowing:
        whole = {p.tag: chaos.read_at(program, p.end) for p in bodies if p.whole}
        sizes = {d.tag: d.size for d in sc.deliveries}
        given = sorted(t for t in broker.sent_whole if t in broker.given)
        for n, tag in enumerate(given):
            ahead = sum(sizes[t] for t in given[max(0, n - 2):n + 1])
            due = max(broker.sent_whole[tag], t0) + FLOWING + ahead / FLOWING_RATE
            if not sizes[tag] or due > t0 + 5.0 or any(t < due for t in ended):
                continue
            if tag not in whole or whole[tag] > due:
                broke("deliveries flow", "delivery %d (%d bytes) was sent whole at %.2f s and %s", tag,
                      sizes[tag], broker.sent_whole[tag] - t0, "written whole only at %.2f s" % (whole[tag] - t0)
                      if tag in whole else "never written whole")

    # 14. After a write to standard output fails nothing more is written: the
    # bodies that came ahead of consume-ok, too large together for one
    # seqpacket message, leave out the done line. The write fails by the
    # broken pipe instead when the reader has gone first.
    with_ok = [d.size for d in sc.deliveries if d.at is None]
    failed = {1, -signal.SIGPIPE} if program.reader_closed_at is not None else {1}
    if out.message_limit and sc.with_ok_first and sum(with_ok) > out.message_limit and not killed:
        if done >= 0 or run.status not in failed:
            broke("nothing written after a failed write", "bodies of %d bytes ahead of consume-ok, %d at most "
                  "in a message: exit status %s, done line %s", sum(with_ok), out.message_limit, run.status,
                  "written" if done >= 0 else "not written")


def memory_bound(scenario):
    base = MEMORY_BASE + (TLS_MEMORY if scenario.tls else 0)
    return base + 4 * scenario.largest_frame + 3 * scenario.held_bytes


def outcome(seed, run, found):
    """One line of what a run did, for CHAOS_LOG."""
    sc, broker = run.scenario, run.broker
    bodies = chaos.printed_bodies(run.out, {d.tag: d.size for d in sc.deliveries},
                                  run.program.reader_closed_at is not None)
    bodies = bodies if isinstance(bodies, list) else []
    ours = broker.client_close_at
    closes = [f for f in run.fake.frames if is_method(f, 10, 50, 0)]
    return " ".join("%s=%s" % kv for kv in [
        ("seed", seed), ("seconds", "%.2f" % (run.duration or -1)), ("bound", "%.1f" % sc.bound),
        ("peak_kib", run.peak_kib), ("memory_bound_kib", memory_bound(sc) >> 10),
        ("cpu", "%.3f" % (run.cpu if run.cpu is not None else -1)),
        ("status", run.status), ("ending", getattr(run, "ending", "?").replace(" ", "_")),
        ("silence", "%.2f" % getattr(run, "silence", -1)),
        ("close", struct.unpack("!H", closes[0].args[:2])[0] if closes else "none"),
        ("whole", sum(p.whole for p in bodies)), ("cut", sum(not p.whole for p in bodies)),
        ("acks", sum(is_method(f, 60, 80) for f in run.fake.frames)),
        ("pieces_after_our_close", sum(1 for x in broker.sends if ours and x.began > ours
                                     and x.what.startswith(("event", "delivery")))),
        ("broke", len(found))])


def play_and_check(seed):
    """Plays a seed and checks it; gives (seed, what it broke, the report, and
    how near it came to its bounds: the share of its time bound and of its
    memory bound it used)."""
    scenario, run, near = None, None, (0.0, 0.0)
    try:
        scenario = chaos.draw(seed)
        run = chaos.play(scenario, common.BINARY)
        found = check(run)
        near = ((run.duration or 0) / run.scenario.bound,
                run.peak_kib * 1024 / memory_bound(run.scenario))
        if os.environ.get("CHAOS_LOG"):
            with open(os.environ["CHAOS_LOG"], "a") as log:
                log.write(outcome(seed, run, found) + "\n")
    except Exception:
        found = [("the harness", traceback.format_exc())]
    return seed, found, report(seed, scenario, run, found), near


def report(seed, scenario, run, found):
    lines = ["seed %d broke %d invariant(s); replay: CHAOS_SEED=%d python3 -m unittest test_chaos "
             "(in tests/e2e, QUEUE_READER set)" % (seed, len(found), seed) if found
             else "seed %d kept every invariant" % seed]
    lines += ["  - %s: %s" % f for f in found]
    if scenario is not None:
        lines.append(scenario.describe())
    if run is not None:
        t0 = run.broker.marks.get("consume-ok", 0)
        lines.append("  ran %s s, exit %s, peak %d KiB, CPU %.2f s; client frames after consume-ok: %s" % (
            "%.2f" % run.duration if run.duration else "?", run.status, run.peak_kib, run.cpu or -1,
            chaos.describe_frames([f for f in run.fake.frames if f.at >= t0][:40], t0)))
        lines.append("  broker marks: %s" % ", ".join("%s %.2f" % (k, v - t0) for k, v in sorted(
            run.broker.marks.items(), key=lambda kv: kv[1]) if isinstance(v, float)))
    return "\n".join(lines)


class Draws(unittest.TestCase):
    def test_a_kind_added_leaves_every_other_decision(self):
        """A kind of event added to the table draws from a stream of its own:
        every seed's other decisions, and its other events, stay as they were."""
        seeds = range(1, 51)
        before = [chaos.draw(seed) for seed in seeds]
        dummy = chaos.Kind(0.5, lambda a: [], lambda rng, sc: {"n": rng.random()})
        # first in the table, where a stream shared with the others would move them all
        with unittest.mock.patch.object(chaos, "EVENTS", {"dummy": dummy, **chaos.EVENTS}):
            after = [chaos.draw(seed) for seed in seeds]
        drawn = 0
        for seed, old, new in zip(seeds, before, after):
            drawn += sum(e.name == "dummy" for e in new.events)
            new.events = [e for e in new.events if e.name != "dummy"]
            self.assertEqual(dataclasses.asdict(old), dataclasses.asdict(new), "seed %d" % seed)
        self.assertGreater(drawn, 50)


class ChaosRuns(unittest.TestCase):
    def test_invariants(self):
        """For every seed, the run against its drawn broker and reader keeps these:

        1. The run ends within a bound computed from the scenario: start-up, the
           bodies sent slowly ahead of consume-ok, the bytes a slow reader takes
           or the stall it makes before the window,
           the 5-second window and its grace, a frame still on its way at the
           close (under TLS a whole delivery), the wait for close-ok (3
           intervals of silence when it never comes; a deaf broker's time
           until it ends the connection), the 30-second connect time-out when
           an address does not answer, and room for a loaded machine.
        2. Every acknowledged body was written whole, no body is written twice
           (nor one delivered after the subscription ended, nor out of order),
           and a body cut short is never acknowledged. Standard output is the
           two lines, then the bodies with the done line between two of them,
           the last perhaps cut short.
        3. A body written whole is acknowledged, unless the broker (an event
           that ends the channel or the connection, or one the client must
           close the connection on, as chaos.EVENTS says of its kind; its
           FIN, RST or deafness), the network, the reader or a signal ended
           the connection first, or did within a second after the body was
           read.
        4. The client ends the TCP connection only after the close exchange, a
           broker's close or end, a fault it reports (a fatal line, or the
           closing step's wait taking another method on channel 0 as its
           wrong reply), the reader's going away (the broken-pipe signal), a
           signal, or 2 heartbeat intervals or more with no byte from the
           broker: any octet counts as a heartbeat. Once the broker has fallen
           silent, the end comes 3 intervals after its last byte (within a
           few seconds). The end is taken to be any moment from the broker's
           reader last finding nothing to read to its seeing the end, which
           a busy machine may put far apart.
        5. After our own connection.close the client sends only close-ok (and
           heartbeats), never two closes, and no acknowledgement after the
           channel's close-ok. It acknowledges each tag once, in the order
           given, never with multiple set, and only tags it was given: none
           delivered after a cancel or the channel's close.
        6. The handshake and the subscription go as the broker asks, and then
           exit status 0 and an empty standard error, since the subscription
           always stands. A reader that closed early may instead leave the
           broken-pipe signal (status -13 here, 141 in a shell), before the
           subscription stood too (at the first line, written once the
           connection is open), a signal that ends the program its own
           status, and a seqpacket socket that refuses a message too large
           the fatal line "write /dev/stdout: Message too long" with status 1.
        7. Peak memory (VmHWM, polled) stays within 8 MiB (12 MiB under TLS)
           plus 4 times the largest frame and 3 times the bodies the prefetch
           limit lets it hold at once; not checked under a sanitizer, whose
           shadow memory and quarantine swell the figure.
        8. A signal sent ends the process by that signal at once (within 0.5
           s; 2 s under a sanitizer): SIGTERM whatever it was at start, SIGINT
           and SIGHUP unless ignored at start (then the run goes on as if none
           came and keeps every other invariant). Blocked at start counts as
           not ignored.
        9. A gone reader ends the process by SIGPIPE, whatever SIGPIPE was at
           start: never a fatal line "write /dev/stdout: Broken pipe", and
           surely the signal when the reader went before the broker sent
           consume-ok, since the count and done lines were still to come.
        10. CPU time (user and system, from wait4) stays within 0.3 s plus 2%
           of the wall time (1.5 s plus 10% under a sanitizer): a spin is a
           finding. Correct runs use at most 0.11 s, TLS with 3 MB bodies
           included.
        11. The run connects whenever an address of its name takes connections
           at once. When none can (each refuses or black-holes), the connect
           step ends within its 30 s (3 s of room, 10 under a sanitizer) with
           status 1, nothing on standard output and the fatal line
           "connection.open: dial tcp HOST:PORT: connect: " and the failure of
           the first address in the resolver's order ("Connection refused",
           "i/o timeout"). An address that accepts only after a while may or
           may not be waited for.
        12. No body begins after the window has ended, 5 s after the done line
           was written (which was before the reader had it; 0.03 s of room
           for the program to set the window's end). A body's first byte was
           written after the moment this process can prove: for a pipe
           (shrunk to a page in most runs), the read that made room for it
           began; for a regular file, the read that did not yet find it
           began.
        13. Deliveries flow: a non-empty delivery the broker has sent whole is
           written whole within 1 s (3 s under a sanitizer; from consume-ok
           for those sent ahead of it) plus the time for it and the two
           before it at 2 MB/s, when that moment comes before the window can
           end (5 s after consume-ok), nothing ended or cancelled the
           subscription before then, no signal came and the reader takes
           standard output as it comes. A delivery left in the client's
           buffers (TLS records already taken from the socket) until the
           broker's next byte is a finding here.
        14. After a write to standard output fails, nothing more is written:
           with bodies ahead of consume-ok too large together for one message
           of a seqpacket socket, the done line never comes and the status is 1
           (or the broken-pipe signal, when the reader went first).

        A failure names each seed and how to replay it."""
        chosen = seeds()
        jobs = int(os.environ.get("CHAOS_JOBS") or min(len(chosen), 32))
        began = time.monotonic()
        failures, nearest = [], [(0.0, None), (0.0, None)]
        verbose = bool(os.environ.get("CHAOS_SEED"))
        why = chaos.shared().why_no_names
        if why:
            print("\nchaos: no names, only addresses (%s)" % why)
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
                for done in concurrent.futures.as_completed([pool.submit(play_and_check, s) for s in chosen]):
                    seed, found, text, near = done.result()
                    if verbose and not found:
                        print("\n" + text)
                    if found:
                        failures.append((seed, text))
                    nearest = [max(old, (share, seed)) for old, share in zip(nearest, near)]
        finally:
            chaos.shutdown()
        failures = [text for _, text in sorted(failures)]
        print("\nchaos: %d seeds, %d at once, %.0f s, %d broke an invariant; nearest the time bound "
              "seed %s (%.0f%%), the memory bound seed %s (%.0f%%)" % (
                  len(chosen), jobs, time.monotonic() - began, len(failures), nearest[0][1],
                  100 * nearest[0][0], nearest[1][1], 100 * nearest[1][0]))
        if failures:
            self.fail("\n\n".join(failures))


if __name__ == "__main__":
    unittest.main()
