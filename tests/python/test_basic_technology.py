import subprocess
import sys

import pytest

import quarvane


def fresh(code):
    result = subprocess.run([sys.executable, "-c", "import quarvane, warnings\n" + code], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_defaults():
    t = quarvane.basic_technology()
    assert (t.name, t.version) == ("Basic Technology", "1.5.2")
    layers = t._layers
    assert {n: s.layer for n, s in layers.items()} == {
        "WG_CLAD": (1, 0), "WG_CORE": (2, 0), "SLAB": (3, 0), "TRENCH": (4, 0), "METAL": (5, 0)}
    assert layers["TRENCH"].description == "Deep-etched trench for chip facets"
    specs = t._extrusion_specs
    assert len(specs) == 6
    assert specs[1].limits == pytest.approx((-2.0, 1.72))
    assert specs[4].limits == pytest.approx((1.72, 2.22))
    assert t.connections == []
    assert t.extrusion_layers() == {(2, 0), (3, 0), (4, 0), (5, 0)}
    # Both background halves hold the solver's default medium.
    assert t.get_background_medium("optical") is t.get_background_medium("electrical")
    assert t == quarvane.basic_technology()


def test_core_fill_and_dilation():
    plain = quarvane.basic_technology(mask_dilation=0.01)._extrusion_specs
    assert [s.mask_spec.dilation for s in plain[2:4]] == pytest.approx([0.01, 0.01])
    filled = quarvane.basic_technology(core_fill=True, mask_dilation=-0.01, sidewall_angle=3)._extrusion_specs
    assert len(filled) == 7
    assert filled[3].mask_spec.dilation == pytest.approx(0.01)
    assert filled[3].sidewall_angle == -3
    assert filled[3].limits == pytest.approx((0.07, 0.22))


@pytest.mark.parametrize("keyword, value, message", [
    ("core_thickness", 0, "'core_thickness' must be positive."),
    ("slab_thickness", -1, "'slab_thickness' must be positive."),
    ("metal_thickness", -0.1, "'metal_thickness' may not be negative."),
    ("metal_separation", -1, "'metal_separation' may not be negative."),
    ("clad_thickness", 0, "'clad_thickness' must be positive."),
    ("box_thickness", 0, "'box_thickness' must be positive."),
    ("port_z_gap", 0, "'port_z_gap' must be positive."),
    ("strip_width", 0, "'strip_width' must be positive."),
    ("rib_width", 0, "'rib_width' must be positive."),
    ("clad_width", 0, "'clad_width' must be positive."),
    ("cpw_width", float("nan"), "'cpw_width' must be positive."),
    ("cpw_gap", 0, "'cpw_gap' must be positive."),
])
def test_checks(keyword, value, message):
    with pytest.raises(ValueError) as info:
        quarvane.basic_technology(**{keyword: value})
    assert str(info.value) == message


def test_zero_metal_and_argument_errors():
    assert quarvane.basic_technology(metal_thickness=0, metal_separation=0)._extrusion_specs[4].limits == \
        pytest.approx((0.22, 0.22))
    with pytest.raises(TypeError):
        quarvane.basic_technology(1)
    with pytest.raises(TypeError):
        quarvane.basic_technology(unknown=1)
    with pytest.raises(TypeError, match="'core_layer' cannot be 'None'."):
        quarvane.basic_technology(core_layer=None)


def test_layers_and_media_keywords():
    t = quarvane.basic_technology(metal_layer=(7, 3), core_medium=None)
    assert t._layers["METAL"].layer == (7, 3)
    assert t._extrusion_specs[4].mask_spec.layer == (7, 3)
    import simvra
    single = simvra.Medium(permittivity=2.0)
    t = quarvane.basic_technology(top_medium=single)
    assert t.background_medium is single
    with pytest.raises(TypeError, match="Argument 'clad_medium' is expected to be a Simvra base model"):
        quarvane.basic_technology(clad_medium=3)


def test_parametric_cache_only_warns():
    with pytest.warns(RuntimeWarning, match="Basic technology never uses parametric cache."):
        t = quarvane.basic_technology(use_parametric_cache=True)
    assert isinstance(t, quarvane.Technology)


def test_registry_holds_the_function():
    assert quarvane.extension._technology_registry["quarvane.basic_technology"] is quarvane.basic_technology


def test_default_technology_fallback_warns_once_and_resolves_layer_names():
    out = fresh(
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    t = quarvane.basic_technology(core_layer='WG_CLAD')\n"
        "    d1 = quarvane.config.default_technology\n"
        "    d2 = quarvane.config.default_technology\n"
        "print(t._layers['WG_CORE'].layer, d1 is d2, d1.name, len(caught))\n"
        "print(caught[0].message)\n"
    )
    lines = out.splitlines()
    assert lines[0] == "(1, 0) True Basic Technology 1"
    assert lines[1] == ("Setting default technology to a basic default. Set "
                        "'quarvane.config.default_technology' to the desired technology.")
