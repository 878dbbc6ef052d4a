"""wickerbell-http against nginx (static file, and in front of wickerbell-fcgi), in one run.

Run through bench/http.sh, which builds what it needs. Every server gets the same wrk load
(32 connections) for the same time, one after the other; ratios are taken within the run.
Lost hits: answers of 200 that wrk counted but the data file does not hold.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench import record, stored_hits  # noqa: E402

CONNECTIONS = 32


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(port, path="/"):
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as connection:
                connection.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                if connection.recv(12).startswith(b"HTTP/1."):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"nothing answers on port {port}")


def milliseconds(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, seconds, threads=2):
    """Requests per second, completed requests, non-2xx answers, socket errors and the 99th
    percentile of the latency in ms."""
    text = subprocess.run(["wrk", "--latency", "-t", str(threads), "-c", str(CONNECTIONS), "-d",
                           f"{seconds}s", url], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    done = int(re.search(r"(\d+) requests in", text).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors = re.search(r"Socket errors: (.*)", text)
    p99 = milliseconds(*re.search(r"\s99%\s+([\d.]+)(us|ms|s)", text).groups())
    return (rate, done, int(bad.group(1)) if bad else 0, errors.group(1) if errors else "", p99)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def nginx_conf(folder, port_static, port_fcgi, fcgi_socket):
    conf = os.path.join(folder, "nginx.conf")
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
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
    scgi_temp_path {folder}/tmp/scgi;
    server {{
        listen 127.0.0.1:{port_static};
        root {folder}/www;
        location / {{ default_type text/html; }}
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--long", type=int, default=1000000)
    parser.add_argument("--long-seconds", type=int, default=240)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="wickerbell-http-bench-")
    os.chmod(folder, 0o755)  # nginx's workers run as another user
    data = os.path.join(folder, "data")
    os.makedirs(data)
    with open(os.path.join(data, "counter.dat"), "wb") as out:
        out.write(record("HOME", 1000000))
    ini = os.path.join(folder, "Wickerbell.INI")
    with open(ini, "w") as out:
        out.write(f"[Wickerbell]\nDataPath={data}\nGIFPath=/digits\n")
    env = dict(os.environ, WICKERBELL_INI=ini)
    # A counter image, as a page on another host asks for it.
    query = "/home.svg"
    processes = []
    nginx = None
    try:
        port_http, port_static, port_fcgi = free_port(), free_port(), free_port()
        fcgi_socket = os.path.join(folder, "fcgi.sock")
        http = subprocess.Popen([os.path.join(args.bin, "wickerbell-http"), "--listen",
                                 f"127.0.0.1:{port_http}", "--threads", "2"], env=env)
        processes.append(http)
        fcgi = subprocess.Popen([os.path.join(args.bin, "wickerbell-fcgi"), "--listen",
                                 f"unix:{fcgi_socket}", "--threads", "4"], env=env)
        processes.append(fcgi)
        wait_for(port_http, "/healthz")
        for _ in range(200):
            if os.path.exists(fcgi_socket):
                break
            time.sleep(0.05)
        os.chmod(fcgi_socket, 0o777)  # for nginx's workers
        # The static file: the body of one answer, byte for byte the same size.
        with socket.create_connection(("127.0.0.1", port_http)) as connection:
            connection.sendall(b"GET /home.svg?count=0 HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := connection.recv(65536):
                answer += chunk
        body = answer.split(b"\r\n\r\n", 1)[1]
        os.makedirs(os.path.join(folder, "www"))
        with open(os.path.join(folder, "www", "hit.html"), "wb") as out:
            out.write(body)
        os.chmod(os.path.join(folder, "www"), 0o755)
        os.chmod(os.path.join(folder, "www", "hit.html"), 0o644)
        nginx = subprocess.Popen(["nginx", "-c", nginx_conf(folder, port_static, port_fcgi,
                                                              fcgi_socket)],
                                 start_new_session=True)
        wait_for(port_static, "/hit.html")
        wait_for(port_fcgi, query)

        rows = []
        results = {}
        for name, url in (("nginx, static file", f"http://127.0.0.1:{port_static}/hit.html"),
                          ("wickerbell-http", f"http://127.0.0.1:{port_http}{query}"),
                          ("nginx + wickerbell-fcgi", f"http://127.0.0.1:{port_fcgi}{query}")):
            before = stored_hits(ini, "HOME")
            rate, done, bad, errors, p99 = wrk(url, args.seconds)
            counted = stored_hits(ini, "HOME") - before
            lost = max(0, done - bad - counted) if "wickerbell" in name else None
            results[name] = (rate, p99)
            rows.append((name, rate, done, bad, lost, errors, p99))
        static, static_p99 = results["nginx, static file"]
        via_fcgi = results["nginx + wickerbell-fcgi"][0]
        lines = ["| server | requests/s | p99 | requests | non-2xx | lost hits | compared |",
                 "|---|---|---|---|---|---|---|"]
        for name, rate, done, bad, lost, errors, p99 in rows:
            compared = ""
            if name == "wickerbell-http":
                compared = (f"{rate / static:.2f} x static (target >= 0.95), "
                            f"p99 {p99 / static_p99:.2f} x static's (target <= 1.5), "
                            f"{rate / via_fcgi:.2f} x nginx + FastCGI (target >= 1.2)")
            lines.append(f"| {name} | {rate:,.0f} | {p99:.2f} ms | {done:,} | {bad} | "
                         f"{'' if lost is None else lost} | {compared}{' ' + errors if errors else ''} |")
        lines.append(f"\nBody {len(body)} bytes; wrk -c {CONNECTIONS} -t 2 -d {args.seconds}s each.")

        # Resident memory over a long run: sampled as the data file's count passes each mark.
        start_hits = stored_hits(ini, "HOME")
        start_rss = rss_kib(http.pid)
        load = subprocess.Popen(["wrk", "-t", "2", "-c", str(CONNECTIONS), "-d",
                                 f"{args.long_seconds}s", f"http://127.0.0.1:{port_http}{query}"],
                                stdout=subprocess.DEVNULL)
        marks = [m for m in (100000, 250000, 500000, 1000000, 2000000) if m <= args.long]
        samples = [(0, start_rss)]
        peak = start_rss
        began = time.time()
        while marks and load.poll() is None:
            time.sleep(0.2)
            served = stored_hits(ini, "HOME") - start_hits
            rss = rss_kib(http.pid)
            peak = max(peak, rss)
            while marks and served >= marks[0]:
                samples.append((served, rss))
                marks.pop(0)
        load.send_signal(signal.SIGINT)
        load.wait()
        elapsed = time.time() - began
        lines.append("\n| requests served | wickerbell-http resident memory |\n|---|---|")
        for served, rss in samples:
            lines.append(f"| {served:,} | {rss:,} KiB |")
        lines.append(f"\nPeak {peak:,} KiB over {elapsed:.0f} s"
                     + ("" if not marks else f"; the run ended before {marks[0]:,} requests") + ".")
        text = "\n".join(lines)
        print(text)
        with open(os.path.join(args.out, "http.md"), "w") as out:
            out.write(text + "\n")
    finally:
        if nginx is not None and nginx.poll() is None:
            os.killpg(nginx.pid, signal.SIGTERM)  # nginx and its workers
            nginx.wait()
        for process in processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait()


if __name__ == "__main__":
    main()
