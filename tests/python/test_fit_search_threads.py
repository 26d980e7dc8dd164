"""The passive search rules candidates out by a bound of their passive error, makes the
conjugate-pair fits before a complex candidate the bound shows losing its accuracy, and fits its
last count before the walk of the count below: on one thread and on several it answers alike."""

import importlib.util
import os
import subprocess
import sys

import pytest

SKRF = importlib.util.find_spec("skrf")
TESTS = os.path.join(os.path.dirname(SKRF.origin), "io", "tests") if SKRF else ""
# Two-port and five-port files of five frequencies, whose last count of poles answers once it joins
# the walk of the count below.
FILES = [os.path.join(TESTS, "HFSS_2019R2", "test_multiport.s2p"), os.path.join(TESTS, "HFSS_2020R2", "test_multiport.s5p")]

CHILD = r"""
import os, warnings
cpus = sorted(os.sched_getaffinity(0))[:{cpus}]
os.sched_setaffinity(0, cpus)
import numpy as np
import quarvane as qv
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    data = qv.SMatrix.load_snp({path!r})
s = qv.SMatrix(data.frequencies, {{k: np.conj(v) for k, v in data.elements.items()}})
model, error = qv.pole_residue_fit(s, silence_warnings=True, **{options!r})
print(repr(error), model.is_passive(), [repr(p) for p in model.poles])
for key in sorted(model.residues):
    print(key, [repr(r) for r in model.residues[key]])
"""


def child_answer(cpus, path, options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD.format(cpus=cpus, path=path, options=options)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one CPU: nothing to compare")
@pytest.mark.parametrize("path", [pytest.param(p, marks=pytest.mark.skipif(not os.path.exists(p), reason="scikit-rf's tests absent"))
                                  for p in FILES], ids=["two-port", "five-port"])
@pytest.mark.parametrize("options", [{}, {"feedthrough": True}, {"delays": "auto"}], ids=["", "constant", "delays"])
def test_search_answers_alike_on_one_thread_and_several(path, options):
    one = child_answer(1, path, options)
    assert " True " in one.splitlines()[0]
    assert child_answer(4, path, options) == one
