"""Monte-Carlo S matrices: argument checks, variable specifications, sample plans, the update
plan over a component tree, the run loop and the restore of every touched object."""
import copy
import math
import subprocess
import sys
import textwrap
import warnings

import pytest

import quarvane as qv
import quarvane.extension as ext

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    TECH = qv.basic_technology()

FREQ = [2e14]


class Runner:
    def __init__(self, statuses, result):
        self.statuses = list(statuses)
        self.result = result

    @property
    def status(self):
        return {"message": self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0], "progress": 0}

    @property
    def s_matrix(self):
        return self.result


class WidthModel(ext.Model):
    """S matrix element = the component's width and the model's gain; records every start."""

    log = []

    def __init__(self, gain=1.0, statuses=("success",)):
        super().__init__(gain=gain, statuses=statuses)
        self.gain = gain
        self.statuses = statuses

    def start(self, component, frequencies, **kwargs):
        WidthModel.log.append(("start", dict(component.parametric_kwargs), self.gain, copy.deepcopy(kwargs)))
        value = component.parametric_kwargs.get("width", 0) * self.gain
        result = ext.SMatrix(frequencies, {("P0@0", "P1@0"): [value] * len(frequencies)})
        if tuple(self.statuses) == ("success",):
            return result
        return Runner(self.statuses, result)


def make_leaf(width=1.0, use_parametric_cache=True):
    c = qv.Component("leaf", TECH)
    c.add((1, 0), qv.Rectangle((0, 0), (5, width)))
    c.parametric_function = "mc_leaf"
    c.parametric_kwargs = {"width": width}
    return c


def make_top(width=1.0, statuses=("success",), use_parametric_cache=True):
    c = qv.Component("top", TECH)
    c.add_reference(make_leaf(width))
    c.add_model(WidthModel(statuses=statuses))
    c.parametric_function = "mc_top"
    c.parametric_kwargs = {"width": width, "statuses": statuses}
    return c


@pytest.fixture(autouse=True)
def registry():
    saved = dict(ext._component_registry)
    ext._component_registry["mc_leaf"] = make_leaf
    ext._component_registry["mc_top"] = make_top
    WidthModel.log.clear()
    yield
    ext._component_registry.clear()
    ext._component_registry.update(saved)


def values(results):
    return [r[:-1] for r in results]


def element(s):
    return s[("P0@0", "P1@0")][0].real


# --- arguments --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "expects at least 2 positional arguments"),
        (("top",), {"corner_coverage": 1}, ValueError, "strictly between 0 and 1"),
        (("top",), {"corner_coverage": 0}, ValueError, "strictly between 0 and 1"),
        (("top",), {"corner_coverage": math.nan}, ValueError, "strictly between 0 and 1"),
        (("top",), {"component_args": [1]}, TypeError, "'component_args' must be a tuple."),
        (("top",), {"component_kwargs": None}, TypeError, "'component_kwargs' must be a dict."),
        (("top",), {"model_kwargs": []}, TypeError, "'model_kwargs' must be a dict."),
        (("top",), {"callback_fn": 3}, TypeError, "'callback_fn' must be callable."),
        (("top",), {"random_seed": 1.5}, TypeError, "'random_seed' must be an integer."),
        (("top",), {"random_seed": 2**70}, OverflowError, ""),
        (("top",), {"bogus": 1}, TypeError, "bogus"),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    positional = [make_top(), FREQ] if args else [make_top()]
    with pytest.raises(error, match=message):
        qv.s_matrix(*positional, **kwargs)


def test_component_argument_forms():
    with pytest.raises(TypeError, match="Argument 'component' must be a Component instance or a callable"):
        qv.s_matrix(3, FREQ)
    with pytest.raises(TypeError, match="Return object from 'component' function must be a Component instance."):
        qv.s_matrix(lambda: 3, FREQ)
    bare = qv.Component("bare", TECH)
    with pytest.raises(RuntimeError, match="Component 'bare' has no active optical model."):
        qv.s_matrix(bare, FREQ)
    with pytest.raises(RuntimeError, match="Component 'bare' has no active electrical model."):
        qv.s_matrix(bare, [1e9, 1e15])


@pytest.mark.parametrize(
    "variable, error, message",
    [
        ((1, 2, 3, 4), TypeError, "Arguments must be RandomVariable instances or tuples of length 2 or 3"),
        (("w", "component"), KeyError, "does not have a random variable .*w"),
        (("w", "other"), TypeError, "'object' string can only be 'component', 'model', or 'technology'."),
        (("w", 3), TypeError, "'object' must be a string or an instance of"),
        (((None, "X"), []), TypeError, "'ref_spec' must be a tuple, and 'updates' a dictionary."),
        (((None, "X"), {"model_updates": [1]}), TypeError, r"'updates\[\"model_updates\"\]\[0\]' is not a"),
        (((None, "X"), {"model_updates": 1}), TypeError, r"'updates\[\"model_updates\"\]' be a sequence"),
    ],
)
def test_variable_specification_errors(variable, error, message):
    with pytest.raises(error, match=message):
        qv.s_matrix(make_top(), FREQ, variable)


# --- samples and results ----------------------------------------------------------------


def test_discrete_enumeration_runs_every_combination_and_restores(capfd):
    top = make_top()
    v = qv.RandomVariable("width", values=[1, 2, 3])
    variables, results = qv.s_matrix(top, FREQ, v, random_samples=-1)
    assert variables == [v] and v.parent is top
    assert values(results) == [(1,), (2,), (3,)]
    assert [element(r[-1]) for r in results] == [1, 2, 3]
    assert top.parametric_kwargs["width"] == 1.0
    out = capfd.readouterr().out
    assert out.startswith("Starting sample 1 of 3\u2026\n")
    assert "Sample 3 done.\n" in out and out.endswith("All samples done!\n")


def test_corners_of_a_normal_variable_and_no_output_when_quiet(capfd):
    top = make_top()
    v = qv.RandomVariable("width", top, value=2.0, stdev=0.5)
    _, results = qv.s_matrix(top, FREQ, v, corner_samples=-1, corner_coverage=0.5, show_progress=False)
    low, high = [r[0] for r in results]
    z = 0.6744897501960817
    assert low == pytest.approx(2 - 0.5 * z) and high == pytest.approx(2 + 0.5 * z)
    assert capfd.readouterr().out == ""


def test_same_seed_same_samples_and_latin_hypercube_strata():
    def run(seed):
        top = make_top()
        v = qv.RandomVariable("width", top, value_range=(0, 10))
        return [r[0] for r in qv.s_matrix(top, FREQ, v, random_samples=6, random_seed=seed, show_progress=False)[1]]

    first = run(42)
    assert first == run(42) and first != run(43)
    assert sorted(int(x / 10 * 6) for x in first) == list(range(6))


def test_no_sample_still_restores_and_prints_nothing(capfd):
    top = make_top()
    v = qv.RandomVariable("width", top, value=2.0, stdev=0.5)
    variables, results = qv.s_matrix(top, FREQ, v)
    assert results == [] and variables == [v]
    assert WidthModel.log == []
    assert capfd.readouterr().out == ""


def test_negative_random_samples_warns_unless_all_discrete():
    top = make_top()
    v = qv.RandomVariable("width", top, value=2.0, stdev=0.5)
    with pytest.warns(RuntimeWarning, match="Argument 'random_samples' ignored"):
        assert qv.s_matrix(top, FREQ, v, random_samples=-1, show_progress=False)[1] == []


def test_fixed_variables_are_listed_but_never_drawn():
    top = make_top()
    fixed = qv.RandomVariable("width", top, value=4.0)
    # Nothing to draw: a single sample, whatever the requested count.
    variables, results = qv.s_matrix(top, FREQ, fixed, random_samples=2, show_progress=False)
    assert variables == [fixed] and values(results) == [(4.0,)]


def test_variables_from_recipes_and_named_lookups():
    top = make_top()
    v = qv.RandomVariable("width", None, values=[3, 5])
    top.random_variables = [v]
    # Without arguments the technology's variables take part too, listed first.
    before = dict(top.technology.parametric_kwargs)
    variables, results = qv.s_matrix(top, FREQ, random_samples=2, show_progress=False)
    assert variables[-1] is v and v.parent is top
    assert all(x.parent is top.technology for x in variables[:-1]) and len(variables) > 1
    assert sorted(r[-2] for r in results) == [3, 5]
    assert all(r[-1] is not None for r in results)
    assert top.technology.parametric_kwargs == before
    # The restore re-created the component from its function, which lists no variables.
    top.random_variables = [v]
    variables, results = qv.s_matrix(top, FREQ, ("width", "component"), random_samples=-1, show_progress=False)
    assert variables == [v]
    created, _ = qv.s_matrix(top, FREQ, ("gain", "model", {"values": [2, 4]}), random_samples=-1,
                             show_progress=False)
    assert created[0].parent is top.active_model


def test_model_variables_update_the_active_model_and_are_restored():
    top = make_top()
    model = top.active_model
    gain = qv.RandomVariable("gain", model, values=[2, 3])
    _, results = qv.s_matrix(top, FREQ, gain, random_samples=-1, show_progress=False)
    assert [element(r[-1]) for r in results] == [2, 3]
    assert model.gain == 1.0 and model.parametric_kwargs["gain"] == 1.0


def test_reference_updates_reach_every_start():
    top = make_top()
    v = qv.RandomVariable("delay", None, values=[7, 8])
    qv.s_matrix(top, FREQ, ((None, "leaf"), {"model_updates": [v]}), random_samples=-1, show_progress=False,
                model_kwargs={"updates": "replaced", "extra": 1})
    starts = [entry[3] for entry in WidthModel.log]
    assert [s["updates"] for s in starts] == [
        {(None, "leaf"): {"model_updates": {"delay": 7}}},
        {(None, "leaf"): {"model_updates": {"delay": 8}}},
    ]
    assert all(s["extra"] == 1 for s in starts)
    # An empty record adds nothing and does not fail.
    variables, _ = qv.s_matrix(top, FREQ, ((None, "leaf"), {"model_updates": []}), show_progress=False)
    assert variables == []


def test_callback_sees_the_component_and_the_variables():
    top = make_top()
    v = qv.RandomVariable("width", top, values=[1, 2])
    seen = []
    qv.s_matrix(top, FREQ, v, random_samples=-1, show_progress=False,
                callback_fn=lambda c, vs: seen.append((c, vs, vs[0].value)))
    assert [(c is top, vs == (v,), value) for c, vs, value in seen] == [(True, True, 1), (True, True, 2)]


# --- update plan ------------------------------------------------------------------------


def test_sub_component_variables_chain_to_the_parent():
    top = make_top()
    leaf = top.references[0].component
    v = qv.RandomVariable("width", leaf, values=[2, 3])
    _, results = qv.s_matrix(top, FREQ, v, random_samples=-1, show_progress=False)
    # The parent is re-created after the leaf, so it sees the leaf's new geometry.
    assert values(results) == [(2,), (3,)]
    assert leaf.parametric_kwargs["width"] == 1.0
    assert top.references[0].component.parametric_kwargs["width"] == 1.0


def test_modified_component_is_not_updated_and_warns():
    top = make_top()
    top.add((2, 0), qv.Rectangle((0, 0), (1, 1)))
    leaf = top.references[0].component
    v = qv.RandomVariable("width", leaf, values=[2, 3])
    with pytest.warns(RuntimeWarning, match="Component 'top' will not be updated because it has been modified"):
        qv.s_matrix(top, FREQ, v, random_samples=-1, show_progress=False)
    assert len(top.structures[(2, 0)]) == 1


def test_component_function_is_called_per_sample_and_again_for_the_restore():
    v = qv.RandomVariable("width", None, values=[4, 6])
    calls = []

    def build(**kwargs):
        calls.append(kwargs)
        return make_top(**kwargs)

    _, results = qv.s_matrix(build, FREQ, ("width", "component", {"values": [4, 6]}), random_samples=-1,
                             show_progress=False, component_kwargs={"width": 1, "statuses": ("success",)})
    assert [element(r[-1]) for r in results] == [4, 6]
    # Variables win over component_kwargs; the restore rebuilds from the caller's arguments.
    assert [c["width"] for c in calls] == [1, 4, 6, 1]


# --- runs -------------------------------------------------------------------------------


def test_parallel_jobs_one_collects_each_run_before_the_next_sample():
    top = make_top(statuses=("running", "success"))
    v = qv.RandomVariable("width", top, values=[1, 2])
    order = []
    qv.s_matrix(top, FREQ, v, random_samples=-1, parallel_jobs=1,
                callback_fn=lambda c, vs: order.append(("sample", vs[0].value)), show_progress=True)
    assert order == [("sample", 1), ("sample", 2)]


def test_polled_runs_report_in_sample_order(capfd):
    top = make_top(statuses=("running", "success"))
    v = qv.RandomVariable("width", top, values=[1, 2])
    _, results = qv.s_matrix(top, FREQ, v, random_samples=-1)
    out = capfd.readouterr().out.splitlines()
    assert out[:2] == ["Starting sample 1 of 2\u2026", "Starting sample 2 of 2\u2026"]
    assert out[2:] == ["Sample 1 done.", "Sample 2 done.", "All samples done!"]
    assert [element(r[-1]) for r in results] == [1, 2]


@pytest.mark.parametrize(
    "statuses, error, message",
    [
        (("done",), RuntimeError, r"must be one of 'success', 'error', or 'running' \(found 'done'\)"),
        (("error",), RuntimeError, "Model run resulted in error"),
    ],
)
def test_run_failures_restore_the_objects(statuses, error, message):
    top = make_top(statuses=statuses)
    leaf = top.references[0].component
    v = qv.RandomVariable("width", leaf, values=[5, 6])
    with pytest.raises(error, match=message):
        qv.s_matrix(top, FREQ, v, random_samples=-1, show_progress=False)
    assert leaf.parametric_kwargs["width"] == 1.0
    assert top.parametric_kwargs["width"] == 1.0


def test_failing_callback_restores_and_propagates():
    top = make_top()
    v = qv.RandomVariable("width", top, values=[5, 6])

    def boom(c, vs):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        qv.s_matrix(top, FREQ, v, random_samples=-1, show_progress=False, callback_fn=boom)
    assert top.parametric_kwargs["width"] == 1.0


def test_ctrl_c_during_polling_restores_the_component():
    script = textwrap.dedent(
        """
        import os, signal, threading, warnings
        import quarvane as qv, quarvane.extension as ext
        # A run started in the background may have inherited Ctrl-C ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        warnings.simplefilter("ignore")
        tech = qv.basic_technology()

        class Slow(ext.Model):
            def start(self, component, frequencies, **kwargs):
                class R:
                    status = {"message": "running", "progress": 0}
                return R()

        def make(width=1.0, use_parametric_cache=True):
            c = qv.Component("c", tech)
            c.add_model(Slow())
            c.parametric_function = "slow"
            c.parametric_kwargs = {"width": width}
            return c

        ext._component_registry["slow"] = make
        c = make()
        v = qv.RandomVariable("width", c, values=[3, 4])
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            qv.s_matrix(c, [2e14], v, random_samples=-1, show_progress=False)
        except KeyboardInterrupt:
            print("interrupted", c.parametric_kwargs["width"])
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "interrupted 1.0", done.stderr


def test_cycles_through_random_variables_are_collected():
    import gc
    import weakref

    class Box:
        pass

    box = Box()
    box.variable = qv.RandomVariable("w", values=[box, 1])
    ref = weakref.ref(box)
    del box
    gc.collect()
    assert ref() is None


def test_technology_variables_chain_to_every_component_using_it():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tech = qv.basic_technology()
    built = []

    def leaf(width=1.0, use_parametric_cache=True):
        built.append(("leaf", tech.parametric_kwargs["core_thickness"]))
        c = make_leaf(width)
        c.technology = tech
        return c

    def top(width=1.0, use_parametric_cache=True):
        built.append(("top", tech.parametric_kwargs["core_thickness"]))
        c = qv.Component("top", tech)
        c.add_reference(leaf(width))
        c.add_model(WidthModel())
        c.parametric_function = "mc_top"
        c.parametric_kwargs = {"width": width}
        return c

    ext._component_registry["mc_leaf"] = leaf
    ext._component_registry["mc_top"] = top
    main = top()
    thickness = qv.RandomVariable("core_thickness", tech, values=[0.2, 0.3])
    built.clear()
    _, results = qv.s_matrix(main, FREQ, thickness, random_samples=-1, show_progress=False)
    assert values(results) == [(0.2,), (0.3,)]
    # Per sample: the leaf, then the parent (which rebuilds a leaf of its own).
    assert [b for b in built if b[1] in (0.2, 0.3)] == [
        ("leaf", 0.2), ("top", 0.2), ("leaf", 0.2), ("leaf", 0.3), ("top", 0.3), ("leaf", 0.3)]
    assert tech.parametric_kwargs["core_thickness"] == 0.22
    built.clear()
    qv.s_matrix(main, FREQ, thickness, random_samples=-1, show_progress=False, chain_technology_updates=False)
    assert built == [] and tech.parametric_kwargs["core_thickness"] == 0.22


def test_technology_without_recipe_fails_and_keeps_the_empty_recipe():
    tech = qv.Technology("bare", "1", {}, {}, {}, {})
    c = make_top()
    v = qv.RandomVariable("x", tech, values=[1, 2])
    with pytest.raises(RuntimeError, match="Missing parametric data in technology."):
        qv.s_matrix(c, FREQ, v, random_samples=-1, show_progress=False)
    assert tech.parametric_kwargs == {}

