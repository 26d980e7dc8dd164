"""Viewer opens of polygons that cross and run along themselves many times: the open's full time,
and how soon it answers Ctrl-C (SIGINT at a random point of the open, sent from a thread of the
child; median / largest of a few tries). Every open runs in a child process under a time cap.
There is no peer: KLayout draws such a file without meshing it.

Layouts: one ring of N traced rectangles (up a stem from a spine, round an overlapping rectangle,
back down; made here), and KLayout's `bool/special3.oas` (4 rings of about 51,000 points crossing
themselves hundreds of times; pass its path, it is not kept in this repository). Seconds on this
project's 15-core machine under load:

| layout | open before | open after | Ctrl-C before | Ctrl-C after |
| --- | --- | --- | --- | --- |
| 800 traced rectangles (5,600 points) | 17.6 | 0.07 | 6.6 / 10.9 | (open too short) |
| 60 x 1,500 traced rectangles | > 120 | 1.95 | (not opened) | 0.08 / 0.42 |
| special3.oas | > 120 | 0.6-0.9 | > 60 | 0.14 / 0.20 |
"""
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import os, random, signal, sys, threading, time, warnings
warnings.simplefilter("ignore")
signal.signal(signal.SIGINT, signal.default_int_handler)
import quarvane as q
path, delay = sys.argv[1], float(sys.argv[2])
if delay >= 0:
    threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    q.extension._ViewportScene.open(path, cache_dir="")
    print("finished", time.monotonic() - start)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start - delay)
"""


def traced_rectangles(count, seed, unit=0.01):
    rng = random.Random(seed)
    corners = sorted((rng.randint(0, 20 * count), rng.randint(1, 50)) for _ in range(count))
    end = 20 * count + 300
    ring = [(corners[0][0], -1)]
    for x0, y0 in corners:
        x1, y1 = x0 + rng.randint(2, 200), y0 + rng.randint(2, 200)
        ring += [(x0, 0), (x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0), (x0, 0)]
    ring += [(end, 0), (end, -1)]
    return [(x * unit, y * unit) for x, y in ring]


def child(path, delay, cap):
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, path, str(delay)], capture_output=True, text=True,
                             timeout=cap).stdout.split()
    except subprocess.TimeoutExpired:
        return "capped", cap
    return out[0], float(out[1])


def measure(name, path, cap, tries=5):
    what, full = child(path, -1, cap)
    print("%-32s open %s" % (name, ("%.2f s" % full) if what == "finished" else "> %.0f s" % cap), flush=True)
    if what != "finished" or full < 0.3:
        return
    answers = []
    for _ in range(tries):
        what, after = child(path, random.uniform(0.1, 0.9) * full, cap)
        answers.append(after if what == "interrupted" else float("nan"))
    print("%-32s Ctrl-C answered after %.3f / %.3f s (median / largest)" %
          ("", statistics.median(answers), max(answers)), flush=True)


def main():
    import warnings

    warnings.simplefilter("ignore")
    import quarvane as q

    cap = 120.0
    with tempfile.TemporaryDirectory() as folder:
        for count, copies in ((800, 1), (1500, 60)):
            top = q.Component("TOP")
            for k in range(copies):
                top.add((1, 0), q.Polygon(traced_rectangles(count, k)))
            path = os.path.join(folder, "rectangles_%d_%d.gds" % (count, copies))
            q.write_layout(path, top)
            measure("%d x %d traced rectangles" % (copies, count), path, cap)
    for path in sys.argv[1:]:
        measure(os.path.basename(path), path, cap)


if __name__ == "__main__":
    random.seed(1)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
