"""Layouts and Touchstone networks read from a FIFO: the read waits for the writer and for its
bytes as `cat` does, reads what it is fed as the file it stands for, and Ctrl-C ends the wait
with KeyboardInterrupt (before a writer came, or part-way through the file). Each read runs in a
child process, which the test signals as a terminal does."""
import os
import signal
import subprocess
import sys
import time

import pytest

import quarvane as q
from interruptible import python_command

TECH = q.basic_technology()

# Generous bounds: only a read that never ends (or never answers Ctrl-C) reaches them.
BOUND = 60

CHILD = r"""
import sys, warnings
warnings.simplefilter("ignore")
import quarvane as q
from quarvane.extension import _ViewportScene
path, how = sys.argv[1], sys.argv[2]
technology = q.basic_technology()
try:
    if how == "snp":
        s = q.SMatrix.load_snp(path)
        shown = [len(s.frequencies), sorted(s.ports)]
    elif how == "load":
        read = q.load_layout(path, technology=technology)
        shown = sorted((name, len(c.structures[(1, 0)])) for name, c in read.items())
    else:
        scene = _ViewportScene.open(path, technology=technology, cache_dir="")
        shown = sorted((c["name"], c["effective_geometry_count"]) for c in scene.cells())
except BaseException as e:
    print("raised", type(e).__name__, e, flush=True)
else:
    print("read", shown, flush=True)
"""


def written_layout(suffix, folder):
    component = q.Component("TOP", technology=TECH)
    for i in range(3):
        component.add((1, 0), q.Rectangle((10 * i, 0), (10 * i + 5, 5)))
    path = str(folder / ("source." + suffix))
    q.write_layout(path, component)
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(params=["gds", "oas"])
def layout_bytes(request, tmp_path):
    return written_layout(request.param, tmp_path)


# Two ports, three frequencies: the lines are long enough that a read stops part-way through.
TOUCHSTONE = b"! fed through a FIFO\n# GHz S RI R 50\n" + b"".join(
    b"%d 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 %s\n" % (f, b" " * 200) for f in (1, 2, 3))
SNP_READ = "read [3, ['P0', 'P1']]"


@pytest.fixture
def fifo(tmp_path):
    path = str(tmp_path / "fed.gds")
    os.mkfifo(path)
    return path


def start_child(path, how):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(q.__path__[0])] + sys.path)
    return subprocess.Popen(python_command(CHILD, path, how), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def finish(child):
    try:
        out, err = child.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the read in the child did not end")
    assert child.returncode == 0, err
    return out.strip()


def wait_until_open(child, path):
    """Until the child holds the FIFO open (it waits for a writer inside the call then)."""
    folder = "/proc/%d/fd" % child.pid
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline and child.poll() is None:
        for entry in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, entry)) == path:
                    return
            except OSError:
                pass
        time.sleep(0.01)
    pytest.fail("the child never opened the FIFO")


@pytest.mark.parametrize("how", ["load", "viewer"])
def test_a_fed_fifo_reads_as_the_file(fifo, layout_bytes, how):
    child = start_child(fifo, how)
    with open(fifo, "wb") as writer:
        # Pieces with pauses between them: the reader waits for each.
        for at in range(0, len(layout_bytes), 7):
            writer.write(layout_bytes[at:at + 7])
            writer.flush()
            if at % 70 == 0:
                time.sleep(0.005)
    assert finish(child) == "read [('TOP', 3)]"


def test_a_fed_fifo_reads_as_the_touchstone_file(fifo):
    child = start_child(fifo, "snp")
    with open(fifo, "wb") as writer:
        for at in range(0, len(TOUCHSTONE), 11):
            writer.write(TOUCHSTONE[at:at + 11])
            writer.flush()
            if at % 110 == 0:
                time.sleep(0.005)
    assert finish(child) == SNP_READ


@pytest.mark.parametrize("how", ["load", "viewer", "snp"])
def test_ctrl_c_ends_the_wait_for_a_writer(fifo, how):
    child = start_child(fifo, how)
    wait_until_open(child, fifo)
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    assert finish(child) == "raised KeyboardInterrupt"


@pytest.fixture(params=[("load", "gds"), ("load", "oas"), ("viewer", "gds"), ("viewer", "oas"), ("snp", None)])
def fed_half(request, tmp_path):
    """How the child reads, and the first half of what it is fed."""
    how, suffix = request.param
    data = TOUCHSTONE if how == "snp" else written_layout(suffix, tmp_path)
    return how, data[:len(data) // 2]


def test_ctrl_c_ends_the_wait_for_the_rest_of_the_file(fifo, fed_half):
    how, half = fed_half
    child = start_child(fifo, how)
    with open(fifo, "wb") as writer:
        writer.write(half)
        writer.flush()
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        assert finish(child) == "raised KeyboardInterrupt"
