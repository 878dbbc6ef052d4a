"""What the visitor filter costs: RepeatMinutes on against off, in one run.

Run through bench/visitors.sh, which builds what it needs.
- wickerbell.cgi, once per view: instructions of one view (callgrind, stable under load) and the
  median time of alternated runs, each view by a new visitor so that every one is looked up
  and recorded in the shared table.
- wickerbell-fcgi behind nginx, wrk with 32 connections, each request from a random visitor
  (X-Forwarded-For from a trusted nginx): the rate with the filter off, on, and on with the
  table full (after more distinct visitors than it holds).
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
from bench import free_port, record  # noqa: E402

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


def write_settings(folder, name, extra):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write(f"[Wickerbell]\nDataPath={folder}/data\nGIFPath=/digits\n{extra}")
    return path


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
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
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
        out.write(f"""daemon off;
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
    scgi_temp_path {folder}/tmp/scgi;{blocks}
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


def responder_rows(args, folder, off, on, rows):
    """Both responders behind one nginx; wrk runs alternate between them, three rounds."""
    script = os.path.join(folder, "visitor.lua")
    with open(script, "w") as out:
        out.write(WRK_SCRIPT)
    responders = [start_responder(args, folder, ini, name) for ini, name in ((off, "off"),
                                                                               (on, "on"))]
    ports = [free_port(), free_port()]
    nginx = subprocess.Popen(["nginx", "-c", nginx_conf(folder, zip(ports, [r[1] for r in
                                                                            responders]))],
                             start_new_session=True)
    try:
        time.sleep(0.5)
        if nginx.poll() is not None:
            raise RuntimeError("nginx did not start")
        rates = {0: [], 1: []}
        served = 0
        for _ in range(3):
            for which in (0, 1):
                rate, done, bad = wrk(f"http://127.0.0.1:{ports[which]}/?/t+home", args.seconds,
                                      script)
                if bad:
                    raise RuntimeError(f"{bad} answers were not 200")
                rates[which].append(rate)
                served += done if which == 1 else 0
        off_rate, on_rate = statistics.median(rates[0]), statistics.median(rates[1])
        rows.append(("wickerbell-fcgi, filter off (median of 3)", f"{off_rate:,.0f} req/s", ""))
        rows.append(("wickerbell-fcgi, RepeatMinutes on (median of 3)", f"{on_rate:,.0f} req/s",
                     f"{off_rate / on_rate:.3f} x the time per request (target <= 1.1)"))
        while served < 2 * TABLE_ENTRIES:
            served += wrk(f"http://127.0.0.1:{ports[1]}/?/t+home", args.seconds, script)[1]
        full = wrk(f"http://127.0.0.1:{ports[1]}/?/t+home", args.seconds, script)[0]
        rows.append((f"wickerbell-fcgi, RepeatMinutes on, table full ({served:,} visitors)",
                     f"{full:,.0f} req/s", f"{off_rate / full:.3f} x the time per request"))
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
    off = write_settings(folder, "off.INI", "")
    on = write_settings(folder, "on.INI", f"RepeatMinutes=30\nTrustProxies=127.0.0.1\n"
                                          f"VisitorTableFolder={table}/\n")
    cgi = os.path.join(args.bin, "wickerbell.cgi")
    rows = []
    try:
        ir_off = instructions([cgi], cgi_env(off, 1))
        instructions([cgi], cgi_env(on, 2))  # the first run makes the table file
        ir_on = instructions([cgi], cgi_env(on, 3))
        rows.append(("wickerbell.cgi, filter off: instructions", f"{ir_off:,}", ""))
        rows.append(("wickerbell.cgi, RepeatMinutes on: instructions", f"{ir_on:,}",
                     f"{ir_on / ir_off:.3f} x off (target <= 1.1)"))
        medians = cgi_times(cgi, [off, on], args.runs)
        rows.append(("wickerbell.cgi, filter off: median run", f"{medians[off] * 1e3:.3f} ms", ""))
        rows.append(("wickerbell.cgi, RepeatMinutes on: median run",
                     f"{medians[on] * 1e3:.3f} ms",
                     f"{medians[on] / medians[off]:.3f} x off (target <= 1.1)"))
        responder_rows(args, folder, off, on, rows)
    finally:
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
