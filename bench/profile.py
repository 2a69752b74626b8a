#!/usr/bin/python3
"""Where queue-reader's time goes on small bodies, next to the tight C loop.

For each of queue-reader and tight_c, on a queue of the bench's own filled
with 16-byte bodies (run.py's helpers, built by run.py):
  1. strace -c -f: system calls per message removed from the queue, by call;
  2. a plain run: context switches per message, per thread, sampled from
     /proc/PID/task/*/status just before the window ends;
  3. perf record (cpu-clock, call graphs): the share of samples per library,
     per system call, and the top user-space functions.

    bench/profile.py [--fill N] [--size BYTES] [--reader PATH] [--steps strace,switches,perf]

perf needs /usr/bin/perf; hardware counters are not needed (cpu-clock).
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402

QUEUE = "bench_profile"


def drain(argv, broker, size, fill, wrap=()):
    """Runs one consumer under `wrap`, stdout into the sink; gives (removed, seconds)."""
    broker.fill(QUEUE, size, fill)
    time.sleep(1)
    before = broker.depth(QUEUE)
    sink = subprocess.Popen([os.path.join(bench.BIN, "sink"), "0", ""], stdin=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    started = time.monotonic()
    subprocess.run([*wrap, *argv], stdout=sink.stdin, stderr=subprocess.DEVNULL, check=False)
    took = time.monotonic() - started
    sink.stdin.close()
    sink.wait()
    time.sleep(0.2)
    return before - broker.depth(QUEUE), took


def syscalls(name, argv, broker, size, fill, workdir):
    out = os.path.join(workdir, f"strace-{name}.txt")
    removed, _ = drain(argv, broker, size, fill, ["strace", "-c", "-f", "-o", out])
    counts = bench.strace_counts(out)
    print(f"\n{name}: system calls per message under strace ({removed} messages removed; strace slows it)")
    total = 0.0
    for call, (n, errors) in sorted(counts.items(), key=lambda kv: -kv[1][0]):
        per = n / removed if removed else 0
        if per >= 0.01:
            total += per
            print(f"  {call:<16} {per:6.2f}" + (f"   ({errors / removed:.2f} failed)" if errors else ""))
    print(f"  {'total':<16} {total:6.2f}")


def switches(name, argv, broker, size, fill):
    broker.fill(QUEUE, size, fill)
    time.sleep(1)
    before = broker.depth(QUEUE)
    sink = subprocess.Popen([os.path.join(bench.BIN, "sink"), "0", ""], stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc = subprocess.Popen(argv, stdout=sink.stdin, stderr=subprocess.DEVNULL)
    started = time.monotonic()
    sample = {}
    while proc.poll() is None and time.monotonic() - started < 5.1:
        for tid in os.listdir(f"/proc/{proc.pid}/task") if os.path.isdir(f"/proc/{proc.pid}/task") else []:
            try:
                status = open(f"/proc/{proc.pid}/task/{tid}/status").read()
            except OSError:
                continue
            v = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
            nv = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
            sample[int(tid)] = (v, nv, time.monotonic() - started)
        time.sleep(0.05)
    proc.wait()
    sink.stdin.close()
    bytes_seen = int(re.search(r"bytes=(\d+)", sink.stderr.read().decode()).group(1))
    sink.wait()
    time.sleep(0.2)
    removed = before - broker.depth(QUEUE)
    # Threads in creation order; the figures are as of the last sample, near
    # the window's end, against all messages removed.
    print(f"\n{name}: context switches per message, per thread ({removed} removed, {bytes_seen} bytes out)")
    tv = tn = 0
    for i, tid in enumerate(sorted(sample)):
        v, nv, at = sample[tid]
        tv, tn = tv + v, tn + nv
        print(f"  thread {i} (tid {tid}, at {at:.2f} s): voluntary {v / removed:.2f}, involuntary {nv / removed:.2f}")
    print(f"  all threads: voluntary {tv / removed:.2f}, involuntary {tn / removed:.2f}")


def perf(name, argv, broker, size, fill, workdir):
    data = os.path.join(workdir, f"perf-{name}.data")
    removed, _ = drain(argv, broker, size, fill,
                       ["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", "4000", "-o", data, "--"])
    print(f"\n{name}: perf cpu-clock samples ({removed} messages removed)")

    def report(*args):
        return subprocess.run(["perf", "report", "-i", data, "--stdio", *args], capture_output=True,
                              text=True).stdout

    def rows(text, limit):
        out = [line for line in text.splitlines() if line.strip() and not line.startswith("#")]
        return out[:limit]

    print("  by library:")
    for line in rows(report("--no-children", "--sort", "dso", "-g", "none"), 8):
        print("   ", line.strip())
    print("  by system call (kernel time included, children):")
    calls = collections.OrderedDict()
    for line in rows(report("--children", "--sort", "sym", "-g", "none"), 400):
        m = re.match(r"\s*([\d.]+)%\s+[\d.]+%\s+\[k\]\s+__x64_sys_(\w+)", line)
        if m and float(m.group(1)) >= 0.5:
            calls[m.group(2)] = float(m.group(1))
    for call, share in calls.items():
        print(f"    {share:5.1f}%  {call}")
    print("  top user-space functions (self):")
    for line in rows(report("--no-children", "--sort", "dso,sym", "-g", "none",
                            "--dsos", f"{os.path.basename(argv[0])},libc.so.6,librabbitmq.so.4"), 20):
        print("   ", re.sub(r"\s+", " ", line.strip())[:150])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--fill", type=int, default=150000)
    p.add_argument("--size", type=int, default=16)
    p.add_argument("--reader", default=os.path.join(bench.REPO, "build-bench", "queue-reader"))
    p.add_argument("--steps", default="strace,switches,perf", help="default %(default)s")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5672)
    p.add_argument("--user", default="kvol")
    p.add_argument("--password", default="kvol")
    args = p.parse_args()
    args.consumers = ["queue-reader", "tight_c"]
    bench.prepare(args)
    broker = bench.Broker(args)
    workdir = tempfile.mkdtemp(prefix="qr-profile-")
    consumers = {name: bench.command(name, args, QUEUE) for name in args.consumers}
    steps = args.steps.split(",")
    broker.wait_until_up()
    broker.delete(QUEUE)
    try:
        if "strace" in steps:
            for name, argv in consumers.items():
                syscalls(name, argv, broker, args.size, args.fill, workdir)
        if "switches" in steps:
            for name, argv in consumers.items():
                switches(name, argv, broker, args.size, args.fill)
        if "perf" in steps and shutil.which("perf"):
            for name, argv in consumers.items():
                perf(name, argv, broker, args.size, args.fill, workdir)
    finally:
        try:
            broker.delete(QUEUE)
        except subprocess.CalledProcessError:
            pass


if __name__ == "__main__":
    main()
