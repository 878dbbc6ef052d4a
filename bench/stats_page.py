#!/usr/bin/env python3
"""The stats page of wickerbell-http over many counters: its time per request and the server's
memory. Lays out a site of COUNTERS counters with 30 days of views each (wickerbell-admin import
and import --history), starts wickerbell-http on a free loopback port with StatsPage=on, asks
for /stats (sorted by total, then by name) one request at a time and reports the median, best
and worst wall time, the page's size and the server's peak resident memory (VmHWM) before the
first page and after the last, and what it still holds then (VmRSS). Every page is checked to
list its first 1,000 counters and to say how many there are.

    stats_page.py --bin BUILD_DIR [--counters 10000] [--requests 30] [--out FILE]

With BUILD_DIR/stats_bench built, the same site is also timed in process (bench/stats_bench.cpp):
the store's read alone against the whole answer.
"""
import argparse
import datetime
import os
import statistics
import subprocess
import tempfile

from stats_server import fetch, memory_kib, serving


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--counters", type=int, default=10000)
    parser.add_argument("--requests", type=int, default=30)
    parser.add_argument("--out")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(f"{root}/data")
        ini = f"{root}/Wickerbell.INI"
        with open(ini, "w") as f:
            f.write(f"[Wickerbell]\nDataPath={root}/data\nStatsPage=on\n")
        env = dict(os.environ, WICKERBELL_INI=ini)
        today = datetime.date.today()
        with open(f"{root}/counters.csv", "w") as f:
            f.write("name,hits,since\n")
            for i in range(args.counters):
                f.write(f"page {i:05d},{(i * 7919) % 1000000},07-04-1998\n")
        with open(f"{root}/days.csv", "w") as f:
            f.write("name,date,views\n")
            for i in range(args.counters):
                for back in range(30):
                    views = (i + back * 13) % 50
                    if views:
                        day = today - datetime.timedelta(days=back)
                        f.write(f"PAGE {i:05d},{day.isoformat()},{views}\n")
        for command in (["import", f"{root}/counters.csv"],
                        ["import", "--history", f"{root}/days.csv"]):
            subprocess.run([f"{binary}/wickerbell-admin", *command], env=env, check=True,
                           stdout=subprocess.DEVNULL)
        with serving(binary, env, 2, f"{root}/http.log") as (server, port):
            before = memory_kib(server.pid, "VmHWM")
            lines = []
            for order in ("total", "name"):
                times = []
                size = 0
                for _ in range(args.requests):
                    elapsed, body = fetch(port, f"/stats?sort={order}", timeout=60)
                    rows = body.count(b'<tr><th scope="row">')
                    listed = min(args.counters, 1000)  # a page lists at most 1,000
                    if rows != listed or f"<p>{args.counters:,} counters".encode() not in body:
                        raise SystemExit(f"the page lists {rows} counters, not {listed} of "
                                         f"{args.counters}")
                    times.append(elapsed * 1000)
                    size = len(body)
                lines.append(f"| /stats?sort={order} | {args.counters:,} | "
                             f"{statistics.median(times):.1f} | {min(times):.1f} | "
                             f"{max(times):.1f} | {size / 1e6:.2f} MB |")
            after = memory_kib(server.pid, "VmHWM")
            kept = memory_kib(server.pid, "VmRSS")
        history = os.path.getsize(f"{root}/data/history.dat")
        in_process = ""
        if os.path.exists(f"{binary}/stats_bench"):
            in_process = subprocess.run([f"{binary}/stats_bench", ini, str(args.requests)],
                                        env=env, check=True, capture_output=True,
                                        text=True).stdout
    report = "\n".join([
        "| page | counters | median ms | best ms | worst ms | page size |",
        "|---|---|---|---|---|---|",
        *lines,
        "",
        f"wickerbell-http's peak resident memory: {before:,} KiB before the first page, "
        f"{after:,} KiB after {2 * args.requests} pages, of which {kept:,} KiB still taken "
        f"after the last; history.dat {history / 1e6:.1f} MB.",
        "",
        *(["In process (stats_bench):", "", *[f"- {line}" for line in in_process.splitlines()]]
          if in_process else []),
    ])
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report + "\n")


if __name__ == "__main__":
    main()
