#!/usr/bin/env python3
"""wickerbell-http's memory while its stats page is asked for again and again. For each site size
in COUNTERS, lays out that many counters with views on DAYS of the last 30 days each
(wickerbell-admin import and import --history), starts wickerbell-http --threads 4 on a free
loopback port with StatsPage=on, and asks for REQUESTS stats pages (sorted by total, name and
today in turn, on the first, second and last page), one at a time on fresh connections so that
every thread of the pool answers some, then CONCURRENT at once. Reports the server's resident
memory (VmRSS) before the first page, after it, after the last one-at-a-time page and after the
pages at once (and how many of those were answered), its peak (VmHWM), and the median time per
page; fails when the memory after the last page is more than 10 MB above that after the first.

    stats_memory.py --bin BUILD_DIR [--counters 10000,200000] [--days 5] [--requests 100]
                    [--concurrent 4] [--out FILE]
"""
import argparse
import concurrent.futures
import datetime
import os
import statistics
import subprocess
import sys
import tempfile

# First: it keeps bench/http.py from hiding the standard library's http.
from stats_server import fetch, memory_kib, serving
import http.client  # noqa: E402

LIMIT_KIB = 10 * 1024


def lay_out(root, binary, counters, days):
    os.mkdir(f"{root}/data")
    ini = f"{root}/Wickerbell.INI"
    with open(ini, "w") as f:
        f.write(f"[Wickerbell]\nDataPath={root}/data\nStatsPage=on\n")
    env = dict(os.environ, WICKERBELL_INI=ini)
    today = datetime.date.today()
    with open(f"{root}/counters.csv", "w") as f:
        f.write("name,hits,since\n")
        for i in range(counters):
            f.write(f"page {i:06d},{(i * 7919) % 1000000},07-04-1998\n")
    with open(f"{root}/days.csv", "w") as f:
        f.write("name,date,views\n")
        for i in range(counters):
            for back in range(0, 30, 30 // days):
                day = today - datetime.timedelta(days=back)
                f.write(f"PAGE {i:06d},{day.isoformat()},{1 + (i + back) % 50}\n")
    for command in (["import", f"{root}/counters.csv"],
                    ["import", "--history", f"{root}/days.csv"]):
        subprocess.run([f"{binary}/wickerbell-admin", *command], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    return env


def measure(binary, counters, days, requests, concurrent):
    with tempfile.TemporaryDirectory() as root:
        env = lay_out(root, binary, counters, days)
        pages = max(1, -(-counters // 1000))
        targets = [f"/stats?sort={order}&page={page}"
                   for order in ("total", "name", "today")
                   for page in sorted({1, min(2, pages), pages})]
        log = f"{root}/http.log"
        try:
            with serving(binary, env, 4, log) as (server, port):
                before = memory_kib(server.pid, "VmRSS")
                times = []
                for i in range(requests):
                    elapsed, body = fetch(port, targets[i % len(targets)])
                    if f"<p>{counters:,} counters;".encode() not in body:
                        raise SystemExit(f"page {i + 1} does not say {counters:,} counters")
                    times.append(elapsed * 1000)
                    if i == 0:
                        first = memory_kib(server.pid, "VmRSS")
                last = memory_kib(server.pid, "VmRSS")
                # A thread busy with one page holds the others' connections; one whose headers
                # wait past the header deadline is closed: counted here, not a failure of the
                # memory.
                def ask(i):
                    try:
                        fetch(port, targets[i % len(targets)])
                        return True
                    except (OSError, http.client.HTTPException):
                        return False
                with concurrent_pool(concurrent) as pool:
                    answered = sum(pool.map(ask, range(concurrent)))
                together = memory_kib(server.pid, "VmRSS")
                peak = memory_kib(server.pid, "VmHWM")
        except BaseException:
            with open(log) as errors:
                sys.stderr.write(errors.read()[-2000:])
            raise
        return {"counters": counters, "before": before, "first": first, "last": last,
                "together": together, "peak": peak, "median": statistics.median(times),
                "worst": max(times), "requests": requests, "concurrent": concurrent,
                "answered": answered,
                "history": os.path.getsize(f"{root}/data/history.dat")}


def concurrent_pool(workers):
    return concurrent.futures.ThreadPoolExecutor(max_workers=workers)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--counters", default="10000,200000")
    parser.add_argument("--days", type=int, default=5)
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--concurrent", type=int, default=4)
    parser.add_argument("--out")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    lines = ["| counters | before | after the first page | after page "
             f"{args.requests} | after {args.concurrent} more at once | peak | median ms | "
             "worst ms |",
             "|---|---|---|---|---|---|---|---|"]
    failed = []
    mib = lambda kib: f"{kib / 1024:.1f} MiB"  # noqa: E731
    for counters in (int(n) for n in args.counters.split(",")):
        m = measure(binary, counters, args.days, args.requests, args.concurrent)
        lines.append(f"| {counters:,} | {mib(m['before'])} | {mib(m['first'])} | "
                     f"{mib(m['last'])} | {mib(m['together'])} | {mib(m['peak'])} | "
                     f"{m['median']:.1f} | {m['worst']:.1f} |")
        print(lines[-1] + f" ({m['answered']} of {args.concurrent} at once answered)", flush=True)
        if m["last"] - m["first"] > LIMIT_KIB:
            failed.append(f"{counters:,} counters: {mib(m['last'] - m['first'])} more after "
                          f"page {args.requests} than after the first (at most 10 MiB)")
    report = "\n".join(lines + [""] + failed) + "\n"
    print(report, end="")
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
