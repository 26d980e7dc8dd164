"""Arrays of a thousand million copies in _ViewportScene.open: each is one placement, shown copy
by copy, whose verdict (one array or expanded) is the one load_layout gives; and Ctrl-C ends an
open of many such arrays part-way."""
import os
import subprocess
import sys
import warnings

import pytest

import quarvane as qv
from gds_bytes import aref, boundary, cell, library
from test_interrupts import SIGNAL_STREAM, run_child

Scene = qv.extension._ViewportScene

N = 32767  # the most copies a GDSII array holds along each of its steps
PITCH = 20  # nm; the box is 10 nm wide
BOX = boundary(1, 0, 0, 10, 0, 10, 10, 0, 10, 0, 0)


def arrays(count):
    """`count` arrays of N x N boxes, each a few nanometres from the last."""
    return library(cell("BOX", BOX), cell("TOP", *[
        aref("BOX", N, N, (i % 97, i % 89), (i % 97 + PITCH * N, i % 89), (i % 97, i % 89 + PITCH * N))
        for i in range(count)]))


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        yield


@pytest.mark.parametrize("cached", [False, True], ids=["in memory", "cached"])
def test_huge_arrays_are_one_placement_each_shown_copy_by_copy(tmp_path, cached):
    path = tmp_path / "arrays.gds"
    # One along the axes, one across them (turned a quarter) left of the origin.
    path.write_bytes(library(cell("BOX", BOX), cell("TOP",
        aref("BOX", N, N, (0, 0), (PITCH * N, 0), (0, PITCH * N)),
        aref("BOX", N, N, (-5, 0), (-5, PITCH * N), (-5 - PITCH * N, 0), angle=90))))
    scene = Scene.open(str(path), cache_dir=str(tmp_path / "cache") if cached else "")
    meta = scene.metadata()
    assert meta["file_backed"] == cached
    assert [(p["columns"], p["rows"]) for p in scene.placements()] == [(N, N), (N, N)]
    assert meta["instance_count"] == 2 * N * N
    for column, row in [(0, 0), (30000, 20000), (N - 1, N - 1)]:
        x, y = (column * PITCH + 5) / 1000, (row * PITCH + 5) / 1000
        hit = scene.pick(x, y)
        assert hit["placement_path"] == [0] and hit["repetition_path"] == [row * N + column]
        assert hit["aabb"] == pytest.approx([column * PITCH / 1000, row * PITCH / 1000,
                                             (column * PITCH + 10) / 1000, (row * PITCH + 10) / 1000])
        turned = scene.pick(-x - 0.005, y)
        assert turned["placement_path"] == [1]
        assert turned["aabb"] == pytest.approx([-(column * PITCH + 15) / 1000, row * PITCH / 1000,
                                                -(column * PITCH + 5) / 1000, (row * PITCH + 10) / 1000])
    # Between the copies there is nothing.
    assert scene.pick((30000 * PITCH + 15) / 1000, (20000 * PITCH + 15) / 1000) is None


# The child times the open of the file of `count` arrays (each must end: the caller's timeout is
# the bound), then opens it again while SIGINT arrives every few milliseconds from a part
# (`late`) of that time on: the open must end with the handler's KeyboardInterrupt within a
# small part of its full time after the first signal. A stage that never asks runs on to its
# end. A run that ended before the signals came says nothing and is tried again (run_child).
CHILD = r"""
import os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import quarvane as qv
import test_viewport_arrays as t

qv.config.default_technology = qv.basic_technology()
folder, cached, late = {folder!r}, {cached!r}, {late!r}
path = os.path.join(folder, "many.gds")
with open(path, "wb") as f:
    f.write(t.arrays({count!r}))
runs = iter(range(100))


def operation():
    cache = os.path.join(folder, "cache%d" % next(runs)) if cached else ""  # never a hit
    return qv.extension._ViewportScene.open(path, cache_dir=cache)


def timed():
    start = time.perf_counter()
    operation()
    return time.perf_counter() - start


full = min(timed(), timed())
inside = False


def handler(signum, frame):
    if inside:
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, handler)
late *= full
{stream}try:
    start = time.perf_counter()
    inside = True
    operation()
    inside = False
    print("finished")
except KeyboardInterrupt:
    inside = False
    elapsed = time.perf_counter() - start
    print("interrupted" if elapsed < late + full / 4 else
          "interrupted late (%.3f of %.3f s, the signals from %.3f s)" % (elapsed, full, late))
sender.kill()
sender.wait()
print("left:", sorted(n for c in os.listdir(folder) if c.startswith("cache")
                      for n in os.listdir(os.path.join(folder, c)) if ".tmp." in n))
"""


@pytest.mark.parametrize("cached", [False, True], ids=["in memory", "cached"])
@pytest.mark.parametrize("late", [0, 0.6])
def test_ctrl_c_ends_an_open_of_many_huge_arrays(tmp_path, cached, late):
    # 100,000 arrays of N x N copies in 5 MB; each open of them ends within the child's timeout.
    script = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)), folder=str(tmp_path), count=100000,
                          cached=cached, late=late, stream=SIGNAL_STREAM)
    assert run_child(script) == ["interrupted", "left: []"]


def test_twenty_thousand_huge_arrays_open(tmp_path):
    """20,000 arrays of N x N copies in 1 MB: an open whose cost followed the copies would not end
    within the child's timeout."""
    path = tmp_path / "many.gds"
    data = arrays(20000)
    assert len(data) < 1100000
    path.write_bytes(data)
    script = ("import sys, warnings; warnings.simplefilter('ignore'); import quarvane as qv; "
              "qv.config.default_technology = qv.basic_technology(); "
              "s = qv.extension._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2]); "
              "print(s.metadata()['placement_count'], s.metadata()['instance_count'])")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for cache in ("", str(tmp_path / "cache")):
        child = subprocess.run([sys.executable, "-c", script, str(path), cache], capture_output=True, text=True,
                               env=env, timeout=120)
        assert child.returncode == 0, child.stderr
        assert child.stdout.split() == ["20000", str(20000 * N * N)]
