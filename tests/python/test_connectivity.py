"""Port selection, reference-port promotion and queries through the reference tree."""
import warnings

import pytest

import quarvane as qv


def _technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


TECH = _technology()


class CopyModel(qv.Model):
    def __init__(self, tag="m"):
        super().__init__(tag=tag)


class BrokenModel(qv.Model):
    def __init__(self):
        super().__init__()

    def __deepcopy__(self, memo):
        raise ValueError("no copies")


@pytest.fixture(scope="module")
def specs():
    strip = qv.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
    wire = qv.PortSpec("wire", 2, (-1, 1), path_profiles=[(0.5, 0, (2, 0))], voltage_path=[(0, 0), (0, 1)])
    return strip, wire


def component(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.Component(name, TECH)


def guide(name, spec):
    c = component(name)
    c.add_port(qv.Port((0, 0), 0, spec), "a")
    c.add_port(qv.Port((10, 0), 180, spec), "b")
    return c


def test_select_ports_by_classification(specs):
    strip, wire = specs
    c = component("c")
    assert c.select_ports("optical") == {} and c.ports == {}
    c.add_port(qv.Port((0, 0), 0, strip), "o")
    c.add_port(qv.Port((0, 0), 0, wire), "e")
    beam = qv.GaussianPort((0, 0, 1), (0, 0, -1), 2.5)
    c.add_port(beam, "g")
    assert list(c.ports) == ["e", "o", "g"]  # planar ports by name, then 3D ports
    assert list(c.select_ports("optical")) == ["o", "g"]
    assert c.select_ports("optical")["g"] is c.ports["g"]
    assert list(c.select_ports("electrical")) == ["e"]
    with pytest.raises(ValueError, match="Argument 'classification' must be one of 'electrical' or 'optical'."):
        c.select_ports("Optical")


def test_disconnected_and_added_reference_ports(specs):
    strip, wire = specs
    cell = guide("cell", strip)
    top = component("top")
    top.add_reference(cell)
    top.add_reference(qv.Reference(cell, (10, 0)))
    top.add_reference(qv.Reference(cell, (0, 20), columns=2, spacing=(30, 0)))
    free = top.disconnected_reference_ports()
    assert sorted(tuple(at(p)) for p in free) == [(0, 0), (0, 20), (10, 20), (20, 0), (30, 20), (40, 20)]
    assert all(p is not q for p, q in zip(free, top.disconnected_reference_ports()))

    top.add_port(qv.Port((0, 0), 0, strip), "P0")
    top.add_port(qv.Port((-50, 0), 0, strip), "P1")
    assert top.add_reference_ports() == ["P2", "P3", "P4", "P5", "P6"]
    assert [at(top.ports[n]) for n in ("P2", "P3", "P6")] == [[0, 20], [10, 20], [40, 20]]
    assert top.add_reference_ports() == []
    assert top.disconnected_reference_ports() == []


def test_reference_port_names_by_kind(specs):
    strip, wire = specs
    cell = component("cell")
    cell.add_port(qv.Port((0, 0), 0, wire), "w")
    cell.add_port(qv.Port((5, 0), 0, strip), "s")
    top = component("top")
    top.add_reference(qv.Reference(cell, (100, 0)))
    top.add_port(qv.GaussianPort((0, 0, 1), (0, 0, -1), 2.5), "P0")
    top.add_port(qv.Port((0, 0), 0, wire), "E0")
    assert top.add_reference_ports() == ["E1", "P1"]


def test_models_and_dependencies(specs):
    strip, _ = specs
    leaf = guide("leaf", strip)
    middle = component("middle")
    middle.add_reference(leaf)
    top = component("top")
    top.add_reference(middle)
    top.add_reference(qv.Reference(leaf, (0, 50)))
    keeps = CopyModel("own")
    middle.add_model(keeps)
    model = CopyModel()
    names = top.add_reference_ports(include_dependencies=True, add_model=model)
    assert len(names) == 4
    assert sorted(middle.ports) == ["P0", "P1"] and sorted(leaf.ports) == ["a", "b"]
    assert middle.active_model is keeps
    for c in (top, leaf):
        assert isinstance(c.active_model, CopyModel) and c.active_model is not model
    # A component without references still receives the model.
    lone = component("lone")
    assert lone.add_reference_ports(add_model=CopyModel()) == []
    assert isinstance(lone.active_model, CopyModel)
    with pytest.raises(TypeError, match="Argument 'add_model' must be a Model instance."):
        lone.add_reference_ports(add_model=3)


def test_failed_model_copy_is_an_error(specs):
    strip, _ = specs
    leaf = guide("leaf", strip)
    top = component("top")
    top.add_reference(leaf)
    top.add_reference(qv.Reference(guide("other", strip), (0, 30)))
    top.add_reference(qv.Reference(leaf, (0, 60)))
    with pytest.raises(RuntimeError, match=r"^Error copying model\.$"):
        top.add_reference_ports(include_dependencies=True, add_model=BrokenModel())
    # Every copy failed: no models, and the failing component got no ports.
    assert top.ports == {} and top.models == {} and leaf.models == {}


@pytest.fixture
def tree(specs):
    strip, _ = specs
    array = guide("ARRAY", strip)
    array.add_port(qv.Port((0, 5), 0, strip), "P1")
    array.add_terminal(qv.Terminal((5, 0), qv.Rectangle((0, 0), (1, 1))), "a")
    sub = component("SUBCOMPONENT")
    sub.add_reference(qv.Reference(array, columns=2, spacing=(20, 0)))
    sub.add_reference(qv.Reference(array, (0, 50)))
    top = component("TOP")
    top.add_reference(qv.Reference(sub, (1000, 0)))
    top.add_port(qv.Port((0, 0), 0, strip), "P1")
    return top, sub, array


def at(port):
    return [round(v, 6) for v in port.center.tolist()]


@pytest.mark.parametrize(
    "args, count",
    [
        ((), 0),
        (("P1",), 1),
        (("P",), 0),
        (("P.*",), 1),
        (("SUBCOMPONENT", "ARRAY", "a"), 6),  # 3 ports and 3 terminals
        (("SUB.*", "ARRAY", "P1"), 3),
        ((None, "ARRAY", 2, "a"), 2),
        (("SUBCOMPONENT", None, ".*"), 12),
        (("SUBCOMPONENT", "ARRAY", 1, "P1", -5), 1),
        ((None,), 0),
        (("P1", None, None), 0),
        ((None, None, "ARRAY", "b"), 3),
    ],
)
def test_query_selection_counts(tree, args, count):
    result = tree[0].query(*args)
    found = result if isinstance(result, list) else [result]
    assert len(found) == count


def test_query_placement_and_indices(tree):
    top, sub, array = tree
    port = top.query("P1")
    assert isinstance(port, qv.Port) and port is not top.ports["P1"]
    third = top.query(None, "ARRAY", 2, "b")
    assert at(third) == [1010, 50]
    second = top.query("SUBCOMPONENT", "ARRAY", 1, "b")
    assert at(second) == [1030, 0]
    # Index numbers matches of one name: port "a" first, terminal "a" second.
    assert isinstance(top.query("SUBCOMPONENT", "ARRAY", 0, "a", 0), qv.Port)
    assert isinstance(top.query("SUBCOMPONENT", "ARRAY", 0, "a", 1), qv.Terminal)
    both = top.query("SUBCOMPONENT", "ARRAY", 0, "P1|b", 0)
    assert len(both) == 2
    # The reference form: repetition by repetition.
    ports = sub.references[0].query("b")
    assert [at(p) for p in ports] == [[10, 0], [30, 0]]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1,), TypeError, r"^Argument 0 cannot be processed: expected a string, or 'None'\.$"),
        (("a", 1, 2), TypeError, r"^Argument 2 cannot be processed: expected a string, or 'None'\.$"),
        ((None, 1), TypeError, r"^Argument 1 cannot be processed: expected a string, or 'None'\.$"),
        (("a", 1.5), TypeError, r"^Argument 1 cannot be processed: expected a string, an integer, or 'None'\.$"),
        (("(a",), ValueError, r"^'\(a' is not a valid regular expression\.$"),
        (("a", 2**70), OverflowError, ""),
    ],
)
def test_query_argument_errors(tree, args, error, message):
    with pytest.raises(error, match=message):
        tree[0].query(*args)
    with pytest.raises(error, match=message):
        tree[1].references[0].query(*args)


@pytest.mark.parametrize(
    "pattern, outcome",
    [
        ('"(" * 1000 + "P0" + ")" * 1000', "match"),
        ('"(" * 10000 + "P0" + ")" * 10000', "match"),
        ('"(?:" * 10000 + "P0" + ")" * 10000', "match"),
        ('"(" * 100000 + "P0" + ")" * 100000', "refused"),
        ('"(?:" * 50000 + "P0" + ")" * 50000', "refused"),
        ('"a" * 1000000', "refused"),
        # Parentheses inside a bracket expression do not nest.
        ('"[(]" * 20000 + "|P0"', "match"),
    ],
)
def test_query_deep_patterns_do_not_exhaust_the_stack(pattern, outcome):
    # The engine's compiler recurses per group: a crash would take the interpreter along.
    import subprocess
    import sys

    code = f"""
import warnings
import quarvane as qv
warnings.simplefilter("ignore")
c = qv.Component("c")
c.add_port(qv.Port((0, 0), 0, qv.PortSpec("s", 1, (0, 1))), "P0")
pattern = {pattern}
try:
    found = c.query(pattern)
except ValueError as error:
    assert str(error) == "'" + pattern + "' is not a valid regular expression."
    print("refused")
else:
    assert isinstance(found, qv.Port)
    print("match")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == outcome


@pytest.mark.parametrize(
    "pattern, name",
    [
        # Counts and back-references too long for the engine's integers are refused...
        ("P0{1,99999999999999999999}", None),
        ("P0{4444444444444444444}", None),
        ("(P)\\11111111111111111111", None),
        # ...while ordinary counts, and long digit runs that are plain text, still match.
        ("P0{1}", "P0"),
        ("P[0-9]{1,14}", "P0"),
        ("P12345678901234567890", "P12345678901234567890"),
        ("[{]?P0", "P0"),
    ],
)
def test_query_counts_beyond_the_engine_are_refused(pattern, name):
    c = component("c")
    spec = qv.PortSpec("s", 1, (0, 1))
    c.add_port(qv.Port((0, 0), 0, spec), "P0")
    c.add_port(qv.Port((5, 0), 0, spec), "P12345678901234567890")
    if name is None:
        with pytest.raises(ValueError) as error:
            c.query(pattern)
        assert str(error.value) == "'" + pattern + "' is not a valid regular expression."
    else:
        assert c.query(pattern) == c.ports[name]


def test_query_refuses_keywords(tree):
    with pytest.raises(TypeError):
        tree[0].query(name="a")
