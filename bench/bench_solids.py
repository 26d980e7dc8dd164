"""Solids: component extrusion through the basic technology and PLY output of a large mesh.

Prints our times per polygon and per triangle and, for PLY, the time NumPy's savetxt takes
to write the same numbers (a peer for the text formatting), as a ratio from the same run.
Straight-walled recipes are timed on both roads: the structures extruded in their own
shapes, and the mask's polygons (forced by a one-unit heal). Then the set-up of a port's
mode solver and the mesh conversion of a face with many holes.
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_solids.py [--polygons N] [--triangles M] [--corpus DIR]

The layout conversion runs on the flat file of the GDSII corpus that bench_gdsii.py makes
(by default in the temporary directory at scale 0.05), when it is there.
"""
import argparse
import os
import tempfile
import time
import warnings

import numpy

import quarvane as q
from _timing import best_time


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
    parser.add_argument("--corpus", default=os.path.join(tempfile.gettempdir(), "quarvane_gds_corpus_0.05"))
    args = parser.parse_args()

    technology = q.basic_technology()
    component = component_with_holes(technology, args.polygons)
    seconds, solids = timed(component.extrude, repeat=1)
    print(f"Component.extrude, {args.polygons} polygons with holes: {seconds:.3f} s, "
          f"{seconds / args.polygons * 1e6:.1f} us per polygon, {len(solids)} solids")

    simvra = __import__("simvra")
    medium = simvra.Medium(permittivity=4.0)
    straight = q.basic_technology()
    core, clad = q.MaskSpec((2, 0)), q.MaskSpec((1, 0))
    straight.extrusion_specs = [q.ExtrusionSpec(core, medium, (0, 0.22)),
                                q.ExtrusionSpec(core - clad, medium, (0.22, 0.5))]
    shapes = component_with_holes(straight, args.polygons)
    for i in range(0, args.polygons, 97):
        shapes.add("WG_CLAD", q.Circle(0.4, (3.0 * (i % 101) + 1, 3.0 * (i // 101) + 1)))
    direct = best_time(shapes.extrude, repeat=1)
    polygons = best_time(lambda: shapes.extrude(heal=1e-5), repeat=1)
    print(f"Straight recipes, {args.polygons} structures: direct road {direct:.3f} s "
          f"({direct / args.polygons * 1e6:.1f} us per structure), polygon road {polygons:.3f} s "
          f"(ratio {polygons / direct:.2f})")

    port = q.Port((0, 0), 0, technology.ports["Strip"])
    solver = best_time(lambda: port.to_simvra_mode_solver([1.9e14, 2e14], technology=technology), repeat=5)
    print(f"Port.to_simvra_mode_solver (basic strip): {solver * 1e3:.2f} ms")
    holes = [[(1 + 3 * (i % 30), 1 + 3 * (i // 30)), (2 + 3 * (i % 30), 1 + 3 * (i // 30)),
              (2 + 3 * (i % 30), 2 + 3 * (i // 30)), (1 + 3 * (i % 30), 2 + 3 * (i // 30))] for i in range(900)]
    face = q.Extruded(medium, q.Polygon([(0, 0), (91, 0), (91, 91), (0, 91)], holes), (0, 1), dilations=(0, 0.1))
    mesh = best_time(face.to_simvra, repeat=2)
    print(f"Extruded.to_simvra, face with 900 holes (triangle meshes): {mesh * 1e3:.1f} ms, "
          f"{mesh / 900 * 1e6:.1f} us per hole")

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
    flat = os.path.join(args.corpus, "flat.gds")
    if os.path.exists(flat):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            seconds, structures = timed(lambda: q.simvra_structures_from_layout(flat, technology), repeat=1)
        print(f"simvra_structures_from_layout on {flat} ({os.path.getsize(flat) / 1e6:.1f} MB): {seconds:.3f} s, "
              f"{len(structures)} structures")
    else:
        print(f"simvra_structures_from_layout: no corpus at {args.corpus} (make it with bench/bench_gdsii.py)")


if __name__ == "__main__":
    main()
