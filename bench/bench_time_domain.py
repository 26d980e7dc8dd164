"""Time-domain stepping and bit sequences, beside SciPy and NumPy on the same work.

A 4-port, 20-pole model is stepped over a series of samples with TimeDomainModel.step. The
peer is the same discretised state-space recursion written with scipy.signal: each pole's
first-order-hold discretisation from cont2discrete, one lfilter per input and pole, and the
residues applied to the filtered states with one matrix product. Outputs are compared to 1e-9.
PRBS31 bits come from _prbs31 called per bit, beside a vectorised NumPy recurrence.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_time_domain.py [samples] [bits]
"""
import sys
import time

import numpy as np
from scipy import signal

from quarvane import extension as ext

PORTS = 4
POLES = 20
DT = 1e-12


def model_data(seed=7):
    rng = np.random.default_rng(seed)
    # Stable poles with |p| dt between 0.01 and 0.5.
    poles = -rng.uniform(1e10, 2e11, POLES) + 1j * rng.uniform(-5e11, 5e11, POLES)
    names = [f"P{i}" for i in range(PORTS)]
    residues = {}
    for a in names:
        for b in names:
            row = (rng.normal(size=POLES) + 1j * rng.normal(size=POLES)) * 1e10
            residues[(a, b)] = list(row) + [complex(rng.normal() * 0.1, rng.normal() * 0.1)]
    return names, poles, residues


def best_of(function, repeat=2):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def scipy_outputs(names, poles, residues, inputs):
    """The model's recursion with scipy.signal: x_n = a x_{n-1} + b u_n + c u_{n-1} per pole."""
    coefficients = []
    for p in poles:
        ad, bd, cd, dd, _ = signal.cont2discrete((np.array([[p]]), np.array([[1.0]]), np.array([[1.0]]),
                                                  np.array([[0.0]])), DT, method="foh")
        # H(z) = Dd + Cd Bd / (z - Ad) = (Dd + (Cd Bd - Dd Ad) z^-1) / (1 - Ad z^-1)
        a, b0 = ad[0, 0], dd[0, 0]
        b1 = cd[0, 0] * bd[0, 0] - dd[0, 0] * a
        coefficients.append(([b0, b1], [1.0, -a]))
    samples = len(inputs[names[0]])
    states = np.empty((PORTS * (POLES + 1), samples), complex)
    for i, name in enumerate(names):
        u = inputs[name]
        for k, (b, a) in enumerate(coefficients):
            states[i * (POLES + 1) + k] = signal.lfilter(b, a, u)
        states[i * (POLES + 1) + POLES] = u
    weights = np.zeros((PORTS, PORTS * (POLES + 1)), complex)
    for i, a in enumerate(names):
        for o, b in enumerate(names):
            weights[o, i * (POLES + 1):(i + 1) * (POLES + 1)] = residues[(a, b)]
    return weights @ states


def bench_model(samples):
    names, poles, residues = model_data()
    matrix = ext.PoleResidueMatrix(list(poles), residues)
    rng = np.random.default_rng(1)
    inputs = {n: rng.normal(size=samples) + 1j * rng.normal(size=samples) for n in names}
    series = ext.TimeSeries(inputs, DT)

    ours_time, out = best_of(lambda: ext.TimeDomainModel(matrix, DT).step(series, show_progress=False))
    peer_time, expected = best_of(lambda: scipy_outputs(names, poles, residues, inputs))
    got = np.array([out[n] for n in names])
    scale = np.max(np.abs(expected))
    error = np.max(np.abs(got - expected)) / scale
    print(f"{PORTS}-port, {POLES}-pole model over {samples} samples")
    print(f"  TimeDomainModel.step        {samples / ours_time / 1e6:10.3f} M samples/s")
    print(f"  scipy lfilter + cont2discrete {samples / peer_time / 1e6:8.3f} M samples/s   ratio {peer_time / ours_time:6.2f}")
    print(f"  largest difference / largest output: {error:.2e} ({'within' if error < 1e-9 else 'OUTSIDE'} 1e-9)")

    model = ext.TimeDomainModel(matrix, DT)
    i, o = np.full(PORTS, 0.5 + 0.25j), np.zeros(PORTS, complex)
    count = min(samples, 200000)
    step = model._step_single_unchecked
    start = time.perf_counter()
    for _ in range(count):
        step(i, o, 0, True, False)
    unchecked = time.perf_counter() - start
    checked_step = model.step_single
    start = time.perf_counter()
    for _ in range(count):
        checked_step(i, o)
    checked = time.perf_counter() - start
    print(f"  from a Python loop: _step_single_unchecked {count / unchecked / 1e6:.3f} M/s, "
          f"step_single {count / checked / 1e6:.3f} M/s")


def numpy_prbs31(state, count):
    """Bits entering the register: x(n) = x(n - 31) XOR x(n - 28), 28 bits per slice."""
    bits = np.empty(count + 31, np.uint8)
    bits[:31] = [(state >> (30 - i)) & 1 for i in range(31)]
    n = 31
    while n < count + 31:
        m = min(28, count + 31 - n)
        bits[n:n + m] = bits[n - 31:n - 31 + m] ^ bits[n - 28:n - 28 + m]
        n += m
    return bits[31:]


def bench_prbs(count):
    prbs31 = ext._prbs31

    def ours():
        state, out = 0x1234567, bytearray(count)
        for n in range(count):
            state = prbs31(state)
            out[n] = state & 1
        return np.frombuffer(bytes(out), np.uint8)

    ours_time, bits = best_of(ours)
    peer_time, expected = best_of(lambda: numpy_prbs31(0x1234567, count))
    print(f"PRBS31 over {count} bits")
    print(f"  _prbs31 per bit from Python {count / ours_time / 1e6:10.3f} M bits/s")
    print(f"  NumPy recurrence            {count / peer_time / 1e6:10.3f} M bits/s   ratio {peer_time / ours_time:6.2f}")
    print(f"  sequences agree: {bool(np.array_equal(bits, expected))}")


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    bits = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    bench_model(samples)
    bench_prbs(bits)


if __name__ == "__main__":
    main()
