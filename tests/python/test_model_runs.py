"""Python models: the start-and-poll road with its progress output, run errors, cost estimates,
updates, registration and Component.s_matrix through the active model."""
import subprocess
import sys
import textwrap

import pytest

from quarvane import extension as ext


TECHNOLOGY = ext.basic_technology()


def component(name="C"):
    return ext.Component(name, technology=TECHNOLOGY)


class Runner:
    def __init__(self, statuses, result=None):
        self.statuses = list(statuses)
        self.result = result

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]

    @property
    def s_matrix(self):
        return self.result


class ScriptedModel(ext.Model):
    """A model whose start returns whatever the test put in `answer`."""

    def __init__(self, tag=0):
        super().__init__(tag=tag)
        self.answer = None
        self.calls = []

    def start(self, component, frequencies, **kwargs):
        self.calls.append((component, list(frequencies), kwargs))
        return self.answer() if callable(self.answer) else self.answer


def component_with(model, **kwargs):
    c = component()
    c.add_model(model, **kwargs)
    return c


def result_for(frequencies):
    return ext.SMatrix(frequencies, {("P0@0", "P1@0"): [0.5] * len(frequencies)})


def test_start_returning_an_s_matrix_gives_that_very_object():
    m = ScriptedModel()
    s = result_for([1e14])
    m.answer = s
    c = component_with(m)
    assert m.s_matrix(c, [1e14], show_progress=False) is s
    assert c.s_matrix([1e14], show_progress=False) is s
    component, frequencies, kwargs = m.calls[0]
    assert component is c and frequencies == [1e14] and kwargs == {}
    assert c.s_matrix([1e14], show_progress=False, model_kwargs={"x": 1}) is s
    assert m.calls[-1][2] == {"x": 1}


def test_runner_is_polled_until_success():
    m = ScriptedModel()
    s = result_for([2e14])
    m.answer = lambda: Runner([{"message": "running", "progress": 10}] * 2 + [{"message": "success", "progress": 100}], s)
    assert m.s_matrix(component_with(m), [2e14], show_progress=False) is s


@pytest.mark.parametrize(
    "status, message",
    [
        ({"message": "error", "progress": 0, "error": "boom"}, "Model run resulted in error: boom"),
        ({"message": "error", "progress": 0}, "Model run resulted in error."),
        ({"message": "error", "progress": 0, "tasks": {"t1": {"error": "x"}, "t2": {}}},
         "Model run resulted in error: \nError from task t1: x"),
        ({"message": "Success", "progress": 0},
         "Model status 'message' must be one of 'success', 'error', or 'running' (found 'Success')."),
        ({"message": "success"}, "Model status dictionary must contain keys 'message' and 'progress'."),
        ({"message": 3, "progress": 0}, "Model status 'message' must be one of 'success', 'error', or 'running'."),
    ],
)
def test_run_errors(status, message):
    m = ScriptedModel()
    m.answer = lambda: Runner([status])
    with pytest.raises(RuntimeError) as info:
        m.s_matrix(component_with(m), [2e14], show_progress=False)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "runner, error, message",
    [
        (Runner([[1, 2]]), TypeError, "Model status must be a dictionary."),
        (Runner([{"message": "running", "progress": "x"}]), TypeError,
         "Model status 'progress' must be a number in the range 0-100."),
        (Runner([{"message": "success", "progress": 100}], result=3), TypeError,
         "Attribute 's_matrix' from model result is not an SMatrix instance."),
    ],
)
def test_bad_runners(runner, error, message):
    m = ScriptedModel()
    m.answer = runner
    with pytest.raises(error, match=message):
        m.s_matrix(component_with(m), [2e14], show_progress=False)


def test_argument_checks():
    m = ScriptedModel()
    c = component_with(m)
    with pytest.raises(RuntimeError, match="Argument 'frequencies' cannot be empty."):
        m.s_matrix(5, [])
    with pytest.raises(TypeError, match="'component' must be a Component instance."):
        m.s_matrix(5, [1.0])
    with pytest.raises(TypeError, match="Extra arguments must be passed as a keyword arguments dict."):
        m.s_matrix(c, [1.0], model_kwargs=type("D", (dict,), {})())
    for bad in [None, {1: 2}, type("D", (dict,), {})()]:
        with pytest.raises(TypeError, match="Extra arguments must be passed as a keyword arguments dict with string keys."):
            c.s_matrix([1.0], model_kwargs=bad)
    with pytest.raises(RuntimeError, match="Argument 'frequencies' cannot be empty."):
        c.s_matrix([])
    with pytest.raises(RuntimeError, match=r"Expected real values. 'frequencies\[0\]' is complex."):
        c.s_matrix([1j])


def test_active_model_by_frequency_range():
    optical = ScriptedModel()
    optical.answer = result_for([2e14])
    c = component_with(optical, set_active="optical")
    assert c.s_matrix([2e14, 3e14], show_progress=False) is optical.answer
    with pytest.raises(RuntimeError, match="No active electrical model found in component 'C'."):
        c.s_matrix([1e9, 2e14], show_progress=False)
    with pytest.raises(RuntimeError, match="^No active model found in component 'E'.$"):
        component("E").s_matrix([2e14])


def test_exceptions_from_start_propagate():
    m = ScriptedModel()

    def fail():
        raise ValueError("inside start")

    m.answer = fail
    with pytest.raises(ValueError, match="inside start"):
        component_with(m).s_matrix([1.0], show_progress=False)


def test_progress_output_goes_to_the_process_stdout():
    code = textwrap.dedent(
        """
        import quarvane.extension as ext
        class R:
            def __init__(self):
                self.n = 0
                self.s_matrix = ext.SMatrix([1.0], {})
            @property
            def status(self):
                self.n += 1
                if self.n <= 3:
                    return {"message": "running", "progress": [12.7, 250, -3][self.n - 1]}
                return {"message": "success", "progress": 100}
        class M(ext.Model):
            def start(self, component, frequencies, **kwargs):
                return R()
        c = ext.Component("C", technology=ext.basic_technology())
        c.add_model(M())
        c.s_matrix([1.0])
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True).stdout
    assert out == ("Starting\u2026\rProgress: 12% \\\rProgress: 100% |\rProgress: 0% /\rProgress: 100% \n").encode()


def test_estimate_cost_sums_task_costs():
    m = ScriptedModel()
    tasks = {"a": {"estimated_cost": 2}, "b": {"estimated_cost": 0.5}, "c": 7}
    m.answer = lambda: Runner([{"message": "running", "progress": 0}, {"message": "success", "progress": 0, "tasks": tasks}])
    assert m.estimate_cost("component", [1.0]) == 2.5
    assert m.calls[-1][2] == {"cost_estimation": True}
    m.answer = result_for([1.0])
    assert m.estimate_cost(None, [1.0], cost_estimation=False) == 0.0
    assert m.calls[-1][2] == {"cost_estimation": True}


def test_update_reruns_init_with_merged_arguments():
    class Ring(ext.Model):
        def __init__(self, x=0, y=0):
            super().__init__(x=x, y=y)
            self.sum = x + y

    r = Ring(x=1, y=3)
    assert r.update(x=2) is r
    assert r.parametric_kwargs == {"x": 2, "y": 3} and r.sum == 5


class NotInitialized(ext.Model):
    def __init__(self):
        pass

    def start(self, component, frequencies, **kwargs):
        return ext.SMatrix([1.0], {})


@pytest.mark.parametrize("name", ["s_matrix", "update", "time_stepper"])
def test_uninitialized_models_name_the_member(name):
    m = NotInitialized()
    calls = {"s_matrix": lambda: m.s_matrix(component(), [1.0]), "update": m.update,
             "time_stepper": lambda: m.time_stepper}
    with pytest.raises(RuntimeError, match=f"Model instance is not initialized in '{name}'."):
        calls[name]()
    assert m.estimate_cost(None, [1.0]) == 0.0


def test_time_stepper_attribute_without_steppers():
    m = ScriptedModel()
    with pytest.raises(RuntimeError, match="No default time stepper defined."):
        m.time_stepper
    with pytest.raises(TypeError, match="'time_stepper' must be an instance of the TimeStepper class or None."):
        m.time_stepper = 3
    m.time_stepper = None


def test_a_run_that_never_ends_answers_ctrl_c():
    code = textwrap.dedent(
        """
        import _thread, signal, threading
        import quarvane.extension as ext
        # A run started in the background may have inherited Ctrl-C ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        class Forever:
            status = {"message": "running", "progress": 1}
        class M(ext.Model):
            def start(self, component, frequencies, **kwargs):
                return Forever()
        c = ext.Component("C", technology=ext.basic_technology())
        c.add_model(M())
        threading.Timer(0.5, _thread.interrupt_main).start()
        try:
            c.s_matrix([1.0], show_progress=False)
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    # The run never ends by itself: a child that misses the interrupt runs into the timeout.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True, timeout=120).stdout
    assert out == b"interrupted\n"


def test_time_stepper_set_up_needs_a_stepper_and_an_active_model():
    m = ScriptedModel()
    c = component_with(m, set_active="optical")
    with pytest.raises(RuntimeError, match="^No default time stepper provided.$"):
        m.setup_time_stepper(c, 1e-15)
    with pytest.raises(TypeError, match="'component' must be a Component instance."):
        m.setup_time_stepper(3, 1e-15)
    with pytest.raises(RuntimeError, match="^No default time stepper provided.$"):
        c.setup_time_stepper(1e-14)  # a rate of 1e14 Hz: optical
    # Without a carrier the rate decides; with one, the carrier.
    for args in [(1e-12,), (1e-15, 1e9), (-1.0,)]:
        with pytest.raises(RuntimeError, match="No active electrical model found in component 'C'."):
            c.setup_time_stepper(*args)
    with pytest.raises(RuntimeError, match="^No default time stepper provided.$"):
        c.setup_time_stepper(1e-12, 2e14)
