import math
import string
import warnings

import numpy as np
import pytest

import quarvane as q
from quarvane import extension as ext

WARNING = "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126."
PRINTABLE = [chr(c) for c in range(33, 127)]

WIDTHS = {
    10: "!',.:;`i|", 20: "[]jl", 25: "(){}", 30: '"/1I\\ft', 35: "Jnuvy",
    40: "%4<>EFLabcdeghkopqrsxz", 42.5: "D", 45: "02356789ABCGHKOPRSUVXY",
    47.5: "?", 50: "$*+-=NQTZ^_mw~", 52.5: "&", 55: "@", 60: "MW", 65: "#",
}
WIDTH_OF = {ch: w * 1000 for w, chars in WIDTHS.items() for ch in chars}
POLYGON_COUNTS = {"!": 2, '"': 2, "%": 3, ":": 2, ";": 2, "=": 2, "?": 2, "i": 2, "j": 2}
TWO_HOLES = set("$&8B")
ONE_HOLE = set("#069ADOPQRabdegopq")


def units(polygons):
    """Every vertex of every ring, in database units."""
    return [np.rint(np.array(r) * 1e5).astype(int) for p in polygons for r in [p.vertices, *p.holes]]


def min_x(polygons):
    return min(int(r[:, 0].min()) for r in units(polygons))


def test_every_printable_character_in_both_typefaces():
    assert len(WIDTH_OF) == 94
    for ch in PRINTABLE:
        for face in (0, 1):
            polygons = ext.text(ch, 1, typeface=face)
            assert len(polygons) == POLYGON_COUNTS.get(ch, 2 if face == 0 and ch == "0" else 1), (ch, face)
            holes = sum(len(p.holes) for p in polygons)
            if face == 0:
                assert holes == 0, ch
            else:
                assert holes == (2 if ch in TWO_HOLES else 1 if ch in ONE_HOLE else 0), ch
            rings = units(polygons)
            xs = np.concatenate([r[:, 0] for r in rings])
            ys = np.concatenate([r[:, 1] for r in rings])
            assert xs.min() == 0 and xs.max() == WIDTH_OF[ch], ch
            assert ys.min() >= 0 and ys.max() <= 95000, ch


VERTICAL_EXTENTS = [
    (string.digits + string.ascii_uppercase.replace("Q", "").replace("J", ""), 20000, 85000),
    ("acemnorsuvwxz", 20000, 65000),
    ("bdhkl", 20000, 85000),
    ("gpq", 0, 65000),
    ("()[]{}/\\|$", 10000, 95000),
]


@pytest.mark.parametrize("face", [0, 1])
@pytest.mark.parametrize("characters, bottom, top", VERTICAL_EXTENTS)
def test_vertical_extents(face, characters, bottom, top):
    for ch in characters:
        ys = np.concatenate([r[:, 1] for r in units(ext.text(ch, 1, typeface=face))])
        assert (ys.min(), ys.max()) == (bottom, top), (ch, face)


O_OUTLINE = [(32500, 85000), (12500, 85000), (0, 72500), (0, 32500), (12500, 20000), (32500, 20000),
             (45000, 32500), (45000, 72500)]
O_HOLE = [(35000, 37500), (27500, 30000), (17500, 30000), (10000, 37500), (10000, 67500), (17500, 75000),
          (27500, 75000), (35000, 67500)]
O_OPEN = [(27500, 20000), (32500, 20000), (45000, 32500), (45000, 72500), (32500, 85000), (12500, 85000),
          (0, 72500), (0, 32500), (12500, 20000), (17500, 20000), (17500, 30000), (10000, 37500), (10000, 67500),
          (17500, 75000), (27500, 75000), (35000, 67500), (35000, 37500), (27500, 30000)]
EXCLAMATION = [[(0, 30000), (0, 20000), (10000, 20000), (10000, 30000)],
               [(0, 85000), (0, 40000), (10000, 40000), (10000, 85000)]]


@pytest.mark.parametrize(
    "ch, face, rings",
    [("O", 1, [O_OUTLINE, O_HOLE]), ("O", 0, [O_OPEN]), ("!", 0, EXCLAMATION), ("!", 1, EXCLAMATION)],
)
def test_published_rings_start_where_stated(ch, face, rings):
    assert [[tuple(p) for p in r.tolist()] for r in units(ext.text(ch, 1, typeface=face))] == rings


def test_design_rules():
    for ch in PRINTABLE:
        for face in (0, 1):
            for p in ext.text(ch, 1, typeface=face):
                assert p.area() > 0
                for ring, hole in [(p.vertices, False)] + [(h, True) for h in p.holes]:
                    r = np.asarray(ring) * 1e5
                    signed = 0.5 * np.sum(r[:, 0] * np.roll(r[:, 1], -1) - np.roll(r[:, 0], -1) * r[:, 1])
                    assert (signed < 0) == hole, ch
                    edges = np.roll(r, -1, axis=0) - r
                    assert np.hypot(edges[:, 0], edges[:, 1]).min() >= 2500 - 1e-6, ch
                    nxt = np.roll(edges, -1, axis=0)
                    turn = np.degrees(np.abs(np.arctan2(edges[:, 0] * nxt[:, 1] - edges[:, 1] * nxt[:, 0],
                                                        (edges * nxt).sum(axis=1))))
                    assert turn.max() < 90 * 1.01, (ch, face, turn.max(), r[np.argmax(turn)])


def test_advances():
    for ch in PRINTABLE:
        for face in (0, 1):
            first = ext.text(ch, 1, typeface=face)
            pair = ext.text(ch + "!", 1, typeface=face)
            bang = pair[len(first):]
            assert min_x(bang) == WIDTH_OF[ch] + 14000, ch
    # A space adds four spacings.
    ab = ext.text("A B", 1)
    assert min_x(ab[1:]) == 45000 + 14000 + 56000


@pytest.mark.parametrize(
    "text, rotation, reflect, shift",
    [
        ("A\nB", 0, False, (0, -110000)),
        ("A\rB", 0, False, (0, 0)),
        ("A\x0bB", 0, False, (0, -440000)),
        ("A\x0cB", 0, False, (0, -440000)),
        ("A\nB", 90, False, (110000, 0)),
        ("A\nB", 0, True, (0, 110000)),
        ("A\tB", 0, False, (45000 + 14000 + 224000, 0)),
    ],
)
def test_line_breaks(text, rotation, reflect, shift):
    b_alone = units(ext.text("B", 1, rotation=rotation, x_reflection=reflect))
    b_after = units(ext.text(text, 1, rotation=rotation, x_reflection=reflect)[1:])
    for alone, after in zip(b_alone, b_after):
        assert (after - alone).tolist() == [list(shift)] * len(alone)


def test_rotation_is_exact_and_advances_along_the_turned_axis():
    a = units(ext.text("A", 1))
    turned = units(ext.text("A", 1, rotation=90))
    assert turned[0].tolist() == np.stack([-a[0][:, 1], a[0][:, 0]], axis=1).tolist()
    b = units(ext.text("AB", 1, rotation=90)[1:])
    b0 = units(ext.text("B", 1, rotation=90))
    assert (b[0] - b0[0]).tolist() == [[0, 59000]] * len(b0[0])


def signed_area(ring):
    r = np.asarray(ring)
    return 0.5 * np.sum(r[:, 0] * np.roll(r[:, 1], -1) - np.roll(r[:, 0], -1) * r[:, 1])


@pytest.mark.parametrize("size, reflect", [(1, True), (-1, False), (-1, True), (0.5, False)])
def test_outlines_stay_counter_clockwise(size, reflect):
    for p in ext.text("B", size, x_reflection=reflect, typeface=1):
        assert signed_area(p.vertices) > 0
        assert all(signed_area(h) < 0 for h in p.holes)


def test_reflection_mirrors_glyphs():
    a = units(ext.text("F", 1))
    mirrored = units(ext.text("F", 1, x_reflection=True))
    # The ring is reversed so that it stays counter-clockwise.
    assert mirrored[0][::-1].tolist() == np.stack([a[0][:, 0], -a[0][:, 1]], axis=1).tolist()


@pytest.mark.parametrize("origin", [(1, 2), 1 + 2j])
def test_origin_and_size(origin):
    base = units(ext.text("Q", 1))
    moved = units(ext.text("Q", 1, origin=origin))
    for a, b in zip(base, moved):
        assert (b - a).tolist() == [[100000, 200000]] * len(a)
    double = units(ext.text("Q", 2))
    assert all((d == 2 * a).all() for a, d in zip(base, double))


def test_slash_snapped_at_load(restore_config):
    slash = units(ext.text("/", 1))[0].tolist()
    assert [0, 13800] in slash and [30000, 91300] in slash
    backslash = units(ext.text("\\", 1))[0]
    assert sorted(map(tuple, backslash.tolist())) == sorted((30000 - x, y) for x, y in slash)
    # The typeface keeps its load-time points: a finer grid renders them unchanged, a coarser
    # one snaps the placed glyph like any transformed polygon.
    q.config.grid = 0.0005
    assert units(ext.text("/", 1))[0].tolist() == slash
    q.config.grid = 0.01
    coarse = units(ext.text("/", 1))[0]
    assert (coarse % 1000 == 0).all() and [0, 14000] in coarse.tolist()


def test_empty_and_blank_text():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ext.text("", 1) == []
        assert ext.text(" \t\n\r\x0b\x0c", 1) == []


def test_non_ascii_skipped_with_one_warning():
    with pytest.warns(RuntimeWarning) as record:
        result = ext.text("a\u00e9 b", 1)
    assert [str(w.message) for w in record] == [WARNING]
    assert len(result) == 2
    assert min_x(result[1:]) == 40000 + 14000 + 56000
    for byte in ["\x7f", "\x01", "\x1f"]:
        with pytest.warns(RuntimeWarning):
            assert ext.text(byte, 1) == []


def test_warning_as_error_returns_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            ext.text("\u00e9", 1)


@pytest.mark.parametrize("face", [2, -1])
def test_bad_typeface(face):
    with pytest.raises(ValueError) as info:
        ext.text("A", 1, typeface=face)
    assert str(info.value) == "'typeface' must be in range 0 to 1."


def test_bad_arguments():
    with pytest.raises(TypeError):
        ext.text("A", 1, origin=(1, 2, 3))
    with pytest.raises(ValueError):
        ext.text("a\x00b", 1)
    with pytest.raises(RuntimeError):
        ext.text("A", float("inf"))
    with pytest.raises(RuntimeError):
        ext.text("A", 1e300)


@pytest.mark.parametrize("size, rotation, reflect", [(0.5, 0, False), (0.37, 0, False), (1, 30, False),
                                                     (0.73, -17, True), (3.3, 90, True)])
def test_placed_glyphs_lie_on_the_grid(size, rotation, reflect):
    polygons = ext.text("B&@8 g%Q", size, origin=(0.00123, -0.00456), rotation=rotation, x_reflection=reflect)
    grid = round(q.config.grid * 1e5)
    for ring in units(polygons):
        assert (ring % grid == 0).all()


@pytest.mark.parametrize(
    "text, size, fits",
    [
        ("AB", 1e13, True),  # about 1.04e18 database units wide
        ("A" * 40, 1e12, True),
        ("A\nB", 1e13, True),
        ("AB" * 30, 1e13, False),
        ("A" + "\v" * 11 + "B", 1e13, False),
        ("\t" * 100 + "A", 1e12, False),
        ("A", -1e13, True),
    ],
)
def test_only_text_beyond_the_database_range_is_refused(text, size, fits):
    if not fits:
        with pytest.raises(RuntimeError, match="^Text is too large for the database range.$"):
            ext.text(text, size)
        return
    polygons = ext.text(text, size)
    reach = max(abs(r).max() for r in units(polygons))
    assert 0.5 * abs(size) * 95000 < reach < 2 ** 62


def test_results_are_new_polygons():
    first, second = ext.text("B", 1), ext.text("B", 1)
    assert first[0]._id != second[0]._id
    assert isinstance(first[0], q.Polygon)


def vertex_count(polygons):
    return sum(len(p.vertices) + sum(len(h) for h in p.holes) for p in polygons)


@pytest.mark.parametrize("typeface, glyph", [(0, "A"), (1, "B"), (1, "%")])
def test_work_is_bounded_before_anything_is_made(typeface, glyph):
    """The vertices are counted from the glyph table first (holes included), so a text past the
    limit fails at once instead of building gigabytes of polygons."""
    per_glyph = vertex_count(q.text(glyph, 1, typeface=typeface))
    fits = 10**7 // per_glyph
    with pytest.raises(RuntimeError, match="^Text would make more than 10000000 polygon vertices.$"):
        q.text(glyph * (fits + 1), 1e-6, typeface=typeface)
    # Only drawn glyphs count: blanks and line breaks make nothing.
    assert q.text(" \n" * 10**6 + glyph, 1, typeface=typeface) != []
