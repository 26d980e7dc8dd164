"""_ViewportScene.open and the files around it: a layout replaced by another version with the same
size and modification time is never served from its predecessor's sidecar, a cache folder the
caller names keeps its mode, and Ctrl-C stops the open of many cells."""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import warnings

import pytest

import quarvane as qv
from gds_bytes import boundary, cell, library

Scene = qv.extension._ViewportScene
WARNING = "viewport cache directory '%s' not used (%s): the scene is kept in memory"


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        yield


def version(x):
    """A layout whose bytes have the same length for every x: a square at (x, 0)."""
    return library(cell("TOP", boundary(1, x, 0, x + 1000, 0, x + 1000, 1000, x, 1000, x, 0)))


def bounds_of(x):
    return ((x / 1000, 0.0), (x / 1000 + 1.0, 1.0))


def cp_p(source, target):
    subprocess.run(["cp", "-p", source, target], check=True)


def renamed_over(source, target):
    spare = target + ".new"
    shutil.copy2(source, spare)
    os.rename(spare, target)


def written_in_place(source, target):
    with open(source, "rb") as f:
        data = f.read()
    times = os.stat(target)
    with open(target, "r+b") as f:
        f.write(data)
    os.utime(target, ns=(times.st_atime_ns, times.st_mtime_ns))


REPLACEMENTS = {"cp -p": cp_p, "renamed over, times kept": renamed_over, "written in place, times put back": written_in_place}


def replace_keeping_times(replace, old, new, target):
    """Puts `new` over `target` (a copy of `old`) with `target`'s size and modification time."""
    before = os.stat(target)
    os.utime(new, ns=(before.st_atime_ns, before.st_mtime_ns))
    replace(new, target)
    after = os.stat(target)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)


@pytest.fixture(scope="module")
def settled(tmp_path_factory):
    """Layouts whose change time is old enough to tell any later change: made once, then left
    for a little over two seconds (the window in which a content digest is taken as well)."""
    folder = tmp_path_factory.mktemp("settled")
    for name in REPLACEMENTS:
        (folder / (name + ".gds")).write_bytes(version(0))
    time.sleep(2.2)
    return folder


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh file", "settled file"])
@pytest.mark.parametrize("how", REPLACEMENTS)
def test_replaced_layout_is_never_served_from_the_old_sidecar(tmp_path, settled, how, fresh):
    target = str(tmp_path / "chip.gds") if fresh else str(settled / (how + ".gds"))
    if fresh:
        with open(target, "wb") as f:
            f.write(version(0))
    other = str(tmp_path / "other.gds")
    with open(other, "wb") as f:
        f.write(version(7000))
    cache = str(tmp_path / "cache")
    first = Scene.open(target, cache_dir=cache).metadata()
    assert first["file_backed"] and first["bounds"] == bounds_of(0)
    assert Scene.open(target, cache_dir=cache).metadata()["cache_hit"]

    replace_keeping_times(REPLACEMENTS[how], target, other, target)
    replaced = Scene.open(target, cache_dir=cache).metadata()
    assert not replaced["cache_hit"] and replaced["file_backed"]
    assert replaced["bounds"] == bounds_of(7000) == Scene.open(target, cache_dir="").metadata()["bounds"]
    # The rebuilt sidecar serves the new content from now on.
    again = Scene.open(target, cache_dir=cache).metadata()
    assert again["cache_hit"] and again["bounds"] == bounds_of(7000)


def test_sidecar_of_the_earlier_format_is_rebuilt(tmp_path):
    target = str(tmp_path / "chip.gds")
    with open(target, "wb") as f:
        f.write(version(0))
    cache = str(tmp_path / "cache")
    sidecar = Scene.open(target, cache_dir=cache).metadata()["sidecar_path"]
    # Version 1.1 stored no device, inode, change time or content digest.
    with open(sidecar, "r+b") as f:
        assert f.read(4) == b"QLVS"
        f.seek(6)
        f.write(struct.pack("<H", 1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        meta = Scene.open(target, cache_dir=cache).metadata()
    assert meta["file_backed"] and not meta["cache_hit"] and meta["bounds"] == bounds_of(0)
    assert Scene.open(target, cache_dir=cache).metadata()["cache_hit"]


# The mode the named folder is given, and whether the viewer may use it (others may not write).
NAMED_FOLDERS = {
    "group's shared folder (2775)": (0o2775, False),
    "group writable (0770)": (0o770, False),
    "world writable (0777)": (0o777, False),
    "sticky and world writable (1777)": (0o1777, False),
    "others may write, not the group (0703)": (0o703, False),
    "readable by all (0755)": (0o755, True),
    "group's folder, read only (2750)": (0o2750, True),
    "private (0700)": (0o700, True),
}


@pytest.mark.parametrize("case", NAMED_FOLDERS)
def test_named_cache_folder_keeps_its_mode(tmp_path, case):
    mode, usable = NAMED_FOLDERS[case]
    target = str(tmp_path / "chip.gds")
    with open(target, "wb") as f:
        f.write(version(0))
    folder = tmp_path / "shared"
    folder.mkdir(mode=0o700)
    os.chmod(folder, mode)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        meta = Scene.open(target, cache_dir=str(folder)).metadata()
    told = [str(w.message) for w in caught if "cache" in str(w.message)]
    assert stat.S_IMODE(os.stat(folder).st_mode) == mode
    assert meta["bounds"] == bounds_of(0)
    if usable:
        assert meta["file_backed"] and told == []
        assert os.path.dirname(meta["sidecar_path"]) == str(folder)
        assert stat.S_IMODE(os.stat(meta["sidecar_path"]).st_mode) == 0o600
    else:
        assert not meta["file_backed"] and meta["sidecar_path"] == ""
        assert told == [WARNING % (folder, "other users may write to it")]
        assert os.listdir(folder) == []


def test_missing_named_folders_are_made_private(tmp_path):
    target = str(tmp_path / "chip.gds")
    with open(target, "wb") as f:
        f.write(version(0))
    os.chmod(tmp_path, 0o755)
    cache = tmp_path / "made" / "cache"
    meta = Scene.open(target, cache_dir=str(cache)).metadata()
    assert meta["file_backed"]
    for made in (cache, cache.parent):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(tmp_path).st_mode) == 0o755


# The open of many cells interrupted in a child (which sets the default SIGINT handler itself,
# since the suite may run with SIGINT ignored) at moments spread over the open: each time the
# open raises KeyboardInterrupt, no other error, and leaves no temporary file; the next open
# gives the whole scene.
CHILD = r"""
import json, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
from gds_bytes import boundary, cell, library, sref
from quarvane import extension as ext
signal.signal(signal.SIGINT, signal.default_int_handler)
folder, cached = {folder!r}, {cached!r}
path = os.path.join(folder, "many.gds")
n = 40000
with open(path, "wb") as f:
    f.write(library(*[cell("C%d" % i, boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)) for i in range(n)],
                    cell("TOP", *[sref("C%d" % i, i % 200 * 2000, i // 200 * 2000) for i in range(n)])))
count = [0]
def cache():
    count[0] += 1
    return os.path.join(folder, "cache%d" % count[0]) if cached else ""
start = time.perf_counter()
ext._ViewportScene.open(path, cache_dir=cache())
full = time.perf_counter() - start
outcomes = []
for part in (0.1, 0.5, 0.9):
    timer = threading.Timer(part * full, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        ext._ViewportScene.open(path, cache_dir=cache())
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    try:
        timer.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        pass  # the signal came after the open had ended
    outcomes.append(outcome)
left = [name for root, _, names in os.walk(folder) for name in names if ".tmp." in name]
meta = ext._ViewportScene.open(path, cache_dir=cache()).metadata()
print(json.dumps([outcomes, left, meta["cell_count"], meta["placement_count"]]))
"""


@pytest.mark.parametrize("cached", [False, True], ids=["in memory", "cached"])
def test_open_of_many_cells_answers_ctrl_c(tmp_path, cached):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", CHILD.format(tests=tests, folder=str(tmp_path), cached=cached)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    outcomes, left, cells, placements = json.loads(child.stdout)
    # On a loaded machine a late signal may come after the open ended; an early one never does.
    assert outcomes[0] == "interrupted" and set(outcomes) <= {"interrupted", "finished"}
    assert left == [] and (cells, placements) == (40001, 40000)


# An interrupted cached open and the folder it leaves: in a child, each moment opens into a
# fresh cache folder and is stopped by SIGINT there; every file the open was writing (the
# sidecar, and for a flat top cell the direct field written beside it, whose thread may be left
# to remove its own file) is gone soon after the KeyboardInterrupt, and the next open of that
# same folder, a rebuild or a hit of what the stopped open published, gives the scene the open
# without a cache gives; the open after it is a hit.
REOPEN_CHILD = r"""
import json, math, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
from gds_bytes import boundary, cell, library, sref
from quarvane import extension as ext
signal.signal(signal.SIGINT, signal.default_int_handler)
folder, flat = {folder!r}, {flat!r}
path = os.path.join(folder, "layout.gds")
square = lambda i, x, y: boundary(1 + i % 3, x, y, x + 1000, y, x + 1000, y + 1000, x, y + 1000, x, y)
# 64 corners: a flat top cell of a few thousand of them is heavy enough to get a direct field.
ring = [(round(500 * math.cos(k * math.pi / 32)), round(500 * math.sin(k * math.pi / 32))) for k in range(64)]
disc = lambda i, x, y: boundary(1 + i % 3, *[v for px, py in ring + ring[:1] for v in (x + px, y + py)])
n = 6000
if flat:
    top = [cell("TOP", *[disc(i, i % 100 * 2000, i // 100 * 2000) for i in range(4000)])]
else:
    top = [cell("C%d" % i, square(i, 0, 0)) for i in range(n)]
    top.append(cell("TOP", *[sref("C%d" % i, i % 200 * 2000, i // 200 * 2000) for i in range(n)]))
with open(path, "wb") as f:
    f.write(library(*top))
varying = ("file_backed", "cache_hit", "sidecar_path", "direct_field_path", "direct_field_cache_hit")
def plain(value):
    if hasattr(value, "tobytes"):
        return [str(value.dtype), list(value.shape), value.tobytes().hex()]
    if isinstance(value, dict):
        return {{k: plain(v) for k, v in value.items()}}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value
def scene_of(s):
    meta = {{k: v for k, v in s.metadata().items() if k not in varying and "bytes" not in k}}
    return plain([meta, s.cells(), s.placements(), s.geometry(), s.layers()])
reference = scene_of(ext._ViewportScene.open(path, cache_dir=""))
def temporaries(cache):
    return [name for name in os.listdir(cache) if ".tmp." in name] if os.path.isdir(cache) else []
start = time.perf_counter()
timed = ext._ViewportScene.open(path, cache_dir=os.path.join(folder, "timed"))
full = time.perf_counter() - start
report = [bool(timed.metadata()["direct_field_path"])]
for k, part in enumerate((0.15, 0.45, 0.75, 0.95)):
    cache = os.path.join(folder, "cache%d" % k)
    timer = threading.Timer(part * full, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        ext._ViewportScene.open(path, cache_dir=cache)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    try:
        timer.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        pass  # the signal came after the open had ended
    waited = 0.0
    while temporaries(cache) and waited < 5:
        time.sleep(0.01)
        waited += 0.01
    left = temporaries(cache)
    again = ext._ViewportScene.open(path, cache_dir=cache)
    hit = ext._ViewportScene.open(path, cache_dir=cache)
    report.append([outcome, left, again.metadata()["file_backed"], scene_of(again) == reference,
                   hit.metadata()["cache_hit"], plain(hit.metadata()["bounds"]) == reference[0]["bounds"]])
print(json.dumps(report))
"""


@pytest.mark.parametrize("flat", [False, True], ids=["many cells", "flat top cell"])
def test_interrupted_cached_open_leaves_a_folder_that_opens_the_same_scene(tmp_path, flat):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", REOPEN_CHILD.format(tests=tests, folder=str(tmp_path), flat=flat)],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    field_beside, *report = json.loads(child.stdout)
    assert field_beside == flat  # the flat top cell's field is written beside the sidecar
    assert report[0][0] == "interrupted"
    for outcome, left, file_backed, same, hit, same_hit in report:
        assert outcome in ("interrupted", "finished")
        assert left == [] and file_backed and same and hit and same_hit
