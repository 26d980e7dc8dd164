#include "core/geometry/boolean_crossings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/base/config.h"
#include "core/geometry/grid_square.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"

namespace zolt {

namespace bp = boost::polygon;
using BoostPoint = bp::point_data<long long>;
using BoostRing = bp::polygon_data<long long>;
using BoostPolygon = bp::polygon_with_holes_data<long long>;

namespace {

// (p - o) x (q - o), and u x v.
Int128 cross(const IntVector& o, const IntVector& p, const IntVector& q) { return cross_product_exact(p, q, o); }
Int128 cross(const IntVector& u, const IntVector& v) { return cross_product_exact(u, v); }

constexpr long reach = 2;

// `near_segment` for a point within reach of the segment's box.
bool near_line(const IntVector& v, const IntVector& p, const IntVector& q) {
    // Most points lie far off the line: doubles tell those apart at once, with room for their
    // rounding; the rest are measured exactly.
    {
        const double dx = static_cast<double>(q.x - p.x), dy = static_cast<double>(q.y - p.y);
        const double ex = static_cast<double>(v.x - p.x), ey = static_cast<double>(v.y - p.y);
        const double u = dx * ey, w = dy * ex;
        const double off = std::abs(u - w) - (std::abs(u) + std::abs(w)) * 0x1p-50;
        if (off > 0 && off * off > (reach * reach) * (dx * dx + dy * dy) * (1 + 0x1p-40)) return false;
    }
    const long double c = static_cast<long double>(cross(p, q, v));
    const long double dx = static_cast<long double>(q.x) - p.x, dy = static_cast<long double>(q.y) - p.y;
    return c * c <= reach * reach * (dx * dx + dy * dy);
}

// `near_segment`, its box test in line where the checks call it: most points fail that test.
[[gnu::always_inline]] inline bool near(const IntVector& v, const IntVector& p, const IntVector& q) {
    if (v.x < std::min(p.x, q.x) - reach || v.x > std::max(p.x, q.x) + reach || v.y < std::min(p.y, q.y) - reach ||
        v.y > std::max(p.y, q.y) + reach)
        return false;
    return near_line(v, p, q);
}

}  // namespace

bool near_segment(const IntVector& v, const IntVector& p, const IntVector& q) { return near(v, p, q); }

namespace {

// Whether coordinates are multiples of the configured grid, without a division per coordinate:
// g = 2^shift * odd, and a multiple of the odd part times its inverse modulo 2^64 is at most
// (2^64 - 1) / odd, every other number more.
class GridDivisor {
public:
    GridDivisor() {
        const std::uint64_t g = static_cast<std::uint64_t>(global_config.grid > 0 ? global_config.grid : 1);
        shift_ = static_cast<unsigned>(__builtin_ctzll(g));
        const std::uint64_t odd = g >> shift_;
        // Newton's steps double the bits of the inverse, from the three that odd * odd gives.
        std::uint64_t inverse = odd;
        for (int i = 0; i < 5; i++) inverse *= 2 - odd * inverse;
        inverse_ = inverse;
        low_mask_ = (std::uint64_t{1} << shift_) - 1;
        limit_ = ~std::uint64_t{0} / odd;
    }
    bool divides(long v) const {
        const std::uint64_t n = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        return (n & low_mask_) == 0 && (n >> shift_) * inverse_ <= limit_;
    }

private:
    unsigned shift_;
    std::uint64_t inverse_, low_mask_, limit_;
};

// Whether the ring's points lie on the configured grid, none in line with its neighbours.
bool corners_on_grid(const std::vector<IntVector>& ring, const GridDivisor& grid) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& p = ring[i];
        if (!grid.divides(p.x) || !grid.divides(p.y)) return false;
        if (cross_sign(ring[i == 0 ? n - 1 : i - 1], p, ring[i + 1 == n ? 0 : i + 1]) == 0) return false;
    }
    return true;
}

// Whether edges i and j of one ring (edge i runs from point i to point i + 1) keep apart: they
// meet at most at the corner they share, and no far end comes within reach of the other edge.
bool edges_of_ring_clear(const std::vector<IntVector>& ring, std::size_t i, std::size_t j) {
    const std::size_t n = ring.size();
    const std::size_t i_next = i + 1 == n ? 0 : i + 1;
    const std::size_t j_next = j + 1 == n ? 0 : j + 1;
    const IntVector& p = ring[i];
    const IntVector& q = ring[i_next];
    const IntVector& r = ring[j];
    const IntVector& t = ring[j_next];
    // Edges next to each other share a corner and, with no three points in line, cross nowhere
    // else; their far ends must still keep clear of the other edge.
    const bool j_follows = j == i_next, i_follows = i == j_next;
    if (!j_follows && !i_follows && segments_meet(p, q, r, t)) return false;
    return !((!j_follows && near(r, p, q)) || (!i_follows && near(t, p, q)) ||
             (!i_follows && near(p, r, t)) || (!j_follows && near(q, r, t)));
}

}  // namespace

bool simple_on_grid(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n < 3 || n > simple_ring_checked_up_to) return false;
    if (!corners_on_grid(ring, GridDivisor())) return false;
    // Pairs of edges whose boxes come within reach of each other, found along x.
    struct Box {
        long low_x, high_x, low_y, high_y;
    };
    std::array<Box, simple_ring_checked_up_to> boxes;
    std::array<std::uint8_t, simple_ring_checked_up_to> order;
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& p = ring[i];
        const IntVector& q = ring[i + 1 == n ? 0 : i + 1];
        boxes[i] = {std::min(p.x, q.x), std::max(p.x, q.x), std::min(p.y, q.y), std::max(p.y, q.y)};
        order[i] = static_cast<std::uint8_t>(i);
    }
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
              [&](std::uint8_t x, std::uint8_t y) { return boxes[x].low_x < boxes[y].low_x; });
    for (std::size_t oi = 0; oi < n; oi++) {
        const std::size_t i = order[oi];
        const Box& bi = boxes[i];
        for (std::size_t oj = oi + 1; oj < n && boxes[order[oj]].low_x <= bi.high_x + reach; oj++) {
            const std::size_t j = order[oj];
            const Box& bj = boxes[j];
            if (bj.high_y < bi.low_y - reach || bj.low_y > bi.high_y + reach) continue;
            if (!edges_of_ring_clear(ring, i, j)) return false;
        }
    }
    return true;
}

// ---- two simple rings
//
// The sweep first cuts every edge at the points where another edge crosses it (rounded down to
// the unit grid by the engine's own routine, called here) and at every point whose unit cell
// an edge passes; then it computes the boolean of the cut edges exactly, and reads the rings
// out. Where the only cuts are the crossings of the two rings, and the cut edges meet nowhere
// but at their ends, the result is the boolean of the two cut rings, which meet at the
// crossings only: it is traced along them here.

namespace {

using HalfEdge = std::pair<BoostPoint, BoostPoint>;
using IntersectionPack = bp::scanline_base<long long>::compute_intersection_pack;

BoostPoint boost_point(const IntVector& p) { return BoostPoint(p.x, p.y); }

// The crossing of two edges that cross properly (they meet, and no end lies within reach of
// the other edge), as the engine computes it: its test of whether the edges meet, which passes
// for such edges, is spared.
bool proper_crossing_point(IntersectionPack& pack, const HalfEdge& h1, const HalfEdge& h2, BoostPoint& x) {
    if (IntersectionPack::compute_lazy_intersection(x, h1, h2) && meets_grid_square(x, h1) && meets_grid_square(x, h2))
        return true;
    return pack.compute_exact_intersection(x, h1, h2);
}

// An edge as the engine holds it: from its lesser end to its greater (by x, then y).
HalfEdge half_edge(const IntVector& p, const IntVector& q) {
    const BoostPoint bp_ = boost_point(p), bq = boost_point(q);
    return bq < bp_ ? HalfEdge(bq, bp_) : HalfEdge(bp_, bq);
}

struct Crossing {
    std::size_t edge[2];  // of A, of B
    IntVector point;
    std::size_t position[2] = {0, 0};  // in the cut rings
    bool a_enters = false;             // A runs into B here
};

// A ring cut at its crossings: every point, with the crossing it is (or none).
struct CutPoint {
    IntVector point;
    std::size_t crossing;
};
constexpr std::size_t no_crossing = static_cast<std::size_t>(-1);

struct SubEdge {
    IntVector p, q;
    long low_x, high_x, low_y, high_y;
    std::size_t changed;  // its place among the changed edges, or `unchanged`
};
constexpr std::size_t unchanged = static_cast<std::size_t>(-1);

// An edge next to a crossing, and whether it follows the one before it along its ring.
struct Changed {
    std::size_t edge;  // into the edges compared
    bool follows;
};

// Scratch kept by the thread, found once per call: small calls come in long runs, and each look-up
// of a thread's variable in a shared library is a call of its own.
struct Scratch {
    std::vector<Crossing> crossings;
    std::vector<IntVector> turned[2];
    std::vector<CutPoint> cut[2];
    std::vector<std::size_t> order;
    std::vector<SubEdge> all;
    std::vector<Changed> changed;
    std::vector<CutPoint> snapped[2];
    std::vector<IntVector> points;
    // The traced rings: the first `traced` of `rings`, whose room is kept from call to call.
    std::vector<std::vector<IntVector>> rings;
    std::size_t traced = 0;
    std::vector<char> visited;
    std::vector<BoostPoint> read_out;
    std::vector<BoostPolygon> result;
};

// Out of every analysis across functions: the compiler would otherwise pass the functions that
// take the scratch its address as a constant, and each of them look it up again.
[[gnu::noipa]] Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

struct Edge {
    long low_x, high_x, low_y, high_y;
    std::uint16_t index;
    std::uint8_t side;
};

bool chebyshev_within(const IntVector& p, const IntVector& q, long d) {
    return std::abs(p.x - q.x) <= d && std::abs(p.y - q.y) <= d;
}

// The crossings of the rings' edges, found along x; false where a point of one ring comes within
// reach of the other's edge (touching, shared points and edges in line included) or the engine
// finds no crossing where the edges cross, and where either ring is not simple on the grid (as
// `simple_on_grid` tells, from the same pairs of edges).
bool find_crossings(const std::vector<IntVector>* rings[2], std::vector<Crossing>& crossings) {
    const GridDivisor grid;
    if (!corners_on_grid(*rings[0], grid) || !corners_on_grid(*rings[1], grid)) return false;
    std::array<Edge, 2 * simple_ring_checked_up_to> unsorted, edges;
    // Sorted as short keys, then gathered: the order is the one the edges themselves would take.
    struct Key {
        long low_x;
        std::size_t at;
    };
    std::array<Key, 2 * simple_ring_checked_up_to> keys;
    std::size_t count = 0;
    for (std::uint8_t side = 0; side < 2; side++) {
        const std::vector<IntVector>& r = *rings[side];
        const std::size_t n = r.size();
        for (std::size_t i = 0; i < n; i++) {
            const IntVector& p = r[i];
            const IntVector& q = r[i + 1 == n ? 0 : i + 1];
            unsorted[count] = {std::min(p.x, q.x), std::max(p.x, q.x), std::min(p.y, q.y), std::max(p.y, q.y),
                               static_cast<std::uint16_t>(i), side};
            keys[count] = {unsorted[count].low_x, count};
            count++;
        }
    }
    std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Key& x, const Key& y) { return x.low_x < y.low_x; });
    for (std::size_t i = 0; i < count; i++) edges[i] = unsorted[keys[i].at];
    IntersectionPack pack;
    auto ends = [&](const Edge& e, IntVector& p, IntVector& q) {
        const std::vector<IntVector>& r = *rings[e.side];
        p = r[e.index];
        q = r[e.index + 1u == r.size() ? 0 : e.index + 1u];
    };
    for (std::size_t i = 0; i < count; i++) {
        const Edge& e = edges[i];
        IntVector p, q;
        ends(e, p, q);
        const long low_y = e.low_y - reach, high_y = e.high_y + reach;
        for (std::size_t j = i + 1; j < count && edges[j].low_x <= e.high_x + reach; j++) {
            const Edge& f = edges[j];
            if (f.high_y < low_y || f.low_y > high_y) continue;
            IntVector r, s;
            ends(f, r, s);
            if (f.side == e.side) {
                if (!edges_of_ring_clear(*rings[e.side], e.index, f.index)) return false;
                continue;
            }
            if (near(r, p, q) || near(s, p, q) || near(p, r, s) || near(q, r, s))
                return false;
            if (!segments_meet(p, q, r, s)) continue;
            // The sweep computes a crossing with the lesser of the two edges first.
            HalfEdge h1 = half_edge(p, q), h2 = half_edge(r, s);
            if (h2 < h1) std::swap(h1, h2);
            BoostPoint x;
            if (!proper_crossing_point(pack, h1, h2, x)) return false;
            Crossing c;
            c.edge[e.side] = e.index;
            c.edge[f.side] = f.index;
            c.point = {static_cast<long>(x.x()), static_cast<long>(x.y())};
            crossings.push_back(c);
        }
    }
    return true;
}

// Whether a rounded crossing is clear of every edge but its own two, and of their ends: the
// sweep cuts no third edge there.
bool crossing_clear(const std::vector<IntVector>* rings[2], const Crossing& c) {
    for (int side = 0; side < 2; side++) {
        const std::vector<IntVector>& r = *rings[side];
        const std::size_t n = r.size();
        for (std::size_t i = 0; i < n; i++) {
            const IntVector& p = r[i];
            const IntVector& q = r[i + 1 == n ? 0 : i + 1];
            if (i == c.edge[side]) {
                if (chebyshev_within(c.point, p, reach) || chebyshev_within(c.point, q, reach)) return false;
                continue;
            }
            if (near(c.point, p, q)) return false;
        }
    }
    return true;
}

// The ring cut at its crossings, in the order the sweep lays the cuts along each edge: by x, then
// by y upward, or downward on an edge that falls.
void cut_ring(const std::vector<IntVector>& ring, int side, std::vector<Crossing>& crossings,
              std::vector<CutPoint>& cut, std::vector<std::size_t>& order) {
    const std::size_t n = ring.size();
    order.resize(crossings.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return crossings[x].edge[side] < crossings[y].edge[side]; });
    cut.clear();
    cut.reserve(n + crossings.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& p = ring[i];
        const IntVector& q = ring[i + 1 == n ? 0 : i + 1];
        cut.push_back({p, no_crossing});
        const std::size_t first = k;
        while (k < order.size() && crossings[order[k]].edge[side] == i) k++;
        if (k == first) continue;
        const bool falls = p.x != q.x && ((p.x < q.x) ? q.y < p.y : p.y < q.y);
        auto before = [&](std::size_t x, std::size_t y) {
            const IntVector& u = crossings[x].point;
            const IntVector& v = crossings[y].point;
            if (u.x != v.x) return u.x < v.x;
            return falls ? u.y > v.y : u.y < v.y;
        };
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(k),
                  before);
        // The engine's order runs from the edge's lesser end.
        const bool forward = boost_point(p) < boost_point(q);
        for (std::size_t m = 0; m < k - first; m++) {
            const std::size_t c = order[forward ? first + m : k - 1 - m];
            crossings[c].position[side] = cut.size();
            cut.push_back({crossings[c].point, c});
        }
    }
}

IntVector minus(const IntVector& p, const IntVector& q) { return {p.x - q.x, p.y - q.y}; }

Int128 dot(const IntVector& u, const IntVector& v) {
    return static_cast<Int128>(u.x) * v.x + static_cast<Int128>(u.y) * v.y;
}

// Whether the cut edges meet only at the ends they share, and there not along each other. The
// edges that were not cut were checked before: each keeps more than two units from every edge
// it does not touch, and the rounded crossings as far from it, so a cut edge, which lies within
// a unit and a half of its edge, can meet it only at their common corner, where the far end's
// distance keeps them apart. Only the cut edges are compared, unless `against_all` (the
// crossings moved farther, as the grid moves them).
bool cuts_clear(const std::vector<CutPoint>* cuts[2], bool against_all, Scratch& scratch) {
    std::vector<SubEdge>& all = scratch.all;
    std::vector<Changed>& changed = scratch.changed;
    all.clear();
    changed.clear();
    for (int side = 0; side < 2; side++) {
        const std::vector<CutPoint>& r = *cuts[side];
        const std::size_t n = r.size();
        bool last_changed = false;
        for (std::size_t i = 0; i < n; i++) {
            const CutPoint& p = r[i];
            const CutPoint& q = r[i + 1 == n ? 0 : i + 1];
            const bool cut = p.crossing != no_crossing || q.crossing != no_crossing;
            const bool follows = last_changed;
            last_changed = cut;
            if (!cut && !against_all) continue;
            if (cut) changed.push_back({all.size(), follows});
            all.push_back({p.point, q.point, std::min(p.point.x, q.point.x), std::max(p.point.x, q.point.x),
                           std::min(p.point.y, q.point.y), std::max(p.point.y, q.point.y),
                           cut ? changed.size() - 1 : unchanged});
        }
    }
    // The changed edges lie in runs round the crossings, two or more that follow each other along
    // their ring: a run at a time (a few edges at most), under its common box, is compared with
    // every edge that box meets.
    constexpr std::size_t run = 4;
    for (std::size_t first = 0, last; first < changed.size(); first = last) {
        last = first + 1;
        while (last < changed.size() && last - first < run && changed[last].follows) last++;
        long low_x = all[changed[first].edge].low_x, high_x = all[changed[first].edge].high_x;
        long low_y = all[changed[first].edge].low_y, high_y = all[changed[first].edge].high_y;
        for (std::size_t k = first + 1; k < last; k++) {
            const SubEdge& s = all[changed[k].edge];
            low_x = std::min(low_x, s.low_x);
            high_x = std::max(high_x, s.high_x);
            low_y = std::min(low_y, s.low_y);
            high_y = std::max(high_y, s.high_y);
        }
        for (std::size_t ti = 0; ti < all.size(); ti++) {
            const SubEdge& t = all[ti];
            if (t.high_x < low_x || t.low_x > high_x || t.high_y < low_y || t.low_y > high_y) continue;
            // Two changed edges are compared once, from the later of them (the checks are symmetric).
            const std::size_t end = std::min(last, t.changed);
            for (std::size_t k = first; k < end; k++) {
                const SubEdge& s = all[changed[k].edge];
                if (t.high_x < s.low_x || t.low_x > s.high_x || t.high_y < s.low_y || t.low_y > s.high_y) continue;
                // Ends shared: the edges must not run along each other from there (pieces of one
                // edge run apart), nor be one edge twice.
                if ((s.p == t.p && s.q == t.q) || (s.p == t.q && s.q == t.p)) return false;
                const IntVector* shared = nullptr;
                const IntVector *u = nullptr, *v = nullptr;
                if (s.p == t.p) shared = &s.p, u = &s.q, v = &t.q;
                else if (s.p == t.q) shared = &s.p, u = &s.q, v = &t.p;
                else if (s.q == t.p) shared = &s.q, u = &s.p, v = &t.q;
                else if (s.q == t.q) shared = &s.q, u = &s.p, v = &t.p;
                if (shared) {
                    if (cross_sign(*shared, *u, *v) == 0 && dot(minus(*u, *shared), minus(*v, *shared)) > 0)
                        return false;
                    continue;
                }
                if (segments_meet(s.p, s.q, t.p, t.q)) return false;
            }
        }
    }
    return true;
}

// Whether w lies strictly inside the angle swept counter-clockwise from s to e.
bool in_angle(const IntVector& s, const IntVector& e, const IntVector& w) {
    if (cross(s, e) > 0) return cross(s, w) > 0 && cross(w, e) > 0;
    return !(cross(e, w) > 0 && cross(w, s) > 0);
}

// Which way A runs through B at each crossing, from the cut edges around it; false where the
// rings only touch there, or edges there lie in line.
bool classify_crossings(const std::vector<CutPoint>* cuts[2], std::vector<Crossing>& crossings) {
    for (Crossing& c : crossings) {
        IntVector around[2][2];  // [side][before, after], relative to the crossing
        for (int side = 0; side < 2; side++) {
            const std::vector<CutPoint>& r = *cuts[side];
            const std::size_t n = r.size(), i = c.position[side];
            around[side][0] = minus(r[i == 0 ? n - 1 : i - 1].point, c.point);
            around[side][1] = minus(r[i + 1 == n ? 0 : i + 1].point, c.point);
        }
        for (const IntVector& u : around[0])
            for (const IntVector& v : around[1])
                if (cross(u, v) == 0) return false;
        // B runs counter-clockwise: its inside is the angle from its way out round to its way in.
        const bool before_inside = in_angle(around[1][1], around[1][0], around[0][0]);
        const bool after_inside = in_angle(around[1][1], around[1][0], around[0][1]);
        if (before_inside == after_inside) return false;
        c.a_enters = after_inside;
    }
    // Along either ring the crossings go in and out by turns.
    for (int side = 0; side < 2; side++) {
        const std::vector<CutPoint>& r = *cuts[side];
        int last = -1;
        for (const CutPoint& p : r) {
            if (p.crossing == no_crossing) continue;
            const int enters = crossings[p.crossing].a_enters ? 1 : 0;
            if (enters == last) return false;
            last = enters;
        }
    }
    return true;
}

// Whether the cut rings, their crossings rounded to the configured grid as the read-out rounds
// them, stay as apart as before: no rounded crossing on another point, and the moved edges
// meeting no other edge but at the ends they share. Then the rings the result is traced along
// neither touch nor cross, and the read-out's separation and repair find nothing to do.
bool snapped_apart(const std::vector<CutPoint>* cuts[2], const std::vector<Crossing>& crossings, Scratch& scratch) {
    const long g = global_config.grid;
    if (g <= 0) return false;
    std::vector<CutPoint>* snapped = scratch.snapped;
    std::vector<IntVector>& points = scratch.points;
    for (int side = 0; side < 2; side++) {
        const std::vector<CutPoint>& r = *cuts[side];
        points.clear();
        for (const CutPoint& p : r) points.push_back(p.point);
        snap_and_clean_ring(points, g);
        if (points.size() != r.size()) return false;
        snapped[side].resize(r.size());
        for (std::size_t i = 0; i < r.size(); i++) snapped[side][i] = {points[i], r[i].crossing};
    }
    for (const Crossing& c : crossings) {
        const IntVector& v = snapped[0][c.position[0]].point;
        for (int side = 0; side < 2; side++)
            for (std::size_t i = 0; i < snapped[side].size(); i++)
                if (i != c.position[side] && snapped[side][i].point == v) return false;
    }
    const std::vector<CutPoint>* moved[2] = {&snapped[0], &snapped[1]};
    return cuts_clear(moved, true, scratch);
}

// Whether point v lies inside the ring (it lies on no edge).
bool inside_ring(const IntVector& v, const std::vector<IntVector>& ring) {
    bool in = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const IntVector& p = ring[i];
        const IntVector& q = ring[j];
        if ((p.y > v.y) != (q.y > v.y)) {
            // Whether the edge passes v's right.
            const Int128 c = cross(q, p, v);
            if ((c > 0) == (p.y > q.y)) in = !in;
        }
    }
    return in;
}

bool sweep_before(const BoostPoint& p, const BoostPoint& q) {
    return p.x() != q.x() ? p.x() < q.x() : p.y() < q.y();
}

// A ring as the read-out gives it: closed, from its greatest point.
BoostRing read_out_ring(const std::vector<IntVector>& ring, bool reversed, std::vector<BoostPoint>& scratch) {
    scratch.clear();
    scratch.reserve(ring.size() + 1);
    for (const IntVector& p : ring) scratch.push_back(boost_point(p));
    if (reversed) std::reverse(scratch.begin(), scratch.end());
    std::rotate(scratch.begin(), std::max_element(scratch.begin(), scratch.end(), sweep_before), scratch.end());
    scratch.push_back(scratch.front());
    BoostRing out;
    out.set(scratch.begin(), scratch.end());
    return out;
}

Int128 doubled_area(const std::vector<IntVector>& ring) {
    Int128 sum = 0;
    for (std::size_t i = 0, n = ring.size(); i < n; i++) {
        const IntVector& p = ring[i];
        const IntVector& q = ring[i + 1 == n ? 0 : i + 1];
        sum += static_cast<Int128>(p.x) * q.y - static_cast<Int128>(q.x) * p.y;
    }
    return sum;
}

void sort_polygons(std::vector<BoostPolygon>& polygons) {
    for (BoostPolygon& p : polygons)
        p.holes_.sort([](const BoostRing& x, const BoostRing& y) { return sweep_before(*x.begin(), *y.begin()); });
    std::sort(polygons.begin(), polygons.end(), [](const BoostPolygon& x, const BoostPolygon& y) {
        return sweep_before(*x.begin(), *y.begin());
    });
}

// A op B of rings that do not cross: apart, or one inside the other.
bool boolean_without_crossings(const std::vector<IntVector>& a, const std::vector<IntVector>& b, int operation,
                               std::vector<BoostPolygon>& out) {
    const bool a_in_b = inside_ring(a.front(), b), b_in_a = inside_ring(b.front(), a);
    std::vector<BoostPoint> scratch;
    auto polygon = [&](const std::vector<IntVector>& outer, const std::vector<IntVector>* hole) {
        BoostPolygon p;
        p.self_ = read_out_ring(outer, false, scratch);
        if (hole) p.holes_.push_back(read_out_ring(*hole, true, scratch));
        out.push_back(std::move(p));
    };
    // The greater holds the lesser; apart, both are whole.
    const std::vector<IntVector>* outer = a_in_b ? &b : b_in_a ? &a : nullptr;
    const std::vector<IntVector>* inner = a_in_b ? &a : b_in_a ? &b : nullptr;
    switch (operation) {
        case 1:  // intersection
            if (inner) polygon(*inner, nullptr);
            break;
        case 2:  // difference
            if (!outer) polygon(a, nullptr);
            else if (b_in_a) polygon(a, &b);
            break;
        default:  // union, and the symmetric difference, which keeps the lesser as a hole
            if (outer) {
                polygon(*outer, operation == 3 ? inner : nullptr);
            } else {
                polygon(a, nullptr);
                polygon(b, nullptr);
            }
            break;
    }
    sort_polygons(out);
    return true;
}

// Which piece of which ring goes on from a crossing into A op B, with the result on its left:
// union, outside the other ring; intersection, inside; difference A - B, A outside B, then B
// inside A run backwards; and B - A (`reversed_difference`), B outside A, then A inside B run
// backwards. Where A runs into B, B runs out of A.
constexpr int reversed_difference = 4;

void piece_after(int operation, bool a_enters, int& side, bool& backwards) {
    backwards = false;
    switch (operation) {
        case 0:
            side = a_enters ? 1 : 0;
            break;
        case 1:
            side = a_enters ? 0 : 1;
            break;
        case 2:
            side = a_enters ? 1 : 0;
            backwards = a_enters;
            break;
        default:
            side = a_enters ? 1 : 0;
            backwards = !a_enters;
            break;
    }
}

// The rings of A op B traced along the cut rings: from each crossing the one piece of either
// ring that bounds the result goes on to the next crossing.
bool trace_rings(const std::vector<CutPoint>* cuts[2], const std::vector<Crossing>& crossings, int operation,
                 Scratch& scratch) {
    std::vector<char>& visited = scratch.visited;
    visited.assign(crossings.size(), 0);
    std::size_t budget = cuts[0]->size() + cuts[1]->size() + 1;
    for (std::size_t start = 0; start < crossings.size(); start++) {
        if (visited[start]) continue;
        if (scratch.traced == scratch.rings.size()) scratch.rings.emplace_back();
        std::vector<IntVector>& ring = scratch.rings[scratch.traced++];
        ring.clear();
        std::size_t c = start;
        do {
            if (visited[c]) return false;
            visited[c] = 1;
            int side;
            bool backwards;
            piece_after(operation, crossings[c].a_enters, side, backwards);
            const std::vector<CutPoint>& r = *cuts[side];
            const std::size_t n = r.size();
            std::size_t i = crossings[c].position[side];
            do {
                if (budget-- == 0) return false;
                ring.push_back(r[i].point);
                i = backwards ? (i == 0 ? n - 1 : i - 1) : (i + 1 == n ? 0 : i + 1);
            } while (r[i].crossing == no_crossing);
            c = r[i].crossing;
        } while (c != start);
    }
    return true;
}

// A op B read out of the traced rings. The symmetric difference of crossing rings is read out
// as its two differences are: the pieces meet only at crossings, and the engine gives each as a
// polygon of its own.
bool trace(const std::vector<CutPoint>* cuts[2], const std::vector<Crossing>& crossings, int operation,
           Scratch& work, std::vector<BoostPolygon>& out) {
    work.traced = 0;
    if (!trace_rings(cuts, crossings, operation == 3 ? 2 : operation, work)) return false;
    if (operation == 3 && !trace_rings(cuts, crossings, reversed_difference, work)) return false;
    std::vector<BoostPoint>& scratch = work.read_out;
    if (operation == 0) {
        // One outer ring, and the holes it closes round.
        BoostPolygon polygon;
        bool has_outer = false;
        for (std::size_t k = 0; k < work.traced; k++) {
            const std::vector<IntVector>& ring = work.rings[k];
            const Int128 area = doubled_area(ring);
            if (area > 0) {
                if (has_outer) return false;
                polygon.self_ = read_out_ring(ring, false, scratch);
                has_outer = true;
            } else if (area < 0) {
                polygon.holes_.push_back(read_out_ring(ring, false, scratch));
            } else {
                return false;
            }
        }
        // The engine's order of several holes follows how its sweep joined them to the outer
        // ring, which is not traced here.
        if (!has_outer || polygon.holes_.size() > 1) return false;
        out.push_back(std::move(polygon));
    } else {
        // Neither an intersection nor a difference of crossing rings has holes, nor has either
        // difference a symmetric difference is read out as.
        for (std::size_t k = 0; k < work.traced; k++) {
            const std::vector<IntVector>& ring = work.rings[k];
            if (doubled_area(ring) <= 0) return false;
            BoostPolygon polygon;
            polygon.self_ = read_out_ring(ring, false, scratch);
            out.push_back(std::move(polygon));
        }
    }
    sort_polygons(out);
    return true;
}

}  // namespace

bool boolean_of_simple_rings(const std::vector<IntVector>& a_in, const std::vector<IntVector>& b_in, int operation,
                             std::vector<BoostPolygon>& out, bool* settled) {
    if (operation < 0 || operation > 3) return false;
    if (a_in.size() < 3 || a_in.size() > simple_ring_checked_up_to || b_in.size() < 3 ||
        b_in.size() > simple_ring_checked_up_to)
        return false;
    const std::vector<IntVector>* rings[2] = {&a_in, &b_in};
    Scratch& scratch = thread_scratch();
    std::vector<Crossing>& crossings = scratch.crossings;
    std::vector<IntVector>* turned = scratch.turned;
    std::vector<CutPoint>& cut_a = scratch.cut[0];
    std::vector<CutPoint>& cut_b = scratch.cut[1];
    crossings.clear();
    if (!find_crossings(rings, crossings)) return false;
    // Both counter-clockwise; the engine takes the edges as they lie.
    for (int side = 0; side < 2; side++) {
        const std::vector<IntVector>& given = *rings[side];
        if (doubled_area(given) >= 0) continue;
        turned[side].assign(given.rbegin(), given.rend());
        // The crossings' edges counted from the other end.
        const std::size_t n = given.size();
        for (Crossing& c : crossings) c.edge[side] = c.edge[side] + 1 == n ? n - 1 : n - 2 - c.edge[side];
        rings[side] = &turned[side];
    }
    const std::vector<IntVector>& a = *rings[0];
    const std::vector<IntVector>& b = *rings[1];
    std::vector<BoostPolygon>& result = scratch.result;
    result.clear();
    if (crossings.empty()) {
        if (!boolean_without_crossings(a, b, operation, result)) return false;
        if (settled) *settled = true;
        out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
        return true;
    }
    for (const Crossing& c : crossings)
        if (!crossing_clear(rings, c)) return false;
    cut_ring(a, 0, crossings, cut_a, scratch.order);
    cut_ring(b, 1, crossings, cut_b, scratch.order);
    const std::vector<CutPoint>* cuts[2] = {&cut_a, &cut_b};
    if (!cuts_clear(cuts, false, scratch) || !classify_crossings(cuts, crossings)) return false;
    if (!trace(cuts, crossings, operation, scratch, result)) return false;
    // The pieces of a symmetric difference meet at the crossings, each a corner of both, where
    // their edges keep to sectors of their own.
    if (settled) *settled = snapped_apart(cuts, crossings, scratch);
    out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
    return true;
}

}  // namespace zolt
