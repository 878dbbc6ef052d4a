"""wickerbell-admin on a live site: time, peak memory and the longest wait of a hit.

For each size and command: the command's wall time and peak resident memory (through
/usr/bin/time, so Python's own memory is not in the figure; import runs twice, with 1,000 rows
and with a row for every counter, the case that needs the most memory; then the days of 1,000
counters are imported, one counter's days shown and every counter's days exported), and the
longest a hit took among hits started one after another while the command ran, against the
longest of as many hits with nothing else running (the baseline, same run). Run through
bench/run.sh or:

    python3 bench/admin_bench.py --bin build --out build/bench
"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench import write_site  # noqa: E402


def hit_waits(binary, env, stop):
    """Durations of hits run back to back until `stop` is set."""
    waits = []
    while not stop.is_set():
        start = time.perf_counter()
        subprocess.run([binary, "/t", "c0"], env=env, stdout=subprocess.DEVNULL, check=True)
        waits.append(time.perf_counter() - start)
    return waits


def lock_waits(data, stop):
    """How long taking the data file's exclusive lock takes, as a hit takes it, again and again
    until `stop` is set: the wait a hit has behind the admin tool, without process start noise."""
    waits = []
    while not stop.is_set():
        with open(data, "rb+") as file:
            start = time.perf_counter()
            fcntl.lockf(file, fcntl.LOCK_EX)
            waits.append(time.perf_counter() - start)
            fcntl.lockf(file, fcntl.LOCK_UN)
        time.sleep(0.0005)
    return waits


def measure(admin, counter, env, data, words):
    stop = threading.Event()
    waits = []
    locks = []
    hitter = threading.Thread(target=lambda: waits.extend(hit_waits(counter, env, stop)))
    locker = threading.Thread(target=lambda: locks.extend(lock_waits(data, stop)))
    hitter.start()
    locker.start()
    time.sleep(0.05)
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", admin, "--data", data] + words, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    stop.set()
    hitter.join()
    locker.join()
    if result.returncode not in (0, 1):
        raise RuntimeError(f"{words}: {result.stderr}")
    memory = int(result.stderr.strip().splitlines()[-1])
    return seconds, memory, max(waits), len(waits), max(locks), len(locks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder with wickerbell and wickerbell-admin")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    admin = os.path.abspath(os.path.join(args.bin, "wickerbell-admin"))
    counter = os.path.abspath(os.path.join(args.bin, "wickerbell"))
    work = os.path.join(os.path.abspath(args.out), "admin-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rows = []
    for records in (32767, 1000000):
        ini = write_site(os.path.join(work, f"n{records}"), records)
        env = dict(os.environ, WICKERBELL_INI=ini)
        data = os.path.join(os.path.dirname(ini), "data", "counter.dat")
        csv = os.path.join(work, f"rows{records}.csv")
        with open(csv, "w") as out:
            out.write("name,hits,since\n")
            for i in range(1000):
                out.write(f"c{(i * 7919) % records},{i}\n")
        every = os.path.join(work, f"every{records}.csv")
        with open(every, "w") as out:
            out.write("name,hits,since\n")
            out.writelines(f"c{i},{i},07-04-1998\n" for i in range(records))
        csv_mib = os.path.getsize(every) / (1 << 20)
        # Days for 1,000 counters spread over the file, far from any real today.
        days = os.path.join(work, f"days{records}.csv")
        with open(days, "w") as out:
            out.write("name,date,views\n")
            for i in range(1000):
                out.write(f"c{(i * 7919) % records},2061-03-{1 + i % 28:02d},{i + 1}\n")
        # Baseline: as many hits with nothing else running.
        stop = threading.Event()
        timer = threading.Timer(1.0, stop.set)
        timer.start()
        baseline = max(hit_waits(counter, env, stop))
        size_mib = os.path.getsize(data) / (1 << 20)
        for label, words in (("list", ["list"]), ("check", ["check"]),
                             ("set", ["set", f"c{records - 1}", "5"]), ("import", ["import", csv]),
                             (f"import every counter (CSV {csv_mib:.1f} MiB)", ["import", every]),
                             ("import --history", ["import", "--history", days]),
                             ("history", ["history", f"c{records - 1}", "--csv"]),
                             ("export --history", ["export", "--history"]),
                             ("repair", ["repair"])):
            if words == ["repair"]:
                with open(data, "ab") as out:
                    out.write(b"torn")  # a torn tail, for repair to cut off
            seconds, memory, longest, hits, lock, locks = measure(admin, counter, env, data, words)
            rows.append((f"{records:,}", label, f"{seconds * 1000:.0f} ms",
                         f"{memory / 1024:.1f} MiB (file {size_mib:.1f} MiB)",
                         f"{lock * 1000:.2f} ms over {locks} tries",
                         f"{longest * 1000:.1f} ms over {hits} hits",
                         f"{baseline * 1000:.1f} ms"))
    lines = ["| records | command | time | peak memory | longest lock wait while it ran "
             "| longest hit while it ran | longest hit, idle |",
             "|---|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(args.out, "admin-results.md"), "w") as out:
        out.write(table + "\n")


if __name__ == "__main__":
    sys.exit(main())
