"""The assets packet of a _ViewportScene: framing, section order and the resident-cell geometry."""
import struct
import warnings

import numpy as np
import pytest

import quarvane as qv

Scene = qv.extension._ViewportScene


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


@pytest.fixture
def scene(tech):
    leaf = qv.Component("LEAF", tech)
    leaf.add((1, 0), qv.Rectangle((0, 0), (10, 5)))
    leaf.add((3, 0), qv.Label("LEAF", (1, 2), "S"))
    top = qv.Component("TOP", tech)
    top.add(qv.Reference(leaf, (100, 0), columns=2, rows=1, spacing=(20, 0)))
    return Scene.from_component(top)


def sections(packet):
    magic, version, kind, flags, count, generation, total = struct.unpack_from("<4sIHHIQQ", packet)
    assert (magic, version, total) == (b"QLLV", 1, len(packet))
    table = [struct.unpack_from("<IIQQ", packet, 32 + 24 * k) for k in range(count)]
    offset = 32 + 24 * count
    payloads = {}
    for ident, section_flags, at, size in table:
        assert section_flags == 0 and at == offset
        payloads[ident] = packet[at : at + size]
        offset += size
    assert offset == len(packet)
    return kind, flags, generation, [t[0] for t in table], payloads


@pytest.mark.parametrize("kwargs, expected", [({}, 0), ({"generation": 7}, 7), ((2**64 - 1,), 2**64 - 1)])
def test_framing_and_generation(scene, kwargs, expected):
    packet = scene.assets(*kwargs) if isinstance(kwargs, tuple) else scene.assets(**kwargs)
    kind, flags, generation, order, _ = sections(packet)
    assert (kind, flags, generation, order) == (1, 0, expected, [1, 4, 6, 10])


def test_resident_geometry_matches_records(scene):
    _, _, _, _, payloads = sections(scene.assets())
    body = payloads[1]
    cells = scene.cells()
    resident = [k for k, c in enumerate(cells) if c["geometry_slot"] >= 0]
    s, a, b = struct.unpack_from("<III", body)
    assert s == len(resident) == 1
    assert (a, b) == (6, 8)  # one rectangle: two triangles, four edges
    first_t, count_t, first_e, count_e = struct.unpack_from("<IIII", body, 12)
    assert (first_t, count_t, first_e, count_e) == (0, 6, 0, 8)
    cx, cy, x0, y0, x1, y1, half, red, green, blue = struct.unpack_from("<dd4ff3f", body, 28)
    assert (cx, cy, half) == (5.0, 2.5, 0.5)
    assert (x0, y0, x1, y1) == (-5.0, -2.5, 5.0, 2.5)
    positions = np.frombuffer(body, "<f4", 12 * 2, 28 + 48).reshape(-1, 2)
    assert positions[:, 0].min() == -5 and positions[:, 0].max() == 5
    assert positions[:, 1].min() == -2.5 and positions[:, 1].max() == 2.5
    assert len(body) == 16 + 68 * s + 20 * (a + b) + 16 * 1
    runs, per_slot, layer, datatype, tv, ev = struct.unpack_from("<IIIIII", body, len(body) - 24)
    assert (runs, per_slot, layer, datatype, tv, ev) == (1, 1, 1, 0, 6, 8)


def test_overlay_section_carries_names_once(scene):
    _, _, _, _, payloads = sections(scene.assets())
    body = payloads[4]
    c, l, p, q, *sizes = struct.unpack_from("<10I", body)
    n, t = sizes[-2:]
    assert (c, l, p, q) == (2, 1, 0, 0)
    assert len(body) == 48 + 32 * c + 64 * l + 8 * n + t
    directory = struct.unpack_from(f"<{2 * n}I", body, len(body) - t - 8 * n)
    data = body[len(body) - t :]
    strings = [data[directory[2 * k] : directory[2 * k] + directory[2 * k + 1]] for k in range(n)]
    assert strings == [b"TOP", b"LEAF"]  # the label text shares the cell's name
    (label_text,) = struct.unpack_from("<I", body, 48 + 32 * c + 8)
    assert strings[label_text] == b"LEAF"


def test_empty_scene_packet(tech):
    packet = Scene.from_component(qv.Component("EMPTY", tech)).assets()
    _, _, _, order, payloads = sections(packet)
    assert order == [1, 4, 6, 10]
    assert payloads[1] == bytes(16)


@pytest.mark.parametrize("args, kwargs, error", [(("x",), {}, TypeError),
                                                 ((), {"other": 1}, TypeError), ((1, 2), {}, TypeError)])
def test_argument_errors(scene, args, kwargs, error):
    with pytest.raises(error):
        scene.assets(*args, **kwargs)
