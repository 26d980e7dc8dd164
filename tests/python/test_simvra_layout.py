import struct
import warnings

import pytest

import quarvane as q
from quarvane import extension as ext

simvra = pytest.importorskip("simvra")


# A minimal GDSII writer: records, one boundary per cell, references by name.
def rec(rtype, dtype, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, rtype, dtype) + payload


def text(s):
    b = s.encode()
    return b + (b"\0" if len(b) % 2 else b"")


def library(*cells):
    # Units: 1e-3 user units per database unit, 1e-9 m per database unit (excess-64 reals).
    milli = bytes([0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6, 0xA7, 0xF0])
    nano = bytes([0x39, 0x44, 0xB8, 0x2F, 0xA0, 0x9B, 0x5A, 0x54])
    head = rec(0, 2, struct.pack(">H", 600)) + rec(1, 2, b"\0" * 24) + rec(2, 6, text("LIB"))
    return head + rec(3, 5, milli + nano) + b"".join(cells) + rec(4, 0)


def cell(name, *elements):
    return rec(5, 2, b"\0" * 24) + rec(6, 6, text(name)) + b"".join(elements) + rec(7, 0)


def boundary(layer, size=1000):
    xy = (0, 0, size, 0, size, size, 0, size, 0, 0)
    return (rec(8, 0) + rec(13, 2, struct.pack(">H", layer)) + rec(14, 2, struct.pack(">H", 0)) +
            rec(16, 3, struct.pack(">10i", *xy)) + rec(17, 0))


def sref(target):
    return rec(10, 0) + rec(18, 6, text(target)) + rec(16, 3, struct.pack(">2i", 0, 0)) + rec(17, 0)


@pytest.fixture
def technology():
    return q.basic_technology()


@pytest.fixture
def gds(tmp_path):
    def make(*cells):
        path = tmp_path / "t.gds"
        path.write_bytes(library(*cells))
        return path

    return make


def test_top_cell_is_chosen_and_converted(technology, gds):
    # Layer 2 is the waveguide core of the basic technology.
    path = gds(cell("$hidden", boundary(2)), cell("TOP", boundary(2)))
    with pytest.warns(RuntimeWarning, match="Multiple top-level cells found. Loading 'TOP'."):
        structures = q.simvra_structures_from_layout(path, technology)
    assert structures and all(isinstance(s, simvra.Structure) for s in structures)
    # Straight walls keep the boundary's own shape: the square core becomes a box.
    core = [s.geometry for s in structures if isinstance(s.geometry, simvra.Box)
            and s.geometry.size[2] == pytest.approx(0.22)]
    assert len(core) == 1
    assert core[0].center == pytest.approx((0.5, 0.5, 0.11)) and core[0].size[:2] == pytest.approx((1.0, 1.0))


def test_single_underscore_cell_and_references(technology, gds):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert q.simvra_structures_from_layout(gds(cell("_only", boundary(2))), technology)
    # The referenced cell is not a candidate: the parent is loaded.
    structures = q.simvra_structures_from_layout(gds(cell("CHILD", boundary(2)), cell("PARENT", sref("CHILD"))),
                                                 technology=technology)
    assert structures
    assert q.simvra_structures_from_layout(gds(cell("A", boundary(2))), technology, cell_name="missing") == []


@pytest.mark.parametrize("kwargs, error", [({"classification": "radio"}, ValueError), ({"technology": 3}, TypeError)])
def test_arguments_fail_before_reading(tmp_path, kwargs, error):
    with pytest.raises(error):
        q.simvra_structures_from_layout(tmp_path / "does-not-exist.gds", **kwargs)


def test_refinement_helpers(technology):
    assert ext._auto_scale_from_refinement(6) == ext._auto_scale_from_refinement(2) == pytest.approx(1 / 1.4 + 1.1)
    assert ext._auto_scale_from_refinement(27.5) == pytest.approx(1.2) and ext._auto_scale_from_refinement(100) == 1.2
    assert ext._layer_steps_from_refinement(20) == 6 and ext._layer_steps_from_refinement(4) == 2
    with pytest.raises(RuntimeError, match="Expected 1 positional argument."):
        ext._auto_scale_from_refinement()
    with pytest.raises(RuntimeError, match="Expected 3 positional arguments."):
        ext._make_layer_refinement_spec(technology.extrusion_specs[0], 2)
    with pytest.raises(TypeError, match="Argument 0 must be an ExtrusionSpec instance."):
        ext._make_layer_refinement_spec(1, 2, "optical")
    with pytest.raises(ValueError, match="Argument 2 must be 'optical' or 'electrical'."):
        ext._make_layer_refinement_spec(technology.extrusion_specs[0], 2, "radio")
    dielectric = ext._make_layer_refinement_spec(technology.extrusion_specs[2], 4, "optical")
    assert dielectric.bounds_snapping == "lower" and dielectric.corner_finder.medium == "dielectric"
    metal = q.ExtrusionSpec(q.MaskSpec(), simvra.PEC, (0, 1), 0)
    spec = ext._make_layer_refinement_spec(metal, 4, "optical")
    assert spec.bounds_snapping == "bounds" and spec.min_steps_along_axis == pytest.approx(3.9)
    assert spec.corner_refinement.dl == pytest.approx(0.5)
    assert ext._make_layer_refinement_spec(metal, 0, "optical").bounds_snapping == "lower"
