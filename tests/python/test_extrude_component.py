import pytest

import quarvane as q

pytest.importorskip("simvra")


@pytest.fixture
def technology():
    return q.basic_technology()


def waveguide(technology):
    c = q.Component("wg", technology=technology)
    c.add("WG_CORE", q.Rectangle((0, -0.25), (5, 0.25)))
    c.add_port(q.Port((0, 0), 0, technology.ports["Strip"]))
    return c


def bounds_along_x(solid):
    face = solid.face
    return face.x_min, face.x_max


def test_recipes_in_order_and_used_list(technology):
    c = waveguide(technology)
    used = []
    solids = c.extrude(used_extrusions=used)
    assert solids and all(isinstance(s, q.Extruded) for s in solids)
    assert used and all(isinstance(u, q.ExtrusionSpec) for u in used)
    assert [id(u) for u in used] == [id(e) for e in technology.extrusion_specs if any(e is u for u in used)]
    core = [s for s in solids if s.limits.tolist() == pytest.approx([0, 0.22])]
    assert len(core) == 1 and bounds_along_x(core[0]) == (0, 5)
    kept = (1,)
    assert len(c.extrude(used_extrusions=kept)) == len(solids) and kept == (1,)


def test_port_extension_grows_and_restores(technology):
    c = waveguide(technology)
    before = c.structures
    solids = c.extrude(port_extension=1.0)
    core = [s for s in solids if s.limits.tolist() == pytest.approx([0, 0.22])]
    assert bounds_along_x(core[0]) == (-1, 5)
    cladding = [s for s in solids if s.limits.tolist()[0] == pytest.approx(-2)]
    assert cladding and bounds_along_x(cladding[0]) == (-1, 6)  # the bounds grow on every side
    assert c.structures == before


@pytest.mark.parametrize("kwargs, error", [
    ({"classification": "radio"}, ValueError),
    ({"classification": 1}, TypeError),
])
def test_bad_arguments(technology, kwargs, error):
    with pytest.raises(error):
        waveguide(technology).extrude(**kwargs)


def test_empty_component_and_truthy_heal(technology):
    used = []
    assert q.Component("empty", technology=technology).extrude(used_extrusions=used) == [] and used == []
    c = waveguide(technology)
    assert len(c.extrude(heal=True)) == len(c.extrude(heal=1)) == len(c.extrude())

    class Bad:
        def __bool__(self):
            raise ValueError

    with pytest.raises(RuntimeError, match="Unable to get truth value from 'heal'."):
        c.extrude(heal=Bad())
