"""Native files of the older format versions 1 to 6, and byte strings of older releases."""
import random
import re

import pytest

import quarvane.extension as qv
from legacy_builder import LegacyFile, byte, points, real, sv, text, uv


def sample(version):
    f = LegacyFile(version)
    layer = f.layer_spec((1, 0), "core")
    spec = f.port_spec("wg", 500)
    tech = f.technology("tech", "1.0", layers=[("WG", layer)], port_specs=[("Strip", spec)])
    rect = f.rectangle((0, 0), (-400, 600), properties=[("a", [1, 2.5, "x"])])
    polygon = f.polygon([(0, 0), (0, 0), (500, 0), (500, 500), (0, 0)])
    path = f.path((1000, 0), 500, f.segment_section([(0, 0), (1000, 0)], 500), 1)
    label = f.label("hi", (10, 20))
    port = f.port((149, 149), 90.0, spec)
    child = f.component("child", tech, explicit=False)
    ref = f.reference(child, (300, 0))
    f.component("top", tech, ports=[("P0", port)], structures=[((1, 0), [rect, polygon, path])],
                labels=[((2, 0), [label])], references=[ref])
    return f.bytes()


@pytest.fixture(autouse=True)
def keep_config():
    grid, tolerance = qv.config.grid, qv.config.tolerance
    yield
    qv.config.grid, qv.config.tolerance = grid, tolerance


@pytest.mark.parametrize("version", [3, 4, 5, 6])
def test_load_qlf_reads_every_version(tmp_path, version):
    path = tmp_path / "old.qlf"
    path.write_bytes(sample(version))
    loaded = qv.load_qlf(path)
    assert [c.name for c in loaded["components"]] == ["top"]
    assert [t.name for t in loaded["technologies"]] == ["tech"]
    assert loaded["technologies"][0] is loaded["components"][0].technology
    top = loaded["components"][0]
    rect, polygon, p = top.structures[(1, 0)]
    assert rect.size == pytest.approx((0.004, 0.006))
    assert polygon.vertices.ravel().tolist() == pytest.approx([0, 0, 0.005, 0, 0.005, 0.005])
    assert isinstance(p, qv.Path)
    assert top.labels[(2, 0)][0].text == "hi"
    assert top.ports["P0"].center.tolist() == pytest.approx([0.0015, 0.001])
    assert top.references[0].component.name == "child"
    assert top.technology.ports["Strip"].target_neff == 2.5
    if version == 6:
        assert rect.properties.a == (1, 2.5, b"x")


def test_recipes_and_reference_updates(tmp_path):
    f = LegacyFile(6)
    tech = f.technology("tech", "1.0")
    child = f.component("child", tech, explicit=False)
    updates = b"\x00" + b"\x07" + uv(1) + b"\x05" + text("w") + b"\x03" + real(0.5) + b"\x00\x00"
    connection = byte(2) + text("a") + uv(0) + text("b") + uv(1) + byte(0)
    ref = f.reference(child, (0, 0), connections=connection, updates=updates)
    f.component("top", tech, references=[ref], function=b"\x05" + text("make_top"),
                kwargs=b"\x07" + uv(1) + b"\x05" + text("n") + b"\x02" + sv(3))
    path = tmp_path / "old.qlf"
    path.write_bytes(f.bytes())
    top = qv.load_qlf(path)["components"][0]
    assert top.parametric_function == "make_top"
    assert top.parametric_kwargs == {"n": 3}
    assert top.references[0].component_updates == {"w": 0.5}
    assert top.references[0].technology_updates == {}


class LegacyDiskModel(qv.Model):
    def __init__(self, radius=1):
        super().__init__(radius=radius)

    @classmethod
    def from_bytes(cls, data):
        return cls(radius=int(data.decode()))


qv.register_model_class(LegacyDiskModel)


def test_models_through_their_registered_class(tmp_path):
    f = LegacyFile(4)
    tech = f.technology("tech", "1.0")
    # The stored recipe replaces the one the class's from_bytes made.
    model = f.model("LegacyDiskModel", "7", kwargs=b"\x07" + uv(1) + b"\x05" + text("radius") + b"\x02" + sv(8))
    f.component("top", tech, models=[("disk", model)], active="disk")
    path = tmp_path / "old.qlf"
    path.write_bytes(f.bytes())
    top = qv.load_qlf(path)["components"][0]
    assert isinstance(top.models["disk"], LegacyDiskModel)
    assert top.models["disk"].parametric_kwargs == {"radius": 8}
    assert top.active_model["optical"] is top.models["disk"]

    unknown = LegacyFile(4)
    tech = unknown.technology("tech", "1.0")
    unknown.component("top", tech, models=[("m", unknown.model("NoSuchModel", "1"))])
    path.write_bytes(unknown.bytes())
    with pytest.raises(RuntimeError, match="NoSuchModel"):
        qv.load_qlf(path)


def test_stream_reads_by_name_and_applies_the_grid(tmp_path):
    f = LegacyFile(5, grid=5, tolerance=7)
    tech = f.technology("tech", "1.0")
    f.component("a", tech)
    f.component("a", tech)
    path = tmp_path / "old.qlf"
    path.write_bytes(f.bytes())
    stream = qv.QlfStream(path)
    assert len(stream.load_component("a")) == 2
    assert [t.name for t in stream.load_technology("tech", "1.0")] == ["tech"]
    assert stream.load_technology("tech", "2.0") == []
    assert qv.config.grid == pytest.approx(5e-5) and qv.config.tolerance == pytest.approx(7e-5)
    stream.close()


def test_stream_reads_by_the_names_its_index_lists(tmp_path):
    # One component record listed under "A" and again under "Z", one technology under two
    # pairs; loading by name follows the index, not the names inside the records.
    f = LegacyFile(6)
    tech = f.technology("t", "1")
    f.technologies.append((tech, False, "u", "2"))
    a = f.component("A", tech)
    f.components.append((a, False, "Z"))
    path = tmp_path / "listed.qlf"
    path.write_bytes(f.bytes())
    stream = qv.QlfStream(path)
    (z,) = stream.load_component("Z")
    (named_a,) = stream.load_component("A")
    assert z is named_a and z.name == "A"
    (u,) = stream.load_technology("u", "2")
    assert u.name == "t" and stream.load_technology("t", "1") == [u]
    assert stream.load_technology("u", "1") == [] and stream.load_component("B") == []
    # A single text selects over what the technologies read hold.
    assert stream.load_technology(version="2") == []
    assert stream.load_technology("t") and all(t is u for t in stream.load_technology("t"))
    # Names are listed as the records' entries hold them.
    assert stream.contents(only_explicit=False) == {"components": {"A"}, "technologies": {("t", "1")}}
    stream.close()


def test_contents_reads_no_object(tmp_path):
    f = LegacyFile(6)
    tech = f.technology("t", "1")
    f.component("good", tech)
    f.components.append((10**6, True, "damaged"))  # no record there
    path = tmp_path / "damaged.qlf"
    path.write_bytes(f.bytes())
    stream = qv.QlfStream(path)
    assert stream.contents() == {"components": {"good", "damaged"}, "technologies": {("t", "1")}}
    stream.close()
    with pytest.raises(RuntimeError):
        qv.load_qlf(path)


def nested_chain(n):
    """Components c0 .. cn, each holding a reference to the next: records nested 2n deep."""
    f = LegacyFile(6)
    tech = f.technology("t", "1")
    child = f.component(f"c{n}", tech)
    for i in range(n - 1, -1, -1):
        child = f.component(f"c{i}", tech, references=[f.reference(child, (0, 0))])
    return f.bytes()


def test_records_nested_too_deep_are_refused_on_every_request(tmp_path):
    path = tmp_path / "deep.qlf"
    path.write_bytes(nested_chain(3000))
    with pytest.raises(RuntimeError, match="^Nesting too deep in qlf stream: corrupted or invalid file.$"):
        qv.load_qlf(path)
    stream = qv.QlfStream(path)
    assert len(stream.contents()["components"]) == 3001
    for name in ["c0", "c1", "c0", "c1500"]:
        with pytest.raises(RuntimeError, match="^Nesting too deep in qlf stream"):
            stream.load_component(name)
    # Near the end of the chain the nesting is within the limit.
    (last,) = stream.load_component("c2995")
    assert last.references[0].component.name == "c2996"
    stream.close()


def test_a_refusal_that_may_pass_later_is_not_remembered(tmp_path):
    f = LegacyFile(4)
    tech = f.technology("tech", "1.0")
    f.component("top", tech, models=[("m", f.model("LaterModel", ""))])
    path = tmp_path / "later.qlf"
    path.write_bytes(f.bytes())
    stream = qv.QlfStream(path)
    with pytest.raises(RuntimeError, match="LaterModel"):
        stream.load_component("top")

    class LaterModel(qv.Model):
        @classmethod
        def from_bytes(cls, data):
            return cls()

    qv.register_model_class(LaterModel)
    try:
        (top,) = stream.load_component("top")
        assert type(top.models["m"]) is LaterModel
    finally:
        qv._model_registry.pop("LaterModel", None)
    stream.close()


@pytest.mark.parametrize("data, message", [
    (b"", "Invalid header size for qlf stream."),
    (LegacyFile(5).bytes(size_delta=-1), "Invalid qlf stream size."),
    (LegacyFile(5, tolerance=0).bytes(), "Invalid grid or tolerance in qlf stream header."),
])
def test_bad_headers_raise(tmp_path, data, message):
    path = tmp_path / "bad.qlf"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        qv.load_qlf(path)
    if data:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            qv._from_bytes(data)


def carrying(value_bytes, version=6):
    """A byte string of an older release carrying one legacy value."""
    f = LegacyFile(version)
    f.technology("t", "1", kwargs=b"\x07" + uv(1) + b"\x05" + uv(0) + value_bytes)
    return f.bytes()


@pytest.mark.parametrize("value_bytes, expected", [
    (b"\x00", None),
    (b"\x01\x02", True),
    (b"\x01\x00", False),
    (b"\x02" + b"\x03", -1),
    (b"\x02" + b"\x01", 0),
    (b"\x03" + real(1.5), 1.5),
    (b"\x04" + real(1.0) + real(-2.0), 1 - 2j),
    (b"\x05" + text("é"), "é"),
    (b"\x06" + text(b"\x00\xff"), b"\x00\xff"),
    (b"\x07" + uv(0), {}),
    (b"\x07" + uv(2) + b"\x02\x02\x02\x04" + b"\x02\x02\x02\x06", {1: 3}),
    (b"\x08" + uv(0), ()),
    (b"\x09" + uv(2) + b"\x00\x09" + uv(0), [None, []]),
])
def test_from_bytes_values(value_bytes, expected):
    assert qv._from_bytes(carrying(value_bytes)) == expected


def test_from_bytes_objects_and_patterns():
    pattern = qv._from_bytes(carrying(b"\x0e" + uv(2) + b"\x05" + text("a+") + b"\x02" + sv(2)))
    assert pattern == re.compile("a+", 2)
    expression = qv._from_bytes(carrying(b"\x0d" + uv(1) + text("u") + uv(1) + text("y") + text("2 * u")
                                         + real(0)))
    assert isinstance(expression, qv.Expression)
    variable = qv._from_bytes(carrying(b"\x0c\x00" + b"\x05" + text("w") + b"\x00" + b"\x03" + real(0.5)))
    assert isinstance(variable, qv.RandomVariable) and variable.name == "w"
    f = LegacyFile(6)
    rect = f.rectangle((0, 0), (200, 200))
    f.technology("t", "1", kwargs=b"\x07" + uv(1) + b"\x05" + uv(0) + b"\x09" + uv(2)
                 + b"\x0a\x08" + uv(rect) + b"\x0a\x08" + uv(rect))
    a, b = qv._from_bytes(f.bytes())
    assert isinstance(a, qv.Rectangle) and a is b


@pytest.mark.parametrize("value_bytes, error, message", [
    (b"\x0f", RuntimeError, "Unrecognized parametric component data type: invalid or corrupted file."),
    (b"\x0a\x11" + uv(26), TypeError, "Unrecognized object type: invalid or corrupted file."),
    (b"\x0a\x0c" + uv(26), RuntimeError, "Unexpected object type: invalid or corrupted file."),
    (b"\x05" + text(b"\xc3\x28"), UnicodeDecodeError, ""),
    (b"\x09" + uv(1 << 40), RuntimeError, "File input error."),
    (b"\x09\x02" * 5000 + b"\x00", RuntimeError, "Nesting too deep"),
])
def test_from_bytes_bad_values(value_bytes, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qv._from_bytes(carrying(value_bytes))


def test_from_bytes_arguments_and_carriers():
    with pytest.raises(RuntimeError, match="Exactly 1 positional argument expected."):
        qv._from_bytes()
    with pytest.raises(RuntimeError, match="Exactly 1 positional argument expected."):
        qv._from_bytes(b"", b"")
    with pytest.raises(TypeError, match="Object to convert must be a bytes instance."):
        qv._from_bytes("text")
    two = LegacyFile(6)
    two.technology("a", "1", kwargs=b"\x07" + uv(0))
    two.technology("b", "1", kwargs=b"\x07" + uv(0))
    none = LegacyFile(6)
    none.technology("a", "1", kwargs=b"\x07" + uv(0), explicit=False)
    no_key = LegacyFile(6)
    no_key.technology("a", "1", kwargs=b"\x07" + uv(1) + b"\x05" + text("k") + b"\x00")
    no_kwargs = LegacyFile(6)
    no_kwargs.technology("a", "1")
    for carrier in (two, none, no_key, no_kwargs):
        with pytest.raises(RuntimeError, match="Invalid byte-representation for Python object."):
            qv._from_bytes(carrier.bytes())


def test_damaged_files_fail_cleanly(tmp_path):
    rng = random.Random(26)
    files = [sample(v) for v in (3, 4, 5, 6)] + [carrying(b"\x09" + uv(2) + b"\x02\x02\x05" + text("x"))]
    for good in files:
        for _ in range(300):
            data = bytearray(good)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(26, len(data))
                data[at] = rng.randrange(256)
            data[10:18] = len(data).to_bytes(8, "little")
            path = tmp_path / "damaged.qlf"
            path.write_bytes(bytes(data))
            for load in (qv._from_bytes, lambda d: qv.load_qlf(path)):
                try:
                    load(bytes(data))
                except (RuntimeError, TypeError, ValueError, UnicodeDecodeError, re.error):
                    pass
