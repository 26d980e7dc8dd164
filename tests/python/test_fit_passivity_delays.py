"""Passivity of models as they are evaluated (delays included), the verdict on models made by
hand, the pole count the search reaches, and the error over the data's own elements."""

import os
import warnings

import numpy as np
import pytest

import quarvane as qv

A, B = "P0@0", "P1@0"
KEYS = [(A, A), (A, B), (B, A), (B, B)]


def largest_singular_value(model, frequencies):
    """max over `frequencies` of the largest singular value of model(f) itself."""
    s = model(list(frequencies))
    names = sorted({n for k in model.residues for n in k})
    m = np.zeros((len(frequencies), len(names), len(names)), dtype=complex)
    for (i, o), v in s.elements.items():
        m[:, names.index(o), names.index(i)] = v
    return np.linalg.svd(m, compute_uv=False).max()


def dense(model, low, high):
    """Both signs, 400 points a decade, and 201 points across every pole's resonance."""
    grid = np.logspace(np.log10(low), np.log10(high), int(400 * np.log10(high / low)))
    points = [np.zeros(1), grid, -grid]
    h = model.frequency_scaling
    for p in model.poles:
        points.append(-p.imag / h + abs(p.real) / h * np.linspace(-10, 10, 201))
    return np.concatenate(points)


def crossed(delays):
    """One pole at 1 GHz whose residue matrix [[1, 1], [-1, 1]] peaks at 0.85 (singular values of
    sqrt(2) times 0.6); turned by a quarter period on the off-diagonal at the resonance, the
    matrix is [[1, i], [-i, 1]] times 0.6, whose largest singular value is 1.2."""
    pole = -2 * np.pi * 1e8 - 2j * np.pi * 1e9
    r = 0.6 * abs(pole.real)
    residues = {(A, A): [r, 0], (B, A): [r, 0], (A, B): [-r, 0], (B, B): [r, 0]}
    return qv.PoleResidueMatrix([pole], residues, delays=delays)


QUARTER = 0.25e-9  # a quarter period at 1 GHz


@pytest.mark.parametrize(
    "delays, passive",
    [
        (None, True),
        # One delay for every element, or one per port on each side, leaves the singular values.
        (QUARTER, True),
        ({(A, A): 1e-9, (A, B): 1.5e-9, (B, A): 2e-9, (B, B): 2.5e-9}, True),
        # A delay on the off-diagonal alone turns them against each other.
        ({(A, B): QUARTER, (B, A): QUARTER}, False),
        ({(A, B): 3e-10}, False),
    ],
    ids=["none", "one for all", "per port", "off-diagonal", "one element"],
)
def test_passivity_verdict_includes_the_delays(delays, passive):
    model = crossed(delays)
    assert model.is_passive() is passive
    peak = largest_singular_value(model, dense(model, 1e5, 1e13))
    assert bool(peak < 1) is passive


@pytest.mark.parametrize("real", [False, True])
def test_enforcement_on_delayed_elements_gives_a_passive_response(real):
    model = crossed({(A, B): QUARTER, (B, A): QUARTER})
    if real:
        pole = model.poles[0]
        residues = {k: [v[0], v[0], 0] for k, v in model.residues.items()}
        model = qv.PoleResidueMatrix([pole, pole.conjugate()], residues, delays=model.delays)
    assert not model.is_passive()
    f = np.linspace(1e8, 3e9, 200)
    assert model.enforce_passivity(f, real=real) is True
    assert model.is_passive()
    assert largest_singular_value(model, dense(model, 1e5, 1e13)) <= 1


@pytest.mark.parametrize(
    "poles, residues, passive",
    [
        # Unstable: the axis values stay small, the response grows.
        ([0.1 - 2j * np.pi * 5], {(A, B): [0.01, 0]}, False),
        ([-0.1 - 2j * np.pi * 5], {(A, B): [0.01, 0]}, True),
        # S = 1, with or without a pole that nothing uses.
        ([], {(A, A): [1]}, True),
        ([-1e-3 - 1j], {(A, A): [0, 1]}, True),
        # An unused unstable pole is no part of the response either.
        ([1.0 - 1j], {(A, A): [0, 0.5]}, True),
    ],
    ids=["right half-plane", "left half-plane", "S = 1", "S = 1 with an unused pole", "unused unstable pole"],
)
def test_verdict_on_models_made_by_hand(poles, residues, passive):
    model = qv.PoleResidueMatrix(poles, residues, 1e-9 if poles and poles[0].real == 0.1 else 2 * np.pi)
    assert model.is_passive() is passive


def test_error_is_taken_over_the_data_elements():
    m = qv.PoleResidueMatrix([-1 + 2j], {(A, B): [0.5, 0.1], (A, A): [0.3, 0.2]})
    f = np.array([1.0, 2.0, 3.0])
    data = {(A, B): np.ones(3) * 0.2}
    s = qv.SMatrix(f, data)
    expected = np.sqrt(np.mean(np.abs(m(f)[(A, B)] - 0.2) ** 2))
    assert m.get_rms_error(s) == pytest.approx(expected, rel=1e-12)
    # An element of the data the model lacks counts in full.
    s2 = qv.SMatrix(f, {**data, (B, B): np.full(3, 0.4)})
    expected2 = np.sqrt((np.mean(np.abs(m(f)[(A, B)] - 0.2) ** 2) + 0.16) / 2)
    assert m.get_rms_error(s2) == pytest.approx(expected2, rel=1e-12)


def ring(frequencies):
    """S21 = S12 of a lossy delayed ring: no reflections in the data."""
    f = np.asarray(frequencies)
    s = -2j * np.pi * f
    p = -2 * np.pi * 2e8 - 2j * np.pi * 2e9
    values = 0.3 * abs(p.real) / (s - p) + 0.3 * abs(p.real) / (s - p.conjugate())
    return qv.SMatrix(f, {(A, B): values, (B, A): values})


@pytest.mark.parametrize("delays", [0, 1e-10])
def test_passive_fit_of_a_ring_reports_the_error_over_its_elements(delays):
    f = np.linspace(0.5e9, 4e9, 60)
    s = ring(f)
    if delays:
        s = qv.SMatrix(f, {k: v * np.exp(2j * np.pi * f * delays) for k, v in s.elements.items()})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model, error = qv.pole_residue_fit(s, passive=True, real=True, delays="auto" if delays else 0)
    evaluated = model(f)
    own = np.sqrt(np.mean([np.mean(np.abs(evaluated[k] - s[k]) ** 2) for k in s.elements]))
    assert error == pytest.approx(own, rel=1e-9)
    assert model.get_rms_error(s) == pytest.approx(own, rel=1e-9)
    if model.is_passive():
        assert largest_singular_value(model, dense(model, 1e5, 1e13)) <= 1


def delayed_line(frequencies):
    """A lossy matched line with a small reflection of its own delay: S11, S22 delayed by 0.1 ns
    and S21, S12 by 0.4 ns, so the delays change the singular values."""
    f = np.asarray(frequencies)
    s = -2j * np.pi * f
    p = -2 * np.pi * 3e9 - 2j * np.pi * 1e9
    low = abs(p) ** 2 / ((s - p) * (s - p.conjugate()))
    thru = 0.85 * low * np.exp(2j * np.pi * f * 0.4e-9)
    reflection = 0.1 * low * np.exp(2j * np.pi * f * 0.1e-9)
    return qv.SMatrix(f, {(A, A): reflection, (B, B): reflection, (A, B): thru, (B, A): thru})


@pytest.mark.parametrize("options", [{}, {"real": True}, {"feedthrough": True}], ids=["complex", "real", "constant"])
def test_delayed_fit_called_passive_is_passive_as_evaluated(options):
    f = np.linspace(0.1e9, 6e9, 80)
    s = delayed_line(f)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, error = qv.pole_residue_fit(s, delays="auto", max_poles=8, **options)
    said_not_passive = any("not passive" in str(w.message) for w in caught)
    assert said_not_passive is not model.is_passive()
    if model.is_passive():
        assert largest_singular_value(model, dense(model, 1e5, 1e13)) <= 1


def mismatched_line(frequencies):
    """A lossy line with a strong reflection at its ports: S11, S22 not delayed and S21, S12 by
    0.4 ns. Its delayed response cannot follow the data and stay below 1 out of band: the passive
    error is set by the enforcement, far above the fit's (3e-2 against 1e-4 or 1e-6)."""
    f = np.asarray(frequencies)
    s = -2j * np.pi * f
    p = -2 * np.pi * 3e9 - 2j * np.pi * 1e9
    low = abs(p) ** 2 / ((s - p) * (s - p.conjugate()))
    thru = 0.9 * low * np.exp(2j * np.pi * f * 0.4e-9)
    reflection = 0.3 * low
    return qv.SMatrix(f, {(A, A): reflection, (B, B): reflection, (A, B): thru, (B, A): thru})


@pytest.mark.parametrize("options", [{}, {"feedthrough": True}], ids=["complex", "constant"])
def test_delayed_search_whose_enforcement_sets_the_error(options):
    """The search may stop early where the enforcement, not the fit, sets the error: what it
    returns is still passive as evaluated, its error is over the data, and the count above the
    answer does not reach the tolerance."""
    f = np.linspace(0.1e9, 6e9, 80)
    s = mismatched_line(f)
    model, error = qv.pole_residue_fit(s, delays="auto", max_poles=8, silence_warnings=True, **options)
    assert model.is_passive()
    assert largest_singular_value(model, dense(model, 1e5, 1e13)) <= 1
    evaluated = model(f)
    own = np.sqrt(np.mean([np.mean(np.abs(evaluated[k] - s[k]) ** 2) for k in s.elements]))
    assert error == pytest.approx(own, rel=1e-9)
    assert error > 1e-4  # the case this test is about
    n = len(model.poles)
    if n < 8:
        _, more = qv.pole_residue_fit(s, delays="auto", min_poles=n + 1, max_poles=n + 1, silence_warnings=True,
                                      **options)
        assert more > 1e-4


S2XTHRU = "/work/shared/bench/touchstone/s2xthru.s2p"


@pytest.mark.skipif(not os.path.exists(S2XTHRU), reason="shared networks absent")
def test_search_below_max_poles_tried_one_pole_more():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        data = qv.SMatrix.load_snp(S2XTHRU)
        s = qv.SMatrix(data.frequencies, {k: np.conj(v) for k, v in data.elements.items()})
        model, error = qv.pole_residue_fit(s)
        n = len(model.poles)
        if error > 1e-4 and n < 30:
            _, more = qv.pole_residue_fit(s, min_poles=n + 1, max_poles=n + 1)
            assert more > 1e-4
