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
