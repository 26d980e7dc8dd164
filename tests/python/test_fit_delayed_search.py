"""The pole-count search with passivity where the delays change the singular values enforces
candidates side by side where the pool has threads, and answers with the best passive candidate
its walks met: the answer is the one thread's answer. (Passive as evaluated, over the data's
elements, no count above short of the tolerance: test_fit_passivity_delays.py.)"""

import importlib.util
import os
import subprocess
import sys

import pytest

SKRF = importlib.util.find_spec("skrf")
# A line of scikit-rf's data whose delayed search, on four threads, enforces ahead of its walk a
# candidate that beats the one the walk answers with.
LINE = os.path.join(os.path.dirname(SKRF.origin), "data", "line.s2p") if SKRF else ""

# The child fits on the first `cpus` CPUs it may use (the fits' pool takes as many threads) and
# prints the answer's every bit.
CHILD = r"""
import os, sys, warnings
cpus = sorted(os.sched_getaffinity(0))[:{cpus}]
os.sched_setaffinity(0, cpus)
import numpy as np
import quarvane as qv
from test_fit_passivity_delays import mismatched_line
if {path!r}:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        data = qv.SMatrix.load_snp({path!r})
    s = qv.SMatrix(data.frequencies, {{k: np.conj(v) for k, v in data.elements.items()}})
else:
    s = mismatched_line(np.linspace(0.1e9, 6e9, 80))
model, error = qv.pole_residue_fit(s, delays="auto", max_poles=8, silence_warnings=True, **{options!r})
print(repr(error), [repr(p) for p in model.poles])
for key in sorted(model.residues):
    print(key, [repr(r) for r in model.residues[key]], repr(model.delays.get(key)))
"""


def child_answer(cpus, path, options):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD.format(cpus=cpus, path=path, options=options)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one CPU: nothing to compare")
@pytest.mark.parametrize(
    "path, options",
    [("", {}), ("", {"feedthrough": True}),
     pytest.param(LINE, {}, marks=pytest.mark.skipif(not os.path.exists(LINE), reason="scikit-rf's data absent"))],
    ids=["mismatched line", "mismatched line, constant", "scikit-rf line"])
def test_delayed_search_answers_alike_on_one_thread_and_several(path, options):
    # The search enforces each count's candidate and the real fits below it, several at once on
    # four threads, and answers with the best passive candidate of all its walks: only those the
    # walks reached may answer, whatever else the threads enforced ahead.
    assert child_answer(1, path, options) == child_answer(4, path, options)
