"""Design source of the two built-in typefaces.

Glyphs are drawn as unions of strokes (rectangles, chamfered boxes, rings, slanted bars) in
thousands of glyph units, checked against the design rules, and written out as the constant
table src/core/geometry/typeface_glyphs.cpp. Run with /usr/bin/python3 (needs shapely) after
editing a glyph; the build itself never runs this script.

Typeface 1 is the design itself; typeface 0 is the same design with a gap cut through every
stroke that closes a counter, so that no glyph has a hole.
"""

import math
import sys

from shapely import affinity
from shapely.geometry import LineString, MultiPolygon, Polygon, box
from shapely.geometry.polygon import orient
from shapely.ops import unary_union

GRID = 0.25  # coordinates are multiples of 250 glyph units
MIN_EDGE = 2.5
MAX_TURN = 90.0 * 1.01


# ---- strokes, in thousands of glyph units -------------------------------------------------

def R(x0, y0, x1, y1):
    return box(x0, y0, x1, y1)


def OCT(x0, y0, x1, y1, c):
    """A box with chamfered corners; c is one size or (bottom-left, bottom-right, top-right, top-left)."""
    bl, br, tr, tl = c if isinstance(c, tuple) else (c, c, c, c)
    pts = []
    pts += [(x0, y0 + bl), (x0 + bl, y0)] if bl else [(x0, y0)]
    pts += [(x1 - br, y0), (x1, y0 + br)] if br else [(x1, y0)]
    pts += [(x1, y1 - tr), (x1 - tr, y1)] if tr else [(x1, y1)]
    pts += [(x0 + tl, y1), (x0, y1 - tl)] if tl else [(x0, y1)]
    return Polygon(dedupe(pts))


def RING(x0, y0, x1, y1, c, ci=None, t=10):
    """OCT minus the OCT inset by the stroke t; the inner chamfers default to the outer minus 5."""
    outer = c if isinstance(c, tuple) else (c, c, c, c)
    if ci is None:
        inner = tuple(max(v - 5, 2.5) if v else 0 for v in outer)
    else:
        inner = ci if isinstance(ci, tuple) else tuple(ci if v else 0 for v in outer)
    return OCT(x0, y0, x1, y1, outer).difference(OCT(x0 + t, y0 + t, x1 - t, y1 - t, inner))


def D(xb, yb, xt, yt, w):
    """A slanted bar with horizontal ends: bottom from xb to xb + w at yb, top from xt to xt + w at yt."""
    return Polygon([(xb, yb), (xb + w, yb), (xt + w, yt), (xt, yt)])


def P(*pts):
    return Polygon(pts)


def BAR(points, w):
    """A bar of width w along a polyline, its ends cut square to it, mitred."""
    return LineString(points).buffer(w / 2, cap_style=2, join_style=2, mitre_limit=5)


def U(*shapes):
    return unary_union(shapes)


def mirror(shape, width):
    return affinity.scale(shape, xfact=-1, yfact=1, origin=(width / 2, 0))


def turn180(shape, cx, cy):
    return affinity.rotate(shape, 180, origin=(cx, cy))


def dedupe(pts):
    out = []
    for p in pts:
        if not out or out[-1] != p:
            out.append(p)
    if len(out) > 1 and out[0] == out[-1]:
        out.pop()
    return out


# ---- the glyphs ---------------------------------------------------------------------------
# Each entry: (width, shape or list of polygons in order, typeface-0 gap rectangles).

O_OUTLINE = [(32.5, 85), (12.5, 85), (0, 72.5), (0, 32.5), (12.5, 20), (32.5, 20), (45, 32.5), (45, 72.5)]
O_HOLE = [(35, 37.5), (27.5, 30), (17.5, 30), (10, 37.5), (10, 67.5), (17.5, 75), (27.5, 75), (35, 67.5)]
O_SHAPE = Polygon(O_OUTLINE, [O_HOLE])
O_GAP = [R(17.5, 19, 27.5, 31)]

SLASH = [(20, 95), (0, 13.75), (0, 10), (10, 10), (30, 91.25), (30, 95)]

COMMA = P((0, 30), (0, 10), (5, 10), (10, 20), (10, 30))
DOT = R(0, 20, 10, 30)
UPPER_DOT = R(0, 50, 10, 60)

LOWER_BOWL = RING(0, 20, 45, 57.5, 10)  # shared by 6 and 8
SIX = U(LOWER_BOWL, RING(0, 47.5, 45, 85, 12.5).difference(R(35, 52.5, 46, 67.5)))

B_SHAPE = U(R(0, 20, 10, 85), RING(0, 47.5, 40, 85, (0, 10, 10, 0)), RING(0, 20, 45, 57.5, (0, 12.5, 12.5, 0)))
P_BOWL = RING(0, 42.5, 45, 85, (0, 12.5, 12.5, 0))

BOWL_RIGHT = RING(0, 20, 40, 65, (0, 10, 10, 0))   # b, p
BOWL_LEFT = RING(0, 20, 40, 65, (10, 0, 0, 10))    # d, g, q
N_ARCH = U(R(0, 20, 10, 65), RING(0, 20, 35, 65, (0, 0, 10, 10)).difference(R(10, 19, 25, 30)))
S_UPPER = RING(0, 47.5, 45, 85, 10, ci=2.5).difference(R(35, 60, 46, 67.5))
S_LOWER = RING(0, 20, 45, 57.5, 10, ci=2.5).difference(R(-1, 32.5, 10, 45))
s_upper = RING(0, 37.5, 40, 65, 7.5, ci=0).difference(R(30, 47.5, 41, 52.5))
s_lower = RING(0, 20, 40, 47.5, 7.5, ci=0).difference(R(-1, 32.5, 10, 37.5))

LESS = U(BAR([(40, 72.5), (5, 50), (40, 27.5)], 10)).intersection(R(0, 0, 40, 100))

BRACE = P((25, 95), (17.5, 95), (10, 87.5), (10, 60), (2.5, 55), (0, 52.5), (2.5, 50), (10, 45), (10, 17.5),
          (17.5, 10), (25, 10), (25, 20), (20, 20), (20, 47.5), (15, 52.5), (20, 57.5), (20, 85), (25, 85))
PAREN = P((15, 10), (25, 10), (25, 20), (20, 20), (10, 30), (10, 75), (20, 85), (25, 85), (25, 95), (15, 95),
          (0, 80), (0, 25))

GLYPHS = {
    "!": (10, [P((0, 30), (0, 20), (10, 20), (10, 30)), P((0, 85), (0, 40), (10, 40), (10, 85))], None),
    '"': (30, [R(0, 65, 10, 85), R(20, 65, 30, 85)], None),
    "#": (65, U(R(15, 20, 25, 85), R(40, 20, 50, 85), R(0, 35, 65, 45), R(0, 60, 65, 70)), [R(40, 45, 50, 60)]),
    "$": (50, U(RING(0, 47.5, 50, 85, (0, 0, 0, 10), ci=0).difference(R(40, 57.5, 51, 67.5)),
                RING(0, 20, 50, 57.5, (0, 10, 0, 0), ci=0).difference(R(-1, 32.5, 10, 47.5)), R(20, 10, 30, 95)),
          [R(20, 62.5, 30, 70), R(20, 35, 30, 42.5)]),
    "%": (40, [OCT(0, 65, 15, 85, 5), D(0, 20, 30, 85, 10), OCT(25, 20, 40, 40, 5)], None),
    "&": (52.5, U(RING(5, 55, 35, 85, 7.5, ci=0), RING(0, 20, 40, 57.5, 10), D(40, 20, 30, 40, 12.5), R(40, 20, 52.5, 27.5)),
          [R(15, 75, 25, 86), R(-1, 35, 10, 42.5)]),
    "'": (10, R(0, 65, 10, 85), None),
    "(": (25, PAREN, None),
    ")": (25, mirror(PAREN, 25), None),
    "*": (50, U(R(0, 60, 50, 70), D(10, 45, 30, 85, 10), D(30, 45, 10, 85, 10)), None),
    "+": (50, U(R(20, 25, 30, 75), R(0, 45, 50, 55)), None),
    ",": (10, COMMA, None),
    "-": (50, R(0, 45, 50, 55), None),
    ".": (10, DOT, None),
    "/": (30, P(*SLASH), None),
    # The gaps are narrower than the flat of the chamfered ring, so both halves keep the full
    # digit height from 20 to 85.
    "0": (45, RING(0, 20, 45, 85, 17.5, ci=7.5), [R(20, 19, 25, 31), R(20, 74, 25, 86)]),
    "1": (30, U(R(10, 20, 20, 85), R(0, 20, 30, 30), P((0, 70), (5, 70), (15, 80), (15, 85), (10, 85), (0, 75))),
          None),
    "2": (45, U(RING(0, 40, 45, 85, 12.5).difference(R(-1, 39, 46, 60)), D(0, 30, 35, 60, 10), R(0, 20, 45, 30)), None),
    "3": (45, U(RING(0, 47.5, 45, 85, (0, 12.5, 12.5, 0)).difference(R(-1, 57.5, 10, 75)),
                RING(0, 20, 45, 57.5, (0, 12.5, 12.5, 0)).difference(R(-1, 30, 10, 47.5)))
          .difference(R(-1, 47.5, 12.5, 57.5)), None),
    "4": (40, U(R(0, 35, 10, 85), R(0, 35, 40, 45), R(25, 20, 35, 75)), None),
    "5": (45, U(R(0, 75, 45, 85), R(0, 50, 10, 85), RING(0, 20, 45, 60, (0, 12.5, 12.5, 0)).difference(R(-1, 30, 10, 50))),
          None),
    "6": (45, SIX, [R(17.5, 47.5, 27.5, 57.5)]),
    "7": (45, U(R(0, 75, 45, 85), D(10, 20, 32.5, 75, 12.5)), None),
    "8": (45, U(RING(2.5, 47.5, 42.5, 85, 10), LOWER_BOWL), [R(2.5, 62.5, 12.5, 70), R(35, 35, 46, 42.5)]),
    "9": (45, turn180(SIX, 22.5, 52.5), [R(17.5, 47.5, 27.5, 57.5)]),
    ":": (10, [DOT, UPPER_DOT], None),
    ";": (10, [COMMA, UPPER_DOT], None),
    "<": (40, LESS, None),
    "=": (50, [R(0, 35, 50, 45), R(0, 55, 50, 65)], None),
    ">": (40, mirror(LESS, 40), None),
    "?": (47.5, [R(17.5, 20, 27.5, 30), U(RING(0, 45, 47.5, 85, 12.5, ci=7.5).difference(R(-1, 44, 17.5, 62.5)),
                                        R(17.5, 40, 27.5, 55))],
          None),
    "@": (55, U(RING(0, 20, 55, 85, 15).difference(R(40, 19, 56, 45)), R(20, 40, 55, 50), R(35, 40, 45, 67.5),
                R(20, 57.5, 45, 67.5)), None),
    "A": (45, U(D(0, 20, 15, 85, 10), D(35, 20, 20, 85, 10), R(15, 75, 30, 85), R(8, 30, 37, 40), R(0, 20, 10, 35),
                R(35, 20, 45, 35)), [R(20, 30, 25, 40)]),
    "B": (45, B_SHAPE, [R(-1, 47.5, 15, 57.5)]),
    "C": (45, RING(0, 20, 45, 85, 12.5).difference(R(35, 40, 46, 65)), None),
    "D": (42.5, U(R(0, 20, 10, 85), RING(0, 20, 42.5, 85, (0, 15, 15, 0))), [R(-1, 47.5, 10, 57.5)]),
    "E": (40, U(R(0, 20, 10, 85), R(0, 20, 40, 30), R(0, 47.5, 35, 57.5), R(0, 75, 40, 85)), None),
    "F": (40, U(R(0, 20, 10, 85), R(0, 47.5, 35, 57.5), R(0, 75, 40, 85)), None),
    "G": (45, U(RING(0, 20, 45, 85, 12.5).difference(R(35, 55, 46, 67.5)), R(22.5, 45, 45, 55)), None),
    "H": (45, U(R(0, 20, 10, 85), R(35, 20, 45, 85), R(0, 47.5, 45, 57.5)), None),
    "I": (30, U(R(10, 20, 20, 85), R(0, 20, 30, 30), R(0, 75, 30, 85)), None),
    "J": (35, U(RING(0, 20, 35, 65, 10).difference(R(-1, 37.5, 25, 70)), R(25, 35, 35, 85)), None),
    "K": (45, U(R(0, 20, 10, 85), D(5, 47.5, 35, 85, 10), D(35, 20, 5, 57.5, 10), R(35, 77.5, 45, 85),
                R(35, 20, 45, 27.5)), None),
    "L": (40, U(R(0, 20, 10, 85), R(0, 20, 40, 30)), None),
    "M": (60, U(R(0, 20, 10, 85), R(50, 20, 60, 85), D(22.5, 40, 0, 85, 15), D(22.5, 40, 45, 85, 15)), None),
    "N": (50, U(R(0, 20, 10, 85), R(40, 20, 50, 85), D(37.5, 20, 0, 85, 12.5)), None),
    "O": (45, O_SHAPE, O_GAP),
    "P": (45, U(R(0, 20, 10, 85), P_BOWL), [R(-1, 57.5, 10, 67.5)]),
    "Q": (50, U(O_SHAPE, R(30, 10, 50, 20)), O_GAP),
    "R": (45, U(R(0, 20, 10, 85), P_BOWL, D(35, 20, 20, 47.5, 10)), [R(-1, 57.5, 10, 67.5)]),
    "S": (45, U(S_UPPER, S_LOWER), None),
    "T": (50, U(R(0, 75, 50, 85), R(20, 20, 30, 85)), None),
    "U": (45, RING(0, 20, 45, 85, (12.5, 12.5, 0, 0)).difference(R(10, 30, 35, 86)), None),
    "V": (45, U(D(17.5, 20, 0, 85, 10), D(17.5, 20, 35, 85, 10), R(0, 72.5, 10, 85), R(35, 72.5, 45, 85)), None),
    "W": (60, U(D(10, 20, 0, 85, 10), D(10, 20, 25, 65, 10), D(40, 20, 25, 65, 10), D(40, 20, 50, 85, 10),
                R(0, 65, 10, 85), R(50, 65, 60, 85)), None),
    "X": (45, U(D(35, 20, 0, 85, 10), D(0, 20, 35, 85, 10), R(0, 20, 10, 27.5), R(35, 20, 45, 27.5), R(0, 77.5, 10, 85),
                R(35, 77.5, 45, 85)), None),
    "Y": (45, U(D(17.5, 50, 0, 85, 10), D(17.5, 50, 35, 85, 10), R(17.5, 20, 27.5, 50), R(0, 77.5, 10, 85),
                R(35, 77.5, 45, 85)), None),
    "Z": (50, U(R(0, 75, 50, 85), R(0, 20, 50, 30), D(0, 30, 40, 75, 10)), None),
    "[": (20, U(R(0, 10, 10, 95), R(0, 10, 20, 20), R(0, 85, 20, 95)), None),
    "\\": (30, mirror(P(*SLASH), 30), None),
    "]": (20, mirror(U(R(0, 10, 10, 95), R(0, 10, 20, 20), R(0, 85, 20, 95)), 20), None),
    "^": (50, U(D(0, 55, 17.5, 85, 15), D(35, 55, 17.5, 85, 15), R(0, 55, 15, 62.5), R(35, 55, 50, 62.5)), None),
    "_": (50, R(0, 10, 50, 20), None),
    "`": (10, P((0, 85), (0, 75), (10, 65), (10, 75)), None),
    "a": (40, U(RING(0, 20, 40, 65, 10), R(30, 20, 40, 65)), [R(-1, 37.5, 10, 47.5)]),
    "b": (40, U(R(0, 20, 10, 85), BOWL_RIGHT), [R(-1, 37.5, 10, 47.5)]),
    "c": (40, RING(0, 20, 40, 65, 10, ci=2.5).difference(R(30, 35, 41, 50)), None),
    "d": (40, U(R(30, 20, 40, 85), BOWL_LEFT), [R(30, 37.5, 41, 47.5)]),
    "e": (40, U(RING(0, 20, 40, 65, 10, ci=2.5), R(10, 37.5, 30, 47.5)).difference(R(30, 32.5, 41, 37.5)),
          [R(30, 47.5, 41, 52.5)]),
    "f": (30, U(R(5, 20, 15, 75), P((5, 75), (15, 85), (30, 85), (30, 75)), R(0, 55, 25, 65)), None),
    "g": (40, U(BOWL_LEFT, R(30, 10, 40, 65), P((0, 0), (32.5, 0), (40, 7.5), (40, 15), (30, 15), (30, 10), (0, 10))),
          [R(-1, 37.5, 10, 47.5)]),
    "h": (40, U(R(0, 20, 10, 85), RING(0, 20, 40, 65, (0, 0, 10, 10)).difference(R(10, 19, 30, 30))), None),
    "i": (10, [R(0, 20, 10, 60), R(0, 65, 10, 75)], None),
    "j": (20, [P((0, 0), (12.5, 0), (20, 7.5), (20, 60), (10, 60), (10, 10), (0, 10)), R(10, 65, 20, 75)], None),
    "k": (40, U(R(0, 20, 10, 85), D(5, 37.5, 30, 65, 10), D(30, 20, 5, 47.5, 10), R(30, 57.5, 40, 65),
                R(30, 20, 40, 27.5)), None),
    "l": (20, U(R(0, 20, 10, 85), R(0, 20, 20, 30)), None),
    "m": (50, U(R(0, 20, 10, 65), RING(0, 20, 30, 65, (0, 0, 7.5, 7.5)).difference(R(10, 19, 20, 30)),
                RING(20, 20, 50, 65, (0, 0, 7.5, 7.5)).difference(R(30, 19, 40, 30))), None),
    "n": (35, N_ARCH, None),
    "o": (40, RING(0, 20, 40, 65, 10), [R(15, 19, 25, 31)]),
    "p": (40, U(R(0, 0, 10, 65), BOWL_RIGHT), [R(-1, 37.5, 10, 47.5)]),
    "q": (40, U(R(30, 0, 40, 65), BOWL_LEFT), [R(-1, 37.5, 10, 47.5)]),
    "r": (40, U(R(0, 20, 10, 65), P((10, 55), (10, 65), (32.5, 65), (40, 57.5), (40, 50), (30, 50), (30, 55))), None),
    "s": (40, U(s_upper, s_lower), None),
    "t": (30, U(R(5, 30, 15, 85), R(0, 55, 30, 65), P((5, 30), (15, 20), (30, 20), (30, 30), (15, 30))), None),
    "u": (35, turn180(N_ARCH, 17.5, 42.5), None),
    "v": (35, U(D(12.5, 20, 0, 65, 10), D(12.5, 20, 25, 65, 10), R(0, 52.5, 10, 65), R(25, 52.5, 35, 65)), None),
    "w": (50, U(D(7.5, 20, 0, 65, 10), D(7.5, 20, 20, 50, 10), D(32.5, 20, 20, 50, 10), D(32.5, 20, 40, 65, 10),
                R(0, 45, 10, 65), R(40, 45, 50, 65)), None),
    "x": (40, U(D(30, 20, 0, 65, 10), D(0, 20, 30, 65, 10), R(0, 20, 10, 27.5), R(30, 20, 40, 27.5), R(0, 57.5, 10, 65),
                R(30, 57.5, 40, 65)), None),
    "y": (35, U(D(12.5, 27.5, 0, 65, 10), D(12.5, 27.5, 25, 65, 10), D(5, 10, 12.5, 27.5, 10), R(0, 57.5, 10, 65),
                R(25, 57.5, 35, 65)), None),
    "z": (40, U(R(0, 55, 40, 65), R(0, 20, 40, 30), D(0, 30, 30, 55, 10)), None),
    "{": (25, BRACE, None),
    "|": (10, R(0, 10, 10, 95), None),
    "}": (25, mirror(BRACE, 25), None),
    "~": (50, BAR([(3, 50), (15, 59), (35, 46), (47, 55)], 10), None),
}


# ---- rings: snapping, design rules and repair ---------------------------------------------

def snap(v):
    return round(v / GRID) * GRID


def ring_points(coords):
    pts = dedupe([(snap(x), snap(y)) for x, y in coords])
    return remove_straight(pts)


def remove_straight(pts):
    changed = True
    while changed and len(pts) > 3:
        changed = False
        for i in range(len(pts)):
            a, b, c = pts[i - 1], pts[i], pts[(i + 1) % len(pts)]
            cross = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0])
            dot = (b[0] - a[0]) * (c[0] - b[0]) + (b[1] - a[1]) * (c[1] - b[1])
            if abs(cross) < 1e-9 and dot > 0:
                del pts[i]
                changed = True
                break
    return pts


def turn(a, b, c):
    u = (b[0] - a[0], b[1] - a[1])
    v = (c[0] - b[0], c[1] - b[1])
    return abs(math.degrees(math.atan2(u[0] * v[1] - u[1] * v[0], u[0] * v[0] + u[1] * v[1])))


def edge(a, b):
    return math.hypot(b[0] - a[0], b[1] - a[1])


def repair(pts):
    """Replaces every corner sharper than the rule allows by a short chord across it."""
    for _ in range(200):
        bad = [i for i in range(len(pts)) if turn(pts[i - 1], pts[i], pts[(i + 1) % len(pts)]) > MAX_TURN]
        if not bad:
            return pts
        i = bad[0]
        a, v, b = pts[i - 1], pts[i], pts[(i + 1) % len(pts)]
        interior = 180 - turn(a, v, b)
        c = max(2.5, 2.75 / (2 * math.sin(math.radians(max(interior, 1)) / 2)))
        c = min(c, edge(a, v) - MIN_EDGE, edge(v, b) - MIN_EDGE)
        if c < 1:
            raise ValueError(f"cannot repair corner {v}")
        p1 = (snap(v[0] + (a[0] - v[0]) * c / edge(a, v)), snap(v[1] + (a[1] - v[1]) * c / edge(a, v)))
        p2 = (snap(v[0] + (b[0] - v[0]) * c / edge(v, b)), snap(v[1] + (b[1] - v[1]) * c / edge(v, b)))
        pts = remove_straight(dedupe(pts[:i] + [p1, p2] + pts[i + 1:]))
    raise ValueError("repair did not converge")


def check_ring(pts, where):
    problems = []
    if not 4 <= len(pts) <= 42:
        problems.append(f"{len(pts)} points")
    for i in range(len(pts)):
        a, b, c = pts[i - 1], pts[i], pts[(i + 1) % len(pts)]
        if edge(a, b) < MIN_EDGE - 1e-9:
            problems.append(f"edge {a}-{b} of {edge(a, b):.3f}")
        if turn(a, b, c) > MAX_TURN:
            problems.append(f"turn {turn(a, b, c):.1f} at {b}")
    if problems:
        raise ValueError(f"{where}: " + "; ".join(problems))


def shape_polygons(shape):
    if isinstance(shape, list):
        return [orient(p, 1.0) for p in shape]
    shape = shape.buffer(0)
    if isinstance(shape, Polygon):
        return [orient(shape, 1.0)]
    assert isinstance(shape, MultiPolygon), type(shape)
    return [orient(p, 1.0) for p in shape.geoms]


def prepare(polygon, where, exact=False):
    """(outline, holes) as point lists: outline counter-clockwise, holes clockwise."""
    outline = ring_points(list(polygon.exterior.coords)[:-1])
    holes = [ring_points(list(h.coords)[:-1]) for h in polygon.interiors]
    if not exact:
        outline = repair(outline)
        holes = [repair(h) for h in holes]
    result = Polygon(outline, holes)
    if not result.is_valid:
        raise ValueError(f"{where}: invalid after snapping")
    if result.exterior.is_ccw is False:
        outline = outline[::-1]
    holes = [h if not Polygon(h).exterior.is_ccw else h[::-1] for h in holes]
    check_ring(loaded(outline), where)
    for h in holes:
        check_ring(loaded(h), where + " hole")
    return outline, holes


def loaded(pts):
    """The ring as the module has it after snapping to the default grid of 100 units."""
    def snap100(v):
        u = int(round(v * 1000))
        return ((u + 50) - (u + 50) % 100 if u > 0 else u) / 1000
    return dedupe([(snap100(x), snap100(y)) for x, y in pts])


EXACT = {"!", "/", "\\", "O"}

EXPECTED_POLYGONS = {"!": 2, '"': 2, "%": 3, ":": 2, ";": 2, "=": 2, "?": 2, "i": 2, "j": 2}
TWO_HOLES = {"$", "&", "8", "B"}
WITH_HOLES = set("#$&0689ABDOPQRabdegopq")


def build():
    faces = {0: [], 1: []}
    failures = []
    for code in range(33, 127):
        ch = chr(code)
        try:
            build_glyph(ch, faces)
        except Exception as e:  # report every glyph that breaks a rule, not just the first
            failures.append(f"{ch!r}: {e}")
    if failures:
        raise SystemExit("\n".join(failures))
    return faces


def build_glyph(ch, faces):
    width, shape, gaps = GLYPHS[ch]
    polys1 = shape_polygons(shape)
    if gaps:
        cut = unary_union(gaps)
        polys0 = [p for q in polys1 for p in shape_polygons(q.difference(cut))]
    else:
        polys0 = polys1
    for face, polys in ((1, polys1), (0, polys0)):
        where = f"typeface {face}"
        if ch == "O" and face == 0:
            prepared = [(O_ZERO, [])]
        elif ch == "/":
            prepared = [(SLASH, [])]
        elif ch == "\\":
            prepared = [([(30 - x, y) for x, y in SLASH][::-1], [])]
        else:
            prepared = [prepare(p, where, ch in EXACT) for p in polys]
        xs = [x for o, _ in prepared for x, _ in o]
        ys = [y for o, _ in prepared for _, y in o]
        if min(xs) != 0 or max(xs) != width:
            raise ValueError(f"{where}: x from {min(xs)} to {max(xs)}, width {width}")
        if min(ys) < 0 or max(ys) > 95:
            raise ValueError(f"{where}: y from {min(ys)} to {max(ys)}")
        count = EXPECTED_POLYGONS.get(ch, 1)
        if face == 0 and ch == "0":
            count = 2
        if len(prepared) != count:
            raise ValueError(f"{where}: {len(prepared)} polygons, expected {count}")
        holes = sum(len(h) for _, h in prepared)
        want = 0 if face == 0 or ch not in WITH_HOLES else (2 if ch in TWO_HOLES else 1)
        if holes != want:
            raise ValueError(f"{where}: {holes} holes, expected {want}")
        faces[face].append(prepared)


O_ZERO = [(27.5, 20), (32.5, 20), (45, 32.5), (45, 72.5), (32.5, 85), (12.5, 85), (0, 72.5), (0, 32.5), (12.5, 20),
          (17.5, 20), (17.5, 30), (10, 37.5), (10, 67.5), (17.5, 75), (27.5, 75), (35, 67.5), (35, 37.5), (27.5, 30)]


# ---- output -------------------------------------------------------------------------------

def units(v):
    return int(round(v * 1000))


def emit(faces, path):
    rings = []
    index = {}

    def ring_id(pts):
        # Rings equal up to their starting point are stored once (O and Q share their hole).
        ring = tuple((units(x), units(y)) for x, y in pts)
        start = ring.index(min(ring))
        key = ring[start:] + ring[:start]
        if key not in index:
            index[key] = len(rings)
            rings.append(ring)
        return index[key]

    # The glyphs whose points are published register their rings first, so a ring they share
    # with another glyph (the hole of O is also the hole of 0) keeps their starting point.
    for ch in sorted(EXACT):
        for face in (0, 1):
            for outline, holes in faces[face][ord(ch) - 33]:
                ring_id(outline)
                for h in holes:
                    ring_id(h)

    records = []
    polygon_index = {}
    glyphs = {0: [], 1: []}
    for face in (0, 1):
        for prepared in faces[face]:
            first = len(records)
            entry = []
            for outline, holes in prepared:
                rec = (ring_id(outline), tuple(ring_id(h) for h in holes))
                entry.append(rec)
            # Entries equal between the typefaces share their polygon records.
            key = tuple(entry)
            if key in polygon_index:
                glyphs[face].append(polygon_index[key])
                continue
            records.extend(entry)
            polygon_index[key] = (first, len(entry))
            glyphs[face].append((first, len(entry)))

    points = []
    offsets = []
    for r in rings:
        offsets.append((len(points), len(r)))
        points.extend(r)

    out = []
    out.append("// Generated by tools/typeface_design.py from the glyph designs there; edit the designs, not")
    out.append("// this table. Glyph units: 100000 per text size; baseline at 20000.")
    out.append('#include "core/geometry/typeface_glyphs.h"')
    out.append("")
    out.append("namespace zolt::glyph_table {")
    out.append("")
    out.append(f"const GlyphPoint points[{len(points)}] = {{")
    for i in range(0, len(points), 6):
        out.append("    " + " ".join(f"{{{x}, {y}}}," for x, y in points[i:i + 6]))
    out.append("};")
    out.append("")
    out.append(f"const GlyphRing rings[{len(offsets)}] = {{")
    for i in range(0, len(offsets), 6):
        out.append("    " + " ".join(f"{{{o}, {n}}}," for o, n in offsets[i:i + 6]))
    out.append("};")
    out.append("")
    out.append(f"const GlyphPolygon polygons[{len(records)}] = {{")
    for outline, holes in records:
        h = list(holes) + [0] * (2 - len(holes))
        out.append(f"    {{{outline}, {len(holes)}, {{{h[0]}, {h[1]}}}}},")
    out.append("};")
    out.append("")
    out.append("const GlyphEntry glyphs[2][94] = {")
    for face in (0, 1):
        out.append("    {")
        entries = glyphs[face]
        for i in range(0, 94, 8):
            out.append("        " + " ".join(f"{{{f}, {n}}}," for f, n in entries[i:i + 8]))
        out.append("    },")
    out.append("};")
    out.append("")
    out.append("}  // namespace zolt::glyph_table")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return len(points), len(offsets), len(records)


if __name__ == "__main__":
    faces = build()
    target = sys.argv[1] if len(sys.argv) > 1 else "src/core/geometry/typeface_glyphs.cpp"
    print(emit(faces, target))
