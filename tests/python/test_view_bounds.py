"""Views that expand a hierarchy (flattening, content views, layer polygons) count what they
would make before making it: a small file that places millions of copies through nested arrays
is refused with a clear error, in a child process whose address space is capped far below what
the expansion would take."""
import os
import subprocess
import sys
import warnings

import pytest

import quarvane as qv
from gds_bytes import aref, boundary, cell, label, library, sref

HERE = os.path.dirname(os.path.abspath(__file__))
REFUSAL = "Too many objects to create from the reference tree."


def nested_arrays():
    """30 placements of a 200 x 200 array of a cell of 12 squares and 10 labels: 1.2 * 10^6
    copies of it, each placement well within the bound, all of them together past it."""
    squares = [boundary(1, 10 * i, 0, 10 * i + 5, 0, 10 * i + 5, 5, 10 * i, 5, 10 * i, 0) for i in range(12)]
    labels = [label(2, "t%d" % i, 0, 0) for i in range(10)]
    placements = [sref("B", 0, 3000000 * k) for k in range(30)]
    return library(cell("A", *squares, *labels), cell("B", aref("A", 200, 200, (0, 0), (20000, 0), (0, 20000))),
                   cell("T", *placements))


# Each call runs alone in a child under a 512 MiB address-space cap; the expansion would take
# tens of gigabytes.
CALLS = {
    "flatten": "top.flatten()",
    "get_structures": "top.get_structures()",
    "get_structures_layer": "top.get_structures((1, 0))",
    "get_labels": "top.get_labels()",
    "reference_get_structures": "qv.Reference(top).get_structures()",
    "reference_get_labels": "qv.Reference(top).get_labels((2, 0))",
    "layer_polygons": "qv.boolean(top, [], '+')",
    "set_bounds": "top.set_bounds(((0, 0), (10, 100000)))",
}

CHILD = """
import resource, sys, warnings
resource.setrlimit(resource.RLIMIT_AS, (1 << 29, 1 << 29))
warnings.simplefilter("ignore")
import quarvane as qv
top = qv.load_layout(sys.argv[1])["T"]
count = len(top.references)
try:
    {call}
except RuntimeError as error:
    print("refused:", error)
# A refused flatten keeps what the component placed.
print("references:", len(top.references) == count)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs its own address space")
@pytest.mark.parametrize("call", sorted(CALLS))
def test_nested_arrays_are_refused_before_expansion(tmp_path, call):
    source = tmp_path / "nested.gds"
    source.write_bytes(nested_arrays())
    assert source.stat().st_size < 4000
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", CHILD.format(call=CALLS[call]), str(source)], capture_output=True,
                            text=True, timeout=120, env=env, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert "refused: " + REFUSAL in result.stdout
    assert "references: True" in result.stdout


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


def test_views_within_the_bound_are_whole(tech):
    # 10^4 placements of a 2 x 2 grid (the shape that once took quadratic time): every copy is
    # made, in reference order, with the copies of one reference next to each other.
    leaf = qv.Component("leaf", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    leaf.add((2, 0), qv.Label("x", (0, 0)))
    top = qv.Component("top", tech)
    n = 10000
    for i in range(n):
        top.add(qv.Reference(leaf, (10 * i, 0), columns=2, rows=2, spacing=(2, 3)))
    structures = top.get_structures((1, 0))
    assert len(structures) == 4 * n
    expected = [(10 * i + dx, dy) for i in range(n) for dy in (0, 3) for dx in (0, 2)]
    assert [tuple(round(v, 6) for v in s.bounds()[0]) for s in structures] == expected
    assert len(top.get_labels()[(2, 0)]) == 4 * n
    top.flatten()
    assert len(top.structures[(1, 0)]) == 4 * n and top.references == []
