"""Polygons that cross and run along themselves many times open in the viewer, mesh exactly what
they fill under the even-odd rule, and leave Ctrl-C answered while they mesh; a loop the module
writes twice over opens as well."""
import math
import os
import random
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quarvane as q

shapely = pytest.importorskip("shapely.geometry")
from shapely.ops import polygonize, unary_union  # noqa: E402

Scene = q.extension._ViewportScene


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        yield


def traced_rectangles(count, seed, unit=0.01):
    """One ring that visits `count` overlapping rectangles from a spine along the bottom: up a
    stem, round the rectangle, back down the stem. The stems cancel under the even-odd rule and
    the ring fills where an odd number of the rectangles lie, the spine's strip one of them.
    Returns the ring and the rectangles, in integer units of `unit`."""
    rng = random.Random(seed)
    corners = sorted((rng.randint(0, 20 * count), rng.randint(1, 50)) for _ in range(count))
    end = 20 * count + 300
    ring, rectangles = [(corners[0][0], -1)], [(corners[0][0], -1, end, 0)]
    for x0, y0 in corners:
        x1, y1 = x0 + rng.randint(2, 200), y0 + rng.randint(2, 200)
        ring += [(x0, 0), (x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0), (x0, 0)]
        rectangles.append((x0, y0, x1, y1))
    ring += [(end, 0), (end, -1)]
    return [(x * unit, y * unit) for x, y in ring], rectangles


def winding_walk(count, seed):
    """A ring of `count` steps that turns at random: it crosses itself at arbitrary angles."""
    rng = random.Random(seed)
    angle = x = y = 0.0
    ring = []
    for _ in range(count):
        angle += rng.gauss(0, 0.3)
        x += math.cos(angle)
        y += math.sin(angle)
        ring.append((round(x, 3), round(y, 3)))
    return ring


def even_odd_area(ring):
    """The area inside an odd number of times, from the faces of the ring's arrangement."""
    faces = list(polygonize(unary_union(shapely.LineString(ring + ring[:1]))))
    a = np.asarray(ring, float)
    b = np.roll(a, -1, axis=0)
    total = 0.0
    for face in faces:
        x, y = face.representative_point().coords[0]
        spans = ((a[:, 1] <= y) & (y < b[:, 1])) | ((b[:, 1] <= y) & (y < a[:, 1]))
        at = a[spans, 0] + (y - a[spans, 1]) * (b[spans, 0] - a[spans, 0]) / (b[spans, 1] - a[spans, 1])
        if np.count_nonzero(at > x) % 2:
            total += face.area
    return total


def odd_cover_area(rectangles, unit=0.01):
    """Where an odd number of the integer rectangles lie, counted exactly on the grid of their
    coordinates."""
    xs = np.unique([r[0] for r in rectangles] + [r[2] for r in rectangles])
    ys = np.unique([r[1] for r in rectangles] + [r[3] for r in rectangles])
    count = np.zeros((len(ys), len(xs)), np.int64)
    for x0, y0, x1, y1 in rectangles:
        i0, i1 = np.searchsorted(ys, [y0, y1])
        j0, j1 = np.searchsorted(xs, [x0, x1])
        count[i0, j0] += 1
        count[i0, j1] -= 1
        count[i1, j0] -= 1
        count[i1, j1] += 1
    odd = np.cumsum(np.cumsum(count, axis=0), axis=1)[:-1, :-1] % 2
    cells = np.outer(np.diff(ys), np.diff(xs))
    return int((odd * cells).sum()) * unit * unit


def mesh_area(scene):
    geometry = scene.geometry()
    vertices, triangles = geometry["mesh_vertices"], geometry["triangles"]
    areas = []
    for record in geometry["records"]:
        first, count = record["triangle_range"]
        t = triangles[first:first + count].astype(np.int64)
        a, b, c = vertices[t[:, 0]], vertices[t[:, 1]], vertices[t[:, 2]]
        cross = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (c[:, 0] - a[:, 0]) * (b[:, 1] - a[:, 1])
        # Counter-clockwise triangles that do not overlap: their areas add up to the region.
        assert np.all(cross > 0)
        areas.append(0.5 * cross.sum())
    return areas


def write_rings(path, rings):
    top = q.Component("TOP")
    for ring in rings:
        top.add((1, 0), q.Polygon(ring))
    q.write_layout(str(path), top)
    return top


@pytest.mark.parametrize("rectangles", [150, 800])
def test_traced_rectangles_mesh_where_an_odd_number_of_them_lie(tmp_path, rectangles):
    # 150 rectangles go through the union as before; 800 (5,600 points) took the union 15 s.
    ring, boxes = traced_rectangles(rectangles, seed=rectangles)
    top = write_rings(tmp_path / "rectangles.gds", [ring])
    expected = odd_cover_area(boxes)
    for scene in (Scene.open(str(tmp_path / "rectangles.gds"), cache_dir=""), Scene.from_component(top)):
        (area,) = mesh_area(scene)
        assert area == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("steps", [300, 6000])
def test_rings_crossing_at_any_angle_mesh_their_even_odd_region(tmp_path, steps):
    ring = winding_walk(steps, seed=steps)
    write_rings(tmp_path / "walk.oas", [ring])
    (area,) = mesh_area(Scene.open(str(tmp_path / "walk.oas"), cache_dir=""))
    # The union road rounds its crossings to a fine grid; the crossing mesher keeps them.
    assert area == pytest.approx(even_odd_area(ring), rel=1e-6)


def test_a_loop_traced_twice_opens_and_fills_what_it_fills_once(tmp_path):
    loop = [(0, 1), (2, 2), (0, 0), (3, 2)]
    twice = q.Polygon(loop * 2)
    top = q.Component("TOP")
    top.add((1, 0), twice)
    q.write_layout(str(tmp_path / "twice.gds"), top)
    # Every point of it is inside twice or not at all; as a simple ring traced twice, it fills
    # what the loop fills once: the two triangles beside its crossing at (1.5, 1.5).
    expected = even_odd_area(loop)
    assert expected == pytest.approx(1.0)
    for scene in (Scene.open(str(tmp_path / "twice.gds"), cache_dir=""), Scene.from_component(top)):
        (area,) = mesh_area(scene)
        assert area == pytest.approx(expected, rel=1e-12)
        assert len(scene.geometry()["edges"]) > 0


CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time, warnings
    signal.signal(signal.SIGINT, signal.default_int_handler)
    warnings.simplefilter("ignore")
    import quarvane as q
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        q.extension._ViewportScene.open(sys.argv[1], cache_dir="")
        print("finished")
    except KeyboardInterrupt:
        print("interrupted %.3f" % (time.monotonic() - start))
    """
)


def test_ctrl_c_is_answered_while_self_crossing_rings_mesh(tmp_path):
    # Before, the union spent minutes on each of these rings on the pool's threads, which never
    # asked for Ctrl-C; now the whole file meshes in seconds and the pool asks throughout.
    rings = [traced_rectangles(1500, seed=k)[0] for k in range(60)]
    path = tmp_path / "many.gds"
    write_rings(path, rings)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=120,
                            env=env)
    assert result.returncode == 0, result.stderr
    words = result.stdout.split()
    assert words[0] == "interrupted", result.stdout
    # Generous for a loaded machine: the point is that it is answered at all, not minutes later.
    assert float(words[1]) < 20
