"""Native object files from Python: round trips, the QlfStream type and the configuration."""

import re
import struct

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext


@pytest.fixture
def saved_config():
    """Restores the configuration that a test changes or that a loaded file applies."""
    c = qv.config
    saved = (c.grid, c.tolerance, c.default_mesh_refinement, dict(c.default_kwargs), dict(c.default_time_steppers))
    yield c
    c.grid, c.tolerance, c.default_mesh_refinement = saved[:3]
    c.default_kwargs = saved[3]
    c.default_time_steppers = saved[4]


class Num:
    """A foreign number: float and int conversions, no Python number base class."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __int__(self):
        return int(self.value)

    __index__ = None


class ComplexLike(Num):
    def __complex__(self):
        return complex(self.value, 1)


VALUES = [
    None,
    True,
    False,
    0,
    -1,
    2**63 - 1,
    -(2**63) + 1,
    1.5,
    float("inf"),
    -0.0,
    complex(1, -2),
    "",
    "é\x00x",
    b"\x00\xff",
    (),
    (1, (2, 3)),
    [1, [2, [3]]],
    {},
    {1: 2, "a": [None], (1, 2): {"b": b""}},
    {1, "two", (3,)},
    re.compile("a+b", re.IGNORECASE | re.MULTILINE),
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_value_round_trip(tmp_path, value, saved_config):
    path = tmp_path / "v.qlf"
    qv.write_qlf(path, value)
    (back,) = qv.load_full_qlf(path)
    assert type(back) is type(value)
    if isinstance(value, float) and value == 0:
        assert str(back) == str(value)
    else:
        assert back == value


@pytest.mark.parametrize(
    "value, expected",
    [
        (range(3), [0, 1, 2]),
        (bytearray(b"ab"), [97, 98]),
        (type("MyInt", (int,), {})(7), 7),
        (type("MyDict", (dict,), {})(a=1), {"a": 1}),
        (Num(2.0), 2),
        (Num(2.5), 2.5),
        (ComplexLike(3), complex(3, 1)),
    ],
    ids=["range", "bytearray", "int-subclass", "dict-subclass", "num-int", "num-float", "num-complex"],
)
def test_values_stored_as_their_base_kind(tmp_path, value, expected, saved_config):
    qv.write_qlf(tmp_path / "v.qlf", value)
    (back,) = qv.load_full_qlf(tmp_path / "v.qlf")
    assert back == expected
    assert type(back) is type(expected)


# NumPy values are stored as the built-in values of their kind (arrays as lists): a float
# stays a float though it is whole, an integer stays exact above 2^53, a boolean a boolean.
NUMPY_VALUES = [
    (np.array([0.0, 1.0], dtype=np.float32), [0.0, 1.0]),
    (np.array([0.5, 1.25], dtype=np.float32), [0.5, 1.25]),
    (np.array([[2.0], [-0.0]], dtype=np.float16), [[2.0], [-0.0]]),
    (np.float32(3.0), 3.0),
    (np.longdouble(4), 4.0),
    (np.array(5.0, dtype=np.float32), 5.0),
    (np.int64(2**53 + 1), 2**53 + 1),
    (np.uint64(2**63 - 1), 2**63 - 1),
    (np.array([2**62 + 1, -1], dtype=np.int64), [2**62 + 1, -1]),
    (np.array(7), 7),
    (np.bool_(True), True),
    (np.array([True, False]), [True, False]),
    (np.complex64(1 - 2j), 1 - 2j),
    (np.array(None, dtype=object), None),
    ({"a": np.float32(1.0), "b": (np.int32(2),)}, {"a": 1.0, "b": (2,)}),
]


def kinds(value):
    """The types of a loaded value, down into its lists, tuples and dicts."""
    if isinstance(value, (list, tuple)):
        return [kinds(v) for v in value]
    if isinstance(value, dict):
        return {k: kinds(v) for k, v in value.items()}
    return type(value)


@pytest.mark.parametrize("value, expected", NUMPY_VALUES, ids=repr)
@pytest.mark.parametrize("form", ["qlf", "json", "msgpack"])
def test_numpy_values_keep_their_kind(tmp_path, value, expected, form, saved_config):
    if form == "qlf":
        qv.write_qlf(tmp_path / "v.qlf", value)
        (back,) = qv.load_full_qlf(tmp_path / "v.qlf")
    else:
        data = ext._export(value, use_json=form == "json")[1]
        (back,) = ext._import(byte_repr=data, use_json=form == "json")[0]
    assert back == expected
    assert kinds(back) == kinds(expected)
    if expected == [[2.0], [-0.0]]:
        assert str(back) == "[[2.0], [-0.0]]"


@pytest.mark.parametrize("form", ["qlf", "json", "msgpack"])
def test_numpy_integers_beyond_64_bits_fail_as_python_ints_do(tmp_path, form, saved_config):
    for value in (2**63 + 5, np.uint64(2**63 + 5)):
        with pytest.raises((OverflowError, RuntimeError)):
            if form == "qlf":
                qv.write_qlf(tmp_path / "v.qlf", value)
            else:
                ext._export(value, use_json=form == "json")


def test_value_bytes(saved_config):
    def body(*values):
        data = ext._content_repr(*values, include_config=False)
        assert data[:8] == b"ZENKQLF\x00"
        size, index = struct.unpack_from("<QQ", data, 10)
        assert size == len(data) and index == 0
        # Native record: type 5 (no properties location in this form), then a tuple of the values.
        assert data[26] == 5 and data[27] == 9 and data[28] == len(values)
        return data[29:]

    assert body(None, True, False) == b"\x00\x02\x01"
    assert body(5, -1, 100) == b"\x03\x0a\x03\x03\x03\x88\x01"
    assert body(1.5) == b"\x04" + struct.pack("<d", 1.5)
    assert body(complex(1, -2)) == b"\x05" + struct.pack("<dd", 1.0, -2.0)
    assert body("", "é") == b"\x06\x00\x06\x02\xc3\xa9"
    assert body({}, {1: 2}) == b"\x08\x00\x08\x01\x03\x02\x03\x04"


@pytest.mark.parametrize(
    "value, error",
    [
        (2**63, OverflowError),
        (-(2**63), OverflowError),
        (frozenset([1]), TypeError),
        (object(), TypeError),
        ([1, 2, object()], TypeError),
        (re.compile(b"x"), TypeError),
    ],
    ids=["2**63", "-2**63", "frozenset", "object", "list-third", "bytes-pattern"],
)
def test_values_without_stored_form(tmp_path, value, error, saved_config):
    path = tmp_path / "v.qlf"
    with pytest.raises(error):
        qv.write_qlf(path, 1, value)
    # The file is still complete and holds what came before the failure.
    assert qv.load_full_qlf(path) == (1,)


def test_self_containing_value_is_refused(tmp_path, saved_config):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        qv.write_qlf(tmp_path / "v.qlf", loop)


def test_deep_value_round_trip(tmp_path, saved_config):
    deep = None
    for _ in range(300):
        deep = [deep]
    qv.write_qlf(tmp_path / "v.qlf", deep)
    (back,) = qv.load_full_qlf(tmp_path / "v.qlf")
    assert back == deep


def test_unstorable_default_does_not_replace_the_file(tmp_path, saved_config):
    path = _write(tmp_path, "old")
    saved_config.default_kwargs = {"bad": object()}
    with pytest.raises(TypeError, match="Parameter type not supported for serialization"):
        qv.write_qlf(path, "new")
    saved_config.default_kwargs = {}
    assert qv.load_full_qlf(path) == ("old",)
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


def test_properties_round_trip_and_identity(tmp_path, saved_config):
    p = qv.Properties()
    p.name = "x"
    p.values = [1, 2.5, "s"]
    q = qv.Properties()
    q.other = 7
    path = tmp_path / "p.qlf"
    qv.write_qlf(path, p, [p, p, q], q, p)
    back = qv.load_full_qlf(path)
    # Writing the same object twice explicitly lists it once.
    assert len(back) == 3
    assert back[0] == p and back[2] == q
    assert back[1][0] is back[0] and back[1][1] is back[0] and back[1][2] is back[2]


def test_empty_properties(tmp_path, saved_config):
    # Saved on its own, an empty bag comes back as an empty bag; attached to an object, the
    # object comes back without a bag.
    r = qv.Rectangle(center=(0, 0), size=(1, 1))
    r.properties = qv.Properties()
    qv.write_qlf(tmp_path / "p.qlf", qv.Properties(), r)
    bag, shape = qv.load_full_qlf(tmp_path / "p.qlf")
    assert isinstance(bag, qv.Properties) and bag == qv.Properties()
    assert shape.properties == qv.Properties()


def test_shapes_round_trip(tmp_path, saved_config):
    r = qv.Rectangle(center=(1, 2), size=(3, 4), rotation=30)
    r.properties.kind = "box"
    c = qv.Circle(radius=(5, 3), inner_radius=(2, 1), center=(-1, 0), sector=(30, 10), rotation=15)
    p = qv.Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(2, 2), (2, 8), (8, 8), (8, 2)]])
    path = tmp_path / "s.qlf"
    qv.write_qlf(path, r, c, p, {"shapes": [r, p]})
    back = qv.load_full_qlf(path)
    assert [type(x) for x in back[:3]] == [qv.Rectangle, qv.Circle, qv.Polygon]
    assert back[0] == r and back[1] == c and back[2] == p
    assert back[0].properties.kind == b"box"
    assert back[3]["shapes"][0] is back[0] and back[3]["shapes"][1] is back[2]
    assert tuple(back[1].sector) == (10, 30)


def test_solver_objects_round_trip(tmp_path, saved_config):
    import simvra

    medium = simvra.Medium(permittivity=2.5)
    qv.write_qlf(tmp_path / "m.qlf", medium, [medium, {"m": medium}])
    first, nested = qv.load_full_qlf(tmp_path / "m.qlf")
    assert type(first) is type(medium) and first == medium
    # Solver objects are copied through their bytes: each occurrence is its own object.
    assert nested[0] == medium and nested[1]["m"] == medium and nested[0] is not first


def test_stream_life_cycle(tmp_path, saved_config):
    path = tmp_path / "a.qlf"
    w = qv.QlfStream(path, "w")
    assert str(w) == "QlfStream in write mode" and repr(w) == "QlfStream(..., 'w')"
    assert w.config is None
    assert w.data() == []
    w.properties = qv.Properties()
    w.properties.author = "me"
    assert w.write(1, [2]) is w
    with pytest.raises(RuntimeError, match="Native not found in data: unknown location 0x1a"):
        w.data()
    assert not path.exists()  # only a successful close puts the file in place
    with pytest.raises(RuntimeError, match="QlfStream not opened in read mode. Contents unavailable."):
        w.contents()
    assert w.close() is None
    assert w.close() is None
    assert str(w) == "QlfStream closed" and repr(w) == "QlfStream(...)"
    for call in (w.data, w.contents, lambda: w.write(1), w.load_component, w.load_technology,
                 lambda: w.properties, lambda: w._id):
        with pytest.raises(RuntimeError, match="QlfStream instance already closed."):
            call()

    r = qv.QlfStream(path)
    assert str(r) == "QlfStream in read mode" and repr(r) == "QlfStream(..., 'r')"
    assert r.data() == [1, [2]]
    assert r.properties.author == b"me"
    assert r.contents() == {"components": set(), "technologies": set()}
    assert r.load_component() == [] and r.load_technology(version="1.0") == []
    with pytest.raises(RuntimeError, match="QlfStream must be opened in write mode."):
        r.write(1)
    r._id = "{0123456789ABCDEF0123456789ABCDEF}"
    assert r._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        r._id = "xyz"
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        r.properties = {}
    r.close()


@pytest.mark.parametrize("mode", ["", "rb", "a", "rw"])
def test_stream_mode_is_checked(tmp_path, mode):
    with pytest.raises(ValueError, match="Argument 'mode' must be one of 'r' or 'w'."):
        qv.QlfStream(tmp_path / "a.qlf", mode)


def test_module_function_arguments(tmp_path, saved_config):
    with pytest.raises(TypeError, match=re.escape("write_qlf() missing required argument 'filename' (pos 1)")):
        qv.write_qlf()
    with pytest.raises(RuntimeError, match="Only 'include_config' accepted as keyword argument."):
        ext._content_repr(1, other=True)
    with_config = ext._content_repr(1, 2)
    without = ext._content_repr(1, 2, include_config=False)
    assert len(with_config) > len(without) and with_config[:8] == b"ZENKQLF\x00"
    assert ext._content_repr([1, 2], include_config=False) == ext._content_repr([1, 2], include_config=False)
    missing = tmp_path / "none" / "a.qlf"
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open '{missing}'.")):
        qv.write_qlf(missing, 1)
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open '{folder}'.")):
        qv.write_qlf(folder, 1)
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open '{folder}'.")):
        qv.QlfStream(folder, "w")
    assert folder.is_dir() and not list(tmp_path.glob("folder.tmp*"))
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open '{tmp_path / 'x.qlf'}'.")):
        qv.load_qlf(tmp_path / "x.qlf")
    assert qv.load_qlf(_write(tmp_path, 1)) == {"components": [], "technologies": []}


def _write(tmp_path, *values):
    path = tmp_path / "w.qlf"
    qv.write_qlf(path, *values)
    return path


def test_failed_write_keeps_previous_file(tmp_path, saved_config):
    # The destination is a non-empty folder: it cannot be opened, and nothing is left behind.
    target = tmp_path / "keep.qlf"
    target.mkdir()
    (target / "inside").write_text("x")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open '{target}'.")):
        qv.write_qlf(target, "new")
    assert (target / "inside").read_text() == "x"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.qlf"]
    # A folder that appears while the file is written: the final rename fails, the temporary
    # file goes.
    late_folder = tmp_path / "raced.qlf"
    w = qv.QlfStream(late_folder, "w")
    w.write("new")
    late_folder.mkdir()
    (late_folder / "inside").write_text("x")
    with pytest.raises(RuntimeError, match="File I/O error."):
        w.close()
    assert (late_folder / "inside").read_text() == "x"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.qlf", "raced.qlf"]
    # A write stream that is never closed is not finished: released, it leaves nothing behind.
    path = tmp_path / "late.qlf"
    w = qv.QlfStream(path, "w")
    w.write("late")
    del w
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.qlf", "raced.qlf"]


def test_configuration_travels_with_the_file(tmp_path, saved_config):
    c = saved_config
    c.grid = 0.002
    c.tolerance = 0.01
    c.default_mesh_refinement = 12.5
    c.default_kwargs = {"radius": 5}
    path = _write(tmp_path, 1)
    c.grid, c.tolerance, c.default_mesh_refinement = 0.001, 0.005, 20.0
    c.default_kwargs = {}

    s = qv.QlfStream(path, set_config=False)
    assert s.config == {
        "grid": 0.002,
        "tolerance": 0.01,
        "mesh_refinement": 12.5,
        "default_technology": None,
        "default_time_steppers": {},
        "default_kwargs": {"radius": 5},
    }
    assert list(s.config) == ["grid", "tolerance", "mesh_refinement", "default_technology",
                              "default_time_steppers", "default_kwargs"]
    s.close()
    assert c.grid == 0.001 and c.default_kwargs == {}

    qv.load_full_qlf(path)
    assert c.grid == 0.002 and c.tolerance == 0.01 and c.default_mesh_refinement == 12.5
    assert c.default_kwargs == {"radius": 5}


def test_loaded_objects_are_cached_per_stream(tmp_path, saved_config):
    p = qv.Properties()
    p.a = 1
    path = _write(tmp_path, p)
    s = qv.QlfStream(path)
    first = s.data()
    assert s.data()[0] is first[0]
    s.close()
    other = qv.QlfStream(path)
    assert other.data()[0] is not first[0]
    other.close()


def test_stream_closed_by_code_run_while_writing(tmp_path, saved_config):
    path = tmp_path / "c.qlf"
    s = qv.QlfStream(path, "w")

    class ClosesTheStream:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            s.close()
            return i

    s.write("first")
    with pytest.raises(RuntimeError, match="QlfStream closed while an object was being written."):
        s.write(ClosesTheStream())
    assert str(s) == "QlfStream closed"
    assert qv.load_full_qlf(path) == ("first",)



def test_file_without_objects_still_holds_the_configuration(tmp_path, saved_config):
    path = tmp_path / "empty.qlf"
    qv.write_qlf(path)
    data = path.read_bytes()
    size, index = struct.unpack_from("<QQ", data, 10)
    assert size == len(data)
    # The two default dictionaries are the only records: Native, no properties, {}.
    assert data[26:index] == b"\x05\x00\x08\x00" * 2
    tail = data[index:]
    assert tail[0] == 0 and tail[1] == 35 and tail[2:37] == bytes(35)
    assert tail[37] == 2 and tail[42] == 0  # two objects, no explicit entries
    config = tail[44:]
    assert tail[43] == len(config)
    assert config.endswith(bytes([26, 30]))  # the time steppers and kwargs locations
    assert qv.load_full_qlf(path) == ()


def test_debug_pattern_loads_quietly(tmp_path, capfd, saved_config):
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        pattern = re.compile("a+", re.DEBUG | re.IGNORECASE)
    qv.write_qlf(tmp_path / "p.qlf", pattern)
    capfd.readouterr()
    (back,) = qv.load_full_qlf(tmp_path / "p.qlf")
    assert capfd.readouterr().out == ""
    assert back.pattern == "a+" and back.flags == pattern.flags & ~re.DEBUG
