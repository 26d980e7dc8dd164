"""The Python type Component: construction, attributes, content, reference-tree walks, ports,
terminals, models and copies."""
import copy
import subprocess
import sys
import warnings

import pytest

import quarvane as qv


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


def rect(x=0):
    return qv.Rectangle((x, 0), (x + 1, 1))


def strip():
    return qv.PortSpec("Strip", 2.25, (-1, 1), path_profiles=[(0.5, 0, (2, 0)), (2.5, 0, (1, 0))])


class RingModel(qv.Model):
    def __init__(self, radius=1):
        super().__init__(radius=radius)


class Stubborn:
    def __deepcopy__(self, memo):
        raise ValueError("no copies")


qv.register_model_class(RingModel)


def test_default_technology_warns_once():
    code = (
        "import warnings, quarvane as qv\n"
        "with warnings.catch_warnings(record=True) as w:\n"
        "    warnings.simplefilter('always')\n"
        "    a = qv.Component(); b = qv.Component()\n"
        "print(len(w), a.technology is b.technology)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["1", "True"], out.stderr


def test_attributes(tech):
    with pytest.raises(ValueError):
        qv.Component("x\0y", tech)
    c = qv.Component("x", tech)
    assert c.name == "x" and str(c) == 'Component "x"' and c.technology is tech
    c.name = "a\0b"
    assert c.name == "a"
    assert str(qv.Component("", tech)) == "Unnamed Component"
    assert repr(qv.Component("", tech)).startswith('Component(name="", technology=Technology(')
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance."):
        qv.Component("a", 5)
    with pytest.raises(TypeError):
        qv.Component(None)
    with pytest.raises(TypeError, match="Value must be an instance of Technology."):
        c.technology = 1
    assert c.technology is tech


def test_properties_are_copied_in(tech):
    c = qv.Component("a", tech)
    bag = qv.Properties()
    bag.x = 1
    c.properties = bag
    bag.x = 2
    assert c.properties.x == 1 and c.properties is not bag and c.properties is c.properties


def test_id_and_vkd_id(tech):
    c = qv.Component("a", tech)
    c._id = "{0123456789ABCDEF0123456789ABCDEF}"
    assert c._id == "01234567-89ab-cdef-0123-456789abcdef"
    for bad in ("01234567089ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdef0"):
        with pytest.raises(RuntimeError, match="invalid uuid string"):
            c._id = bad
    c._vkd_id = "mine"
    assert c._vkd_id == "mine" and c._id == "01234567-89ab-cdef-0123-456789abcdef"


def test_subscript(tech):
    c = qv.Component("a", tech)
    port = qv.Port((0, 0), 0, strip())
    terminal = qv.Terminal((1, 0), rect())
    c.add_port(port, "P0")
    c.add_terminal(terminal, "P0")
    assert c["P0"] == [port, terminal] and c["P0"][0] is port
    assert c["none"] == []
    c.remove_terminal("P0")
    assert c["P0"] is port
    with pytest.raises(TypeError, match="Indexing key must be a port or terminal name string."):
        c[0]


def test_comparisons(tech):
    c = qv.Component("a", tech)
    assert c == c and (c != 1) is True
    with pytest.raises(TypeError):
        c < c
    with pytest.raises(TypeError):
        {c}


def test_equality_by_content(tech):
    a, b = qv.Component("a", tech), qv.Component("a", tech)
    a.add((1, 0), rect())
    b.add((1, 0), rect())
    assert a == b
    b._vkd_id = "other"
    b.properties.x = 1
    assert a == b
    sub = qv.Component("s", tech)
    a.add(qv.Reference(sub, (1, 0)), qv.Reference(sub, (2, 0)))
    b.add(qv.Reference(sub, (2, 0)), qv.Reference(sub, (1, 0)))
    assert a != b


def test_add_layers_and_iterators(tech):
    c = qv.Component("a", tech)
    r1, r2, r3 = rect(0), rect(2), rect(4)
    assert c.add(r1, (1, 0), r2, "SLAB", iter([r3, r3])) is c
    assert c.structures == {(0, 0): [r1], (1, 0): [r2], (3, 0): [r3, r3]}
    assert c.structures[(3, 0)][0] is r3 and c.structure_count() == 4
    c.add([2, 7], qv.Label("t"))
    assert list(c.labels) == [(2, 7)] and c.label_count() == 1
    with pytest.raises(TypeError, match="Argument 0 cannot be processed"):
        c.add([r1, r2])
    with pytest.raises(TypeError, match="^Arguments must be 2D structures"):
        c.add(iter([r1, 5]))
    # What came before the failing item stays.
    assert c.structures[(0, 0)] == [r1, r1]


@pytest.mark.parametrize("batch", [1, 3, 500])
def test_adds_in_batches_keep_every_structure_in_order(tech, batch):
    # Calls of any size, mixing layers, fill the lists as one call with everything would.
    shapes = [rect(i) for i in range(1500)]
    layers = [(1, 0), (2, 0), "SLAB"]
    args = []
    for i, shape in enumerate(shapes):
        if i % 7 == 0:
            args.append(layers[(i // 7) % 3])
        args.append(shape)
    whole = qv.Component("whole", tech).add(*args)
    pieces = qv.Component("pieces", tech)
    current = None
    for start in range(0, len(args), batch):
        chunk = args[start:start + batch]
        # Each call starts on the default layer: carry the layer in effect over.
        if current is not None and not isinstance(chunk[0], (tuple, str)):
            chunk = [current] + chunk
        for a in chunk:
            if isinstance(a, (tuple, str)):
                current = a
        pieces.add(*chunk)
    assert pieces.structures == whole.structures
    assert sum(len(v) for v in whole.structures.values()) == len(shapes)
    assert all(a is b for layer in whole.structures for a, b in zip(whole.structures[layer], pieces.structures[layer]))


def test_add_refuses_cycles(tech):
    a, b = qv.Component("a", tech), qv.Component("b", tech)
    with pytest.raises(RuntimeError, match="^Adding this component would create a dependency cycle."):
        a.add(a)
    b.add(a)
    with pytest.raises(RuntimeError, match="^Adding this component would create a dependency cycle."):
        a.add(b)
    with pytest.raises(RuntimeError, match="^Adding component would create a dependency cycle."):
        a.add(iter([b]))
    with pytest.raises(RuntimeError, match="^Adding this reference would create a dependency cycle."):
        a.add(qv.Reference(b))
    with pytest.raises(RuntimeError, match="^Adding this reference would create a dependency cycle."):
        a.add_reference(qv.Reference(b))
    with pytest.raises(RuntimeError, match="^Adding this component would create a dependency cycle."):
        a.add_reference(b)
    assert a.references == []


def test_add_reference(tech):
    a, b = qv.Component("a", tech), qv.Component("b", tech)
    ref = a.add_reference(b)
    assert a.references == [ref] and ref.component is b and (ref.columns, ref.rows) == (1, 1)
    explicit = qv.Reference(b)
    assert a.add_reference(explicit) is explicit and a.add_reference(explicit) is explicit
    assert len(a.references) == 3
    with pytest.raises(TypeError, match="'reference' must be an instance of Reference or Component."):
        a.add_reference(1)
    a.remove(explicit)
    assert a.references == [ref]


def test_remove(tech):
    c = qv.Component("a", tech)
    r, other = rect(), rect(3)
    c.add((1, 0), r, r, (2, 0), other, (5, 0))
    c.remove(other, layer=(1, 0))
    assert c.structures[(2, 0)] == [other]
    c.remove(r)
    # The emptied layer and the layer that was already empty both go.
    assert list(c.structures) == [(2, 0)]
    with pytest.raises(TypeError, match="Argument 1 cannot be removed from a 2D component."):
        c.remove(other, c)
    assert c.structures[(2, 0)] == [other]
    with pytest.raises(TypeError, match="Argument 0 cannot be removed from a 2D component."):
        c.remove(c)
    with pytest.raises(TypeError, match="'remove\\(\\)' expects only 'layer' keyword argument."):
        c.remove(other, layers=1)
    with pytest.raises(TypeError, match="'remove\\(\\)' expects only 1 keyword argument."):
        c.remove(other, layer=1, x=2)
    with pytest.raises(ValueError, match="Layer name not found in technology."):
        c.remove(other, layer="NOPE")


def test_walks(tech):
    a, b, c, d = (qv.Component(n, tech) for n in "abcd")
    assert a.dependencies() == [] and a.detect_dependency_cycle() is None
    b.add(d)
    c.add(d, b)
    a.add(b, c, qv.Reference(b))
    assert sorted(x.name for x in a.dependencies()) == ["b", "c", "d"]
    assert {x.name for x in qv.find_top_level(a, b, c, d)} == {"a"}
    assert {x.name for x in qv.find_top_level(a, d)} == {"a", "d"}
    assert qv.find_top_level(a, a) == [a] and qv.find_top_level() == []
    assert qv.find_top_level(iter([b, c])) == [c]
    with pytest.raises(TypeError, match="Argument 0 is not a 'Component' instance."):
        qv.find_top_level([a])
    with pytest.raises(TypeError, match="Item in iterable is not a 'Component' instance."):
        qv.find_top_level(iter([a, 1]))


def test_component_setter_refuses_cycles(tech):
    a, b, c = qv.Component("a", tech), qv.Component("b", tech), qv.Component("c", tech)
    a.add_reference(b)
    inner = b.add_reference(c)
    for target in (a, b):
        with pytest.raises(RuntimeError, match="Assigning this component would create a dependency cycle."):
            inner.component = target
    assert inner.component is c and a.detect_dependency_cycle() is None
    inner.component = qv.Component("d", tech)
    assert {x.name for x in a.dependencies()} == {"b", "d"}


def test_deep_chains_and_diamonds(tech):
    leaf = qv.Component("leaf", tech)
    node = leaf
    for i in range(100000):
        parent = qv.Component("", tech)
        parent.add(node)
        node = parent
    assert len(node.dependencies()) == 100000 and node.detect_dependency_cycle() is None
    twin = node.copy(deep=True)
    assert twin == node
    with pytest.raises(RuntimeError, match="cycle"):
        leaf.add(node)
    del twin, node, parent
    base = qv.Component("base", tech)
    base.add(rect())
    node = base
    for i in range(60):
        left, right, top = qv.Component("l", tech), qv.Component("r", tech), qv.Component("t", tech)
        left.add(node)
        right.add(node)
        top.add(left, right)
        node = top
    assert len(node.dependencies()) == 180
    assert copy.deepcopy(node) == node


def test_ports(tech):
    c = qv.Component("a", tech)
    assert c.add_port(qv.Port((0, 0), 0, strip()), "P1") == "P1"
    c.add_port(qv.Port((0, 0), 0, strip()), "P2")
    assert c.add_port(qv.Port((0, 0), 0, strip())) == "P3"
    assert c.add_port(qv.Port((0, 0), 0, tech.ports["CPW"])) == "E0"
    assert c.add_port([qv.Port((0, 0), 0, strip())] * 3, "out") == ["out0", "out1", "out2"]
    port = qv.Port((1, 1), 0, strip())
    key = "named"
    assert c.add_port({key: port}, "ignored")[0] is key
    assert c.ports["named"] is port
    assert c.add_port([]) == []
    c.rename_port("P1", "P2")
    c.rename_port("missing", "x")
    c.rename_port("P3", "P3")
    assert c.remove_port("named") is port and c.remove_port("named") is None
    for bad, message in [
        (5, "Argument 'port' must be an instance of one of the port classes"),
        ([port, 1], r"Object 'port\[1\]' is not an instance of a port class."),
        ({1: port}, "Dictionary keys must be strings, because they will be used as port names."),
        ({"a": 1}, "Dictionary values must be instances of one of the port classes."),
        # A text is a sequence of characters, none of them a port.
        ("ab", r"^Object 'port\[0\]' is not an instance of a port class.$"),
    ]:
        with pytest.raises(TypeError, match=message):
            c.add_port(bad)
    before = dict(c.ports)
    assert c.add_port("") == [] and c.add_port("", "name") == [] and c.ports == before


def test_terminals(tech):
    c = qv.Component("a", tech)
    first, second = qv.Terminal((1, 0), rect()), qv.Terminal((1, 0), rect(5))
    c.add_terminal(first, "t", add_structure=True)
    c.add_terminal(second, "t", add_structure=True)
    assert c.structures == {(1, 0): [second.structure]} and c.terminals == {"t": second}
    c.add_terminal(first, "t")
    assert c.structures[(1, 0)] == [second.structure]
    numbered = qv.Component("n", tech)
    numbered.add_terminal(qv.Terminal((1, 0), rect()), "T2")
    numbered.add_terminal(qv.Terminal((1, 0), rect()), "x")
    assert numbered.add_terminal(qv.Terminal((1, 0), rect())) == "T3"
    assert c.remove_terminal("t", remove_structure=False) is first
    assert c.structures[(1, 0)] == [second.structure] and c.remove_terminal("t") is None
    with pytest.raises(ValueError):
        c.add_terminal(first, structure_layer="NOPE")
    assert c.add_terminal([first], "s", True, "SLAB") == ["s0"]
    assert c.structures[(3, 0)] == [first.structure]
    with pytest.raises(TypeError, match="Dictionary values must be Terminal instances."):
        c.add_terminal({"a": 1})
    with pytest.raises(TypeError, match=r"^Object 'terminal\[0\]' is not a Terminal instance.$"):
        c.add_terminal("ab")
    assert c.add_terminal("") == []


def test_models(tech):
    c = qv.Component("a", tech)
    ring, other = RingModel(radius=2), RingModel(radius=3)
    assert c.add_model(ring) == "Ring" and c.active_model is ring and c.active_model_name == "Ring"
    assert c.add_model(other, set_active=False) == "Ring1" and c.active_model_name == "Ring"
    assert c.add_model(other, "opt", set_active="optical") == "opt"
    assert c.active_model_name == {"optical": "opt", "electrical": "Ring"}
    assert c.active_model == {"optical": other, "electrical": ring}
    with pytest.raises(TypeError, match="Argument 'set_active' must be"):
        c.add_model(ring, set_active="both")
    assert c.add_model([ring, other], "lumped") == ["lumped0", "lumped1"]
    assert c.active_model_name == "lumped1"
    c.rename_model("lumped1", "Ring")
    assert c.models["Ring"] is other and c.models["lumped1"] is ring and c.active_model_name == "Ring"
    assert c.activate_model("opt", "electrical") is other
    with pytest.raises(KeyError, match="No model with name 'zz' found."):
        c.activate_model("zz")
    with pytest.raises(TypeError, match="Argument 'classification' must be"):
        c.activate_model("opt", "Optical")
    with pytest.raises(ValueError, match="Argument 'classification' must be one of"):
        c.select_active_model("Optical")
    assert c.select_active_model("electrical") is other
    assert c.remove_model("opt") is other and c.remove_model("opt") is None
    assert c.select_active_model("electrical") is None
    with pytest.raises(TypeError, match="Argument 'model' must be a Model instance or a sequence of models."):
        c.add_model(5)
    with pytest.raises(TypeError, match=r"Object 'model\[0\]' is not an instance of Model."):
        c.add_model([5])


def test_model_equality_and_copies():
    assert RingModel(radius=1) == RingModel(radius=1) and RingModel(radius=1) != RingModel(radius=2)
    ring = RingModel(radius=[1])
    shallow, deep = copy.copy(ring), copy.deepcopy(ring)
    assert shallow == ring and deep == ring and deep.parametric_kwargs["radius"] is not ring.parametric_kwargs["radius"]
    assert repr(RingModel(radius=5)) == "RingModel(radius=5)"


def test_copy_sharing(tech):
    sub = qv.Component("sub", tech)
    sub.add(rect())
    shared = rect(9)
    label = qv.Label("x")
    parent = qv.Component("parent", tech)
    parent.add((1, 0), shared, label, (2, 0), shared, sub, qv.Reference(sub, (3, 0)))
    parent.add_model(RingModel(radius=4))
    parent.properties.note = "n"
    shallow = parent.copy()
    assert shallow == parent and shallow.technology is tech and shallow._vkd_id == ""
    assert shallow.references[0].component is sub and shallow.references[0] is not parent.references[0]
    assert shallow.properties is not parent.properties and shallow.properties.note == parent.properties.note
    deep = parent.copy(deep=True, copy_technology=True)
    assert deep == parent and deep.technology is not tech and deep.technology == tech
    placed = [r.component for r in deep.references]
    assert placed[0] is placed[1] and placed[0] is not sub
    assert deep.structures[(1, 0)][0] is deep.structures[(2, 0)][0]
    assert deep.structures[(1, 0)][0] is not shared
    assert deep.models["Ring"] is not parent.models["Ring"] and deep.models["Ring"] == parent.models["Ring"]
    pythonic = copy.deepcopy(parent)
    assert pythonic.technology is not tech and pythonic == parent


def test_python_memo_receives_copied_objects(tech):
    sub = qv.Component("sub", tech)
    parent = qv.Component("p", tech)
    parent.add(sub)
    parent.parametric_kwargs = {"child": sub}
    memo = {}
    twin = copy.deepcopy(parent, memo)
    assert twin.parametric_kwargs["child"] is twin.references[0].component
    assert memo[id(sub)] is twin.references[0].component


@pytest.mark.parametrize("make_copy", [lambda c: c.copy(), copy.copy, lambda c: c.copy(copy_technology=True)])
def test_shallow_copies_share_the_keyword_values(tech, make_copy):
    parent = qv.Component("p", tech)
    values = [1, 2]
    # Neither copyable nor picklable: a shallow copy must not try.
    generator = (i for i in range(3))
    parent.parametric_kwargs = {"values": values, "source": generator, "x": Stubborn()}
    twin = make_copy(parent)
    assert twin.parametric_kwargs["values"] is values
    assert twin.parametric_kwargs["source"] is generator


def test_copy_failure_reports_the_python_error(tech):
    parent = qv.Component("p", tech)
    parent.parametric_kwargs = {"x": Stubborn()}
    with pytest.raises(ValueError, match="no copies"):
        copy.deepcopy(parent)
    with pytest.raises(TypeError, match="Deepcopy memo must be a dictionary."):
        parent.__deepcopy__([])


def test_empty_component_extrudes_to_nothing(tech):
    used = []
    assert qv.Component("a", tech).extrude(used_extrusions=used) == [] and used == []


def beam():
    return qv.GaussianPort((0, 0, 0), (0, 0, -1), 2)


def test_beam_ports_share_the_port_names(tech):
    c = qv.Component("a", tech)
    gaussian = beam()
    assert c.add_port(gaussian) == "P0" and c.add_port(qv.Port((0, 0), 0, strip())) == "P1"
    assert c.add_port(beam()) == "P2"
    assert c["P0"] is gaussian and c.ports["P0"] is gaussian
    # A planar port under a beam port's name replaces it, and renaming across kinds exchanges.
    c.add_port(qv.Port((0, 0), 0, strip()), "P2")
    assert isinstance(c.ports["P2"], qv.Port)
    c.rename_port("P0", "P1")
    assert c.ports["P1"] is gaussian and isinstance(c.ports["P0"], qv.Port)
    assert c.remove_port("P1") is gaussian


def test_beam_ports_through_references(tech):
    cell = qv.Component("cell", tech)
    cell.add_port(beam(), "b")
    r = qv.Reference(cell, (5, 0), columns=2, spacing=(10, 0))
    placed = r.get_ports("b")
    assert len(placed) == 2 and isinstance(placed[0], qv.GaussianPort)
    with pytest.raises(RuntimeError, match="3D ports not included"):
        r.connect("b", qv.Port((0, 0), 0, strip()))


def test_uninitialised_objects_raise():
    bare = qv.Component.__new__(qv.Component)
    for action in (lambda: bare.name, lambda: str(bare), lambda: bare["x"], lambda: bare.add()):
        with pytest.raises(RuntimeError):
            action()


def test_add_survives_generators_that_change_the_component(tech):
    c = qv.Component("a", tech)
    first, second, third = rect(0), rect(2), rect(4)

    def items():
        yield first
        # Empties the layer the call is filling.
        c.remove(first)
        yield second

    c.add((1, 0), items(), third)
    assert c.structures == {(1, 0): [second, third]}
