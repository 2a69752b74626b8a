"""Seeded chaos: each seed draws a broker's behaviour and a reader of standard
output (chaos.py), runs the real binary against them, and checks the
invariants of ChaosRuns.test_invariants on what the run left.

    CHAOS_SEED=17 python3 -m unittest test_chaos     # replays seed 17 (or "17,40", "1001-2000")
    CHAOS_RUNS=1000 python3 -m unittest test_chaos   # seeds 1 to 1000
    CHAOS_JOBS=32                                    # runs at once (the default)
    CHAOS_LOG=FILE                                   # a line per seed: what the run did

from tests/e2e, with QUEUE_READER naming the binary. Without either, the
seeds 1 to CI_SEEDS run (fewer under a sanitizer, QR_SANITIZE set)."""
import concurrent.futures
import os
import signal
import struct
import time
import traceback
import unittest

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
    sc, fake, broker, program = run.scenario, run.fake, run.broker, run.program
    marks, frames = broker.marks, list(fake.frames)
    found = []

    def broke(invariant, text, *args):
        found.append((invariant, text % args if args else text))

    if fake.errors or fake.parse_error:
        broke("the handshake and the subscription", "%s", fake.errors or fake.parse_error)
    reader_closed = program.reader_closed_at is not None
    sigpipe = reader_closed and run.status == -signal.SIGPIPE
    t0 = marks.get("consume-ok", fake.accepted_at or 0)

    # 1. The run ends within its bound.
    if run.duration is None or run.duration > sc.bound:
        broke("ends within its bound", "ran %s s, bound %.1f s",
              "%.1f" % run.duration if run.duration else "over", sc.bound)

    sizes = {d.tag: d.size for d in sc.deliveries}
    bodies = chaos.printed_bodies(run.out, sizes, reader_closed)
    if isinstance(bodies, str):
        broke("standard output is the lines and the bodies", bodies)
        bodies = []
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

    # 3. A body written whole is acknowledged, unless the broker, the network
    # or the reader ended the connection first.
    ours = broker.client_close_at
    ended = [t for t in broker.protocol_errors if ours is None or t < ours]
    ended += [marks[k] for k in ("channel closed", "broker close") if k in marks]
    ended += [t for t in (fake.client_end_at, program.reader_closed_at) if t is not None]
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
    run.ending = "broker's end"  # the harness closed first: the run overran
    if end is not None:
        why = None
        if "close-ok" in marks and marks["close-ok"] <= end:
            why = "close exchange"
        elif "broker close" in marks and marks["broker close"] <= end:
            why = "broker's close"
        elif run.status == 1 and run.err:
            why = "fault reported"
        elif sigpipe:
            why = "reader gone"
        elif ours is not None and any(began <= end and ended > ours - 0.3
                                      and end <= max(ended, ours) + RACE
                                      for began, ended in broker.channel_0_methods):
            # the method came (or was read) after our close, and the end
            # followed it at once
            why = "closing step's wrong reply"
        run.ending = why or "silence"
        if why is None:
            last = run.last_byte_before(end)
            gap = end - last if last is not None else float("inf")
            run.silence = gap
            if gap < 2 * sc.interval:
                broke("ends the connection only after a close or silence",
                      "the client ended the connection at %.2f s, %.2f s after the broker's last byte "
                      "(interval %d s), with no close exchange", end - t0, gap, sc.interval)
            elif gap > 3 * sc.interval + LATE:
                broke("ends the connection only after a close or silence",
                      "the broker fell silent at %.2f s and the client ended the connection only "
                      "%.2f s later (interval %d s)", last - t0, gap, sc.interval)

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
    if run.status not in ((0, -signal.SIGPIPE) if reader_closed else (0,)) or run.err:
        broke("exit 0, nothing on standard error", "exit status %s, standard error %r",
              run.status, run.err[:300])

    # 7. Peak memory stays within a constant plus small multiples of the
    # largest frame and the bodies held.
    if not os.environ.get("QR_SANITIZE"):
        bound = memory_bound(sc)
        if run.peak_kib * 1024 > bound:
            broke("memory", "peak %d KiB, bound %d KiB (largest frame %d bytes, bodies held %d bytes)",
                  run.peak_kib, bound >> 10, sc.largest_frame, sc.held_bytes)
    return found


def memory_bound(scenario):
    return MEMORY_BASE + 4 * scenario.largest_frame + 3 * scenario.held_bytes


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
        lines.append("  ran %s s, exit %s, peak %d KiB; client frames after consume-ok: %s" % (
            "%.2f" % run.duration if run.duration else "?", run.status, run.peak_kib,
            chaos.describe_frames([f for f in run.fake.frames if f.at >= t0][:40], t0)))
        lines.append("  broker marks: %s" % ", ".join("%s %.2f" % (k, v - t0) for k, v in sorted(
            run.broker.marks.items(), key=lambda kv: kv[1]) if isinstance(v, float)))
    return "\n".join(lines)


class ChaosRuns(unittest.TestCase):
    def test_invariants(self):
        """For every seed, the run against its drawn broker and reader keeps these:

        1. The run ends within a bound computed from the scenario: start-up, the
           bodies sent slowly ahead of consume-ok, the bytes a slow reader takes
           or the stall it makes before the window,
           the 5-second window and its grace, a frame still on its way at the
           close, the wait for close-ok (3 intervals of silence when it never
           comes), and room for a loaded machine.
        2. Every acknowledged body was written whole, no body is written twice
           (nor one delivered after the subscription ended, nor out of order),
           and a body cut short is never acknowledged. Standard output is the
           two lines, then the bodies with the done line between two of them,
           the last perhaps cut short.
        3. A body written whole is acknowledged, unless the broker (its
           connection.close or channel.close, or a frame the client must close
           the connection on), the network or the reader ended the connection
           first, or did within a second after the body was read.
        4. The client ends the TCP connection only after the close exchange, a
           broker's close, a fault it reports (a fatal line, or the closing
           step's wait taking another method on channel 0 as its wrong
           reply), the reader's going away (the broken-pipe signal), or 2
           heartbeat intervals or more with no byte from the broker: any octet
           counts as a heartbeat. Once the broker has fallen silent, the end
           comes 3 intervals after its last byte (within a few seconds).
        5. After our own connection.close the client sends only close-ok (and
           heartbeats), never two closes, and no acknowledgement after the
           channel's close-ok. It acknowledges each tag once, in the order
           given, never with multiple set, and only tags it was given: none
           delivered after a cancel or the channel's close.
        6. Exit status 0 and an empty standard error, since the subscription
           always stands. A reader that closed early may instead leave the
           broken-pipe signal (status -13 here, 141 in a shell).
        7. Peak memory (VmHWM, polled) stays within 8 MiB plus 4 times the
           largest frame and 3 times the bodies the prefetch limit lets it
           hold at once; not checked under a sanitizer, whose shadow memory
           and quarantine swell the figure.

        A failure names each seed and how to replay it."""
        chosen = seeds()
        jobs = int(os.environ.get("CHAOS_JOBS") or min(len(chosen), 32))
        began = time.monotonic()
        failures, nearest = [], [(0.0, None), (0.0, None)]
        verbose = bool(os.environ.get("CHAOS_SEED"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for done in concurrent.futures.as_completed([pool.submit(play_and_check, s) for s in chosen]):
                seed, found, text, near = done.result()
                if verbose and not found:
                    print("\n" + text)
                if found:
                    failures.append((seed, text))
                nearest = [max(old, (share, seed)) for old, share in zip(nearest, near)]
        failures = [text for _, text in sorted(failures)]
        print("\nchaos: %d seeds, %d at once, %.0f s, %d broke an invariant; nearest the time bound "
              "seed %s (%.0f%%), the memory bound seed %s (%.0f%%)" % (
                  len(chosen), jobs, time.monotonic() - began, len(failures), nearest[0][1],
                  100 * nearest[0][0], nearest[1][1], 100 * nearest[1][0]))
        if failures:
            self.fail("\n\n".join(failures))


if __name__ == "__main__":
    unittest.main()
