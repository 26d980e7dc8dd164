"""ExtrusionSpec: construction, named references that follow the limits, media, copies,
comparison, text forms and stored forms."""
import copy

import pytest
import simvra

import quarvane as qv
from quarvane import extension as ext

MaskSpec, ExtrusionSpec = ext.MaskSpec, ext.ExtrusionSpec


@pytest.fixture
def medium():
    return simvra.Medium(permittivity=2.0)


def test_defaults_and_limits(medium):
    spec = ExtrusionSpec(None, medium, (0, 0.25))
    assert spec.mask_spec == MaskSpec()
    assert spec.reference == "top" and spec.sidewall_angle == 0.0
    assert list(spec.limits) == [0.0, 0.25]
    for limits in [(1, 1), (2, 1)]:
        with pytest.raises(ValueError, match=r"^Inconsistent extrusion limits"):
            ExtrusionSpec(None, medium, limits)
    spec.limits = (2, 1)
    assert list(spec.limits) == [2.0, 1.0]
    with pytest.raises(TypeError, match="^Argument 'mask_spec' must be an instance of MaskSpec.$"):
        ExtrusionSpec((1, 0), medium, (0, 1))
    with pytest.raises(ValueError, match="^Argument 'reference' must be a coordinate value or one of"):
        ExtrusionSpec(None, medium, (0, 1), reference="side")


def test_references_follow_the_limits(medium):
    spec = ExtrusionSpec(None, medium, (0, 0.25), reference="middle")
    assert spec.reference == "middle"
    spec.limits = (0, 1)
    assert spec.reference == "middle"
    spec.reference = 0.1
    spec.limits = (0, 2)
    assert spec.reference == 0.1
    spec.reference = 2.0
    assert spec.reference == "top"
    thin = ExtrusionSpec(None, medium, (0, 0.00001), reference="middle")
    assert thin.reference == "bottom"
    with pytest.raises(TypeError):
        spec.reference = None
    assert spec.reference == "top"


def test_mask_sharing_and_copies(medium):
    mask = MaskSpec((1, 0)) + MaskSpec((2, 0)) - MaskSpec((1, 0))
    spec = ExtrusionSpec(mask, medium, (0, 0.25), 10)
    assert spec.mask_spec is mask
    assert spec.mask_layers() == {(1, 0), (2, 0)}
    assert spec.copy().mask_spec is mask
    assert copy.copy(spec).mask_spec is mask
    for deep in [spec.copy(True), spec.copy(deep=True), copy.deepcopy(spec)]:
        assert deep.mask_spec is not mask and deep.mask_spec == mask
        assert deep == spec and deep._id != spec._id
    spec.mask_spec = (3, 0)
    assert spec.mask_spec == MaskSpec((3, 0))
    with pytest.raises(TypeError, match="^Argument 'mask_spec' must be either a layer tuple or an instance"):
        spec.mask_spec = 5


def test_comparison(medium):
    a = ExtrusionSpec(None, medium, (0, 1), 10)
    b = ExtrusionSpec(None, medium, (0, 1), 10 + 1e-17)
    assert a == b
    b.sidewall_angle = 11
    assert a != b
    assert (a == 1) is False
    with pytest.raises(TypeError):
        a < b


def test_media(medium):
    metal = simvra.Medium(permittivity=1.0, conductivity=5.0)
    spec = ExtrusionSpec(None, {"optical": medium, "electrical": metal}, (0, 1))
    assert spec.get_medium("optical") is medium
    assert spec.get_medium("electrical") is metal
    assert spec.medium == {"optical": medium, "electrical": metal}
    spec.medium = medium
    assert spec.medium is medium
    assert spec.get_medium("electrical") is medium
    with pytest.raises(ValueError, match="^Argument 'classification' must be one of 'electrical' or 'optical'.$"):
        spec.get_medium("thermal")
    empty = ExtrusionSpec(None, {}, (0, 1))
    with pytest.raises(RuntimeError, match="^Medium for classification 'optical' is not available.$"):
        empty.get_medium("optical")


def test_text_forms(medium):
    spec = ExtrusionSpec(MaskSpec((1, 0)), medium, (0, 0.25), reference=0.1)
    assert str(spec) == "ExtrusionSpec for range 0 to 0.25"
    assert repr(spec).startswith("ExtrusionSpec(mask_spec=MaskSpec((1, 0)), medium=")
    assert repr(spec).endswith(", limits=(0, 0.25), sidewall_angle=0, reference=0.1)")
    spec.reference = "top"
    assert repr(spec).endswith(', reference="top")')


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip(medium, use_json):
    spec = ExtrusionSpec(MaskSpec((1, 0)) ** 0.1, medium, (-0.5, 0.25), 8.0, reference=0.1)
    spec.properties.p = 1
    _, data = ext._export(spec, use_json=use_json)
    (back,), _ = ext._import(byte_repr=data, use_json=use_json)
    assert back == spec and back.properties.p == 1
    assert back.reference == 0.1 and back.sidewall_angle == 8.0


@pytest.mark.parametrize("angle", [float("nan"), float("inf")])
@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip_of_a_non_finite_angle(medium, angle, use_json):
    # JSON text carries the angle as null, which reads back as NaN.
    spec = ExtrusionSpec(MaskSpec((1, 0)), medium, (0, 1), angle)
    _, data = ext._export(spec, use_json=use_json)
    (back,), _ = ext._import(byte_repr=data, use_json=use_json)
    assert repr(back.sidewall_angle) == ("nan" if use_json else repr(angle))
    assert back.mask_spec == spec.mask_spec and list(back.limits) == [0, 1]


def test_native_file_round_trip_keeps_shared_masks(tmp_path):
    mask = MaskSpec((1, 0))
    a = ExtrusionSpec(mask, {}, (0, 0.25), 3, reference="middle")
    b = ExtrusionSpec(mask, {}, (0.25, 1), reference=0.5)
    path = tmp_path / "e.qlf"
    qv.write_qlf(path, a, b)
    x, y = qv.load_full_qlf(path)
    assert x == a and y == b
    assert x.mask_spec is y.mask_spec
    assert x.reference == "middle"
