"""Lumped models written in Python: port maps, the MNA stamp run, the runner, copies,
comparison, text forms and stored forms."""
import copy
import json
import subprocess
import sys

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext

TECHNOLOGY = ext.basic_technology()


def conductance_stamp(frequencies, g):
    n = len(frequencies)
    return ext.MNAMatrix(frequencies, {("a", "a"): [g] * n, ("b", "b"): [g] * n, ("a", "b"): [-g] * n,
                                       ("b", "a"): [-g] * n})


class SeriesLumpedModel(ext.LumpedModel):
    def __init__(self, g=0.01, runner=None, **kwargs):
        super().__init__(g=g, **kwargs)
        self.g = g
        self.runner = runner

    def start_mna(self, component, frequencies, **kwargs):
        stamp = conductance_stamp(list(frequencies), self.g)
        if self.runner is None:
            return stamp
        return self.runner(stamp)


class Runner:
    def __init__(self, stamp, statuses):
        self.mna_matrix = stamp
        self.statuses = list(statuses)

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


PORTS = {"P1": ("a", 50), "P2": ("b", 50)}


def component_with(model):
    c = ext.Component("C", technology=TECHNOLOGY)
    c.add_model(model)
    return c


def test_series_conductance_through_component_and_model():
    m = SeriesLumpedModel(g=0.013, port_map=PORTS)
    c = component_with(m)
    for s in [m.s_matrix(c, [1e9, 2e9], show_progress=False), c.s_matrix([1e9, 2e9], show_progress=False)]:
        assert s["P1@0", "P1@0"] == pytest.approx([1 / 2.3] * 2)
        assert s["P1@0", "P2@0"] == pytest.approx([1.3 / 2.3] * 2)
        assert list(s.ports) == ["P1", "P2"]


def test_runner_protocol():
    m = SeriesLumpedModel(port_map=PORTS, runner=lambda stamp: Runner(stamp, [{"message": "running", "progress": 5},
                                                                              {"message": "success", "progress": 100}]))
    c = component_with(m)
    run = m.start(c, [1e9])
    assert type(run).__name__ == "LumpedModelRunner"
    assert run.status == {"message": "running", "progress": 5}
    assert isinstance(run.mna_matrix, ext.MNAMatrix)
    s = run.s_matrix
    assert s is run.s_matrix and run.status == {"message": "success", "progress": 100.0}
    assert m.s_matrix(c, [1e9], show_progress=False)["P2@0", "P2@0"] == pytest.approx(1 / 2)
    direct = SeriesLumpedModel(port_map=PORTS).start(c, [1e9])
    assert direct.status == {"message": "success", "progress": 100.0}
    none = SeriesLumpedModel(port_map=PORTS, runner=lambda stamp: Runner(None, [{"message": "success", "progress": 0}]))
    assert none.start(c, [1e9]).s_matrix is None


@pytest.mark.parametrize(
    "status, message",
    [({"message": "error", "progress": 0, "error": "bad"}, "LumpedModel run resulted in error: bad"),
     ({"message": "error", "progress": 0}, "LumpedModel run resulted in error."),
     ({"message": "done", "progress": 0},
      "LumpedModel status 'message' must be one of 'success', 'error', or 'running' (found 'done')."),
     ({"message": "success"}, "LumpedModel status dictionary must contain keys 'message' and 'progress'.")],
)
def test_run_failures(status, message):
    m = SeriesLumpedModel(port_map=PORTS, runner=lambda stamp: Runner(stamp, [status]))
    with pytest.raises(RuntimeError) as info:
        m.s_matrix(component_with(m), [1e9], show_progress=False)
    assert str(info.value) == message


def test_argument_and_state_checks():
    m = SeriesLumpedModel()
    c = component_with(m)
    with pytest.raises(RuntimeError, match=r"LumpedModel.start\(\) requires a non-empty port_map."):
        m.start(c, [1e9])
    with pytest.raises(RuntimeError, match="LumpedModel port_map is empty. Must specify terminal-to-port mapping."):
        m.s_matrix(c, [1e9])
    with pytest.raises(RuntimeError, match="Argument 'frequencies' cannot be empty."):
        m.s_matrix(3, [])
    with pytest.raises(TypeError, match="'component' must be a Component instance."):
        m.start(3, [1.0])
    with pytest.raises(NotImplementedError, match="Classes derived from LumpedModel must implement a 'start_mna' method."):
        ext.LumpedModel().start_mna(c, [1.0])
    with pytest.raises(RuntimeError, match="takes no positional arguments"):
        ext.LumpedModel(1)
    m.port_map = {"P1": ("x", 50)}
    with pytest.raises(RuntimeError, match="Port 'P1' references signal terminal 'x' which does not exist"):
        m.s_matrix(c, [1e9])

    class Raising(SeriesLumpedModel):
        def start_mna(self, component, frequencies, **kwargs):
            raise ValueError("from start_mna")

    r = Raising(port_map=PORTS)
    with pytest.raises(ValueError, match="from start_mna"):
        r.s_matrix(component_with(r), [1e9])


@pytest.mark.parametrize(
    "value, message",
    [(3, "'port_map' must be a dict."), ({1: ("a", 50)}, "'port_map' keys must be strings (port names)."),
     ({"P": ["a", 50]}, "'port_map' values must be tuples of"), ({"P": (1, 50)}, "'port_map' signal terminal must be a string."),
     ({"P": ("a", None, 50)}, "Differential port_map entries must use a non-empty reference terminal string."),
     ({"P": ("a", 3, 50)}, "'port_map' reference terminal must be a string or None."),
     ({"P": ("a", "50")}, "'port_map' impedance must be a number (float or complex).")],
)
def test_port_map_errors_keep_the_old_map(value, message):
    m = SeriesLumpedModel(port_map=PORTS)
    with pytest.raises(TypeError) as info:
        m.port_map = value
    assert str(info.value).startswith(message)
    assert m.port_map == {"P1": ("a", 50.0), "P2": ("b", 50.0)}


def test_port_map_forms():
    m = SeriesLumpedModel(port_map={"A": ("a", 50), "B": ("b", "r", 25 + 5j), "C": ("c", "", 50 + 0j)})
    assert m.port_map == {"A": ("a", 50.0), "B": ("b", "r", 25 + 5j), "C": ("c", "", 50.0)}
    assert type(m.port_map["A"][1]) is float
    del m.port_map
    assert m.port_map is None
    assert "port_map" not in m.parametric_kwargs


def test_names_copies_update_and_comparison():
    m = SeriesLumpedModel(g=0.5, port_map=PORTS)
    assert repr(m) == "SeriesLumpedModel(g=0.5, port_map={'P1': ('a', 50.0), 'P2': ('b', 50.0)})"
    assert str(m) == "SeriesLumpedModel"
    c = component_with(m)
    assert list(c.models) == ["Series"]
    for other in (copy.copy(m), copy.deepcopy(m)):
        assert other is not m and other == m and other.port_map == m.port_map
    assert m != SeriesLumpedModel(g=0.25, port_map=PORTS)
    assert m.update(g=0.25) is m and m.g == 0.25 and m.port_map == {"P1": ("a", 50.0), "P2": ("b", 50.0)}

    class Bare(ext.LumpedModel):
        def __init__(self):
            pass

    b = Bare()
    assert repr(b) == "Bare(<uninitialized>)" and (b == b) is False
    for name in ["port_map", "properties", "_id", "time_stepper"]:
        with pytest.raises(RuntimeError, match=f"LumpedModel instance is not initialized in '{name}'."):
            getattr(b, name)
    with pytest.raises(RuntimeError, match="LumpedModel instance is not initialized in 'start'."):
        b.start(c, [1.0])


@pytest.mark.parametrize("use_json", [True, False])
def test_stored_forms_keep_the_port_map(use_json, tmp_path):
    ext.register_model_class(SeriesLumpedModel)
    m = SeriesLumpedModel(g=0.5, port_map={"A": ("a", 50), "B": ("b", "r", 25 + 5j)})
    back = ext._import(byte_repr=ext._export(m, use_json=use_json)[1], use_json=use_json)[0][0]
    assert type(back) is SeriesLumpedModel and back == m and back.port_map == m.port_map
    qv.write_qlf(tmp_path / "m.qlf", m)
    loaded = qv.load_full_qlf(tmp_path / "m.qlf")[0]
    assert loaded == m and loaded.port_map == m.port_map
    if use_json:
        body = json.loads(ext._export(m, use_json=True)[1])["data"][m._id]
        assert body["base_class"] == "LumpedModel"
        assert body["port_map"]["A"] == {"signal_terminal": "a", "reference_terminal": None, "impedance": [50.0, 0.0]}


def test_progress_output_of_a_stamp_run():
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(
        """
        import quarvane.extension as ext
        class R:
            def __init__(self):
                self.n = 0
                self.mna_matrix = ext.MNAMatrix([1.0], {("a", "a"): [0.02]})
            @property
            def status(self):
                self.n += 1
                return {"message": "running", "progress": 150} if self.n == 1 else {"message": "success", "progress": 100}
        class M(ext.LumpedModel):
            def start_mna(self, component, frequencies, **kwargs):
                return R()
        m = M(port_map={"P": ("a", 50)})
        c = ext.Component("C", technology=ext.basic_technology())
        s = m.s_matrix(c, [1.0])
        print(round(s["P@0", "P@0"][0].real, 12))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True).stdout
    assert out == b"Starting...\rProgress: 100% \\\rProgress: 100% \n0.0\n"


def test_repr_shows_the_arguments_as_they_were_when_a_value_rewrites_them():
    # A value's __repr__ that rewrites the recorded arguments must not send the walk over a
    # dictionary that changes under it (a crash or a mix of old and new entries); run apart.
    code = """
import quarvane.extension as ext

class Model(ext.LumpedModel):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

class Rewriting:
    def __repr__(self):
        model.parametric_kwargs.clear()
        for i in range(100):
            model.parametric_kwargs[f"k{i}"] = object()
        return "rewriting"

model = Model(a=Rewriting(), b=1.5)
print(repr(model))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Model(a=rewriting, b=1.5)"
