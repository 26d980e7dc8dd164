"""The family folders of src/core and src/python include only the families below them.

src/core finds its order from the includes (no cycle, nothing above the core); src/python has
a fixed order, which its README states: a unit includes its own family, base and lower ones.
"""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE_SCRIPT = "core_family_graph.py"
BINDING_SCRIPT = "binding_family_graph.py"


def run_graph(tree, script):
    return subprocess.run([sys.executable, str(tree / "tools" / script)], capture_output=True, text=True, timeout=120)


def small_tree(tmp_path, script, folder, files):
    (tmp_path / "tools").mkdir()
    shutil.copy(ROOT / "tools" / script, tmp_path / "tools")
    for name, text in files.items():
        path = tmp_path / "src" / folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_core_has_no_family_cycle():
    result = run_graph(ROOT, CORE_SCRIPT)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "order (lowest first): base < geometry" in result.stdout


def test_core_back_include_between_two_families_is_reported(tmp_path):
    tree = small_tree(tmp_path, CORE_SCRIPT, "core", {
        "geometry/box.h": '#include "core/base/config.h"\n',
        "base/config.h": "#pragma once\n",
        "hierarchy/component.h": '#include "core/ports/port.h"\n',
        "ports/port.cpp": '#include "core/hierarchy/component.h"\n',
    })
    result = run_graph(tree, CORE_SCRIPT)
    assert result.returncode == 1
    assert "cycle among: hierarchy, ports" in result.stdout
    assert "ports/port.cpp -> core/hierarchy/component.h" in result.stdout


def test_core_include_from_above_the_core_is_reported(tmp_path):
    tree = small_tree(tmp_path, CORE_SCRIPT, "core", {
        "base/config.h": "#pragma once\n",
        "geometry/box.cpp": '#include "core/base/config.h"\n#include "layout/gds_reader.h"\n',
    })
    result = run_graph(tree, CORE_SCRIPT)
    assert result.returncode == 1
    assert "geometry/box.cpp -> layout/gds_reader.h" in result.stdout


def test_binding_follows_its_order():
    result = run_graph(ROOT, BINDING_SCRIPT)
    assert result.returncode == 0, result.stdout + result.stderr
    order = result.stdout.split("order (lowest first): ")[1].strip()
    assert order.startswith("base < geometry < paths")
    assert order.endswith("layout < routing < viewport")
    # The README states the same order, family by family.
    readme = (ROOT / "src" / "python" / "README.md").read_text()
    listed = [line.split("`")[1] for line in readme.splitlines() if line.startswith("| `")]
    assert " < ".join(listed) == order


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
def test_binding_include_against_the_order_is_reported(tmp_path, files, reported):
    result = run_graph(small_tree(tmp_path, BINDING_SCRIPT, "python", files), BINDING_SCRIPT)
    assert result.returncode == 1
    assert reported in result.stdout


def test_binding_includes_down_and_within_pass(tmp_path):
    result = run_graph(small_tree(tmp_path, BINDING_SCRIPT, "python", {
        "viewport/scene.cpp": '#include "python/layout/layout_functions.h"\n#include "python/viewport/args.h"\n',
        "circuit/fit.cpp": '#include "python/base/py_ref.h"\n#include "python/hierarchy/py_model.h"\n',
    }), BINDING_SCRIPT)
    assert result.returncode == 0, result.stdout
    assert "viewport: layout" in result.stdout
    assert "circuit: base, hierarchy" in result.stdout
