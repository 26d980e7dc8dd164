"""Monte-Carlo S matrices and layout generators.

s_matrix: the time per sample that is ours (argument handling, sample plan, update plan over a
hierarchy of 100 references, variable values, keyword dictionaries, start and poll, restore),
that is the run's total minus the time spent inside the user's model (its update and its
start), beside the same work written as a plain Python loop. Generators: a focused grating of
10^4 periods and straight gratings, beside the same teeth built from Python with NumPy and
the Circle/Rectangle constructors. Ratios are ours over the peer's: below 1 means we are faster.

--full runs 2000 samples and 10^5-period gratings."""
import argparse
import math
import time
import warnings

import numpy as np

import quarvane as q
import quarvane.extension as ext
from _timing import best_time

warnings.simplefilter("ignore")
TECH = q.basic_technology()


def row(label, ours, peer=None, peer_name="Python"):
    text = f"{label:<58} {ours * 1e3:10.3f} ms"
    if peer is not None:
        text += f"   {peer_name} {peer * 1e3:10.3f} ms   ratio {ours / peer:6.2f}"
    print(text)


class Spent:
    seconds = 0.0


class TrivialModel(ext.Model):
    def __init__(self, gain=1.0):
        t0 = time.perf_counter()
        super().__init__(gain=gain)
        self.gain = gain
        Spent.seconds += time.perf_counter() - t0

    def start(self, component, frequencies, **kwargs):
        t0 = time.perf_counter()
        result = RESULT
        Spent.seconds += time.perf_counter() - t0
        return result


RESULT = ext.SMatrix([2e14], {("P0@0", "P1@0"): [0.5]})


def hierarchy(references=100):
    top = q.Component("top", TECH)
    for i in range(references):
        leaf = q.Component(f"leaf{i}", TECH)
        leaf.add((1, 0), q.Rectangle((0, 0), (1, 1)))
        top.add_reference(leaf)
    top.add_model(TrivialModel())
    return top


def bench_s_matrix(samples):
    top = hierarchy()
    model = top.active_model
    gain = q.RandomVariable("gain", model, value_range=(0.5, 1.5))

    def ours():
        Spent.seconds = 0.0
        t0 = time.perf_counter()
        q.s_matrix(top, [2e14], gain, random_samples=samples, random_seed=1, show_progress=False)
        return time.perf_counter() - t0 - Spent.seconds

    def peer():
        # The same sequence of updates and starts, written in Python with NumPy draws.
        Spent.seconds = 0.0
        t0 = time.perf_counter()
        rng = np.random.default_rng(1)
        draws = (rng.permutation(samples) + rng.random(samples)) / samples
        saved = dict(model.parametric_kwargs)
        results = []
        for p in draws:
            value = 0.5 + p
            model.update(gain=value)
            results.append((value, model.start(top, [2e14], updates={})))
        model.update(**saved)
        return time.perf_counter() - t0 - Spent.seconds

    o = min(ours() for _ in range(3))
    p = min(peer() for _ in range(3))
    row(f"s_matrix overhead per sample, 100 references ({samples} samples)", o / samples, p / samples)


def focused_peer(periods, width=10.0):
    # Circle teeth with the same ellipse parameters, built from Python.
    wavelength, period, n_sin, focal = 1.55, 0.6, 0.1, 10.0
    n_eff = wavelength / period + n_sin
    s = n_sin / n_eff
    lam = wavelength / n_eff
    k = 1 - s * s
    q0 = round(focal / period)
    q_values = np.arange(q0, q0 + periods + 1)
    teeth = []
    for qv in q_values:
        d_in, d_out = qv * lam, (qv + 0.5) * lam
        a_in, a_out = d_in / k, d_out / k
        b_in, b_out = d_in / math.sqrt(k), d_out / math.sqrt(k)
        h = width / 2
        t = 90.0 if h >= b_out else math.degrees(math.atan2(h, b_out * math.sqrt(1 - (h / b_out) ** 2)))
        teeth.append(q.Circle((a_out, b_out), ((s * a_in + s * a_out) / 2, 0), inner_radius=(a_in, b_in),
                              sector=(-t, t)))
    return teeth


def bench_generators(periods):
    length = periods * 0.6
    ours = best_time(lambda: q.focused_grating(1.55, 0.6, 0.1, 10, length, width=10, input_width=0.5))
    peer = best_time(lambda: focused_peer(periods))
    row(f"focused_grating, {periods} periods", ours, peer)
    ours = best_time(lambda: q.focused_grating(1.55, 0.6, 0.1, 10, length, width=10, fill_factor="0.3 + 0.4 * u"))
    row(f"focused_grating with an expression fill factor, {periods} periods", ours)

    def grating_peer():
        return [q.Rectangle(center=(0.6 * (i + 1) - 0.15, 0), size=(0.3, 10)) for i in range(periods)]

    row(f"grating, {periods} periods", best_time(lambda: q.grating(0.6, periods, 10)), best_time(grating_peer))
    row(f"ruler, {periods} markers", best_time(lambda: q.ruler(1, 1, 0.1, num_markers=periods)))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--full", action="store_true")
    args = parser.parse_args()
    bench_s_matrix(2000 if args.full else 200)
    bench_generators(100000 if args.full else 10000)


if __name__ == "__main__":
    main()
