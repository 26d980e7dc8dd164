"""Component extrusion of mask expressions with straight walls: the structures keep their
own shapes and boolean nodes become constructive solids."""
import pytest

import quarvane as q

simvra = pytest.importorskip("simvra")

L1, L2 = q.MaskSpec((1, 0)), q.MaskSpec((2, 0))


@pytest.fixture
def medium():
    return simvra.Medium(permittivity=3.0)


def component(medium, recipes, shapes, name="c"):
    technology = q.basic_technology()
    technology.extrusion_specs = [q.ExtrusionSpec(mask, medium, (0, 0.5), angle) for mask, angle in recipes]
    c = q.Component(name, technology=technology)
    for layer, shape in shapes:
        c.add(layer, shape)
    return c


def extrude(c):
    used = []
    solids = c.extrude(used_extrusions=used)
    return solids, used


def test_layer_leaf_keeps_each_shape(medium):
    c = component(medium, [(L1, 0)], [((1, 0), q.Circle(1, (3, 0))), ((1, 0), q.Rectangle((0, 0), (1, 1)))])
    solids, used = extrude(c)
    assert [type(s.face) for s in solids] == [q.Circle, q.Rectangle]
    circle = solids[0]
    assert circle.face.radius == 1 and circle.limits.tolist() == [0, 0.5]
    assert circle.dilations.tolist() == [0, 0] and circle.medium is medium and len(used) == 1
    # Faces are copies: the component's own structures are untouched.
    assert circle.face is not c.structures[(1, 0)][0]


def test_leaf_dilations(medium):
    touching = [((1, 0), q.Rectangle((0, 0), (1, 1))), ((1, 0), q.Rectangle((1, 0), (2, 1)))]
    grown, _ = extrude(component(medium, [(q.MaskSpec((1, 0), dilation=0.1), 0)], touching))
    assert len(grown) == 2 and all(s.dilations.tolist() == pytest.approx([0.1, 0.1]) for s in grown)
    # Eroding unites first, so the shared edge does not open a gap.
    shrunk, _ = extrude(component(medium, [(q.MaskSpec((1, 0), dilation=-0.1), 0)], touching))
    assert len(shrunk) == 1 and isinstance(shrunk[0].face, q.Polygon)
    assert shrunk[0].dilations.tolist() == [0, 0]
    (x0, y0), (x1, y1) = shrunk[0].face.bounds()
    assert (x0, y0, x1, y1) == pytest.approx((0.1, 0.1, 1.9, 0.9))


def test_translations_reach_the_leaves(medium):
    shapes = [((1, 0), q.Rectangle((0, 0), (1, 1)))]
    mask = q.MaskSpec([q.MaskSpec((1, 0), translation=(1, 0))], [], "+", translation=(0, 2))
    (solid,), _ = extrude(component(medium, [(mask, 0)], shapes))
    assert solid.face.center.tolist() == pytest.approx([1.5, 2.5])


@pytest.mark.parametrize("mask, far, expected", [
    (L1 * L2, False, "*"),
    (L1 * L2, True, None),  # apart: nothing, and the recipe is not used
    (L1 - L2, False, "-"),
    (L1 ^ L2, False, "^"),
])
def test_operations_become_constructive_solids(medium, mask, far, expected):
    second = q.Rectangle((10, 10), (11, 11)) if far else q.Rectangle((0.5, 0), (1.5, 1))
    c = component(medium, [(mask, 0)], [((1, 0), q.Rectangle((0, 0), (1, 1))), ((2, 0), second)])
    solids, used = extrude(c)
    if expected is None:
        assert solids == [] and used == []
        return
    (solid,) = solids
    assert isinstance(solid, q.ConstructiveSolid) and solid.operation == expected and len(used) == 1
    assert [type(s) for s in solid.operand1] == [q.Extruded]
    assert [type(s.face) for s in solid.operand2] == [q.Rectangle]


def test_empty_first_operand(medium):
    shapes = [((2, 0), q.Rectangle((0, 0), (1, 1)))]
    assert extrude(component(medium, [(L1 - L2, 0)], shapes)) == ([], [])
    (solid,), used = extrude(component(medium, [(L1 ^ L2, 0)], shapes))
    # The empty layer leaves the first set empty; a symmetric difference still stands.
    assert isinstance(solid, q.ConstructiveSolid) and solid.operand1 == [] and len(solid.operand2) == 1
    assert len(used) == 1


def test_union_of_layers(medium):
    shapes = [((1, 0), q.Circle(1)), ((2, 0), q.Rectangle((0, 0), (3, 1)))]
    (solid,), _ = extrude(component(medium, [(L1 + L2, 0)], shapes))
    assert solid.operation == "+" and sorted(type(s.face).__name__ for s in solid.operand1) == ["Circle", "Rectangle"]


def test_large_difference_falls_back_to_polygons(medium):
    shapes = [((1, 0), q.Rectangle((3 * i, 0), (3 * i + 2, 2))) for i in range(60)]
    shapes += [((2, 0), q.Rectangle((3 * i + 1, 1), (3 * i + 3, 3))) for i in range(60)]
    solids, used = extrude(component(medium, [(L1 - L2, 0)], shapes))
    assert len(solids) == 60 and len(used) == 1
    assert all(isinstance(s, q.Extruded) and isinstance(s.face, q.Polygon) for s in solids)
    assert sum(s.face.area() for s in solids) == pytest.approx(60 * 3)
    # Below 100 leaves the difference stays constructive.
    few, _ = extrude(component(medium, [(L1 - L2, 0)], shapes[:10] + shapes[60:70]))
    assert len(few) == 1 and isinstance(few[0], q.ConstructiveSolid)


def test_bounds_mask_grows_with_the_port_extension(medium):
    c = component(medium, [(q.MaskSpec(), 0)], [((1, 0), q.Rectangle((0, -0.25), (5, 0.25)))])
    c.add_port(q.Port((0, 0), 0, c.technology.ports["Strip"]))
    (solid,) = c.extrude(port_extension=1.0)
    assert isinstance(solid.face, q.Rectangle)
    (x0, _), (x1, _) = solid.face.bounds()
    assert (x0, x1) == pytest.approx((-1, 6))


@pytest.mark.parametrize("mask, angle, heal", [
    (L1, 10, False),  # leaning walls
    (q.MaskSpec([L1, L2], [], "+", dilation=0.1), 0, False),  # a grown operation
    (L1, 0, True),  # healing
])
def test_other_recipes_take_the_polygon_road(medium, mask, angle, heal):
    c = component(medium, [(mask, angle)], [((1, 0), q.Circle(1))])
    solids = c.extrude(heal=heal)
    assert solids and not any(isinstance(s, q.Extruded) and isinstance(s.face, q.Circle) for s in solids)
