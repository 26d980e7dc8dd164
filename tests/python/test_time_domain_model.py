import copy
import math

import numpy as np
import pytest

import quarvane.extension as ext


def matrix(delay=None):
    delays = {("P0", "P1"): delay} if delay else None
    return ext.PoleResidueMatrix([-1e11 + 2e11j], {("P0", "P1"): [5e10 - 2e10j, 0.1], ("P1", "P0"): [1e10, 0.2j]},
                                 delays=delays)


def reference(inputs, dt, p=-1e11 + 2e11j, r=5e10 - 2e10j, d=0.1):
    """The one-pole recursion for the P0 -> P1 element, written out."""
    z = p * dt
    a, b, c = np.exp(z), (np.exp(z) - z - 1) / (z * p), ((z - 1) * np.exp(z) + 1) / (z * p)
    x, previous, out = 0, 0, []
    for u in inputs:
        x = a * x + b * u + c * previous
        previous = u
        out.append(r * x + d * u)
    return np.array(out)


def test_step_single_follows_the_recursion_and_the_matrix_is_shared():
    m = matrix()
    model = ext.TimeDomainModel(m, 1e-12)
    assert model.pole_residue_matrix is m and model.keys == ("P0", "P1")
    assert str(model) == "Time-domain model with 1 poles and 2 ports"
    inputs = [0, 1, 0.5j, 0, -2]
    got = []
    for u in inputs:
        i, o = np.array([u, 0], complex), np.zeros(2, complex)
        assert model.step_single(i, o) is None
        got.append(o[1])
        assert o[0] == 0
    np.testing.assert_allclose(got, reference(inputs, 1e-12), rtol=1e-12, atol=1e-15)


def test_step_over_a_series_matches_stepping_sample_by_sample(capfd):
    model = ext.TimeDomainModel(matrix(2.5e-12), 1e-12)
    twin = model.copy()
    u = np.sin(np.arange(50) / 5.0) + 0.5j
    series = ext.TimeSeries({"P0": u, "P1": u[::-1]}, 1e-12, 7)
    out = model.step(series, show_progress=False)
    assert capfd.readouterr().out == ""
    assert out.time_index == 7 and out.time_step == 1e-12 and len(out) == 50
    o = np.zeros(2, complex)
    for t in range(50):
        twin._step_single_unchecked(np.array([u[t], u[::-1][t]]), o, t, True, False)
        assert out[7 + t] == {"P0": o[0], "P1": o[1]}
    assert model == twin
    # Three samples of delay: the first outputs of the delayed element are only its feedthrough-free zero.
    assert out["P1"][:3].tolist() == [0, 0, 0]


def test_step_without_inputs_and_progress_lines(capfd):
    model = ext.TimeDomainModel(matrix(), 1e-12)
    out = model.step(steps=3, time_step=1e-12)
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 0/3\rProgress: 3/3\n"
    assert out["P1"].tolist() == [0, 0, 0]
    assert len(model.step(steps=0, time_step=1e-12, show_progress=False)) == 1
    with pytest.raises(ValueError, match="^The number of time steps cannot be negative.$"):
        model.step(steps=-1, time_step=0)
    with pytest.raises(ValueError, match="^The duration of the time step must be positive.$"):
        model.step(steps=1)
    with pytest.raises(TypeError, match="^Argument 'inputs' must be a TimeSeries instance or None.$"):
        model.step([1, 2])
    assert len(model.step(ext.TimeSeries({"P0": [1]}, 1e-12), steps=-5, show_progress=False)) == 1
    with pytest.warns(RuntimeWarning, match=r"^Input keys not in 'keys' are being ignored: \[X\]$"):
        model.step(ext.TimeSeries({"X": [1], "P0": [1]}, 1e-12), show_progress=False)


def test_inputs_of_another_time_step_are_refused():
    # One pole p, residue r, and an input that rises from 0 to 1 over the first step and stays:
    # the recursion is exact for inputs linear between samples, and sample k is the closed-form
    # response r x(t) at t = (k + 1) dt, x' = p x + u.
    p, r, dt = -5e10, 1e10, 2e-12
    m = ext.PoleResidueMatrix([p], {("P0", "P1"): [r, 0]})
    model = ext.TimeDomainModel(m, dt)
    samples = 25
    out = model.step(ext.TimeSeries({"P0": np.ones(samples)}, dt), show_progress=False)
    t = dt * np.arange(1, samples + 1)
    ramp = np.exp(p * t) / dt * ((-dt / p - 1 / p**2) * np.exp(-p * dt) + 1 / p**2)
    closed = r * (ramp + (1 - np.exp(p * (t - dt))) / -p)
    np.testing.assert_allclose(out["P1"], closed, rtol=1e-9)
    message = r"^The time step of the inputs \(1e-12 s\) differs from the model's time step \(2e-12 s\)"
    for call in (lambda: model.step(ext.TimeSeries({"P0": np.ones(samples)}, 1e-12), show_progress=False),
                 lambda: model.step(steps=3, time_step=1e-12, show_progress=False)):
        with pytest.raises(ValueError, match=message):
            call()
    # Steps equal but for rounding are the model's own.
    assert len(model.step(steps=3, time_step=2e-12 * (1 + 1e-15), show_progress=False)) == 3


def test_zero_and_negative_time_steps():
    model = ext.TimeDomainModel(matrix(), 0)
    i, o = np.zeros(2, complex), np.zeros(2, complex)
    message = "^Time-stepping requires the attribute 'time_step' to be positive.$"
    with pytest.raises(TypeError, match=message):
        model.step_single(i, o)
    with pytest.raises(TypeError, match=message):
        model.step(steps=1, time_step=1.0)
    with pytest.raises(RuntimeError, match="^Time-stepping requires setting 'time_step' non zero.$"):
        model._step_single_unchecked(i, o, 0, True, False)
    with pytest.raises(ValueError, match="^Cannot have negative 'time_step'.$"):
        ext.TimeDomainModel(matrix(), -1e-12)
    with pytest.raises(ValueError, match="^Cannot have negative 'time_step'.$"):
        model.time_step = -1e-12
    assert model.time_step == 0
    model.time_step = 1e-12
    model.step_single(i, o)
    with pytest.raises(TypeError):
        model.time_step = "fast"
    with pytest.raises(TypeError, match="^Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance.$"):
        ext.TimeDomainModel(5, 1e-12)


def test_delay_storage_is_bounded():
    # A delay of 1e9 samples is refused, and the model keeps its time step.
    model = ext.TimeDomainModel(matrix(1e-3), 1e-9)
    with pytest.raises(RuntimeError, match="exceeds the limit"):
        model.time_step = 1e-12
    assert model.time_step == 1e-9
    with pytest.raises(RuntimeError, match="exceeds the limit"):
        ext.TimeDomainModel(matrix(1e-3), 1e-12)
    with pytest.raises(RuntimeError, match="finite"):
        model.time_step = math.nan


ARRAY_CASES = [
    (np.zeros(2, np.float64), None, TypeError, "^Input array must be complex \\(np.complex128\\)"),
    (np.zeros(2, np.float32), None, TypeError, "^Input array must be complex"),
    (np.zeros((2, 1), complex), None, ValueError, "^Input array must be 1-dimensional.$"),
    (np.zeros(3, complex), None, ValueError, "^Input array size \\(3\\) must match number of ports \\(2\\).$"),
    (np.zeros(4, complex)[::2], None, ValueError, "^Input array must be contiguous.$"),
    ([0, 0], None, TypeError, "^Argument 'inputs' must be a numpy array.$"),
    (None, [0, 0], TypeError, "^Argument 'outputs' must be a numpy array.$"),
    (None, np.zeros(2), TypeError, "^Output array 'outputs' must be complex"),
    (None, np.zeros(1, complex), ValueError, "^Output array 'outputs' size \\(1\\) must match number of ports"),
    (None, np.zeros(4, complex)[::2], ValueError, "^Output array 'outputs' must be contiguous.$"),
]


@pytest.mark.parametrize("inputs, outputs, error, message", ARRAY_CASES)
def test_array_checks(inputs, outputs, error, message):
    model = ext.TimeDomainModel(matrix(), 1e-12)
    inputs = np.zeros(2, complex) if inputs is None else inputs
    outputs = np.zeros(2, complex) if outputs is None else outputs
    with pytest.raises(error, match=message):
        model.step_single(inputs, outputs)


def test_unchecked_entry_never_touches_memory_outside_its_arrays():
    model = ext.TimeDomainModel(matrix(), 1e-12)
    ok = np.zeros(2, complex)
    read_only = np.zeros(2, complex)
    read_only.flags.writeable = False
    for inputs, outputs in [(np.zeros(1, complex), ok), (ok, np.zeros(1, complex)), (np.zeros(2), ok),
                            (ok, read_only), ([0, 0], ok), (ok, np.zeros(4, complex)[::2])]:
        with pytest.raises(ValueError):
            model._step_single_unchecked(inputs, outputs, 0, True, False)
    with pytest.raises(TypeError):
        model._step_single_unchecked(ok, ok)
    with pytest.raises(ValueError, match="writeable"):
        model.step_single(ok, read_only)


def test_same_array_for_inputs_and_outputs_reads_zeros():
    model = ext.TimeDomainModel(matrix(), 1e-12)
    buffer = np.array([1, 1], complex)
    model.step_single(buffer, buffer)
    assert buffer.tolist() == [0, 0]
    fresh = ext.TimeDomainModel(matrix(), 1e-12)
    assert model == fresh


def test_update_state_false_and_reset_copy_equality():
    model = ext.TimeDomainModel(matrix(3e-12), 1e-12)
    assert model == model.copy() == copy.copy(model) == copy.deepcopy(model)
    model.step_single(np.array([1, 2], complex), np.zeros(2, complex))
    frozen = repr(model)
    a, b = np.zeros(2, complex), np.zeros(2, complex)
    model.step_single(np.array([1, 0], complex), a, update_state=False)
    model.step_single(np.array([1, 0], complex), b, update_state=False)
    assert a.tolist() == b.tolist() and repr(model) == frozen
    c = model.copy()
    assert model != c and c.pole_residue_matrix is not model.pole_residue_matrix and c._id != model._id
    assert model.reset() is model and model == c
    with pytest.raises(TypeError):
        hash(model)
    assert (model == 1) is False


def test_stored_forms_continue_the_simulation(tmp_path):
    m = matrix(2e-12)
    a = ext.TimeDomainModel(m, 1e-12)
    b = ext.TimeDomainModel(m, 2e-12)
    a.step(ext.TimeSeries({"P0": [1, 2, 3]}, 1e-12), show_progress=False)
    assert a != a.copy()
    ext.write_qlf(tmp_path / "m.qlf", a, b)
    from_file = ext.load_full_qlf(tmp_path / "m.qlf")
    _, data = ext._export(a, b, use_json=True)
    from_json = ext._import(byte_repr=data, use_json=True)[0]
    _, packed = ext._export(a, b, use_json=False)
    from_msgpack = ext._import(byte_repr=packed, use_json=False)[0]
    tail = ext.TimeSeries({"P1": [1, 0, 0, 0]}, 1e-12, 3)
    expected = a.copy()
    expected_out = a.step(tail, show_progress=False)
    for la, lb in (from_file, from_json, from_msgpack):
        assert isinstance(la, ext.TimeDomainModel) and lb.time_step == 2e-12
        assert la.step(tail, show_progress=False) == expected_out
        assert repr(lb) == repr(b)
    # Matrix ports known only by name are placed differently by JSON (the matrix's own rule).
    assert from_file[1] == b
    # The native file keeps one matrix for both models; JSON documents give each its own.
    assert from_file[0].pole_residue_matrix is from_file[1].pole_residue_matrix
    assert from_json[0].pole_residue_matrix is not from_json[1].pole_residue_matrix
    assert expected != a


def test_text_form_lists_state_and_lines():
    model = ext.TimeDomainModel(matrix(2e-12), 1e-12)
    model.step_single(np.array([2, 0], complex), np.zeros(2, complex))
    text = repr(model)
    assert text.startswith("TimeDomainModel(pole_residue_matrix=" + repr(model.pole_residue_matrix) + ", state={P0: [")
    assert text.endswith("2+0j]}, output={('P0', 'P1'): [0j, " + text.split("('P0', 'P1'): [0j, ")[1].split("]")[0] +
                         "], ('P1', 'P0'): []}, time_step=1e-12)")
