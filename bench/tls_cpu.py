#!/usr/bin/python3
"""CPU of a TLS drain on a network that is not a perfect loopback, for two
builds paired in the same rounds: the broker's stream through the test
suite's fault proxy, passed on in 1,400-byte pieces 1 ms apart (a 16 KiB
record in some twelve pieces) and stalled for 3 s inside a record some
600 kB in. The program waits for the rest of a record in poll, so the CPU it
spends should follow the bytes it decrypts, not the time it waits.

    bench/tls_cpu.py OLD_BINARY NEW_BINARY [--rounds 8] [--save NAME]
    bench/tls_cpu.py tight_c build-bench/queue-reader   # against the C loop

Each round drains a new queue of 160 bodies of 64 KiB with each binary, in
alternating order; the figures are the program's own user + system time
(wait4), the bodies it printed, the CPU per MB printed and the CPU as a share
of the wall time (a spin shows as a share near 100 %), as medians with
min-max. Either binary may be `tight_c`, the C loop (bench/bin, built by
run.py or ab.py). Needs the test node (scripts/rabbitmq.sh start) for its TLS
listener and CA; run it where that node runs (inside the scripts' network
namespace, or on the host).
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tests", "e2e"))
import rabbit  # noqa: E402
from faultproxy import Fault, FaultProxy, Network  # noqa: E402

SIZE = 64 * 1024
COUNT = 160
STALL_AT = 600_000 + 1234


def body(i):
    return (b"m%05d:" % i) + bytes((i + j) % 251 for j in range(SIZE - 8)) + b"\n"


def drain(binary, queue):
    """One run; (exit status, bodies printed, CPU seconds, wall seconds)."""
    rabbit.delete(queue)
    rabbit.declare(queue, durable=False)
    rabbit.fill(queue, [body(i) for i in range(COUNT)])
    net = {"s2c": Network(slice=1400, pause=0.001)}
    with FaultProxy(("127.0.0.1", rabbit.AMQPS_PORT), [Fault("stall", "s2c", at_byte=STALL_AT, duration=3.0)],
                    network=net, capture=False) as proxy:
        started = time.monotonic()
        if binary == "tight_c":
            # librabbitmq checks the certificate's names, not its addresses.
            argv = [os.path.join(BENCH, "bin", "tight_c"), "localhost", str(proxy.port), rabbit.USERNAME, rabbit.PASSWORD,
                    queue, rabbit.CA]
        else:
            argv = [binary, "-queue", queue, "-host", "127.0.0.1", "-port", str(proxy.port), "-protocol", "amqps"]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, SSL_CERT_FILE=rabbit.CA))
        printed = [0]

        def count():
            while True:
                data = proc.stdout.read(1 << 16)
                if not data:
                    return
                printed[0] += len(data)
        reader = threading.Thread(target=count)
        reader.start()
        _, status, usage = os.wait4(proc.pid, 0)
        reader.join()
        proc.stdout.close()
        took = time.monotonic() - started
    rabbit.delete(queue)
    return os.waitstatus_to_exitcode(status), printed[0] // SIZE, usage.ru_utime + usage.ru_stime, took


def summary(values, fmt):
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--save", help="also write the figures to bench/results/NAME.txt")
    args = parser.parse_args()
    names = {"old": args.old, "new": args.new}
    runs = {"old": [], "new": []}
    for r in range(args.rounds):
        for which in (("old", "new") if r % 2 == 0 else ("new", "old")):
            status, bodies, cpu, took = drain(names[which], "bench_tls_cpu")
            runs[which].append((status, bodies, cpu, took))
            print("round %d %s: exit %d, %d bodies, %.3f s CPU in %.2f s" % (r + 1, which, status, bodies, cpu,
                                                                                took), flush=True)
    lines = ["TLS drain through the fault proxy (1,400-byte pieces 1 ms apart, a 3-s stall inside a record), "
             "%d rounds, medians (min-max)" % args.rounds]
    for which in ("old", "new"):
        rows = runs[which]
        per_mb = [cpu / (bodies * SIZE / 1e6) for _, bodies, cpu, _ in rows if bodies]
        lines.append("%s %s: exit %s; bodies %s; CPU s %s; CPU ms per MB %s; wall s %s; CPU/wall %% %s" % (
            which, names[which], sorted({s for s, *_ in rows}), summary([b for _, b, _, _ in rows], "%d"),
            summary([c for _, _, c, _ in rows], "%.3f"), summary([1e3 * x for x in per_mb], "%.1f"),
            summary([t for *_, t in rows], "%.2f"), summary([100 * c / t for _, _, c, t in rows], "%.2f")))
    print("\n".join(lines))
    if args.save:
        with open(os.path.join(BENCH, "results", args.save + ".txt"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
