"""What the stats page benches share: wickerbell-http on a free loopback port, a page fetched and
timed, and the server's memory."""
import contextlib
import os
import signal
import socket
import subprocess
import sys
import time

# bench/http.py sits beside this file: keep it from hiding the standard library's http.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != _here]
import http.client  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_kib(pid, field):
    """A figure of /proc/PID/status in KiB: VmRSS, VmHWM."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} for process {pid}")


def fetch(port, target, timeout=300):
    """The seconds a GET of TARGET took and its body; anything but 200 ends the bench."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    start = time.perf_counter()
    connection.request("GET", target)
    response = connection.getresponse()
    body = response.read()
    elapsed = time.perf_counter() - start
    connection.close()
    if response.status != 200:
        raise SystemExit(f"{target}: status {response.status}: {body[:200]!r}")
    return elapsed, body


@contextlib.contextmanager
def serving(binary_dir, env, threads, log):
    """wickerbell-http of BINARY_DIR answering /healthz (at most 30 s), its errors into the file
    LOG: yields the server and its port; stopped by SIGTERM at the end."""
    port = free_port()
    with open(log, "w") as errors:
        server = subprocess.Popen([f"{binary_dir}/wickerbell-http", "--listen",
                                   f"127.0.0.1:{port}", "--threads", str(threads)],
                                  env=env, stderr=errors)
    try:
        for _ in range(300):
            try:
                fetch(port, "/healthz")
                break
            except (OSError, SystemExit):
                time.sleep(0.1)
        else:
            raise SystemExit(f"wickerbell-http does not answer on port {port}")
        yield server, port
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
