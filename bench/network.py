#!/usr/bin/python3
"""Drain rows on a network that is not a perfect loopback: queue-reader and
the tight C loop, paired in the same rounds, through the test suite's fault
proxy (tests/e2e/faultproxy.py) between them and the node.

Conditions (the proxy's network conditions):
  latency  1 ms each way: a 2 ms round trip, so prefetch 3 allows at most
           3 messages per round trip, 1,500 msg/s
  sliced   the broker's stream in 1,400-byte pieces, 1 ms apart (about
           1.4 MB/s nominal): a TLS record of 16 KiB arrives in some twelve
           pieces, as over a link with a 1,500-byte MTU

Plain and TLS; 16 B, 4 KiB and 64 KiB bodies; every run on a new queue,
measured as bench/run.py measures (messages removed / 5 s, or bodies over
their flow time where the queue ran dry; CPU of the consumer from wait4).

    bench/network.py --save            # 3 rounds, about 10 minutes
    bench/network.py --rounds 1 --conditions sliced --transports tls --sizes 65536
    bench/network.py --calls --save    # system calls per message, frames one at a time
    bench/network.py --chart results/DATE-network.json

--calls runs each consumer under `strace -c -f` with 4 KiB bodies while the
proxy passes the broker's stream on one unit at a time, 1 ms apart (an AMQP
frame, or over TLS a TLS record): deliveries that trickle in; over TLS also
sliced, where records come in parts. It gives wake-ups (ppoll, poll), reads,
writes and sends per message removed.

Uses run.py's helpers and the node it starts (run.py once sets both up).
"""
import argparse
import copy
import json
import os
import statistics
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tests", "e2e"))
import run as bench  # noqa: E402
from faultproxy import FaultProxy, Network  # noqa: E402

QUEUE = "bench_network"
CONSUMERS = ["queue-reader", "tight_c"]
RTT = 0.002
PREFETCH = 3
CONDITIONS = {
    "latency": {"s2c": Network(latency=RTT / 2), "c2s": Network(latency=RTT / 2)},
    "sliced": {"s2c": Network(slice=1400, pause=0.001)},
}
DESCRIPTION = {"latency": "1 ms each way", "sliced": "the broker's stream in 1,400-byte pieces, 1 ms apart"}
FRAMES = {"s2c": Network(slice="frames", pause=0.001)}
SIZES = [16, 4096, 65536]
# Enough for 5 s at what each condition lets through, no more: large queues
# take long to fill, and one that runs dry is measured over its flow time.
FILL = {("latency", 16): 12000, ("latency", 4096): 10000, ("latency", 65536): 2500,
        ("sliced", 16): 20000, ("sliced", 4096): 3000, ("sliced", 65536): 300}
CALL_GROUPS = [("wake-ups", ("ppoll", "poll", "epoll_wait", "select", "pselect6")),
               ("reads", ("read", "recvfrom", "recvmsg", "readv")),
               ("writes", ("write", "writev")),
               ("sends", ("sendto", "sendmsg"))]


def label(condition, size, transport):
    return f"{condition} {bench.label(size, transport)}"


def through(args, proxies):
    """run.py's arguments with the consumers pointed at the proxies."""
    a = copy.copy(args)
    a.port = proxies["plain"].port
    a.tls_port = proxies["tls"].port
    return a


def drain(name, args, broker, size, fill, tls, proxy, wrap=()):
    """One run through `proxy`; run.py's figures plus the broker's bytes on
    the wire per message and the proxy's own CPU."""
    seen = len(proxy.connections)
    cpu = time.process_time()  # this process: the proxy's thread, the rest idle
    r = bench.run_one(name, args, broker, QUEUE, size, fill, tls, wrap)
    r["proxy_cpu_s"] = time.process_time() - cpu
    wire = sum(c.dirs["s2c"].passed for c in proxy.connections[seen:])
    r["wire_per_msg"] = wire / r["removed"] if r["removed"] > 0 else None
    return r


def bound(condition, rs):
    """msg/s the condition allows at most: prefetch 3 per round trip with
    latency; the link's nominal rate over the bytes a message takes on it
    when sliced."""
    if condition == "latency":
        return PREFETCH / RTT
    wire = bench.med([r.get("wire_per_msg") for r in rs])
    net = CONDITIONS["sliced"]["s2c"]
    return net.slice / net.pause / wire if wire else None


def table(results):
    head = (f"{'condition / size':<22} {'consumer':<13} {'msg/s median (min-max)':>26} {'vs C':>6} "
            f"{'bound':>7} {'CPU ms/1000':>12} {'vs C':>6} {'CPU % of wall':>13} {'wire B/msg':>10} "
            f"{'printed-removed':>16} {'proxy CPU %':>11}")
    lines = [head, "-" * len(head)]
    for key in groups(results):
        condition, size, transport = key
        rows = [r for r in results if (r["condition"], r["size"], r["transport"]) == key]
        base = [r for r in rows if r["consumer"] == bench.BASELINE]
        for name in CONSUMERS:
            rs = [r for r in rows if r["consumer"] == name]
            if not rs:
                continue
            dry = "*" if any(r["drained"] for r in rs) else " "
            b = bound(condition, rows)
            lines.append(
                f"{label(condition, size, transport):<22} {name:<13} "
                f"{bench.fmt_range([r['rate'] for r in rs], ',.0f'):>25}{dry} "
                f"{bench.paired_ratio(rs, base, 'rate'):>6} {format(b, ',.0f') if b else '-':>7} "
                f"{bench.med([r['cpu_ms_per_1000'] for r in rs]):>12.1f} "
                f"{bench.paired_ratio(rs, base, 'cpu_ms_per_1000'):>6} "
                f"{100 * bench.med([r['cpu_s'] for r in rs]) / bench.WINDOW:>13.1f} "
                f"{bench.med([r['wire_per_msg'] for r in rs]) or 0:>10,.0f} "
                f"{bench.extra_column(rs):>16} "
                f"{100 * bench.med([r['proxy_cpu_s'] for r in rs]) / bench.WINDOW:>11.0f}")
    return "\n".join(lines)


def groups(results):
    keys = []
    for r in results:
        key = (r["condition"], r["size"], r["transport"])
        if key not in keys:
            keys.append(key)
    return keys


def chart(results, path, title):
    """Rate and CPU per message, queue-reader beside the C loop, one panel
    per condition; medians with min-max whiskers, the bound as a tick."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    conditions = [c for c in CONDITIONS if any(r["condition"] == c for r in results)]
    colours = {"queue-reader": "#1b7837", "tight_c": "#4d4d4d"}
    metrics = [("rate", "msg/s (log)"), ("cpu_ms_per_1000", "CPU ms per 1000 msgs (log)")]
    fig, axes = plt.subplots(len(metrics), len(conditions), figsize=(6.5 * len(conditions), 8),
                             squeeze=False)
    for col, condition in enumerate(conditions):
        keys = [k for k in groups(results) if k[0] == condition]
        for row, (metric, ylabel) in enumerate(metrics):
            ax = axes[row][col]
            for i, key in enumerate(keys):
                rows = [r for r in results if (r["condition"], r["size"], r["transport"]) == key]
                base = [r for r in rows if r["consumer"] == bench.BASELINE]
                for j, name in enumerate(CONSUMERS):
                    values = [r[metric] for r in rows if r["consumer"] == name and r[metric] == r[metric]]
                    if not values:
                        continue
                    mid = statistics.median(values)
                    x = i + (j - 0.5) * 0.38
                    ax.bar(x, mid, width=0.36, color=colours[name], label=name if i == 0 else None,
                           yerr=[[mid - min(values)], [max(values) - mid]], capsize=2)
                    if name != bench.BASELINE:
                        ratio = bench.paired_ratio([r for r in rows if r["consumer"] == name], base, metric)
                        ax.annotate(ratio, (x, max(values)), ha="center", va="bottom", fontsize=7,
                                    xytext=(0, 2), textcoords="offset points")
                b = bound(condition, rows)
                if metric == "rate" and b:
                    ax.hlines(b, i - 0.4, i + 0.4, colors="#b2182b", linestyles="dashed",
                              label="bound" if i == 0 else None)
            ax.set_yscale("log")
            ax.set_xticks(range(len(keys)))
            ax.set_xticklabels([bench.label(k[1], k[2]) for k in keys], fontsize=8)
            ax.tick_params(axis="y", labelsize=8)
            ax.set_ylabel(ylabel, fontsize=9)
            if row == 0:
                ax.set_title(f"{condition}: {DESCRIPTION[condition]}", fontsize=10)
                ax.legend(fontsize=8, loc="lower left", framealpha=0.9)
    fig.suptitle(title + "\nbars: median, whiskers: min-max, labels: median paired ratio to tight_c; "
                 "dashed: the condition's bound", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def drains(args, broker, started):
    results = []
    for condition in args.conditions:
        for transport in args.transports:
            tls = transport == "tls"
            upstream = {t: ("127.0.0.1", args.tls_upstream if t == "tls" else args.port)
                        for t in bench.TRANSPORTS}
            proxies = {t: FaultProxy(upstream[t], network=CONDITIONS[condition], capture=False)
                       for t in bench.TRANSPORTS}
            for p in proxies.values():
                p.start()
            try:
                for size in args.sizes:
                    fill = int(FILL.get((condition, size), 10000) * args.fill_scale)
                    for rnd in range(args.rounds):
                        order = CONSUMERS if rnd % 2 == 0 else CONSUMERS[::-1]
                        for name in order:
                            r = drain(name, through(args, proxies), broker, size, fill, tls,
                                      proxies[transport])
                            r.update(condition=condition, round=rnd)
                            results.append(r)
                            print(f"  {label(condition, size, transport):<22} round {rnd + 1} {name:<13} "
                                  f"removed {r['removed']:>6} {r['rate']:>8,.0f}/s{'*' if r['drained'] else ' '} "
                                  f"cpu {r['cpu_s']:.2f}s proxy {r['proxy_cpu_s']:.2f}s "
                                  f"printed-removed {r['printed_minus_removed']} "
                                  f"({time.time() - started:.0f} s)", file=sys.stderr, flush=True)
            finally:
                for p in proxies.values():
                    p.stop()
    return results


def calls(args, broker):
    """System calls per message under strace -c, frames one at a time."""
    results = []
    # Whole units, and over TLS also 1,400-byte pieces: records that come in parts.
    cases = [(t, "frames", FRAMES) for t in args.transports]
    if "tls" in args.transports:
        cases.append(("tls", "sliced", CONDITIONS["sliced"]))
    for transport, condition, network in cases:
        tls = transport == "tls"
        upstream = ("127.0.0.1", args.tls_upstream if tls else args.port)
        with FaultProxy(upstream, network=network, capture=False) as proxy:
            a = through(args, {"plain": proxy, "tls": proxy})
            for name in CONSUMERS:
                out = os.path.join(args.workdir, f"strace-{name}-{transport}-{condition}.txt")
                t0 = time.monotonic()
                r = drain(name, a, broker, 4096, args.calls_fill, tls, proxy,
                          ["strace", "-c", "-f", "-o", out])
                print(f"  {transport:<6} {condition:<7} {name:<13} removed {r['removed']:>6} in {r['flow_rate']:,.0f}/s flow, "
                      f"{time.monotonic() - t0:.0f} s", file=sys.stderr, flush=True)
                r["calls"] = bench.strace_counts(out)
                r["condition"] = condition
                results.append(r)
    lines = [f"{'link':<12} {'consumer':<13} {'removed':>8} "
             + " ".join(f"{g:>9}" for g, _ in CALL_GROUPS) + f" {'all':>7}  by call"]
    for r in results:
        removed = max(r["removed"], 1)
        per = {g: sum(r["calls"].get(c, (0, 0))[0] for c in members) / removed for g, members in CALL_GROUPS}
        every = sum(n for n, _ in r["calls"].values()) / removed
        detail = ", ".join(f"{c} {n / removed:.2f}" for c, (n, _) in
                           sorted(r["calls"].items(), key=lambda kv: -kv[1][0]) if n / removed >= 0.05)
        lines.append(f"{r['transport'] + ' ' + r['condition']:<12} {r['consumer']:<13} {r['removed']:>8} "
                     + " ".join(f"{per[g]:>9.2f}" for g, _ in CALL_GROUPS) + f" {every:>7.2f}  {detail}")
    return results, "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--conditions", default=",".join(CONDITIONS), help="default %(default)s")
    p.add_argument("--transports", default="plain,tls", help="default %(default)s")
    p.add_argument("--sizes", default=",".join(map(str, SIZES)), help="default %(default)s")
    p.add_argument("--fill-scale", type=float, default=1.0, help="scales the queue depths at each start")
    p.add_argument("--calls", action="store_true", help="system calls per message instead of the drain rows")
    p.add_argument("--calls-fill", type=int, default=6000, help="queue depth for --calls (default %(default)s)")
    p.add_argument("--reader", default=os.path.join(bench.REPO, "build-bench", "queue-reader"),
                   help="queue-reader binary (built as it ships if missing)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=5672)
    p.add_argument("--tls-upstream", type=int, default=5671, help="the node's TLS port")
    p.add_argument("--tls-host", default="localhost", help="checked against the certificate")
    p.add_argument("--user", default="kvol")
    p.add_argument("--password", default="kvol")
    p.add_argument("--ca", default=os.path.join(bench.RABBIT_DIR, "ca.pem"))
    p.add_argument("--settle", type=float, default=0.5, help="seconds to wait after each fill")
    p.add_argument("--save", action="store_true", help="write bench/results/DATE-network[-calls].txt, .json, .png")
    p.add_argument("--tag", default="network")
    p.add_argument("--chart", metavar="JSON", help="only draw the chart of saved figures")
    args = p.parse_args()
    if args.chart:
        bench.redraw(args.chart, chart)
        return
    args.conditions = [c for c in args.conditions.split(",") if c]
    args.transports = [t for t in args.transports.split(",") if t]
    args.sizes = [int(s) for s in args.sizes.split(",")]
    if set(args.conditions) - set(CONDITIONS) or set(args.transports) - set(bench.TRANSPORTS):
        p.error("unknown condition or transport")
    args.consumers = CONSUMERS
    args.tls_port = args.tls_upstream
    bench.prepare(args)
    args.workdir = tempfile.mkdtemp(prefix="qr-network-")
    broker = bench.Broker(args)
    broker.wait_until_up()
    broker.delete(QUEUE)
    started = time.time()
    try:
        if args.calls:
            results, report = calls(args, broker)
            report = (f"system calls per message removed, strace -c -f, 4 KiB bodies, the broker's stream "
                      f"passed on one frame (TLS: record) at a time, 1 ms apart (frames), or in 1,400-byte pieces 1 ms apart (sliced); "
                      f"{time.strftime('%Y-%m-%d %H:%M')}\n\n{report}")
        else:
            results = drains(args, broker, started)
            load = open("/proc/loadavg").read().split()[:3]
            report = "\n".join([
                f"queue-reader and the tight C loop through the fault proxy, {time.strftime('%Y-%m-%d %H:%M')}, "
                f"{os.cpu_count()} cores (load average at the end {' '.join(load)}), {args.rounds} paired "
                f"round(s), window {bench.WINDOW:.0f} s, prefetch {PREFETCH}; {time.time() - started:.0f} s",
                "latency: 1 ms each way; sliced: the broker's stream in 1,400-byte pieces 1 ms apart.",
                "msg/s: removed / 5 s; * the queue ran dry: bodies over their flow time. vs C: median paired",
                "ratio to the C loop. bound: prefetch 3 per 2 ms round trip (latency); 1.4 MB/s over the",
                "broker's bytes per message on the wire (sliced). CPU % of wall: the consumer's CPU over 5 s.",
                "proxy CPU %: the proxy's own, over 5 s.",
                "",
                table(results),
            ])
    finally:
        broker.delete(QUEUE)
    print("\n" + report)
    if args.save:
        stem = os.path.join(BENCH, "results", time.strftime("%Y-%m-%d") + f"-{args.tag}"
                            + ("-calls" if args.calls else ""))
        with open(stem + ".txt", "w") as f:
            f.write(report + "\n")
        with open(stem + ".json", "w") as f:
            json.dump(results, f, indent=1)
        if not args.calls:
            chart(results, stem + ".png", f"{os.path.basename(stem)}: {args.rounds} paired round(s)")
        print(f"saved {stem}.txt, .json" + ("" if args.calls else " and .png"))


if __name__ == "__main__":
    main()
