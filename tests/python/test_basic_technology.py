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


@pytest.mark.parametrize("keyword", ["core_thickness", "cpw_width", "mask_dilation"])
@pytest.mark.parametrize("value", [1e300, float("inf"), -1e300])
def test_lengths_that_overflow_database_units_are_refused(keyword, value):
    if value < 0 and keyword != "mask_dilation":
        return  # refused by the sign checks
    with pytest.raises(ValueError, match=f"^'{keyword}' is too large.$"):
        quarvane.basic_technology(**{keyword: value})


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


def test_recipe_records_the_call():
    import simvra

    single = simvra.Medium(permittivity=2.0)
    t = quarvane.basic_technology(clad_medium=single, metal_layer=(7, 3), core_thickness=0.3)
    assert t.parametric_function == "quarvane.basic_technology"
    kwargs = t.parametric_kwargs
    assert len(kwargs) == 32 and "use_parametric_cache" not in kwargs
    assert list(kwargs)[:3] == ["core_medium", "clad_medium", "trench_medium"]
    assert kwargs["clad_medium"] is single
    assert set(kwargs["core_medium"]) == {"optical", "electrical"}
    assert kwargs["metal_layer"] == (7, 3) and kwargs["core_thickness"] == 0.3 and kwargs["core_fill"] is False
    names = [v.name for v in t.random_variables]
    assert names == ["core_thickness", "slab_thickness", "clad_thickness", "box_thickness", "mask_dilation",
                     "sidewall_angle"]
    assert all(v.parent is t for v in t.random_variables)


@pytest.mark.parametrize("stdev, kind", [(0.0, "Fixed"), (0.01, "Normal"), (float("nan"), "Normal")])
def test_random_variable_variant_follows_the_deviation(stdev, kind):
    t = quarvane.basic_technology(core_thickness_stdev=stdev)
    assert str(t.random_variables[0]).startswith(kind)


def test_update_rebuilds_in_place():
    t = quarvane.basic_technology()
    ident, core, specs = t._id, t._layers["WG_CORE"], t._extrusion_specs
    assert t.update(core_layer=(9, 1), core_fill=True) is t
    assert t._id == ident and t._layers["WG_CORE"] is core and core.layer == (9, 1)
    assert len(t._extrusion_specs) == 7 and t._extrusion_specs[0] is specs[0]
    assert t == quarvane.basic_technology(core_layer=(9, 1), core_fill=True)
    assert t.parametric_kwargs["core_fill"] is True
    t.update(core_fill=False)
    assert len(t._extrusion_specs) == 6 and t._extrusion_specs[2] is specs[2]


def test_update_passes_keywords_and_checks_the_result():
    registry = quarvane.extension._technology_registry
    seen = {}

    def builder(*args, **kwargs):
        seen.update(kwargs, args=args)
        return quarvane.basic_technology(core_thickness=kwargs["core_thickness"])

    t = quarvane.basic_technology()
    t.parametric_function = "test.builder"
    with pytest.raises(RuntimeError, match="Parametric technology function not found in technology registry."):
        t.update()
    registry["test.builder"] = builder
    try:
        t.update(1, core_thickness=0.25, use_parametric_cache=True)
        assert seen["use_parametric_cache"] is False and seen["args"] == (1,) and seen["core_thickness"] == 0.25
        assert t.parametric_function == "quarvane.basic_technology"
        t.parametric_function = "test.builder"
        registry["test.builder"] = lambda **kwargs: 5
        before = t._extrusion_specs[2].limits
        with pytest.raises(TypeError, match="Updated object returned by parametric function 'test.builder' is not"):
            t.update()
        assert tuple(t._extrusion_specs[2].limits) == tuple(before)
    finally:
        del registry["test.builder"]


@pytest.mark.parametrize("replacement", [[], None, "quarvane.basic_technology", "missing"])
def test_update_reads_the_registry_attribute_at_call_time(monkeypatch, replacement):
    t = quarvane.basic_technology()
    layers = dict(t._layers)
    if replacement == "missing":
        monkeypatch.delattr(quarvane.extension, "_technology_registry")
    else:
        monkeypatch.setattr(quarvane.extension, "_technology_registry", replacement)
    with pytest.raises(RuntimeError) as info:
        t.update()
    assert str(info.value) == "Technology registry is invalid."
    assert t._layers == layers


def test_update_uses_a_replacing_registry_dict(monkeypatch):
    calls = []

    def builder(**kwargs):
        calls.append(kwargs["use_parametric_cache"])
        return quarvane.basic_technology(core_thickness=0.3)

    t = quarvane.basic_technology()
    monkeypatch.setattr(quarvane.extension, "_technology_registry", {"quarvane.basic_technology": builder})
    assert t.update() is t and calls == [False]
    monkeypatch.setattr(quarvane.extension, "_technology_registry", {})
    with pytest.raises(RuntimeError, match="^Parametric technology function not found in technology registry.$"):
        t.update()


def test_copies_of_a_parametric_technology():
    import copy

    t = quarvane.basic_technology()
    shallow = t.copy()
    assert shallow.parametric_kwargs is t.parametric_kwargs
    deep = copy.deepcopy(t)
    assert deep == t and deep.parametric_kwargs is not t.parametric_kwargs
    plain = quarvane.Technology("T", "1", {}, [], {}, t.background_medium)
    other = quarvane.Technology("T", "1", {}, [], {}, t.background_medium)
    assert plain == other
    plain.parametric_function = None  # attaches an empty recipe
    assert plain != other and plain == plain.copy()


@pytest.mark.parametrize("use_json", [True, False])
def test_store_round_trip_keeps_everything_including_the_recipe(use_json):
    zero = {k: 0.0 for k in ("core_thickness_stdev", "slab_thickness_stdev", "clad_thickness_stdev",
                             "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev")}
    t = quarvane.basic_technology(core_fill=True, metal_layer=(7, 3), **zero)
    _, data = quarvane.extension._export(t, use_json=use_json)
    (back,), _ = quarvane.extension._import(byte_repr=data, set_config=False, use_json=use_json)
    assert back == t
    assert back.parametric_function == "quarvane.basic_technology"
    assert back.parametric_kwargs["metal_layer"] == (7, 3)
    assert [str(v) for v in back.random_variables] == [str(v) for v in t.random_variables]
    back.update(core_fill=False)
    assert len(back._extrusion_specs) == 6
