"""How soon long calls answer Ctrl-C: each call runs in a child process, which another process
sends SIGINT at a random point of the call's full time; the figure is the time from the signal to
the KeyboardInterrupt (median and largest of a few tries). There is no peer for this figure: the
full time of the call is printed beside it for scale.

Geometry calls and walks on this project's 15-core machine, seconds from SIGINT to the exception,
median / largest of 7 (before: the calls answered only at their end):

| call | full time | before | after |
| --- | --- | --- | --- |
| boolean, 3*10^5 against 3*10^5 random rectangles | 31-35 | 20.5 / 28.6 | 0.024 / 0.033 |
| boolean, 10^5 against 10^5 random rectangles | 8-9 | 6.37 / 9.70 | 0.017 / 0.024 |
| boolean, 3*10^5 against 3*10^5 squares in separate groups | 3.0-3.5 | 1.61 / 2.92 | 0.010 / 0.017 |
| offset of the 10^6-vertex wavy ring by 1 | 2-3 | 0.99 / 2.48 | 0.014 / 0.027 |
| heal of the 3*10^5-vertex wavy ring | 1.2 | 0.95 / 1.06 | 0.014 / 0.021 |
| flatten, 3*10^6 structures | 1.1-1.3 | 0.85 / 1.37 | 0.010 / 0.014 |
| get_structures, 2*10^6 structures | 0.9-1.6 | 0.46 / 0.69 | 0.010 / 0.023 |

Threads beside a boolean of 2*10^5 against 2*10^5 squares in separate groups (`--threads`): the
longest wait of a thread of the same process that wakes every 5 ms, how long after it was due a
`threading.Timer`'s SIGINT (due at a fifth of the call) ends the call, and how many threads the
call adds under `taskset -c 0,1` (seconds, largest of 5 calls; the call's full time for scale):

| figure | before | after |
| --- | --- | --- |
| boolean, full time | 2.08 | 1.65-1.70 |
| longest wait of a 5 ms ticker | 1.866 | 0.022-0.028 |
| timer's SIGINT answered after it was due | 3.760 | 0.020 |
| threads added under taskset -c 0,1 | 8 | 2 |
"""
import os
import random
import subprocess
import sys
import tempfile
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")

CHILD = r"""
import os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import numpy as np
import quarvane as qv
from quarvane import extension as ext
from gds_bytes import boundary, cell, library

folder = {folder!r}
kind = {kind!r}
technology = qv.basic_technology()
rng = np.random.default_rng(1)
if kind in ("y_to_z_matrix", "z_to_y_matrix"):
    names = ["T%d" % i for i in range(24)]
    f = 12000
    m = (ext.YMatrix if kind == "y_to_z_matrix" else ext.ZMatrix)(np.linspace(1e9, 2e9, f), {{
        (a, b): rng.normal(size=f) + 1j * rng.normal(size=f) + (8.0 if a == b else 0.0) for a in names for b in names}})
    operation = lambda: getattr(qv, kind)(m)
elif kind.startswith("boolean"):
    n = int(kind.split()[1])
    if "grouped" in kind:
        side = int(np.ceil(np.sqrt(n)))
        a, b = ([qv.Rectangle((i % side * 2 + d, i // side * 2 + d), (i % side * 2 + 1.5 + d, i // side * 2 + 1.5 + d))
                 for i in range(n)] for d in (0, 0.2))
    else:
        a, b = ([qv.Rectangle(tuple(c), tuple(c + s)) for c, s in
                 zip(r.uniform(0, 2 * np.sqrt(n), size=(n, 2)), r.uniform(0.5, 3, size=(n, 2)))]
                for r in (np.random.default_rng(1), np.random.default_rng(2)))
    operation = lambda: qv.boolean(a, b, "+")
elif kind.startswith(("offset", "heal")):
    n = int(kind.split()[1])
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False)
    radius = 10000 * (1 + 0.1 * np.sin(50 * angles))
    ring = [qv.Polygon(np.round(np.column_stack((radius * np.cos(angles), radius * np.sin(angles))), 3))]
    operation = (lambda: qv.offset(ring, 1)) if kind.startswith("offset") else (lambda: qv.heal(ring, 0.5))
elif kind.startswith(("flatten", "get_structures")):
    cell = qv.Component("CELL", technology)
    for i in range(1000):
        cell.add((1, 0), qv.Rectangle((i % 40 * 2, i // 40 * 2), (i % 40 * 2 + 1, i // 40 * 2 + 1)))
    def fresh():
        global top
        top = qv.Component("TOP", technology)
        for j in range(int(kind.split()[1]) // 1000):
            top.add_reference(qv.Reference(cell, (j % 50 * 100, j // 50 * 100)))
    fresh()
    if kind.startswith("flatten"):
        prepare = fresh
        operation = lambda: top.flatten()
    else:
        operation = lambda: top.get_structures()
elif kind == "_connect_s_matrices":
    ports = ["p%d@0" % i for i in range(6)]
    elements = {{((k, a), (k, b)): 0.3 * (rng.normal(size=100) + 1j * rng.normal(size=100))
                for k in range(40) for a in ports for b in ports}}
    connections = [((k, "p0", 1), (k + 1, "p1", 1)) for k in range(39)]
    operation = lambda: ext._connect_s_matrices(elements, connections, 40)
else:
    path = os.path.join(folder, "grid.gds")
    if not os.path.exists(path):
        with open(path, "wb") as out:
            out.write(library(cell("TOP", *[boundary(1, x, y, x + 10, y, x + 10, y + 10, x, y + 10, x, y)
                                            for i in range(1000000) for x, y in [((i % 1000) * 20, (i // 1000) * 20)]])))
    if kind == "load_layout compact":
        operation = lambda: qv.load_layout(path, technology=technology, compact=True)
    else:
        operation = lambda: ext._ViewportScene.open(path, cache_dir="")
prepare = globals().get("prepare", lambda: None)
start = time.perf_counter()
operation()
full = time.perf_counter() - start
inside = False
def handler(signum, frame):
    if inside:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
for delay in {delays!r}:
    delay *= full
    prepare()
    sender = subprocess.Popen(["sh", "-c", "sleep %f; kill -INT %d" % (delay, os.getpid())])
    start = time.perf_counter()
    try:
        inside = True
        operation()
        inside = False
        print("finished")
    except KeyboardInterrupt:
        inside = False
        print(time.perf_counter() - start - delay)
    sender.wait()
print("full", full)
"""

KINDS = ["y_to_z_matrix", "z_to_y_matrix", "_connect_s_matrices", "load_layout compact", "_ViewportScene.open in memory",
         "boolean 100000 rectangles", "boolean 300000 grouped squares", "offset 1000000 vertices",
         "heal 300000 vertices", "flatten 3000000 structures", "get_structures 2000000 structures"]
# The boolean of the threads figures, with a 5 ms ticker beside it, then with a timer's SIGINT;
# the interpreter's collector, which stops every thread whatever the call, is kept out.
THREADS_CHILD = r"""
import gc, os, signal, sys, threading, time
import numpy as np
import quarvane as qv
side = int(np.ceil(np.sqrt(200000)))
a, b = ([qv.Rectangle((i % side * 2 + d, i // side * 2 + d), (i % side * 2 + 1.5 + d, i // side * 2 + 1.5 + d))
         for i in range(200000)] for d in (0, 0.2))
gc.disable()
start = time.perf_counter()
qv.boolean(a, b, "+")
full = time.perf_counter() - start
sys.path.insert(0, {tests!r})
from ticker import Ticker
ticker = Ticker()
waits = [ticker.measure(lambda: qv.boolean(a, b, "+")) for _ in range(5)]
ticker.stop()
late = []
for _ in range(5):
    threading.Timer(full / 5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        qv.boolean(a, b, "+")
        time.sleep(full)
    except KeyboardInterrupt:
        late.append(time.perf_counter() - start - full / 5)
print("full", full, "ticker", max(waits), "timer", max(late))
"""


def threads_figures(env):
    script = THREADS_CHILD.format(tests=TESTS)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env).stdout.split()
    full, ticker, timer = (float(out[out.index(k) + 1]) for k in ("full", "ticker", "timer"))
    print("%-52s %10.3f" % ("boolean, full time", full))
    print("%-52s %10.3f" % ("longest wait of a 5 ms ticker", ticker))
    print("%-52s %10.3f" % ("timer's SIGINT answered after it was due", timer))
    # Counted from outside, while the narrowed child runs the boolean.
    script = script.split("gc.disable()")[0] + (
        'print("ready", flush=True)\nsys.stdin.readline()\nqv.boolean(a, b, "+")\n')
    child = subprocess.Popen(["taskset", "-c", "0,1", sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=dict(env, OPENBLAS_NUM_THREADS="1"))
    child.stdout.readline()
    before = most = len(os.listdir("/proc/%d/task" % child.pid))
    child.stdin.write("\n")
    child.stdin.flush()
    while child.poll() is None:
        try:
            most = max(most, len(os.listdir("/proc/%d/task" % child.pid)))
        except FileNotFoundError:
            break
        time.sleep(0.002)
    child.wait()
    print("%-52s %10d" % ("threads added under taskset -c 0,1", most - before))


# Given on the command line, only the kinds whose names begin with one of the arguments run; an
# argument that begins none names a size of its own ("boolean 300000 rectangles").
ONLY = sys.argv[1:]


def main():
    random.seed(7)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if ONLY == ["--threads"]:
        threads_figures(env)
        return
    with tempfile.TemporaryDirectory() as folder:
        print("%-36s %10s %12s %12s" % ("call", "full s", "median s", "largest s"))
        chosen = [k for k in KINDS if not ONLY or k.startswith(tuple(ONLY))]
        chosen += [a for a in ONLY if not any(k.startswith(a) for k in KINDS)]
        for kind in chosen:
            delays = [random.uniform(0.1, 0.8) for _ in range(7)]
            script = CHILD.format(tests=TESTS, folder=folder, kind=kind, delays=delays)
            out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env).stdout.split()
            full = float(out[out.index("full") + 1])
            latencies = sorted(float(v) for v in out[:out.index("full")] if v != "finished")
            if not latencies:
                print("%-36s %10.3f %12s %12s" % (kind, full, "-", "-"))
                continue
            print("%-36s %10.3f %12.3f %12.3f" % (kind, full, latencies[len(latencies) // 2], latencies[-1]))


if __name__ == "__main__":
    main()
