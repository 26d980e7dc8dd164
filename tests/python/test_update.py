"""Parametric updates of components and references, technology replacement and the tree view."""
import warnings

import pytest

import quarvane as qv
import quarvane.extension as ext


@pytest.fixture(scope="module")
def tech():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.basic_technology()


@pytest.fixture
def registry():
    saved = dict(ext._component_registry)
    yield ext._component_registry
    ext._component_registry.clear()
    ext._component_registry.update(saved)


CALLS = []


def make_bar(width=1, length=5, use_parametric_cache=True, technology=None):
    CALLS.append(dict(width=width, length=length, use_parametric_cache=use_parametric_cache))
    c = qv.Component(f"bar_{width}", technology)
    c.add((1, 0), qv.Rectangle((0, 0), (length, width)))
    c.parametric_function = "bar"
    c.parametric_kwargs = {"width": width, "length": length, "technology": technology}
    return c


@pytest.fixture
def bar(tech, registry):
    registry["bar"] = make_bar
    CALLS.clear()
    return make_bar(1, 5, technology=tech)


def test_update_rebuilds_in_place(bar, tech):
    parent = qv.Component("p", tech)
    ref = parent.add_reference(bar)
    ident, vkd = bar._id, bar._vkd_id
    assert bar.update(width=2) is bar
    assert CALLS[-1] == dict(width=2, length=5, use_parametric_cache=False)
    assert bar.name == "bar_2" and bar._id == ident and bar._vkd_id == vkd
    assert ref.component is bar and parent.size().tolist() == pytest.approx([5, 2])
    bar.update()
    assert CALLS[-1]["width"] == 2


def test_update_errors_leave_the_component(tech, registry):
    plain = qv.Component("plain", tech)
    with pytest.raises(RuntimeError, match="Missing parametric data in component."):
        plain.update()
    plain.parametric_function = "missing"
    plain.parametric_kwargs = {}
    with pytest.raises(RuntimeError, match="Parametric component function not found in component registry."):
        plain.update()
    registry["missing"] = lambda **kwargs: 42
    with pytest.raises(TypeError, match="Updated object returned by parametric function 'missing' is not a "
                                        "'Component' instance."):
        plain.update()

    def boom(**kwargs):
        raise KeyError("boom")

    registry["missing"] = boom
    with pytest.raises(KeyError):
        plain.update()
    assert plain.name == "plain"


@pytest.fixture
def module_registry():
    saved = ext._component_registry
    yield
    ext._component_registry = saved


@pytest.mark.parametrize("replacement", [[], None, "registry", "removed"])
def test_update_reads_the_registry_attribute_at_call_time(bar, module_registry, replacement):
    if replacement == "removed":
        del ext._component_registry
    else:
        ext._component_registry = replacement
    with pytest.raises(RuntimeError, match=r"^Component registry is invalid\.$"):
        bar.update(width=2)
    assert bar.name == "bar_1"


def test_update_uses_a_replaced_registry(bar, module_registry):
    def wide(**kwargs):
        return make_bar(**dict(kwargs, width=9))

    ext._component_registry = {"bar": wide}
    assert bar.update().name == "bar_9"


def test_update_keeps_active_model_when_present(bar, registry):
    class M(qv.Model):
        pass

    qv.register_model_class(M)

    def with_models(**kwargs):
        c = make_bar(**{k: v for k, v in kwargs.items()})
        c.add_model(M(), "circuit")
        c.add_model(M(), "other")
        return c

    registry["bar"] = with_models
    bar.add_model(M(), "circuit")
    bar.update()
    # The new contents made "other" active; the kept name wins since it exists again.
    assert bar.active_model_name == "circuit"
    assert set(bar.models) == {"circuit", "other"}
    bar.add_model(M(), "gone")
    bar.update()
    assert bar.active_model_name == "other"


def test_replace_technology(tech):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t2 = qv.basic_technology()
        t3 = qv.basic_technology()
    leaf = qv.Component("leaf", tech)
    other = qv.Component("other", t3)
    top = qv.Component("top", tech)
    top.add(qv.Reference(leaf), qv.Reference(other))
    assert top.replace_technology(t2, tech) is top
    assert top.technology is t2 and leaf.technology is t2 and other.technology is t3
    top.replace_technology(tech)
    assert other.technology is tech
    with pytest.raises(TypeError, match="Argument 'new_technology' must be a Technology."):
        top.replace_technology(1)
    with pytest.raises(TypeError, match="Argument 'old_technology' must be a Technology or None."):
        top.replace_technology(tech, 1)


def test_reference_update_component(bar):
    ref = qv.Reference(bar, component_updates={"width": 1, "length": 7})
    tech = bar.technology
    assert ref.update() == [(bar, {"width": 1, "length": 5, "technology": tech})]
    assert CALLS[-1]["length"] == 7
    result = ref.update(component_updates={"width": 3})
    assert result[0][0] is bar and CALLS[-1]["width"] == 3 and CALLS[-1]["length"] == 7


def test_reference_update_nothing_to_do(bar):
    assert qv.Reference(bar).update() == []


def test_reference_update_argument_errors(bar):
    r = qv.Reference(bar)
    for name in ("technology_updates", "component_updates", "model_updates"):
        with pytest.raises(TypeError, match=f"Argument '{name}' must be a dictionary."):
            r.update(**{name: []})
    with pytest.raises(ValueError, match="Argument 'classification' must be one of 'electrical' or 'optical'."):
        r.update(classification="thermal")


def test_reference_update_models(bar):
    seen = []

    class Recorder(qv.Model):
        def update(self, **kwargs):
            seen.append(kwargs)
            return self

    qv.register_model_class(Recorder)
    bar.add_model(Recorder(), "A")
    r = qv.Reference(bar, model_updates={"A": {"verbose": False}})
    r.update(model_updates={"A": {"length": 1.0}, "B": {"x": 1}})
    assert seen[-1] == {"length": 1.0, "verbose": False}
    r.model_updates = {}
    r.update(model_updates={"length": 2.0})
    assert seen[-1] == {"length": 2.0}
    r.update(model_updates={"A": 1.0})
    assert seen[-1] == {"A": 1.0}
    bare = qv.Reference(qv.Component("bare", bar.technology))
    with pytest.raises(RuntimeError, match="Component 'bare' has no active model after update."):
        bare.update(model_updates={"x": 1})


def test_reference_update_warns_for_modified_component(bar, tech):
    bar.add((2, 0), qv.Rectangle((0, 0), (1, 1)))
    r = qv.Reference(bar, technology_updates={"strip_width": 0.45})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = r.update()
    assert any("will not be updated because it has been modified after creation" in str(w.message) for w in caught)
    assert result[0][0] is bar.technology


def test_tree_view(tech):
    a = qv.Component("a", tech)
    b = qv.Component("b", tech)
    b.add(qv.Reference(a), qv.Reference(a, columns=2))
    top = qv.Component("top", tech)
    top.add(qv.Reference(b), qv.Reference(a))
    first = top.tree_view()
    assert first is not top.tree_view() and first.component is top
    assert str(first) == "top\n  b\n    a"
    assert str(top.tree_view(by_reference=True)) == "top\n  [0] b\n    [0] a\n    [1] a (2 x 1)\n  [1] a"
    with pytest.raises(TypeError, match="bogus"):
        top.tree_view(bogus=1)


def test_technology_updates_chain_deepest_first(registry):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        own = qv.basic_technology()
    registry["bar"] = make_bar
    deep = make_bar(1, 2, technology=own)
    shallow = make_bar(1, 3, technology=own)
    shallow.add(qv.Reference(deep))
    shallow.parametric_function = None
    mid = qv.Component("mid", own)
    mid.add(qv.Reference(shallow), qv.Reference(deep))
    CALLS.clear()
    result = qv.Reference(mid).update(technology_updates={"strip_width": 0.45})
    assert [obj for obj, _ in result] == [own, deep]
    assert result[1][1] == {}
    assert own.parametric_kwargs["strip_width"] == 0.45
    assert CALLS == [dict(width=1, length=2, use_parametric_cache=True), dict(width=1, length=2,
                                                                           use_parametric_cache=False)]
    # The argument alone does not re-run the placed component itself; stored updates do.
    registry["mid"] = lambda **kwargs: mid
    mid.parametric_function = "mid"
    mid.parametric_kwargs = {}
    stored = qv.Reference(mid, technology_updates={"strip_width": 0.5})
    assert [obj for obj, _ in stored.update(chain_technology_updates=True)][-1] is mid
