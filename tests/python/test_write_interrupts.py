"""Ctrl-C during a write: every writer stops, removes its temporary file, leaves the previous file
as it was and raises KeyboardInterrupt; a writer that finished and then raised would have
replaced the file, one that swallowed the interrupt would raise something else or nothing."""
import os
import subprocess
import sys

import pytest

# The child builds its input, times one full write, then writes over a previous file while
# another process sends SIGINT every few milliseconds from a part (`late`) of that time on, as a
# terminal would, and a handler raises only while the call runs: an interrupt that the writer
# left pending until it had replaced the file shows as a replaced file.
CHILD = r"""
import os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import quarvane as qv
from quarvane import extension as ext

folder, kind, late = {folder!r}, {kind!r}, {late!r}
PREVIOUS = {previous!r}
technology = qv.basic_technology()


def component(count):
    c = qv.Component("TOP", technology)
    c.add((1, 0), *[qv.Rectangle((i % 1000 * 2, i // 1000 * 2), (i % 1000 * 2 + 1, i // 1000 * 2 + 1))
                    for i in range(count)])
    return c


def tetrahedra(count):
    import simvra
    vertices = np.zeros((4 * count, 3))
    vertices[:, 0] = np.repeat(2 * np.arange(count), 4)
    vertices[1::4, 0] += 1
    vertices[2::4, 1] = 1
    vertices[3::4, 2] = 1
    base = 4 * np.arange(count)[:, None]
    triangles = np.concatenate([base + np.array(t) for t in ((0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2))],
                               axis=1).reshape(-1, 3)
    return qv.Polyhedron(simvra.Medium(permittivity=4.0), vertices, triangles)


path = os.path.join(folder, "out." + kind)
if kind == "gds":
    c = component(1000000)
    operation = lambda: qv.write_layout(path, c)
elif kind == "oas":
    c = component(300000)
    operation = lambda: c.write_oas(path)
elif kind == "qlf":
    c = component(300000)
    operation = lambda: qv.write_qlf(path, c)
elif kind in ("json", "msgpack"):
    c = component(60000 if kind == "json" else 100000)
    operation = lambda: ext._export(c, filename=path, use_json=kind == "json")
elif kind == "s2p":
    n = 400000
    s = ext.SMatrix(np.linspace(1e9, 2e9, n), {{("P%d@0" % a, "P%d@0" % b): np.full(n, 0.5 + 0.25j)
                                               for a in range(2) for b in range(2)}})
    operation = lambda: s.write_snp(path)
else:
    p = tetrahedra(40000)
    operation = lambda: p.write_ply(path)

start = time.perf_counter()
operation()
full = time.perf_counter() - start
with open(path, "wb") as f:
    f.write(PREVIOUS)

inside = False
# Raised as one instance made beforehand, as the interpreter's own handler (written in C) does
# without running Python code: a handler that makes one while the Python code a writer runs (a
# medium's bytes) has an interrupt pending would meet the interpreter's SystemError instead.
stop = KeyboardInterrupt()


def handler(signum, frame):
    if inside:
        raise stop


signal.signal(signal.SIGINT, handler)
sender = subprocess.Popen(["sh", "-c", "sleep %f; while kill -INT %d 2>/dev/null; do sleep 0.003; done"
                           % (late * full, os.getpid())])
outcome = "finished"
try:
    start = time.perf_counter()
    inside = True
    operation()
    inside = False
except KeyboardInterrupt:
    inside = False
    outcome = "interrupted %f %f" % (time.perf_counter() - start, full)
except BaseException as e:
    inside = False
    outcome = "raised %r" % e
sender.kill()
sender.wait()
print(outcome)
"""

KINDS = ["gds", "oas", "qlf", "json", "msgpack", "s2p", "ply"]


# What stands at the target before the interrupted write.
PREVIOUS = b"previous\x00\xff" * 1000


def run_child(tmp_path, kind, late):
    """The child's outcome and its folder, from the first of three runs that was interrupted: a
    loaded machine may finish the write before the late signals come, which says nothing."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for attempt in range(3):
        folder = tmp_path / ("run%d" % attempt)
        folder.mkdir()
        script = CHILD.format(folder=str(folder), kind=kind, late=late, previous=PREVIOUS)
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
        assert child.returncode == 0, child.stderr
        outcome = child.stdout.split()
        if outcome[0] != "finished":
            break
    return outcome, folder


@pytest.mark.parametrize("late", [0, 0.3], ids=["at once", "part-way"])
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_keeps_the_previous_file_and_raises(tmp_path, kind, late):
    if kind == "ply":
        pytest.importorskip("simvra")
    outcome, folder = run_child(tmp_path, kind, late)
    assert outcome[0] == "interrupted", outcome
    assert (folder / ("out." + kind)).read_bytes() == PREVIOUS
    assert [n for n in os.listdir(folder) if ".tmp." in n] == []
    # Generous: an interrupted write ends long before a whole one would, even on a loaded machine.
    elapsed, full = float(outcome[1]), float(outcome[2])
    assert elapsed < late * full + max(0.5, full), outcome
