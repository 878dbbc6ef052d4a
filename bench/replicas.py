"""Replicas of wickerbell-http in front of one Redis: the rate and what each process spends.

Run through bench/replicas.sh, which builds what it needs. One redis-server (append-only file,
appendfsync as the manifests set it) on a loopback port; then, one after the other, wrk against
one replica, against two replicas at once (one wrk each, the connections split), and against one
replica with appendfsync always. For each: hits a second, the processor time Redis and the
replicas spent per hit (from /proc), and hits lost (answers of 200 that Redis does not hold).
Redis answers on one thread, so a second of its processor time per hit bounds what it can take.
"""
import argparse
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(port, path):
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as connection:
                connection.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                if connection.recv(12)[8:12] == b" 200":
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"nothing healthy answers on port {port}")


def wrk(url, seconds, connections):
    """Requests per second, completed requests, non-2xx answers, the 99th percentile in ms."""
    text = subprocess.run(["wrk", "--latency", "-t", "1", "-c", str(connections), "-d",
                           f"{seconds}s", url], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    done = int(re.search(r"(\d+) requests in", text).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", text).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return (rate, done, int(bad.group(1)) if bad else 0, p99)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def redis_cli(port, *command):
    return subprocess.run(["redis-cli", "-p", str(port), *command], check=True,
                          capture_output=True, text=True).stdout.strip()


def stored(port):
    return int(redis_cli(port, "hget", "wickerbell:c:HOME", "hits") or 0)


def measure(label, redis, ports, replicas, seconds, connections):
    """Runs wrk against every port at once; returns a row of figures."""
    before_hits = stored(redis["port"])
    before_redis = cpu_seconds(redis["process"].pid)
    before_replicas = sum(cpu_seconds(p.pid) for p in replicas)
    results = [None] * len(ports)
    share = max(1, connections // len(ports))

    def load(index, port):
        results[index] = wrk(f"http://127.0.0.1:{port}/home.svg", seconds, share)

    threads = [threading.Thread(target=load, args=(i, port)) for i, port in enumerate(ports)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - started
    hits = stored(redis["port"]) - before_hits
    redis_cpu = cpu_seconds(redis["process"].pid) - before_redis
    replica_cpu = sum(cpu_seconds(p.pid) for p in replicas) - before_replicas
    rate = sum(r[0] for r in results)
    answered = sum(r[1] - r[2] for r in results)
    return {
        "label": label,
        "rate": rate,
        "lost": max(0, answered - hits),
        "redis_us": redis_cpu / hits * 1e6,
        "redis_share": redis_cpu / elapsed,
        "replica_us": replica_cpu / hits * 1e6,
        "p99": max(r[3] for r in results),
    }


def start_replicas(binary, env, count):
    ports = [free_port() for _ in range(count)]
    processes = [subprocess.Popen([binary, "--listen", f"127.0.0.1:{port}", "--threads", "2",
                                   "--per-address", "0"], env=env) for port in ports]
    for port in ports:
        wait_for(port, "/healthz")
    return ports, processes


def stop(processes):
    for process in processes:
        process.terminate()
    for process in processes:
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=32)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="wickerbell-replicas-bench-")
    port = free_port()
    process = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                                "--dir", folder, "--appendonly", "yes", "--appendfsync",
                                "everysec", "--save", "", "--logfile",
                                os.path.join(folder, "redis.log")])
    redis = {"port": port, "process": process}
    rows = []
    try:
        for _ in range(100):
            try:
                if redis_cli(port, "ping") == "PONG":
                    break
            except subprocess.CalledProcessError:
                pass
            time.sleep(0.05)
        ini = os.path.join(folder, "Wickerbell.INI")
        with open(ini, "w") as out:
            out.write(f"[Wickerbell]\nStore=redis://127.0.0.1:{port}/0\nGIFPath=/digits\n")
        env = dict(os.environ, WICKERBELL_INI=ini)
        binary = os.path.join(args.bin, "wickerbell-http")
        subprocess.run([os.path.join(args.bin, "wickerbell-admin"), "set", "home", "0"],
                       env=env, check=True, capture_output=True)
        for count, label in ((1, "one replica"), (2, "two replicas")):
            ports, replicas = start_replicas(binary, env, count)
            try:
                rows.append(measure(label, redis, ports, replicas, args.seconds,
                                    args.connections))
            finally:
                stop(replicas)
        redis_cli(port, "config", "set", "appendfsync", "always")
        ports, replicas = start_replicas(binary, env, 1)
        try:
            rows.append(measure("one replica, appendfsync always", redis, ports, replicas,
                                args.seconds, args.connections))
        finally:
            stop(replicas)
    finally:
        process.terminate()
        process.wait()
        subprocess.run(["rm", "-rf", folder], check=False)

    lines = [
        f"wrk: {args.connections} connections in all, split over the replicas, {args.seconds} s; "
        f"{os.cpu_count()} cores; load average before: {os.getloadavg()[0]:.2f}",
        "",
        "| run | hits/s | lost | Redis processor time per hit | Redis busy | replicas' processor "
        "time per hit | 99th percentile |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append(f"| {row['label']} | {row['rate']:,.0f} | {row['lost']} | "
                     f"{row['redis_us']:.1f} us | {row['redis_share'] * 100:.0f} % of a core | "
                     f"{row['replica_us']:.1f} us | {row['p99']:.2f} ms |")
    everysec = rows[0]
    lines += [
        "",
        f"One Redis core at {everysec['redis_us']:.1f} us a hit takes at most "
        f"{1e6 / everysec['redis_us']:,.0f} hits/s; one replica core at "
        f"{everysec['replica_us']:.1f} us a hit, {1e6 / everysec['replica_us']:,.0f} hits/s.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(args.out, "replicas.md"), "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
