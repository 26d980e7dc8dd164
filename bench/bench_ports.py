"""Ports from Python: construction, the connection tests, and Gaussian beam fields on many
points beside the same formula written in NumPy. Ratios are our time over the peer's, measured
in the same run: below 1 means we are faster."""

import numpy as np

import quarvane as q
import _timing


def best_time(function, repeat=5, budget=2.0):
    return _timing.best_time(function, repeat, budget)


def row(label, ours, peer=None, peer_name="NumPy"):
    text = f"{label:<56} {ours * 1e3:10.3f} ms"
    if peer is not None:
        text += f"   {peer_name} {peer * 1e3:10.3f} ms   ratio {ours / peer:6.2f}"
    print(text)


def rate(label, seconds, count):
    print(f"{label:<56} {count / seconds:12.0f} per second")


SPEC = q.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0.2, (1, 0)), (2.5, 0, (2, 0))])


def construction(n=20000):
    print(f"Construction of {n} ports")
    centers = [(0.001 * i, 0.5) for i in range(n)]
    t = best_time(lambda: [q.Port(c, 90, SPEC) for c in centers])
    rate("  Port(center, 90, spec)", t, n)
    t = best_time(lambda: [q.GaussianPort((c[0], c[1], 0), (0, 0, -1), 5) for c in centers])
    rate("  GaussianPort(center, (0, 0, -1), 5)", t, n)
    t = best_time(lambda: [q.Terminal((1, 0), q.Rectangle(center=c, size=(1, 1))) for c in centers])
    rate("  Terminal((1, 0), Rectangle) (rectangle included)", t, n)


def connection_tests(n=20000):
    print(f"Connection tests, {n} calls each")
    a = q.Port((0, 0), 0, SPEC)
    facing = q.Port((0, 0), 180, SPEC, inverted=True)
    same = q.Port((0, 0), 360, SPEC)
    for name, other in (("matches (same port)", same), ("is_connected_to (facing, asymmetric spec)", facing),
                        ("can_connect_to (facing)", facing)):
        method = getattr(a, name.split()[0])
        t = best_time(lambda: [method(other) for _ in range(n)])
        rate(f"  {name}", t, n)
    g = q.GaussianPort((0, 0, 0), (1, 0, 0), 2)
    r = g.reflected()
    t = best_time(lambda: [g.is_connected_to(r) for _ in range(n)])
    rate("  GaussianPort.is_connected_to (reflection included)", t, n)


def numpy_fields(x, y, z, f, eps, w0, zw, center):
    """The envelope of the same beam (input along +y) evaluated with NumPy array operations."""
    px, py, pz = (x - center[0]) * 1e5, (y - center[1]) * 1e5, (z - center[2]) * 1e5
    zb = py
    rho = np.sqrt(np.maximum(px * px + py * py + pz * pz - zb * zb, 0))
    k = 2 * np.pi * f * np.sqrt(eps) / 2.99792458e19
    w0, zw = w0 * 1e5, zw * 1e5
    d = zb - zw
    zr = 0.5 * w0 * w0 * k
    w = w0 * np.sqrt((d / zr) ** 2 + 1)
    phase = (zb + 0.5 * rho * rho * d / (d * d + zr * zr)) * k - (np.arctan(d / zr) + np.arctan(zw / zr))
    return (w0 / w) * np.exp(-((rho / w) ** 2)) * (np.cos(phase) + 1j * np.sin(phase))


def fields(n=10**6):
    print(f"Gaussian beam fields on {n} points, one frequency")
    rng = np.random.default_rng(5)
    x, y, z = rng.uniform(-20, 20, (3, n))
    port = q.GaussianPort((1, 2, 3), (0, 1, 0), 2.5, 1.0)
    ours = best_time(lambda: port.fields(x, y, z, 2e14, 2.0))
    peer = best_time(lambda: numpy_fields(x, y, z, 2e14, 2.0, 2.5, 1.0, (1, 2, 3)))
    ours_values = port.fields(x, y, z, 2e14, 2.0)[0][:, 0]
    assert np.allclose(ours_values, numpy_fields(x, y, z, 2e14, 2.0, 2.5, 1.0, (1, 2, 3)), rtol=1e-10, atol=1e-13)
    row("  GaussianPort.fields(x, y, z, f)", ours, peer)


if __name__ == "__main__":
    construction()
    connection_tests()
    fields()
