#!/usr/bin/python3
"""Drain benchmark: queue-reader side by side with the consumers an operator
would otherwise use, all doing the same job (prefetch 3, explicit acks, each
body written to standard output, then acked on its own, 5-second window).

For every body size, every consumer runs on the same fill of a queue of the
bench's own, with its standard output in a pipe to a reader that discards
(tools/sink.c). Per run it records the messages removed from the queue
(depth before and after), the whole bodies that came through the pipe and
when, the consumer's CPU time, peak RSS and context switches (wait4's
rusage), and for queue-reader the time from its start to its "Read 0
messages" line, that is to the subscription standing. It prints medians,
min-max, ratios to the tight C loop on librabbitmq, and the bodies printed
minus the messages removed.

With --transports plain,tls the consumers that speak TLS (queue-reader and
the C loop) also run against the node's TLS listener, as rows of their own.

    bench/run.py               full run (about 15 minutes)
    bench/run.py --quick       one run each, smaller fills (about 3 minutes)
    bench/run.py --save        also bench/results/DATE[-TAG].txt, .json and .png
    bench/run.py --transports tls --consumers queue-reader,tight_c    TLS rows only
    bench/run.py --help        sizes, runs, fills, consumers, transports, broker

It sets itself up: the Debian packages it needs (scripts/deps.sh with the
bench's own: python3-matplotlib, node and npm, strace, perf), amqplib into
bench/node_modules, the C helpers into bench/bin, queue-reader built as it
ships (RelWithDebInfo) into build-bench/, and the project's local RabbitMQ
node (scripts/rabbitmq.sh start) when nothing answers on --host/--port.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
BIN = os.path.join(BENCH, "bin")
WINDOW = 5.0
MARKER = "Read 0 messages\n"

SIZE_LABELS = {16: "16 B", 4096: "4 KiB", 65536: "64 KiB", 1 << 20: "1 MiB"}
CONSUMERS = ["queue-reader", "tight_c", "amqplib", "pika", "amqp-consume"]
BASELINE = "tight_c"
TRANSPORTS = ["plain", "tls"]
TLS_CONSUMERS = ["queue-reader", "tight_c"]
# The project's node (scripts/rabbitmq.sh) makes a new CA at each start.
RABBIT_DIR = os.environ.get("QR_RABBIT_DIR", "/tmp/queue-reader-rabbitmq")


def label(size, transport="plain"):
    return SIZE_LABELS.get(size, f"{size} B") + (" TLS" if transport == "tls" else "")


def progress_lines(queue):
    """queue-reader's lines besides the bodies; the count line first, as
    the sink times its arrival."""
    return [MARKER, f"Reading from {queue}\n", "Done reading messages...\n"]


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


BENCH_PACKAGES = ["python3-matplotlib", "strace", "linux-perf"]


def install(args):
    """The packages and the broker node: skipped with --no-setup."""
    packages = list(BENCH_PACKAGES)
    if "amqplib" in args.consumers and not shutil.which("node"):
        packages += ["nodejs", "npm"]
    sh(["bash", os.path.join(REPO, "scripts", "deps.sh"), *packages], stdout=subprocess.DEVNULL)
    probe = subprocess.run(["bash", os.path.join(REPO, "scripts", "rabbitmq.sh"), "status"],
                           capture_output=True, text=True)
    if probe.returncode != 0 and args.host in ("127.0.0.1", "localhost") and args.port == 5672:
        sh(["bash", os.path.join(REPO, "scripts", "rabbitmq.sh"), "start"])


def prepare(args):
    """Builds the C helpers and peers, amqplib and, if missing, queue-reader."""
    os.makedirs(BIN, exist_ok=True)
    for src, name in [("tools/qtool.c", "qtool"), ("tools/sink.c", "sink"), ("tools/measure.c", "measure"),
                      ("tools/pingpong.c", "pingpong"), ("peers/tight_c.c", "tight_c")]:
        out = os.path.join(BIN, name)
        path = os.path.join(BENCH, src)
        if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(path):
            sh(["cc", "-O2", "-Wall", "-Wextra", "-D_GNU_SOURCE", "-o", out, path, "-lrabbitmq"])
    if "amqplib" in args.consumers and not os.path.isdir(os.path.join(BENCH, "node_modules", "amqplib")):
        sh(["npm", "ci", "--silent", "--no-audit", "--no-fund"], cwd=BENCH)
    if "queue-reader" in args.consumers and not os.path.exists(args.reader):
        build = os.path.dirname(args.reader)
        # Built as it ships.
        sh(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTS=OFF"],
           stdout=subprocess.DEVNULL)
        sh(["cmake", "--build", build, "-j2", "--target", "queue-reader"], stdout=subprocess.DEVNULL)


class Broker:
    def __init__(self, args):
        self.conn = [args.host, str(args.port), args.user, args.password]

    def qtool(self, *argv):
        out = subprocess.run([os.path.join(BIN, "qtool"), *self.conn, *map(str, argv)],
                             check=True, capture_output=True, text=True).stdout
        return int(out) if out.strip() else None

    def fill(self, queue, size, depth):
        return self.qtool("fill", queue, size, depth)

    def depth(self, queue):
        return self.qtool("depth", queue)

    def idle(self, queue):
        """(depth, consumers) once the queue has no consumer, or after 10 s."""
        out = subprocess.run([os.path.join(BIN, "qtool"), *self.conn, "idle", queue],
                             check=True, capture_output=True, text=True).stdout
        depth, consumers = out.split()
        return int(depth), int(consumers)

    def delete(self, queue):
        self.qtool("delete", queue)

    def wait_until_up(self, limit=300):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                self.qtool("depth", "bench_probe_absent")  # connects, then 404: enough
            except subprocess.CalledProcessError as e:
                if "connect failed" not in e.stderr and "login failed" not in e.stderr:
                    time.sleep(5)  # let a node that just came up settle
                    return
            time.sleep(2)
        raise SystemExit(f"no broker at {self.conn[0]}:{self.conn[1]}")


def command(name, args, queue, tls=False):
    """The consumer's command line; with TLS, against the TLS listener with
    its certificate checked against --ca (queue-reader through
    SSL_CERT_FILE: see environment())."""
    if tls:
        if name == "queue-reader":
            return [args.reader, "-queue", queue, "-host", args.tls_host, "-port", str(args.tls_port),
                    "-username", args.user, "-password", args.password, "-protocol", "amqps"]
        if name == "tight_c":
            return [os.path.join(BIN, "tight_c"), args.tls_host, str(args.tls_port), args.user, args.password,
                    queue, args.ca]
        raise ValueError(f"{name} has no TLS run here")
    conn = [args.host, str(args.port), args.user, args.password, queue]
    if name == "queue-reader":
        return [args.reader, "-queue", queue, "-host", args.host, "-port", str(args.port),
                "-username", args.user, "-password", args.password]
    if name == "tight_c":
        return [os.path.join(BIN, "tight_c"), *conn]
    if name == "pika":
        return ["/usr/bin/python3", os.path.join(BENCH, "peers", "pika_consumer.py"), *conn]
    if name == "amqplib":
        return ["node", os.path.join(BENCH, "peers", "amqplib_consumer.js"), *conn]
    if name == "amqp-consume":
        # A process per message: cat copies the body to the shared pipe.
        return ["amqp-consume", "-s", args.host, "--port", str(args.port), "--username", args.user,
                "--password", args.password, "--heartbeat", "0", "-q", queue, "-p", "3", "cat"]
    raise ValueError(name)


def environment(name, args, tls=False):
    """queue-reader trusts the node's CA through OpenSSL's SSL_CERT_FILE."""
    if tls and name == "queue-reader":
        return dict(os.environ, SSL_CERT_FILE=args.ca)
    return None


def redraw(path, draw):
    """Draws the chart of the figures saved in `path` (.json) beside them
    (.png) with `draw(results, png, title)`."""
    with open(path) as f:
        results = json.load(f)
    out = os.path.splitext(path)[0] + ".png"
    draw(results, out, os.path.basename(out))
    print(out)


def strace_counts(path):
    """What `strace -c` wrote to `path`: {system call: (calls, errors)}."""
    counts = {}
    for line in open(path):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)$", line)
        if m and m.group(3) != "total":
            counts[m.group(3)] = (int(m.group(1)), int(m.group(2) or 0))
    return counts


def run_one(name, args, broker, queue, size, fill, tls=False, wrap=()):
    """One drain by consumer `name`; `wrap` goes before its command line
    (strace, say)."""
    # A new queue for every run: one drained and topped up again is slower
    # to deliver from than a new one, which would favour whoever runs first.
    broker.delete(queue)
    broker.fill(queue, size, fill)
    time.sleep(args.settle)  # the broker is still busy for a moment after a large fill
    before = broker.depth(queue)
    lines = progress_lines(queue) if name == "queue-reader" else [""]
    rd, wr = os.pipe()
    sink = subprocess.Popen([os.path.join(BIN, "sink"), str(size), *lines],
                            stdin=rd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(rd)
    report = os.path.join(args.workdir, "measure.txt")
    # amqp-consume has no window of its own: it is stopped after the same 5 s.
    stop = WINDOW if name == "amqp-consume" else 0
    child = subprocess.run([os.path.join(BIN, "measure"), report, str(stop), "60",
                            *wrap, *command(name, args, queue, tls)],
                           stdout=wr, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           env=environment(name, args, tls))
    os.close(wr)
    err = child.stderr.decode(errors="replace")
    sink_report = sink.communicate(timeout=60)[1].decode()
    stats = dict(kv.split("=") for kv in sink_report.split())
    with open(report) as f:
        stats.update(kv.split("=") for kv in f.read().split())
    # Final once the consumer's channel is gone: its unacknowledged messages
    # are back in the queue by then.
    after, left = broker.idle(queue)
    code = int(stats["status"])
    if code not in ((0, 128 + signal.SIGTERM) if name == "amqp-consume" else (0,)):
        print(f"  warning: {name} exited with {code}: {err.strip()[:300]}", file=sys.stderr)
    removed = before - after
    # Whole bodies only: a last body cut short at the exit was not written in
    # full, so it may not have been acknowledged; it is in partial_bytes.
    bodies = int(stats["bodies"]) if size else removed
    partial, cut, stray = int(stats["partial"]), int(stats["cut"]), int(stats["stray"])
    exact = size > 0 and cut == 0 and stray == 0 and left == 0
    if size and not exact:
        print(f"  warning: {name}: bodies printed not exact (cut {cut}, stray bytes {stray}, "
              f"consumers left {left})", file=sys.stderr)
    first, last = int(stats["first_body_ns"]), int(stats["last_body_ns" if size else "last_ns"])
    flow = (last - first) / 1e9 if bodies > 1 and last > first else 0.0
    cpu = (int(stats["utime_us"]) + int(stats["stime_us"])) / 1e6
    ctx = int(stats["nvcsw"]) + int(stats["nivcsw"])
    marker, t0 = int(stats["marker_ns"]), int(stats["start_ns"])
    return {
        "consumer": name, "size": size, "transport": "tls" if tls else "plain",
        "fill": before, "removed": removed, "bodies": bodies,
        # Whole bodies written to standard output minus messages the broker
        # removed: above 0, bodies printed whose acks the broker never took
        # (they come again in the next run); below 0, messages removed that
        # were not printed in full.
        "printed_minus_removed": bodies - removed if size else None,
        "partial_bytes": partial, "cut_bodies": cut, "stray_bytes": stray, "consumers_left": left,
        "exact": exact,
        "sink_cpu_s": int(stats["cpu_us"]) / 1e6,
        "window_rate": removed / WINDOW,
        # Over the time bodies flowed through the pipe: the rate where the
        # queue runs dry within the window (1 MiB bodies).
        "flow_rate": (bodies - 1) / flow if flow else 0.0,
        "cpu_s": cpu,
        "cpu_ms_per_1000": cpu * 1e6 / removed if removed > 0 else float("nan"),
        "drained": after == 0,
        # The queue ran dry within the window: count the time bodies flowed.
        "rate": (bodies - 1) / flow if after == 0 and flow else removed / WINDOW,
        "maxrss_kib": int(stats["maxrss_kib"]),
        "ctx_switches": ctx,
        "ctx_per_msg": ctx / removed if removed > 0 else float("nan"),
        "startup_ms": (marker - t0) / 1e6 if marker else None,
        "first_body_ms": (first - t0) / 1e6 if first else None,
        "exit": code,
    }


def run_retrying(name, args, broker, queue, size, fill, tls=False):
    """One run; again when the broker went away in the middle of it (its
    restart loses the queue, so the depth afterwards cannot be read)."""
    for attempt in range(5):
        try:
            return run_one(name, args, broker, queue, size, fill, tls)
        except subprocess.CalledProcessError as e:
            print(f"  broker unavailable ({(e.stderr or '').strip()}); retrying", file=sys.stderr)
            broker.wait_until_up()
    raise SystemExit("the broker keeps going away; giving up")


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_range(values, spec):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return format(values[0], spec)
    return f"{format(statistics.median(values), spec)} ({format(min(values), spec)}-{format(max(values), spec)})"


def paired_ratio(rs, base, key):
    """Median over rounds of the ratio to the baseline's run in the same
    round: runs next to each other in time share the machine's mood."""
    by_round = {b["round"]: b[key] for b in base if "round" in b}
    ratios = [r[key] / by_round[r["round"]] for r in rs
              if by_round.get(r.get("round")) and r[key] == r[key]]
    return f"{statistics.median(ratios):.2f}x" if ratios else "-"


def groups(results, sizes):
    """The (size, transport) pairs that have runs, in the order of SIZES."""
    return [(size, t) for size in sizes for t in TRANSPORTS
            if any(r["size"] == size and r.get("transport", "plain") == t for r in results)]


def of(results, size, transport, name):
    return [r for r in results
            if r["size"] == size and r.get("transport", "plain") == transport and r["consumer"] == name]


def extra_column(rs):
    """Bodies printed minus messages removed: median (min-max) over the runs;
    p: a last body was cut short in some run (not counted as printed);
    ?: some run's stream was not whole bodies, or its consumer outlived the
    wait, so its count is not exact."""
    values = [r.get("printed_minus_removed") for r in rs]
    if any(v is None for v in values):
        return "-"
    marks = ("p" if any(r.get("partial_bytes") for r in rs) else "") + \
            ("?" if not all(r.get("exact", True) for r in rs) else "")
    return fmt_range(values, "g") + marks  # an even number of runs may have a median of n.5


def table(results, sizes, consumers):
    lines = []
    head = (f"{'size':<10} {'consumer':<13} {'msg/s median (min-max)':>26} {'vs C':>6} "
            f"{'CPU ms/1000':>12} {'vs C':>6} {'peak RSS MiB':>13} {'ctx sw/msg':>10} "
            f"{'removed':>8} {'printed-removed':>16} {'1st body ms':>12} {'subscribed ms':>15}")
    lines.append(head)
    lines.append("-" * len(head))
    for size, transport in groups(results, sizes):
        key = "rate"
        base = of(results, size, transport, BASELINE)
        for name in consumers:
            rs = of(results, size, transport, name)
            if not rs:
                continue
            cpu = med([r["cpu_ms_per_1000"] for r in rs])
            dry = "*" if any(r["drained"] for r in rs) else " "
            lines.append(
                f"{label(size, transport):<10} {name:<13} {fmt_range([r[key] for r in rs], ',.0f'):>25}{dry} "
                f"{paired_ratio(rs, base, key):>6} {cpu:>12.1f} {paired_ratio(rs, base, 'cpu_ms_per_1000'):>6} "
                f"{med([r['maxrss_kib'] for r in rs]) / 1024:>13.1f} "
                f"{med([r['ctx_per_msg'] for r in rs]):>10.2f} {med([r['removed'] for r in rs]):>8.0f} "
                f"{extra_column(rs):>16} "
                f"{fmt_range([r.get('first_body_ms') for r in rs], '.1f'):>12} "
                f"{fmt_range([r['startup_ms'] for r in rs], '.1f') if name == 'queue-reader' else '':>15}")
    return "\n".join(lines)


def chart(results, sizes, consumers, path, title):
    """Medians as bars with min-max whiskers: rate, CPU per message and peak
    RSS (rows) for every body size (columns)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [("rate", "msg/s (higher is better)", False),
            ("cpu_ms_per_1000", "CPU ms per 1000 msgs (log)", True),
            ("maxrss_kib", "peak RSS MiB (log)", True)]
    colours = {"queue-reader": "#1b7837", "tight_c": "#4d4d4d", "amqplib": "#2166ac",
               "pika": "#b2182b", "amqp-consume": "#e08214"}
    columns = groups(results, sizes)
    fig, axes = plt.subplots(len(rows), len(columns), figsize=(4.2 * len(columns), 9.5), squeeze=False)
    for col, (size, transport) in enumerate(columns):
        base = of(results, size, transport, BASELINE)
        names = [c for c in consumers if of(results, size, transport, c)]
        for row, (key, ylabel, log) in enumerate(rows):
            ax = axes[row][col]
            for i, name in enumerate(names):
                rs = of(results, size, transport, name)
                values = [r[key] / (1024 if key == "maxrss_kib" else 1) for r in rs if r[key] == r[key]]
                if not values:
                    continue
                mid = statistics.median(values)
                ax.bar(i, mid, color=colours.get(name, "#999999"),
                       yerr=[[mid - min(values)], [max(values) - mid]], capsize=3)
                if name != BASELINE and key != "maxrss_kib" and base:
                    ax.annotate(paired_ratio(rs, base, key), (i, max(values)), ha="center", va="bottom",
                                fontsize=7, xytext=(0, 2), textcoords="offset points")
            ax.set_xticks(range(len(names)))
            ax.set_xticklabels(names, rotation=30, ha="right", fontsize=8)
            if log:
                ax.set_yscale("log")
            if col == 0:
                ax.set_ylabel(ylabel, fontsize=9)
            if row == 0:
                drained = any(r["drained"] for c in names for r in of(results, size, transport, c))
                ax.set_title(label(size, transport) + (" (rate over the flow time)" if drained else ""),
                             fontsize=10)
            ax.tick_params(axis="y", labelsize=8)
    fig.suptitle(title + "\nbars: median, whiskers: min-max, labels: median paired ratio to tight_c",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="1 run each, smaller fills (about 2 minutes)")
    p.add_argument("--sizes", default="16,4096,1048576", help="body sizes in bytes (default %(default)s)")
    p.add_argument("--runs", type=int, help="runs per consumer and size (default 3; quick 1)")
    p.add_argument("--fill", type=int, help="queue depth at each start, small bodies (default 150000; quick 100000)")
    p.add_argument("--fill-large", type=int,
                   help="queue depth at each start, bodies of 1 MiB or more (default 2000; quick 500)")
    p.add_argument("--consumers", default=",".join(CONSUMERS), help="default %(default)s")
    p.add_argument("--transports", default="plain",
                   help="plain, tls or both (plain,tls): tls runs those of the consumers that speak it "
                        f"({', '.join(TLS_CONSUMERS)}) against the TLS listener (default %(default)s)")
    p.add_argument("--reader", default=os.path.join(REPO, "build-bench", "queue-reader"),
                   help="queue-reader binary (built in Release mode if missing)")
    p.add_argument("--queue-prefix", default="bench_", help="the bench's own queues: PREFIX<size>")
    p.add_argument("--settle", type=float, default=1.0, help="seconds to wait after each fill (default 1)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5672)
    p.add_argument("--user", default="kvol")
    p.add_argument("--password", default="kvol")
    p.add_argument("--tls-host", default="localhost",
                   help="host for TLS runs, checked against the certificate (default %(default)s: the "
                        "certificate names it, and librabbitmq 0.11 matches no IP address)")
    p.add_argument("--tls-port", type=int, default=5671)
    p.add_argument("--ca", default=os.path.join(RABBIT_DIR, "ca.pem"),
                   help="CA that signed the node's certificate (default %(default)s)")
    p.add_argument("--json", help="write every run's figures to this file")
    p.add_argument("--save", action="store_true",
                   help="also write the table, the figures and a chart to bench/results/DATE[-TAG].txt, "
                        ".json and .png")
    p.add_argument("--tag", help="a name for the saved results, after the date")
    p.add_argument("--no-setup", action="store_true", help="install nothing and start no broker")
    p.add_argument("--chart", metavar="JSON", help="only draw the chart of saved figures (JSON → .png)")
    args = p.parse_args()
    for name, full, quick in [("runs", 3, 1), ("fill", 150000, 100000), ("fill_large", 2000, 500)]:
        if getattr(args, name) is None:
            setattr(args, name, quick if args.quick else full)
    args.consumers = [c for c in args.consumers.split(",") if c]
    unknown = set(args.consumers) - set(CONSUMERS)
    if unknown:
        p.error(f"unknown consumers: {', '.join(sorted(unknown))}")
    sizes = [int(s) for s in args.sizes.split(",")]
    args.transports = [t for t in args.transports.split(",") if t]
    if set(args.transports) - set(TRANSPORTS) or not args.transports:
        p.error(f"--transports takes {' and '.join(TRANSPORTS)}")
    if "tls" in args.transports and not set(args.consumers) & set(TLS_CONSUMERS):
        p.error(f"TLS runs are for {', '.join(TLS_CONSUMERS)} only")

    if args.chart:
        with open(args.chart) as f:
            results = json.load(f)
        out = os.path.splitext(args.chart)[0] + ".png"
        chart(results, sorted({r["size"] for r in results}),
              [c for c in args.consumers if any(r["consumer"] == c for r in results)], out,
              os.path.basename(out))
        print(out)
        return
    if not args.no_setup:
        install(args)
    if "tls" in args.transports and not os.path.exists(args.ca):
        raise SystemExit(f"no CA file {args.ca}: is the node running (scripts/rabbitmq.sh start)?")
    prepare(args)
    args.workdir = tempfile.mkdtemp(prefix="qr-bench-")
    broker = Broker(args)
    results = []
    started = time.time()
    for size in sizes:
        queue = f"{args.queue_prefix}{size}"
        fill = args.fill_large if size >= (1 << 20) else args.fill
        broker.wait_until_up()
        broker.delete(queue)
        try:
            for transport in args.transports:
                tls = transport == "tls"
                names = [c for c in args.consumers if c in TLS_CONSUMERS] if tls else args.consumers
                for run in range(args.runs):
                    # Each round starts with another consumer, so none always goes first.
                    shift = run % len(names)
                    for name in names[shift:] + names[:shift]:
                        r = run_retrying(name, args, broker, queue, size, fill, tls)
                        r["round"] = run
                        results.append(r)
                        extra = r["printed_minus_removed"]
                        print(f"  {label(size, transport):<10} run {run + 1} {name:<13} removed {r['removed']:>7} "
                              f"{r['rate']:>9,.0f}/s{'*' if r['drained'] else ' '} "
                              f"cpu {r['cpu_s']:.2f}s rss {r['maxrss_kib'] / 1024:.1f}MiB "
                              f"printed-removed {'-' if extra is None else extra}"
                              f"{' (+partial ' + str(r['partial_bytes']) + ' B)' if r['partial_bytes'] else ''}",
                              file=sys.stderr)
        finally:
            try:
                broker.delete(queue)
            except subprocess.CalledProcessError:
                pass
    load = open("/proc/loadavg").read().split()[:3]
    report = "\n".join([
        f"queue-reader drain benchmark, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores "
        f"(load average at the end {' '.join(load)}), {args.runs} run(s) each, window {WINDOW:.0f} s, "
        f"prefetch 3, stdout into a pipe; fill {args.fill} (small), {args.fill_large} (1 MiB); "
        f"{time.time() - started:.0f} s",
        "msg/s: messages removed from the queue / 5 s; * the queue ran dry within the window:",
        "       bodies / the time they flowed through the pipe.",
        "vs C: median over rounds of the ratio to the tight C loop's run in the same round.",
        "CPU: user+sys of the whole consumer process, start-up included. 1st body: from the",
        "consumer's start to its first body in the pipe; subscribed: to queue-reader's count line.",
        "printed-removed: whole bodies the consumer wrote to its standard output minus messages",
        "removed from the queue, per run, median (min-max); p: a last body was cut short in some run",
        "(not counted), ?: some run's count is not exact (see the JSON).",
        *([f"TLS rows: amqps to {args.tls_host}:{args.tls_port}, the certificate checked against {args.ca}."]
          if "tls" in args.transports else []),
        "",
        table(results, sizes, args.consumers),
    ])
    print("\n" + report)
    if args.save:
        name = time.strftime("%Y-%m-%d") + (f"-{args.tag}" if args.tag else "")
        stem = os.path.join(BENCH, "results", name)
        os.makedirs(os.path.dirname(stem), exist_ok=True)
        with open(stem + ".txt", "w") as f:
            f.write(report + "\n")
        with open(stem + ".json", "w") as f:
            json.dump(results, f, indent=1)
        chart(results, sizes, args.consumers, stem + ".png",
              f"{name}: {args.runs} run(s) each, 5 s window, prefetch 3, {os.cpu_count()} cores")
        print(f"saved {stem}.txt, .json and .png")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
