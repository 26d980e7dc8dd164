"""Timing shared by the benchmark scripts."""
import math
import time


def best_time(function, repeat=3, budget=3.0):
    """Best of `repeat` runs, fewer when one run is slow."""
    best = math.inf
    start = time.perf_counter()
    for _ in range(repeat):
        t0 = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
    return best


def thread_throughput(step, threads, seconds):
    """Calls per second over `threads` Python threads, thread k calling step(k) again and again
    until `seconds` have passed."""
    import threading

    done = [0] * threads
    stop = time.perf_counter() + seconds

    def loop(k):
        while time.perf_counter() < stop:
            step(k)
            done[k] += 1

    pool = [threading.Thread(target=loop, args=(k,)) for k in range(threads)]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(done) / (time.perf_counter() - start)


def timed_process(command, env=None):
    """(seconds, peak RSS in MiB) from the last line of a child that prints "seconds rss_kb", or
    None when it failed (its error output is passed on)."""
    import subprocess
    import sys

    proc = subprocess.run(command, capture_output=True, text=True, env=env)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        sys.stderr.write(proc.stderr[-2000:])
        return None
    seconds, rss_kb = lines[-1].split()
    return float(seconds), float(rss_kb) / 1024.0
