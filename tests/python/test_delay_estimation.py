"""Delay and minimum-phase estimates of S-matrix data, and the frequency classification."""
import math

import numpy as np
import pytest

from quarvane import extension as ext


def delayed(frequencies, delay, amplitude=None):
    f = np.asarray(frequencies, dtype=float)
    a = np.ones_like(f) if amplitude is None else amplitude
    return a * np.exp(2j * np.pi * f * delay)


@pytest.mark.parametrize("lossless", [False, True])
def test_pure_delay_is_found_by_both_estimators(lossless):
    f = np.linspace(1.9e14, 2.0e14, 201)
    s = ext.SMatrix(f, {("a@0", "b@0"): delayed(f, 3e-12), ("b@0", "a@0"): delayed(f, -2e-12)})
    delays = s.estimate_delays(lossless=lossless)
    assert list(delays) == [("a@0", "b@0"), ("b@0", "a@0")]
    assert delays[("a@0", "b@0")] == pytest.approx(3e-12, rel=1e-9)
    assert delays[("b@0", "a@0")] == 0.0  # a phase falling with frequency gives no delay


def test_order_of_frequencies_does_not_matter():
    f = np.linspace(1e9, 5e9, 40)
    amplitude = 1 / (1 + (f / 3e9) ** 2)
    values = delayed(f, 1e-10, amplitude)
    order = np.random.default_rng(0).permutation(len(f))
    a = ext.SMatrix(f, {("a@0", "b@0"): values})
    b = ext.SMatrix(f[order], {("a@0", "b@0"): values[order]})
    for lossless in (False, True):
        assert a.estimate_delays(lossless)[("a@0", "b@0")] == pytest.approx(b.estimate_delays(lossless)[("a@0", "b@0")])
    pa, pb = a.estimate_phase(), b.estimate_phase()
    np.testing.assert_allclose(pa["a@0", "b@0"][order], pb["a@0", "b@0"], rtol=1e-12)


def test_lossless_delay_removes_the_minimum_phase_part():
    f = np.linspace(1e9, 1e10, 100)
    # A one-pole low-pass: its phase is all minimum phase, so no lossless delay is left.
    h = 1 / (1 - 1j * f / 3e9)  # causal under the exp(2 pi i f d) delay convention
    s = ext.SMatrix(f, {("a@0", "b@0"): h * delayed(f, 2e-10)})
    general = s.estimate_delays()[("a@0", "b@0")]
    lossless = s.estimate_delays(lossless=True)[("a@0", "b@0")]
    assert lossless < general
    assert lossless == pytest.approx(2e-10, rel=0.05)


def test_single_frequency_and_degenerate_matrices():
    s = ext.SMatrix([1e9], {("a@0", "b@0"): [1j]})
    assert math.isnan(s.estimate_delays()[("a@0", "b@0")])
    assert ext.SMatrix([], {("a@0", "b@0"): []}).estimate_delays() != {}
    assert ext.SMatrix([1.0], {}).estimate_delays() == {}
    p = s.estimate_phase()
    assert p is not s and p["a@0", "b@0"][0] == pytest.approx(1j)
    zero = ext.SMatrix([0.0, 1.0, 2.0], {("a@0", "b@0"): [3 + 4j, 1, 0.5]}).estimate_phase()
    assert zero["a@0", "b@0"][0] == 3 + 4j


def test_minimum_phase_estimate_keeps_amplitudes():
    f = np.concatenate([-np.linspace(1e9, 1e10, 30), np.linspace(1e9, 1e10, 30)])
    h = 1 / (1 - 1j * f / 3e9)  # causal under the exp(2 pi i f d) delay convention
    s = ext.SMatrix(f, {("a@0", "b@0"): h * delayed(f, 1e-10)})
    p = s.estimate_phase()
    np.testing.assert_allclose(np.abs(p["a@0", "b@0"]), np.abs(h), rtol=1e-12)
    # The minimum phase of a one-pole low-pass is its own phase, up to the discretisation; the
    # sample nearest zero keeps its given phase.
    positive = f > 0
    phase = np.unwrap(np.angle(p["a@0", "b@0"][positive]))
    assert phase[0] == pytest.approx(np.angle((h * delayed(f, 1e-10))[positive][0]))
    np.testing.assert_allclose(phase - phase[0], np.angle(h[positive]) - np.angle(h[positive][0]), atol=0.05)
    assert s["a@0", "b@0"][0] == pytest.approx(h[0] * delayed(f[:1], 1e-10)[0])  # the source is unchanged


@pytest.mark.parametrize(
    "frequencies, expected",
    [([], "optical"), ([1e14, 5e12], "electrical"), ([6e12], "optical"), (-1.0, "electrical"), (2e14, "optical"),
     ([float("nan")], "optical")],
)
def test_frequency_classification(frequencies, expected):
    assert ext.frequency_classification(frequencies) == expected


def test_frequency_classification_refuses_none():
    with pytest.raises(TypeError, match="'frequencies' cannot be 'None'."):
        ext.frequency_classification(None)
