"""SVG drawings of components and references."""
import re
import warnings

import pytest

import quarvane as qv


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


@pytest.fixture
def config():
    names = ["svg_reference_depth", "svg_labels", "svg_reference_labels", "svg_reference_names",
             "svg_label_scaling", "svg_virtual_connections"]
    saved = {n: getattr(qv.config, n) for n in names}
    yield qv.config
    for n, v in saved.items():
        setattr(qv.config, n, v)


def cell(tech, name="cell"):
    c = qv.Component(name, tech)
    c.add((1, 0), qv.Rectangle((0, 0), (1, 1)))
    return c


def groups(svg):
    return re.findall(r'<g id="[^"]*"[^>]*>', svg)


def uses(svg):
    return re.findall(r"<use transform=[^>]*/>", svg)


def test_unnamed_component_gets_c0(tech):
    svg = qv.Component("", tech)._repr_svg_()
    assert svg.startswith("<?xml")
    assert groups(svg) == ['<g id="C0">']


def test_names_and_ids_are_escaped(tech):
    c = cell(tech, "a<b>&'\"\x01")
    c._vkd_id = '"><script>'
    svg = c._repr_svg_()
    assert "<script>" not in svg
    (group,) = groups(svg)
    assert "data-name=\"a&lt;b&gt;&amp;" in group and "\x01" not in group


def test_each_placed_component_defined_once(tech):
    a = cell(tech, "a")
    b = qv.Component("b", tech)
    b.add(qv.Reference(a), qv.Reference(a, (5, 0)))
    top = qv.Component("top", tech)
    top.add(qv.Reference(b), qv.Reference(a, (0, 9)))
    svg = top._repr_svg_()
    # The definitions come before the drawing of the component itself.
    assert [g.split('"')[1] for g in groups(svg)] == ["C1", "C2", "C0"]
    assert svg.count('data-name="a"') == 1
    # Same text on every run.
    assert top._repr_svg_() == svg


def test_use_elements_and_transform_tail(tech):
    a = cell(tech, "a")
    a._vkd_id = "X"
    top = qv.Component("top", tech)
    top.add(qv.Reference(a, (3, 4)))
    top.add(qv.Reference(a, rotation=90, x_reflection=True, scaling=2))
    top.add(qv.Reference(a, columns=3, rows=2, spacing=(10, 20)))
    found = uses(top._repr_svg_())
    assert found[0] == '<use transform="translate(3.000000 4.000000)" href="#X" />'
    assert found[1] == ('<use transform="translate(0.000000 0.000000) rotate(90.000000) scale(1 -1) '
                        'scale(2.000000)" href="#X" />')
    assert [u.split("(")[1].split(")")[0] for u in found[2:]] == [
        "0.000000 0.000000", "10.000000 0.000000", "20.000000 0.000000",
        "0.000000 20.000000", "10.000000 20.000000", "20.000000 20.000000"]


def test_partial_needs_vkd_id_and_omits_definitions(tech):
    a = cell(tech, "a")
    top = qv.Component("top", tech)
    top.add(qv.Reference(a))
    with pytest.raises(RuntimeError, match="Missing VKD id for partial SVG in top"):
        top._repr_svg_(partial=True)
    top._vkd_id = "T"
    svg = top._repr_svg_(partial=True)
    assert [g.split('"')[1] for g in groups(svg)] == ["T"]
    assert 'href="#C1"' in svg


def test_labels_switches(tech, config):
    c = cell(tech)
    c.add((2, 0), qv.Label("hello"))
    assert "hello" in c._repr_svg_()
    config.svg_labels = False
    config.svg_reference_labels = True
    assert "hello" not in c._repr_svg_()
    top = qv.Component("top", tech)
    top.add(qv.Reference(c))
    assert "hello" not in top._repr_svg_()
    c._vkd_id = "L"
    assert "hello" in c._repr_svg_(partial=True)


def test_reference_depth_limit(tech, config):
    a = cell(tech, "a<")
    top = qv.Component("top", tech)
    top.add(qv.Reference(a, columns=2, spacing=(5, 0)))
    config.svg_reference_depth = 0
    config.svg_reference_names = True
    svg = top.references[0]._repr_svg_()
    rects = re.findall(r'<rect class="reference"[^>]*/>', svg)
    assert rects == ['<rect class="reference" x="0.000000" y="0.000000" width="1.000000" height="1.000000" />',
                     '<rect class="reference" x="5.000000" y="0.000000" width="1.000000" height="1.000000" />']
    assert svg.count(">a&lt;</text>") == 2
    assert groups(svg) == []


def test_depths_get_their_own_definitions(tech, config):
    leaf = cell(tech, "leaf")
    mid = qv.Component("mid", tech)
    mid.add(qv.Reference(leaf))
    top = qv.Component("top", tech)
    top.add(qv.Reference(mid), qv.Reference(leaf))
    config.svg_reference_depth = 2
    svg = top._repr_svg_()
    # leaf is drawn at depth 1 (from top) and at depth 0 (from mid) as an outline.
    assert svg.count('data-name="leaf"') == 2
    assert re.search(r'<g id="C\d" data-name="mid">.*?</g>', svg)


def test_empty_reference_draws_nothing(tech):
    r = qv.Reference(cell(tech), columns=0)
    assert r._repr_svg_() == ""


def test_virtual_connections(tech, config):
    a = cell(tech, "a")
    a.add_port(qv.Port((0, 0.5), 0, qv.PortSpec("w", 0.5, (-1, 1))), "in")
    top = qv.Component("top", tech)
    r1 = top.add_reference(a)
    r2 = top.add_reference(qv.Reference(a, (10, 0)))
    r3 = top.add_reference(a)
    top.add_virtual_connection(r1, "in", r2, "in")
    top.add_virtual_connection(r1, "in", r3, "in")
    svg = top._repr_svg_()
    assert svg.count('<use href="#connection-symbol" />') == 3
    (path,) = re.findall(r'<path class="virtual-connection" d="[^"]*" />', svg)
    assert path.startswith('<path class="virtual-connection" d="M 0.000000,0.500000 C -1.666667,0.500000 ')
    config.svg_virtual_connections = False
    assert "connection-symbol\" /></g>" not in top._repr_svg_()
