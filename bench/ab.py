#!/usr/bin/python3
"""A/B of two consumers on the same fill: two queue-reader binaries, or one
against the tight C loop (`tight_c`). They take turns, each round starting with
the other one, every run on a new queue; the paired ratios b/a are what to read
on a machine where single runs scatter.

    bench/ab.py A B [--size BYTES] [--rounds N] [--fill DEPTH] [--transport plain|tls]
    bench/ab.py tight_c build-bench/queue-reader --size 4096 --rounds 6
    bench/ab.py tight_c build-bench/queue-reader --size 16 --rounds 8 --transport tls

With --transport tls both consumers speak TLS to the node's TLS listener
(localhost:5671), checking its certificate against the node's CA; the queue
is filled over plain AMQP either way. Per round it also shows the bodies each
consumer printed minus the messages the broker removed (run.py's column).

Uses run.py's helpers and the node it starts (run.py once sets both up).
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402

QUEUE = "bench_ab"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("a", help="tight_c or a queue-reader binary")
    p.add_argument("b", help="tight_c or a queue-reader binary")
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--size", type=int, default=16)
    p.add_argument("--fill", type=int, default=120000)
    p.add_argument("--transport", choices=bench.TRANSPORTS, default="plain")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5672)
    p.add_argument("--user", default="kvol")
    p.add_argument("--password", default="kvol")
    p.add_argument("--tls-host", default="localhost", help="checked against the certificate (default %(default)s)")
    p.add_argument("--tls-port", type=int, default=5671)
    p.add_argument("--ca", default=os.path.join(bench.RABBIT_DIR, "ca.pem"),
                   help="CA that signed the node's certificate (default %(default)s)")
    p.add_argument("--settle", type=float, default=1.0)
    p.add_argument("--queue", default=QUEUE, help="queue of this run's own (default %(default)s)")
    args = p.parse_args()
    tls = args.transport == "tls"
    if tls and not os.path.exists(args.ca):
        p.error(f"no CA file {args.ca}: is the node running (scripts/rabbitmq.sh start)?")
    args.consumers = ["tight_c"]
    args.reader = None
    bench.prepare(args)
    args.workdir = tempfile.mkdtemp()
    broker = bench.Broker(args)

    print(f"{bench.label(args.size, args.transport)}, {args.rounds} rounds, fill {args.fill}: "
          f"a {args.a}, b {args.b}", flush=True)
    runs = {"a": [], "b": []}
    try:
        for r in range(args.rounds):
            order = [("a", args.a), ("b", args.b)]
            for key, consumer in order if r % 2 == 0 else reversed(order):
                if consumer == "tight_c":
                    x = bench.run_one("tight_c", args, broker, args.queue, args.size, args.fill, tls)
                else:
                    args.reader = os.path.abspath(consumer)
                    x = bench.run_one("queue-reader", args, broker, args.queue, args.size, args.fill, tls)
                runs[key].append(x)
                extra = x["printed_minus_removed"]
                print(f"round {r} {key}: {x['rate']:,.0f} msg/s{'*' if x['drained'] else ''}, "
                      f"cpu {x['cpu_ms_per_1000']:.1f} ms/1000, "
                      f"ctx {x['ctx_per_msg']:.2f}/msg, rss {x['maxrss_kib'] / 1024:.1f} MiB, "
                      f"printed-removed {'-' if extra is None else extra}"
                      f"{'' if x['exact'] else ' (not exact)'}", flush=True)
    finally:
        broker.delete(args.queue)
    for k in ("rate", "cpu_ms_per_1000", "ctx_per_msg", "maxrss_kib"):
        ratios = [b[k] / a[k] for a, b in zip(runs["a"], runs["b"])]
        print(f"{k}: a {statistics.median(x[k] for x in runs['a']):.2f}, "
              f"b {statistics.median(x[k] for x in runs['b']):.2f}, "
              f"b/a median {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f})")
    for key in ("a", "b"):
        print(f"printed-removed {key}: {' '.join(str(x['printed_minus_removed']) for x in runs[key])}")


if __name__ == "__main__":
    main()
