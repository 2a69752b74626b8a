"""Heartbeats, a silent broker, and the broker's closes, cancels, notices and broken
frames during the reading window, against the scripted fake broker.

Every run lasts at least the 5-second window, so all of them are played side by side
when the class is set up (see ScenarioCase); the test methods then look at what each
left. Timings are checked with room for a loaded machine; the heartbeat rules to
the millisecond are tested on the session itself (tests/unit/session_test.cpp)."""
import concurrent.futures
import struct
import time
import unittest

import common
from common import DONE_LINE
from fakebroker import (
    BODY, CLOSE_OK, HEADER, HEARTBEAT, HEARTBEAT_FRAME, METHOD, UNBLOCKED, ScenarioCase,
    await_holding, basic_ack, basic_cancel, basic_deliver, basic_qos_ok, beat, channel_close,
    channel_close_ok, channel_flow, close, close_exchange, connection_blocked, connection_close,
    deliveries, expect, expect_acks, expect_raw, frame, half_close, mark, method, outputs_with, play,
    release_stdout, reset, send, shortstr, silence, skip_to, standard_consume, standard_handshake,
    stop_beating, trickle, wait, wait_until)

CLOSING = method(10, 50, struct.pack("!H", 200) + shortstr(b"kthxbai") + struct.pack("!HH", 0, 0))


def connection_close_frame(code, text):
    return method(10, 50, struct.pack("!H", code) + shortstr(text) + struct.pack("!HH", 0, 0))


def tuned_at(broker):
    """When tune-ok arrived: the heartbeat upkeep started just before."""
    return broker.find(10, 31).at


def tuning(broker):
    """The span in which the heartbeat upkeep started: from our sending
    connection.tune to tune-ok's arrival (late if this process was starved)."""
    return broker.began_sending(10, 30), tuned_at(broker)


def heartbeats(broker):
    return [f for f in broker.frames if f.type == HEARTBEAT]


def after_consume(broker):
    """The client's frames after basic.consume, heartbeats left out."""
    consume = broker.frames.index(broker.find(60, 20, 1))
    return [f for f in broker.frames[consume + 1:] if f.type != HEARTBEAT]


def one_by_one(bodies, first_tag=1):
    """Each delivery sent after the ack of the one before."""
    script = []
    for n, body in enumerate(bodies, first_tag):
        script += [send(basic_deliver(body, n)), expect_acks([n])]
    return script


def play_all(cases, **kw):
    """Plays several scripts side by side; gives {name: Outcome}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = {name: pool.submit(play, common.BINARY, script, **kw)
                   for name, script in cases.items()}
        return {name: f.result() for name, f in futures.items()}


def until_consumed(tune=(0, 131072, 60)):
    return [standard_handshake(tune=tune), standard_consume()]


def paced(data, pieces, every):
    """Sends `data` in `pieces` pieces of about the same size, one every `every`
    seconds counted from the first, so that a late piece does not delay the rest;
    marks "paced-first" and "paced-last" when the first and last were sent."""
    def step(broker):
        size = -(-len(data) // pieces)
        began = time.monotonic()
        for n in range(pieces):
            wait_until(lambda _: began + n * every)(broker)
            broker.send(data[n * size:(n + 1) * size])
            broker.marks["paced-last" if n else "paced-first"] = time.monotonic()
    return step


TRICKLED = [b"tick %02d;" % n for n in range(20)]
HELD = [bytes([97 + n]) * (200 * 1024) for n in range(3)]  # each more than a pipe holds


class Upkeep(ScenarioCase):
    def assertClosedOnUnexpectedFrame(self, got):
        """"one" printed and acked, then our single close (505) on the stray
        content frame; the client kept reading until the marked close-ok."""
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, [b"one"])
        self.assertEqual([f.raw for f in after_consume(broker)],
                         [basic_ack(1), connection_close_frame(505, b"unexpected frame received")])
        self.assertGreaterEqual(broker.client_end_at, broker.marks["close-ok"])
        return broker

    def assertWindowWaited(self, got):
        """The program still waited out its window after the interruption. The
        window starts once the done line is written, which follows consume-ok,
        so it starts after the fake began sending consume-ok; that bound, unlike
        the time the done line was read, cannot come late."""
        self.assertIsNotNone(got.program.time_of(DONE_LINE))
        self.assertGreaterEqual(got.program.exited_at - got.broker.began_sending(60, 21), 4.95)

    def assertHeartbeatsAt(self, broker, offsets, slack_before=0.05, slack_after=0.9):
        """Heartbeat frames (type 8, channel 0, empty payload, 0xCE) at these many
        seconds after tuning, and no others."""
        beats = heartbeats(broker)
        self.assertTrue(all(f.raw == HEARTBEAT_FRAME for f in beats))
        earliest, latest = tuning(broker)
        at = [(round(f.at - earliest, 2), round(f.at - latest, 2)) for f in beats]
        self.assertEqual(len(at), len(offsets), at)
        for (since_tune, since_tune_ok), want in zip(at, offsets):
            self.assertTrue(since_tune >= want - slack_before and since_tune_ok <= want + slack_after,
                            (at, offsets))

    # -- heartbeat interval 1 s

    @staticmethod
    def scenario_beat_1s():
        return play(common.BINARY, until_consumed((0, 131072, 1)) + [
            beat(0.5), trickle(TRICKLED, 0.25), close_exchange(), silence(20)])

    def test_interval_1s_heartbeat_every_second_while_acks_flow(self):
        got = self.outcome("beat_1s")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, TRICKLED)
        closing = broker.find(10, 50)
        self.assertEqual(closing.raw, CLOSING)
        ticks = int(closing.at - tuned_at(broker) - 0.3)
        self.assertGreaterEqual(ticks, 4)
        beats = heartbeats(broker)
        self.assertHeartbeatsAt(broker, range(1, len(beats) + 1))
        self.assertGreaterEqual(len(beats), ticks)
        # acks went out between every two heartbeats, and did not hold them back
        acks = [f.at for f in broker.frames if f.type == METHOD and (f.cls, f.mth) == (60, 80)]
        self.assertEqual(len(acks), len(TRICKLED))
        for before, after in zip(beats, beats[1:]):
            if after.at < acks[-1]:
                self.assertTrue(any(before.at < a < after.at for a in acks))

    @staticmethod
    def scenario_silent_1s():
        return play(common.BINARY, until_consumed((0, 131072, 1)) + [
            beat(0.5), trickle(TRICKLED[:3], 0.3), wait(0.5), stop_beating(), silence(20)])

    def test_interval_1s_broker_silent_for_3s_ends_the_connection(self):
        got = self.outcome("silent_1s")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, TRICKLED[:3])
        silent_from = broker.last_sent_at
        self.assertEqual(broker.client_end, "eof")
        self.assertTrue(2.7 <= broker.client_end_at - broker.last_send_began
                        and broker.client_end_at - silent_from <= 4.5,
                        broker.client_end_at - silent_from)
        # nothing but heartbeats after the broker fell silent: no close at any time
        self.assertEqual([f for f in broker.client_frames(after=silent_from)
                          if f.type != HEARTBEAT], [])
        self.assertIsNone(broker.find(10, 50))
        self.assertEqual([f.raw for f in after_consume(broker)], [basic_ack(n) for n in (1, 2, 3)])
        self.assertWindowWaited(got)

    SLOW = bytes(range(256)) * (8 << 10)  # 2 MiB, in one body frame

    @staticmethod
    def scenario_slow_frame():
        # No frame-max and a 1 s interval: right after consume-ok, one delivery
        # whose frames arrive in 40 even pieces over 3.9 s, more than 3
        # intervals; the broker beats once it is whole (never within a frame).
        whole = basic_deliver(Upkeep.SLOW, 1)
        return play(common.BINARY, until_consumed((0, 0, 1)) + [
            paced(whole, 40, 0.1), beat(0.5), expect_acks([1]), close_exchange(), silence(20)])

    def test_interval_1s_a_frame_arriving_slowly_is_no_silence(self):
        """Every byte that arrives counts as a sign of life: a frame that takes
        longer than 3 intervals to arrive is taken whole and acknowledged."""
        got = self.outcome("slow_frame")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertGreater(broker.marks["paced-last"] - broker.marks["paced-first"], 3.5)
        self.assertPrinted(got, [self.SLOW])
        self.assertEqual([f.raw for f in after_consume(broker)], [basic_ack(1), CLOSING])
        self.assertEqual(broker.client_end, "eof")

    # -- heartbeat interval 10 s

    @staticmethod
    def scenario_beat_10s():
        # The broker is silent after consume-ok; within the window that goes unnoticed.
        return play_all({proposed: until_consumed((0, 131072, proposed)) + [
            close_exchange(), silence(20)] for proposed in (0, 10, 60)})

    def test_interval_10s_no_heartbeat_within_the_window(self):
        for proposed, got in self.outcome("beat_10s").items():
            with self.subTest(proposed=proposed):
                broker = got.broker
                self.assertScriptRan(broker)
                self.assertPrinted(got, [])
                self.assertEqual(broker.find(10, 31).args[-2:], struct.pack("!H", 10))
                self.assertEqual(heartbeats(broker), [])
                self.assertEqual([f.raw for f in after_consume(broker)], [CLOSING])

    @staticmethod
    def scenario_silent_network():
        return play(common.BINARY, until_consumed() + [mark("silent"), silence(60)])

    def test_silent_network_ends_30s_after_the_last_frame(self):
        got = self.outcome("silent_network")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, [])
        last = broker.last_sent_at  # consume-ok
        self.assertLess(last, broker.marks["silent"])
        self.assertEqual([f.raw for f in after_consume(broker)], [CLOSING])
        began = broker.last_send_began
        self.assertTrue(29 <= broker.client_end_at - began and broker.client_end_at - last <= 45,
                        broker.client_end_at - last)
        self.assertTrue(29 <= got.program.exited_at - began and got.program.exited_at - last <= 45,
                        got.program.exited_at - last)

    # -- the broker's closes

    @staticmethod
    def scenario_connection_close():
        late = deliveries([b"late 3", b"late 4"], first_tag=3)
        return play(common.BINARY, until_consumed() + one_by_one([b"one ", b"two "]) + [
            send(connection_close(320, "CONNECTION_FORCED - shutdown") + late),
            expect(10, 51), silence(20)])

    def test_connection_close_mid_window(self):
        got = self.outcome("connection_close")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, [b"one ", b"two "])
        self.assertEqual([f.raw for f in after_consume(broker)],
                         [basic_ack(1), basic_ack(2), CLOSE_OK])
        self.assertEqual(broker.client_end, "eof")
        self.assertLess(broker.client_end_at, got.program.time_of(DONE_LINE) + 4.5)
        self.assertWindowWaited(got)

    @staticmethod
    def scenario_channel_close():
        # Deliveries right before the close: acks may race with it.
        burst = deliveries([b"two ", b"three ", b"four "], first_tag=2)
        refusal = channel_close(406, "PRECONDITION_FAILED - unknown delivery tag 9", 60, 80)
        return play(common.BINARY, until_consumed() + one_by_one([b"one "]) + [
            send(burst + refusal), skip_to(20, 41, 1), close_exchange(), silence(20)])

    def test_channel_close_mid_window(self):
        got = self.outcome("channel_close")
        broker = got.broker
        self.assertScriptRan(broker)
        sent = after_consume(broker)
        close_ok = [f.raw for f in sent].index(method(20, 41, b"", 1))
        acked = [f.raw for f in sent[:close_ok]]
        self.assertEqual(acked, [basic_ack(n) for n in range(1, len(acked) + 1)])
        self.assertEqual([f.raw for f in sent[close_ok + 1:]], [CLOSING])
        bodies = [b"one ", b"two ", b"three ", b"four "]
        printed = next((n for n in range(len(bodies) + 1)
                        if got.out in outputs_with(bodies[:n])), None)
        self.assertIsNotNone(printed, got.out)
        self.assertGreaterEqual(printed, len(acked))
        self.assertPrinted(got, bodies[:printed])

    @staticmethod
    def scenario_cancel():
        # Standard output is held while three deliveries, the cancel and two more
        # deliveries for "#" arrive, so the three are still held by the client.
        late = deliveries([b"late 4", b"late 5"], first_tag=4)
        return play(common.BINARY, until_consumed((0, 131072, 1)) + [
            beat(0.5), await_holding(), send(deliveries(HELD, chunk=131072 - 8) + basic_cancel() + late), wait(1.0),
            release_stdout(), expect_acks([1, 2, 3], timeout=20), mark("acked"),
            send(channel_flow(False)), expect_raw(method(20, 21, b"\x00", 1)), wait(1.5),
            close_exchange(), silence(20)], hold_after=DONE_LINE)

    def test_cancel_with_deliveries_held(self):
        got = self.outcome("cancel")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, HELD)
        self.assertEqual([f.raw for f in after_consume(broker)],
                         [basic_ack(1), basic_ack(2), basic_ack(3), method(20, 21, b"\x00", 1), CLOSING])
        # the connection's upkeep went on after the cancel
        later = [f for f in heartbeats(broker) if f.at > broker.marks["acked"]]
        self.assertGreaterEqual(len(later), 2)
        self.assertTrue(all(f.raw == HEARTBEAT_FRAME for f in later))

    # -- notices

    @staticmethod
    def scenario_notices():
        return play(common.BINARY, until_consumed() + one_by_one([b"1 "]) + [
            send(connection_blocked("low on memory"))] + one_by_one([b"2 "], 2) + [
            send(UNBLOCKED)] + one_by_one([b"3 "], 3) + [
            send(channel_flow(False)), expect_raw(method(20, 21, b"\x00", 1))] + one_by_one([b"4 "], 4) + [
            send(channel_flow(True)), expect_raw(method(20, 21, b"\x01", 1))] + one_by_one([b"5 "], 5) + [
            close_exchange(), silence(20)])

    def test_flow_and_blocking_notices(self):
        got = self.outcome("notices")
        broker = got.broker
        self.assertScriptRan(broker)
        self.assertPrinted(got, [b"1 ", b"2 ", b"3 ", b"4 ", b"5 "])
        ack = basic_ack
        self.assertEqual([f.raw for f in after_consume(broker)],
                         [ack(1), ack(2), ack(3), method(20, 21, b"\x00", 1), ack(4),
                          method(20, 21, b"\x01", 1), ack(5), CLOSING])

    # -- protocol errors of the broker

    @staticmethod
    def scenario_content_on_channel_0():
        unexpected = connection_close_frame(505, b"unexpected frame received")
        return play_all({name: until_consumed() + one_by_one([b"one"]) + [
            send(bad), expect_raw(unexpected), send(HEARTBEAT_FRAME), wait(1.0), mark("close-ok"),
            send(CLOSE_OK), silence(20)] for name, bad in [
                ("header", frame(HEADER, 0, struct.pack("!HHQH", 60, 0, 5, 0))),
                ("body", frame(BODY, 0, b"hello"))]})

    def test_content_frame_on_channel_0(self):
        for name, got in self.outcome("content_on_channel_0").items():
            with self.subTest(name):
                broker = self.assertClosedOnUnexpectedFrame(got)
                self.assertEqual(broker.client_end, "eof")
                self.assertWindowWaited(got)

    @staticmethod
    def scenario_close_ok_after_the_window():
        return play(common.BINARY, until_consumed() + one_by_one([b"one"]) + [
            send(frame(BODY, 0, b"hello")),
            expect_raw(connection_close_frame(505, b"unexpected frame received")),
            wait(7.0), mark("close-ok"), send(CLOSE_OK), silence(20)])

    def test_closing_step_waits_for_the_pending_close(self):
        """The window ends while our own close on a protocol error is unanswered:
        the closing step sends no second close and ends with the close-ok."""
        self.assertClosedOnUnexpectedFrame(self.outcome("close_ok_after_the_window"))

    @staticmethod
    def scenario_unopened_channel():
        return {
            "method": play(common.BINARY, until_consumed() + one_by_one([b"one"]) + [
                send(basic_qos_ok(channel=7)), expect(10, 50), mark("close-ok"), send(CLOSE_OK),
                silence(20)]),
            "close and content": play(common.BINARY, until_consumed() + [
                send(channel_close(406, "PRECONDITION_FAILED - x", channel=7)),
                expect_raw(method(20, 41, b"", 7)),
                send(channel_close_ok(7) + frame(HEADER, 7, struct.pack("!HHQH", 60, 0, 2, 0))
                     + frame(BODY, 7, b"zz"))] + one_by_one([b"one"]) + [
                close_exchange(), silence(20)]),
        }

    def test_frames_for_an_unopened_channel(self):
        got = self.outcome("unopened_channel")
        with self.subTest("method"):
            broker = got["method"].broker
            self.assertScriptRan(broker)
            self.assertPrinted(got["method"], [b"one"])
            sent = after_consume(broker)
            self.assertEqual([f.raw for f in sent[:1]], [basic_ack(1)])
            self.assertEqual(len(sent), 2)
            fields = sent[1].fields()
            self.assertEqual((sent[1].channel, sent[1].cls, sent[1].mth, fields.short(), fields.shortstr()),
                             (0, 10, 50, 504, b"channel/connection is not open"))
            self.assertGreaterEqual(broker.client_end_at, broker.marks["close-ok"])
            self.assertWindowWaited(got["method"])
        with self.subTest("close and content"):
            broker = got["close and content"].broker
            self.assertScriptRan(broker)
            self.assertPrinted(got["close and content"], [b"one"])
            self.assertEqual([f.raw for f in after_consume(broker)],
                             [method(20, 41, b"", 7), basic_ack(1), CLOSING])

    @staticmethod
    def scenario_after_our_close():
        # Between the client's connection.close and the broker's close-ok, a
        # whole delivery and two channel methods that would each want an answer;
        # or a content frame on channel 0, which before our close would make
        # the client close on a protocol error.
        late = basic_deliver(b"two", 2) + channel_flow(False) + channel_close(406, "x")
        return play_all({
            "protocol error": until_consumed() + one_by_one([b"one"]) + [
                send(basic_qos_ok(channel=7)), expect(10, 50), send(late), wait(1.0),
                mark("close-ok"), send(CLOSE_OK), silence(20)],
            "closing step": until_consumed() + one_by_one([b"one"]) + [
                skip_to(10, 50), send(late), wait(1.0), mark("close-ok"), send(CLOSE_OK),
                silence(20)],
            "closing step, content on channel 0": until_consumed() + one_by_one([b"one"]) + [
                skip_to(10, 50), send(frame(BODY, 0, b"hello")), wait(1.0), mark("close-ok"),
                send(CLOSE_OK), silence(20)],
        })

    def test_nothing_more_on_the_channel_after_our_close(self):
        """Once the client has sent connection.close, the broker counts nothing but
        close and close-ok: the late delivery is neither printed nor acknowledged,
        the channel methods get no answer, and a content frame on channel 0 makes
        no second close."""
        got = self.outcome("after_our_close")
        for name, close_frame in [("protocol error", connection_close_frame(504, b"channel/connection is not open")),
                                  ("closing step", CLOSING),
                                  ("closing step, content on channel 0", CLOSING)]:
            with self.subTest(name):
                broker = got[name].broker
                self.assertScriptRan(broker)
                self.assertPrinted(got[name], [b"one"])
                self.assertEqual([f.raw for f in after_consume(broker)], [basic_ack(1), close_frame])
                self.assertEqual(broker.client_end, "eof")
                self.assertGreaterEqual(broker.client_end_at, broker.marks["close-ok"])

    # -- broken frames and a lost connection

    BROKEN = {
        "heartbeat with a payload": frame(HEARTBEAT, 0, b"\x00"),
        "frame end 0x00": basic_deliver(b"two", 2)[:-1] + b"\x00",
        "frame end on a heartbeat": HEARTBEAT_FRAME[:-1] + b"\xcd",
        "frame type 4": frame(4, 0, b""),
        "unknown class": method(99, 10, b"", 1),
    }

    @staticmethod
    def scenario_connection_lost():
        ways = {name: [send(data), silence(20)] for name, data in Upkeep.BROKEN.items()}
        ways.update({"end of stream": [half_close(), silence(20)], "reset": [reset()],
                     "closed": [close()]})
        return play_all({name: until_consumed() + one_by_one([b"one"]) + [mark("lost")] + way
                         for name, way in ways.items()})

    def test_broken_frame_or_lost_connection_mid_window(self):
        for name, got in self.outcome("connection_lost").items():
            with self.subTest(name):
                broker = got.broker
                self.assertScriptRan(broker)
                self.assertPrinted(got, [b"one"])
                self.assertWindowWaited(got)
                self.assertEqual(broker.client_frames(after=broker.marks["lost"]), [])
                self.assertEqual([f.raw for f in after_consume(broker)], [basic_ack(1)])
                if name not in ("reset", "closed"):
                    self.assertIn(broker.client_end, ("eof", "reset"))
                    self.assertLess(broker.client_end_at, got.program.time_of(DONE_LINE) + 4.5)


if __name__ == "__main__":
    unittest.main()
