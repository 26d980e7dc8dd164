import copy
import subprocess
import sys
import warnings

import pytest
import simvra

import quarvane


@pytest.fixture
def medium():
    return simvra.Medium(permittivity=2.25)


@pytest.fixture
def tech(medium):
    layers = {"b": quarvane.LayerSpec((2, 0), "B"), "A": quarvane.LayerSpec((1, 0), "A")}
    return quarvane.Technology("T", "1", layers, [], {}, medium)


def extrusion(layer, lower, upper, medium):
    return quarvane.ExtrusionSpec(quarvane.MaskSpec(layer), medium, (lower, upper))


def test_constructor_and_plain_views(tech, medium):
    assert str(tech) == "T 1"
    assert tech.connections == []
    assert tech.background_medium is medium
    assert list(tech._layers) == ["A", "b"]
    assert tech._extrusion_specs == []
    assert tech._ports == {}
    spec = tech._layers["A"]
    assert tech._layers["A"] is spec  # one wrapper per shared specification
    spec.description = "changed"
    assert tech._layers["A"].description == "changed"
    assert str(quarvane.Technology("", "", {}, [], {}, medium)) == "Unnamed technology"


def test_constructor_connections_are_normalised(medium):
    t = quarvane.Technology("T", "1", {}, [], {}, medium, [((1, 0), (2, 0)), ((2, 0), (1, 0)), ((3, 0), (3, 0))])
    assert t.connections == [((1, 0), (2, 0))]


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("layers", [1], "Argument 'layers' must be a dictionary of layer names and specifications."),
        ("ports", 3, "Argument 'ports' must be a dictionary of port names and specifications."),
        ("extrusion_specs", 5, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances."),
        ("extrusion_specs", [1], "All objects in 'extrusion_specs' must be ExtrusionSpec instances."),
        ("connections", 5, "Argument 'connections' must be an iterable of layer pairs."),
        ("connections", [(1, 2, 3)], "All objects in 'connections' must be sequences with 2 layers."),
        ("background_medium", None, "'background_medium' cannot be 'None'."),
        ("background_medium", 4, "Argument 'background_medium' is expected to be a Simvra base model or a dictionary."),
    ],
)
def test_setters_refuse_and_keep_the_old_value(tech, attribute, value, message):
    before = getattr(tech, "_" + attribute, None) if attribute in ("layers", "ports", "extrusion_specs") else getattr(
        tech, attribute)
    with pytest.raises(TypeError) as info:
        setattr(tech, attribute, value)
    assert str(info.value) == message
    after = getattr(tech, "_" + attribute, None) if attribute in ("layers", "ports", "extrusion_specs") else getattr(
        tech, attribute)
    assert after == before


def test_layer_map_errors_name_the_position(tech):
    with pytest.raises(TypeError, match=r"^Key 1 from 'layers' is not a string instance\.$"):
        tech.layers = {"ok": quarvane.LayerSpec((5, 0), "ok"), 5: quarvane.LayerSpec((6, 0), "bad")}
    with pytest.raises(TypeError, match=r"^Value 0 from 'layers' is not a LayerSpec instance\.$"):
        tech._layers = {"x": 1}
    assert list(tech._layers) == ["A", "b"]


@pytest.mark.parametrize("name", ["name", "version", "_vkd_id", "layers", "_layers", "extrusion_specs",
                                  "_extrusion_specs", "ports", "_ports"])
def test_deleting_attributes_is_refused(tech, name):
    with pytest.raises(TypeError):
        delattr(tech, name)


def test_deleting_connections_empties_them_and_media_cannot_be_deleted(tech):
    tech.add_connection((1, 0), (2, 0))
    del tech.connections
    assert tech.connections == []
    with pytest.raises(TypeError, match="'background_medium' cannot be 'None'."):
        del tech.background_medium


def test_vkd_id_is_kept_apart_from_the_uuid(tech):
    uuid = tech._id
    tech._vkd_id = "external"
    assert tech._vkd_id == "external" and tech._id == uuid
    with pytest.raises(TypeError):
        tech._vkd_id = 5
    assert tech._vkd_id == "external"


def test_layer_and_port_editing_returns_self(tech):
    spec = quarvane.LayerSpec((9, 0), "N")
    assert tech.add_layer("N", spec) is tech
    assert tech._layers["N"] is spec
    assert tech.remove_layer("N").remove_layer("absent") is tech
    with pytest.raises(TypeError, match="Argument 'layer_spec' must be an instance of LayerSpec."):
        tech.add_layer("x", 1)
    with pytest.raises(TypeError, match="Argument 'port_spec' must be an instance of PortSpec."):
        tech.add_port("x", 1)
    assert tech.remove_port("absent") is tech


def test_connections_resolve_names_in_the_right_technology(tech):
    assert tech.add_connection("b", "A") is tech
    assert tech.connections == [((1, 0), (2, 0))]
    tech.remove_connection((2, 0), "A").remove_connection((7, 0), (8, 0))
    assert tech.connections == []
    with pytest.raises(ValueError, match="Layer name not found in technology."):
        tech.add_connection("nope", (1, 0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match="Layer name not found in technology."):
            tech.connections = [("b", (1, 0))]


def test_extrusion_list_editing(tech, medium):
    specs = [extrusion((i, 0), 0, i + 1, medium) for i in range(3)]
    tech.extrusion_specs = specs
    extra = extrusion((9, 0), 0, 1, medium)
    tech.insert_extrusion_spec(-10, extra)
    assert tech._extrusion_specs[0] is extra
    tech.insert_extrusion_spec(10, extra)
    assert tech._extrusion_specs[-1] is extra
    tech.insert_extrusion_spec(-1, specs[0])
    assert tech._extrusion_specs[-2] is specs[0]
    tech.extrusion_specs = specs
    with pytest.raises(IndexError, match="Index out of range."):
        tech.pop_extrusion_spec(3)
    assert tech.pop_extrusion_spec(-3) is specs[0]
    assert tech.pop_extrusion_spec() is specs[2]
    assert tech.extrusion_layers() == {(1, 0)}
    tech.pop_extrusion_spec()
    with pytest.raises(IndexError):
        tech.pop_extrusion_spec()


def test_background_medium_forms(tech, medium):
    assert tech.get_background_medium("electrical") is medium
    with pytest.raises(ValueError, match="Argument 'classification' must be one of 'electrical' or 'optical'."):
        tech.get_background_medium("thermal")
    other = simvra.Medium(permittivity=3.0)
    with pytest.warns(RuntimeWarning, match="Key 'x' in 'background_medium' is invalid"):
        tech.background_medium = {"electrical": other, "x": medium}
    assert tech.background_medium == {"electrical": other}
    with pytest.raises(RuntimeError, match="Medium for classification 'optical' is not available."):
        tech.get_background_medium("optical")
    with pytest.raises(TypeError, match=r"Dictionary value 'background_medium\['optical'\]'"):
        tech.background_medium = {"optical": 5}
    assert tech.background_medium == {"electrical": other}


def test_equality(tech, medium):
    layers = {"A": quarvane.LayerSpec((1, 0), "A"), "b": quarvane.LayerSpec((2, 0), "B")}
    same = quarvane.Technology("T", "1", layers, [], {}, simvra.Medium(permittivity=2.25))
    same._vkd_id = "other"
    assert tech == same and not (tech != same)
    same.background_medium = simvra.Medium(permittivity=2.0)
    assert tech != same
    assert (tech == 1) is False
    assert tech.__eq__(1) is NotImplemented


def test_copies(tech, medium):
    tech._vkd_id = "vkd"
    shared = quarvane.LayerSpec((3, 0), "shared")
    tech.add_layer("S1", shared).add_layer("S2", shared)
    for c in (tech.copy(), copy.copy(tech)):
        assert c == tech and c._id != tech._id and c._vkd_id == "vkd"
        assert c._layers["S1"] is shared
    for d in (tech.copy(True), copy.deepcopy(tech)):
        assert d == tech and d._vkd_id == ""
        assert d._layers["S1"] is not shared and d._layers["S1"] is d._layers["S2"]
    pair = copy.deepcopy([tech, tech])
    assert pair[0] is pair[1] and pair[0] is not tech
    with pytest.raises(TypeError, match="Deepcopy memo must be a dictionary."):
        tech.__deepcopy__([])


def test_update_without_recipe(tech):
    with pytest.raises(RuntimeError, match="Missing parametric data in technology."):
        tech.update()


def test_views(tech, medium):
    tech.name = "a<b&c"
    tech.add_connection((1, 0), (2, 0))
    text = repr(tech)
    assert text.startswith("Name: a<b&c\nVersion: 1\n\nLayers:\n")
    assert "\n\nBackground medium:\n- Optical: " in text
    assert text.endswith("\n\nConnections: [((1, 0), (2, 0))]")
    html = tech._repr_html_()
    assert html.startswith("<div>Name: a&lt;b&amp;c</div><div>Version: 1</div>")
    assert html.count("<ul>") == 1 and html.index("</ul>") < html.index("</details></div><div>Connections")
    assert html.endswith("<div>Connections: [((1, 0), (2, 0))]</div>")
    assert isinstance(tech.layers, quarvane.LayerTable) and tech.layers["A"] is tech._layers["A"]
    assert list(tech.extrusion_specs) == []


def test_public_tables_write_through(tech, medium):
    # Edits made through the public views reach the technology itself, and what it refuses
    # is refused by the view too.
    spec = quarvane.LayerSpec((7, 0), "B")
    tech.layers["B"] = spec
    assert tech._layers["B"] is spec
    del tech.layers["A"]
    assert list(tech._layers) == ["B", "b"]
    with pytest.raises(TypeError, match="Argument 'layer_spec' must be an instance of LayerSpec."):
        tech.layers["C"] = 5
    assert list(tech._layers) == ["B", "b"]
    tech.layers.update(C=spec)
    assert list(tech._layers) == ["B", "C", "b"]
    with pytest.raises(TypeError, match="Value 3 from 'layers' is not a LayerSpec instance."):
        tech.layers.update(A=5)
    assert list(tech._layers) == ["B", "C", "b"]
    assert tech.layers.pop("C") is spec and list(tech._layers) == ["B", "b"]
    tech.layers.clear()
    assert tech._layers == {}
    port = quarvane.PortSpec("P", 1.0, (0, 1))
    tech.ports["P"] = port
    assert tech._ports["P"] is port
    del tech.ports["P"]
    assert tech._ports == {}
    first, second = extrusion((1, 0), 0, 1, medium), extrusion((2, 0), 1, 2, medium)
    specs = tech.extrusion_specs
    specs.append(first)
    specs.insert(0, second)
    assert tech._extrusion_specs == [second, first]
    assert specs.pop() is first and tech._extrusion_specs == [second]
    with pytest.raises(TypeError, match="All objects in 'extrusion_specs' must be ExtrusionSpec instances."):
        specs.append(5)
    assert list(specs) == [second] and tech._extrusion_specs == [second]


def test_views_fail_whole_when_the_package_does_not_import():
    code = (
        "import sys\n"
        "import quarvane.extension as ext, simvra\n"
        "t = ext.Technology('T', '1', {}, [], {}, simvra.Medium())\n"
        "sys.modules['quarvane'] = None\n"
        "for view in (repr, lambda t: t._repr_html_(), lambda t: t.layers):\n"
        "    try:\n"
        "        view(t)\n"
        "    except ImportError:\n"
        "        print('import error')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["import error"] * 3
