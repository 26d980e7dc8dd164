"""pole_residue_fit: argument checks, delays, warnings, the search over pole counts, passivity
of the result, and fits of the Touchstone files that scikit-rf ships."""
import glob
import os
import signal
import warnings

import numpy as np
import pytest

import quarvane as qv

KEY = ("P0@0", "P1@0")


def model_data(frequencies, poles, residues, constant=0.0, delay=0.0):
    s = -2j * np.pi * np.asarray(frequencies)
    values = constant + sum(r / (s - p) for p, r in zip(poles, residues))
    return values * np.exp(2j * np.pi * np.asarray(frequencies) * delay)


def two_port(frequencies, **kwargs):
    values = model_data(frequencies, [-1e9 - 2e10j, -1e9 + 2e10j], [3e8 + 1e8j, 3e8 - 1e8j], **kwargs)
    return qv.SMatrix(frequencies, {KEY: values, ("P1@0", "P0@0"): values})


def fit(s, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return qv.pole_residue_fit(s, **kwargs)


def test_recovers_a_known_model():
    f = np.linspace(1e9, 6e9, 101)
    s = two_port(f)
    model, error = fit(s, real=True, passive=False, rms_error_tolerance=1e-10)
    assert isinstance(model, qv.PoleResidueMatrix)
    assert error < 1e-10
    assert model.get_rms_error(s) == pytest.approx(error, abs=1e-12)
    assert len(model.poles) == 2
    # Poles come back in the variable of the model: s = -i h f with h = 1 / f_min.
    assert model.frequency_scaling == 1 / 1e9
    poles = sorted(model.poles * (2 * np.pi) / model.frequency_scaling, key=lambda p: p.imag)
    np.testing.assert_allclose(poles, [-1e9 - 2e10j, -1e9 + 2e10j], rtol=1e-8)
    # The model keeps the ports of the data it was fitted to, and so does its evaluation.
    assert model.ports == {"P0": None, "P1": None}
    assert str(model).endswith("and 2 ports")
    np.testing.assert_allclose(model(f)[KEY], s[KEY], atol=1e-9)
    assert model(f).ports == {"P0": None, "P1": None}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"min_poles": -1}, ValueError, "Arguments 'min_poles', 'max_poles', 'max_iterations', and "
                                        "'max_stale_iterations' cannot be negative."),
        ({"max_stale_iterations": -1}, ValueError, None),
        ({"min_poles": 4, "max_poles": 3}, TypeError, "'min_poles' cannot be greater than 'max_poles'."),
        ({"delays": "manual"}, TypeError, "Argument 'delays' must be a mapping of port tuples to values, a single "
                                         "number, or 'auto'."),
        ({"delays": None}, TypeError, None),
        ({"delays": -1e-12}, ValueError, "Delays cannot be negative."),
        ({"delays": {KEY: -1.0}}, ValueError, "Delays cannot be negative (negative value in "
                                              "'delays['P0@0', 'P1@0']')."),
        ({"delays": {KEY: "x"}}, RuntimeError, "Error parsing item 'delays['P0@0', 'P1@0']'."),
        ({"initial_poles": None}, TypeError, "'initial_poles' cannot be 'None'."),
    ],
)
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        qv.pole_residue_fit(two_port(np.linspace(1e9, 6e9, 20)), **kwargs)
    if message:
        assert str(info.value) == message


def test_data_errors():
    with pytest.raises(TypeError, match="Argument 's_matrix' must be an SMatrix instance."):
        qv.pole_residue_fit([1, 2])
    with pytest.raises(ValueError, match="At least 2 frequencies are required."):
        qv.pole_residue_fit(two_port([1e9]))
    # Given poles skip that check; the fit itself refuses.
    with pytest.raises(RuntimeError, match=r"The number of poles \(2\) must be at most 0 for 1 frequencies."):
        qv.pole_residue_fit(two_port([1e9]), initial_poles=[-1 - 1j, -1 + 1j], min_poles=5, max_poles=1)
    values = two_port(np.linspace(1e9, 6e9, 20))[KEY]
    values[3] = np.nan
    with pytest.raises(RuntimeError, match="must be finite"):
        qv.pole_residue_fit(qv.SMatrix(np.linspace(1e9, 6e9, 20), {KEY: values}))


@pytest.mark.parametrize(
    "real, feedthrough, limit",
    [(True, False, 8), (False, False, 5), (False, True, 4)],
)
def test_search_is_limited_by_the_frequencies(real, feedthrough, limit):
    s = two_port(np.linspace(1e9, 6e9, 10))
    with pytest.warns(RuntimeWarning) as record:
        model, error = qv.pole_residue_fit(s, real=real, feedthrough=feedthrough, passive=False,
                                           rms_error_tolerance=-1.0, min_poles=limit)
    messages = [str(w.message) for w in record]
    assert f"'max_poles' can be at most {limit} due to the number of frequencies (10)." in messages
    assert len(model.poles) == limit


def test_search_stops_at_the_tolerance():
    s = two_port(np.linspace(1e9, 6e9, 60))
    model, error = fit(s, real=True, passive=False, rms_error_tolerance=1e-9, max_poles=12)
    assert error <= 1e-9
    assert len(model.poles) == 2


def test_initial_poles_are_reflected_and_completed_with_warnings():
    s = two_port(np.linspace(1e9, 6e9, 40))
    p = 2 * np.pi * (1e9 + 1.5e10j)
    with pytest.warns(RuntimeWarning) as record:
        qv.pole_residue_fit(s, initial_poles=[p], real=True, passive=False, max_iterations=0)
    messages = [str(w.message) for w in record]
    assert messages[0].startswith("Initial poles with positive real part are anti-causal")
    assert messages[1] == ("If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of "
                           "provided ones.")
    # Without relocation the model keeps the normalised starting poles.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model, _ = qv.pole_residue_fit(s, initial_poles=[-p.conjugate(), -p], real=True, passive=False,
                                       max_iterations=0, rms_error_tolerance=1)
    # The pair comes back leading member first, whatever order it was given in.
    np.testing.assert_allclose(model.poles, np.array([-p.conjugate(), -p]) / (2 * np.pi * 1e9))
    assert qv.pole_residue_fit(s, initial_poles=(), real=True, passive=False, silence_warnings=True)[1] == \
        qv.pole_residue_fit(s, real=True, passive=False, silence_warnings=True)[1]


def test_silenced_warnings_and_warnings_as_errors():
    s = two_port(np.linspace(1e9, 6e9, 10))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qv.pole_residue_fit(s, real=True, rms_error_tolerance=-1, silence_warnings=True,
                            initial_poles=[1 + 1j])
        with pytest.raises(RuntimeWarning, match="Desired RMS error tolerance not reached"):
            qv.pole_residue_fit(s, real=True, passive=False, rms_error_tolerance=-1, max_poles=2)


def test_rank_deficient_fits_are_reported():
    s = two_port(np.linspace(1e9, 6e9, 40))
    twice = [-1e9 - 2e10j, -1e9 - 2e10j]
    with pytest.warns(RuntimeWarning, match="Rank-deficient least-squares system in the vector fit"):
        qv.pole_residue_fit(s, initial_poles=twice, passive=False, max_iterations=0, rms_error_tolerance=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qv.pole_residue_fit(s, initial_poles=twice, passive=False, max_iterations=0, silence_warnings=True)


@pytest.mark.parametrize(
    "delays, expected",
    [
        (0, {}),
        (1e-12, {KEY: 1e-12, ("P1@0", "P0@0"): 1e-12}),
        ({("X", "Y"): 2e-12}, {("X", "Y"): 2e-12}),
    ],
)
def test_delays_reach_the_model(delays, expected):
    s = two_port(np.linspace(1e9, 6e9, 30))
    model, _ = fit(s, real=True, passive=False, max_poles=2, delays=delays)
    assert model.delays == expected


def test_auto_delays_fit_a_delayed_response():
    f = np.linspace(1e9, 6e9, 200)
    s = two_port(f, delay=3e-10, constant=0.05)
    model, error = fit(s, real=True, feedthrough=True, passive=False, delays="auto", max_poles=6,
                       rms_error_tolerance=1e-6)
    assert set(model.delays) == {KEY, ("P1@0", "P0@0")}
    assert all(d >= 0 for d in model.delays.values())
    assert error < 1e-6


def test_passive_fit_of_amplifying_data_is_passive_on_a_dense_grid():
    f = np.linspace(0.5e9, 5e9, 80)
    values = model_data(f, [-2e8 - 2e10j, -2e8 + 2e10j], [3e8, 3e8])  # peak above 1
    assert np.abs(values).max() > 1
    s = qv.SMatrix(f, {KEY: values, ("P1@0", "P0@0"): values})
    with pytest.warns(RuntimeWarning, match="Desired RMS error tolerance not reached"):
        model, error = qv.pole_residue_fit(s, real=True, min_poles=2, max_poles=4)
    assert model.is_passive()
    dense = np.linspace(0, 1e10, 8000)
    response = model(dense)
    matrix = np.array([[response[("P0@0", "P0@0")] if ("P0@0", "P0@0") in model.residues else 0 * dense,
                        response[("P1@0", "P0@0")]],
                       [response[KEY], response[("P1@0", "P1@0")] if ("P1@0", "P1@0") in model.residues
                        else 0 * dense]])
    singular = np.linalg.svd(np.moveaxis(matrix, -1, 0), compute_uv=False)
    assert singular.max() < 1


def test_keyboard_interrupt_stops_a_long_fit():
    f = np.linspace(1e9, 2e10, 4000)
    rng = np.random.default_rng(1)
    elements = {(f"P{i}@0", f"P{j}@0"): rng.normal(size=f.size) + 1j * rng.normal(size=f.size)
                for i in range(4) for j in range(4)}
    s = qv.SMatrix(f, elements)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            qv.pole_residue_fit(s, min_poles=30, max_poles=60, passive=False, silence_warnings=True,
                                rms_error_tolerance=0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def conjugated(s):
    """Data of a file written for exp(+jwt), turned to this module's convention."""
    return qv.SMatrix(s.frequencies, {k: np.conj(v) for k, v in s.elements.items()})


def skrf_files():
    try:
        import skrf
    except Exception:
        return []
    root = os.path.join(os.path.dirname(skrf.__file__), "data")
    return sorted(glob.glob(os.path.join(root, "*.s2p")))[:3]


@pytest.mark.parametrize("path", skrf_files() or [pytest.param(None, marks=pytest.mark.skip("no scikit-rf data"))])
def test_fits_touchstone_files_of_scikit_rf(path):
    # Written for exp(+jwt): conjugated, the data fit with a few poles; unconjugated they need
    # many times more.
    s = conjugated(qv.SMatrix.load_snp(path))
    model, error = fit(s, real=True, feedthrough=True, passive=False, max_poles=20, rms_error_tolerance=1e-2)
    assert error < 1e-2 and len(model.poles) <= 6
    # The fit's own error, from the basis it solved with, against the model evaluated anew.
    assert error == pytest.approx(model.get_rms_error(s), rel=1e-6)
    passive, passive_error = fit(s, real=True, feedthrough=True, max_poles=4, rms_error_tolerance=1e-2)
    assert passive.is_passive() and passive_error < 1e-2
    assert passive_error == pytest.approx(passive.get_rms_error(s), rel=1e-12)


def peak_singular_value(model, frequencies):
    response = model(frequencies).elements
    names = sorted({n for key in response for n in key})
    h = np.zeros((frequencies.size, len(names), len(names)), complex)
    for (i, o), v in response.items():
        h[:, names.index(o), names.index(i)] = v
    return np.linalg.svd(h, compute_uv=False).max()


def ring_slot_model(feedthrough):
    import ring_slot_fit_model as data
    which = "WITH_CONSTANT" if feedthrough else "WITHOUT_CONSTANT"
    return qv.PoleResidueMatrix(getattr(data, which + "_POLES"), getattr(data, which + "_RESIDUES"),
                                data.FREQUENCY_SCALING)


# The band of the data that the stored ring-slot fits were made from, and ten times beyond.
RING_SLOT_BAND = np.linspace(75e9, 110e9, 201)
RING_SLOT_AXIS = np.linspace(0, 1.1e12, 20000)


@pytest.mark.parametrize("feedthrough", [False, True])
def test_enforcement_corrects_a_model_far_from_passive_out_of_band(feedthrough):
    # A 20-pole fit whose poles far from the band carry residues that cost almost nothing in it:
    # corrections measured in the band alone overshot wherever they were not constrained.
    model = ring_slot_model(feedthrough)
    before = peak_singular_value(model, RING_SLOT_AXIS)
    assert before > 40
    fitted = model(RING_SLOT_BAND).elements
    passive = model.enforce_passivity(RING_SLOT_BAND, real=True, feedthrough=feedthrough)
    assert passive == model.is_passive()
    after = peak_singular_value(model, RING_SLOT_AXIS)
    assert after < before / 10
    if passive:
        assert after <= 1 + 1e-6
    # The correction falls on the far residues more than on the band: weighed along the whole
    # axis from the first step, it changed the band by 5e-3 and 8e-3.
    enforced = model(RING_SLOT_BAND).elements
    change = np.sqrt(np.mean([np.mean(np.abs(enforced[k] - fitted[k]) ** 2) for k in fitted]))
    assert change < 4.5e-3


@pytest.mark.parametrize("feedthrough", [False, True])
@pytest.mark.parametrize("iterations", [1, 2, 3])
def test_failed_enforcement_never_leaves_the_model_further_from_passive(feedthrough, iterations):
    model = ring_slot_model(feedthrough)
    before = peak_singular_value(model, RING_SLOT_AXIS)
    passive = model.enforce_passivity(RING_SLOT_BAND, max_iterations=iterations, real=True,
                                      feedthrough=feedthrough)
    assert passive == model.is_passive()
    assert peak_singular_value(model, RING_SLOT_AXIS) <= before


# Both stored models are far from passive, the second only outside the band of the data it
# was fitted to (0.1 MHz to 3.5 GHz); its Hamiltonian eigenvalues miss the crossings.
DENSE_AXIS = np.concatenate([[0.0], np.geomspace(1e3, 1e14, 30001)])


def cancelling_model(which):
    import cancelling_fit_model as data
    poles = getattr(data, which + "_POLES")
    residues = dict(zip(data.KEYS, getattr(data, which + "_RESIDUES")))
    return qv.PoleResidueMatrix(poles, residues, data.FREQUENCY_SCALING)


def narrow_band_model():
    import narrow_band_fit_model as data
    return qv.PoleResidueMatrix(data.POLES, dict(zip(data.KEYS, data.RESIDUES)), data.FREQUENCY_SCALING)


@pytest.mark.parametrize("model, lowest_peak", [
    (lambda: cancelling_model("FITTED"), 40.0),
    (lambda: cancelling_model("MISJUDGED"), 5.0),
    # Over 1 only in a band narrower than a coarse sweep's spacing, around one of its minima.
    (narrow_band_model, 1.00005),
])
def test_passivity_test_sees_violations_its_eigenvalues_miss(model, lowest_peak):
    model = model()
    assert peak_singular_value(model, DENSE_AXIS) > lowest_peak
    assert not model.is_passive()


def test_enforcement_is_passive_only_where_a_dense_sweep_agrees():
    model = cancelling_model("FITTED")
    before = peak_singular_value(model, DENSE_AXIS)
    passive = model.enforce_passivity(np.linspace(1e5, 3.5e9, 701), real=True, feedthrough=True)
    assert passive == model.is_passive()
    after = peak_singular_value(model, DENSE_AXIS)
    if passive:
        assert after <= 1 + 1e-9
    else:
        assert 1 < after < before


def test_fitted_model_writes_its_ports(tmp_path):
    f = np.linspace(1e9, 6e9, 41)
    s = two_port(f)
    model, _ = fit(s, real=True, passive=False, rms_error_tolerance=1e-10)
    assert str(model).endswith("and 2 ports")
    path = str(tmp_path / "model.s2p")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model(f).write_snp(path)
    back = qv.SMatrix.load_snp(path)
    assert sorted(back.elements) == sorted(model(f).elements | {("P0@0", "P0@0"): 0, ("P1@0", "P1@0"): 0})
    np.testing.assert_allclose(back[KEY], s[KEY], atol=1e-9)
    np.testing.assert_allclose(back["P1@0", "P0@0"], s["P1@0", "P0@0"], atol=1e-9)


def test_passive_search_keeps_the_passive_candidate_of_least_error():
    f = np.linspace(0.5e9, 5e9, 80)
    values = model_data(f, [-2e8 - 2e10j, -2e8 + 2e10j, -5e8 - 3.5e10j, -5e8 + 3.5e10j], [3e8, 3e8, 1e8, 1e8])
    assert np.abs(values).max() > 1
    s = qv.SMatrix(f, {KEY: values, ("P1@0", "P0@0"): values})
    # Each count alone, fitted and enforced as the search does it, up to the first count whose
    # fit reaches the tolerance. The search enforces every candidate whose fit is below half its
    # answer, and enforcement never takes a fit's error down, so its answer is within a factor 2
    # of the best of them, wherever it stops.
    single = []
    for n in range(2, 7):
        model, error = fit(s, real=True, min_poles=n, max_poles=n)
        single.append((error, model.is_passive()))
        if fit(s, real=True, min_poles=n, max_poles=n, passive=False, rms_error_tolerance=0)[1] <= 1e-4:
            break
    assert any(passive for _, passive in single)
    model, error = fit(s, real=True, min_poles=2, max_poles=6)
    assert model.is_passive()
    assert error <= 2 * min(e for e, passive in single if passive)


def shared_touchstone(name):
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (os.environ.get("QUARVANE_TOUCHSTONE_DIR", ""),
                   os.path.join(here, "..", "..", "..", "shared", "bench", "touchstone"),
                   os.path.join(here, "..", "..", "..", "..", "shared", "bench", "touchstone")):
        path = os.path.join(folder, name)
        if folder and os.path.exists(path):
            return path
    return None


def peak_over_whole_axis(model, frequencies):
    """The largest singular value from far below to far above the band, on both halves of the
    axis (a model with complex residues differs on them)."""
    f = np.asarray(frequencies)
    g = np.geomspace(f[f > 0].min() / 1e3, f.max() * 1e3, 20001)
    return peak_singular_value(model, np.concatenate([-g[::-1], [0.0], g]))


def assert_passive_with_poles(model, error, s, bound):
    # What holds for any model the search may return: it has poles, it is passive on a dense
    # sweep, and its error is far below the size of the data (the error of the empty model).
    assert len(model.poles) > 0
    assert model.is_passive()
    assert peak_over_whole_axis(model, s.frequencies) <= 1 + 1e-6
    assert error == pytest.approx(model.get_rms_error(s), rel=1e-12)
    assert error < bound


INDUCTOR = shared_touchstone("inductor_q.s2p")


@pytest.mark.skipif(INDUCTOR is None, reason="the shared measured networks are not there")
@pytest.mark.parametrize("real", [False, True])
def test_passive_search_of_a_nearly_lossless_inductor_has_poles(real):
    # Two poles fit these data to 1e-5 a hair above the bound; the search once handed back the
    # empty model (error 0.7, the size of the data) because no enforcement succeeded.
    s = conjugated(qv.SMatrix.load_snp(INDUCTOR))
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        model, error = qv.pole_residue_fit(s, real=real, max_poles=8)
    # Two real poles fit them to 5e-4 and are passive as they are; the complex search's own
    # two poles, one far from the band in place of a constant, come back passive at 3e-3.
    assert_passive_with_poles(model, error, s, 1e-3)
    assert not any("No passive model with poles" in str(w.message) for w in record)


def series_inductor():
    # Between two 50-ohm ports: |S11|^2 + |S21|^2 = 1 at every frequency, and without a constant
    # term the fit stands in for S11's 1 at high frequencies with poles far from the band.
    f = np.linspace(1e8, 1e10, 400)
    z = -2j * np.pi * f * 5e-9 / 50
    s11, s21 = z / (z + 2), 2 / (z + 2)
    h = np.array([[s11, s21], [s21, s11]])
    np.testing.assert_allclose(np.linalg.svd(np.moveaxis(h, -1, 0), compute_uv=False), 1, atol=1e-12)
    return qv.SMatrix(f, {("P0@0", "P0@0"): s11, ("P1@0", "P1@0"): s11, ("P0@0", "P1@0"): s21,
                          ("P1@0", "P0@0"): s21})


def short():
    # A reflection of -1: one far pole fits it within the tolerance, but its resonance cannot
    # stay below 1 while it does, and made passive it is no better than nothing.
    f = np.linspace(1e9, 1e10, 100)
    return qv.SMatrix(f, {("P0@0", "P0@0"): -np.ones(f.size, complex)})


@pytest.mark.parametrize("network", [series_inductor, short])
@pytest.mark.parametrize("real", [False, True])
def test_passive_search_of_a_lossless_network_has_poles(network, real):
    # Every fit of data on the bound lies on it or just over it.
    s = network()
    model, error = fit(s, real=real, max_poles=8)
    assert_passive_with_poles(model, error, s, 0.05)


def delayed_short():
    # A lossless short behind 2 ps of line, at the W-band frequencies of a waveguide standard.
    f = np.linspace(75e9, 110e9, 201)
    return qv.SMatrix(f, {("P0@0", "P0@0"): -np.exp(2j * np.pi * f * 2e-12)})


@pytest.mark.parametrize("network, bound", [(delayed_short, 2e-5), (series_inductor, 5e-5)])
@pytest.mark.parametrize("real", [False, True])
def test_passive_search_of_data_on_the_bound_costs_less_than_the_band_margin(network, bound, real):
    # Enforcement pins the response of data on the bound at 1 - 1e-4, so its error is the band
    # margin (1e-4 here, the data being of size 1); the search once returned such models where
    # the fit scaled into the bound is passive within 1e-6 of the data.
    s = network()
    model, error = fit(s, real=real)
    assert_passive_with_poles(model, error, s, bound)
