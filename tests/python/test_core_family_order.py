"""The families of src/core include only the families below them, and nothing above the core."""
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "core_family_graph.py"


def run_graph(tree):
    return subprocess.run([sys.executable, str(tree / "tools" / "core_family_graph.py")],
                          capture_output=True, text=True, timeout=120)


def test_source_tree_has_no_family_cycle():
    result = run_graph(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "order (lowest first): base < geometry" in result.stdout


def small_tree(tmp_path, files):
    (tmp_path / "tools").mkdir()
    shutil.copy(SCRIPT, tmp_path / "tools")
    for name, text in files.items():
        path = tmp_path / "src" / "core" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_back_include_between_two_families_is_reported(tmp_path):
    tree = small_tree(tmp_path, {
        "geometry/box.h": '#include "core/base/config.h"\n',
        "base/config.h": "#pragma once\n",
        "hierarchy/component.h": '#include "core/ports/port.h"\n',
        "ports/port.cpp": '#include "core/hierarchy/component.h"\n',
    })
    result = run_graph(tree)
    assert result.returncode == 1
    assert "cycle among: hierarchy, ports" in result.stdout
    assert "ports/port.cpp -> core/hierarchy/component.h" in result.stdout


def test_include_from_above_the_core_is_reported(tmp_path):
    tree = small_tree(tmp_path, {
        "base/config.h": "#pragma once\n",
        "geometry/box.cpp": '#include "core/base/config.h"\n#include "layout/gds_reader.h"\n',
    })
    result = run_graph(tree)
    assert result.returncode == 1
    assert "geometry/box.cpp -> layout/gds_reader.h" in result.stdout
