#include "core/geometry/convex_offset.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

#include "core/geometry/ring.h"

namespace zolt {

namespace {

// The clipping library's rounding: half away from zero, by truncation.
long library_round(double v) { return v < 0 ? static_cast<long>(v - 0.5) : static_cast<long>(v + 0.5); }

struct Normal {
    double x, y;
};

// The library's unit normal of an edge, to the right of a to b, in its order of operations.
Normal unit_normal(const IntVector& a, const IntVector& b) {
    if (a == b) return {0, 0};
    double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
    const double f = 1 * 1.0 / std::sqrt(dx * dx + dy * dy);
    dx *= f;
    dy *= f;
    return {dy, -dx};
}

// The library's moved ring of a closed counter-clockwise ring with mitred joins (squared off
// beyond the limit), point for point.
void moved_ring(const std::vector<IntVector>& src, double delta, double miter_limit, std::vector<Normal>& normals,
                std::vector<IntVector>& out) {
    const std::size_t n = src.size();
    normals.resize(n);
    for (std::size_t j = 0; j + 1 < n; j++) normals[j] = unit_normal(src[j], src[j + 1]);
    normals[n - 1] = unit_normal(src[n - 1], src[0]);
    const double limit = miter_limit > 2 ? 2 / (miter_limit * miter_limit) : 0.5;
    out.clear();
    out.reserve(3 * n);
    std::size_t k = n - 1;
    for (std::size_t j = 0; j < n; j++) {
        const Normal& nk = normals[k];
        const Normal& nj = normals[j];
        const double px = static_cast<double>(src[j].x), py = static_cast<double>(src[j].y);
        double sin_a = nk.x * nj.y - nj.x * nk.y;
        if (std::fabs(sin_a * delta) < 1.0) {
            const double cos_a = nk.x * nj.x + nj.y * nk.y;
            // Nearly straight on: one point, and the next corner keeps this corner's edge before.
            if (cos_a > 0) {
                out.emplace_back(library_round(px + nk.x * delta), library_round(py + nk.y * delta));
                continue;
            }
        } else if (sin_a > 1.0) {
            sin_a = 1.0;
        } else if (sin_a < -1.0) {
            sin_a = -1.0;
        }
        if (sin_a * delta < 0) {
            out.emplace_back(library_round(px + nk.x * delta), library_round(py + nk.y * delta));
            out.push_back(src[j]);
            out.emplace_back(library_round(px + nj.x * delta), library_round(py + nj.y * delta));
        } else {
            const double r = 1 + (nj.x * nk.x + nj.y * nk.y);
            if (r >= limit) {
                const double q = delta / r;
                out.emplace_back(library_round(px + (nk.x + nj.x) * q), library_round(py + (nk.y + nj.y) * q));
            } else {
                const double dx = std::tan(std::atan2(sin_a, nk.x * nj.x + nk.y * nj.y) / 4);
                out.emplace_back(library_round(px + delta * (nk.x - nk.y * dx)),
                                 library_round(py + delta * (nk.y + nk.x * dx)));
                out.emplace_back(library_round(px + delta * (nj.x + nj.y * dx)),
                                 library_round(py + delta * (nj.y - nj.x * dx)));
            }
        }
        k = j;
    }
}

// ---- the union's sweep, as far as these rings need it
//
// The sweep runs along decreasing y over the lines through every point's y; at each it places
// every edge at its rounded x there and takes two edges whose places swap as crossing. A ring
// whose edges keep their places everywhere but at the crossings meant is united as the
// geometry says; anything closer is left to the library.

constexpr double horizontal_dx = -1.0E+40;

struct Edge {
    IntVector bot, top;  // bot: the end of greater y
    double dx;           // x per y, from bot to top
    long xmin, xmax;
};

Edge make_edge(const IntVector& a, const IntVector& b) {
    Edge e;
    if (a.y >= b.y) {
        e.bot = a;
        e.top = b;
    } else {
        e.bot = b;
        e.top = a;
    }
    const double dy = static_cast<double>(e.top.y - e.bot.y);
    e.dx = dy == 0 ? horizontal_dx : static_cast<double>(e.top.x - e.bot.x) / dy;
    e.xmin = std::min(a.x, b.x);
    e.xmax = std::max(a.x, b.x);
    return e;
}

bool horizontal(const Edge& e) { return e.dx == horizontal_dx; }

// The sweep's x of an edge on the line y.
long top_x(const Edge& e, long y) {
    return y == e.top.y ? e.top.x : e.bot.x + library_round(e.dx * static_cast<double>(y - e.bot.y));
}

// The sweep's crossing of e1 and e2 (e1 the left one below), the beam's lower line at y = bottom.
IntVector intersect_point(const Edge& e1, const Edge& e2, long bottom) {
    IntVector ip;
    if (e1.dx == e2.dx) {
        ip.y = bottom;
        ip.x = top_x(e1, ip.y);
        return ip;
    }
    // A vertical edge gives x; y is the other edge's there.
    auto on_vertical = [](const Edge& vertical, const Edge& other) {
        IntVector p;
        p.x = vertical.bot.x;
        if (horizontal(other)) {
            p.y = other.bot.y;
        } else {
            const double b = other.bot.y - (other.bot.x / other.dx);
            p.y = library_round(p.x / other.dx + b);
        }
        return p;
    };
    if (e1.dx == 0) {
        ip = on_vertical(e1, e2);
    } else if (e2.dx == 0) {
        ip = on_vertical(e2, e1);
    } else {
        const double b1 = e1.bot.x - e1.bot.y * e1.dx;
        const double b2 = e2.bot.x - e2.bot.y * e2.dx;
        const double q = (b2 - b1) / (e1.dx - e2.dx);
        ip.y = library_round(q);
        ip.x = std::fabs(e1.dx) < std::fabs(e2.dx) ? library_round(e1.dx * q + b1) : library_round(e2.dx * q + b2);
    }
    if (ip.y < e1.top.y || ip.y < e2.top.y) {
        ip.y = e1.top.y > e2.top.y ? e1.top.y : e2.top.y;
        ip.x = std::fabs(e1.dx) < std::fabs(e2.dx) ? top_x(e1, ip.y) : top_x(e2, ip.y);
    }
    if (ip.y > bottom) {
        ip.y = bottom;
        ip.x = std::fabs(e1.dx) > std::fabs(e2.dx) ? top_x(e2, ip.y) : top_x(e1, ip.y);
    }
    return ip;
}

// (b - a) x (c - a).
Int128 orient(const IntVector& a, const IntVector& b, const IntVector& c) { return cross_product_exact(b, c, a); }

int sign(Int128 v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Whether they cross at a point inside both.
bool segments_cross(const IntVector& a, const IntVector& b, const IntVector& c, const IntVector& d) {
    return sign(orient(a, b, c)) * sign(orient(a, b, d)) < 0 && sign(orient(c, d, a)) * sign(orient(c, d, b)) < 0;
}

// The scan lines (every point's y, decreasing) from `from` down to `to`, both included.
struct ScanLines {
    std::vector<long> ys;
    template <typename Visit>
    bool each(long from, long to, Visit visit) const {
        auto it = std::lower_bound(ys.begin(), ys.end(), from, std::greater<long>());
        for (; it != ys.end() && *it >= to; ++it)
            if (!visit(*it)) return false;
        return true;
    }
};

// Gaps above this, in units, survive the rounding of both places (with room for the doubles'
// own error at the coordinates taken).
constexpr double clear_gap = 1.01;

// Whether two edges lie more than the rounding apart along every common line (and so neither
// meet nor swap places).
bool clearly_apart(const Edge& a, const Edge& b) {
    if (horizontal(a) || horizontal(b)) return false;
    const long lo = std::max(a.top.y, b.top.y), hi = std::min(a.bot.y, b.bot.y);
    if (lo > hi) return true;
    auto gap = [&](long y) {
        return (a.bot.x + a.dx * static_cast<double>(y - a.bot.y)) - (b.bot.x + b.dx * static_cast<double>(y - b.bot.y));
    };
    const double g_lo = gap(lo), g_hi = gap(hi);
    return (g_lo > clear_gap && g_hi > clear_gap) || (g_lo < -clear_gap && g_hi < -clear_gap);
}

// Two edges that neither meet nor share a point keep strictly apart at every common line.
bool kept_apart(const Edge& a, const Edge& b, const ScanLines& lines) {
    if (horizontal(a) || horizontal(b)) {
        if (horizontal(a) && horizontal(b)) return a.bot.y != b.bot.y || a.xmax < b.xmin || b.xmax < a.xmin;
        const Edge& h = horizontal(a) ? a : b;
        const Edge& o = horizontal(a) ? b : a;
        if (h.bot.y < o.top.y || h.bot.y > o.bot.y) return true;
        const long x = top_x(o, h.bot.y);
        return x < h.xmin || x > h.xmax;
    }
    const long lo = std::max(a.top.y, b.top.y), hi = std::min(a.bot.y, b.bot.y);
    if (lo > hi || clearly_apart(a, b)) return true;
    const long first = top_x(a, hi) - top_x(b, hi);
    if (first == 0) return false;
    return lines.each(hi, lo, [&](long y) {
        const long d = top_x(a, y) - top_x(b, y);
        return first > 0 ? d > 0 : d < 0;
    });
}

// Two edges following each other round the ring at `v`: where both leave v the same way along
// y (a lowest or highest point) they must not swap places anywhere along their common lines.
bool corner_kept(const Edge& a, const Edge& b, const IntVector& v, const ScanLines& lines) {
    if (horizontal(a) || horizontal(b)) return true;
    const bool a_up = a.bot == v, b_up = b.bot == v;
    if (a_up != b_up) return true;
    if (a.dx == b.dx) return false;
    if (std::fabs(a.dx - b.dx) > clear_gap) return true;
    const long lo = std::max(a.top.y, b.top.y), hi = std::min(a.bot.y, b.bot.y);
    const bool a_left = a_up ? a.dx > b.dx : a.dx < b.dx;
    return lines.each(hi, lo, [&](long y) {
        if (y == v.y) return true;
        const long d = top_x(a, y) - top_x(b, y);
        return a_left ? d < 0 : d > 0;
    });
}

// The sweep's crossing of two edges that cross once inside both: found at the first line where
// their places swap, and after that never swapping back.
bool sweep_crossing(const Edge& a, const Edge& b, const ScanLines& lines, IntVector& out) {
    if (horizontal(a) || horizontal(b)) {
        const Edge& h = horizontal(a) ? a : b;
        const Edge& o = horizontal(a) ? b : a;
        if (horizontal(o)) return false;
        const long x = top_x(o, h.bot.y);
        out = IntVector(x, h.bot.y);
        return h.xmin < x && x < h.xmax;
    }
    const long lo = std::max(a.top.y, b.top.y), hi = std::min(a.bot.y, b.bot.y);
    const long xa = top_x(a, hi), xb = top_x(b, hi);
    if (xa == xb) return false;
    const Edge& e1 = xa < xb ? a : b;
    const Edge& e2 = xa < xb ? b : a;
    bool crossed = false;
    long below = hi;
    const bool kept = lines.each(hi, lo, [&](long y) {
        const long d = top_x(e1, y) - top_x(e2, y);
        if (crossed) return d >= 0;
        if (d > 0) {
            crossed = true;
            out = intersect_point(e1, e2, below);
            if (out.y < y) out = IntVector(top_x(e1, y), y);
        }
        below = y;
        return true;
    });
    return kept && crossed;
}

struct EdgeBox {
    long xmin, xmax, ymin, ymax;
    std::size_t edge;
};

// Whether no other pair of the ring's edges comes near enough for the sweep to swap them:
// pairs following each other and the crossing pairs (i, i + step) are looked at by the caller.
bool others_apart(const std::vector<IntVector>& ring, const std::vector<Edge>& edges, const ScanLines& lines,
                  std::size_t crossing_first, std::size_t step, std::vector<EdgeBox>& boxes) {
    const std::size_t m = edges.size();
    // The edges' boxes in order of least x, packed for the scan.
    boxes.resize(m);
    for (std::size_t i = 0; i < m; i++) boxes[i] = {edges[i].xmin, edges[i].xmax, edges[i].top.y, edges[i].bot.y, i};
    std::sort(boxes.begin(), boxes.end(), [](const EdgeBox& a, const EdgeBox& b) { return a.xmin < b.xmin; });
    auto crossing_pair = [&](std::size_t i, std::size_t k) {
        if (step == 0) return false;
        auto meant = [&](std::size_t a, std::size_t b) { return a % step == crossing_first && (a + step) % m == b; };
        return meant(i, k) || meant(k, i);
    };
    for (std::size_t oi = 0; oi < m; oi++) {
        const EdgeBox& box = boxes[oi];
        for (std::size_t ok = oi + 1; ok < m && boxes[ok].xmin <= box.xmax + 2; ok++) {
            if (boxes[ok].ymin > box.ymax || box.ymin > boxes[ok].ymax) continue;
            const std::size_t i = box.edge, k = boxes[ok].edge;
            const Edge& a = edges[i];
            const Edge& b = edges[k];
            if ((i + 1) % m == k || (k + 1) % m == i || crossing_pair(i, k) || clearly_apart(a, b)) continue;
            if (segments_meet(ring[i], ring[(i + 1) % m], ring[k], ring[(k + 1) % m])) return false;
            if (!kept_apart(a, b, lines)) return false;
        }
    }
    for (std::size_t i = 0; i < m; i++) {
        const std::size_t k = (i + 1) % m;
        if (!corner_kept(edges[i], edges[k], ring[k], lines)) return false;
    }
    return true;
}

bool strictly_convex_ccw(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    std::size_t lowest = 0;
    auto before = [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    for (std::size_t k = 0; k < n; k++) {
        const IntVector& a = ring[k == 0 ? n - 1 : k - 1];
        const IntVector& b = ring[k];
        const IntVector& c = ring[k + 1 == n ? 0 : k + 1];
        if (orient(a, b, c) <= 0) return false;
        if (before(b, a) && before(b, c)) lowest++;
    }
    return lowest == 1;
}

// The union reads its one ring out from the point after its lowest one (least y, then
// greatest x).
void read_out_order(std::vector<IntVector>& ring) {
    std::size_t top = 0;
    for (std::size_t i = 1; i < ring.size(); i++)
        if (ring[i].y < ring[top].y || (ring[i].y == ring[top].y && ring[i].x > ring[top].x)) top = i;
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>((top + 1) % ring.size()), ring.end());
}

bool in_range(const std::vector<IntVector>& ring, double delta) {
    const double limit = static_cast<double>(convex_offset_coordinate_limit) - std::fabs(delta) * 8;
    for (const IntVector& p : ring)
        if (std::fabs(static_cast<double>(p.x)) > limit || std::fabs(static_cast<double>(p.y)) > limit) return false;
    return true;
}

// Buffers kept by each thread: small calls come by the thousand.
struct Scratch {
    std::vector<Normal> normals;
    std::vector<IntVector> moved;
    std::vector<Edge> edges;
    ScanLines lines;
    std::vector<EdgeBox> boxes;
};

void scan_lines(const std::vector<IntVector>& ring, ScanLines& lines) {
    lines.ys.clear();
    for (const IntVector& p : ring) lines.ys.push_back(p.y);
    std::sort(lines.ys.begin(), lines.ys.end(), std::greater<long>());
    lines.ys.erase(std::unique(lines.ys.begin(), lines.ys.end()), lines.ys.end());
}

void ring_edges(const std::vector<IntVector>& ring, std::vector<Edge>& edges) {
    edges.clear();
    for (std::size_t i = 0; i < ring.size(); i++) edges.push_back(make_edge(ring[i], ring[(i + 1) % ring.size()]));
}

// A grown convex ring is its own union when it stays strictly convex.
bool grown(Scratch& work, std::vector<IntVector>& out) {
    const std::vector<IntVector>& moved = work.moved;
    if (!strictly_convex_ccw(moved)) return false;
    scan_lines(moved, work.lines);
    ring_edges(moved, work.edges);
    if (!others_apart(moved, work.edges, work.lines, 0, 0, work.boxes)) return false;
    out.assign(moved.begin(), moved.end());
    read_out_order(out);
    return true;
}

// A shrunk convex ring: each corner j moved to B (end of the moved edge before), the corner
// itself and A (start of the moved edge after); the union keeps the moved edges between the
// crossings of consecutive ones.
bool shrunk(const std::vector<IntVector>& src, Scratch& work, std::vector<IntVector>& out) {
    const std::vector<IntVector>& moved = work.moved;
    const std::size_t n = src.size(), m = moved.size();
    if (m != 3 * n) return false;
    for (std::size_t j = 0; j < n; j++) {
        if (moved[3 * j + 1] != src[j]) return false;
        for (std::size_t i = 3 * j; i < 3 * j + 3; i++)
            if (moved[i] == moved[(i + 1) % m]) return false;
    }
    scan_lines(moved, work.lines);
    ring_edges(moved, work.edges);
    const ScanLines& lines = work.lines;
    const std::vector<Edge>& edges = work.edges;
    // The moved edge after corner j runs from moved[3j + 2] to moved[3j + 3].
    out.clear();
    out.reserve(n);
    for (std::size_t j = 0; j < n; j++) {
        const std::size_t before = (3 * j + m - 1) % m, after = 3 * j + 2;
        if (!segments_cross(moved[before], moved[(before + 1) % m], moved[after], moved[(after + 1) % m]))
            return false;
        IntVector x;
        if (!sweep_crossing(edges[before], edges[after], lines, x)) return false;
        out.push_back(x);
    }
    // Every moved edge keeps a piece, in order along it.
    for (std::size_t j = 0; j < n; j++) {
        const IntVector& a = moved[3 * j + 2];
        const IntVector& b = moved[(3 * j + 3) % m];
        const IntVector& from = out[j];
        const IntVector& to = out[(j + 1) % n];
        const Int128 along = static_cast<Int128>(to.x - from.x) * (b.x - a.x) + static_cast<Int128>(to.y - from.y) * (b.y - a.y);
        if (along <= 0) return false;
    }
    if (!strictly_convex_ccw(out)) return false;
    if (!others_apart(moved, edges, lines, 2, 3, work.boxes)) return false;
    read_out_order(out);
    return true;
}

}  // namespace

bool convex_mitre_offset(const std::vector<IntVector>& ring, double delta, double miter_limit,
                         std::vector<IntVector>& out) {
    if (ring.size() < 3 || !(std::fabs(delta) >= 1) || !std::isfinite(delta) || !in_range(ring, delta)) return false;
    thread_local Scratch work;
    moved_ring(ring, delta, miter_limit, work.normals, work.moved);
    return delta > 0 ? grown(work, out) : shrunk(ring, work, out);
}

}  // namespace zolt
