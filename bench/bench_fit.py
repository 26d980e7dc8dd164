"""Pole-residue fitting: time, pole count and RMS error of pole_residue_fit, and the time of
passivity enforcement, on the Touchstone files bundled with scikit-rf, on synthetic multi-port
data whose true model is known, and the order search on two measured networks.

The peer is a plain NumPy relaxed vector fit of the same data (the whole least-squares
problem formed densely, as a textbook implementation does), run for the same number of
poles and passes; scikit-rf 0.15 has no vector fit of its own.

    python3 bench/bench_fit.py           # short run (seconds)
    python3 bench/bench_fit.py --full    # also the 8-port, 10^4-frequency, 40-pole case
"""

import glob
import os
import sys
import time
import warnings

import numpy as np

import quarvane as qv

warnings.simplefilter("ignore")


def numpy_vector_fit(frequencies, columns, poles, passes):
    """Relaxed vector fit with complex poles and a constant term, dense and unreduced, solved by
    NumPy's SVD-based least squares (minimum-norm where the system is rank-deficient)."""
    f = np.asarray(frequencies)
    f_min = np.min(np.abs(f[f != 0]))
    s = -1j * f / f_min
    p = np.asarray(poles, complex) / (2 * np.pi * f_min)
    M = np.stack(columns, axis=1)
    F, E = M.shape
    N = len(p)
    for _ in range(passes):
        phi = 1.0 / (s[:, None] - p[None, :])
        blocks = []
        rhs = []
        for e in range(E):
            row = np.zeros((F, E * (N + 1) + N + 1), complex)
            row[:, e * (N + 1):e * (N + 1) + N] = phi
            row[:, e * (N + 1) + N] = 1
            row[:, E * (N + 1):E * (N + 1) + N] = -M[:, e:e + 1] * phi
            row[:, -1] = -M[:, e]
            blocks.append(row)
            rhs.append(np.zeros(F, complex))
        relax = np.zeros(E * (N + 1) + N + 1, complex)
        relax[E * (N + 1):E * (N + 1) + N] = phi.real.sum(0) / F
        relax[-1] = 1
        A = np.vstack(blocks + [relax[None, :] * np.linalg.norm(M)])
        b = np.concatenate(rhs + [np.array([np.linalg.norm(M)])])
        x = np.linalg.lstsq(A, b, rcond=None)[0]
        c, d = x[E * (N + 1):-1], x[-1]
        p = np.linalg.eigvals(np.diag(p) - np.outer(np.ones(N), c) / d)
        p = -np.abs(p.real) + 1j * p.imag
    phi = np.hstack([1.0 / (s[:, None] - p[None, :]), np.ones((F, 1))])
    C = np.linalg.lstsq(phi, M, rcond=None)[0]
    return np.sqrt(np.mean(np.abs(phi @ C - M) ** 2))


def synthetic(ports, frequencies, pairs, seed=3):
    rng = np.random.default_rng(seed)
    f = np.linspace(1e9, 50e9, frequencies)
    w = np.linspace(2e9, 48e9, pairs) * 2 * np.pi
    p = -0.02 * w + 1j * w
    poles = np.concatenate([p, p.conj()])
    s = -2j * np.pi * f
    elements = {}
    for i in range(ports):
        for j in range(ports):
            r = (rng.normal(size=pairs) + 1j * rng.normal(size=pairs)) * w * 0.002 / ports
            residues = np.concatenate([r, r.conj()])
            elements[(f"P{i}@0", f"P{j}@0")] = (residues[None, :] / (s[:, None] - poles[None, :])).sum(1)
    # Scaled to a largest singular value of 1.05 over the band: the fit is then not passive and
    # enforcement has work to do.
    H = np.zeros((frequencies, ports, ports), complex)
    for (a, b), v in elements.items():
        H[:, int(b[1:-2]), int(a[1:-2])] = v
    scale = 1.05 / np.linalg.svd(H, compute_uv=False).max()
    elements = {key: v * scale for key, v in elements.items()}
    return qv.SMatrix(f, elements), elements


def worst_singular_value(model, frequencies):
    response = model(frequencies)
    names = sorted({n for key in model.residues for n in key})
    H = np.zeros((len(frequencies), len(names), len(names)), complex)
    for (a, b) in model.residues:
        H[:, names.index(b), names.index(a)] = response[(a, b)]
    return np.linalg.svd(H, compute_uv=False).max()


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return result, time.perf_counter() - start


def touchstone_rows():
    try:
        import skrf
    except Exception:
        print("scikit-rf not installed: Touchstone files skipped")
        return
    root = os.path.join(os.path.dirname(skrf.__file__), "data")
    print(f"{'file':<22}{'F':>6}{'poles':>7}{'rms':>11}{'ours s':>9}{'numpy s':>9}{'numpy rms':>11}{'ratio':>8}"
          f"{'passive s':>11}{'passive rms':>13}")
    for path in sorted(glob.glob(os.path.join(root, "*.s2p")))[:6]:
        s = qv.SMatrix.load_snp(path)
        f = np.asarray(s.frequencies)
        columns = [np.asarray(v) for v in s.elements.values()]
        # The same starting poles, pole count and passes for both: complex poles with a constant.
        w = 2 * np.pi * np.linspace(f.min(), f.max(), 4)
        initial = np.concatenate([-1e-3 * w + 1j * w, -1e-3 * w - 1j * w])
        options = dict(initial_poles=initial, feedthrough=True, max_iterations=5, max_stale_iterations=5,
                       rms_error_tolerance=0)
        (model, error), ours = timed(qv.pole_residue_fit, s, passive=False, **options)
        peer_error, peer = timed(numpy_vector_fit, f, columns, initial, 5)
        (passive, passive_error), enforce = timed(qv.pole_residue_fit, s, **options)
        print(f"{os.path.basename(path):<22}{len(f):>6}{len(model.poles):>7}{error:>11.2e}{ours:>9.3f}"
              f"{peer:>9.3f}{peer_error:>11.2e}{peer / ours:>8.1f}{enforce:>11.3f}{passive_error:>13.2e}")


def synthetic_row(ports, frequencies, poles):
    s, elements = synthetic(ports, frequencies, poles // 2)
    scale = np.sqrt(np.mean([np.mean(np.abs(v) ** 2) for v in elements.values()]))
    (model, error), fit_time = timed(qv.pole_residue_fit, s, min_poles=poles, max_poles=poles, real=True,
                                     passive=False, rms_error_tolerance=1e-6 * scale)
    copy = model.copy()
    f = np.asarray(s.frequencies)
    before = model.is_passive()
    passive, enforce_time = timed(copy.enforce_passivity, f, real=True)
    dense = np.linspace(0, 1.2 * f.max(), 10 * len(f))
    print(f"{ports}-port, F={frequencies}, {poles} poles: fit {fit_time:.2f} s, {len(model.poles)} poles, "
          f"relative rms {error / scale:.2e}; passive before {before}; enforcement {enforce_time:.2f} s, "
          f"passive {passive}, relative rms {copy.get_rms_error(s) / scale:.2e}, "
          f"max singular value on a 10x grid {worst_singular_value(copy, dense):.6f}")


# scikit-rf 2.x's automatic fit of these files, timed on the machine these figures come from
# (seconds); scikit-rf 0.15, the one packaged here, has no vector fit to time beside ours.
REFERENCE_PEER_SECONDS = {"CPWG100.s2p": 24.0, "Agilent_E5071B.s4p": 3.7,
                          "MiniCircuits_ZX10Q-2-19-S_splitter.s4p": 3.4}


def measured_files():
    """The measured networks kept beside the repository (10^4 frequencies with 2 ports, 205 and
    1,591 frequencies with 4 ports) and scikit-rf's 1,001-frequency 4-port test file, those of
    them that are there."""
    here = os.path.dirname(os.path.abspath(__file__))
    names = ("CPWG100.s2p", "Agilent_E5071B.s4p", "MiniCircuits_ZX10Q-2-19-S_splitter.s4p")
    found = []
    for folder in (os.environ.get("QUARVANE_TOUCHSTONE_DIR", ""),
                   os.path.join(here, "..", "..", "shared", "bench", "touchstone"),
                   os.path.join(here, "..", "..", "..", "shared", "bench", "touchstone")):
        if folder and all(os.path.exists(os.path.join(folder, n)) for n in names):
            found = [os.path.join(folder, n) for n in names]
            break
    try:
        import skrf
        extra = os.path.join(os.path.dirname(skrf.__file__), "tests", "RS_ZNB8.s4p")
        if os.path.exists(extra):
            found.append(extra)
    except Exception:
        pass
    return found


def peak_over_axis(model, frequencies):
    f = np.asarray(frequencies)
    axis = np.concatenate([[0.0], np.geomspace(f[f > 0].min() / 100, f.max() * 100, 20001)])
    return worst_singular_value(model, axis)


def search_rows():
    """The order search with its defaults (passive, 0 to 30 poles) on conjugated data, beside
    scikit-rf's automatic fit of the file as written where scikit-rf has one, else beside the
    reference figure of scikit-rf 2.x (column 'ref s'; ratio = ours / ref, on that machine's
    figures, so only a guide)."""
    files = measured_files()
    if not files:
        print("measured networks not found (set QUARVANE_TOUCHSTONE_DIR): search rows skipped")
        return
    try:
        import skrf
        peer = getattr(skrf, "VectorFitting", None)
    except Exception:
        skrf, peer = None, None
    print(f"{'file':<40}{'F':>7}{'ports':>6}{'ours s':>9}{'poles':>7}{'rms':>11}{'passive':>9}{'peak':>10}"
          f"{'peer s':>9}{'peer rms':>11}{'ref s':>7}{'ratio':>7}")
    for path in files:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s = qv.SMatrix.load_snp(path)
        conjugated = qv.SMatrix(s.frequencies, {k: np.conj(v) for k, v in s.elements.items()})
        times = []
        for _ in range(3):
            (model, error), ours = timed(qv.pole_residue_fit, conjugated)
            times.append(ours)
        ours = float(np.median(times))
        peer_time = peer_error = float("nan")
        if peer is not None:
            fitting = peer(skrf.Network(path))
            _, peer_time = timed(fitting.auto_fit)
            peer_error = max(fitting.get_rms_error(i, j) for i in range(fitting.network.nports)
                             for j in range(fitting.network.nports))
        reference = REFERENCE_PEER_SECONDS.get(os.path.basename(path), float("nan"))
        base = peer_time if peer is not None else reference
        ports = int(round(np.sqrt(len(s.elements))))
        print(f"{os.path.basename(path):<40}{len(s.frequencies):>7}{ports:>6}{ours:>9.2f}{len(model.poles):>7}"
              f"{error:>11.2e}{str(model.is_passive()):>9}{peak_over_axis(model, s.frequencies):>10.6f}"
              f"{peer_time:>9.2f}{peer_error:>11.2e}{reference:>7.1f}{ours / base:>7.2f}")
    if peer is None:
        print("(scikit-rf here has no VectorFitting: peer columns empty; median of 3 runs)")


def main():
    touchstone_rows()
    search_rows()
    synthetic_row(4, 2000, 20)
    if "--full" in sys.argv:
        synthetic_row(8, 10000, 40)


if __name__ == "__main__":
    main()
