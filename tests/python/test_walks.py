"""Content views of components and references, layers in use, layer filters and remaps,
slice profiles, masks, transformed components and reference indexing."""
import warnings

import pytest

import quarvane as qv


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


def cell(tech, name="cell", layer=(1, 0)):
    c = qv.Component(name, tech)
    c.add(layer, qv.Rectangle((0, 0), (1, 1)))
    return c


def centers(structures):
    return [tuple(round(v, 6) for v in s.center) for s in structures]


# ---- structure and label views


def test_depth_limits_the_walk(tech):
    leaf = cell(tech, "leaf")
    mid = qv.Component("mid", tech)
    mid.add(qv.Reference(leaf, (10, 0)))
    mid.add((1, 0), qv.Rectangle((0, 0), (2, 2)))
    top = qv.Component("top", tech)
    top.add(qv.Reference(mid, (0, 100)))
    assert top.get_structures((1, 0), depth=0) == []
    assert centers(top.get_structures((1, 0), depth=1)) == [(1, 101)]
    assert centers(top.get_structures((1, 0))) == [(1, 101), (10.5, 100.5)]
    assert top.get_structures((9, 9)) == []
    assert (9, 9) not in top.get_structures()


def test_array_order_and_copies(tech):
    c = qv.Component("c", tech)
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)), qv.Rectangle((5, 5), (6, 6)))
    parent = qv.Component("p", tech)
    parent.add(qv.Reference(c, columns=2, rows=3, spacing=(10, 20)))
    got = parent.get_structures((1, 0))
    assert centers(got[:6]) == [(0.5, 0.5), (10.5, 0.5), (0.5, 20.5), (10.5, 20.5), (0.5, 40.5), (10.5, 40.5)]
    assert centers(got[6:7]) == [(5.5, 5.5)]
    assert len({id(s) for s in got}) == 12
    # Copies, not the component's own objects.
    got[0].center = (50, 50)
    assert c.structures[(1, 0)][0].center.tolist() == pytest.approx([0.5, 0.5])
    own = c.structures[(1, 0)][0]
    own.center = (7, 7)
    assert c.structures[(1, 0)][0].center.tolist() == pytest.approx([7, 7])


def test_shape_stored_twice_is_placed_once(tech):
    shape = qv.Rectangle((0, 0), (1, 1))
    c = qv.Component("c", tech)
    c.add((1, 0), shape, shape)
    parent = qv.Component("p", tech)
    parent.add(qv.Reference(c, (10, 0), columns=2, spacing=(5, 0)))
    got = parent.get_structures((1, 0))
    assert centers(got) == [(10.5, 0.5), (15.5, 0.5)] * 2
    assert got[0] is got[2]
    # One copy for a shape on two layers, too.
    c.add((2, 0), shape)
    both = c.get_structures()
    assert both[(1, 0)][0] is both[(2, 0)][0] and both[(1, 0)][0] is not shape


def test_skip_components_by_name(tech):
    a = cell(tech, "same")
    b = cell(tech, "same", (2, 0))
    top = cell(tech, "top")
    top.add(qv.Reference(a, (10, 0)), qv.Reference(b, (20, 0)))
    assert centers(top.get_structures((1, 0), skip_components=[top])) == [(10.5, 0.5)]
    got = top.get_structures(skip_components=["same"])
    assert len(got[(1, 0)]) == 1 and got.get((2, 0), []) == []


@pytest.mark.parametrize(
    "skip, message",
    [
        ([1], "All 'skip_components' items must be a Component instance or a string."),
        (5, "Argument 'skip_components' must be an iterable of components or names."),
        (None, "Argument 'skip_components' must be an iterable of components or names."),
    ],
)
def test_skip_components_errors(tech, skip, message):
    with pytest.raises(TypeError, match=message):
        cell(tech).get_structures(skip_components=skip)


def test_labels_views(tech):
    c = qv.Component("c", tech)
    c.add((3, 0), qv.Label("x", (1, 2)))
    parent = qv.Component("p", tech)
    parent.add(qv.Reference(c, (10, 0), rotation=90, rows=2, spacing=(0, 5)))
    labels = parent.get_labels((3, 0))
    assert [tuple(round(v, 6) for v in l.origin) for l in labels] == [(8, 1), (8, 6)]
    assert labels[0] is not labels[1]
    assert list(parent.get_labels()) == [(3, 0)]
    ref = parent.references[0]
    assert len(ref.get_labels((3, 0))) == 2 and list(ref.get_labels()) == [(3, 0)]


def test_layers_in_use(tech):
    c = cell(tech)
    c.add((5, 0), qv.Label("x"))
    parent = qv.Component("p", tech)
    parent.add((2, 0), qv.Rectangle((0, 0), (1, 1)))
    parent.add(qv.Reference(c))
    assert parent.layers() == {(2, 0)}
    assert parent.layers(include_dependencies=True) == {(1, 0), (2, 0), (5, 0)}
    assert parent.layers(include_dependencies=True, include_labels=False) == {(1, 0), (2, 0)}
    assert parent.layers(include_structures=False, include_labels=False) == set()


def test_reference_views(tech):
    leaf = cell(tech, "leaf")
    mid = cell(tech, "mid")
    mid.add(qv.Reference(leaf, (10, 0)))
    r = qv.Reference(mid, (0, 100))
    assert centers(r.get_structures((1, 0), depth=0)) == [(0.5, 100.5)]
    assert centers(r.get_structures((1, 0))) == [(0.5, 100.5), (10.5, 100.5)]
    assert list(r.get_structures()) == [(1, 0)]
    empty = qv.Reference(mid, columns=0)
    assert empty.get_structures() == {} and empty.get_structures((1, 0)) == []


# ---- layer filters and remaps


def layer_lists(c):
    return {k: [s.center.tolist()[0] for s in v] for k, v in c.structures.items()}


def spread(tech):
    c = qv.Component("s", tech)
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    c.add((2, 0), qv.Rectangle((2, 0), (3, 1)))
    c.add((3, 0), qv.Rectangle((4, 0), (5, 1)))
    return c


def test_filter_layers(tech):
    c = spread(tech)
    assert c.filter_layers([(1, 0), (2, 0)], False) is c
    assert layer_lists(c) == {(3, 0): [4.5]}
    c = spread(tech)
    c.filter_layers(iter([(2, 0)]), True)
    assert layer_lists(c) == {(2, 0): [2.5]}
    c = spread(tech)
    c.filter_layers([], False)
    assert len(c.structures) == 3
    c.filter_layers([], True)
    assert c.structures == {}
    with pytest.raises(RuntimeError, match="All items in 'layers' must be sequences of 2 non-negative"):
        spread(tech).filter_layers(["not a layer"], True)


@pytest.mark.parametrize(
    "mapping, expected",
    [
        ({(1, 0): (2, 0), (2, 0): (1, 0)}, {(1, 0): [2.5], (2, 0): [0.5], (3, 0): [4.5]}),
        ({(1, 0): (2, 0), (2, 0): (3, 0)}, {(2, 0): [0.5], (3, 0): [2.5, 4.5]}),
        ({(2, 0): (1, 0)}, {(1, 0): [0.5, 2.5], (3, 0): [4.5]}),
        ({(1, 0): (2, 0)}, {(2, 0): [0.5, 2.5], (3, 0): [4.5]}),
    ],
)
def test_remap_layers(tech, mapping, expected):
    c = spread(tech)
    c.add((3, 0), qv.Label("kept"))
    assert c.remap_layers(mapping) is c
    assert layer_lists(c) == expected
    assert list(c.labels) == [(3, 0)]


def test_remap_through_dependencies_once(tech):
    leaf = spread(tech)
    mid = spread(tech)
    mid.add(qv.Reference(leaf), qv.Reference(leaf))
    top = spread(tech)
    top.add(qv.Reference(mid), qv.Reference(leaf))
    top.remap_layers({(1, 0): (2, 0), (2, 0): (1, 0)}, include_dependencies=True)
    for c in (leaf, mid, top):
        assert layer_lists(c)[(1, 0)] == [2.5]
    top.remap_label_layers({(1, 0): (9, 0)}, True)
    assert layer_lists(leaf)[(1, 0)] == [2.5]


def test_remap_errors(tech):
    with pytest.raises(TypeError, match="Argument 'layer_map' must be a dictionary."):
        spread(tech).remap_layers([((1, 0), (2, 0))])
    with pytest.raises(TypeError, match="'layer_map keys' must be a sequence"):
        spread(tech).remap_layers({1.5: (2, 0)})


def test_label_filters_leave_structures(tech):
    c = spread(tech)
    c.add((1, 0), qv.Label("a"))
    c.filter_label_layers([(1, 0)], False)
    assert c.labels == {} and len(c.structures) == 3


# ---- slice profiles


@pytest.fixture
def waveguide(tech):
    c = qv.Component("wg", tech)
    c.add((2, 0), qv.Rectangle((0, -0.25), (1, 0.25)))
    c.add((1, 0), qv.Rectangle((0, -1.25), (1, 1.25)))
    return c


@pytest.mark.parametrize(
    "center, length, expected",
    [
        ((0.5, 0), None, [(2.5, 0.0, (1, 0)), (0.5, 0.0, (2, 0))]),
        ((0.5, 0.5), 1, [(1.0, 0.0, (1, 0)), (0.25, -0.375, (2, 0))]),
        ((0.5, 0.75), 1, [(1.0, 0.0, (1, 0)), (0.0, -0.5, (2, 0))]),
        ((5, 0), None, []),
    ],
)
def test_slice_profile(waveguide, center, length, expected):
    assert waveguide.slice_profile("x", center, length) == expected


def test_slice_profile_through_references(tech, waveguide):
    parent = qv.Component("p", tech)
    parent.add(qv.Reference(waveguide, rotation=90))
    assert parent.slice_profile("y", (0, 0.5)) == [(2.5, 0.0, (1, 0)), (0.5, 0.0, (2, 0))]
    assert parent.slice_profile("y", (0, 0.5), depth=0) == []
    with pytest.raises(ValueError, match="Argument 'axis' must be one of 'x' or 'y'."):
        parent.slice_profile("z", (0, 0))


# ---- masks


def areas(polygons):
    return sorted(round(p.area(), 6) for p in polygons)


def test_build_mask_layers_and_operations(tech):
    c = qv.Component("m", tech)
    c.add((1, 0), qv.Rectangle((0, 0), (2, 2)), qv.Rectangle((1, 0), (3, 2)))
    c.add((2, 0), qv.Rectangle((10, 10), (11, 11)))
    merged = c.build_mask((1, 0))
    assert areas(merged) == [6]
    assert c.build_mask((9, 9)) == []
    assert c.build_mask(qv.MaskSpec((9, 9)) * qv.MaskSpec((1, 0))) == []
    assert c.build_mask(qv.MaskSpec((9, 9)) - qv.MaskSpec((1, 0))) == []
    assert areas(c.build_mask(qv.MaskSpec((1, 0)) + qv.MaskSpec((2, 0)))) == [1, 6]
    # The bounds minus a layer: holes where the layer is.
    holes = c.build_mask(qv.MaskSpec() - qv.MaskSpec((2, 0)))
    assert areas(holes) == [11 * 11 - 1]
    with pytest.raises(TypeError, match="Argument 'mask_spec' must be an instance of MaskSpec or layer."):
        c.build_mask("no such layer")


def test_build_mask_dilation_then_translation(tech):
    c = qv.Component("m", tech)
    c.add((1, 0), qv.Rectangle((-0.5, -0.5), (0.5, 0.5)))
    mask = qv.MaskSpec((1, 0), dilation=0.1, translation=(1, 0))
    (p,) = c.build_mask(mask)
    lo, hi = p.bounds()
    assert lo.tolist() == pytest.approx([0.4, -0.6]) and hi.tolist() == pytest.approx([1.6, 0.6])
    assert c.build_mask(qv.MaskSpec((9, 9), dilation=0.1, translation=(1, 0))) == []


def test_build_mask_heal_values(tech):
    c = qv.Component("m", tech)
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)), qv.Rectangle((1.004, 0), (2, 1)))
    assert len(c.build_mask((1, 0))) == 2
    assert len(c.build_mask((1, 0), heal=True)) == 1
    assert len(c.build_mask((1, 0), heal=0.01)) == 1


# ---- transformed components and indexing


def test_transformed_component(tech):
    inner = cell(tech, "inner")
    c = cell(tech, "c")
    c.add((3, 0), qv.Label("x", (1, 0)))
    c.add(qv.Reference(inner, (5, 0)))
    c.add_port(qv.Port((0, 0.5), 0, qv.PortSpec("w", 0.5, (-1, 1))), "in")
    c.add_terminal(qv.Terminal((1, 0), qv.Rectangle((0, 0), (1, 1))), "t")
    c.properties.note = 1
    r = qv.Reference(c, (10, 0), rotation=90, rows=2, spacing=(0, 20))
    t = r.transformed_component("new", 1)
    assert t.name == "new" and t.technology is c.technology and t.terminals == {}
    assert centers(t.structures[(1, 0)]) == [(9.5, 20.5)]
    assert t.references[0].component is inner
    assert t.references[0].origin.tolist() == pytest.approx([10, 25])
    assert t.ports["in"].center.tolist() == pytest.approx([9.5, 20]) and t.ports["in"].input_direction == 90
    assert t.labels[(3, 0)][0].origin.tolist() == pytest.approx([10, 21])
    with pytest.raises(RuntimeError, match="Index larger than the maximum repetition index"):
        r.transformed_component("x", 5)
    with pytest.raises(ValueError, match="'repetition_index' cannot be negative."):
        r.transformed_component("x", -1)


def test_subscript(tech):
    c = cell(tech)
    c.add_port(qv.Port((0, 0), 0, qv.PortSpec("w", 0.5, (-1, 1))), "in")
    single = qv.Reference(c, (3, 0))
    port = single["in"]
    assert isinstance(port, qv.Port) and port.center.tolist() == pytest.approx([3, 0])
    three = qv.Reference(c, columns=3, spacing=(10, 0))
    assert [round(p.center[0], 6) for p in three["in"]] == [0, 10, 20]
    assert single["nothing"] == []
    assert qv.Reference(c, columns=0)["in"] == []
    with pytest.raises(TypeError, match="Indexing key must be a port or terminal name string."):
        single[0]


# ---- port detection


@pytest.fixture
def strip_guide(tech):
    c = qv.Component("wg", tech)
    c.add((2, 0), qv.Rectangle((0, -0.25), (10, 0.25)))
    c.add((1, 0), qv.Rectangle((0, -1.25), (10, 1.25)))
    return c


def test_detect_ports_regions(strip_guide):
    def found(**kwargs):
        return [(p.center.tolist()[0], p.input_direction) for p in strip_guide.detect_ports(["Strip"], **kwargs)]

    assert found() == [(0, 0), (10, 180)]
    assert found(on_boundary="-x") == [(0, 0)]
    assert found(on_boundary="x") == [(0, 0), (10, 180)]
    assert found(on_boundary="y") == []
    assert found(bounds=((20, 5), (5, -5))) == [(10, 180)]
    first, second = strip_guide.detect_ports(), strip_guide.detect_ports()
    assert first[0] is not second[0] and first[0]._id != second[0]._id
    assert strip_guide.ports == {}


def test_detect_ports_errors(tech, strip_guide):
    assert qv.Component("empty", tech).detect_ports() == []
    with pytest.raises(TypeError, match=r"'bounds' must be a sequence of exactly 2 points, 3 found."):
        strip_guide.detect_ports(bounds=[(0, 0), (1, 1), (2, 2)])
    with pytest.raises(RuntimeError, match="Port specification 'nope' not found in component's technology."):
        strip_guide.detect_ports(["nope"])
    with pytest.raises(TypeError, match="All items in 'specs' must be strings or instances of 'PortSpec'."):
        strip_guide.detect_ports([1])
    with pytest.raises(TypeError, match="'specs' must be an iterable of 'PortSpec' instances."):
        strip_guide.detect_ports(5)
    with pytest.raises(ValueError, match="Argument 'on_boundary' must be one of 'xy', 'x', '\\+x', '-x', 'y'"):
        strip_guide.detect_ports(on_boundary="z")
