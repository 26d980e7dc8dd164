"""The viewer opens a top cell by the name it shows: names that are not UTF-8 show with U+FFFD in
place of their bad bytes, as everywhere on the Python side. (Among the viewer's tests: the open
makes the default technology, which the store's tests expect not to have been made.)"""
import warnings

import pytest

import quarvane as q
from quarvane.extension import _ViewportScene
from gds_bytes import boundary, cell, library, sref

TECH = q.basic_technology()

CELL = b"C\xff"
SHOWN_CELL = CELL.decode(errors="replace")


def test_the_viewer_opens_a_top_cell_by_its_shown_name(tmp_path, monkeypatch):
    # Two names that show alike: the smaller as bytes is the one opened. (A technology given to
    # the open would keep it from the cache.)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        monkeypatch.setattr(q.config, "default_technology", TECH)
    path = str(tmp_path / "alike.gds")
    with open(path, "wb") as f:
        f.write(library(cell(CELL, boundary(1, 0, 0, 100, 0, 100, 100, 0, 0)),
                        cell(b"C\xfe", boundary(1, 0, 0, 50, 0, 50, 50, 0, 0)),
                        cell(b"TOP\xff", sref(CELL, 0, 0), sref(b"C\xfe", 200, 0))))
    cache = str(tmp_path / "cache")
    for top, bounds in (("TOP\ufffd", (0, 0, 0.25, 0.1)), (SHOWN_CELL, (0, 0, 0.05, 0.05))):
        for cache_dir, hit in (("", False), (cache, False), (cache, True)):
            scene = _ViewportScene.open(path, top_cell=top, cache_dir=cache_dir)
            assert scene.metadata()["cache_hit"] == hit
            first = scene.cells()[0]
            (x0, y0), (x1, y1) = first["bounds"]
            assert first["name"] == top and (x0, y0, x1, y1) == pytest.approx(bounds)
    with pytest.raises(RuntimeError, match="Viewport top cell 'C\ufffd\ufffd' was not found in the layout."):
        _ViewportScene.open(path, top_cell="C\ufffd\ufffd", cache_dir="")
