#!/usr/bin/python3
"""Start-up of queue-reader to the subscription standing, split into the
program's own share and the broker's.

Against a broker that answers at once (a fake on loopback that replies to
every request the moment it is read, from the frames of tests/e2e/fakebroker),
the time from exec to the "Read 0 messages" line is the program's own: loading,
connecting, encoding and decoding, its tasks. Against the local RabbitMQ the
same time adds the broker's six replies (start, tune, open-ok, channel
open-ok, qos-ok, consume-ok). /bin/true gives the cost of starting any process.

    bench/startup.py [--runs 50] [--reader PATH]

Uses run.py's helpers (bench/bin/qtool) and the node it starts.
"""
import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tests", "e2e"))
from fakebroker import (basic_consume_ok, basic_qos_ok, channel_open_ok,  # noqa: E402
                        connection_start, connection_tune, method)

MARKER = b"Read 0 messages\n"
REPLIES = {(10, 11): connection_tune(2047, 131072, 60), (10, 40): method(10, 41, b"\x00"),
           (20, 10): channel_open_ok(), (60, 10): basic_qos_ok(), (60, 20): basic_consume_ok()}


def serve(listener):
    """One connection at a time: the handshake and subscription, answered at once."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            data = b""
            while len(data) < 8:
                data += conn.recv(64)
            data = data[8:]
            conn.sendall(connection_start())
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                while len(data) >= 7:
                    size = struct.unpack("!I", data[3:7])[0]
                    if len(data) < size + 8:
                        break
                    kind, payload, data = data[0], data[7:7 + size], data[size + 8:]
                    if kind == 1:
                        reply = REPLIES.get(struct.unpack("!HH", payload[:4]))
                        if reply:
                            conn.sendall(reply)


def time_to_marker(argv):
    """ms from the start of the process to the count line on its stdout."""
    started = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while MARKER not in seen:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    took = (time.perf_counter() - started) * 1000 if MARKER in seen else None
    proc.kill()
    proc.wait()
    return took


def time_to_exit(argv):
    started = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - started) * 1000


def summary(name, values):
    values = [v for v in values if v is not None]
    print(f"  {name:<40} median {statistics.median(values):6.2f} ms  "
          f"(min {min(values):.2f}, max {max(values):.2f}, {len(values)} runs)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=50)
    p.add_argument("--reader", default=os.path.join(os.path.dirname(BENCH), "build-bench", "queue-reader"))
    p.add_argument("--rabbit-port", type=int, default=5672, help="the local RabbitMQ; 0 to skip it")
    args = p.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    fake = [args.reader, "-host", "127.0.0.1", "-port", str(listener.getsockname()[1])]

    print(f"start-up, {args.runs} runs each, {os.cpu_count()} cores, "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    summary("/bin/true (start and exit)", [time_to_exit(["/bin/true"]) for _ in range(args.runs)])
    summary("queue-reader -help (start, load, exit)",
            [time_to_exit([args.reader, "-help"]) for _ in range(args.runs)])
    summary("tight_c, no arguments (start, load, exit)",
            [time_to_exit([os.path.join(BENCH, "bin", "tight_c")]) for _ in range(args.runs)])
    summary("to subscription, broker answering at once", [time_to_marker(fake) for _ in range(args.runs)])
    if args.rabbit_port:
        # An empty queue of the bench's own, declared by filling it with nothing.
        qtool = [os.path.join(BENCH, "bin", "qtool"), "127.0.0.1", str(args.rabbit_port), "kvol", "kvol"]
        subprocess.run([*qtool, "fill", "bench_startup", "16", "0"], check=True, stdout=subprocess.DEVNULL)
        rabbit = [args.reader, "-host", "127.0.0.1", "-port", str(args.rabbit_port), "-queue", "bench_startup"]
        summary("to subscription, local RabbitMQ", [time_to_marker(rabbit) for _ in range(args.runs)])
        subprocess.run([*qtool, "delete", "bench_startup"], check=True)
    listener.close()


if __name__ == "__main__":
    main()
