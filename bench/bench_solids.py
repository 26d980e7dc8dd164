"""Solids: component extrusion through the basic technology and PLY output of a large mesh.

Prints our times per polygon and per triangle and, for PLY, the time NumPy's savetxt takes
to write the same numbers (a peer for the text formatting), as a ratio from the same run.
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_solids.py [--polygons N] [--triangles M]
"""
import argparse
import os
import tempfile
import time

import numpy

import quarvane as q


def timed(function, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def component_with_holes(technology, count):
    c = q.Component("bench", technology=technology)
    side = int(count**0.5) + 1
    for i in range(count):
        x, y = 3.0 * (i % side), 3.0 * (i // side)
        frame = [(x, y), (x + 2, y), (x + 2, y + 2), (x, y + 2)]
        hole = [(x + 0.5, y + 0.5), (x + 0.5, y + 1.5), (x + 1.5, y + 1.5), (x + 1.5, y + 0.5)]
        c.add("WG_CORE", q.Polygon(frame, [hole]))
    return c


def sphere_mesh(triangles):
    # A closed latitude-longitude mesh with about `triangles` triangles.
    n = max(4, int((triangles / 2) ** 0.5))
    theta = numpy.linspace(0, numpy.pi, n + 1)[1:-1]
    phi = numpy.linspace(0, 2 * numpy.pi, n, endpoint=False)
    t, p = numpy.meshgrid(theta, phi, indexing="ij")
    ring = numpy.stack([numpy.sin(t) * numpy.cos(p), numpy.sin(t) * numpy.sin(p), numpy.cos(t)], -1).reshape(-1, 3)
    vertices = numpy.vstack([[0, 0, 1], ring, [0, 0, -1]]) * 10
    faces = []
    last = len(vertices) - 1
    for j in range(n):
        faces.append((0, 1 + j, 1 + (j + 1) % n))
    for i in range(len(theta) - 1):
        for j in range(n):
            a, b = 1 + i * n + j, 1 + i * n + (j + 1) % n
            c, d = a + n, b + n
            faces += [(a, c, b), (b, c, d)]
    base = 1 + (len(theta) - 1) * n
    for j in range(n):
        faces.append((base + j, last, base + (j + 1) % n))
    return vertices, faces


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--polygons", type=int, default=10000)
    parser.add_argument("--triangles", type=int, default=1000000)
    args = parser.parse_args()

    technology = q.basic_technology()
    component = component_with_holes(technology, args.polygons)
    seconds, solids = timed(component.extrude, repeat=1)
    print(f"Component.extrude, {args.polygons} polygons with holes: {seconds:.3f} s, "
          f"{seconds / args.polygons * 1e6:.1f} us per polygon, {len(solids)} solids")

    vertices, faces = sphere_mesh(args.triangles)
    polyhedron = q.Polyhedron(None, vertices, faces)
    count = len(faces)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "mesh.ply")
        ours, _ = timed(lambda: polyhedron.write_ply(path), repeat=2)
        peer_path = os.path.join(folder, "peer.txt")
        v = polyhedron.vertices
        t = polyhedron.triangles

        def peer():
            with open(peer_path, "w") as out:
                numpy.savetxt(out, v, fmt="%g")
                numpy.savetxt(out, numpy.hstack([numpy.full((len(t), 1), 3, dtype=numpy.uint64), t]), fmt="%d")

        theirs, _ = timed(peer, repeat=2)
    print(f"Polyhedron.write_ply, {count} triangles: {ours:.3f} s, {ours / count * 1e9:.0f} ns per triangle; "
          f"numpy.savetxt of the same data {theirs:.3f} s (ratio {theirs / ours:.2f})")
    print("simvra_structures_from_layout: not measured (the layout conversion is not built)")


if __name__ == "__main__":
    main()
