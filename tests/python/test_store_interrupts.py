"""Ctrl-C during an object-store export, in its formatting as in its writing: the export ends
with KeyboardInterrupt and the previous file stays as it was, also when the interrupt is raised
by Python code the export runs (a medium's own serialisation, with a default technology set),
never another error and never a partial file. An export the signal came too late for has put
its whole new file in place before the interpreter raises (at the call's return)."""
import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, os, signal, subprocess, sys, time, warnings
warnings.simplefilter("ignore")
import quarvane as qv
from quarvane import extension as ext

folder, case, technology, moments = {folder!r}, {case!r}, {technology!r}, {moments!r}
signal.signal(signal.SIGINT, signal.default_int_handler)
if technology:
    qv.config.default_technology = qv.basic_technology()
path = os.path.join(folder, "out")

if case == "list":
    arguments, use_json = [list(range(300_000))], True
else:
    c = qv.Component("TOP")
    for i in range(60_000):
        c.add((1, 0), qv.Rectangle((i, 0), (i + 1, 1)))
    arguments, use_json = [c], case == "json"

outcomes = []
for moment in moments:
    # Fresh media, whose serialisation runs Python code again (a medium keeps its serialised form).
    if technology:
        qv.config.default_technology = qv.basic_technology()
    with open(path, "wb") as f:
        f.write(b"previous")
    state = "before"
    try:
        # Another process sends the signal, as a terminal does: the export holds the interpreter
        # lock. Its clock starts when it reads the go.
        sender = subprocess.Popen(["sh", "-c", "read go; sleep %f; kill -INT %d" % (moment, os.getpid())],
                                  stdin=subprocess.PIPE)
        sender.stdin.write(b"g\n")
        sender.stdin.close()
        state = "running"
        ext._export(*arguments, filename=path, use_json=use_json)
        state = "finished"
        sender.wait()
        time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    except Exception as e:
        state = "%s: %s" % (type(e).__name__, e)
    sender.wait()
    with open(path, "rb") as f:
        data = f.read()
    left = sorted(n for n in os.listdir(folder) if n != "out")
    target = "previous"
    if data != b"previous":
        # The whole new file: as long as the same document made in memory by an export nothing
        # interrupts (a Python value is stored under a new identifier each time), and readable.
        target = "other"
        if len(data) == len(ext._export(*arguments, use_json=use_json)[1]):
            try:
                ext._import(byte_repr=data, use_json=use_json)
                target = "whole"
            except Exception as e:
                target = str(e)
    outcomes.append([state, target, left])
print(json.dumps(outcomes))
"""

MOMENTS = [0.0, 0.02, 0.05, 0.1, 0.2, 0.35]


def run_child(tmp_path, script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.parametrize("case,technology", [("list", True), ("list", False), ("json", True), ("msgpack", True)])
def test_ctrl_c_keeps_the_previous_file_and_raises_keyboard_interrupt(tmp_path, case, technology):
    script = CHILD.format(folder=str(tmp_path), case=case, technology=technology, moments=MOMENTS)
    for moment, (state, target, left) in zip(MOMENTS, run_child(tmp_path, script)):
        # KeyboardInterrupt ("running": raised in the call, or by the interpreter at its return once
        # the new file was in place) or a call that returned before the signal came.
        assert state in ("before", "running", "finished"), (moment, state)
        assert left == [], (moment, left)
        expected = {"before": ("previous",), "running": ("previous", "whole"), "finished": ("whole",)}[state]
        assert target in expected, (moment, state, target)


# Python code that the export runs (here every medium's serialisation, as the default technology's
# media are stored with the document) meets the Ctrl-C first: its KeyboardInterrupt must end the
# export as the interrupt it is, whichever medium raises it.
RAISING_MEDIUM = r"""
import json, os, sys, warnings
warnings.simplefilter("ignore")
import quarvane as qv
from quarvane import extension as ext
import simvra

folder, case = {folder!r}, {case!r}
qv.config.default_technology = qv.basic_technology()
path = os.path.join(folder, "out")
serialise = simvra.to_bytes
outcomes = []
for raising_call in (1, 2, 5):
    calls = [0]

    def to_bytes(value):
        calls[0] += 1
        if calls[0] >= raising_call:
            raise KeyboardInterrupt
        return serialise(value)

    simvra.to_bytes = to_bytes
    # Fresh media each time: a medium keeps its serialised form once it has one.
    qv.config.default_technology = qv.basic_technology()
    with open(path, "wb") as f:
        f.write(b"previous")
    if case == "list":
        arguments = [[1, 2, 3]]
    else:
        c = qv.Component("TOP", technology=qv.basic_technology())
        c.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
        arguments = [c]
    try:
        ext._export(*arguments, filename=path, use_json=case != "msgpack")
        state = "returned"
    except KeyboardInterrupt:
        state = "interrupted"
    except Exception as e:
        state = "%s: %s" % (type(e).__name__, e)
    simvra.to_bytes = serialise
    with open(path, "rb") as f:
        kept = f.read() == b"previous"
    outcomes.append([state, kept, sorted(n for n in os.listdir(folder) if n != "out"), calls[0] - raising_call])
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("case", ["list", "json", "msgpack"])
def test_keyboard_interrupt_of_python_code_the_export_runs(tmp_path, case):
    for state, kept, left, later_calls in run_child(tmp_path, RAISING_MEDIUM.format(folder=str(tmp_path), case=case)):
        assert state == "interrupted"
        assert kept and left == []
        # No more Python code ran once the interrupt was pending.
        assert later_calls == 0
