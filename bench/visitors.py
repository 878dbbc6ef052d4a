"""What the visitor filter costs: RepeatMinutes on against off, in one run, on the data file
(the table in a tmpfs file or in memory) and on Redis (the table in Redis).

Run through bench/visitors.sh, which builds what it needs and starts nothing else; this script
starts its own redis-server (no persistence, a free loopback port) and stops it by its pid.
- wickerbell.cgi, once per view: instructions of one view (callgrind, stable under load) and the
  median time of alternated runs (all four sites take turns), each view by a new visitor so
  that every one is looked up and recorded in the table.
- wickerbell-fcgi behind nginx, wrk with 32 connections, each request from a random visitor
  (X-Forwarded-For from a trusted nginx): the rate with the filter off and on, on either store,
  wrk runs alternating between the four; then the memory table once full (after more distinct
  visitors than it holds), and what the marks cost Redis in memory.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench import free_port, nginx_conf_head, record  # noqa: E402

CONNECTIONS = 32
TABLE_ENTRIES = 131072  # visitors/recent_visitors.h: 16,384 buckets of 8

WRK_SCRIPT = """
local next_id = 1
setup = function(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end
init = function(args)
  math.randomseed(os.time() * 100 + id)
end
request = function()
  local address = math.random(1, 223) .. "." .. math.random(0, 255) .. "." ..
                  math.random(0, 255) .. "." .. math.random(1, 254)
  wrk.headers["X-Forwarded-For"] = address
  wrk.headers["User-Agent"] = "Mozilla/5.0 (bench)"
  return wrk.format(nil, nil)
end
"""


def write_settings(folder, name, extra, store=None):
    path = os.path.join(folder, name)
    where = f"Store={store}\nKeyPrefix=bench:\n" if store else f"DataPath={folder}/data\n"
    with open(path, "w") as out:
        out.write(f"[Wickerbell]\n{where}GIFPath=/digits\n{extra}")
    return path


def start_redis(folder):
    port = free_port()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--dir", folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    for _ in range(100):
        if redis_cli(port, "PING") == "PONG":
            return server, port
        time.sleep(0.05)
    raise RuntimeError("redis-server did not start")


def allocated(port):
    """What redis-server has allocated, in bytes (MEMORY STATS' total.allocated)."""
    stats = redis_cli(port, "MEMORY", "STATS").split("\n")
    return int(stats[stats.index("total.allocated") + 1])


def redis_cli(port, *command):
    result = subprocess.run(["redis-cli", "-p", str(port), *command], capture_output=True,
                            text=True)
    return result.stdout.strip()


def instructions(command, env):
    out = tempfile.mktemp(prefix="callgrind.")
    result = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] +
                            command, env=env, capture_output=True, text=True)
    os.unlink(out)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def cgi_env(ini, visitor):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "WICKERBELL_INI": ini,
            "REQUEST_METHOD": "GET", "QUERY_STRING": "/t+home",
            "REMOTE_ADDR": f"10.{visitor // 65536 % 256}.{visitor // 256 % 256}.{visitor % 256}",
            "HTTP_USER_AGENT": "Mozilla/5.0 (bench)"}


def cgi_times(binary, inis, runs):
    """Median wall time of one run per settings file, alternated so drift hits all alike."""
    times = {ini: [] for ini in inis}
    visitor = 0
    for _ in range(runs):
        for ini in inis:
            visitor += 1
            start = time.perf_counter()
            subprocess.run([binary], env=cgi_env(ini, visitor), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            times[ini].append(time.perf_counter() - start)
    return {ini: statistics.median(values) for ini, values in times.items()}


def nginx_conf(folder, servers):
    """One nginx with a server block per (port, socket) pair."""
    conf = os.path.join(folder, "nginx.conf")
    blocks = "".join(f"""
    server {{
        listen 127.0.0.1:{port};
        location / {{
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param HTTP_USER_AGENT $http_user_agent;
            fastcgi_param HTTP_X_FORWARDED_FOR $http_x_forwarded_for;
            fastcgi_pass unix:{socket_path};
        }}
    }}""" for port, socket_path in servers)
    with open(conf, "w") as out:
        out.write(nginx_conf_head(folder) + f"""{blocks}
}}
""")
    return conf


def wrk(url, seconds, script):
    result = subprocess.run(["wrk", "-t", "2", "-c", str(CONNECTIONS), "-d", f"{seconds}s", "-s",
                             script, url], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"wrk failed: {result.stdout} {result.stderr}")
    text = result.stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    done = int(re.search(r"(\d+) requests in", text).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return rate, done, int(bad.group(1)) if bad else 0


def start_responder(args, folder, ini, name):
    socket_path = os.path.join(folder, f"fcgi-{name}.sock")
    responder = subprocess.Popen([os.path.join(args.bin, "wickerbell-fcgi"), "--listen",
                                  f"unix:{socket_path}", "--threads", "4"],
                                 env=dict(os.environ, WICKERBELL_INI=ini),
                                 stderr=subprocess.DEVNULL, start_new_session=True)
    for _ in range(100):
        if os.path.exists(socket_path):
            break
        time.sleep(0.05)
    os.chmod(socket_path, 0o777)  # for nginx's workers
    return responder, socket_path


def responder_rows(args, folder, sites, full_site, rows):
    """Every responder behind one nginx; wrk runs alternate between them, three rounds. `sites`:
    (label, settings file, labels to compare it with) in the order they take turns."""
    script = os.path.join(folder, "visitor.lua")
    with open(script, "w") as out:
        out.write(WRK_SCRIPT)
    responders = [start_responder(args, folder, ini, str(i)) for i, (_, ini, _) in
                  enumerate(sites)]
    ports = [free_port() for _ in sites]
    nginx = subprocess.Popen(["nginx", "-c", nginx_conf(folder, zip(ports, [r[1] for r in
                                                                            responders]))],
                             start_new_session=True)
    try:
        time.sleep(0.5)
        if nginx.poll() is not None:
            raise RuntimeError("nginx did not start")
        rates = {label: [] for label, _, _ in sites}
        served = 0
        for _ in range(3):
            for which, (label, _, _) in enumerate(sites):
                rate, done, bad = wrk(f"http://127.0.0.1:{ports[which]}/?/t+home", args.seconds,
                                      script)
                if bad:
                    raise RuntimeError(f"{label}: {bad} answers were not 200")
                rates[label].append(rate)
                served += done if label == full_site else 0
        medians = {label: statistics.median(values) for label, values in rates.items()}
        for label, _, baselines in sites:
            compared = ", ".join(f"{medians[baseline] / medians[label]:.3f} x the time per "
                                 f"request of {baseline}" for baseline in baselines)
            rows.append((f"wickerbell-fcgi, {label} (median of 3)", f"{medians[label]:,.0f} req/s",
                         compared))
        full = [i for i, (label, _, _) in enumerate(sites) if label == full_site][0]
        while served < 2 * TABLE_ENTRIES:
            served += wrk(f"http://127.0.0.1:{ports[full]}/?/t+home", args.seconds, script)[1]
        rate = wrk(f"http://127.0.0.1:{ports[full]}/?/t+home", args.seconds, script)[0]
        baseline = sites[full][2][0]
        rows.append((f"wickerbell-fcgi, {full_site}, table full ({served:,} visitors)",
                     f"{rate:,.0f} req/s",
                     f"{medians[baseline] / rate:.3f} x the time per request of {baseline}"))
    finally:
        os.killpg(nginx.pid, signal.SIGTERM)
        nginx.wait()
        for responder, _ in responders:
            responder.send_signal(signal.SIGTERM)
            responder.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="wickerbell-visitors-")
    table = tempfile.mkdtemp(prefix="wickerbell-bench-", dir="/dev/shm")
    os.chmod(folder, 0o755)  # nginx's workers run as another user
    os.makedirs(os.path.join(folder, "data"))
    with open(os.path.join(folder, "data", "counter.dat"), "wb") as out:
        out.write(record("HOME", 1))
    redis, port = start_redis(folder)
    store = f"redis://127.0.0.1:{port}"
    filtering = "RepeatMinutes=30\nTrustProxies=127.0.0.1\n"
    off = write_settings(folder, "off.INI", "")
    on = write_settings(folder, "on.INI", f"{filtering}VisitorTableFolder={table}/\n")
    redis_off = write_settings(folder, "redis-off.INI", "", store)
    redis_on = write_settings(folder, "redis-on.INI", filtering, store)
    # The web creates no counter: the Redis site's is made by a command-line run.
    subprocess.run([os.path.join(args.bin, "wickerbell"), "/s", "home"],
                   env=dict(os.environ, WICKERBELL_INI=redis_off), check=True,
                   stdout=subprocess.DEVNULL)
    cgi = os.path.join(args.bin, "wickerbell.cgi")
    rows = []
    try:
        ir_off = instructions([cgi], cgi_env(off, 1))
        instructions([cgi], cgi_env(on, 2))  # the first run makes the table file
        ir_on = instructions([cgi], cgi_env(on, 3))
        ir_redis_off = instructions([cgi], cgi_env(redis_off, 4))
        # The first run on a fresh Redis loads the visitor scripts (NOSCRIPT, then EVAL).
        instructions([cgi], cgi_env(redis_on, 5))
        ir_redis_on = instructions([cgi], cgi_env(redis_on, 6))
        rows.append(("wickerbell.cgi, data file, filter off: instructions", f"{ir_off:,}", ""))
        rows.append(("wickerbell.cgi, data file, RepeatMinutes on (tmpfs table): instructions",
                     f"{ir_on:,}", f"{ir_on / ir_off:.3f} x off (target <= 1.1)"))
        rows.append(("wickerbell.cgi, Redis, filter off: instructions", f"{ir_redis_off:,}", ""))
        rows.append(("wickerbell.cgi, Redis, RepeatMinutes on (Redis table): instructions",
                     f"{ir_redis_on:,}", f"{ir_redis_on / ir_redis_off:.3f} x off"))
        medians = cgi_times(cgi, [off, on, redis_off, redis_on], args.runs)
        rows.append(("wickerbell.cgi, data file, filter off: median run",
                     f"{medians[off] * 1e3:.3f} ms", ""))
        rows.append(("wickerbell.cgi, data file, RepeatMinutes on (tmpfs table): median run",
                     f"{medians[on] * 1e3:.3f} ms",
                     f"{medians[on] / medians[off]:.3f} x off (target <= 1.1)"))
        rows.append(("wickerbell.cgi, Redis, filter off: median run",
                     f"{medians[redis_off] * 1e3:.3f} ms",
                     f"{medians[redis_off] / medians[off]:.3f} x data file off"))
        rows.append(("wickerbell.cgi, Redis, RepeatMinutes on (Redis table): median run",
                     f"{medians[redis_on] * 1e3:.3f} ms",
                     f"{medians[redis_on] / medians[redis_off]:.3f} x Redis off, "
                     f"{medians[redis_on] / medians[on]:.3f} x the tmpfs table"))
        marks_before = int(redis_cli(port, "DBSIZE"))
        memory_before = allocated(port)
        memory_on = "data file, RepeatMinutes on (memory table)"
        responder_rows(args, folder, [("data file, filter off", off, []),
                                      (memory_on, on, ["data file, filter off"]),
                                      ("Redis, filter off", redis_off, []),
                                      ("Redis, RepeatMinutes on (Redis table)", redis_on,
                                       ["Redis, filter off", memory_on])],
                       memory_on, rows)
        marks = int(redis_cli(port, "DBSIZE")) - marks_before
        memory = allocated(port) - memory_before
        some_mark = redis_cli(port, "--scan", "--pattern", "bench:v:*").split("\n")[0]
        rows.append(("Redis memory of the marks the responder runs left",
                     f"{memory / 2**20:,.1f} MiB for {marks:,} marks",
                     f"{memory / max(marks, 1):.0f} bytes a mark (MEMORY USAGE of one: "
                     f"{redis_cli(port, 'MEMORY', 'USAGE', some_mark)})"))
    finally:
        redis.terminate()
        redis.wait()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(table, ignore_errors=True)
    lines = ["| figure | value | compared |", "|---|---|---|"]
    lines += [f"| {a} | {b} | {c} |" for a, b, c in rows]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "visitors.md"), "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
