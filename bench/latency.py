#!/usr/bin/python3
"""The consumer's own share of the round trip from a delivery to its ack,
without RabbitMQ's: queue-reader and the tight C loop against tools/pingpong.c,
a broker that sends the next delivery the moment an ack comes in.

With a window of 1 delivery in flight the rate is 1 / (the consumer's
delivery-to-ack latency + the fake's read and write); with 3, as the prefetch
allows, it shows how much work per message the consumer leaves undone while
the broker answers. The fake runs on the last CPU and the consumer on the
first, so that neither one's placement differs between runs; standard output
goes to /dev/null.

    bench/latency.py [--rounds 5] [--size 16] [--windows 1,3] [--reader PATH]

Builds what it needs through run.py's helpers; needs no broker.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402

SECONDS = 4  # the fake stops answering then, within the consumers' 5 s window


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one(name, args, window):
    """Acks per second that one consumer achieved against the fake."""
    cpus = sorted(os.sched_getaffinity(0))
    port = free_port()
    fake = subprocess.Popen(["taskset", "-c", str(cpus[-1]), os.path.join(bench.BIN, "pingpong"), str(port),
                             str(args.size), str(window), str(SECONDS)],
                            stdout=subprocess.PIPE, text=True)
    assert fake.stdout.readline().strip() == "listening"
    args.port = port
    subprocess.run(["taskset", "-c", str(cpus[0]), *bench.command(name, args, "q")], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30, check=False)
    out = fake.communicate(timeout=30)[0]
    return float(out.split()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--size", type=int, default=16)
    p.add_argument("--windows", default="1,3")
    p.add_argument("--reader", default=os.path.join(bench.REPO, "build-bench", "queue-reader"))
    args = p.parse_args()
    # The fake takes any account; the port is its own, per run.
    args.host, args.user, args.password = "127.0.0.1", "kvol", "kvol"
    args.consumers = ["queue-reader", "tight_c"]
    args.reader = os.path.abspath(args.reader)
    bench.prepare(args)

    for window in map(int, args.windows.split(",")):
        rates = {"queue-reader": [], "tight_c": []}
        for r in range(args.rounds):
            order = ["queue-reader", "tight_c"] if r % 2 == 0 else ["tight_c", "queue-reader"]
            for name in order:
                rates[name].append(one(name, args, window))
        print(f"window {window}, {args.size} B bodies, {args.rounds} rounds:")
        for name, xs in rates.items():
            med = statistics.median(xs)
            print(f"  {name:13s} {med:9,.0f} acks/s ({min(xs):,.0f}-{max(xs):,.0f}), "
                  f"{1e6 / med * window:6.1f} us per round trip")
        ratios = [a / b for a, b in zip(rates["queue-reader"], rates["tight_c"])]
        print(f"  queue-reader / tight_c: median {statistics.median(ratios):.2f} "
              f"({min(ratios):.2f}-{max(ratios):.2f})")


if __name__ == "__main__":
    main()
