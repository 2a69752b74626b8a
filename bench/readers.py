#!/usr/bin/python3
"""Several readers at once: 1, 2 and 4 queue-readers started together on one
queue of the project's three-node cluster (scripts/rabbitmq.sh cluster), a
classic queue and a quorum queue, each reader with its standard output in a
pipe to a reader that discards (tools/sink.c).

For every run the queue is new and filled to the same depth through its own
node (the classic queue's home, the quorum queue's leader). The readers
connect all to that node ("home"), to the next node ("other", one reader),
or one after another to node 1, 2, 3, 1... starting at the queue's node
("spread"). Per run it records the
messages removed from the queue (depth before and after), the bodies that
each reader's pipe carried, the CPU time of the readers and of the three
RabbitMQ nodes, and prints medians with min-max.

    bench/readers.py               3 rounds, 16-byte bodies (about 10 minutes)
    bench/readers.py --quick       1 round (about 3 minutes)
    bench/readers.py --sizes 16,1024
    bench/readers.py --save        also bench/results/DATE-readers[-TAG].txt, .json and .png
    bench/readers.py --chart JSON  only draw the chart of saved figures

It reuses run.py's set-up (the C helpers, queue-reader built as it ships into
build-bench/) and starts the cluster when it is not running, stopping it
again at the end.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import pika

import run as drain

BENCH = drain.BENCH
REPO = drain.REPO
SCRIPT = os.path.join(REPO, "scripts", "rabbitmq.sh")
CLUSTER_DIR = os.environ.get("QR_CLUSTER_DIR", "/tmp/queue-reader-cluster")
NODES = (1, 2, 3)
KINDS = ("classic", "quorum")
SETUPS = [(1, "home"), (1, "other"), (2, "home"), (2, "spread"), (4, "home"), (4, "spread")]


def port(n):
    return 5680 + n


def cluster(*args):
    return subprocess.run(["bash", SCRIPT, "cluster", *map(str, args)], capture_output=True, text=True)


def channel(n):
    conn = pika.BlockingConnection(pika.ConnectionParameters(
        "127.0.0.1", port(n), credentials=pika.PlainCredentials("kvol", "kvol")))
    return conn, conn.channel()


def depth(n, queue):
    conn, ch = channel(n)
    try:
        return ch.queue_declare(queue, passive=True).method.message_count
    finally:
        conn.close()


def fill(n, queue, kind, size, count):
    """A new queue declared through node `n` (so that it lives there, or has
    its leader there), filled to `count` persistent messages."""
    conn, ch = channel(n)
    try:
        ch.queue_delete(queue)
        ch.queue_declare(queue, durable=True, arguments={"x-queue-type": kind})
        body = bytes(ord("a") + i % 26 for i in range(size))
        props = pika.BasicProperties(delivery_mode=2)
        for _ in range(count):
            ch.basic_publish("", queue, body, props)
        # Publishing is asynchronous: wait until the queue counts them all.
        deadline = time.monotonic() + 300
        while ch.queue_declare(queue, passive=True).method.message_count < count:
            if time.monotonic() > deadline:
                raise SystemExit(f"{queue} did not fill up")
            time.sleep(0.05)
    finally:
        conn.close()


def delete(n, queue):
    conn, ch = channel(n)
    try:
        ch.queue_delete(queue)
    finally:
        conn.close()


def node_cpu():
    """User + system seconds of the three nodes' Erlang VMs so far."""
    total = 0.0
    for n in NODES:
        try:
            with open(os.path.join(CLUSTER_DIR, f"node{n}", "pid")) as f:
                pid = int(f.read())
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError):
            pass
    return total


def run_readers(args, queue, home, readers, placement, size):
    first = home - 1 + (placement == "other")
    nodes = [home if placement == "home" else NODES[(first + i) % len(NODES)]
             for i in range(readers)]
    before = depth(home, queue)
    cpu0 = node_cpu()
    procs = []
    for i, n in enumerate(nodes):
        rd, wr = os.pipe()
        sink = subprocess.Popen([os.path.join(drain.BIN, "sink"), str(size), *drain.progress_lines(queue)],
                                stdin=rd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(rd)
        report = os.path.join(args.workdir, f"measure{i}.txt")
        cmd = [args.reader, "-queue", queue, "-host", "127.0.0.1", "-port", str(port(n)),
               "-username", "kvol", "-password", "kvol"]
        reader = subprocess.Popen([os.path.join(drain.BIN, "measure"), report, "0", "60", *cmd],
                                  stdout=wr, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        os.close(wr)
        procs.append((n, reader, sink, report))
    per_reader = []
    for n, reader, sink, report in procs:
        err = reader.communicate(timeout=90)[1].decode(errors="replace")
        stats = dict(kv.split("=") for kv in sink.communicate(timeout=60)[1].decode().split())
        with open(report) as f:
            stats.update(kv.split("=") for kv in f.read().split())
        if int(stats["status"]) != 0:
            print(f"  warning: a reader exited with {stats['status']}: {err.strip()[:300]}", file=sys.stderr)
        bodies = int(stats["bodies"])  # whole bodies only
        per_reader.append({"node": n, "bodies": bodies, "rate": bodies / drain.WINDOW,
                           "cpu_s": (int(stats["utime_us"]) + int(stats["stime_us"])) / 1e6})
    broker_cpu = node_cpu() - cpu0
    time.sleep(0.3)  # let the broker requeue what was unacknowledged at the close
    after = depth(home, queue)
    removed = before - after
    return {"readers": readers, "placement": placement, "size": size, "home": home,
            "fill": before, "removed": removed, "rate": removed / drain.WINDOW,
            "drained": after == 0, "per_reader": per_reader,
            "readers_cpu_s": sum(r["cpu_s"] for r in per_reader), "broker_cpu_s": broker_cpu}


def fmt(values, spec=",.0f"):
    return drain.fmt_range(values, spec)


def table(results):
    head = (f"{'size':<6} {'queue':<8} {'readers':<10} {'total msg/s median (min-max)':>30} {'x 1':>5} "
            f"{'per reader msg/s median (min-max)':>34} {'broker CPU':>11} {'readers CPU':>12}")
    lines = [head, "-" * len(head)]
    for size in sorted({r["size"] for r in results}):
        for kind in KINDS:
            one = [r["rate"] for r in results if r["size"] == size and r["kind"] == kind
                   and r["readers"] == 1 and r["placement"] == "home"]
            for readers, placement in SETUPS:
                rs = [r for r in results if r["size"] == size and r["kind"] == kind
                      and r["readers"] == readers and r["placement"] == placement]
                if not rs:
                    continue
                rates = [r["rate"] for r in rs]
                scale = f"{statistics.median(rates) / statistics.median(one):.2f}" if one else "-"
                each = [p["rate"] for r in rs for p in r["per_reader"]]
                dry = "*" if any(r["drained"] for r in rs) else " "
                name = f"{readers} {placement}"
                lines.append(
                    f"{drain.label(size):<6} {kind:<8} {name:<10} {fmt(rates):>29}{dry} {scale:>5} "
                    f"{fmt(each):>34} "
                    f"{statistics.median(r['broker_cpu_s'] for r in rs) / drain.WINDOW:>10.0%} "
                    f"{statistics.median(r['readers_cpu_s'] for r in rs) / drain.WINDOW:>11.0%}")
    return "\n".join(lines)


def chart(results, path, title):
    """Total rate (bars, min-max whiskers) and each reader's rate (dots) for
    every setup; one panel per queue kind and body size."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted({r["size"] for r in results})
    fig, axes = plt.subplots(len(sizes), len(KINDS), figsize=(10, 3.6 * len(sizes)), squeeze=False)
    colours = {"home": "#1b7837", "other": "#b2182b", "spread": "#2166ac"}
    for row, size in enumerate(sizes):
        for col, kind in enumerate(KINDS):
            ax = axes[row][col]
            names = []
            for i, (readers, placement) in enumerate(SETUPS):
                rs = [r for r in results if r["size"] == size and r["kind"] == kind
                      and r["readers"] == readers and r["placement"] == placement]
                names.append(f"{readers} {placement}")
                if not rs:
                    continue
                rates = [r["rate"] for r in rs]
                mid = statistics.median(rates)
                ax.bar(i, mid, color=colours[placement], alpha=0.8,
                       yerr=[[mid - min(rates)], [max(rates) - mid]], capsize=3)
                each = [p["rate"] for r in rs for p in r["per_reader"]]
                ax.plot([i] * len(each), each, "o", color="black", markersize=3, alpha=0.6)
            ax.set_xticks(range(len(names)))
            ax.set_xticklabels(names, fontsize=8)
            ax.set_title(f"{kind} queue, {drain.label(size)} bodies", fontsize=10)
            if col == 0:
                ax.set_ylabel("messages removed / s", fontsize=9)
            ax.tick_params(axis="y", labelsize=8)
            ax.set_ylim(bottom=0)
    fig.suptitle(title + "\nbars: total, median with min-max; dots: each reader of every round; "
                 "home: all through the queue's node, other: through another node, spread: over the nodes",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="1 round")
    p.add_argument("--runs", type=int, help="rounds (default 3; quick 1)")
    p.add_argument("--sizes", default="16", help="body sizes in bytes (default %(default)s)")
    p.add_argument("--fill", type=int, default=200000,
                   help="classic queue's depth at each start (default %(default)s)")
    p.add_argument("--fill-quorum", type=int, default=40000,
                   help="quorum queue's depth at each start (default %(default)s)")
    p.add_argument("--reader", default=os.path.join(REPO, "build-bench", "queue-reader"),
                   help="queue-reader binary (built as it ships if missing)")
    p.add_argument("--save", action="store_true",
                   help="also write bench/results/DATE-readers[-TAG].txt, .json and .png")
    p.add_argument("--tag", help="a name for the saved results, after the date")
    p.add_argument("--no-setup", action="store_true", help="install nothing and start no cluster")
    p.add_argument("--chart", metavar="JSON", help="only draw the chart of saved figures (JSON -> .png)")
    args = p.parse_args()
    args.runs = args.runs or (1 if args.quick else 3)
    sizes = [int(s) for s in args.sizes.split(",")]

    if args.chart:
        drain.redraw(args.chart, chart)
        return

    started_cluster = False
    if not args.no_setup:
        drain.sh(["bash", os.path.join(REPO, "scripts", "deps.sh"), "python3-matplotlib"],
                 stdout=subprocess.DEVNULL)
        if cluster("status").returncode != 0:
            drain.sh(["bash", SCRIPT, "cluster", "start"])
            started_cluster = True
    args.consumers = ["queue-reader"]
    drain.prepare(args)
    args.workdir = tempfile.mkdtemp(prefix="qr-readers-")
    results = []
    began = time.time()
    try:
        for size in sizes:
            for rnd in range(args.runs):
                for kind in KINDS:
                    count = args.fill_quorum if kind == "quorum" else args.fill
                    # Each round starts with another setup, and the queue's
                    # node moves round, so neither order nor node favours one.
                    shift = rnd % len(SETUPS)
                    for j, (readers, placement) in enumerate(SETUPS[shift:] + SETUPS[:shift]):
                        home = NODES[(rnd + j) % len(NODES)]
                        # A quorum queue cannot be declared again at once
                        # under the name of one just deleted: a new name each run.
                        queue = f"bench_readers_{kind}_{size}_{rnd}_{j}"
                        fill(home, queue, kind, size, count)
                        time.sleep(1.0)  # the nodes are still busy for a moment after a fill
                        try:
                            r = run_readers(args, queue, home, readers, placement, size)
                        finally:
                            delete(home, queue)
                        r.update(kind=kind, round=rnd)
                        results.append(r)
                        print(f"  {drain.label(size):<6} round {rnd + 1} {kind:<8} {readers} {placement:<6} "
                              f"node {home}: removed {r['removed']:>7} {r['rate']:>8,.0f}/s"
                              f"{'*' if r['drained'] else ' '} each "
                              f"{', '.join(format(x['rate'], ',.0f') for x in r['per_reader'])}; "
                              f"broker CPU {r['broker_cpu_s']:.1f} s", file=sys.stderr)
    finally:
        if started_cluster:
            cluster("stop")
    load = open("/proc/loadavg").read().split()[:3]
    report = "\n".join([
        f"queue-reader, several readers at once, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores "
        f"(load average at the end {' '.join(load)}), {args.runs} round(s), a three-node RabbitMQ cluster "
        f"on this machine, window {drain.WINDOW:.0f} s, prefetch 3 per reader, stdout into a pipe; "
        f"fill {args.fill} (classic), {args.fill_quorum} (quorum), persistent messages; "
        f"{time.time() - began:.0f} s",
        "total: messages removed from the queue / 5 s; * the queue ran dry within the window.",
        "x 1: median total / the median of one reader through the queue's node. per reader: bodies",
        "through its pipe / 5 s.",
        "broker CPU, readers CPU: user+sys of the three nodes / of all readers, over the 5 s (200% is",
        "both cores). home: every reader through the queue's node; other: through the next node;",
        "spread: over the nodes from the queue's one on (1, 2, 3, 1).",
        "",
        table(results),
    ])
    print("\n" + report)
    if args.save:
        name = time.strftime("%Y-%m-%d") + "-readers" + (f"-{args.tag}" if args.tag else "")
        stem = os.path.join(BENCH, "results", name)
        with open(stem + ".txt", "w") as f:
            f.write(report + "\n")
        with open(stem + ".json", "w") as f:
            json.dump(results, f, indent=1)
        chart(results, stem + ".png", f"{name}: {args.runs} round(s), 5 s window, prefetch 3, "
                                      f"{os.cpu_count()} cores, 3 RabbitMQ nodes on the same machine")
        print(f"saved {stem}.txt, .json and .png")


if __name__ == "__main__":
    main()
