"""Port specifications and interpolators: construction, profile matching, copies, text forms,
stored-form round trips and evaluation, beside SciPy called directly on the same data."""
import timeit

import numpy as np
import scipy.interpolate as si

import quarvane as q
from quarvane import extension as ext


def rate(stmt, setup="pass", number=20000, namespace=None):
    timer = timeit.Timer(stmt, setup, globals=namespace)
    best = min(timer.repeat(repeat=5, number=number))
    return number / best


def row(label, ours, peer=None, peer_name="peer"):
    if peer is None:
        print(f"{label:<52} {ours / 1e3:10.1f} k/s")
    else:
        print(f"{label:<52} {ours / 1e3:10.1f} k/s   {peer_name} {peer / 1e3:10.1f} k/s   ratio {ours / peer:6.2f}")


def main():
    wide = [(0.1, 0.2 * i - 5, (1 + i % 3, 0)) for i in range(50)]
    ns = {
        "q": q,
        "ext": ext,
        "np": np,
        "si": si,
        "a": q.PortSpec("a", 2, (0, 1), path_profiles=[(0.5, 0, (1, 0)), (3, 0, (2, 0))]),
        "b": q.PortSpec("b", 2, (0, 1), path_profiles=[(0.25, -0.125, (1, 0)), (0.25, 0.125, (1, 0)), (3, 0, (2, 0))]),
        "w1": q.PortSpec("w1", 10, (0, 1), path_profiles=wide),
        "w2": q.PortSpec("w2", 10, (0, 1), path_profiles=list(reversed(wide))),
        "e": q.PortSpec("e", 10, (0, 1), voltage_path=[(0, 0), (5, 0)], impedance=50),
        "xs": np.linspace(0, 1e10, 101),
        "ys": np.linspace(40, 60, 101),
        "qx": np.linspace(0, 1e10, 1000),
    }
    ns["f"] = q.Interpolator(ns["xs"], ns["ys"])
    ns["fm"] = q.Interpolator(ns["xs"], ns["ys"], method="makima")
    ns["g"] = si.make_interp_spline(ns["xs"], ns["ys"][:, None], k=1, axis=0)
    ns["ga"] = si.Akima1DInterpolator(ns["xs"], ns["ys"][:, None])

    row("PortSpec(...) with two profiles",
        rate("q.PortSpec('s', 1.5, (-0.5, 0.75), path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])", namespace=ns))
    row("profile_matches (2 vs 3 profiles)", rate("a.profile_matches(b)", namespace=ns, number=200000))
    row("profile_matches (50 vs 50 profiles)", rate("w1.profile_matches(w2)", namespace=ns))
    row("symmetric (50 profiles)", rate("w1.symmetric()", namespace=ns))
    row("inverted (50 profiles)", rate("w1.inverted()", namespace=ns))
    row("combined_with (50 + 50 profiles)", rate("w1.combined_with(w2, 1)", namespace=ns, number=5000))
    row("copy (electrical)", rate("e.copy()", namespace=ns))
    row("repr (50 profiles)", rate("repr(w1)", namespace=ns))
    row("a == b", rate("a == b", namespace=ns, number=200000))
    row("JSON store round trip (electrical)",
        rate("ext._import(byte_repr=ext._export(e, use_json=True)[1], use_json=True)", namespace=ns, number=2000))
    row("MessagePack store round trip (electrical)",
        rate("ext._import(byte_repr=ext._export(e, use_json=False)[1], use_json=False)", namespace=ns, number=2000))
    row("Interpolator(101 samples)", rate("q.Interpolator(xs, ys)", namespace=ns, number=2000),
        rate("si.make_interp_spline(xs, ys[:, None], k=1, axis=0)", namespace=ns, number=2000), "scipy")
    row("linear call, 1000 points", rate("f(qx)", namespace=ns, number=5000), rate("g(qx)", namespace=ns, number=5000),
        "scipy")
    row("linear call, one point", rate("f(5e9)", namespace=ns), rate("g(np.array([5e9]))", namespace=ns), "scipy")
    row("makima call, 1000 points (akima for scipy 1.10)", rate("fm(qx)", namespace=ns, number=5000),
        rate("ga(qx)", namespace=ns, number=5000), "scipy")

    # Stored samples given as JSON objects (members in key order) are read in linear time:
    # ten times the members should take about ten times as long.
    import json

    _, data = ext._export(q.Interpolator([0, 1], [1, 2]), use_json=True)
    for n in (2000, 20000):
        doc = json.loads(data)
        entry = doc["data"][doc["top_content"][0][0]]
        entry["x"] = {f"k{j:07d}": [float(j)] for j in range(n)}
        entry["y"] = {"v": [float(j) for j in range(n)]}
        ns["doc"] = json.dumps(doc).encode()
        row(f"JSON read, x as an object of {n} members", rate("ext._import(byte_repr=doc, use_json=True)",
                                                             namespace=ns, number=20) * n)


if __name__ == "__main__":
    main()
