"""_ViewportScene.open through the cache folder: hits and misses, damaged cache files, the
private folder, and links planted in it."""
import os
import stat
import struct
import threading
import warnings

import pytest

import quarvane as qv
from gds_bytes import aref, cell, i16, i32, label, library, rec, sref
from test_viewport_open import CONCAVE, SQUARE

Scene = qv.extension._ViewportScene

LAYOUT = library(
    cell("LEAF", SQUARE, CONCAVE, label(3, "pin", 500, 500)),
    cell("TOP", aref("LEAF", 4, 3, (0, 0), (40000, 0), (0, 30000)), sref("LEAF", -5000, 0)),
)


def square(layer, x, y):
    return (rec(8, 0) + rec(13, 2, i16(layer)) + rec(14, 2, i16(0)) +
            rec(16, 3, i32(x, y, x + 10, y, x + 10, y + 10, x, y + 10, x, y)) + rec(17, 0))


@pytest.fixture(scope="module")
def flat():
    """A flat top cell whose meshes weigh over a million (72000 squares on two layers): it gets a
    direct field."""
    return library(cell("FLAT", *[square(1 + i % 2, (i % 300) * 20, (i // 300) * 20) for i in range(72000)]))


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        yield


@pytest.fixture
def layout(tmp_path):
    def make(data=LAYOUT, name="chip.gds"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return make


def sidecars(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".qlvs"))


def same_scene(a, b):
    assert a.cells() == b.cells()
    assert a.placements() == b.placements()
    assert a.labels() == b.labels()
    assert a.layers() == b.layers()
    assert a.assets() == b.assets()
    ga, gb = a.geometry(), b.geometry()
    assert ga["records"] == gb["records"]
    for key in ga:
        if key != "records":
            assert (ga[key] == gb[key]).all(), key


def test_second_open_hits_and_matches_the_scene_in_memory(layout, tmp_path):
    path, cache = layout(), tmp_path / "cache"
    first = Scene.open(path, cache_dir=str(cache))
    meta = first.metadata()
    assert meta["file_backed"] and not meta["cache_hit"]
    assert os.path.dirname(meta["sidecar_path"]) == str(cache)
    name = os.path.basename(meta["sidecar_path"])
    assert name == "%x.qlvs" % int(name[:-5], 16)  # lowercase, no leading zeros
    second = Scene.open(path, cache_dir=str(cache))
    assert second.metadata()["cache_hit"] and second.metadata()["file_backed"]
    assert sidecars(cache) == [name]
    memory = Scene.open(path, cache_dir="")
    assert not memory.metadata()["file_backed"] and memory.metadata()["sidecar_path"] == ""
    same_scene(memory, second)
    same_scene(memory, first)
    assert not [n for n in os.listdir(cache) if ".tmp." in n]


def test_changed_layout_misses_under_the_same_name(layout, tmp_path):
    path, cache = layout(), str(tmp_path / "cache")
    before = Scene.open(path, cache_dir=cache).metadata()
    layout(library(cell("TOP", SQUARE, sref("LEAF", 0, 0)), cell("LEAF", CONCAVE)))
    os.utime(path, ns=(1, 1))  # a new last-write time, whatever the clock's resolution
    after = Scene.open(path, cache_dir=cache)
    meta = after.metadata()
    assert not meta["cache_hit"] and meta["sidecar_path"] == before["sidecar_path"]
    assert [c["name"] for c in after.cells()] == ["TOP", "LEAF"]
    assert meta["geometry_count"] == 2
    assert Scene.open(path, cache_dir=cache).metadata()["cache_hit"]


def test_top_cell_and_technology_take_part_in_the_key(layout, tmp_path):
    path, cache = layout(), str(tmp_path / "cache")
    names = set()
    for top in (None, "TOP", "LEAF"):
        meta = Scene.open(path, cache_dir=cache, top_cell=top).metadata()
        assert not meta["cache_hit"]
        names.add(meta["sidecar_path"])
        assert Scene.open(path, cache_dir=cache, top_cell=top).metadata()["cache_hit"]
    assert len(names) == 3

    # A technology passed in is never cached.
    tech = qv.basic_technology()
    meta = Scene.open(path, technology=tech, cache_dir=cache).metadata()
    assert not meta["file_backed"] and not meta["cache_hit"]

    # Another default technology is another fingerprint, so another sidecar.
    saved = qv.config.default_technology
    try:
        other = qv.basic_technology()
        other.add_layer("EXTRA", qv.LayerSpec((77, 0), "extra"))
        qv.config.default_technology = other
        meta = Scene.open(path, cache_dir=cache).metadata()
        assert not meta["cache_hit"] and meta["sidecar_path"] not in names
    finally:
        qv.config.default_technology = saved
    assert Scene.open(path, cache_dir=cache).metadata()["cache_hit"]


@pytest.mark.parametrize("damage", ["empty", "garbage", "truncated", "flipped header", "other version"])
def test_damaged_sidecar_is_rebuilt(layout, tmp_path, damage):
    path, cache = layout(), str(tmp_path / "cache")
    sidecar = Scene.open(path, cache_dir=cache).metadata()["sidecar_path"]
    data = bytearray(open(sidecar, "rb").read())
    if damage == "empty":
        data = b""
    elif damage == "garbage":
        data = bytes(range(256)) * 8
    elif damage == "truncated":
        data = data[: len(data) // 2]
    elif damage == "flipped header":
        data[100] ^= 0x40
    else:
        data[4] += 1
    open(sidecar, "wb").write(bytes(data))
    scene = Scene.open(path, cache_dir=cache)
    assert scene.metadata()["file_backed"] and not scene.metadata()["cache_hit"]
    same_scene(Scene.open(path, cache_dir=""), scene)
    assert Scene.open(path, cache_dir=cache).metadata()["cache_hit"]


def section_offset(data, section):
    (table,) = struct.unpack_from("<Q", data, 16)
    number, _, offset, size = struct.unpack_from("<IIQQ", data, table + 24 * (section - 1))
    assert number == section and size > 0
    return offset


def test_damaged_chunk_fails_every_reader(layout, tmp_path):
    """A geometry chunk that no longer matches its digest passes the open and is found when first
    read; every thread waiting on its check is released with the validation error."""
    path, cache = layout(), str(tmp_path / "cache")
    sidecar = Scene.open(path, cache_dir=cache).metadata()["sidecar_path"]
    data = bytearray(open(sidecar, "rb").read())
    data[section_offset(data, 5) + 9] ^= 0x01  # the layer of the first geometry record
    open(sidecar, "wb").write(bytes(data))
    scene = Scene.open(path, cache_dir=cache)
    assert scene.metadata()["cache_hit"]
    barrier = threading.Barrier(8)
    errors = []

    def read():
        barrier.wait()
        try:
            scene.geometry()
        except RuntimeError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert errors == ["Viewport scene sidecar validation failed."] * 8
    with pytest.raises(RuntimeError, match="validation failed"):
        scene.assets()


def whole_field_query(scene):
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    return scene.query(x0 - 10, y0 - 10, x1 + 10, y1 + 10, viewport_width=800.0, viewport_height=600.0,
                       min_cell_pixels=1.0)


def query_flags(packet):
    return struct.unpack_from("<H", packet, 10)[0]


def test_direct_field_file_is_kept_reused_and_rebuilt(layout, tmp_path, flat):
    path, cache = layout(flat, "flat.gds"), str(tmp_path / "cache")
    memory = Scene.open(path, cache_dir="").metadata()
    assert memory["direct_field_plane_count"] == 2 and memory["direct_field_path"] == ""
    assert memory["direct_field_width"] >= 1024
    first = Scene.open(path, cache_dir=cache).metadata()
    field = first["direct_field_path"]
    assert field == first["sidecar_path"][:-5] + ".qlvl" and os.path.isfile(field)
    assert not first["direct_field_cache_hit"]
    assert (first["direct_field_width"], first["direct_field_height"]) == (
        memory["direct_field_width"], memory["direct_field_height"])
    second = Scene.open(path, cache_dir=cache)
    assert second.metadata()["cache_hit"] and second.metadata()["direct_field_cache_hit"]
    # The reused field was read whole by the open; its image matches the scene held in memory.
    assert second.metadata()["retained_direct_field_bytes"] > 0
    image = whole_field_query(second)
    assert query_flags(image) & 8 and image == whole_field_query(Scene.open(path, cache_dir=""))
    sound = open(field, "rb").read()

    # A damaged field file is never taken as a hit: the open that finds it rebuilds and replaces
    # it, and its scene draws the field.
    def rewrite_digest(data):
        digest = 0xcbf29ce484222325
        for byte in data[40:]:
            digest = ((digest ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        data[32:40] = struct.pack("<Q", digest)

    def flip_value_byte(data):
        data[-3] ^= 0x01

    def negative_value(data):
        data[-4:] = struct.pack("<f", -1.0)

    def negative_value_rewritten_digest(data):
        negative_value(data)
        rewrite_digest(data)

    def damaged_digest_word(data):
        data[33] ^= 0xFF

    for damage in (flip_value_byte, negative_value, negative_value_rewritten_digest, damaged_digest_word):
        data = bytearray(sound)
        damage(data)
        open(field, "wb").write(bytes(data))
        third = Scene.open(path, cache_dir=cache)
        meta = third.metadata()
        assert meta["cache_hit"] and not meta["direct_field_cache_hit"], damage.__name__
        assert meta["direct_field_path"] == field, damage.__name__
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(whole_field_query(third))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert answers == [image] * 4, damage.__name__
        assert open(field, "rb").read() == sound, damage.__name__
        assert Scene.open(path, cache_dir=cache).metadata()["direct_field_cache_hit"], damage.__name__

    # A field file of an older sidecar is replaced with the sidecar.
    os.utime(path, ns=(2, 2))
    fifth = Scene.open(path, cache_dir=cache).metadata()
    assert not fifth["cache_hit"] and not fifth["direct_field_cache_hit"]


def test_new_folders_are_private(layout, tmp_path):
    cache = tmp_path / "a" / "b"
    Scene.open(layout(), cache_dir=str(cache))
    assert stat.S_IMODE(os.stat(cache).st_mode) == 0o700


@pytest.mark.parametrize("kind", ["link", "file", "foreign"])
def test_unusable_folder_falls_back_to_memory(layout, tmp_path, kind):
    cache = tmp_path / "cache"
    real = tmp_path / "real"
    real.mkdir(mode=0o700)
    if kind == "link":
        cache.symlink_to(real)
    elif kind == "file":
        cache.write_bytes(b"x")
    else:
        if os.geteuid() != 0:
            pytest.skip("making a folder owned by another user needs the superuser")
        cache.mkdir(mode=0o700)
        os.chown(cache, 4242, 4242)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        meta = Scene.open(layout(), cache_dir=str(cache)).metadata()
    assert not meta["file_backed"]
    assert os.listdir(real) == []
    # Only a folder another user could have put there is told; the others are just unusable.
    told = [str(w.message) for w in caught if "cache" in str(w.message)]
    if kind == "foreign":
        assert os.listdir(cache) == []
        assert told == ["viewport cache directory '%s' not used (it belongs to another user): "
                        "the scene is kept in memory" % cache]
    else:
        assert told == []


def test_planted_links_do_not_redirect_writes(layout, tmp_path):
    path = layout()
    name = os.path.basename(Scene.open(path, cache_dir=str(tmp_path / "probe")).metadata()["sidecar_path"])
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    (cache / name).symlink_to(victim)
    for counter in range(4):  # the temporary names a guessing attacker would try
        (cache / ("%s.tmp.%d.%d" % (name, os.getpid(), counter))).symlink_to(victim)
    meta = Scene.open(path, cache_dir=str(cache)).metadata()
    assert meta["file_backed"] and not meta["cache_hit"]
    assert victim.read_bytes() == b"keep me"
    assert not os.path.islink(cache / name) and os.path.isfile(cache / name)
    assert Scene.open(path, cache_dir=str(cache)).metadata()["cache_hit"]


def make_untrusted(path, kind):
    if kind == "foreign":
        if os.geteuid() != 0:
            pytest.skip("planting a file of another user needs the superuser")
        os.chown(path, 4242, 4242)
    else:
        os.chmod(path, {"group writable": 0o620, "others writable": 0o602}[kind])


UNTRUSTED = ["group writable", "others writable", "foreign"]


@pytest.mark.parametrize("kind", UNTRUSTED)
def test_planted_sidecar_is_not_believed(layout, tmp_path, kind):
    """Whoever knows the layout's path, size and time can forge a sidecar that passes every check
    of its contents; one that is not ours alone is rebuilt instead of shown."""
    cache = str(tmp_path / "cache")
    forged = LAYOUT.replace(b"pin", b"PWN")
    assert len(forged) == len(LAYOUT)
    path = layout(forged)
    os.utime(path, ns=(5, 5))
    sidecar = Scene.open(path, cache_dir=cache).metadata()["sidecar_path"]
    layout(LAYOUT)
    os.utime(path, ns=(5, 5))
    make_untrusted(sidecar, kind)
    scene = Scene.open(path, cache_dir=cache)
    assert not scene.metadata()["cache_hit"] and scene.metadata()["file_backed"]
    assert [l["text"] for l in scene.labels()] == ["pin"]
    info = os.stat(sidecar)
    assert info.st_uid == os.geteuid() and stat.S_IMODE(info.st_mode) == 0o600
    assert Scene.open(path, cache_dir=cache).metadata()["cache_hit"]


@pytest.mark.parametrize("kind", UNTRUSTED)
def test_planted_direct_field_is_rebuilt(layout, tmp_path, flat, kind):
    path, cache = layout(flat, "flat.gds"), str(tmp_path / "cache")
    field = Scene.open(path, cache_dir=cache).metadata()["direct_field_path"]
    make_untrusted(field, kind)
    meta = Scene.open(path, cache_dir=cache).metadata()
    assert meta["cache_hit"] and not meta["direct_field_cache_hit"]
    info = os.stat(field)
    assert info.st_uid == os.geteuid() and stat.S_IMODE(info.st_mode) == 0o600
    assert Scene.open(path, cache_dir=cache).metadata()["direct_field_cache_hit"]


@pytest.mark.parametrize("kind", ["folder", "fifo"])
def test_unusable_sidecar_entry_falls_back_to_memory(layout, tmp_path, kind):
    path = layout()
    name = os.path.basename(Scene.open(path, cache_dir=str(tmp_path / "probe")).metadata()["sidecar_path"])
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    if kind == "folder":
        (cache / name).mkdir()
    else:
        os.mkfifo(cache / name)
    scene = Scene.open(path, cache_dir=str(cache))
    assert not scene.metadata()["file_backed"] and scene.metadata()["sidecar_path"] == ""
    same_scene(Scene.open(path, cache_dir=""), scene)
    assert sorted(os.listdir(cache)) == [name]


def fnv1a(data, state=0xCBF29CE484222325):
    for byte in data:
        state = ((state ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return state


def patch_sections(sidecar, replacements):
    """Replaces texts inside given sections of a sidecar and stamps the header digest again, as
    a forger would."""
    data = bytearray(open(sidecar, "rb").read())
    table, = struct.unpack_from("<Q", data, 16)
    count, = struct.unpack_from("<I", data, 12)
    spans = {}
    for i in range(count):
        number, _, offset, size = struct.unpack_from("<IIQQ", data, table + 24 * i)
        spans[number] = (offset, size)
    for section, (old, new) in replacements:
        offset, size = spans[section]
        part = bytes(data[offset:offset + size])
        assert old in part and len(old) == len(new)
        data[offset:offset + size] = part.replace(old, new)
    digest = fnv1a(data[table:table + 24 * count])
    for section in (1, 2, 3, 4, 7, 8, 16):
        offset, size = spans[section]
        digest = fnv1a(data[offset:offset + size], digest)
    struct.pack_into("<Q", data, 32, digest)
    open(sidecar, "wb").write(bytes(data))


def test_texts_that_are_not_utf8_come_through_as_load_layout_gives_them(layout, tmp_path):
    """Bytes of a record's texts that are not UTF-8 read back as U+FFFD, each text of the record
    on its own, as load_layout names cells."""
    path, cache = layout(), str(tmp_path / "cache")
    saved = qv.config.default_technology
    try:
        tech = qv.basic_technology()
        tech.add_layer("BADNAME1", qv.LayerSpec((1, 0), "BADDESC1"))
        tech.add_layer("BADNAME2", qv.LayerSpec((2, 0), "BADDESC2"))
        qv.config.default_technology = tech
        sidecar = Scene.open(path, cache_dir=cache).metadata()["sidecar_path"]
        patch_sections(sidecar, [(4, (b"BADNAME", b"\xff\xfeDNAME")), (4, (b"BADDESC", b"\xff\xfeDDESC")),
                                 (3, (b"LEAF", b"\xffEAF"))])
        scene = Scene.open(path, cache_dir=cache)
        assert scene.metadata()["cache_hit"]
        layers = {l["name"]: l["description"] for l in scene.layers()}
        assert layers["\ufffd\ufffdDNAME1"] == "\ufffd\ufffdDDESC1"
        assert layers["\ufffd\ufffdDNAME2"] == "\ufffd\ufffdDDESC2"
        assert "\ufffdEAF" in [c["name"] for c in scene.cells()]
        assert scene.pick(0.5, 0.5) is not None
        assert [l["text"] for l in scene.labels()] == ["pin"]
    finally:
        qv.config.default_technology = saved


def test_default_folder_from_the_environment(layout, tmp_path, monkeypatch):
    path = layout()
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    meta = Scene.open(path).metadata()
    assert meta["sidecar_path"].startswith(str(tmp_path / "xdg" / "quarvane" / "live-viewer") + os.sep)
    monkeypatch.setenv("XDG_CACHE_HOME", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    meta = Scene.open(path).metadata()
    assert meta["sidecar_path"].startswith(str(tmp_path / "home" / ".cache" / "quarvane" / "live-viewer") + os.sep)


def test_open_errors_through_the_cache(layout, tmp_path):
    cache = str(tmp_path / "cache")
    with pytest.raises(RuntimeError, match="^Viewport top cell 'NOPE' was not found in the layout.$"):
        Scene.open(layout(), cache_dir=cache, top_cell="NOPE")
    with pytest.raises(RuntimeError, match="^Viewport layout contains no cells.$"):
        Scene.open(layout(library(), "empty.gds"), cache_dir=cache)
    with pytest.warns(RuntimeWarning, match="^cell 'GONE' missing in layout$"):
        scene = Scene.open(layout(library(cell("TOP", sref("GONE", 0, 0), sref("GONE", 5, 0))), "m.gds"),
                           cache_dir=cache)
    assert scene.metadata()["file_backed"]
    with pytest.raises(RuntimeError):
        Scene.open(str(tmp_path / "absent.gds"), cache_dir=cache)


def test_concurrent_opens_of_one_layout(layout, tmp_path):
    path, cache = layout(), str(tmp_path / "cache")
    results, errors = [], []

    def work():
        try:
            results.append(Scene.open(path, cache_dir=cache))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(s.metadata()["file_backed"] for s in results)
    reference = Scene.open(path, cache_dir="")
    for scene in results:
        assert scene.cells() == reference.cells()
    assert len(sidecars(cache)) == 1
    assert not [n for n in os.listdir(cache) if ".tmp." in n]


FIFO_OPEN_CHILD = """
import json, sys
import quarvane as qv
meta = qv.extension._ViewportScene.open({path!r}, cache_dir={cache!r}).metadata()
print(json.dumps([meta["cache_hit"], meta["direct_field_cache_hit"], meta["direct_field_path"]]))
"""


@pytest.mark.parametrize("with_sidecar", [True, False], ids=["hit", "fresh sidecar"])
def test_fifo_under_the_direct_field_name_is_a_miss(layout, tmp_path, flat, with_sidecar):
    """A FIFO left in a folder that was once open to others used to hold every later open in
    `open()`: on a hit, and right after a fresh sidecar is published."""
    import json
    import subprocess
    import sys
    path, cache = layout(flat, "flat.gds"), str(tmp_path / "cache")
    field = Scene.open(path, cache_dir=cache).metadata()["direct_field_path"]
    if not with_sidecar:
        for name in sidecars(cache):
            os.unlink(os.path.join(cache, name))
    os.unlink(field)
    os.mkfifo(field, 0o600)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", FIFO_OPEN_CHILD.format(path=path, cache=cache)],
                           capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [with_sidecar, False, field]
    info = os.lstat(field)
    assert stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
    assert Scene.open(path, cache_dir=cache).metadata()["direct_field_cache_hit"]
