"""Survey of pole_residue_fit over every Touchstone file of Debian's scikit-rf and the shared
networks, for several option sets, each passive and free search on one core (at most four fits at
a time). For every case it prints and stores:

- the passive and free searches' seconds, poles and RMS error (the error recomputed over the
  data's own elements, so trees that count other elements compare alike);
- whether the passive model is called passive, and the largest singular value of the model as
  it is evaluated (`model(f)`, delays included) on a dense sweep of both signs of frequency:
  250 points a decade from a thousandth of the lowest to a thousand times the highest frequency,
  201 points across every pole's resonance, and 0; a claim is false where that exceeds 1;
- for a search that stops below its largest pole count without reaching the tolerance, the fit of
  one pole more (min_poles = max_poles = poles + 1, the same options): a miss where it reaches the
  tolerance;
- the passive / free time ratio against 3x + 0.25 s.

    PYTHONPATH=build/python /usr/bin/python3 bench/fit_survey.py out.json
    PYTHONPATH=build/python /usr/bin/python3 bench/fit_survey.py --compare before.json after.json

On this project's shared 15-core machine (4 processes, one core each), 405 cases (81 distinct files,
5 option sets; 15 refused for too few frequencies), beside the tree before passivity took the
delays in:
- passive claims that the model as evaluated breaks: 24 before (all delays="auto"), 0 after;
- searches one pole short: 2 before (s2xthru.s2p, hfss_twoport.s2p real+feedthrough), 0 after;
- passive over 3x free + 0.25 s: without delays 13 before, 8 after (hfss_19.2.s10p 1.49 -> 0.33 s,
  ntwk.s32p 0.61 -> 0.25 s, ntwk.s32p feedthrough 22.9 -> 2.2 s); with delays="auto" 12 before,
  24 after (the delayed sweep and steps cost what the rational test did not);
- passive totals without delays 394 -> 357 s (free 257 / 274 s), with delays 493 -> 1120 s;
- more than 2x less accurate: 3, all delays="auto" whose model before was called passive and was
  not (peaks 1.26, 1.015, 1.07).

Then, with the delayed sweep and steps taking one delay per port out and closing intervals on
bounds no delay's phase enters, hopeless delayed candidates scaled under a bound of the axis, the
step programs' exact answers accepted where they are right, half-axis sweeps of real models and
samples kept below the refinement's threshold by a Cholesky factor, beside the tree before them
(same 405 cases, 390 fitted, one run each on a quiet machine): passive over 3x free + 0.25 s 30 ->
19 (without delays 7 -> 4: ntwk.s32p feedthrough 2.62 -> 1.97 s against 0.014 s free, real and
feedthrough 0.92 -> 0.44 s against 0.010 s, hfss_19.2.s10p feedthrough 0.43 s against 0.008 s,
cst_example_4ports.s4p real and feedthrough 9.6 -> 10.7 s against 2.9 s; with delays="auto" 23 ->
15: cst_example_6ports.s6p 79.9 -> 77.2 s against 11.2 s, cst_example_4ports.s4p 55.5 -> 22.7 s
against 5.8 s, s2xthru.s2p 8.8 -> 3.2 s against 0.63 s, hfss_19.2.s10p 2.0 -> 1.4 s, and eleven
small networks at 0.3 to 1.2 s against a few ms); passive totals without delays 338 -> 372 s
(free 257 -> 286 s, the same ratio), with delays 1197 -> 216 s (free 79 / 75 s; the WR1.5
waveguides 302 -> 2.3 s and 464 -> 2.6 s); false passive claims 0 and searches one pole short 0 in
both; passive errors more than 1.05x worse, all with delays and none 2x: cst_example_4ports 1.23x,
RS_ZNB8 1.18x, ntwk3 and tee.s3p 1.08x, s2xthru 1.06x, open.s1p and short.s1p 1.80x (9.3e-5, within
the tolerance); more than 1.05x better: the wr1p5 100 nm waveguide 0.72x, a resistor 0.53x, a
capacitor 0.89x, hfss_19.2.s10p 0.85x.

Then, with the delayed steps solved through the structured dual, delayed sweeps that end at a
step's first violation and close intervals on the centre's derivatives, values shown above a bound
by power steps, undelayed sweeps that close samples near 1 by a Cholesky factor and the intervals'
curvature, dual active sets that stop at a repeated round, and delayed searches that stop two
stale counts past the tolerance (same 405 cases, 4 processes, shared machine): passive over 3x
free + 0.25 s 19 -> 3 (ntwk.s32p feedthrough 1.97 -> 1.30 s against 0.011 s free, hfss_19.2.s10p
feedthrough 0.38 -> 0.33 s against 0.007 s, hfss_19.2.s10p delays 1.44 -> 0.46 s against 0.007 s;
cst_example_6ports delays 77.2 -> 19.6 s against 10.2 s, cst_example_4ports delays 21.6 -> 7.6 s
against 4.7 s, s2xthru delays 3.0 -> 1.0 s, the small delayed networks 0.3-1.2 -> 0.05-0.24 s);
passive totals without delays 369 -> 288 s (free 285 -> 232 s), with delays 215 -> 88 s (free 75 ->
64 s); false passive claims 0 and searches one pole short 0 in both; 732 of 780 errors identical,
none worse by more than 1.0002x; better: wr1p5 0 rough delays 0.72x, s2xthru delays 0.94x,
wr2p2,line1 delays 0.97x.

Then, with sweep samples near 1 shown below their bound by a Cholesky factor formed on split parts
(or by the residues' bound far from the poles), maxima closed by the curvature of their brackets,
step duals of 20 rows and more solved by Lawson and Hanson at once, the conjugate-pair retry fits
that the samples' rank puts out of reach not made, and the fit scaled into the bound not tried
where no passive scale of it could come closer (same 405 cases, 4 processes, beside the tree
before them): passive over 3x free + 0.25 s 5 -> 2 (hfss_19.2.s10p feedthrough 0.35 -> 0.19 s,
the delayed two-ports data/ntwk1 0.31 -> 0.21 s, tests/ntwk1 0.33 -> 0.19 s, tests/ntwk2 0.30 ->
0.19 s, paired medians; still over: ntwk.s32p feedthrough 1.00 -> 0.69 s against 0.01 s free,
hfss_19.2.s10p delays 0.43 -> 0.34 s against 0.007 s); passive totals without delays 334 -> 323
s (free 256 / 258 s), with delays 95 -> 89 s (free 70 / 70 s); false passive claims 0 and
searches one pole short 0 in both; 755 of 780 errors identical, 23 more in their last digits;
cst_example_4ports real 0.0343 -> 0.0340 (20 -> 28 poles), real and feedthrough 0.03346 ->
0.03362 (1.0048x worse, 20 -> 13 poles), where the duals' new rounding moved the search.

Then, with a lower bound of every passive error a candidate's poles allow (the violation at each
place over the change the data let it cost) ruling candidates out of the walk unenforced, the
complex candidate that the bound shows losing its accuracy waiting for the conjugate-pair fits
at the last count, the factor test's Gram matrix of few poles and many ports summed from the
poles' products, and the delayed sweep's exact values, centres and phases cheaper (same 405
cases, 4 processes, quiet machine, beside the tree before them): passive over 3x free + 0.25 s
2 -> 0 in the survey (ntwk.s32p feedthrough 0.61 -> 0.14 s against 0.009 s free, paired;
hfss_19.2.s10p delays 0.32 -> 0.28 s against 0.007 s, paired, at its bound of 0.27 s: 0.256 s in
the survey, still over in paired runs on some cores); passive totals 375 -> 340 s (free 300 / 271
s); false passive claims 0 and searches one pole short 0 in both; 743 of 780 errors identical,
32 delayed ones moved in their last digits by the phases (at most 1.000004x), and five better:
ro,2.s1p delays 0.60x (27 -> 14 poles), HFSS_2019R2 test_multiport.s5p 0.72x and HFSS_2020R2
test_multiport.s4p 0.96x (default and delays), s2xthru delays 0.985x.

Then, with the last count's fit joining the walk of the count below (which may enforce it first
and leave that count's candidate out of reach), beside the tree before it (same 405 cases):
passive over 3x free + 0.25 s 0 -> 0, hfss_19.2.s10p delays 0.256 -> 0.143 s (0.53 of its bound),
its default 0.155 s and feedthrough 0.160 s; false passive claims 0 and searches one pole short 0;
776 of 780 errors identical, four better (HFSS_2020R2 test_multiport.s5p 5.3e-6 -> 4.5e-8,
HFSS_2019R2 test_multiport.s2p 1.6e-6 -> 1.4e-7 default and delays, HFSS_2020R2
test_multiport.s5p delays 2.9e-6 -> 2.4e-6, each 1 -> 2 poles); slower where the count below
would have ended the search and the last one is now enforced as well (qucs cpw.s2p feedthrough
0.07 -> 0.09-0.14 s, all far within their bounds).

QUARVANE_SURVEY_ONLY=text keeps the cases whose label holds the text; QUARVANE_SURVEY_PROCESSES
sets the processes (4 at most); QUARVANE_TOUCHSTONE_DIR the folder of the shared networks.
"""

import glob
import hashlib
import json
import multiprocessing
import os
import sys
import time
import warnings

import numpy as np

OPTION_SETS = [
    {},
    {"feedthrough": True},
    {"real": True},
    {"real": True, "feedthrough": True},
    {"delays": "auto"},
]
TOLERANCE = 1e-4
RATIO, SLACK = 3.0, 0.25


def touchstone_files():
    paths = []
    try:
        import skrf
        paths += sorted(glob.glob(os.path.join(os.path.dirname(skrf.__file__), "**", "*.s*p"), recursive=True))
    except Exception:
        pass
    shared = os.environ.get("QUARVANE_TOUCHSTONE_DIR", "/work/shared/bench/touchstone")
    paths += sorted(glob.glob(os.path.join(shared, "*.s*p")))
    seen, unique = set(), []
    for path in paths:
        with open(path, "rb") as stream:
            digest = hashlib.sha1(stream.read()).hexdigest()
        if digest not in seen:
            seen.add(digest)
            unique.append(path)
    return unique


def cases():
    only = os.environ.get("QUARVANE_SURVEY_ONLY")
    out = []
    for path in touchstone_files():
        for options in OPTION_SETS:
            label = label_of(path, options)
            if only and only not in label:
                continue
            out.append((label, path, options))
    return out


def label_of(path, options):
    parts = path.split(os.sep)
    name = os.path.join(*parts[-2:]) if "skrf" in parts else parts[-1]
    return name + (" " + ",".join(f"{k}={v}" for k, v in options.items()) if options else "")


def load(path):
    import quarvane as qv
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = qv.SMatrix.load_snp(path)
    # Touchstone files are written for exp(+jwt); the fit wants the conjugate.
    return qv.SMatrix(s.frequencies, {k: np.conj(v) for k, v in s.elements.items()})


def dense_axis(model, frequencies):
    f = np.abs(np.asarray(frequencies, dtype=float))
    f = f[f > 0]
    low, high = (f.min(), f.max()) if f.size else (1.0, 1.0)
    grid = np.logspace(np.log10(low * 1e-3), np.log10(high * 1e3), int(np.ceil(6 * 250 + 250 * np.log10(high / low))))
    points = [np.zeros(1), grid, -grid]
    h = model.frequency_scaling
    for p in model.poles:
        centre, width = -p.imag / h, max(abs(p.real) / h, 1e-300)
        points.append(centre + width * np.linspace(-10.0, 10.0, 201))
    return np.concatenate(points)


def largest_singular_value(model, points):
    """max over the points of the largest singular value of model(f), delays included."""
    if not model.residues:
        return 0.0
    keys = list(model.residues)
    inputs = sorted({k[0] for k in keys})
    outputs = sorted({k[1] for k in keys})
    largest = 0.0
    for start in range(0, len(points), 4000):
        chunk = points[start:start + 4000]
        s = model(list(chunk))
        m = np.zeros((len(chunk), len(outputs), len(inputs)), dtype=complex)
        for k, v in s.elements.items():
            m[:, outputs.index(k[1]), inputs.index(k[0])] = v
        if not np.all(np.isfinite(m)):
            return float("inf")
        largest = max(largest, float(np.linalg.svd(m, compute_uv=False).max()))
    return largest


def data_error(model, s):
    """RMS error over the data's own elements."""
    evaluated = model(list(s.frequencies))
    total, count = 0.0, 0
    for key, values in s.elements.items():
        a = np.asarray(values)
        b = np.asarray(evaluated.elements[key]) if key in evaluated.elements else np.zeros_like(a)
        total += float(np.mean(np.abs(a - b) ** 2))
        count += 1
    return float(np.sqrt(total / count)) if count else float("nan")


def pole_limit(options, frequencies):
    F = len(frequencies)
    if options.get("real"):
        return F - 2
    return min(F - 2, (F - 1) // 2 if options.get("feedthrough") else F // 2)


def fit(s, **options):
    import quarvane as qv
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = time.perf_counter()
        model, error = qv.pole_residue_fit(s, **options)
        seconds = time.perf_counter() - start
    return model, error, seconds, [str(w.message) for w in caught]


def run_case(case):
    label, path, options = case
    out = {"case": label}
    try:
        s = load(path)
        out["F"], out["elements"] = len(s.frequencies), len(s.elements)
        limit = min(30, pole_limit(options, s.frequencies))
        for passive in (True, False):
            model, error, seconds, messages = fit(s, passive=passive, **options)
            times = [seconds]
            record = {"poles": len(model.poles), "error": float(error), "data_error": data_error(model, s),
                      "warnings": messages}
            if passive:
                record["claimed"] = bool(model.is_passive())
                record["peak"] = largest_singular_value(model, dense_axis(model, s.frequencies))
            if record["data_error"] > TOLERANCE and len(model.poles) < limit:
                try:
                    more, more_error, _, _ = fit(s, passive=passive, min_poles=len(model.poles) + 1,
                                                 max_poles=len(model.poles) + 1, **options)
                    record["next_error"] = data_error(more, s)
                except Exception as exc:
                    record["next_error"] = None
                    record["next_refused"] = str(exc)
            record["times"] = times
            out[str(passive)] = record
        # Timing noise: a ratio over the bound is measured twice more, medians compared (not
        # where the passive search is long and plainly over: noise does not decide those).
        p, f = out["True"], out["False"]
        if RATIO * np.median(f["times"]) + SLACK < np.median(p["times"]) < 2.0 * (RATIO * np.median(f["times"]) + SLACK):
            for _ in range(2):
                p["times"].append(fit(s, passive=True, **options)[2])
                f["times"].append(fit(s, passive=False, **options)[2])
    except Exception as exc:
        out["refused"] = str(exc)
    return out


def init_worker(queue):
    cpu = queue.get()
    try:
        os.sched_setaffinity(0, {cpu})
    except (AttributeError, OSError):
        pass
    warnings.simplefilter("ignore")


def survey(path_out):
    todo = cases()
    processes = min(4, int(os.environ.get("QUARVANE_SURVEY_PROCESSES", "4")))
    cpus = sorted(os.sched_getaffinity(0))
    manager = multiprocessing.Manager()
    queue = manager.Queue()
    for k in range(processes):
        queue.put(cpus[-1 - k % len(cpus)])
    results = []
    start = time.perf_counter()
    # Largest data first, so the slow cases do not end the run alone.
    order = sorted(range(len(todo)), key=lambda k: -os.path.getsize(todo[k][1]))
    with multiprocessing.get_context("fork").Pool(processes, init_worker, (queue,)) as pool:
        for out in pool.imap_unordered(run_case, [todo[k] for k in order]):
            results.append(out)
            print(summary_line(out), flush=True)
    results.sort(key=lambda r: r["case"])
    with open(path_out, "w") as stream:
        json.dump(results, stream, indent=1)
    print(f"{len(results)} cases in {time.perf_counter() - start:.0f} s")
    report([results])


def median(values):
    return float(np.median(values))


def flags(r):
    """(false claim, stopped short, over time) of one case."""
    if "refused" in r:
        return False, False, False
    p, f = r["True"], r["False"]
    false_claim = p.get("claimed", False) and p.get("peak", 0.0) > 1.0
    short = any(x.get("next_error") is not None and x["next_error"] <= TOLERANCE for x in (p, f))
    slow = median(p["times"]) > RATIO * median(f["times"]) + SLACK
    return false_claim, short, slow


def summary_line(r):
    if "refused" in r:
        return f"{r['case']:<60} refused: {r['refused'][:60]}"
    p, f = r["True"], r["False"]
    c, s, t = flags(r)
    return (f"{r['case']:<60}{r['F']:>6}{r['elements']:>5} | {median(p['times']):8.3f}{p['poles']:>3}"
            f"{p['data_error']:>10.2e}{p['peak']:>9.4f}{'!' if c else ' '}{'<' if s else ' '}"
            f" | {median(f['times']):8.3f}{f['poles']:>3}{f['data_error']:>10.2e} |"
            f" {median(p['times']) / max(median(f['times']), 1e-9):6.1f}{'*' if t else ''}")


def report(sets):
    for results in sets:
        cases_ok = [r for r in results if "refused" not in r]
        false_claims = [r["case"] for r in cases_ok if flags(r)[0]]
        short = [r["case"] for r in cases_ok if flags(r)[1]]
        slow = [r["case"] for r in cases_ok if flags(r)[2]]
        passive_total = sum(median(r["True"]["times"]) for r in cases_ok)
        free_total = sum(median(r["False"]["times"]) for r in cases_ok)
        print(f"cases {len(results)} ({len(results) - len(cases_ok)} refused); passive {passive_total:.1f} s, free "
              f"{free_total:.1f} s")
        print(f"  false passive claims {len(false_claims)}: {false_claims}")
        print(f"  stopped one pole short {len(short)}: {short}")
        print(f"  passive over 3x free + 0.25 s {len(slow)}: {slow}")


def compare(before_path, after_path):
    with open(before_path) as stream:
        before = {r["case"]: r for r in json.load(stream)}
    with open(after_path) as stream:
        after = {r["case"]: r for r in json.load(stream)}
    print(f"{'case':<60} | before: s, n, err, peak | after: s, n, err, peak | err after/before")
    worse = []
    for name in sorted(after):
        a, b = after[name], before.get(name)
        if b is None or "refused" in a or "refused" in b:
            continue
        pa, pb = a["True"], b["True"]
        ratio = pa["data_error"] / pb["data_error"] if pb["data_error"] > 0 else float("nan")
        fa, fb = a["False"], b["False"]
        free_ratio = fa["data_error"] / fb["data_error"] if fb["data_error"] > 0 else float("nan")
        mark = " WORSE" if ratio > 2.0 or free_ratio > 2.0 else ""
        if mark:
            worse.append(name)
        print(f"{name:<60} | {median(pb['times']):7.3f}{pb['poles']:>3}{pb['data_error']:>9.1e}{pb['peak']:>8.4f}"
              f" | {median(pa['times']):7.3f}{pa['poles']:>3}{pa['data_error']:>9.1e}{pa['peak']:>8.4f}"
              f" | {ratio:6.2f} (free {free_ratio:5.2f}){mark}")
    print("before:")
    report([list(before.values())])
    print("after:")
    report([list(after.values())])
    print(f"more than 2x less accurate after ({len(worse)}): {worse}")


def main():
    if sys.argv[1:2] == ["--compare"]:
        compare(sys.argv[2], sys.argv[3])
    else:
        survey(sys.argv[1] if len(sys.argv) > 1 else "fit_survey.json")


if __name__ == "__main__":
    main()
