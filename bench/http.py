"""wickerbell-http against its floors, with nginx's static file as the reference, in one run.

Run through bench/http.sh, which builds what it needs. The floors (bench/http_floor.c) are
libmicrohttpd set up as wickerbell-http sets it up, doing per request only a counted hit's
durable work: on the data file the open, the lock, the read and write of one record, the unlock
and the close; on Redis the hit script wickerbell-http runs, with the very arguments it sends
(seen through MONITOR). Every server answers the same bytes (checked before the rounds): the
JSON of one counter, whose count is the only part that changes. The servers take turns in
rounds of wrk (32 connections), those compared with each other back to back, each round in
another order, and each ratio is the median of the rounds' own ratios, since the machine's drift
from one stretch to the next is as large as the differences measured. Lost hits: answers of 200 that the store does not hold.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench import hits_in, nginx_conf_head, record  # noqa: E402

CONNECTIONS = 32
THREADS = 2
QUERY = "/home.json"
# Headers whose value changes from one answer to the next.
OWN_HEADERS = {"date", "content-length"}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(port, path):
    """The whole answer to one HTTP/1.1 request on a connection left open (so an answer that
    closes it says so in its headers), or None while nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            connection.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = connection.recv(65536)
                if not chunk:
                    return answer
                answer += chunk
            length = re.search(rb"\r\ncontent-length: *(\d+)", answer, re.IGNORECASE)
            body_at = answer.index(b"\r\n\r\n") + 4
            while length and len(answer) < body_at + int(length.group(1)):
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answer += chunk
            return answer
    except OSError:
        return None


def wait_for(port, path, process=None):
    for _ in range(400):
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"the server for port {port} exited with {process.returncode}")
        answer = fetch(port, path)
        if answer and answer.startswith(b"HTTP/1."):
            return answer
        time.sleep(0.05)
    raise RuntimeError(f"nothing answers on port {port}")


def split_answer(answer):
    head, body = answer.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], [h for h in headers if h[0].lower() not in OWN_HEADERS], body


def same_answer(ours, floors):
    """Whether two answers are the same bytes but for the count and the headers MHD writes."""
    def shape(answer):
        status, headers, body = split_answer(answer)
        return status, sorted(headers), re.sub(rb"\d+", b"N", body, count=1)
    return shape(ours) == shape(floors)


def milliseconds(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, seconds):
    """Requests per second, completed requests, non-2xx answers, socket errors and the 99th
    percentile of the latency in ms."""
    text = subprocess.run(["wrk", "--latency", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d",
                           f"{seconds}s", url], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    done = int(re.search(r"(\d+) requests in", text).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors = re.search(r"Socket errors: (.*)", text)
    p99 = milliseconds(*re.search(r"\s99%\s+([\d.]+)(us|ms|s)", text).groups())
    return rate, done, int(bad.group(1)) if bad else 0, errors.group(1) if errors else "", p99


def processor_seconds(pid):
    """The user and system time a process has used so far, all its threads together."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def nginx_conf(folder, port_static, port_fcgi, fcgi_socket):
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as out:
        out.write(nginx_conf_head(folder) + f"""
    server {{
        listen 127.0.0.1:{port_static};
        root {folder}/www;
        location / {{ default_type application/json; }}
    }}
    server {{
        listen 127.0.0.1:{port_fcgi};
        location / {{
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param PATH_INFO $uri;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param HTTP_USER_AGENT $http_user_agent;
            # libfcgi closes the connection after each request: no keep_conn.
            fastcgi_pass unix:{fcgi_socket};
        }}
    }}
}}
""")
    return conf


class Servers:
    """The processes this run started, each stopped by its pid at the end."""

    def __init__(self):
        self.processes = []

    def start(self, command, env=None, group=False):
        process = subprocess.Popen(command, env=env, start_new_session=group)
        self.processes.append((process, group))
        return process

    def stop(self):
        for process, group in reversed(self.processes):
            if process.poll() is None:
                if group:
                    os.killpg(process.pid, signal.SIGTERM)  # nginx and its workers
                else:
                    process.send_signal(signal.SIGTERM)
                process.wait()


def redis_hit_arguments(redis_port, http_port):
    """The arguments of the EVALSHA wickerbell-http sends for one hit, as MONITOR shows them."""
    watch = subprocess.Popen(["redis-cli", "-p", str(redis_port), "monitor"],
                             stdout=subprocess.PIPE, text=True)
    try:
        if watch.stdout.readline().strip() != "OK":
            raise RuntimeError("redis-cli monitor did not start")
        fetch(http_port, QUERY)
        for line in watch.stdout:
            words = re.findall(r'"((?:[^"\\]|\\.)*)"', line)
            if words and words[0].upper() == "EVALSHA":
                return words[2:]
    finally:
        watch.kill()
        watch.wait()
    raise RuntimeError("no EVALSHA seen")


def floor_command(floor, port, store, ours, script_arguments):
    """The floor's command line answering what `ours` (a captured answer) holds."""
    _, headers, body = split_answer(ours)
    count = re.search(rb"\d+", body)
    command = [floor, str(port), str(THREADS)] + store
    for name, value in headers:
        command += ["--header", name, value]
    command += ["--before", body[:count.start()].decode(), "--after", body[count.end():].decode()]
    return command + (["--"] + script_arguments if script_arguments else [])


def rounds(groups, rounds_wanted, seconds, urls, counted, pids):
    """Each server's wrk results over the rounds. A group holds servers compared with each other,
    run back to back so that the machine's drift falls on them alike; each round turns the order
    of the groups by one and reverses the order within each group."""
    results = {name: [] for group in groups for name in group}
    for number in range(rounds_wanted):
        shift = number % len(groups)
        for group in groups[shift:] + groups[:shift]:
            for name in (group if number % 2 == 0 else group[::-1]):
                before = counted[name]() if name in counted else None
                used = processor_seconds(pids[name]) if name in pids else None
                rate, done, bad, errors, p99 = wrk(urls[name], seconds)
                lost = None if before is None else max(0, done - bad - (counted[name]() - before))
                if used is not None:  # the server's own processor time a request, in µs
                    used = (processor_seconds(pids[name]) - used) / done * 1e6
                results[name].append((rate, done, bad, lost, errors, p99, used))
    return results


def figures_table(results, order, pids):
    """The table of the rounds' medians, with each figure compared where it has a yardstick."""
    def ratio(name, against, target=""):
        each = [a[0] / b[0] for a, b in zip(results[name], results[against])]
        text = (f"{statistics.median(each):.2f} x {against}{target} (rounds: "
                + ", ".join(f"{one:.2f}" for one in each) + ")")
        if name in pids and against in pids:  # the load moves this less than the rate
            each = [b[6] / a[6] for a, b in zip(results[name], results[against])]
            text += f", by processor time {statistics.median(each):.2f}"
        return text

    compared = {
        "wickerbell-http": ratio("wickerbell-http", "floor, data file", ", target >= 0.9") + "; "
                           + ratio("wickerbell-http", "nginx, static file"),
        "wickerbell-http, days kept": ratio("wickerbell-http, days kept", "floor, data file")
                                      + " (the floor keeps no day)",
        "wickerbell-http on Redis": ratio("wickerbell-http on Redis", "floor, Redis",
                                          ", target >= 0.9"),
        "nginx + wickerbell-fcgi": ratio("nginx + wickerbell-fcgi", "wickerbell-http"),
    }
    lines = ["| server | requests/s | p99 | processor time a request | non-2xx | lost hits "
             "| compared |", "|---|---|---|---|---|---|---|"]
    for name in order:
        runs = results[name]
        rate = statistics.median(run[0] for run in runs)
        p99 = statistics.median(run[5] for run in runs)
        bad = sum(run[2] for run in runs)
        lost = "" if runs[0][3] is None else sum(run[3] for run in runs)
        errors = "; ".join(run[4] for run in runs if run[4])
        used = "" if runs[0][6] is None else f"{statistics.median(run[6] for run in runs):.1f} µs"
        lines.append(f"| {name} | {rate:,.0f} | {p99:.2f} ms | {used} | {bad} | {lost} | "
                     f"{compared.get(name, '')}{' ' + errors if errors else ''} |")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--script", required=True, help="store/scripts/hit.lua")
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--long", type=int, default=1000000,
                        help="requests of the memory run; 0 for none")
    parser.add_argument("--long-seconds", type=int, default=240)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="wickerbell-http-bench-")
    os.chmod(folder, 0o755)  # nginx's workers run as another user
    servers = Servers()
    try:
        redis_port = free_port()
        servers.start(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save",
                       "", "--appendonly", "no", "--dir", folder, "--logfile",
                       os.path.join(folder, "redis.log")])

        def site(name, store_line, history):
            data = os.path.join(folder, name)
            os.makedirs(data)
            with open(os.path.join(data, "counter.dat"), "wb") as out:
                out.write(record("HOME", 1000000))
            ini = os.path.join(folder, f"{name}.INI")
            with open(ini, "w") as out:
                out.write(f"[Wickerbell]\n{store_line or f'DataPath={data}'}\nGIFPath=/digits\n"
                          + ("" if history else "History=off\n"))
            return ini, data

        # A counted hit alone (History=off) against the floors; the days kept as shipped beside.
        plain, plain_data = site("plain", "", False)
        days, _ = site("days", "", True)
        on_redis, _ = site("redis", f"Store=redis://127.0.0.1:{redis_port}", False)
        _, floor_data = site("floor", "", False)  # the floor reads counter.dat alone
        for _ in range(200):
            if subprocess.run(["redis-cli", "-p", str(redis_port), "ping"], capture_output=True,
                              text=True).stdout.strip() == "PONG":
                break
            time.sleep(0.05)
        subprocess.run([os.path.join(args.bin, "wickerbell-admin"), "set", "home", "1000000"],
                       env=dict(os.environ, WICKERBELL_INI=on_redis), check=True,
                       stdout=subprocess.DEVNULL)

        ports, pids = {}, {}

        def http(name, ini):
            ports[name] = free_port()
            process = servers.start([os.path.join(args.bin, "wickerbell-http"), "--listen",
                                     f"127.0.0.1:{ports[name]}", "--threads", str(THREADS)],
                                    env=dict(os.environ, WICKERBELL_INI=ini))
            pids[name] = process.pid
            return wait_for(ports[name], "/healthz", process) and fetch(ports[name], QUERY)

        answers = {"wickerbell-http": http("wickerbell-http", plain),
                   "wickerbell-http, days kept": http("wickerbell-http, days kept", days),
                   "wickerbell-http on Redis": http("wickerbell-http on Redis", on_redis)}
        hit_arguments = redis_hit_arguments(redis_port, ports["wickerbell-http on Redis"])
        counter_key = hit_arguments[1]

        def floor(name, store, ours, script_arguments=None):
            ports[name] = free_port()
            process = servers.start(floor_command(args.floor, ports[name], store, ours,
                                                  script_arguments))
            pids[name] = process.pid
            wait_for(ports[name], "/healthz", process)
            answers[name] = fetch(ports[name], QUERY)

        floor("floor, data file", ["file", os.path.join(floor_data, "counter.dat")],
              answers["wickerbell-http"])
        floor("floor, Redis", ["redis", "127.0.0.1", str(redis_port), args.script],
              answers["wickerbell-http on Redis"], hit_arguments)
        for ours, theirs in (("wickerbell-http", "floor, data file"),
                             ("wickerbell-http on Redis", "floor, Redis")):
            if not same_answer(answers[ours], answers[theirs]):
                raise RuntimeError(f"{theirs} answers otherwise than {ours}:\n"
                                   f"{answers[ours]!r}\n{answers[theirs]!r}")

        # nginx: the same body as a static file, and in front of wickerbell-fcgi.
        fcgi_socket = os.path.join(folder, "fcgi.sock")
        servers.start([os.path.join(args.bin, "wickerbell-fcgi"), "--listen",
                       f"unix:{fcgi_socket}", "--threads", "4"],
                      env=dict(os.environ, WICKERBELL_INI=plain))
        www = os.path.join(folder, "www")
        os.makedirs(www)
        with open(os.path.join(www, "home.json"), "wb") as out:
            out.write(split_answer(answers["wickerbell-http"])[2])
        os.chmod(www, 0o755)
        os.chmod(os.path.join(www, "home.json"), 0o644)
        for _ in range(200):
            if os.path.exists(fcgi_socket):
                break
            time.sleep(0.05)
        os.chmod(fcgi_socket, 0o777)  # for nginx's workers
        ports["nginx, static file"], ports["nginx + wickerbell-fcgi"] = free_port(), free_port()
        servers.start(["nginx", "-c", nginx_conf(folder, ports["nginx, static file"],
                                                 ports["nginx + wickerbell-fcgi"], fcgi_socket)],
                      group=True)
        wait_for(ports["nginx, static file"], QUERY)
        wait_for(ports["nginx + wickerbell-fcgi"], QUERY)

        def on_file(data):
            return lambda: hits_in(os.path.join(data, "counter.dat"), "HOME")

        def on_redis_count():
            return int(subprocess.run(["redis-cli", "-p", str(redis_port), "hget", counter_key,
                                       "hits"], capture_output=True, text=True,
                                      check=True).stdout)

        counted = {"wickerbell-http": on_file(plain_data),
                   "wickerbell-http, days kept": on_file(os.path.join(folder, "days")),
                   "wickerbell-http on Redis": on_redis_count,
                   "floor, data file": on_file(floor_data),
                   "floor, Redis": on_redis_count,
                   "nginx + wickerbell-fcgi": on_file(plain_data)}
        groups = [["floor, data file", "wickerbell-http", "wickerbell-http, days kept",
                   "nginx, static file"],
                  ["floor, Redis", "wickerbell-http on Redis"],
                  ["nginx + wickerbell-fcgi"]]
        order = [name for group in groups for name in group]
        results = rounds(groups, args.rounds, args.seconds,
                         {name: f"http://127.0.0.1:{ports[name]}{QUERY}" for name in order}, counted,
                         pids)

        lines = figures_table(results, order, pids)
        lines.append(f"\n`GET {QUERY}` ({len(split_answer(answers['wickerbell-http'])[2])} bytes of"
                     f" JSON); wrk -c {CONNECTIONS} -t {THREADS}, {args.rounds} rounds of "
                     f"{args.seconds} s; rates, p99 and the server's own processor time a request "
                     "(user and system, from /proc) are the medians of the rounds, ratios the "
                     "medians of the rounds' own ratios (by processor time: the floor's time over "
                     "the counter's, so that 1 is as cheap as the floor and less is dearer).")

        if args.long > 0:
            lines += long_run(pids["wickerbell-http"], ports["wickerbell-http"], args.long,
                              args.long_seconds, counted["wickerbell-http"])
        text = "\n".join(lines)
        print(text)
        with open(os.path.join(args.out, "http.md"), "w") as out:
            out.write(text + "\n")
    finally:
        servers.stop()
        shutil.rmtree(folder, ignore_errors=True)


def long_run(pid, port, wanted, seconds, counted):
    """wickerbell-http's resident memory as the data file's count passes each mark."""
    start_hits = counted()
    start_rss = rss_kib(pid)
    load = subprocess.Popen(["wrk", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d",
                             f"{seconds}s", f"http://127.0.0.1:{port}{QUERY}"],
                            stdout=subprocess.DEVNULL)
    marks = [m for m in (100000, 250000, 500000, 1000000, 2000000) if m <= wanted]
    samples = [(0, start_rss)]
    peak = start_rss
    began = time.time()
    while marks and load.poll() is None:
        time.sleep(0.2)
        served = counted() - start_hits
        rss = rss_kib(pid)
        peak = max(peak, rss)
        while marks and served >= marks[0]:
            samples.append((served, rss))
            marks.pop(0)
    load.send_signal(signal.SIGINT)
    load.wait()
    lines = ["\n| requests served | wickerbell-http resident memory |", "|---|---|"]
    lines += [f"| {served:,} | {rss:,} KiB |" for served, rss in samples]
    lines.append(f"\nPeak {peak:,} KiB over {time.time() - began:.0f} s"
                 + ("" if not marks else f"; the run ended before {marks[0]:,} requests") + ".")
    return lines


if __name__ == "__main__":
    main()
