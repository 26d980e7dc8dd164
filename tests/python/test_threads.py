"""Threads beside long calls: other Python threads of the process run while a long polygon
operation works, a signal sent by one of them is answered, and the work runs on no more threads
than the CPUs the process may use, with the same result however many those are. Every case runs
in a child process, whose CPUs and threads it may change; the bounds on time are generous."""
import os
import select
import subprocess
import sys
import time

import pytest

from interruptible import python_command

# Long calls on operands that the binding reads item by item (squares in separate groups, run
# batch by batch on the engine's pool), on one large polygon, on a matrix of many frequencies,
# and a fit of many poles.
INPUTS = r"""
import gc, hashlib, os, signal, sys, threading, time
import numpy as np
import quarvane as qv

kind = {kind!r}


def separate_squares(n, shift):
    side = int(np.ceil(np.sqrt(n)))
    return [qv.Rectangle((i % side * 2 + shift, i // side * 2 + shift),
                         (i % side * 2 + 1.5 + shift, i // side * 2 + 1.5 + shift)) for i in range(n)]


def wavy_ring(n):
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False)
    radius = 10000 * (1 + 0.1 * np.sin(50 * angles))
    return [qv.Polygon(np.round(np.column_stack((radius * np.cos(angles), radius * np.sin(angles))), 3))]


# Pentagons on a lattice, each moved a little: grown by 2 they meet in groups, inside a few large
# clusters of meeting corner reaches.
def pentagons(n):
    rng = np.random.default_rng(5)
    base = np.array([(0, 0), (3, 0), (4, 2), (1, 3), (-1, 1)], dtype=float)
    side = int(np.sqrt(n))
    return [qv.Polygon(np.round(base + (i % side * 10.0, i // side * 10.0) + rng.uniform(-0.5, 0.5, 2), 3))
            for i in range(n)]


if kind == "boolean":
    a, b = separate_squares(200000, 0), separate_squares(200000, 0.2)
    operation = lambda: qv.boolean(a, b, "+")
elif kind == "growth":
    grown = pentagons(40000)
    operation = lambda: qv.offset(grown, 2)
elif kind == "offset":
    ring = wavy_ring(1000000)
    operation = lambda: qv.offset(ring, 1)
elif kind == "fit":
    f = np.linspace(1e9, 2e10, 4000)
    rng = np.random.default_rng(1)
    s = qv.SMatrix(f, {{(f"P{{i}}@0", f"P{{j}}@0"): rng.normal(size=f.size) + 1j * rng.normal(size=f.size)
                       for i in range(4) for j in range(4)}})
    operation = lambda: qv.pole_residue_fit(s, min_poles=30, max_poles=34, passive=False, silence_warnings=True,
                                            rms_error_tolerance=0)
else:
    n, f = 6, 400000
    s = qv.SMatrix(np.linspace(1e9, 2e9, f), {{("P%d@0" % i, "P%d@0" % j): np.full(f, 0.1 + 0.01j * (i + j))
                                                for i in range(n) for j in range(n)}})
    operation = lambda: qv.s_to_z_matrix(s)


def digest(polygons):
    h = hashlib.sha256()
    for p in polygons:
        h.update(np.ascontiguousarray(p.vertices).tobytes())
        for hole in getattr(p, "holes", []):
            h.update(b"hole" + np.ascontiguousarray(hole).tobytes())
    return h.hexdigest()


# The interpreter's own collector stops every thread while it runs, whatever the call: it is
# kept out of the figures.
gc.disable()
"""

# A thread that wakes every 5 ms notes its longest wait while the call runs. Were the call to
# keep the interpreter lock, the thread would wait for the whole call.
TICKER_CHILD = INPUTS + r"""
sys.path.insert(0, {tests!r})
from ticker import Ticker

operation()  # the first run also starts the engine's threads
ticker = Ticker()
start = time.perf_counter()
longest = ticker.measure(operation)
elapsed = time.perf_counter() - start
ticker.stop()
print("%.4f %.4f" % (longest, elapsed))
"""

# A timer thread of the child sends SIGINT to its own process early in the call: it runs only if
# the call lets it, and the call must then end with the KeyboardInterrupt, not run to its end.
TIMER_CHILD = INPUTS + r"""
start = time.perf_counter()
operation()
full = time.perf_counter() - start
sent = []


def send():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)


# Timed from when the timer was due: a timer kept from running sends only once the call has
# returned, and the exception then comes at once, but late.
delay = full / 5
threading.Timer(delay, send).start()
start = time.perf_counter()
try:
    operation()
    time.sleep(delay)
    print("finished after %.3f of %.3f s" % (time.perf_counter() - start, full))
except KeyboardInterrupt:
    late = time.perf_counter() - start - delay
    print("interrupted" if late < full / 3 else "interrupted late (%.3f s after the timer was due, of %.3f s; sent "
          "after %.3f s)" % (late, full, sent[0] - start))
"""


def run(script, attempts=3, good=lambda lines: True):
    """The lines of the first of a few runs for which `good` holds (or of the last run): a loaded
    machine can hold up a thread for reasons of its own, a call that holds the lock does so
    every time."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(attempts):
        child = subprocess.run(python_command(script), capture_output=True, text=True, env=env, timeout=600)
        assert child.returncode == 0, child.stderr
        lines = child.stdout.splitlines()
        if good(lines):
            break
    return lines


KINDS = ["boolean", "offset", "s to z", "fit"]
POLYGON_KINDS = ["boolean", "offset", "growth"]


@pytest.mark.parametrize("kind", KINDS)
def test_other_threads_run_during_long_operations(kind):
    lines = run(TICKER_CHILD.format(kind=kind, tests=os.path.dirname(__file__)),
                good=lambda lines: float(lines[0].split()[0]) < 0.05)
    longest, elapsed = (float(v) for v in lines[0].split())
    assert longest < 0.05, "a 5 ms ticker waited %.3f s during a call of %.3f s" % (longest, elapsed)


@pytest.mark.parametrize("kind", KINDS)
def test_a_signal_sent_by_another_thread_is_answered(kind):
    lines = run(TIMER_CHILD.format(kind=kind), good=lambda lines: lines == ["interrupted"])
    assert lines == ["interrupted"]


# The child narrows its CPUs (before the engine makes its pool), says so and runs the call; the
# parent counts the child's threads from outside, in /proc, from before the first call until
# the child ends. Libraries that start threads of their own at import are held to one.
COUNTED_CHILD = r"""
import os, sys
cpus = sorted(os.sched_getaffinity(0))[:{cpus}]
os.sched_setaffinity(0, cpus)
""" + INPUTS + r"""
print("ready", flush=True)
sys.stdin.readline()
result = operation()
print(digest(result), flush=True)
"""


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except FileNotFoundError:
        return 0


def counted_run(kind, cpus):
    """The most threads the child had beside those it had before the call, and its result's
    digest."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", COUNTED_CHILD.format(kind=kind, cpus=cpus)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        before = threads_of(child.pid)
        child.stdin.write("\n")
        child.stdin.flush()
        most = before
        while not select.select([child.stdout], [], [], 0.002)[0]:
            most = max(most, threads_of(child.pid))
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return most - before, out.strip()


@pytest.mark.parametrize("kind", POLYGON_KINDS)
def test_work_runs_on_the_allowed_cpus_with_the_same_result(kind):
    allowed = len(os.sched_getaffinity(0))
    if allowed < 2:
        pytest.skip("one CPU: nothing to narrow")
    added, two_cpus = counted_run(kind, 2)
    # The thread that runs the operation while the caller waits, and one helper of the pool.
    assert added <= 2, "%d threads started under 2 CPUs" % added
    _, one_cpu = counted_run(kind, 1)
    _, every_cpu = counted_run(kind, allowed)
    assert two_cpus == one_cpu == every_cpu


# A daemon thread still inside a long call as the program leaves: the interpreter ends it when it
# next takes the lock, which must not abort the process (its check for Ctrl-C and its return
# to the interpreter are where it takes the lock). The program leaves at a few points of the
# call: while the operands are read, while the engine works, while the result is wrapped.
DAEMON_CHILD = INPUTS + r"""
start = time.perf_counter()
operation()
full = time.perf_counter() - start


def work():
    while True:
        operation()


threading.Thread(target=work, daemon=True).start()
time.sleep(full * {part})
print("leaving", flush=True)
"""


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("part", [0.02, 0.5, 0.97])
def test_a_daemon_thread_inside_a_long_call_lets_the_program_leave(kind, part):
    lines = run(DAEMON_CHILD.format(kind=kind, part=part), attempts=1)
    assert lines == ["leaving"]
