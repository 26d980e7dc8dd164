"""A GDSII library encoded in pieces on several threads is the library one thread writes, byte
for byte (timestamps aside), and fails with the same first error."""
import json
import os
import subprocess
import sys

import pytest

from gds_bytes import without_timestamps

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a child (the thread count is read from its environment; a fault stays there).
WRITE = r"""
import json, sys, warnings
import quarvane as q
tech = q.basic_technology()
case, out = sys.argv[1], sys.argv[2]
def comp(name):
    return q.Component(name, technology=tech)
leaf = comp("LEAF")
leaf.add((1, 0), q.Rectangle((0, 0), (10, 10)))
cells = [leaf]
for k in range(300):
    c = comp("C%d" % k)
    c.add((1 + k % 3, 0), q.Polygon([(0, 0), (30 + k, 0), (10, 20 + k)]))
    c.add((2, 0), q.Path((0, 0), 2).segment([(50 + k, 0), (50 + k, 40)]))
    c.add((4, 0), q.Circle(5 + k % 7, (k, -k)))
    c.add((2, 3), q.Label("t%d" % k, (k, 2)))
    c.add(q.Reference(cells[-1], (100 * k, 0), rotation=90 * (k % 4), columns=1 + k % 3, rows=2, spacing=(40, 50)))
    cells.append(c)
big = comp("BIG")
for k in range(40000):
    big.add((1, 0), q.Rectangle((k * 20, 0), (k * 20 + 10, 10 + k % 5)))
cells.append(big)
if case in ("error", "two_errors"):
    late = comp("LATE")
    late.add(q.Reference(leaf, (0, 0), columns=70000, rows=1, spacing=(20, 0)))
    cells.append(late)
if case == "two_errors":
    # An earlier failure in a piece of its own: the one reported. (The library is large enough
    # to be written in pieces on the pool.)
    big.add((1, 0), q.Rectangle((-1e9, 0), (0, 10)))
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        q.write_layout(out, *cells, paths_to_polygons=False)
    print(json.dumps({"ok": True}))
except Exception as exc:
    print(json.dumps({"error": "%s: %s" % (type(exc).__name__, exc)}))
"""


def write(case, out, threads):
    env = dict(os.environ, _QUARVANE_LAYOUT_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    done = subprocess.run([sys.executable, "-c", WRITE, case, out], capture_output=True, text=True, env=env,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])



@pytest.mark.parametrize("case, message", [
    ("ok", None),
    ("error", "65535 columns or rows"),
    ("two_errors", "32-bit coordinate range"),
])
def test_pieces_on_threads_write_what_one_thread_writes(tmp_path, case, message):
    results = {}
    for threads in (1, 6):
        out = str(tmp_path / ("t%d.gds" % threads))
        with open(out, "wb") as f:
            f.write(b"previous")
        results[threads] = (write(case, out, threads), open(out, "rb").read())
    (one, one_bytes), (several, several_bytes) = results[1], results[6]
    assert one == several
    if case == "ok":
        assert one == {"ok": True}
        assert len(one_bytes) > 400000
        assert without_timestamps(one_bytes) == without_timestamps(several_bytes)
    else:
        assert message in one["error"]
        # A failed export leaves the previous file as it was.
        assert one_bytes == several_bytes == b"previous"
