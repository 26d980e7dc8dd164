"""How soon the writers answer Ctrl-C, and what they leave: each writer writes a large file over
an existing one in a child process, which another process sends SIGINT a fixed time into the
call; the figures are the time from the signal to the KeyboardInterrupt (median and largest of a
few tries) and whether the previous file was still there afterwards. The full time of the write
is printed beside them for scale. There is no peer for this figure.

On this project's 15-core machine, SIGINT 0.15 s into the write, seconds from the signal to the
exception, median / largest of 5, and what stood at the target afterwards (before: every writer
ran to its end, put the new file in place and only then raised):

| writer | full time | before | after |
| --- | --- | --- | --- |
| write_layout, GDSII, 1.5*10^6 rectangles | 0.35-0.6 | 0.24 / 0.29, replaced | 0.027 / 0.032, kept |
| write_layout, OASIS, the same | 1.2-1.4 | 1.17 / 1.20, replaced | 0.034 / 0.040, kept |
| write_snp, 2*10^6 frequencies, 2 ports | 1.9-2.0 | 1.83 / 2.16, replaced | 0.029 / 0.034, kept |
| write_qlf, 1.5*10^6 rectangles | 2.2-3.4 | 3.00 / 3.33, replaced | 0.042 / 0.044, kept |
| _export, JSON, 3*10^5 rectangles | 3.0-5.3 | 4.41 / 4.74, replaced | 0.035 / 0.051, kept |
| _export, MessagePack, the same | 3.0-4.8 | 3.7 / 4.0, replaced | 0.046 / 0.054, kept |
| write_ply, 6*10^5 tetrahedra | 3.3-3.7 | 2.58 / 2.82, replaced | 0.011 / 0.011, kept |

Late in the write (SIGINT 1.0 s in) the figures after are 0.02-0.18 s, except the object store
in its last stage: 0.24-0.28 s, the freeing of its cache of Python-facing objects.
"""
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import quarvane as qv
from quarvane import extension as ext
import simvra

folder = {folder!r}
kind = {kind!r}
technology = qv.basic_technology()


def layout(count):
    c = qv.Component("TOP", technology)
    state = 12345
    for i in range(count):
        state = (state * 1103515245 + 12345) % 2**31
        x, y, w = state % 100000, (state >> 8) % 100000, 1 + state % 97
        c.add((1, 0), qv.Rectangle((x * 0.01, y * 0.01), ((x + w) * 0.01, (y + w + 3) * 0.01)))
    return c


def tetrahedra(count):
    vertices, triangles = [], []
    for i in range(count):
        base = len(vertices)
        vertices += [(2 * i, 0, 0), (2 * i + 1, 0, 0), (2 * i, 1, 0), (2 * i, 0, 1)]
        triangles += [(base + a, base + b, base + c) for a, b, c in ((0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2))]
    return qv.Polyhedron(simvra.Medium(permittivity=4.0), vertices, triangles)


if kind in ("gds", "oas"):
    c = layout(1500000)
    path = os.path.join(folder, "out." + kind)
    operation = lambda: qv.write_layout(path, c)
elif kind == "qlf":
    c = layout(1500000)
    path = os.path.join(folder, "out.qlf")
    operation = lambda: qv.write_qlf(path, c)
elif kind in ("json", "msgpack"):
    items = [qv.Rectangle((i, 0), (i + 1, 1)) for i in range(300000)]
    path = os.path.join(folder, "out." + kind)
    operation = lambda: ext._export(*items, filename=path, use_json=kind == "json")
elif kind == "snp":
    n = 2000000
    s = ext.SMatrix(np.linspace(1e9, 2e9, n), {{("P%d@0" % a, "P%d@0" % b): np.full(n, 0.5 + 0.25j)
                                               for a in range(2) for b in range(2)}})
    path = os.path.join(folder, "out.s2p")
    operation = lambda: s.write_snp(path)
else:
    p = tetrahedra(600000)
    path = os.path.join(folder, "out.ply")
    operation = lambda: p.write_ply(path)

if {timed}:
    start = time.perf_counter()
    operation()
    print("full", time.perf_counter() - start)
    sys.exit(0)
signal.signal(signal.SIGINT, signal.default_int_handler)
with open(path, "wb") as f:
    f.write(b"previous")
sender = subprocess.Popen(["sh", "-c", "sleep %f; kill -INT %d" % ({delay}, os.getpid())])
start = time.perf_counter()
try:
    operation()
    print("finished")
except KeyboardInterrupt:
    elapsed = time.perf_counter() - start - {delay}
    with open(path, "rb") as f:
        kept = f.read() == b"previous"
    print("%.4f %s" % (elapsed, "kept" if kept else "replaced"))
sender.wait()
if [n for n in os.listdir(folder) if ".tmp." in n]:
    print("left")
print("full", 0)
"""

KINDS = ["gds", "oas", "snp", "qlf", "json", "msgpack", "ply"]
# Writers named on the command line run alone; a number there is the signal's delay in seconds
# (0.15 by default), so that the late stages (serialising, compressing, closing) are reached too.
ONLY = [a for a in sys.argv[1:] if not a.replace(".", "", 1).isdigit()]
DELAY = float(next((a for a in sys.argv[1:] if a.replace(".", "", 1).isdigit()), 0.15))
TRIES = 5


def main():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    print("%-8s %8s %10s %10s  %s" % ("writer", "full s", "median s", "largest s", "target afterwards"))
    for kind in [k for k in KINDS if not ONLY or k in ONLY]:
        # A process for the full time and one for each try: nothing of one write (memory still
        # being freed after it) weighs on the next.
        lines, full = [], 0.0
        for attempt in range(TRIES + 1):
            with tempfile.TemporaryDirectory() as folder:
                script = CHILD.format(folder=folder, kind=kind, delay=DELAY, timed=attempt == 0)
                child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
            out = child.stdout.splitlines()
            if not out or not out[-1].startswith("full"):
                lines.append("failed")
                continue
            full = max(full, float(out[-1].split()[1]))
            lines += out[:-1]
        runs = [line.split() for line in lines if line[0].isdigit() or line[0] == "-"]
        latencies = sorted(float(r[0]) for r in runs)
        outcomes = sorted(set(r[1] for r in runs) | {line for line in lines if line in ("finished", "failed")}
                          | {"temporary left" for line in lines if line == "left"})
        if not latencies:
            print("%-8s %8.3f %10s %10s  %s" % (kind, full, "-", "-", ", ".join(outcomes)))
            continue
        print("%-8s %8.3f %10.3f %10.3f  %s" % (kind, full, latencies[len(latencies) // 2], latencies[-1],
                                               ", ".join(outcomes)))


if __name__ == "__main__":
    main()
