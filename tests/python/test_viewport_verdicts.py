"""One file, one verdict: load_layout and _ViewportScene.open on the same hostile files. Memory
running out ends both reads where it happens, with the file, the byte and the shapes read so
far; names that are not UTF-8 reach both the same way; what load_layout refuses the viewer
refuses with the same message."""
import json
import os
import subprocess
import sys
import warnings
import zlib

import pytest

import quarvane as qv
from gds_bytes import aref, boundary, cell, i16, i32, label, library, rec, sref
from test_oasis import START, end_record, rectangle, string, uint

Scene = qv.extension._ViewportScene


@pytest.fixture
def write(tmp_path):
    def make(data, name="f.gds"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return make


def rectangle_bomb(blocks, per_block):
    """One cell: a rectangle, then CBLOCKs of RECTANGLE records of two bytes each (every value
    modal), `per_block` of them in each block. A few hundred KB hold a hundred million shapes."""
    body = uint(14) + string(b"A") + rectangle()
    for _ in range(blocks):
        deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
        chunk = b"\x14\x00" * (1 << 20)
        data = b"".join(deflater.compress(chunk) for _ in range(per_block >> 20)) + deflater.flush()
        body += uint(34) + uint(0) + uint(2 * per_block) + uint(len(data)) + data
    return START + body + end_record()


# Runs one road on the file in a child whose address space is capped at what it uses once warmed
# up (both roads run once on a small file, so that threads and their heaps exist) plus a margin.
OUT_OF_MEMORY_CHILD = r"""
import json, resource, sys, warnings
warnings.simplefilter("ignore")
import quarvane as qv
road, path, warm, margin = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def run(p):
    if road == "load":
        return qv.load_layout(p)
    return qv.extension._ViewportScene.open(p, cache_dir="")
run(warm)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + margin, resource.RLIM_INFINITY))
try:
    run(path)
    result = {"type": None, "message": ""}
except BaseException as e:
    result = {"type": type(e).__name__, "message": str(e)}
print(json.dumps(result))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc for the address-space size")
@pytest.mark.parametrize("road", ["load", "open"])
def test_memory_running_out_ends_the_read_with_where_and_how_far(tmp_path, road):
    # 4 x 32 M rectangles in 261 KB: neither road can hold them in 1.5 GiB more than it has.
    bomb = tmp_path / "bomb.oas"
    bomb.write_bytes(rectangle_bomb(4, 1 << 25))
    warm = tmp_path / "warm.oas"
    warm.write_bytes(rectangle_bomb(1, 1 << 20))
    env = dict(os.environ, MALLOC_ARENA_MAX="4")
    # A read that went on after memory ran out would take many minutes: the timeout fails it.
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, road, str(bomb), str(warm), str(3 << 29)],
                            capture_output=True, text=True, timeout=600, env=env)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["type"] == "MemoryError", outcome
    message = outcome["message"]
    # The record being read, its byte in the file and in the block, and the shapes read by then.
    prefix = str(bomb) + ": RECTANGLE record 20 at byte 33 (CBLOCK at byte 33, decompressed byte "
    assert message.startswith(prefix), message
    assert ": out of memory after " in message and message.endswith(" shapes"), message
    count = int(message.rsplit(" after ", 1)[1].split()[0].replace(",", ""))
    decompressed = int(message[len(prefix):].split(")", 1)[0])
    # The rectangle before the block, and those of the block before the record.
    assert decompressed % 2 == 0 and count == 1 + decompressed // 2, message


def bad_name(name, *elements):
    """A cell named by raw bytes (padded to even length)."""
    padded = name + (b"\0" if len(name) % 2 else b"")
    return rec(5, 2, b"\0" * 24) + rec(6, 6, padded) + b"".join(elements) + rec(7, 0)


def raw_sref(target, x, y):
    padded = target + (b"\0" if len(target) % 2 else b"")
    return rec(10, 0) + rec(18, 6, padded) + rec(16, 3, i32(x, y)) + rec(17, 0)


def raw_label(layer, text, x, y):
    padded = text + (b"\0" if len(text) % 2 else b"")
    return (rec(12, 0) + rec(13, 2, i16(layer)) + rec(22, 2, i16(0)) + rec(16, 3, i32(x, y)) +
            rec(25, 6, padded) + rec(17, 0))


SQUARE = boundary(1, 0, 0, 100, 0, 100, 100, 0, 100, 0, 0)


def test_names_that_are_not_utf8_reach_the_viewer_as_load_layout_gives_them(write):
    path = write(library(bad_name(b"L\xe9", SQUARE, raw_label(2, b"pin\xff", 5, 5)),
                         bad_name(b"T\xff\xfeP", raw_sref(b"L\xe9", 0, 0), SQUARE)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        loaded = qv.load_layout(path)
        scene = Scene.open(path, cache_dir="")
    assert sorted(loaded) == ["L\ufffd", "T\ufffd\ufffdP"]
    assert sorted(c["name"] for c in scene.cells()) == sorted(loaded)
    assert scene.metadata()["name"] == "T\ufffd\ufffdP"
    assert repr(scene) == "_ViewportScene(name='T\ufffd\ufffdP', cells=2)"
    assert [label["text"] for label in scene.labels()] == ["pin\ufffd"]
    # The viewer's page gets the same texts: the assets packet carries them as UTF-8.
    assets = scene.assets()
    for shown in ("L\ufffd", "T\ufffd\ufffdP", "pin\ufffd"):
        assert shown.encode() in assets


def off_grid_array(columns, rows):
    # A pitch of 1/columns of a nanometre: no whole multiple of the grid, so never one array.
    return library(cell("LEAF", SQUARE), cell("TOP", aref("LEAF", columns, rows, (0, 0), (1, 0), (0, 1))))


def magnified(value):
    return library(cell("LEAF", SQUARE), cell("TOP", sref("LEAF", 0, 0, mag=value)))


AREF, MAG, COLROW = rec(11, 0), rec(27, 5, bytes(8))[:4], rec(19, 2, i16(0, 0))[:4]
EXPANSION = "AREF record at byte {} in element conversion: layout expanded instance count exceeds configured bound"

# Files and the verdict both roads give: None opens; a refusal, every road raises it, in the
# context of the record that begins at the first byte of `where` in the file.
VERDICTS = [
    ("off-grid 65535 x 65535 array", off_grid_array(65535, 65535), AREF, EXPANSION),
    ("off-grid array across the axes", library(cell("LEAF", SQUARE), cell("TOP", aref(
        "LEAF", 65535, 65535, (0, 0), (0, 1), (1, 0)))), AREF, EXPANSION),
    ("off-grid array past the file's budget", off_grid_array(2049, 2048), AREF, EXPANSION),
    ("on-grid 65535 x 65535 array", library(cell("LEAF", SQUARE), cell("TOP", aref(
        "LEAF", 65535, 65535, (0, 0), (65535 * 100, 0), (0, 65535 * 100)))), None, None),
    ("off-grid array within the bounds", off_grid_array(300, 300), None, None),
    # A pitch of 20 + 1/32767 nm leaves the grid only half way along its 32767 columns.
    ("pitch that leaves the grid half way along", library(cell("LEAF", SQUARE), cell("TOP", aref(
        "LEAF", 32767, 600, (0, 0), (20 * 32767 + 1, 0), (0, 600 * 20)))), AREF, EXPANSION),
    ("on-grid array across zero", library(cell("LEAF", SQUARE), cell("TOP", aref(
        "LEAF", 32767, 32767, (-7 * 32767, -3), (13 * 32767, -3), (-7 * 32767, 20 * 32767 - 3)))), None, None),
    ("zero magnification", magnified(0.0), MAG, "MAG record at byte {} in transform: magnification must be positive"),
    ("no columns", library(cell("LEAF", SQUARE), cell("TOP", aref("LEAF", 0, 3, (0, 0), (0, 0), (0, 300)))), COLROW,
     "COLROW record at byte {} in AREF: columns and rows must be positive"),
    ("reference to a missing cell", library(cell("TOP", SQUARE, sref("NOPE", 0, 0))), None, None),
    ("chain of arrays of 10^66 copies", library(cell("C0", SQUARE), *[
        cell("C%d" % k, aref("C%d" % (k - 1), 1000, 1000, (0, 0), (10000, 0), (0, 10000))) for k in range(1, 12)]),
     None, None),
]


@pytest.mark.parametrize("data, where, refusal", [v[1:] for v in VERDICTS], ids=[v[0] for v in VERDICTS])
def test_one_file_one_verdict(write, data, where, refusal):
    path = write(data)
    outcomes = []
    for road in (lambda: qv.load_layout(path), lambda: Scene.open(path, cache_dir="")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                road()
                outcomes.append(None)
            except RuntimeError as e:
                outcomes.append(str(e))
    expected = None if refusal is None else path + ": " + refusal.format(data.index(where))
    assert outcomes == [expected, expected]


# Both roads in a child whose address space leaves no room for a thread's stack: the read runs
# on the threads there are, or fails with a Python exception; the process lives.
NO_THREADS_CHILD = r"""
import resource, sys, warnings
warnings.simplefilter("ignore")
import quarvane as qv
road, path, margin = sys.argv[1], sys.argv[2], int(sys.argv[3])
tech = qv.basic_technology()
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + margin, resource.RLIM_INFINITY))
try:
    if road == "load":
        print("loaded", len(qv.load_layout(path, technology=tech)))
    else:
        print("opened", len(qv.extension._ViewportScene.open(path, technology=tech).cells()))
except (MemoryError, RuntimeError) as e:
    print(type(e).__name__)
print("alive")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc for the address-space size")
@pytest.mark.parametrize("road", ["load", "open"])
@pytest.mark.parametrize("margin_mib", [2, 24])
def test_a_read_without_room_for_threads_fails_or_reads_and_the_process_lives(write, road, margin_mib):
    # A chain of 200 cells, read in parts of 64 bytes (the tests' hook) on every thread there is.
    path = write(library(*[cell("C%d" % k, boundary(1, 0, 0, 10 + k, 0, 10 + k, 10, 0, 10, 0, 0),
                                *([sref("C%d" % (k - 1), 0, 0)] if k else [])) for k in range(200)]))
    env = dict(os.environ, _QUARVANE_LAYOUT_PART_BYTES="64")
    result = subprocess.run([sys.executable, "-c", NO_THREADS_CHILD, road, path, str(margin_mib << 20)],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    outcome, alive = result.stdout.splitlines()
    assert outcome in ("loaded 200", "opened 200", "MemoryError", "RuntimeError") and alive == "alive"


# Refusals each road words in its own terms (the scaling labels differ), both naming the file and
# the record that begins at the first byte of `where`.
HUGE = 2000000000
WORDED_APART = [
    ("area coordinate beyond 64 bits", library(cell("A", boundary(1, 0, 0, HUGE, 0, HUGE, HUGE, 0, HUGE, 0, 0)),
                                              dbu_m=1e3), rec(8, 0), "BOUNDARY"),
    ("placement beyond 64 bits", library(cell("L", SQUARE), cell("T", sref("L", HUGE, 0)), dbu_m=1e3), rec(10, 0),
     "SREF"),
    ("label beyond 64 bits", library(cell("A", SQUARE, label(1, "x", HUGE, 0)), dbu_m=1e3), rec(12, 0), "TEXT"),
]


@pytest.mark.parametrize("data, where, record", [v[1:] for v in WORDED_APART], ids=[v[0] for v in WORDED_APART])
def test_refusals_worded_apart_name_the_file_and_record(write, data, where, record):
    path = write(data)
    head = "{}: {} record at byte {} in element conversion: ".format(path, record, data.rindex(where))
    for road in (lambda: qv.load_layout(path), lambda: Scene.open(path, cache_dir="")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pytest.raises(RuntimeError) as refused:
                road()
        assert str(refused.value).startswith(head) and "scaled value is outside" in str(refused.value)
