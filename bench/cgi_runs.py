#!/usr/bin/env python3
"""wickerbell.cgi started once per hit, on the data file and on Redis, rounds alternating.

    cgi_runs.py CGI FILE_INI REDIS_INI RUNS ROUNDS

Each run is a fork and exec of the statically linked program with a GET's CGI variables, as a
web server starts it; its answer must be a 200. Prints the median time of one run per store
(the median, as the machines these run on are shared and busy) and their ratio.
"""
import os
import statistics
import subprocess
import sys
import time


def one_round(cgi, ini, runs):
    env = {"WICKERBELL_INI": ini, "REQUEST_METHOD": "GET", "QUERY_STRING": "%2Ft+home",
           "GATEWAY_INTERFACE": "CGI/1.1"}
    answer = subprocess.run([cgi], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            check=False)
    if answer.returncode != 0 or answer.stdout.startswith(b"Status:"):
        sys.exit("%s: the answer was not a 200: %r" % (ini, answer.stdout[:200]))
    # posix_spawn (vfork) keeps the harness's own cost per run small against the program's.
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)]
    times = []
    failed = 0
    for _ in range(runs):
        start = time.perf_counter()
        pid = os.posix_spawn(cgi, [cgi], env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        times.append(time.perf_counter() - start)
        # A run that failed (a store slower than its timeout on a busy machine) is counted and
        # reported, not hidden; its error line is on standard error.
        failed += os.waitstatus_to_exitcode(status) != 0
    os.close(null)
    return times, failed


def main():
    cgi, file_ini, redis_ini, runs, rounds = sys.argv[1:6]
    times = {"file": [], "redis": []}
    failed = {"file": 0, "redis": 0}
    for _ in range(int(rounds)):
        for store, ini in (("file", file_ini), ("redis", redis_ini)):
            round_times, round_failed = one_round(cgi, ini, int(runs))
            times[store] += round_times
            failed[store] += round_failed
    file_time = statistics.median(times["file"])
    redis_time = statistics.median(times["redis"])
    print("wickerbell.cgi, data file   %8.1f us a run (%.0f runs/s), %d failed" %
          (file_time * 1e6, 1 / file_time, failed["file"]))
    print("wickerbell.cgi, Redis       %8.1f us a run (%.0f runs/s), %d failed" %
          (redis_time * 1e6, 1 / redis_time, failed["redis"]))
    print("CGI run Redis / data file   %.2f (target <= 1.3)" % (redis_time / file_time))


if __name__ == "__main__":
    main()
