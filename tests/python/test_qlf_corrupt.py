"""Damaged and hostile native files: every case raises RuntimeError with a clear message,
never crashes, hangs or allocates without bound. Files are built here byte by byte."""

import re
import struct

import pytest

import quarvane as qv

BASES = [0, 128, 16512, 2113664, 270549120, 34630287488, 4432676798592, 567382630219904, 72624976668147840]


def varint(v):
    if v < 128:
        return bytes([v])
    if v >= BASES[8]:
        return b"\xff" + struct.pack("<Q", v)
    n = max(i for i in range(1, 8) if v >= BASES[i])
    d = v - BASES[n]
    first = ((0xFF00 >> n) & 0xFF) | (d & ((1 << (7 - n)) - 1))
    return bytes([first]) + (d >> (7 - n)).to_bytes(n, "little")


def signed(v):
    return varint(2 * v if v >= 0 else 2 * -v + 1)


def text(b):
    return varint(len(b)) + b


EMPTY_DICT_NATIVE = b"\x05\x00\x08\x00"  # Native, no properties, {} (tag 8, count 0)


def build(records, explicit=None, config=None, table=None, listed=None):
    """A version-7 file of `records` (each a complete record starting with its type byte).

    Two Natives holding {} are appended for the configuration; `config(steppers, kwargs)`
    may return another configuration record. `explicit` lists record indices (default: all
    the given records) or (location, code) pairs; `listed` replaces the object index.
    """
    out = bytearray(b"ZENKQLF\x00" + struct.pack("<H", 7) + bytes(16))
    locations = []
    for record in list(records) + [EMPTY_DICT_NATIVE, EMPTY_DICT_NATIVE]:
        locations.append(len(out))
        out += record
    steppers, kwargs = locations[-2:]
    codes = [r[0] for r in records] + [5, 5]
    record = config(steppers, kwargs) if config else signed(100) + signed(500) + struct.pack("<d", 20.0) + \
        varint(0) + varint(steppers) + varint(kwargs)
    index = len(out)
    out += varint(0)
    versions = table if table is not None else bytes(35)
    out += bytes([len(versions)]) + versions
    entries = listed if listed is not None else list(zip(locations, codes))
    out += varint(len(entries)) + b"".join(varint(loc) + bytes([code]) for loc, code in entries)
    if explicit is None:
        explicit = list(range(len(records)))
    pairs = [e if isinstance(e, tuple) else (locations[e], codes[e]) for e in explicit]
    out += varint(len(pairs)) + b"".join(varint(loc) + bytes([code]) for loc, code in pairs)
    out += text(record)
    struct.pack_into("<QQ", out, 10, len(out), index)
    return bytes(out), locations


def native(value_bytes):
    return b"\x05\x00" + value_bytes


def good_file():
    return build([native(b"\x03\x0a")])[0]


def patched(data, at, new):
    data = bytearray(data)
    data[at : at + len(new)] = new
    return bytes(data)


def resized(data):
    data = bytearray(data)
    struct.pack_into("<Q", data, 10, len(data))
    return bytes(data)


@pytest.fixture(autouse=True)
def keep_config():
    c = qv.config
    saved = (c.grid, c.tolerance, c.default_mesh_refinement)
    yield
    c.grid, c.tolerance, c.default_mesh_refinement = saved


def test_builder_matches_the_writer(tmp_path):
    data, _ = build([native(b"\x03\x0a")])
    path = tmp_path / "ok.qlf"
    path.write_bytes(data)
    assert qv.load_full_qlf(path) == (5,)


def _self_native():
    # A Native whose value is a module object at its own location (26).
    return build([native(b"\x0e" + varint(26))])[0]


def _unknown_location():
    return build([native(b"\x0e" + varint(5000))])[0]


CASES = {
    "empty": (b"", "Invalid header size for qlf stream."),
    "short": (good_file()[:25], "Invalid header size for qlf stream."),
    "magic": (patched(good_file(), 0, b"X"), "Invalid identifier in qlf stream header."),
    "beta": (patched(good_file(), 8, b"\x00"), "This qlf file was created with a beta version of quarvane"),
    "legacy": (patched(good_file(), 8, b"\x03"), "This qlf file does not support this function."),
    "newer": (patched(good_file(), 8, b"\x08"), "created with a more recent version of quarvane"),
    "size": (good_file() + b"\x00", "Invalid qlf stream size."),
    "table": (build([native(b"\x00")], table=bytes(36))[0],
              "Invalid type version table size: corrupted or invalid file."),
    "offset": (patched(good_file(), 18, struct.pack("<Q", 1 << 40)), "Unable to read header from qlf stream."),
    "offset-in-header": (patched(good_file(), 18, struct.pack("<Q", 3)), "Unable to read header from qlf stream."),
    "cut-tail": (resized(good_file()[:-3]), "Unable to read header from qlf stream."),
    "short-config": (build([native(b"\x00")], config=lambda s, k: signed(100))[0],
                     "Invalid configuration record in qlf stream"),
    "steppers-missing": (build([native(b"\x00")], config=lambda s, k: signed(100) + signed(500) +
                               struct.pack("<d", 20.0) + varint(0) + varint(0) + varint(k))[0],
                         "Object required, but no location provided. Invalid qlf file."),
    "technology-unknown": (build([native(b"\x00")], config=lambda s, k: signed(100) + signed(500) +
                                 struct.pack("<d", 20.0) + varint(77) + varint(s) + varint(k))[0],
                           "Technology not found in data: unknown location 0x4d"),
    "unsupported-explicit": (build([native(b"\x00")], explicit=[(26, 40)])[0], "Unsupported type in qlf stream."),
    "explicit-wrong-type": (build([native(b"\x00")], explicit=[(26, 12)])[0],
                            "Expected type 'Rectangle <= 0' , found 'Native == 0'."),
    "tag-15": (build([native(b"\x0f")])[0], "Unrecognized serialized data type: invalid or corrupted file."),
    "tag-14-unknown": (_unknown_location(), "Unrecognized serialized data type: invalid or corrupted file."),
    "self-reference": (_self_native(), "is self-referencing. Invalid file."),
    "tag-14-listed-as-40": (build([native(b"\x0e" + varint(30)), EMPTY_DICT_NATIVE],
                                  listed=[(26, 5), (30, 40), (34, 5), (38, 5)])[0],
                            "Unrecognized serialized data type: invalid or corrupted file."),
    "string-too-long": (build([native(b"\x06" + varint(1 << 31) + b"ab")])[0],
                        "Unrecognized serialized data type: invalid or corrupted file."),
    "bad-utf8": (build([native(b"\x06\x02\xc3\x28")])[0],
                 "Unrecognized serialized data type: invalid or corrupted file."),
    "list-count": (build([native(b"\x0a" + varint(1 << 60))])[0],
                   "Unrecognized serialized data type: invalid or corrupted file."),
    "dict-count": (build([native(b"\x08" + varint(1 << 33) + b"\x00\x00")])[0],
                   "Unrecognized serialized data type: invalid or corrupted file."),
    "set-unhashable": (build([native(b"\x0b\x01\x0a\x00")])[0],
                       "Unrecognized serialized data type: invalid or corrupted file."),
    "key-unhashable": (build([native(b"\x08\x01\x0a\x00\x00")])[0],
                       "Unrecognized serialized data type: invalid or corrupted file."),
    "deep-lists": (build([native(b"\x0a\x01" * 3000 + b"\x00")])[0], "Nesting too deep in qlf stream"),
    "solver-bytes": (build([native(b"\x0d" + text(b"not a solver object"))])[0],
                     "Unrecognized serialized data type: invalid or corrupted file."),
    "pattern-bad-utf8": (build([native(b"\x0c\x01\xcc\x00")])[0],
                         "Unrecognized serialized data type: invalid or corrupted file."),
    "bad-pattern": (build([native(b"\x0c\x01(\x00")])[0],
                    "Unrecognized serialized data type: invalid or corrupted file."),
    "header-type": (build([b"\x0c\x00\x00\x00\x00\x00\x00"], explicit=[(26, 5)])[0],
                    "Expected type 'Native <= 0' , found 'Rectangle == 0'."),
    "newer-body": (build([b"\x0c\x00\x00\x00\x00\x00\x00"], table=bytes([0] * 11 + [1] + [0] * 23))[0],
                   "Expected type 'Rectangle <= 0' , found 'Rectangle == 1'."),
    "properties-location": (build([b"\x0c\x1a\x00\x00\x00\x00\x00"])[0], "is self-referencing. Invalid file."),
    "polygon-points": (build([b"\x0e\x00" + varint(1 << 40)])[0], "truncated or corrupted qlf stream"),
    "polygon-holes": (build([b"\x0e\x00\x00" + varint(1 << 50)])[0], "truncated or corrupted qlf stream"),
    "polygon-beyond-range": (build([b"\x0e\x00\x01" + signed(2**62 + 1) + signed(0) + b"\x00"])[0],
                             "Invalid Polygon in qlf stream: corrupted or invalid file."),
    "hole-beyond-range": (build([b"\x0e\x00\x00\x01\x01" + signed(0) + signed(-(2**63) + 1)])[0],
                          "Invalid Polygon in qlf stream: corrupted or invalid file."),
    "rectangle-nan": (build([b"\x0c\x00\x00\x00\x02\x02\x01" + struct.pack("<d", float("nan"))])[0],
                      "Invalid Rectangle in qlf stream: corrupted or invalid file."),
    "rectangle-beyond-range": (build([b"\x0c\x00" + signed(2**63 - 1) + b"\x00\x02\x02\x00"])[0],
                               "Invalid Rectangle in qlf stream: corrupted or invalid file."),
    "circle-inf-sector": (build([b"\x0d\x00\x02\x00\x00\x02\x02" + struct.pack("<dd", 0.0, float("inf"))])[0],
                          "Invalid Circle in qlf stream: corrupted or invalid file."),
    "circle-beyond-range": (build([b"\x0d\x00\x00\x00\x00" + signed(-(2**62) - 1) + b"\x02"])[0],
                            "Invalid Circle in qlf stream: corrupted or invalid file."),
    "properties-count": (build([b"\x02\x00" + varint(1 << 45)])[0], "truncated or corrupted qlf stream"),
}


def _huge_count_file():
    data = bytearray(good_file())
    index = struct.unpack_from("<Q", data, 18)[0]
    # object count after properties location (1 byte), table size and 35 versions
    data = data[: index + 37] + varint(1 << 62)
    struct.pack_into("<Q", data, 10, len(data))
    return bytes(data)


CASES["huge-count"] = (_huge_count_file(), "Unable to read header from qlf stream.")


RECTANGLE = b"\x0c\x00\x00\x00\x00\x00\x00"  # no properties, zero size at the origin
WRONG_TYPE = {
    # the properties location of a rectangle names a Native record
    "native-as-properties": (
        build([native(b"\x00"), b"\x0c\x1a" + RECTANGLE[2:]], explicit=[1])[0],
        "Expected type 'Properties <= 1' , found 'Native == 0'.",
    ),
    "native-listed-as-rectangle": (
        build([native(b"\x00")], explicit=[(26, 12)])[0],
        "Expected type 'Rectangle <= 0' , found 'Native == 0'.",
    ),
    "newer-rectangle-listed-as-native": (
        build([RECTANGLE], explicit=[(26, 5)], table=bytes([0] * 11 + [1] + [0] * 23))[0],
        "Expected type 'Native <= 0' , found 'Rectangle == 1'.",
    ),
    "unknown-code-listed-as-circle": (
        build([b"\x28\x00"], explicit=[(26, 13)])[0],
        "Expected type 'Circle <= 0' , found ' == 0'.",
    ),
}


@pytest.mark.parametrize("name", sorted(WRONG_TYPE))
def test_record_of_another_type_gives_the_exact_message(tmp_path, name):
    data, message = WRONG_TYPE[name]
    path = tmp_path / f"{name}.qlf"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as info:
        qv.load_full_qlf(path)
    assert str(info.value) == message


@pytest.mark.parametrize("name", sorted(CASES))
def test_damaged_file_is_refused(tmp_path, name):
    data, message = CASES[name]
    path = tmp_path / f"{name}.qlf"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as info:
        qv.load_full_qlf(path)
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize("name", sorted(CASES))
def test_damaged_file_through_the_stream(tmp_path, name):
    data, _ = CASES[name]
    path = tmp_path / f"{name}.qlf"
    path.write_bytes(data)
    try:
        s = qv.QlfStream(path, set_config=False)
    except RuntimeError:
        return
    with pytest.raises(RuntimeError):
        s.data()
    s.close()


def test_every_truncation_of_a_real_file(tmp_path):
    """Each prefix of a valid file, with its size field patched to match, is refused cleanly."""
    r = qv.Rectangle(center=(1, 2), size=(3, 4), rotation=30)
    r.properties.a = [1, "b"]
    source = tmp_path / "full.qlf"
    qv.write_qlf(source, r, qv.Polygon([(0, 0), (1, 0), (1, 1)]), {"k": [1.5, "x", (r,)]})
    data = source.read_bytes()
    path = tmp_path / "cut.qlf"
    for length in range(len(data) - 1, 0, -1):
        path.write_bytes(resized(data[:length]) if length >= 26 else data[:length])
        with pytest.raises(RuntimeError):
            qv.load_full_qlf(path)


def test_every_flipped_byte_of_a_real_file(tmp_path):
    """A single damaged byte anywhere either still loads or raises RuntimeError."""
    source = tmp_path / "full.qlf"
    r = qv.Rectangle(center=(1, 2), size=(3, 4), rotation=30)
    r.properties.k = [1, "v"]
    qv.write_qlf(source, qv.Circle(radius=2, center=(1, 1)), {"a": [1, b"x", {2}, r]}, qv.Properties(),
                 qv.Polygon([(0, 0), (1, 0), (1, 1)]), re.compile("a+"))
    data = source.read_bytes()
    path = tmp_path / "flip.qlf"
    for at in range(26, len(data)):
        for value in (0x00, 0xFF, data[at] ^ 0x55):
            path.write_bytes(patched(data, at, bytes([value])))
            try:
                qv.load_full_qlf(path, set_config=False)
            except RuntimeError:
                pass


@pytest.mark.parametrize(
    "grid, tolerance, refinement, expected",
    [
        (2, 0, -1.0, (4e-05, 0.005, 20.0)),
        (-7, -3, 0.0, (4e-05, 0.005, 20.0)),
        (250, 1000, 3.5, (0.0025, 0.01, 3.5)),
    ],
)
def test_stored_configuration_limits(tmp_path, grid, tolerance, refinement, expected):
    data, _ = build(
        [native(b"\x00")],
        config=lambda s, k: signed(grid) + signed(tolerance) + struct.pack("<d", refinement) + varint(0) +
        varint(s) + varint(k),
    )
    path = tmp_path / "c.qlf"
    path.write_bytes(data)
    s = qv.QlfStream(path)
    assert (s.config["grid"], s.config["tolerance"], s.config["mesh_refinement"]) == expected
    assert (qv.config.grid, qv.config.tolerance, qv.config.default_mesh_refinement) == expected
    s.close()


def test_reopening_a_stream_object(tmp_path):
    good = tmp_path / "good.qlf"
    good.write_bytes(good_file())
    s = qv.QlfStream(good)
    s.__init__(good)
    assert s.data() == [5]
    bad = tmp_path / "bad.qlf"
    bad.write_bytes(b"nonsense")
    with pytest.raises(RuntimeError, match="Invalid header size for qlf stream."):
        s.__init__(bad)
    assert str(s) == "QlfStream closed"
