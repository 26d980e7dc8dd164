"""How soon the viewer's open of many cells answers Ctrl-C, and how long the open takes.

Fixtures (made once in the working folder given as the first argument, else a temporary one):
"cells": 200,000 cells of one rectangle each, placed by 200,000 SREFs of the top cell; "srefs":
one cell of one rectangle placed by 2,000,000 SREFs. Every figure runs in a fresh child process
that sets the default SIGINT handler itself. The open is timed whole first (best of three; with the
cache on, every open gets a fresh cache folder, so none is a hit); then a thread of the child sends
SIGINT at several moments spread over that time, and the figure is the time from the signal to
the KeyboardInterrupt (median and largest). There is no peer for this figure.

On this project's 15-core machine (shared, load 2-11), cache folders in /tmp on the real disk
(ext4, not tmpfs), seconds, 21 moments each, six runs of the tree before this change and three
of it, alternating; the full time is the first figure of the child (best of three):

| open | full time before | after | SIGINT to KeyboardInterrupt before, median / largest | after |
| --- | --- | --- | --- | --- |
| cells, in memory | 1.6-2.1 | 1.6-2.8 | 0.010-0.018 / 0.03-0.07 | 0.007-0.017 / 0.02-0.06 |
| cells, cached (built) | 2.3-3.6 | 2.1-3.2 | 0.016-0.028 / 0.04-0.21 | 0.015-0.022 / 0.03-0.04 |
| cells, a valid sidecar | 0.09-0.12 | 0.09-0.11 | 0.013-0.018 / 0.035-0.040 | 0.014-0.019 / 0.04-0.08 |
| srefs, in memory | 1.2-1.9 | 1.2-1.7 | 0.008-0.015 / 0.02-0.07 | 0.011-0.015 / 0.02-0.09 |
| srefs, cached (built) | 2.4-3.5 | 2.2-3.5 | 0.017-0.021 / 0.04-0.12 | 0.010-0.016 / 0.02-0.03 |

The full times move with the load (best of four alternating opens, same load: cells cached 2.9-3.4
before, 2.9-3.3 after; srefs cached 3.1-3.5, 2.7-3.3; cells in memory 2.06-2.11, 2.09-2.16). The
late answers before came from the sidecar's small sections (serialised and digested whole), the
removal of an abandoned temporary file and of the grid and staging files (the kernel gives their
pages back in the call), the frees at the end (the C library merging millions of small blocks at
the first large free, a table of two million placements given back in one call) and the cell
totals' walk; after, the largest figures above 0.05 s are single moments that did not come back
in 177 further moments of the valid sidecar, nor in 39 further moments of each of the other opens.

Use: PYTHONPATH=build/python python3 bench/bench_viewport_open_interrupts.py [folder] [kind ...]
with kinds "cells memory", "cells cached", "cells hit", "srefs memory", "srefs cached" ("hit": the
open of a valid sidecar, timed after the first open made it).
"""
import os
import struct
import subprocess
import sys
import tempfile

MOMENTS = [0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 0.98]


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from gds_bytes import library, rec  # noqa: E402
from gds_bytes import text as name_payload  # noqa: E402


def head():
    # The library's records up to its first cell.
    return library()[:-4]


def square(layer, x, y, side):
    xy = struct.pack(">10i", x, y, x + side, y, x + side, y + side, x, y + side, x, y)
    return rec(8, 0) + rec(13, 2, struct.pack(">H", layer)) + rec(14, 2, b"\0\0") + rec(16, 3, xy) + rec(17, 0)


def cell(name, body):
    return rec(5, 2, b"\0" * 24) + rec(6, 6, name_payload(name)) + body + rec(7, 0)


def srefs(target, points):
    start = rec(10, 0) + rec(18, 6, name_payload(target)) + struct.pack(">HBB", 12, 16, 3)
    end = rec(17, 0)
    return b"".join(start + struct.pack(">2i", x, y) + end for x, y in points)


def write_cells(path, n=200000):
    side = 500
    with open(path, "wb") as out:
        out.write(head())
        out.write(b"".join(cell("C%d" % i, square(1 + i % 4, 0, 0, 1000 + i % 7)) for i in range(n)))
        points = [(i % side * 2000, i // side * 2000) for i in range(n)]
        out.write(rec(5, 2, b"\0" * 24) + rec(6, 6, name_payload("TOP")))
        start_of = [rec(10, 0) + rec(18, 6, name_payload("C%d" % i)) + struct.pack(">HBB", 12, 16, 3) for i in range(n)]
        end = rec(17, 0)
        out.write(b"".join(s + struct.pack(">2i", x, y) + end for s, (x, y) in zip(start_of, points)))
        out.write(rec(7, 0) + rec(4, 0))


def write_srefs(path, n=2000000):
    side = 2000
    with open(path, "wb") as out:
        out.write(head())
        out.write(cell("A", square(1, 0, 0, 1000)))
        out.write(rec(5, 2, b"\0" * 24) + rec(6, 6, name_payload("TOP")))
        for k in range(0, n, 100000):
            out.write(srefs("A", ((i % side * 2000, i // side * 2000) for i in range(k, min(n, k + 100000)))))
        out.write(rec(7, 0) + rec(4, 0))


CHILD = r"""
import os, shutil, signal, statistics, sys, tempfile, threading, time
from quarvane import extension as ext
signal.signal(signal.SIGINT, signal.default_int_handler)
path, mode, moments = sys.argv[1], sys.argv[2], [float(m) for m in sys.argv[3:]]
root = tempfile.mkdtemp(prefix="vopen-")
count = [0]
def open_once():
    count[0] += 1
    cache = {"memory": "", "cached": os.path.join(root, "c%d" % count[0]), "hit": os.path.join(root, "hit")}[mode]
    return ext._ViewportScene.open(path, cache_dir=cache)
times = []
for _ in range(3):
    t = time.perf_counter(); s = open_once(); times.append(time.perf_counter() - t); del s
full = min(times)
late = []
for m in moments:
    sent = [None]
    def send(delay=m * full):
        time.sleep(delay)
        sent[0] = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        s = open_once()
        del s
        sender.join()
        time.sleep(0.05)
        late.append(None)
    except KeyboardInterrupt:
        late.append(time.perf_counter() - sent[0])
        sender.join()
print("full %.3f" % full)
print("late " + " ".join("-" if v is None else "%.4f" % v for v in late))
shutil.rmtree(root, ignore_errors=True)
"""


def main():
    args = sys.argv[1:]
    folder = args.pop(0) if args and os.path.isdir(args[0]) else tempfile.mkdtemp(prefix="bench-vopen-")
    kinds = args or ["cells memory", "cells cached", "cells hit", "srefs memory", "srefs cached"]
    files = {"cells": os.path.join(folder, "cells_200k.gds"), "srefs": os.path.join(folder, "srefs_2m.gds")}
    makers = {"cells": write_cells, "srefs": write_srefs}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    print("%-14s %8s %10s %10s  %s" % ("open", "full s", "median s", "largest s", "finished before the signal"))
    for kind in kinds:
        fixture, mode = kind.split()
        if not os.path.exists(files[fixture]):
            makers[fixture](files[fixture])
        out = subprocess.run([sys.executable, "-c", CHILD, files[fixture], mode] + [str(m) for m in MOMENTS],
                             capture_output=True, text=True, env=env)
        if out.returncode != 0:
            print(kind, "failed:", out.stderr[-2000:])
            continue
        lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
        late = [float(v) for v in lines["late"].split() if v != "-"]
        missed = sum(1 for v in lines["late"].split() if v == "-")
        late.sort()
        median = late[len(late) // 2] if late else float("nan")
        print("%-14s %8s %10.4f %10.4f  %d of %d" % (kind, lines["full"], median, max(late, default=float("nan")),
                                                    missed, len(MOMENTS)))


if __name__ == "__main__":
    main()
