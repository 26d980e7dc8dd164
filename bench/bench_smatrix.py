"""S matrices beside scikit-rf (Debian's python3-scikit-rf) in the same run: Touchstone reading,
S to Z to S conversion, and joining a chain of two-ports. Ratios are our time over theirs:
below 1 means we are faster. `--full` runs the sizes of the targets (a 4-port file with 10^5
frequencies, 16 ports over 10^4 frequencies, a chain of 100 instances); the default run is
smaller so that it takes seconds."""
import os
import sys
import tempfile
import warnings

import numpy as np

from quarvane import extension as ext
import _timing

np.complex = complex  # scikit-rf 0.15 still names the removed alias
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import skrf
except ImportError:  # the peer is optional
    skrf = None

FULL = "--full" in sys.argv


def best_time(function, repeat=3, budget=5.0):
    return _timing.best_time(function, repeat, budget)


def row(label, ours, peer=None):
    text = f"{label:<56} {ours * 1e3:10.2f} ms"
    if peer is not None:
        text += f"   scikit-rf {peer * 1e3:10.2f} ms   ratio {ours / peer:6.3f}"
    print(text)


def touchstone(directory):
    frequencies = 10**5 if FULL else 10**4
    n = 4
    rng = np.random.default_rng(1)
    values = rng.normal(size=(frequencies, n, n)) + 1j * rng.normal(size=(frequencies, n, n))
    names = [f"P{i}@0" for i in range(n)]
    elements = {(names[c], names[r]): values[:, r, c] for r in range(n) for c in range(n)}
    path = os.path.join(directory, "bench.s4p")
    ext.SMatrix(np.linspace(1e9, 1e11, frequencies), elements).write_snp(path)
    print(f"Touchstone read: 4 ports, {frequencies} frequencies ({os.path.getsize(path) / 1e6:.1f} MB)")
    ours = best_time(lambda: ext.load_snp(path))
    peer = best_time(lambda: skrf.Network(path)) if skrf else None
    row("  load_snp", ours, peer)
    row("  SMatrix.load_snp", best_time(lambda: ext.SMatrix.load_snp(path)), peer)
    s = ext.SMatrix.load_snp(path)
    row("  SMatrix.write_snp", best_time(lambda: s.write_snp(os.path.join(directory, "out.s4p"))))


def conversions():
    frequencies = 10**4 if FULL else 2000
    n = 16
    rng = np.random.default_rng(2)
    dense = 0.2 * (rng.normal(size=(frequencies, n, n)) + 1j * rng.normal(size=(frequencies, n, n)))
    names = [f"p{i:02d}" for i in range(n)]
    f = np.linspace(1e9, 2e9, frequencies)
    s = ext.SMatrix(f, {(names[c] + "@0", names[r] + "@0"): dense[:, r, c] for r in range(n) for c in range(n)})
    print(f"S to Z to S: 16 ports, {frequencies} frequencies")

    def ours():
        ext.z_to_s_matrix(ext.s_to_z_matrix(s))

    def peer():
        skrf.z2s(skrf.s2z(dense, 50.0), 50.0)

    row("  s_to_z_matrix then z_to_s_matrix", best_time(ours), best_time(peer) if skrf else None)


def chain():
    instances = 100 if FULL else 40
    samples = 1000
    rng = np.random.default_rng(3)
    blocks = [0.4 * (rng.normal(size=(samples, 2, 2)) + 1j * rng.normal(size=(samples, 2, 2))) for _ in range(instances)]
    elements = {}
    for i, b in enumerate(blocks):
        for r, out in enumerate(("in@0", "out@0")):
            for c, inp in enumerate(("in@0", "out@0")):
                elements[((i, inp), (i, out))] = b[:, r, c]
    connections = [((i, "out", 1), (i + 1, "in", 1)) for i in range(instances - 1)]
    print(f"Joining a chain of {instances} two-ports, {samples} frequencies")

    def peer():
        freq = skrf.Frequency.from_f(np.linspace(1e9, 2e9, samples), unit="hz")
        networks = [skrf.Network(frequency=freq, s=b) for b in blocks]
        result = networks[0]
        for network in networks[1:]:
            result = skrf.connect(result, 1, network, 0)
        return result

    row("  _connect_s_matrices", best_time(lambda: ext._connect_s_matrices(elements, connections, instances)),
        best_time(peer) if skrf else None)


def main():
    if skrf is None:
        print("scikit-rf not installed: our figures only")
    with tempfile.TemporaryDirectory() as directory:
        touchstone(directory)
    conversions()
    chain()


if __name__ == "__main__":
    main()
