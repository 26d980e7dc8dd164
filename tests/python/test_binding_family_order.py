"""The families of src/python include only their own folder, base and the families below them."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "binding_family_graph.py"


def run_graph(tree):
    return subprocess.run([sys.executable, str(tree / "tools" / "binding_family_graph.py")],
                          capture_output=True, text=True, timeout=120)


def test_source_tree_follows_the_order():
    result = run_graph(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    order = result.stdout.split("order (lowest first): ")[1].strip()
    assert order.startswith("base < geometry < paths")
    assert order.endswith("layout < routing < viewport")
    # The README states the same order, family by family.
    readme = (ROOT / "src" / "python" / "README.md").read_text()
    listed = [line.split("`")[1] for line in readme.splitlines() if line.startswith("| `")]
    assert " < ".join(listed) == order


def small_tree(tmp_path, files):
    (tmp_path / "tools").mkdir()
    shutil.copy(SCRIPT, tmp_path / "tools")
    for name, text in files.items():
        path = tmp_path / "src" / "python" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


@pytest.mark.parametrize("files, reported", [
    ({"geometry/polygon_object.cpp": '#include "python/hierarchy/component_object.h"\n',
      "hierarchy/component_object.h": "#pragma once\n"},
     "geometry/polygon_object.cpp -> python/hierarchy/component_object.h: upward (geometry < hierarchy)"),
    ({"base/converters.cpp": '#if __has_include("python/paths/expression_object.h")\n#endif\n'},
     "base/converters.cpp -> python/paths/expression_object.h: upward (base < paths)"),
    ({"stray.cpp": "int x;\n"}, "stray.cpp: not in a family folder"),
    ({"gui/window.cpp": "int x;\n"}, "gui/window.cpp: family 'gui' is not in the order"),
    ({"circuit/fit.cpp": '#include "python/converters.h"\n'},
     "circuit/fit.cpp -> python/converters.h: not in a family folder"),
])
def test_include_against_the_order_is_reported(tmp_path, files, reported):
    result = run_graph(small_tree(tmp_path, files))
    assert result.returncode == 1
    assert reported in result.stdout


def test_includes_down_and_within_pass(tmp_path):
    result = run_graph(small_tree(tmp_path, {
        "viewport/scene.cpp": '#include "python/layout/layout_functions.h"\n#include "python/viewport/args.h"\n',
        "circuit/fit.cpp": '#include "python/base/py_ref.h"\n#include "python/hierarchy/py_model.h"\n',
    }))
    assert result.returncode == 0, result.stdout
    assert "viewport: layout" in result.stdout
    assert "circuit: base, hierarchy" in result.stdout
