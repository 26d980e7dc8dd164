"""A layout opened through the viewport cache comes back file-backed from its sidecar and answers
every record view as the same layout opened in memory; a damaged sidecar is rebuilt, or fails
with the validation message once its damaged part is read."""
import struct
import threading

import numpy as np
import pytest

import quarvane as qv
from gds_bytes import aref, boundary, cell, label, library, path, sref

Scene = qv.extension._ViewportScene

# Opening without a technology falls back to the default one, with a warning.
pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


# Rectangles (stored as implicit rectangles), a concave polygon, a path, labels, an array, a
# rotated and mirrored placement and a cell that only places others.
LAYOUT = library(
    cell("LEAF",
         boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0),
         boundary(2, 0, 0, 4000, 0, 4000, 4000, 2000, 1000, 0, 4000, 0, 0),
         boundary(1, 2000, 2000, 2000, 3000, 3000, 3000, 3000, 2000, 2000, 2000),
         label(3, "pin", 500, 500)),
    cell("HUB", sref("LEAF", 0, 0), sref("LEAF", 9000, 0, angle=90.0, reflect=True)),
    cell("TOP",
         aref("HUB", 4, 3, (0, 0), (80000, 0), (0, 60000)),
         sref("LEAF", -5000, 0),
         path(4, 200, 0, 0, -2000, 10000, -2000, 10000, 5000),
         boundary(5, -9000, -9000, -8000, -9000, -8000, -8000, -9000, -8000, -9000, -9000)),
)


def same(a, b, where="view"):
    """Deep equality of record views: dicts, sequences, numbers and NumPy arrays."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), where
    elif isinstance(a, dict):
        assert isinstance(b, dict) and a.keys() == b.keys(), where
        for k in a:
            same(a[k], b[k], f"{where}[{k!r}]")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    else:
        assert a == b, f"{where}: {a!r} != {b!r}"


@pytest.fixture
def layout(tmp_path):
    p = tmp_path / "chip.gds"
    p.write_bytes(LAYOUT)
    return str(p)


def sidecar_of(cache):
    files = sorted(cache.glob("*.qlvs"))
    assert len(files) == 1
    return files[0]


def test_file_backed_scene_answers_like_the_scene_in_memory(layout, tmp_path):
    cache = tmp_path / "cache"
    memory = Scene.open(layout, cache_dir="")
    built = Scene.open(layout, cache_dir=str(cache))
    reused = Scene.open(layout, cache_dir=str(cache))
    assert memory.metadata()["file_backed"] is False
    assert built.metadata()["file_backed"] is True and built.metadata()["cache_hit"] is False
    assert reused.metadata()["file_backed"] is True and reused.metadata()["cache_hit"] is True
    assert reused.metadata()["sidecar_path"] == str(sidecar_of(cache))
    for scene in (built, reused):
        for view in ("cells", "layers", "labels", "ports", "connections", "placements", "geometry"):
            same(getattr(memory, view)(), getattr(scene, view)(), view)
        same(memory.tree(), scene.tree(), "tree")
        for cell_id in range(len(memory.cells())):
            same(memory.cell_bboxes(cell_id), scene.cell_bboxes(cell_id), "cell_bboxes")
        assert scene.assets() == memory.assets()
        assert scene.query(-20.0, -20.0, 120.0, 90.0) == memory.query(-20.0, -20.0, 120.0, 90.0)
        for x, y in ((0.5, 0.5), (2.5, 2.5), (5.0, -2.0), (-8.5, -8.5), (81.0, 60.5)):
            same(memory.pick(x, y), scene.pick(x, y), f"pick({x}, {y})")
    # The geometry view of the file-backed scene is built from what the file stores: the
    # rectangles are not stored but read back the same.
    records = reused.geometry()["records"]
    assert sum(r["source_type"] == "rectangle" for r in records) >= 3


def test_concurrent_readers_of_one_file_backed_scene(layout, tmp_path):
    cache = str(tmp_path / "cache")
    Scene.open(layout, cache_dir=cache)
    scene = Scene.open(layout, cache_dir=cache)
    expected = Scene.open(layout, cache_dir="").assets()
    results = []

    def read():
        results.append(scene.assets())

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 8


def section_span(data, section):
    entry = 40 + 24 * (section - 1)
    return struct.unpack_from("<QQ", data, entry + 8)


@pytest.mark.parametrize("damage", ["truncate", "garbage", "header", "empty"])
def test_damaged_sidecar_is_rebuilt(layout, tmp_path, damage):
    cache = tmp_path / "cache"
    Scene.open(layout, cache_dir=str(cache))
    sidecar = sidecar_of(cache)
    data = bytearray(sidecar.read_bytes())
    if damage == "truncate":
        data = data[: len(data) // 2]
    elif damage == "garbage":
        data = bytearray(b"\xa5" * len(data))
    elif damage == "header":
        data[6] ^= 1  # minor version
    else:
        data = bytearray()
    sidecar.write_bytes(bytes(data))
    scene = Scene.open(layout, cache_dir=str(cache))
    assert scene.metadata()["cache_hit"] is False
    assert scene.metadata()["file_backed"] is True
    same(Scene.open(layout, cache_dir="").cells(), scene.cells())


def test_damage_inside_a_chunk_fails_when_it_is_read(layout, tmp_path):
    cache = tmp_path / "cache"
    Scene.open(layout, cache_dir=str(cache))
    sidecar = sidecar_of(cache)
    data = bytearray(sidecar.read_bytes())
    offset, size = section_span(data, 5)  # geometry records, checked lazily
    data[offset + size - 1] ^= 0x01
    sidecar.write_bytes(bytes(data))
    scene = Scene.open(layout, cache_dir=str(cache))
    assert scene.metadata()["cache_hit"] is True
    scene.cells()  # held in memory, checked at open
    with pytest.raises(RuntimeError, match="Viewport scene sidecar validation failed."):
        scene.geometry()
    with pytest.raises(RuntimeError, match="Viewport scene sidecar validation failed."):
        scene.assets()


def flip_last_geometry_byte(sidecar):
    data = bytearray(sidecar.read_bytes())
    offset, size = section_span(data, 5)
    data[offset + size - 1] ^= 0x01
    sidecar.write_bytes(bytes(data))


def test_damage_found_in_a_chunk_removes_the_sidecar_and_the_next_open_rebuilds(layout, tmp_path):
    cache = tmp_path / "cache"
    Scene.open(layout, cache_dir=str(cache))
    sidecar = sidecar_of(cache)
    flip_last_geometry_byte(sidecar)
    damaged = Scene.open(layout, cache_dir=str(cache))
    assert damaged.metadata()["cache_hit"] is True  # the eager parts still pass
    with pytest.raises(RuntimeError, match="Viewport scene sidecar validation failed."):
        damaged.assets()
    assert not sidecar.exists()
    # The damaged scene stays failed; the next open builds again and answers.
    with pytest.raises(RuntimeError, match="Viewport scene sidecar validation failed."):
        damaged.geometry()
    rebuilt = Scene.open(layout, cache_dir=str(cache))
    assert rebuilt.metadata()["cache_hit"] is False and rebuilt.metadata()["file_backed"] is True
    memory = Scene.open(layout, cache_dir="")
    assert rebuilt.assets() == memory.assets()
    same(memory.geometry(), rebuilt.geometry(), "geometry")
    assert Scene.open(layout, cache_dir=str(cache)).metadata()["cache_hit"] is True


def test_a_newer_sidecar_under_the_name_is_kept_when_an_older_one_fails(layout, tmp_path):
    cache = tmp_path / "cache"
    Scene.open(layout, cache_dir=str(cache))
    sidecar = sidecar_of(cache)
    good = sidecar.read_bytes()
    flip_last_geometry_byte(sidecar)
    damaged = Scene.open(layout, cache_dir=str(cache))
    # Another open publishes a sound file under the same name (a new file, by rename).
    fresh = cache / "fresh.tmp"
    fresh.write_bytes(good)
    fresh.replace(sidecar)
    with pytest.raises(RuntimeError, match="Viewport scene sidecar validation failed."):
        damaged.assets()
    assert sidecar.read_bytes() == good
    assert Scene.open(layout, cache_dir=str(cache)).metadata()["cache_hit"] is True
