"""Measures what one hit costs, side by side with the floor, and prints a table of figures.

Run through bench/run.sh, which builds what it needs. Every figure that compares two things is
a ratio measured in the same run, since these machines are shared and noisy.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

RECORD = struct.Struct("<50si10s")


def record(name, hits=0, since="01-01-2020"):
    return RECORD.pack(name.encode().ljust(50), hits, since.encode())


def write_site(folder, records):
    """A settings file and a data file of `records` names C0, C1, ...; returns the settings path."""
    data = os.path.join(folder, "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "counter.dat"), "wb") as out:
        block = bytearray()
        for i in range(records):
            block += record(f"C{i}")
            if len(block) >= 1 << 20:
                out.write(block)
                block.clear()
        out.write(block)
    ini = os.path.join(folder, "Wickerbell.INI")
    with open(ini, "w") as out:
        out.write(f"[Wickerbell]\nDataPath={data}\nGIFPath=/digits\n")
    return ini


def nginx_conf_head(folder):
    """The start of an nginx configuration for a bench's servers, up to the open http block:
    in the foreground, its pid, log and temporary files in `folder`, no access log."""
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    return f"""daemon off;
worker_processes auto;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {folder}/tmp/body;
    fastcgi_temp_path {folder}/tmp/fastcgi;
    proxy_temp_path {folder}/tmp/proxy;
    uwsgi_temp_path {folder}/tmp/uwsgi;
    scgi_temp_path {folder}/tmp/scgi;"""


def hyperfine(command, env, runs, warmup, json_path):
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                    "--export-json", json_path, command], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(json_path) as data:
        return json.load(data)["results"][0]["median"]


def stored_hits(ini, name):
    return hits_in(os.path.join(os.path.dirname(ini), "data", "counter.dat"), name)


def hits_in(data, name):
    """The count of `name` in the data file `data`, 0 when it holds no such record."""
    with open(data, "rb") as file:
        content = file.read()
    for at in range(0, len(content) - 63, 64):
        stored, hits, _ = RECORD.unpack_from(content, at)
        if stored.rstrip(b" ") == name.encode():
            return hits
    return 0


def spawn_rate(command, argument, clients, hits, env):
    """Runs `command argument` `hits` times, `clients` at a time; returns runs per second."""
    start = time.perf_counter()
    feed = subprocess.Popen(["xargs", "-P", str(clients), "-n", "1", command], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, env=env)
    feed.communicate((argument + "\n") .encode() * hits)
    return hits / (time.perf_counter() - start)


def paired_ratio(command, baseline, env, pairs):
    """The median over `pairs` pairs of one run of `command` against one run of `baseline`
    started right after it: pairing keeps the ratio true while the machine's speed drifts."""
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)]

    def once(argv):
        # posix_spawn (vfork) keeps the harness's own cost per run small against the program's.
        start = time.perf_counter()
        _, status = os.waitpid(os.posix_spawn(argv[0], argv, env, file_actions=actions), 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{argv} failed with {status}")
        return time.perf_counter() - start

    try:
        for _ in range(5):  # warm-up
            once(command), once(baseline)
        return statistics.median(once(command) / once(baseline) for _ in range(pairs))
    finally:
        os.close(null)


def throughput(binary, floor, floor_file, ini, clients, hits):
    env = dict(os.environ, WICKERBELL_INI=ini)
    before = stored_hits(ini, "C0")
    rate = spawn_rate(binary, "c0", clients, hits, env)
    lost = hits - (stored_hits(ini, "C0") - before)
    return rate, lost, spawn_rate(floor, floor_file, clients, hits, env)


def process_figure(command, env, figure):
    # Through /usr/bin/time, a small process: a child forked from this Python would carry
    # Python's own peak into its figure.
    result = subprocess.run(["/usr/bin/time", "-f", figure] + command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])


def peak_memory_kib(command, env):
    return process_figure(command, env, "%M")


def page_faults(command, env):
    """The fewest minor page faults of 20 runs: a start's faults are its code and data pages."""
    return min(process_figure(command, env, "%R") for _ in range(20))


def instructions(command, env, out):
    result = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + command,
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def served_pages(binary, work, seconds):
    """Requests per second for a page with the counter (SSI exec) and the same page static."""
    site = os.path.join(work, "web")
    ini = write_site(site, 1)
    www = os.path.join(site, "www")
    os.makedirs(www, exist_ok=True)
    fragment = subprocess.run([binary, "/i", "c0"], env=dict(os.environ, WICKERBELL_INI=ini),
                              capture_output=True, text=True, check=True).stdout
    with open(os.path.join(www, "counter.shtml"), "w") as page:
        page.write(f'<html><body><!--#exec cmd="{binary} c0" --></body></html>\n')
    with open(os.path.join(www, "static.html"), "w") as page:
        page.write(f"<html><body>{fragment}</body></html>\n")
    port = free_port()
    conf = os.path.join(site, "lighttpd.conf")
    with open(conf, "w") as out:
        out.write(f'server.modules = ("mod_ssi")\nserver.document-root = "{www}"\n'
                  f'server.bind = "127.0.0.1"\nserver.port = {port}\n'
                  f'server.errorlog = "{site}/error.log"\nssi.extension = (".shtml")\n'
                  f'ssi.exec = "enable"\nmimetype.assign = (".html" => "text/html")\n')
    server = subprocess.Popen(["lighttpd", "-D", "-f", conf], env=dict(os.environ, WICKERBELL_INI=ini))
    try:
        time.sleep(0.5)
        rates = {}
        for page in ("counter.shtml", "static.html"):
            result = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", f"http://127.0.0.1:{port}/{page}"],
                                    capture_output=True, text=True, check=True)
            rates[page] = float(re.search(r"Requests/sec:\s+([\d.]+)", result.stdout).group(1))
        return rates["counter.shtml"], rates["static.html"]
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=1000)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = os.path.join(os.path.abspath(args.out), "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rows = []

    # Per hit: the counter and the floor, alternated in rounds so drift hits both alike.
    one = write_site(os.path.join(work, "one"), 1)
    floor_file = os.path.join(work, "floor.dat")
    with open(floor_file, "wb") as out:
        out.write(record("C0"))
    env = dict(os.environ, WICKERBELL_INI=one)
    floors, hits = [], []
    for round_number in range(3):
        floors.append(hyperfine(f"{args.floor} {floor_file}", env, args.runs // 3, 30, os.path.join(work, "f.json")))
        hits.append(hyperfine(f"{binary} c0", env, args.runs // 3, 30, os.path.join(work, "h.json")))
    floor_ms, hit_ms = min(floors) * 1000, min(hits) * 1000
    rows.append(("floor: static C program, same I/O (median)", f"{floor_ms:.3f} ms", ""))
    rows.append(("wickerbell, one-record file (median)", f"{hit_ms:.3f} ms", f"{hit_ms / floor_ms:.2f} x floor"))
    pairs = [paired_ratio([binary, "c0"], [args.floor, floor_file], env, max(args.runs // 10, 100))
             for _ in range(3)]
    rows.append(("wickerbell / floor, paired runs (median of the pairs)", f"{statistics.median(pairs):.3f}",
                 f"rounds {', '.join(f'{p:.3f}' for p in pairs)} of {max(args.runs // 10, 100)} pairs (target <= 1.10)"))

    # Scaling: a hit on the last record.
    scaling = []
    for records in (1, 1000, 32767, 1000000):
        ini = write_site(os.path.join(work, f"n{records}"), records)
        env = dict(os.environ, WICKERBELL_INI=ini)
        cost = hyperfine(f"{binary} c{records - 1}", env, max(args.runs // 5, 50), 20, os.path.join(work, "s.json")) * 1000
        scaling.append((records, cost))
    base = scaling[0][1]
    for records, cost in scaling:
        target = " (target <= 1.5)" if records == 32767 else ""
        rows.append((f"last of {records:,} records", f"{cost:.3f} ms", f"{cost / base:.2f} x one record{target}"))
    with open(os.path.join(args.out, "scaling.dat"), "w") as out:
        for records, cost in scaling:
            out.write(f"{records} {cost:.4f} {floor_ms:.4f}\n")

    # Throughput on one counter.
    busy = write_site(os.path.join(work, "busy"), 1)
    for clients in (1, 2, 8, 32):
        rate, lost, floor_rate = throughput(binary, args.floor, floor_file, busy, clients, 2000)
        rows.append((f"{clients} parallel clients, one counter", f"{rate:,.0f} hits/s",
                     f"{lost} lost; floor {floor_rate:,.0f} runs/s ({rate / floor_rate:.2f} x)"))

    # Served by lighttpd.
    counted, static = served_pages(binary, work, 5)
    rows.append(("lighttpd page with the counter (SSI exec)", f"{counted:,.0f} req/s", f"{counted / static:.4f} x static page"))
    rows.append(("lighttpd same page, static fragment", f"{static:,.0f} req/s", ""))

    # Memory and instructions of one hit.
    env = dict(os.environ, WICKERBELL_INI=one)
    memory = peak_memory_kib([binary, "c0"], env)
    floor_memory = peak_memory_kib([args.floor, floor_file], env)
    rows.append(("peak memory of one hit (max RSS)", f"{memory} KiB", f"floor {floor_memory} KiB (target <= 2048)"))
    faults = page_faults([binary, "c0"], env)
    floor_faults = page_faults([args.floor, floor_file], env)
    rows.append(("page faults of one hit (fewest of 20)", f"{faults}",
                 f"floor {floor_faults} (target <= floor + 8)"))
    counted_ir = instructions([binary, "c0"], env, os.path.join(work, "callgrind.hit"))
    floor_ir = instructions([args.floor, floor_file], env, os.path.join(work, "callgrind.floor"))
    rows.append(("instructions of one hit (callgrind)", f"{counted_ir:,}",
                 f"floor {floor_ir:,} ({counted_ir / floor_ir:.3f} x)"))

    width = max(len(row[0]) for row in rows)
    lines = [f"| {'figure'.ljust(width)} | value | compared |", f"|{'-' * (width + 2)}|---|---|"]
    lines += [f"| {name.ljust(width)} | {value} | {note} |" for name, value, note in rows]
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(args.out, "results.md"), "w") as out:
        out.write(table + "\n")


if __name__ == "__main__":
    sys.exit(main())
