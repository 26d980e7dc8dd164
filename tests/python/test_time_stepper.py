import copy
import gc
import json
import subprocess
import sys
import textwrap
import warnings
import weakref

import numpy as np
import pytest

import quarvane
import quarvane.extension as ext

TECHNOLOGY = ext.basic_technology()


class Gain(ext.TimeStepper):
    """Multiplies each input by k; records the calls it receives."""

    def __init__(self, k=1, **kwargs):
        super().__init__(k=k, **kwargs)
        self.k = k
        self.calls = []
        self.setups = []

    keys = ("A", "B")

    def setup_state(self, **kwargs):
        self.setups.append(kwargs)

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        self.calls.append((time_index, update_state, shutdown))
        outputs[:] = inputs * self.k


class Statuses:
    def __init__(self, *statuses):
        self.statuses = list(statuses)

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class Polled(ext.TimeStepper):
    keys = ()

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.run = None

    def setup_state(self, **kwargs):
        return self.run


@pytest.fixture
def registry():
    saved = dict(ext._time_stepper_registry)
    yield ext._time_stepper_registry
    ext._time_stepper_registry.clear()
    ext._time_stepper_registry.update(saved)


def component():
    return ext.Component("C", technology=TECHNOLOGY)


# ----- construction, text forms, update

def test_construction_records_keyword_arguments_only():
    assert repr(ext.TimeStepper(a=1, b="x")) == "TimeStepper(a=1, b='x')"
    assert str(ext.TimeStepper()) == "TimeStepper"

    class Bare(ext.TimeStepper):
        pass

    assert repr(Bare()) == "Bare()" and Bare().parametric_function == "__init__"
    with pytest.raises(RuntimeError, match=r"^'TimeStepper.__init__\(\)' takes no positional arguments"):
        ext.TimeStepper(1)
    with pytest.raises(NotImplementedError, match="^Classes derived from TimeStepper must implement a "):
        ext.TimeStepper().step_single(None, None, 0, True, False)
    assert ext.TimeStepper().reset() is None


@pytest.mark.parametrize("shown, error, message", [
    (5, RuntimeError, "^Invalid value repr.$"),
    (None, RuntimeError, "^Invalid value repr.$"),
    (ValueError("no repr"), ValueError, "^no repr$"),
])
def test_repr_of_a_value_that_shows_badly(shown, error, message):
    class Odd:
        def __repr__(self):
            if isinstance(shown, Exception):
                raise shown
            return shown

    stepper = ext.TimeStepper(a=1, odd=Odd())
    with pytest.raises(error, match=message):
        repr(stepper)
    # The models answer the same way.
    with pytest.raises(error, match=message):
        repr(ext.Model(odd=Odd()))


def test_update_reruns_init_on_the_same_object():
    s = Gain(k=1, j=3)
    identifier = s._id
    assert s.update(k=2) is s
    assert s.parametric_kwargs == {"k": 2, "j": 3} and s.k == 2 and s._id == identifier
    assert repr(s) == "Gain(k=2, j=3)"


def test_subclass_that_skips_the_base_initialiser_is_refused_in_order():
    class Lazy(ext.TimeStepper):
        def __init__(self):
            pass

    lazy = Lazy()
    for call in (lambda: lazy.step(steps=1, time_step=1.0), lambda: lazy.update(), lambda: lazy.parametric_kwargs,
                 lambda: lazy == Gain()):
        with pytest.raises(RuntimeError, match="not initialized"):
            call()


# ----- setup

def test_setup_passes_its_arguments_and_returns_the_stepper(capfd):
    s = Gain()
    c = component()
    assert s.setup(c, 1e-12, carrier_frequency=2e14, show_progress=True, extra=5, time_step=9.0) is s
    assert s.setups == [{"component": c, "time_step": 1e-12, "carrier_frequency": 2e14, "show_progress": True,
                         "extra": 5}]
    assert capfd.readouterr().out == ""
    s.setup(component=c, time_step=2e-12)
    assert s.setups[-1]["time_step"] == 2e-12 and s.setups[-1]["carrier_frequency"] == 0.0


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, RuntimeError, "^Missing required argument 'time_step'.$"),
    (("c",), {}, RuntimeError, "^Missing required argument 'time_step'.$"),
    ((None, 0.0), {}, ValueError, "^'time_step' must be positive.$"),
    ((), {"time_step": 1.0}, RuntimeError, "^Missing required argument 'component'.$"),
    (("c",), {"carrier_frequency": -1}, ValueError, "^'carrier_frequency' cannot be negative.$"),
    ((5, 1.0), {}, TypeError, "^Argument 'component' must be a Component instance.$"),
])
def test_setup_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        Gain().setup(*args, **kwargs)


def test_setup_polls_a_run_until_it_succeeds(capfd):
    s = Polled()
    s.run = Statuses({"message": "running", "progress": 250}, {"message": "running", "progress": -3},
                     {"message": "running", "progress": 42.9}, {"message": "success", "progress": 100})
    s.setup(component(), 1.0)
    assert capfd.readouterr().out == "Progress: 100% /\rProgress: 0% |\rProgress: 42% \\\rProgress: 100% \n"
    s.run = Statuses({"message": "success", "progress": 100})
    s.setup(component(), 1.0, show_progress=False)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("status, message", [
    ({"message": "done", "progress": 1}, r"^Time stepper status 'message' must be one of 'success', 'error', or "
                                         r"'running' \(found 'done'\).$"),
    ({"message": "error", "progress": 1, "error": "boom"}, "^Time stepper setup resulted in error: boom$"),
    ({"message": "error", "progress": 1}, r"^Time stepper setup resulted in error\.$"),
])
def test_setup_run_errors(capfd, status, message):
    s = Polled()
    s.run = Statuses(status)
    with pytest.raises(RuntimeError, match=message):
        s.setup(component(), 1.0)
    assert capfd.readouterr().out == "Progress: error\n"


def test_setup_status_must_be_well_formed():
    s = Polled()
    s.run = Statuses([1])
    with pytest.raises(TypeError, match="^Model status must be a dictionary.$"):
        s.setup(component(), 1.0)


# ----- the stepping loop

def test_step_routes_keys_and_passes_the_step_flags(capfd):
    s = Gain(k=2)
    with pytest.warns(RuntimeWarning, match=r"^Input keys not in 'keys' are being ignored: \[C\]$"):
        out = s.step(ext.TimeSeries({"A": [1, 2, 3], "C": [7, 7, 7]}, 1e-12, 10))
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 0/3\rProgress: 3/3\n"
    assert out._raw_data[0] == ["A", "B"] and out.time_index == 10 and out.time_step == 1e-12
    assert out["A"].tolist() == [2, 4, 6] and out["B"].tolist() == [0, 0, 0]
    assert s.calls == [(10, True, False), (11, True, False), (12, True, True)]


def test_step_without_inputs():
    s = Gain()
    out = s.step(steps=0, time_step=1.0, show_progress=False)
    assert s.calls == [] and len(out) == 1 and out._raw_data[0] == ["A", "B"]
    with pytest.raises(ValueError, match="^The duration of the time step must be positive.$"):
        s.step(steps=2)
    with pytest.raises(ValueError, match="^The number of time steps cannot be negative.$"):
        s.step(steps=-1)
    with pytest.raises(TypeError, match="^Argument 'inputs' must be a TimeSeries instance.$"):
        s.step({"A": [1]})
    assert len(s.step(ext.TimeSeries({"A": [1]}, 1.0), steps=-5, show_progress=False)) == 1


@pytest.mark.parametrize("keys, error, message", [
    (["A"], TypeError, "^'keys' must return a tuple.$"),
    (("A", 1), TypeError, "^Keys must be strings.$"),
])
def test_step_key_errors(capfd, keys, error, message):
    s = Gain()
    s.keys = keys
    with pytest.raises(error, match=message):
        s.step(ext.TimeSeries({"A": [1]}, 1.0))
    assert capfd.readouterr().out == "Starting\u2026\r"


def test_empty_and_repeated_keys():
    s = Gain()
    s.keys = ()
    with pytest.warns(RuntimeWarning, match=r"ignored: \[A\]"):
        assert s.step(ext.TimeSeries({"A": [1, 2]}, 1.0), show_progress=False)._raw_data[0] == []

    seen = []

    class Twice(ext.TimeStepper):
        keys = ("A", "A")

        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            seen.append(inputs.tolist())
            outputs[:] = [10, 20]

    out = Twice().step(ext.TimeSeries({"A": [1]}, 1.0), show_progress=False)
    assert seen == [[0, 1]] and out["A"].tolist() == [20]


def test_returned_arrays_warn_once_and_are_ignored():
    class Returns(ext.TimeStepper):
        keys = ("A",)

        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            return inputs * 2

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = Returns().step(ext.TimeSeries({"A": [1, 2, 3]}, 1.0), show_progress=False)
    assert len(caught) == 1 and "'step_single' returned an array" in str(caught[0].message)
    assert out["A"].tolist() == [0, 0, 0]

    class ReturnsList(Returns):
        def step_single(self, inputs, outputs, *args):
            return [1]

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ReturnsList().step(ext.TimeSeries({"A": [1]}, 1.0), show_progress=False)


def test_arrays_changed_by_step_single_are_refused():
    class Resizes(ext.TimeStepper):
        keys = ("A", "B")

        def step_single(self, inputs, outputs, *args):
            outputs.dtype = np.float64

    with pytest.raises(RuntimeError, match="must not change the shape or type of its arrays"):
        Resizes().step(ext.TimeSeries({"A": [1, 2]}, 1.0), show_progress=False)


def test_exceptions_from_step_single_end_the_run(capfd):
    class Fails(ext.TimeStepper):
        keys = ("A",)

        def step_single(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Fails().step(ext.TimeSeries({"A": [1, 2]}, 1.0))
    assert "Progress: 2/2" not in capfd.readouterr().out


# ----- equality, copies, collection

def test_equality_compares_class_names_and_recipes():
    a, b = Gain(k=1), Gain(k=1)
    b.step(ext.TimeSeries({"A": [1]}, 1.0), show_progress=False)
    assert a == b and not a != b
    assert a != Gain(k=2)

    class Other(Gain):
        pass

    assert Other(k=1) != a
    assert (a == 3) is False
    with pytest.raises(TypeError):
        hash(a)


def test_python_copies_rebuild_from_the_recipe():
    s = Gain(k=[1, 2])
    shallow, deep = copy.copy(s), copy.deepcopy(s)
    assert shallow == s == deep and shallow is not s and shallow._id != s._id
    assert shallow.k is s.k and deep.k is not s.k and deep.k == s.k
    with pytest.raises(TypeError, match="^Deepcopy memo must be a dictionary.$"):
        s.__deepcopy__(5)


def test_steppers_are_collected():
    s = Gain()
    s.me = s  # a Python-level cycle on top of the one with the core stepper
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None
    t = Gain()
    ref = weakref.ref(t)
    del t
    gc.collect()
    assert ref() is None


# ----- models and components

class Holder(ext.Model):
    def start(self, component, frequencies, **kwargs):
        raise AssertionError("not used")


def test_component_setup_through_the_active_model(restore_config):
    m = Holder()
    c = component()
    with pytest.raises(RuntimeError, match="^No active model found in component 'C'.$"):
        c.setup_time_stepper(1e-13)
    c.add_model(m, set_active="optical")
    with pytest.raises(RuntimeError, match="^No default time stepper provided.$"):
        c.setup_time_stepper(1e-13)
    base = Gain(k=3)
    m.time_stepper = base
    prepared = c.setup_time_stepper(1e-13, time_stepper_kwargs={"extra": 1}, show_progress=False)
    assert prepared is not base and prepared == base and base.setups == []
    assert prepared.setups == [{"component": c, "time_step": 1e-13, "carrier_frequency": 0.0,
                                "show_progress": False, "extra": 1}]
    # 1 / 1e-12 is below 6 THz: an electrical request, and the component has no electrical model.
    with pytest.raises(RuntimeError, match="^No active electrical model found in component 'C'.$"):
        c.setup_time_stepper(1e-12)
    assert c.setup_time_stepper(1e-12, carrier_frequency=2e14, show_progress=False) == base
    m.time_stepper = None
    quarvane.config.default_time_steppers = {"*": Gain(k=7), "Holder": 5}
    assert m.setup_time_stepper(c, 1e-13).parametric_kwargs == {"k": 7}
    quarvane.config.default_time_steppers = {"*": Gain(k=7), "Holder": Gain(k=8)}
    assert m.setup_time_stepper(c, 1e-13).parametric_kwargs == {"k": 8}
    with pytest.raises(TypeError, match="^'component' must be a Component instance.$"):
        m.setup_time_stepper("c", 1e-13)


def test_core_copy_checks_what_copy_returns():
    class Broken(Gain):
        def __copy__(self):
            return None

    m = Holder()
    m.time_stepper = Broken()
    with pytest.raises(TypeError, match=r"^Method '__copy__' from time-stepper did not return a 'TimeStepper' "
                                        r"subclass.$"):
        m.setup_time_stepper(component(), 1e-13)


def test_model_copies_carry_their_stepper():
    m = Holder()
    m.time_stepper = Gain(k=[4])
    for c in (copy.copy(m), copy.deepcopy(m)):
        assert c.time_stepper == m.time_stepper and c.time_stepper is not m.time_stepper


# ----- registry and stored forms

def test_registration(registry):
    class First(ext.TimeStepper):
        pass

    class Third(ext.TimeStepper):
        pass

    with pytest.raises(TypeError):
        ext.register_time_stepper_class(First, 5, Third)
    assert registry.get("First") is First and "Third" not in registry
    with pytest.raises(TypeError, match="^Argument 1 is not a subclass of 'TimeStepper'.$"):
        ext.register_time_stepper_class(Third, dict)
    assert registry["Third"] is Third
    assert ext.register_time_stepper_class() is None


class MyStepper(ext.TimeStepper):
    keys = ("A",)

    def __init__(self, k=0):
        super().__init__(k=k)


def test_json_form_and_loading_through_the_registry(registry):
    s = MyStepper(k=0.5)
    _, data = ext._export(s, use_json=True)
    (entry,) = [v for v in json.loads(data)["data"].values() if v.get("type") == 31]
    assert entry["name"] == "MyStepper" and entry["type"] == 31 and entry["type_version"] == "0.0"
    assert entry["properties"] is None and entry["parametric_data"]["function"] == "__init__"
    assert entry["parametric_data"]["kwargs"][0][0] == "k"
    registry.pop("MyStepper", None)
    with pytest.raises(RuntimeError, match="TimeStepper class 'MyStepper' not found in register: use the "
                                           "'register_time_stepper_class' function"):
        ext._import(byte_repr=data, use_json=True)
    ext.register_time_stepper_class(MyStepper)
    (back,) = ext._import(byte_repr=data, use_json=True)[0]
    assert type(back) is MyStepper and back == s and back._id != s._id


def test_registry_entries_that_do_not_make_steppers(registry):
    _, data = ext._export(MyStepper(k=1), use_json=True)
    registry["MyStepper"] = lambda **kwargs: 5
    with pytest.raises(RuntimeError, match="^Object created by 'MyStepper' must be an instance of 'TimeStepper'.$"):
        ext._import(byte_repr=data, use_json=True)



class MyModel(ext.Model):
    def __init__(self, k=0):
        super().__init__(k=k)


@pytest.mark.parametrize("made, registry_name", [(MyStepper, "_time_stepper_registry"), (MyModel, "_model_registry")])
@pytest.mark.parametrize("road", ["json", "binary", "qlf"])
def test_a_class_refusing_its_stored_keywords_raises_its_own_error(tmp_path, made, registry_name, road):
    registry = getattr(ext, registry_name)
    saved = registry.get(made.__name__)

    class Refused(LookupError):
        pass

    def refuses(**kwargs):
        raise Refused("no such k")

    original = made(k=1)
    if road == "qlf":
        path = tmp_path / "o.qlf"
        ext.write_qlf(path, original)
        load = lambda: ext.load_full_qlf(path)
    else:
        _, data = ext._export(original, use_json=road == "json")
        load = lambda: ext._import(byte_repr=data, use_json=road == "json")
    try:
        registry[made.__name__] = refuses
        # Unchanged: neither wrapped as a damaged file nor replaced by the rebuild's own text.
        with pytest.raises(Refused, match="^no such k$"):
            load()
        registry[made.__name__] = made
        (back,) = load() if road == "qlf" else load()[0]
        assert type(back) is made
    finally:
        if saved is None:
            registry.pop(made.__name__, None)
        else:
            registry[made.__name__] = saved


# Dropping the module's reference to the registry must not free it: run where a crash shows.
REBOUND_REGISTRY = textwrap.dedent("""
    import gc
    import quarvane.extension as ext

    class Stepper(ext.TimeStepper):
        def __init__(self, k=0):
            super().__init__(k=k)

    class Impostor(ext.TimeStepper):
        pass

    _, data = ext._export(Stepper(k=1), use_json=True)
    ext._time_stepper_registry = None
    gc.collect()
    ext.register_time_stepper_class(Stepper)
    print(type(ext._import(byte_repr=data, use_json=True)[0][0]).__name__)
    ext._time_stepper_registry = {"Stepper": Impostor}
    print(type(ext._import(byte_repr=data, use_json=True)[0][0]).__name__)
    print(ext._time_stepper_registry["Stepper"].__name__)
""")


def test_rebinding_the_registry_attribute_changes_nothing():
    out = subprocess.run([sys.executable, "-c", REBOUND_REGISTRY], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["Stepper", "Stepper", "Impostor"]


def test_native_file_round_trip_keeps_properties(tmp_path, registry):
    ext.register_time_stepper_class(MyStepper)
    s = MyStepper(k=[1, 2])
    s.properties = ext.Properties()
    ext.write_qlf(tmp_path / "s.qlf", s, ext.TimeSeries({"A": [1, 2]}, 1.0))
    back, series = ext.load_full_qlf(tmp_path / "s.qlf")
    assert type(back) is MyStepper and back == s and back.parametric_kwargs == {"k": [1, 2]}
    assert series == ext.TimeSeries({"A": [1, 2]}, 1.0)
    with pytest.raises(RuntimeError):
        ext.write_qlf(tmp_path / "t.qlf", ext.TimeSeries({}, 1.0))


def test_stored_components_keep_their_models_steppers(tmp_path, registry):
    class Kept(ext.Model):
        def __init__(self, a=1):
            super().__init__(a=a)

        def start(self, component, frequencies, **kwargs):
            raise AssertionError("not used")

    ext.register_time_stepper_class(MyStepper)
    ext.register_model_class(Kept)
    m = Kept()
    m.time_stepper = MyStepper(k=3)
    c = component()
    c.add_model(m, "K")
    _, data = ext._export(c, use_json=True)
    (from_json,), _ = ext._import(byte_repr=data, use_json=True)
    ext.write_qlf(tmp_path / "c.qlf", c)
    from_file = ext.load_qlf(tmp_path / "c.qlf")["components"][0]
    for loaded in (from_json, from_file):
        stepper = loaded.models["K"].time_stepper
        assert type(stepper) is MyStepper and stepper == m.time_stepper
    with pytest.raises(TypeError, match="^'kwargs' must be a dictionary.$"):
        c.setup_time_stepper(1e-13, time_stepper_kwargs=[1])


def test_an_interrupt_ends_a_polled_setup():
    import signal

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    s = Polled()
    s.run = Statuses({"message": "running", "progress": 1})  # never finishes by itself
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            s.setup(component(), 1.0, show_progress=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("length, prefix", [(127, b"\x7f"), (128, b"\x80\x00")])
def test_class_name_length_in_the_native_body(tmp_path, length, prefix):
    name = "S" * length
    cls = type(name, (ext.TimeStepper,), {})
    ext.write_qlf(tmp_path / "s.qlf", cls())
    data = (tmp_path / "s.qlf").read_bytes()
    assert data.count(name.encode()) == 1
    assert prefix + name.encode() + b"\x01" in data  # length, name, then the recipe flag
