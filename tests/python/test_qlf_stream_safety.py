"""A native file written through `QlfStream` replaces the previous file only at `close()`: a
stream dropped without it, or one whose write Ctrl-C ended, leaves the previous file as it was
and no temporary file beside it; its writes answer Ctrl-C as the other writers do."""
import json
import os
import subprocess
import sys

import pytest

import quarvane as q
from quarvane import extension as ext

TECH = q.basic_technology()


def component(count=3, name="TOP"):
    c = q.Component(name, technology=TECH)
    for i in range(count):
        c.add((1, 0), q.Rectangle((i, 0), (i + 1, 1)))
    return c


@pytest.fixture
def previous(tmp_path):
    path = str(tmp_path / "out.qlf")
    with open(path, "wb") as f:
        f.write(b"previous")
    return path


def folder_state(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, sorted(os.listdir(os.path.dirname(path)))


def drop_after_write(stream):
    stream.write(component())


def drop_after_failed_write(stream):
    with pytest.raises(TypeError):
        stream.write(component(), object())


def drop_unwritten(stream):
    pass


@pytest.mark.parametrize("use", [drop_after_write, drop_after_failed_write, drop_unwritten])
def test_a_stream_dropped_without_close_leaves_the_previous_file(previous, use):
    stream = ext.QlfStream(previous, "w")
    use(stream)
    del stream
    assert folder_state(previous) == (b"previous", ["out.qlf"])


def test_close_after_a_refused_object_writes_what_came_before(previous):
    stream = ext.QlfStream(previous, "w")
    with pytest.raises(TypeError):
        stream.write(component(name="FIRST"), object())
    stream.close()
    assert [c.name for c in q.load_qlf(previous)["components"]] == ["FIRST"]
    assert sorted(os.listdir(os.path.dirname(previous))) == ["out.qlf"]


# Python code the write runs (the media's serialisation) raises the KeyboardInterrupt: the stream
# is ended without a file, and a later close says so rather than claiming a write.
RAISING_MEDIUM = r"""
import json, os, warnings
warnings.simplefilter("ignore")
import quarvane as q
from quarvane import extension as ext
import simvra

path = {path!r}
serialise = simvra.to_bytes


def raising(value):
    raise KeyboardInterrupt


outcome = {{}}
stream = ext.QlfStream(path, "w")
simvra.to_bytes = raising
try:
    stream.write(q.Component("TOP", technology=q.basic_technology()))
    outcome["write"] = "returned"
except KeyboardInterrupt:
    outcome["write"] = "interrupted"
simvra.to_bytes = serialise
try:
    stream.write(q.Component("OTHER"))
    outcome["again"] = "returned"
except Exception as e:
    outcome["again"] = str(e)
try:
    stream.close()
    outcome["close"] = "returned"
except Exception as e:
    outcome["close"] = "%s: %s" % (type(e).__name__, e)
del stream
with open(path, "rb") as f:
    outcome["kept"] = f.read() == b"previous"
outcome["left"] = sorted(os.listdir(os.path.dirname(path)))
print(json.dumps(outcome))
"""


def run_child(script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


def test_a_write_python_code_interrupted_ends_the_stream_without_a_file(previous):
    outcome = run_child(RAISING_MEDIUM.format(path=previous))
    assert outcome == {"write": "interrupted", "again": "QlfStream instance already closed.",
                       "close": "RuntimeError: File I/O error.", "kept": True, "left": ["out.qlf"]}


# SIGINT at several moments of `write` of a large component: the write ends with KeyboardInterrupt
# and the previous file stays, whether the stream is then closed or dropped; a write the signal
# came too late for is finished by `close` into the whole new file.
SIGNALS = r"""
import json, os, signal, subprocess, time, warnings
warnings.simplefilter("ignore")
import quarvane as q
from quarvane import extension as ext

folder, moments, ending = {folder!r}, {moments!r}, {ending!r}
signal.signal(signal.SIGINT, signal.default_int_handler)
c = q.Component("TOP")
for i in range(150_000):
    c.add((1, 0), q.Rectangle((i, 0), (i + 1, 1)))
path = os.path.join(folder, "out.qlf")
outcomes = []
for moment in moments:
    with open(path, "wb") as f:
        f.write(b"previous")
    stream = ext.QlfStream(path, "w")
    state = "before"
    try:
        sender = subprocess.Popen(["sh", "-c", "read go; sleep %f; kill -INT %d" % (moment, os.getpid())],
                                  stdin=subprocess.PIPE)
        sender.stdin.write(b"g\n")
        sender.stdin.close()
        state = "running"
        stream.write(c)
        state = "written"
        sender.wait()
        time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    sender.wait()
    closed = "dropped"
    if ending == "close":
        try:
            stream.close()
            closed = "closed"
        except RuntimeError as e:
            closed = str(e)
    del stream
    with open(path, "rb") as f:
        data = f.read()
    if data == b"previous":
        target = "previous"
    else:
        try:
            target = [x.name for x in q.load_qlf(path)["components"]] == ["TOP"] and "whole"
        except Exception as e:
            target = str(e)
    outcomes.append([state, closed, target, sorted(os.listdir(folder))])
print(json.dumps(outcomes))
"""

MOMENTS = [0.0, 0.02, 0.05, 0.1, 0.2, 0.35]


@pytest.mark.parametrize("ending", ["close", "drop"])
def test_ctrl_c_in_a_stream_write_keeps_the_previous_file(tmp_path, ending):
    outcomes = run_child(SIGNALS.format(folder=str(tmp_path), moments=MOMENTS, ending=ending))
    for moment, (state, closed, target, left) in zip(MOMENTS, outcomes):
        assert left == ["out.qlf"], (moment, left)
        if ending == "drop":
            assert target == "previous", (moment, state, target)
        elif state == "written":
            assert (closed, target) == ("closed", "whole"), moment
        elif state == "running":
            # Ended by the interrupt; or, at the very end, written in full and the interrupt raised
            # by the interpreter at the call's return, the stream still open.
            assert (closed, target) in (("File I/O error.", "previous"), ("closed", "whole")), (moment, closed, target)
        else:
            assert target == "previous", moment
