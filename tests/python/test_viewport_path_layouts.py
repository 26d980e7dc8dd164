"""Path layouts open in the viewer: outlines of wide paths whose short pieces turn the same
way twice or more (tighter U-turns than the width) mesh, written as polygons and as paths, and
every file of KLayout's benchmark corpus opens, with and without a cache."""
import os
import shutil
import subprocess
import warnings

import pytest

import quarvane as q

Scene = q.extension._ViewportScene
CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "bench", "make_corpus.py")
KLAYOUT = shutil.which("klayout")

# Spines (µm) and widths of paths from the corpus whose outlines the viewer refused (the last two
# with bevels or round joins only): runs of pieces shorter than the width between right-angle
# turns the same way.
U_TURNS = [
    (4.878, [(0, 0), (53.375, 0), (53.375, 12.337), (48.375, 12.337), (40.244, 4.206), (19.575, 4.206),
             (11.901, -3.468), (10.633, -2.2), (14.076, 1.243)]),
    (4.878, [(0, 0), (9.557, 0), (9.557, -8.467), (62.932, -8.467), (62.932, 3.87), (57.932, 3.87), (49.801, -4.261),
             (29.132, -4.261), (21.458, -11.935), (20.19, -10.667), (23.633, -7.224), (23.633, 118.437),
             (19.16, 122.91), (-35.506, 122.91), (-36.284, 122.132), (-118.315, 122.132), (-118.315, 132.937),
             (-15.963, 235.289)]),
    (4.784, [(0, 0), (7.108, 0), (7.108, 2.281), (8.911, 2.281), (8.911, 0.053), (-171.218, 0.053),
             (-230.237, -58.966), (-218.66, -70.543), (-277.146, -129.029)]),
    (4.606, [(0, 0), (0, 37.856), (2.16, 37.856), (2.16, 40.996), (3.579, 40.996), (3.579, -61.756),
             (-1.663, -61.756), (-1.663, 43.263), (0.164, 43.263), (0.164, 33.806), (1.617, 33.806),
             (1.617, 42.286), (4.809, 42.286), (4.809, 46.135), (-126.52, 46.135), (-126.52, 44.648),
             (-127.555, 44.648), (-127.555, -82.406), (-119.788, -82.406), (-119.788, -61.108), (-142.053, -61.108),
             (-142.053, -16.406), (-122.585, -16.406)]),
    (4.698, [(0, 0), (0, 5.729), (34.93, 5.729), (34.93, -0.162), (45.527, -0.162), (45.527, 141.829),
             (80.527, 141.829), (80.527, 147.494), (82.511, 147.494), (82.511, 233.03), (80.053, 233.03),
             (80.053, 334.074), (8.954, 334.074), (8.954, 160.398), (15.022, 160.398), (15.022, 158.582),
             (13.736, 158.582), (13.736, 248.389), (36.932, 248.389), (36.932, 250.154), (-18.715, 250.154),
             (-18.715, 251.713), (-20.253, 251.713), (-20.253, 253.178), (25.862, 253.178), (25.862, 250.299),
             (52.058, 250.299), (52.058, 239.285), (32.738, 239.285), (32.738, 234.756), (21.745, 234.756),
             (21.745, 236.32)]),
    (4.51, [(0, 0), (0, -1.638), (1.629, -1.638), (1.629, -3.819), (0.182, -3.819), (0.182, -18.205),
             (1.708, -18.205), (1.708, -11.175), (33.502, -11.175), (33.502, 20.925), (-129.888, 20.925),
             (-129.888, 24.736), (-79.064, 24.736), (-79.064, 190.294), (-80.095, 190.294), (-80.095, 362.387),
             (-74.165, 362.387), (-74.165, 360.243), (-68.945, 360.243), (-68.945, 383.358), (-101.62, 383.358)]),
    (4.658, [(0, 0), (199.676, 0), (199.676, 27.381), (196.952, 27.381), (196.952, 24.458), (178.36, 24.458),
             (178.36, 132.589), (231.205, 132.589), (231.205, 140.8), (230.075, 140.8), (230.075, 138.782),
             (226.636, 138.782), (226.636, 136.562), (290.004, 136.562), (290.004, 138.305), (219.971, 138.305),
             (219.971, 137.003), (329.871, 137.003), (329.871, 170.66), (421.902, 170.66), (421.902, 183.63),
             (249.296, 183.63), (249.296, 95.828)]),
]


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting default technology")
        yield


@pytest.mark.parametrize("width, spine", U_TURNS)
@pytest.mark.parametrize("as_polygons", [False, True])
def test_tight_u_turns_open_in_the_viewer(tmp_path, width, spine, as_polygons):
    top = q.Component("TOP")
    for join_limit in (-1, 0, 1, 2, "round"):
        top.add((1, 0), q.Path(spine[0], width).segment(spine[1:], join_limit=join_limit))
    name = str(tmp_path / "u.gds")
    q.write_layout(name, top, paths_to_polygons=as_polygons)
    scene = Scene.open(name, cache_dir="")
    assert scene.cells()


def test_tight_u_turns_keep_to_their_pieces():
    # The inner side of each U runs along the short pieces' lines between crossings that lie
    # on the pieces around them, and the outline reaches no farther from the spine than the
    # outer miter of a right angle.
    for width, spine in U_TURNS:
        outline = q.Path(spine[0], width).segment(spine[1:], join_limit=1).to_polygon()
        half = width / 2
        for x, y in outline.vertices.tolist():
            nearest = min(_distance_to_segment((x, y), spine[k], spine[k + 1]) for k in range(len(spine) - 1))
            assert nearest <= half * 2 ** 0.5 + 0.002, (width, (x, y))


# Tight spirals from the corpus (shortened ends): pieces shorter than the width turning one
# way and then the other, where a bevel or round join at one vertex reaches past the next
# vertex's crossing. The viewer refused their bevelled and round outlines.
SPIRALS = [
    (4.312, [(-10, 0), (-18.19, 0), (-18.19, -1.348), (-21.383, -1.348), (-22.798, -2.763), (-22.798, -4.186),
             (-18.883, -4.186), (-12.883, 1.814)]),
    (3.81, [(0, 0), (0, 3.949), (1.32, 3.949), (1.32, 5.554), (-1.812, 5.554), (-1.812, 4.507), (-20.005, 4.507)]),
]


@pytest.mark.parametrize("join_limit", [-1, 0, 1, 2, "round"])
@pytest.mark.parametrize("width, spine", SPIRALS)
def test_tight_spirals_mesh_and_cover_their_pieces(tmp_path, width, spine, join_limit):
    shapely = pytest.importorskip("shapely.geometry")
    from shapely.ops import polygonize, unary_union
    outline = q.Path(spine[0], width).segment(spine[1:], join_limit=join_limit).to_polygon()
    ring = [tuple(v) for v in outline.vertices.tolist()]
    top = q.Component("TOP")
    top.add((1, 0), q.Polygon(ring))
    name = str(tmp_path / "spiral.gds")
    q.write_layout(name, top)
    assert Scene.open(name, cache_dir="").cells()
    # No turn is sharper than a right angle: nothing reaches past a right angle's miter.
    half = width / 2
    for x, y in ring:
        nearest = min(_distance_to_segment((x, y), spine[k], spine[k + 1]) for k in range(len(spine) - 1))
        assert nearest <= half * 2 ** 0.5 + 0.002, (join_limit, (x, y))
    # The pieces' rectangles lie within what the ring fills by the nonzero rule.
    faces = polygonize(unary_union(shapely.LineString(ring + ring[:1])))
    filled = unary_union([f for f in faces if _winding(ring, *f.representative_point().coords[0]) != 0])
    pieces = unary_union([_rectangle(spine[k], spine[k + 1], half) for k in range(len(spine) - 1)])
    perimeter = shapely.LineString(ring + ring[:1]).length
    assert pieces.difference(filled).area < 0.001 * perimeter / 2, join_limit


def _rectangle(a, b, half):
    from shapely.geometry import Polygon
    length = ((b[0] - a[0]) ** 2 + (b[1] - a[1]) ** 2) ** 0.5
    nx, ny = -(b[1] - a[1]) / length * half, (b[0] - a[0]) / length * half
    return Polygon([(a[0] + nx, a[1] + ny), (a[0] - nx, a[1] - ny), (b[0] - nx, b[1] - ny), (b[0] + nx, b[1] + ny)])


def _winding(ring, x, y):
    w = 0
    for k in range(len(ring)):
        (ax, ay), (bx, by) = ring[k], ring[(k + 1) % len(ring)]
        if ay <= y < by or by <= y < ay:
            cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
            w += 1 if by > ay and cross > 0 else -1 if by < ay and cross < 0 else 0
    return w


def _distance_to_segment(p, a, b):
    ax, ay = a
    dx, dy = b[0] - ax, b[1] - ay
    t = max(0.0, min(1.0, ((p[0] - ax) * dx + (p[1] - ay) * dy) / (dx * dx + dy * dy)))
    return ((p[0] - ax - t * dx) ** 2 + (p[1] - ay - t * dy) ** 2) ** 0.5


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    """KLayout's benchmark corpus: every kind at scale 0.05 and the paths at scale 1 (the whole
    corpus at scale 1 takes over a minute to write and open; its paths hold the cases)."""
    if not KLAYOUT or not os.path.exists(CORPUS):
        pytest.skip("klayout or the corpus script is not available")
    folders = []
    for scale, only in (("0.05", None), ("1", "paths")):
        folder = tmp_path_factory.mktemp("corpus" + scale.replace(".", "_"))
        command = [KLAYOUT, "-b", "-r", CORPUS, "-rd", "out=" + str(folder), "-rd", "scale=" + scale]
        if only:
            command += ["-rd", "only=" + only]
        subprocess.run(command, check=True, capture_output=True, timeout=600)
        folders.append(folder)
    return [str(f / n) for f in folders for n in sorted(os.listdir(f)) if n.endswith((".gds", ".oas"))]


def test_every_corpus_file_opens_in_the_viewer(corpora, tmp_path):
    # Without a cache (an empty folder name turns it off), then into a fresh one and back.
    assert any(name.endswith("paths.gds") for name in corpora)
    for k, name in enumerate(corpora):
        assert Scene.open(name, cache_dir="").cells(), name
        cache = tmp_path / ("cache%d" % k)
        cache.mkdir()
        for _ in range(2):  # a miss, then a hit
            assert Scene.open(name, cache_dir=str(cache)).cells(), name
