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
    python3 bench/bench_fit.py --set     # the default search, passive and not, on every Touchstone
                                         # file of Debian's scikit-rf and the shared networks, and on
                                         # stand-ins for the shapes it lacks (minutes; QUARVANE_FIT_BEFORE
                                         # = the PYTHONPATH of another build runs it beside this one)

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

The set (--set, one run beside a build of the tree before the passive search's first rework,
seconds of the default search on conjugated data, relative RMS = error over the data's RMS
size). 86 cases: the 74 distinct Touchstone files of Debian's scikit-rf 0.15.4 (3 of one
frequency refused), the 4 shared networks, other options on three of them, and 5 stand-ins for
shapes Debian's files lack. Totals of the passive searches: 328.3 s before, 34.9 s after (free
searches 18.8 / 19.1 s); beside the tree of the first rework, in another run, 36.9 s -> 36.1 s,
with no case worse than there by 2x. Every passive search within 3x its free search + 0.25 s
(hfss_threeport_DB at 2.4x, cst_example_6ports 2.8-3.2x from run to run); no model called passive
exceeds 1 on a dense sweep of both signs. The rows that changed since are from a later run beside
the tree before that change, whose total was 34.5 s to this one's 34.4 s, no case less accurate.

| case (frequencies, ports) | before: s, poles, rel. RMS | after: s, poles, rel. RMS | free s after (poles, rel. RMS) |
| --- | --- | --- | --- |
| io/tests/hfss_oneport.s1p (401, 1) | 0.045, 10, 2.53e-4 | 0.117, 13, 1.00e-4 | 0.002 (4, 9.0e-5) |
| same, max_poles=20, real, feedthrough | 0.098, 19, 3.81e-4 | 0.088, 19, 2.92e-4 | 0.006 (7, 4.0e-4) |
| qucs rectangularWaveguideWR10,200mil.s2p (101, 2) | 0.019, 7, 3.06e-6 | 0.088, 9, 5.76e-6 | 0.002 (5, 6.7e-5) |
| io/tests/ntwk3.s2p, max_poles=20, real, feedthrough (91, 2) | 0.009, 5, 4.22e-7 | 0.067, 9, 3.54e-9 | 0.004 (5, 1.2e-9) |
| qucs cpw.s2p (21, 2) | 0.219, 2, 2.81e-1 | 0.068, 4, 7.06e-2 | 0.001 (5, 4.2e-5) |
| calibration open.s1p / short.s1p (401, 1) | 1.08, 5, 1.10e-4 | 0.062, 1, 1.00e-6 | 0.000 (1, 4.5e-15) |
| data/short.s1p (201, 1) | 0.018, 6, 3.67e-5 | 0.022, 1, 1.00e-6 | 0.000 (1, 1.1e-15) |
| tests/hfss_18.2.s3p (11, 3) | 0.376, 5, 1.67e-4 | 0.042, 2, 1.92e-4 | 0.000 (2, 5.3e-7) |
| inductor_q.s2p (7001, 2) | 8.56, 0, 1.0 | 0.052, 2, 7.34e-4 | 0.008 (2, 1.0e-5) |
| same, real | 0.899, 1, 1.25e-1 | 1.33, 19, 6.36e-4 | 0.538 (30, 2.1e-4) |
| stand-in: HFSS 8-port files side by side (5, 16) | 0.522, 1, 9.86e-1 | 0.150, 1, 1.07e-2 | 0.001 (1, 3.5e-3) |
| HFSS_2019R2/test_multiport.s9p (5, 9) | 0.085, 1, 9.76e-1 | 0.050, 1, 8.21e-3 | 0.000 (1, 3.5e-3) |
| stand-in: random passive 8-port (101, 8) | 0.381, 9, 9.05e-4 | 0.174, 9, 6.80e-4 | 0.059 (8, 1.2e-3) |
| stand-in: offset shorts (10, 2) | 0.002, 3, 6.46e-7 | 0.002, 3, 6.46e-7 | 0.001 (3, 1.0e-6) |
| tests/cst_example_6ports.s6p (1001, 6) | 68.7, 10, 1.55e-3 | 6.17, 22, 1.45e-3 | 2.03 (23, 2.2e-4) |
| tests/cst_example_4ports.s4p (601, 4) | 66.7, 9, 8.19e-2 | 5.03, 25, 5.33e-2 | 2.35 (26, 1.3e-2) |
| tests/hfss_threeport_DB.s3p (451, 3) | 11.4, 19, 1.32e-3 | 1.02, 21, 3.51e-4 | 0.423 (20, 1.1e-4) |
| tests/RS_ZNB8.s4p (1001, 4) | 7.11, 26, 4.29e-4 | 0.227, 9, 6.11e-4 | 0.086 (8, 1.4e-4) |

No case is more than twice less accurate than before. Data on the bound (shorts, lines, lossless
two-ports) come back at 1e-6 where the steps' constraints met the band margin of 1e-4: the fit
scaled into the bound with a margin of 1e-6 is kept where it has less error.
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


# The set: every Touchstone file of Debian's scikit-rf (data and test folders) and the shared
# networks, each the default search on conjugated data, plus the named files' other options and
# synthetic stand-ins for the shapes scikit-rf 2.0 has and Debian's 0.15.4 lacks.
SET_OPTIONS = {
    "hfss_oneport.s1p": [dict(max_poles=20, real=True, feedthrough=True)],
    "ntwk3.s2p": [dict(max_poles=20, real=True, feedthrough=True)],
    "inductor_q.s2p": [dict(real=True)],
}


def synthetic_passive(ports, frequencies, pairs, peak, seed, f_low=1e9, f_high=20e9):
    """A random real model of `pairs` damped resonances and `ports` ports, scaled to a largest
    singular value of `peak` on a dense sweep, sampled at `frequencies` points (Touchstone's
    exp(+jwt), as the files are)."""
    rng = np.random.default_rng(seed)
    w = 2 * np.pi * np.geomspace(f_low, f_high, pairs) * rng.uniform(0.8, 1.2, pairs)
    p = -rng.uniform(0.02, 0.2, pairs) * w + 1j * w
    poles = np.concatenate([p, p.conj()])
    r = (rng.normal(size=(pairs, ports, ports)) + 1j * rng.normal(size=(pairs, ports, ports))) * w[:, None, None]
    r = r + r.transpose(0, 2, 1)  # reciprocal
    residues = np.concatenate([r, r.conj()])
    d = rng.normal(size=(ports, ports)) * 0.1
    d = d + d.T

    def response(f):
        s = 2j * np.pi * np.asarray(f)
        return d[None] + np.einsum("kij,fk->fij", residues, 1.0 / (s[:, None] - poles[None, :]))

    dense = np.linspace(0, 2 * f_high, 4001)
    scale = peak / np.linalg.svd(response(dense), compute_uv=False).max()
    f = np.linspace(f_low, f_high, frequencies)
    H = scale * response(f)
    return f, {(f"P{i}@0", f"P{j}@0"): H[:, j, i] for i in range(ports) for j in range(ports)}


def short_line(frequencies):
    """A 1 mm 55-ohm line in a 50-ohm system, lossy, from 1 to 10 GHz: the shape of a
    de-embedding standard of 10 frequencies."""
    f = np.linspace(1e9, 10e9, frequencies)
    z, z0 = 55.0, 50.0
    gamma = (0.5 + 1j * 2 * np.pi * f * np.sqrt(4.0) / 3e8)
    gl = gamma * 1e-3
    a, b, c = np.cosh(gl), z * np.sinh(gl), np.sinh(gl) / z
    den = a + b / z0 + c * z0 + a
    s11 = (b / z0 - c * z0) / den
    s21 = 2 / den
    return f, {("P0@0", "P0@0"): s11, ("P1@0", "P1@0"): s11, ("P0@0", "P1@0"): s21, ("P1@0", "P0@0"): s21}


def hfss_pair():
    """The 8-port 5-frequency files of HFSS 2019 R2 and 2020 R2 side by side, uncoupled: 16 ports
    at 5 frequencies, the shape of scikit-rf 2.0's 16-port HFSS test file."""
    import skrf
    folder = os.path.join(os.path.dirname(skrf.__file__), "io", "tests")
    elements = {}
    for k, version in enumerate(("HFSS_2019R2", "HFSS_2020R2")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s = qv.SMatrix.load_snp(os.path.join(folder, version, "test_multiport.s8p"))
        names = sorted({name for key in s.elements for name in key})
        rename = {name: f"Q{8 * k + i}@0" for i, name in enumerate(names)}
        elements.update({(rename[a], rename[b]): np.asarray(v) for (a, b), v in s.elements.items()})
    names = sorted({name for key in elements for name in key})
    zero = np.zeros(len(s.frequencies), complex)
    return s.frequencies, {(a, b): elements.get((a, b), zero) for a in names for b in names}


def offset_shorts(frequencies):
    """Both ports of a two-port shorted behind 2 mm of slightly lossy line, with a little
    leakage between them, from 1 to 10 GHz: the shape of a de-embedding short standard of 10
    frequencies, a reflection close to 1 everywhere."""
    f = np.linspace(1e9, 10e9, frequencies)
    gl = (0.8 + 1j * 2 * np.pi * f * 2.0 / 3e8) * 2e-3
    s11 = -np.exp(-2 * gl)
    s21 = 1e-3 * np.exp(-gl)
    return f, {("P0@0", "P0@0"): s11, ("P1@0", "P1@0"): s11, ("P0@0", "P1@0"): s21, ("P1@0", "P0@0"): s21}


SYNTHETIC = {
    "synthetic 16-port, 5 frequencies": lambda: synthetic_passive(16, 5, 3, 0.9, 16),
    "HFSS 8-port pair as 16 ports, 5 frequencies": hfss_pair,
    "synthetic 8-port, 101 frequencies": lambda: synthetic_passive(8, 101, 6, 0.95, 8),
    "synthetic short line, 10 frequencies": lambda: short_line(10),
    "synthetic offset shorts, 10 frequencies": lambda: offset_shorts(10),
}


def set_cases():
    """(label, path or synthetic name, options) of every case of the set."""
    cases = []
    seen = set()
    paths = []
    try:
        import skrf
        root = os.path.dirname(skrf.__file__)
        paths += sorted(glob.glob(os.path.join(root, "**", "*.s*p"), recursive=True))
    except Exception:
        root = None
    shared = [p for p in search_networks(False) if os.path.basename(p) in SHARED_NETWORKS]
    paths += shared
    for path in paths:
        with open(path, "rb") as stream:
            digest = hash(stream.read())
        if digest in seen:
            continue
        seen.add(digest)
        label = os.path.relpath(path, root) if root and path.startswith(root) else os.path.basename(path)
        cases.append((label, path, {}))
        for options in SET_OPTIONS.get(os.path.basename(path), []):
            cases.append((label + " " + ",".join(f"{k}={v}" for k, v in options.items()), path, options))
    for name in SYNTHETIC:
        cases.append((name, name, {}))
    return cases


def case_data(source):
    if source in SYNTHETIC:
        f, elements = SYNTHETIC[source]()
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s = qv.SMatrix.load_snp(source)
        f, elements = s.frequencies, s.elements
    # Touchstone files are written for exp(+jwt); the fit wants the conjugate.
    return qv.SMatrix(f, {k: np.conj(v) for k, v in elements.items()})


def set_case(source, options, runs):
    """The case's passive and free searches: median seconds (at least 5 runs below 0.1 s),
    poles, RMS error, the data's RMS size, the passivity verdict and the peak over a dense sweep
    of both signs of frequency; None where the search refuses the data."""
    s = case_data(source)
    size = float(np.sqrt(np.mean([np.mean(np.abs(np.asarray(v)) ** 2) for v in s.elements.values()])))
    out = {"F": len(s.frequencies), "ports": int(round(np.sqrt(len(s.elements)))), "size": size}
    for passive in (True, False):
        times = []
        try:
            while len(times) < runs or (len(times) < 5 and sum(times) < 0.5):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    (model, error), seconds = timed(qv.pole_residue_fit, s, passive=passive, **options)
                times.append(seconds)
        except Exception as exc:
            out["error"] = str(exc)
            return out
        peak = worst_singular_value(model, dense_axis(model, s.frequencies)) if len(model.poles) else 0.0
        out[str(passive)] = [float(np.median(times)), len(model.poles), float(error), bool(model.is_passive()),
                             float(peak)]
    return out


def set_worker():
    """Reads case indices from stdin and answers each with a JSON line: the parent runs the trees
    it compares side by side, case by case, so the machine's load falls on both alike."""
    import json
    # The answers have stdout to themselves: libraries print notes on import.
    answers = os.fdopen(os.dup(1), "w")
    sys.stdout = sys.stderr
    cases = set_cases()
    runs = int(os.environ.get("QUARVANE_FIT_RUNS", "1"))
    for line in sys.stdin:
        label, source, options = cases[int(line)]
        try:
            out = set_case(source, options, runs)
        except Exception as exc:  # an unreadable file is a row of its own, not the end of the set
            out = {"error": str(exc)}
        print(json.dumps(out), file=answers, flush=True)


def set_rows():
    """The set beside another build: QUARVANE_FIT_BEFORE is the PYTHONPATH of the build to
    compare with (the current one is this process's). Prints one row per case and the totals;
    QUARVANE_FIT_SET_JSON, where set, receives every figure."""
    import json
    import subprocess
    cases = set_cases()
    trees = {"after": os.environ.get("PYTHONPATH", "")}
    if os.environ.get("QUARVANE_FIT_BEFORE"):
        trees = {"before": os.environ["QUARVANE_FIT_BEFORE"], **trees}
    only = os.environ.get("QUARVANE_FIT_ONLY")
    workers = {}
    for name, path in trees.items():
        env = dict(os.environ, PYTHONPATH=path)
        workers[name] = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--set-worker"], env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    figures = []
    print(f"{'case':<62}{'F':>6}{'P':>3} |" + "".join(
        f" {name + ' passive s':>15}{'n':>3}{'rel rms':>9}{'peak':>9}{'free s':>8}{'n':>3}{'rel rms':>9} |"
        for name in trees) + (f" {'acc x':>7}{'p/np':>6}" if len(trees) == 2 else f" {'p/np':>6}"))
    totals = {name: [0.0, 0.0] for name in trees}
    for index, (label, source, options) in enumerate(cases):
        if only and only not in label:
            continue
        row = {"case": label}
        for name, worker in workers.items():
            worker.stdin.write(f"{index}\n")
            worker.stdin.flush()
            row[name] = json.loads(worker.stdout.readline())
        figures.append(row)
        first = row[next(iter(trees))]
        if "error" in first:
            print(f"{label:<62} refused: {first['error']}")
            continue
        text = f"{label:<62}{first['F']:>6}{first['ports']:>3} |"
        for name in trees:
            r = row[name]
            p, f = r["True"], r["False"]
            size = r["size"] or 1.0
            mark = "" if p[4] <= 1.0 or not p[3] else "!"
            text += (f" {p[0]:>15.3f}{p[1]:>3}{p[2] / size:>9.1e}{p[4]:>8.4f}{mark:1}{f[0]:>8.3f}{f[1]:>3}"
                     f"{f[2] / size:>9.1e} |")
            totals[name][0] += p[0]
            totals[name][1] += f[0]
        last = row[list(trees)[-1]]
        if len(trees) == 2:
            b, a = row["before"]["True"][2], last["True"][2]
            text += f" {a / b if b > 0 else float('nan'):>7.2f}"
        text += f" {last['True'][0] / max(last['False'][0], 1e-9):>6.1f}"
        print(text, flush=True)
    for worker in workers.values():
        worker.stdin.close()
        worker.wait()
    for name, (p, f) in totals.items():
        print(f"{name}: passive searches {p:.1f} s, free searches {f:.1f} s")
    print("('acc x': the passive error after over before; 'p/np': passive over free seconds; '!' marks a model"
          " called passive whose dense sweep exceeds 1)")
    if os.environ.get("QUARVANE_FIT_SET_JSON"):
        with open(os.environ["QUARVANE_FIT_SET_JSON"], "w") as stream:
            json.dump(figures, stream, indent=1)


def main():
    if "--set-worker" in sys.argv:
        set_worker()
        return
    if "--set" in sys.argv:
        set_rows()
        return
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
