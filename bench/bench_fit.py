"""Pole-residue fitting: time, pole count and RMS error of pole_residue_fit, and the time of
passivity enforcement, on the Touchstone files bundled with scikit-rf, on synthetic multi-port
data whose true model is known, and the default order search with and without passivity on
measured networks, beside scikit-rf's vector fit where it has one.

The peer is a plain NumPy relaxed vector fit of the same data (the whole least-squares
problem formed densely, as a textbook implementation does), run for the same number of
poles and passes; scikit-rf 0.15 has no vector fit of its own.

    python3 bench/bench_fit.py           # short run (about two minutes)
    python3 bench/bench_fit.py --full    # also scikit-rf's CST 4-port file in the search rows
                                         # (minutes) and the 8-port, 10^4-frequency, 40-pole case
    python3 bench/bench_fit.py --search  # the search rows alone

QUARVANE_FIT_RUNS sets the runs per search (3, the median is printed), QUARVANE_FIT_BIG=1 adds the
CST file without the rest of --full, QUARVANE_TOUCHSTONE_DIR the folder of the shared networks.

The default search, passive and not, on this project's 15-core machine (median of 3, seconds,
poles and RMS error; the search without passivity gave the same poles and errors before and after):

| network (frequencies, ports) | passive before: s, poles, RMS | passive after: s, poles, RMS | non-passive s before / after (poles, RMS unchanged) | passive / non-passive before -> after |
| --- | --- | --- | --- | --- |
| cst_example_4ports.s4p (601, 4) | 110.6, 9, 4.09e-2 | 4.31, 17, 2.76e-2 | 2.43 / 2.12 (26, 6.55e-3) | 45.5x -> 2.0x |
| hfss_threeport_DB.s3p (451, 3) | 13.47, 19, 7.59e-4 | 0.66, 20, 6.29e-4 | 0.48 / 0.41 (20, 6.31e-5) | 28.1x -> 1.6x |
| inductor_q.s2p (7001, 2) | 11.35, 0, 0.705 | 0.02-0.03, 2, 3.37e-3 | 0.01 / 0.004-0.009 (2, 7.08e-6) | 2020x -> 3.6-5.6x |
| MiniCircuits_ZX10Q-2-19-S_splitter.s4p (1591, 4) | 4.57, 13, 8.50e-4 | 2.76, 13, 8.47e-4 | 2.84 / 2.03 (30, 6.00e-4) | 1.6x -> 1.4x |
| Agilent_E5071B.s4p (205, 4) | 1.87, 29, 1.43e-3 | 1.21, 29, 1.43e-3 | 1.07 / 0.92 (29, 1.42e-3) | 1.7x -> 1.3x |
| CPWG100.s2p (10000, 2) | 2.55, 27, 4.45e-3 | 1.99, 27, 4.45e-3 | 2.36 / 1.88 (27, 4.45e-3) | 1.1x -> 1.1x |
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


# scikit-rf 2.x's auto_fit plus passivity_enforce on these files, timed on the machines these
# figures come from (seconds): a guide where no scikit-rf with a vector fit is installed.
REFERENCE_PEER_SECONDS = {"CPWG100.s2p": 24.0, "Agilent_E5071B.s4p": 3.7,
                          "MiniCircuits_ZX10Q-2-19-S_splitter.s4p": 3.4, "cst_example_4ports.s4p": 1.7,
                          "hfss_threeport_DB.s3p": 3.0}
SHARED_NETWORKS = ("CPWG100.s2p", "Agilent_E5071B.s4p", "MiniCircuits_ZX10Q-2-19-S_splitter.s4p", "inductor_q.s2p")
# The 601-frequency 4-port file takes minutes with passivity: only with --full or
# QUARVANE_FIT_BIG=1.
BIG_NETWORK = "cst_example_4ports.s4p"


def search_networks(full):
    """The measured networks of the search rows, those that are there: the shared ones (all
    written for exp(+jwt)) and two of scikit-rf's test files."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    for folder in (os.environ.get("QUARVANE_TOUCHSTONE_DIR", ""),
                   os.path.join(here, "..", "..", "shared", "bench", "touchstone"),
                   os.path.join(here, "..", "..", "..", "shared", "bench", "touchstone")):
        if folder and all(os.path.exists(os.path.join(folder, n)) for n in SHARED_NETWORKS):
            found = [os.path.join(folder, n) for n in SHARED_NETWORKS]
            break
    try:
        import skrf
        tests = os.path.join(os.path.dirname(skrf.__file__), "tests")
        names = ["hfss_threeport_DB.s3p"] + ([BIG_NETWORK] if full else [])
        found += [os.path.join(tests, n) for n in names if os.path.exists(os.path.join(tests, n))]
    except Exception:
        pass
    return found


def dense_axis(model, frequencies, count=20001):
    """Both signs of frequency (a complex model differs between them) on a geometric grid two
    decades past the data's band each way, with 0 and the resonance and corners of every pole,
    where narrow peaks sit."""
    f = np.asarray(frequencies)
    grid = np.geomspace(f[f > 0].min() / 100, f.max() * 100, count)
    h = model.frequency_scaling
    poles = np.asarray(model.poles)
    extra = [-(p.imag + k * abs(p.real)) / h for p in poles for k in (-1.0, -0.5, 0.0, 0.5, 1.0)]
    return np.unique(np.concatenate([[0.0], grid, -grid, extra]))


def search_row(path, runs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = qv.SMatrix.load_snp(path)
    # Touchstone files are written for exp(+jwt); the fit wants the conjugate (its docstring).
    conjugated = qv.SMatrix(s.frequencies, {k: np.conj(v) for k, v in s.elements.items()})
    row = {}
    for passive in (True, False):
        times = []
        for _ in range(runs):
            (model, error), seconds = timed(qv.pole_residue_fit, conjugated, passive=passive)
            times.append(seconds)
        row[passive] = (float(np.median(times)), len(model.poles), error, model.is_passive(),
                        worst_singular_value(model, dense_axis(model, s.frequencies)))
    return s, row


def peer_row(path, runs):
    """scikit-rf's automatic vector fit of the file as written, then its passivity enforcement:
    median seconds, RMS error and its own passivity verdict; None without a vector fit."""
    try:
        import skrf
    except Exception:
        return None
    if not hasattr(skrf, "VectorFitting"):
        return None
    times = []
    for _ in range(runs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fitting = skrf.VectorFitting(skrf.Network(path))
            start = time.perf_counter()
            fitting.auto_fit()
            fitting.passivity_enforce()
            times.append(time.perf_counter() - start)
            error = fitting.get_rms_error()
            passive = fitting.is_passive()
    return float(np.median(times)), float(error), bool(passive)


def search_rows(full):
    """The default search (0 to 30 poles, tolerance 1e-4, complex, no feedthrough) with and
    without passivity on conjugated data: median seconds of QUARVANE_FIT_RUNS runs (3), poles,
    RMS error, our passivity verdict and the largest singular value on a dense sweep of both
    signs of frequency; 'p/np' is the passive search's time over the other's. Beside them
    scikit-rf's auto_fit plus passivity_enforce in the same run where it has a vector fit
    ('ratio' = our passive search over it), else the reference figure ('ref s')."""
    files = search_networks(full)
    if not files:
        print("measured networks not found (set QUARVANE_TOUCHSTONE_DIR): search rows skipped")
        return
    runs = int(os.environ.get("QUARVANE_FIT_RUNS", "3"))
    print(f"{'file':<40}{'F':>6}{'ports':>6} | {'passive s':>9}{'poles':>6}{'rms':>10}{'passive':>8}{'peak':>10}"
          f" | {'free s':>8}{'poles':>6}{'rms':>10}{'passive':>8}{'peak':>11} | {'p/np':>6} | {'peer s':>7}"
          f"{'peer rms':>10}{'peer passive':>13}{'ratio':>7}{'ref s':>7}")
    have_peer = False
    for path in files:
        s, row = search_row(path, runs)
        peer = peer_row(path, runs)
        have_peer = have_peer or peer is not None
        name = os.path.basename(path)
        ports = int(round(np.sqrt(len(s.elements))))
        p_s, p_n, p_e, p_ok, p_peak = row[True]
        f_s, f_n, f_e, f_ok, f_peak = row[False]
        peer_s, peer_e, peer_ok = peer if peer else (float("nan"), float("nan"), None)
        print(f"{name:<40}{len(s.frequencies):>6}{ports:>6} | {p_s:>9.2f}{p_n:>6}{p_e:>10.2e}{str(p_ok):>8}"
              f"{p_peak:>10.6f} | {f_s:>8.2f}{f_n:>6}{f_e:>10.2e}{str(f_ok):>8}{f_peak:>11.6g} | {p_s / f_s:>6.1f} | "
              f"{peer_s:>7.2f}{peer_e:>10.2e}{str(peer_ok):>13}{p_s / peer_s:>7.2f}"
              f"{REFERENCE_PEER_SECONDS.get(name, float('nan')):>7.1f}", flush=True)
    if not have_peer:
        print(f"(scikit-rf here has no VectorFitting: peer columns empty; median of {runs} runs)")
    if not full:
        print(f"({BIG_NETWORK} only with --full or QUARVANE_FIT_BIG=1)")


def main():
    full = "--full" in sys.argv
    if "--search" not in sys.argv:
        touchstone_rows()
    search_rows(full or os.environ.get("QUARVANE_FIT_BIG") == "1")
    if "--search" not in sys.argv:
        synthetic_row(4, 2000, 20)
        if full:
            synthetic_row(8, 10000, 40)


if __name__ == "__main__":
    main()
