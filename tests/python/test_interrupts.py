"""Ctrl-C during long core work: loading a layout, opening a viewport scene, converting and
connecting network matrices, polygon booleans, offsets and healing, flattening and gathering a
hierarchy's structures. The work ends part-way, leaves nothing behind (its inputs as they were)
and raises the signal handler's KeyboardInterrupt instead of returning."""
import os
import signal
import subprocess
import sys

import pytest

from interruptible import python_command

# Another process sends the signals, as a terminal does: work that holds the interpreter lock
# would keep a thread of the child from ever sending one. The stream starts at a given part
# (`late`) of the full time, or just before the call, so that a part of the work that is never
# asked is found as well as work that never asks.
SIGNAL_STREAM = r"""
import subprocess
sender = subprocess.Popen(["sh", "-c", "sleep %f; while kill -INT %d 2>/dev/null; do sleep 0.003; done"
                           % (late, os.getpid())])
if not late:
    time.sleep(0.05)
"""

# The child prepares its input and times uninterrupted calls. It then calls the operation
# again while SIGINT arrives every few milliseconds, with a handler that raises only while the
# call runs: the call must end with that KeyboardInterrupt in a small part of the full time,
# where an operation that ignores Ctrl-C would run to its end and raise only afterwards.
CHILD = r"""
import os, signal, sys, time, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import numpy as np
import quarvane as qv
from quarvane import extension as ext
from gds_bytes import boundary, cell, library

folder = {folder!r}
technology = qv.basic_technology()


def big_gds():
    path = os.path.join(folder, "big.gds")
    square = boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)
    with open(path, "wb") as f:
        f.write(library(cell("TOP", *([square] * 400000))))
    return path


# Squares on a grid: a compact load spills their origins and finds them one lattice.
def grid_gds():
    path = os.path.join(folder, "grid.gds")
    with open(path, "wb") as f:
        f.write(library(cell("TOP", *[boundary(1, x, y, x + 10, y, x + 10, y + 10, x, y + 10, x, y)
                                      for i in range(1000000) for x, y in [((i % 1000) * 20, (i // 1000) * 20)]])))
    return path


def dense_terminal_matrix(kind):
    rng = np.random.default_rng(2)
    n, f = 24, 12000
    names = ["T%d" % i for i in range(n)]
    elements = {{(a, b): rng.normal(size=f) + 1j * rng.normal(size=f) + (8.0 if a == b else 0.0)
                for a in names for b in names}}
    return (ext.YMatrix if kind == "y to z" else ext.ZMatrix)(np.linspace(1e9, 2e9, f), elements)


# Instances of ten ports joined in a chain: the joined network widens with every connection, so
# that each of the few connections costs more than the last.
def wide_chain():
    rng = np.random.default_rng(3)
    f, m, ports = 150, 20, ["p%d@0" % i for i in range(10)]
    elements = {{((k, a), (k, b)): 0.3 * (rng.normal(size=f) + 1j * rng.normal(size=f))
                for k in range(m) for a in ports for b in ports}}
    return elements, [((k, "p0", 1), (k + 1, "p1", 1)) for k in range(m - 1)], m


def big_oas():
    c = qv.Component("TOP", technology)
    for i in range(200000):
        c.add((1, 0), qv.Rectangle((i % 500 * 2, i // 500 * 2), (i % 500 * 2 + 1, i // 500 * 2 + 1)))
    path = os.path.join(folder, "big.oas")
    c.write_oas(path)
    return path


def big_s_matrix():
    n, f = 6, 400000
    elements = {{("P%d@0" % i, "P%d@0" % j): np.full(f, 0.1 + 0.01j * (i + j)) for i in range(n) for j in range(n)}}
    return ext.SMatrix(np.linspace(1e9, 2e9, f), elements)


def chain():
    rng = np.random.default_rng(1)
    f, m = 8000, 300
    elements = {{((k, a + "@0"), (k, b + "@0")): 0.3 * (rng.normal(size=f) + 1j * rng.normal(size=f))
                for k in range(m) for a in "ab" for b in "ab"}}
    return elements, [((k, "b", 1), (k + 1, "a", 1)) for k in range(m - 1)], m


kind = {kind!r}
if kind == "load gds":
    path = big_gds()
    operation = lambda: qv.load_layout(path, technology=technology)
elif kind == "load gds compact":
    path = grid_gds()
    operation = lambda: qv.load_layout(path, technology=technology, compact=True)
elif kind in ("y to z", "z to y"):
    m = dense_terminal_matrix(kind)
    before = {{k: v.copy() for k, v in m.elements.items()}}
    operation = (lambda: qv.y_to_z_matrix(m)) if kind == "y to z" else (lambda: qv.z_to_y_matrix(m))
elif kind == "connect wide":
    elements, connections, count = wide_chain()
    before = {{k: v.copy() for k, v in elements.items()}}
    operation = lambda: ext._connect_s_matrices(elements, connections, count)
elif kind == "load oas":
    path = big_oas()
    operation = lambda: qv.load_layout(path, technology=technology)
elif kind.startswith("open"):
    path = big_gds()
    caches = iter(["cache0", "cache1", "cache"])  # a fresh folder each time, so that nothing is a hit
    cache = ""
    def operation():
        global cache
        if kind == "open cached":
            cache = os.path.join(folder, next(caches))
        return ext._ViewportScene.open(path, cache_dir=cache)
elif kind == "s to z":
    s = big_s_matrix()
    before = {{k: v.copy() for k, v in s.elements.items()}}
    operation = lambda: qv.s_to_z_matrix(s)
elif kind == "connect":
    elements, connections, count = chain()
    before = {{k: v.copy() for k, v in elements.items()}}
    operation = lambda: ext._connect_s_matrices(elements, connections, count)

inside = False


def handler(signum, frame):
    if inside:
        raise KeyboardInterrupt


def timed():
    start = time.perf_counter()
    operation()
    return time.perf_counter() - start


full = min(timed(), timed())  # the first run also pays for warming up
signal.signal(signal.SIGINT, handler)
late = {late!r} * full
{stream}try:
    start = time.perf_counter()
    inside = True
    operation()
    inside = False
    print("finished")
except KeyboardInterrupt:
    inside = False
    elapsed = time.perf_counter() - start
    print("interrupted" if elapsed < late + (full / 4 if late else full / 2) else "interrupted late (%.3f of %.3f s, the signals from %.3f s)"
          % (elapsed, full, late))
sender.kill()
sender.wait()
if kind == "s to z":
    assert all(np.array_equal(before[k], v) for k, v in s.elements.items())
if kind in ("y to z", "z to y"):
    assert all(np.array_equal(before[k], v) for k, v in m.elements.items())
if kind.startswith("connect"):
    assert elements.keys() == before.keys() and all(np.array_equal(before[k], elements[k]) for k in before)
print("left:", sorted(n for n in os.listdir(folder) if ".tmp." in n))
if kind == "open cached":
    # An open stopped before it made its cache folder leaves none.
    print("cache:", sorted(n for n in os.listdir(cache) if ".tmp." in n) if os.path.isdir(cache) else [])
"""


# The kinds, and the part of the full time at which the signals begin: from the start, or late,
# where a step that never asks would run on to the end.
KINDS = {
    "load gds": 0, "load oas": 0, "open in memory": 0, "open cached": 0, "s to z": 0, "connect": 0,
    "y to z": 0.3, "z to y": 0.3, "connect wide": 0.65, "load gds compact": 0.6, "open in memory late": 0.6,
}


def run_child(script):
    """The lines the child printed, from the first of three runs that was interrupted (or the
    last run). The signals start at a part of a time measured in the same child, so a loaded
    machine can finish the call before they come: such a run says nothing and is tried again. A
    step that never asks stays late, or finishes, every time."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for attempt in range(3):
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
        assert child.returncode == 0, child.stderr
        lines = child.stdout.splitlines()
        if lines[0] == "interrupted":
            break
    return lines


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_ends_the_work_and_raises(tmp_path, kind):
    lines = run_child(CHILD.format(tests=os.path.dirname(__file__), folder=str(tmp_path), kind=kind, late=KINDS[kind],
                                stream=SIGNAL_STREAM))
    assert lines[0] == "interrupted", lines
    assert lines[1] == "left: []"
    if kind == "open cached":
        assert lines[2] == "cache: []"  # no half-written sidecar is left behind


# The geometry calls and the hierarchy walks, under a stream of SIGINTs whose handler raises
# only at its third run during the call. A call that asks for Ctrl-C as it works runs the
# handler again and again and ends with that KeyboardInterrupt; a call that never asks runs it
# once, after its end, and returns its result. The operands and the component must come out
# of an interrupted call as they went in.
WALKS_CHILD = r"""
import hashlib, os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import quarvane as qv

kind = {kind!r}
technology = qv.basic_technology()


def random_rectangles(n, seed):
    # Overlapping at random over a square: one cluster that the engine takes in one sweep.
    rng = np.random.default_rng(seed)
    corners = rng.uniform(0, 2 * np.sqrt(n), size=(n, 2))
    sizes = rng.uniform(0.5, 3, size=(n, 2))
    return [qv.Rectangle(tuple(c), tuple(c + s)) for c, s in zip(corners, sizes)]


def separate_squares(n, shift):
    # Apart from each other: many small groups, run batch by batch.
    side = int(np.ceil(np.sqrt(n)))
    return [qv.Rectangle((i % side * 2 + shift, i // side * 2 + shift), (i % side * 2 + 1.5 + shift, i // side * 2 + 1.5 + shift))
            for i in range(n)]


def wavy_ring(n):
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False)
    radius = 10000 * (1 + 0.1 * np.sin(50 * angles))
    return [qv.Polygon(np.round(np.column_stack((radius * np.cos(angles), radius * np.sin(angles))), 3))]


def hierarchy(references, shapes):
    cell = qv.Component("CELL", technology)
    for i in range(shapes):
        cell.add((1, 0), qv.Rectangle((i % 40 * 2, i // 40 * 2), (i % 40 * 2 + 1, i // 40 * 2 + 1)))
    top = qv.Component("TOP", technology)
    top.add((2, 0), qv.Rectangle((-5, -5), (-1, -1)))
    for j in range(references):
        top.add_reference(qv.Reference(cell, (j % 50 * 100, j // 50 * 100)))
    return top


def polygons_digest(structures):
    h = hashlib.sha256()
    for s in structures:
        p = s.to_polygon()
        h.update(np.ascontiguousarray(p.vertices).tobytes())
        for hole in getattr(p, "holes", []):
            h.update(b"hole" + np.ascontiguousarray(hole).tobytes())
    return h.hexdigest()


def component_digest(c):
    h = hashlib.sha256(repr(len(c.references)).encode())
    for layer, structures in sorted(c.get_structures(depth=0).items()):
        h.update(repr((layer, len(structures))).encode())
        h.update(polygons_digest(structures).encode())
    for r in c.references:
        h.update(repr((r.component.name, tuple(r.origin))).encode())
    return h.hexdigest()


if kind.startswith("boolean"):
    a, b = (random_rectangles(30000, 1), random_rectangles(30000, 2)) if kind == "boolean" else \
        (separate_squares(200000, 0), separate_squares(200000, 0.2))
    inputs = a + b
    operation = lambda: qv.boolean(a, b, "+")
    digest = lambda: polygons_digest(inputs)
elif kind == "offset":
    inputs = wavy_ring(1000000)
    operation = lambda: qv.offset(inputs, 1)
    digest = lambda: polygons_digest(inputs)
elif kind == "heal":
    inputs = wavy_ring(300000)
    operation = lambda: qv.heal(inputs, 0.5)
    digest = lambda: polygons_digest(inputs)
else:
    top = hierarchy(2000, 1000)
    operation = {{"flatten": lambda: top.flatten(), "get_structures": lambda: top.get_structures(),
                 "get_structures layer": lambda: top.get_structures((1, 0))}}[kind]
    digest = lambda: component_digest(top)

before = digest()


def timed():
    start = time.perf_counter()
    operation()
    return time.perf_counter() - start


# Flatten, which changes its component, is only called under the signals, from the start.
full = 0 if kind == "flatten" else min(timed(), timed())  # the first run also pays for warming up
runs = 0
inside = False


def handler(signum, frame):
    global runs
    if inside:
        runs += 1
        if runs == 3:
            raise KeyboardInterrupt


signal.signal(signal.SIGINT, handler)
late = {late!r} * full
{stream}try:
    inside = True
    operation()
    inside = False
    print("finished after %d runs of the handler" % runs)
except KeyboardInterrupt:
    inside = False
    print("interrupted")
sender.kill()
sender.wait()
print("unchanged" if digest() == before else "changed")
"""

# The kinds, and the part of the uninterrupted time at which the signals begin (flatten, which
# changes its component, starts them before the call).
WALK_KINDS = {
    "boolean": 0, "boolean late": 0.6, "boolean grouped": 0, "boolean grouped late": 0.6, "offset": 0,
    "offset late": 0.6, "heal": 0, "heal late": 0.6, "flatten": 0, "get_structures": 0,
    "get_structures layer": 0, "get_structures late": 0.6,
}


@pytest.mark.parametrize("kind", WALK_KINDS)
def test_ctrl_c_ends_geometry_and_walks(kind):
    lines = run_child(WALKS_CHILD.format(kind=kind.replace(" late", ""), late=WALK_KINDS[kind], stream=SIGNAL_STREAM))
    assert lines == ["interrupted", "unchanged"]


def test_a_child_answers_ctrl_c_though_the_suite_ignores_it():
    # As when the suite runs as a background job of a non-interactive shell: the child inherits
    # SIGINT ignored, and sets the interpreter's handler itself.
    sleeper = "import time\nprint('ready', flush=True)\ntry:\n    time.sleep(60)\nexcept KeyboardInterrupt:\n" \
              "    print('raised KeyboardInterrupt', flush=True)\n"
    child = subprocess.Popen(python_command(sleeper), stdout=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signal.SIGINT)
        assert child.communicate(timeout=30)[0] == "raised KeyboardInterrupt\n"
    finally:
        child.kill()
