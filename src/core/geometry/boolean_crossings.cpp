#include "core/geometry/boolean_crossings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include <boost/polygon/polygon.hpp>

#include "core/base/config.h"
#include "core/geometry/grid_square.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"

namespace zolt {

namespace bp = boost::polygon;
using BoostPoint = bp::point_data<long long>;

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

// The sign of (p - o) x (q - o), in 64 bits without overflow checks where every coordinate is
// known narrow.
struct Orientation {
    bool narrow = false;
    int operator()(const IntVector& o, const IntVector& p, const IntVector& q) const {
        return narrow ? cross_sign_narrow(o, p, q) : cross_sign(o, p, q);
    }
    bool meet(const IntVector& p, const IntVector& q, const IntVector& r, const IntVector& s) const {
        return segments_meet_with(p, q, r, s, *this);
    }
};

// The least and the most coordinate of points seen (zero included), and whether they lie
// within ±2^29 with the grid at most 2^28 units: then the rings' crossings, rounded to the grid
// or not, are narrow too.
struct CoordinateRange {
    long least = 0, most = 0;
    void add(const IntVector& p) {
        least = std::min(least, std::min(p.x, p.y));
        most = std::max(most, std::max(p.x, p.y));
    }
    bool narrow() const {
        constexpr long bound = narrow_range / 2;
        return global_config.grid <= (1L << 28) && least >= -bound && most <= bound;
    }
};

bool ring_narrow(const std::vector<IntVector>& ring) {
    CoordinateRange range;
    for (const IntVector& p : ring) range.add(p);
    return range.narrow();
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

// Whether the ring's points lie on the configured grid, none in line with its neighbours, and the
// edges that meet at each keep apart: neither far end comes within reach of the other edge.
bool corners_on_grid(const std::vector<IntVector>& ring, const GridDivisor& grid, Orientation sign) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& p = ring[i];
        if (!grid.divides(p.x) || !grid.divides(p.y)) return false;
        const IntVector& before = ring[i == 0 ? n - 1 : i - 1];
        const IntVector& after = ring[i + 1 == n ? 0 : i + 1];
        if (sign(before, p, after) == 0 || near(after, before, p) || near(before, p, after)) return false;
    }
    return true;
}

// Whether edges i and j of a ring of n points follow each other.
bool next_to(std::size_t i, std::size_t j, std::size_t n) {
    return i + 1 == j || j + 1 == i || (i == 0 && j + 1 == n) || (j == 0 && i + 1 == n);
}

// Whether edges i and j of one ring (edge i runs from point i to point i + 1), not next to each
// other, keep apart: they do not meet, and no end comes within reach of the other edge. Edges
// next to each other are checked with their corner (`corners_on_grid`).
bool edges_of_ring_clear(const std::vector<IntVector>& ring, std::size_t i, std::size_t j, Orientation sign) {
    const std::size_t n = ring.size();
    const IntVector& p = ring[i];
    const IntVector& q = ring[i + 1 == n ? 0 : i + 1];
    const IntVector& r = ring[j];
    const IntVector& t = ring[j + 1 == n ? 0 : j + 1];
    return !(sign.meet(p, q, r, t) || near(r, p, q) || near(t, p, q) || near(p, r, t) || near(q, r, t));
}

}  // namespace

bool simple_on_grid(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n < 3 || n > simple_ring_checked_up_to) return false;
    const Orientation sign{ring_narrow(ring)};
    if (!corners_on_grid(ring, GridDivisor(), sign)) return false;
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
            if (bj.high_y < bi.low_y - reach || bj.low_y > bi.high_y + reach || next_to(i, j, n)) continue;
            if (!edges_of_ring_clear(ring, i, j, sign)) return false;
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
    bool follows;  // the piece before it along its ring
};

// An edge of either ring given, with its box.
struct Edge {
    long low_x, high_x, low_y, high_y;
    std::uint16_t index;
    std::uint8_t side;
    bool crossed;  // by the other ring
};

// Scratch kept by the thread, found once per call: small calls come in long runs, and each look-up
// of a thread's variable in a shared library is a call of its own.
struct Scratch {
    // The edges of both rings as given, by the least x of their boxes.
    std::array<Edge, 2 * simple_ring_checked_up_to> edges;
    std::size_t edge_count = 0;
    long widest = 0;  // the widest of the edges' boxes in x
    Orientation sign;  // for the rings given, their crossings and cut edges
    const std::vector<IntVector>* given[2] = {nullptr, nullptr};
    bool clockwise[2] = {false, false};  // the rings given
    std::vector<Crossing> crossings;
    std::vector<IntVector> turned[2];
    std::vector<CutPoint> cut[2];
    std::vector<std::size_t> order;
    std::vector<SubEdge> pieces;  // of the cut edges next to the crossings
    std::vector<CutPoint> snapped[2];
    std::vector<IntVector> points;
    // The traced rings: the first `traced` of `rings`, whose room is kept from call to call.
    std::vector<std::vector<IntVector>> rings;
    std::size_t traced = 0;
    // Whether the cut rings stay apart once rounded to the grid; then the traced rings' points
    // rounded too.
    bool settled = false;
    std::vector<std::vector<IntVector>> snapped_rings;
    std::vector<char> visited;
    std::vector<ReadOutPolygon> result;
};

// Out of every analysis across functions: the compiler would otherwise pass the functions that
// take the scratch its address as a constant, and each of them look it up again.
[[gnu::noipa]] Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The first of the sorted edges whose box can reach x = low_x or beyond: none is wider than the
// widest, so those starting farther left end before it.
std::size_t first_reaching(const Scratch& scratch, long low_x) {
    const auto begin = scratch.edges.begin();
    return static_cast<std::size_t>(
        std::partition_point(begin, begin + static_cast<std::ptrdiff_t>(scratch.edge_count),
                             [&](const Edge& t) { return t.low_x < low_x - scratch.widest; }) -
        begin);
}

bool chebyshev_within(const IntVector& p, const IntVector& q, long d) {
    return std::abs(p.x - q.x) <= d && std::abs(p.y - q.y) <= d;
}

// Whether a rounded crossing is clear of every edge but its own two, and of their ends: the
// sweep cuts no third edge there. Only edges whose boxes come within reach can come near.
bool crossing_clear(const std::vector<IntVector>* rings[2], const Scratch& scratch, const Crossing& c) {
    const IntVector& v = c.point;
    for (std::size_t j = first_reaching(scratch, v.x - reach);
         j < scratch.edge_count && scratch.edges[j].low_x <= v.x + reach; j++) {
        const Edge& t = scratch.edges[j];
        if (t.high_x < v.x - reach || t.high_y < v.y - reach || t.low_y > v.y + reach) continue;
        const std::vector<IntVector>& r = *rings[t.side];
        const IntVector& p = r[t.index];
        const IntVector& q = r[t.index + 1u == r.size() ? 0 : t.index + 1u];
        if (t.index == c.edge[t.side]) {
            if (chebyshev_within(v, p, reach) || chebyshev_within(v, q, reach)) return false;
            continue;
        }
        if (near(v, p, q)) return false;
    }
    return true;
}

// The crossings of the rings' edges, found along x; false where a point of one ring comes within
// reach of the other's edge (touching, shared points and edges in line included) or the engine
// finds no crossing where the edges cross, and where either ring is not simple on the grid (as
// `simple_on_grid` tells, from the same pairs of edges).
bool find_crossings(const std::vector<IntVector>* rings[2], Scratch& scratch) {
    const GridDivisor grid;
    std::vector<Crossing>& crossings = scratch.crossings;
    std::array<Edge, 2 * simple_ring_checked_up_to>& edges = scratch.edges;
    std::array<Edge, 2 * simple_ring_checked_up_to> unsorted;
    // Sorted as short keys, then gathered: the order is the one the edges themselves would take.
    struct Key {
        long low_x;
        std::size_t at;
    };
    std::array<Key, 2 * simple_ring_checked_up_to> keys;
    std::size_t count = 0;
    CoordinateRange range;
    for (std::uint8_t side = 0; side < 2; side++) {
        const std::vector<IntVector>& r = *rings[side];
        const std::size_t n = r.size();
        Int128 twice_area = 0;
        for (std::size_t i = 0; i < n; i++) {
            const IntVector& p = r[i];
            const IntVector& q = r[i + 1 == n ? 0 : i + 1];
            range.add(p);
            twice_area += static_cast<Int128>(p.x) * q.y - static_cast<Int128>(q.x) * p.y;
            unsorted[count] = {std::min(p.x, q.x), std::max(p.x, q.x), std::min(p.y, q.y), std::max(p.y, q.y),
                               static_cast<std::uint16_t>(i), side, false};
            keys[count] = {unsorted[count].low_x, count};
            count++;
        }
        scratch.clockwise[side] = twice_area < 0;
    }
    const Orientation sign{range.narrow()};
    scratch.sign = sign;
    if (!corners_on_grid(*rings[0], grid, sign) || !corners_on_grid(*rings[1], grid, sign)) return false;
    std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Key& x, const Key& y) { return x.low_x < y.low_x; });
    long widest = 0;
    for (std::size_t i = 0; i < count; i++) {
        edges[i] = unsorted[keys[i].at];
        widest = std::max(widest, edges[i].high_x - edges[i].low_x);
    }
    scratch.edge_count = count;
    scratch.widest = widest;
    scratch.given[0] = rings[0];
    scratch.given[1] = rings[1];
    IntersectionPack pack;
    auto ends = [&](const Edge& e, IntVector& p, IntVector& q) {
        const std::vector<IntVector>& r = *rings[e.side];
        p = r[e.index];
        q = r[e.index + 1u == r.size() ? 0 : e.index + 1u];
    };
    for (std::size_t i = 0; i < count; i++) {
        Edge& e = edges[i];
        IntVector p, q;
        ends(e, p, q);
        const long low_y = e.low_y - reach, high_y = e.high_y + reach;
        for (std::size_t j = i + 1; j < count && edges[j].low_x <= e.high_x + reach; j++) {
            Edge& f = edges[j];
            if (f.high_y < low_y || f.low_y > high_y) continue;
            IntVector r, s;
            ends(f, r, s);
            if (f.side == e.side) {
                const std::vector<IntVector>& ring = *rings[e.side];
                if (!next_to(e.index, f.index, ring.size()) && !edges_of_ring_clear(ring, e.index, f.index, sign))
                    return false;
                continue;
            }
            if (near(r, p, q) || near(s, p, q) || near(p, r, s) || near(q, r, s))
                return false;
            if (!sign.meet(p, q, r, s)) continue;
            // The sweep computes a crossing with the lesser of the two edges first.
            HalfEdge h1 = half_edge(p, q), h2 = half_edge(r, s);
            if (h2 < h1) std::swap(h1, h2);
            BoostPoint x;
            if (!proper_crossing_point(pack, h1, h2, x)) return false;
            Crossing c;
            c.edge[e.side] = e.index;
            c.edge[f.side] = f.index;
            c.point = {static_cast<long>(x.x()), static_cast<long>(x.y())};
            if (!crossing_clear(rings, scratch, c)) return false;
            crossings.push_back(c);
            e.crossed = f.crossed = true;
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
    const std::size_t m = order.size();
    cut.resize(n + m);
    std::size_t k = 0, at = 0;
    // The edge the next crossing along the ring lies on.
    std::size_t next_edge = m == 0 ? n : crossings[order[0]].edge[side];
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& p = ring[i];
        cut[at++] = {p, no_crossing};
        if (i != next_edge) continue;
        const IntVector& q = ring[i + 1 == n ? 0 : i + 1];
        const std::size_t first = k;
        while (k < m && crossings[order[k]].edge[side] == i) k++;
        next_edge = k < m ? crossings[order[k]].edge[side] : n;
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
        for (std::size_t j = 0; j < k - first; j++) {
            const std::size_t c = order[forward ? first + j : k - 1 - j];
            crossings[c].position[side] = at;
            cut[at++] = {crossings[c].point, c};
        }
    }
}

IntVector minus(const IntVector& p, const IntVector& q) { return {p.x - q.x, p.y - q.y}; }

Int128 dot(const IntVector& u, const IntVector& v) {
    return static_cast<Int128>(u.x) * v.x + static_cast<Int128>(u.y) * v.y;
}

// Whether cut edge s and edge tp-tq, whose boxes meet, meet only at an end they share, and there
// not along each other (pieces of one edge run apart), nor are one edge twice.
bool pieces_apart(const SubEdge& s, const IntVector& tp, const IntVector& tq, Orientation sign) {
    if ((s.p == tp && s.q == tq) || (s.p == tq && s.q == tp)) return false;
    const IntVector* shared = nullptr;
    const IntVector *u = nullptr, *v = nullptr;
    if (s.p == tp) shared = &s.p, u = &s.q, v = &tq;
    else if (s.p == tq) shared = &s.p, u = &s.q, v = &tp;
    else if (s.q == tp) shared = &s.q, u = &s.p, v = &tq;
    else if (s.q == tq) shared = &s.q, u = &s.p, v = &tp;
    if (shared) return !(sign(*shared, *u, *v) == 0 && dot(minus(*u, *shared), minus(*v, *shared)) > 0);
    return !sign.meet(s.p, s.q, tp, tq);
}

// Whether the cut edges meet only at the ends they share, and there not along each other. The
// edges that were not cut were checked before: each keeps more than two units from every edge
// it does not touch, and the rounded crossings as far from it, so a cut edge, which lies within
// a unit and a half of its edge, can meet it only at their common corner, where the far end's
// distance keeps them apart. Only the cut edges are compared, unless `against_all` (the
// crossings moved farther, as the grid moves them): then the edges not cut, which are the
// rings' edges as given (their corners lie on the grid), are compared with them too.
bool cuts_clear(const std::vector<CutPoint>* cuts[2], const std::vector<Crossing>& crossings, bool against_all,
                Scratch& scratch) {
    std::vector<SubEdge>& pieces = scratch.pieces;
    std::vector<std::size_t>& at = scratch.order;
    pieces.clear();
    // The pieces on either side of each crossing, by where they start along their ring; two
    // crossings that follow each other share the piece between them, and the piece before a
    // crossing at the ring's start may be its last.
    for (int side = 0; side < 2; side++) {
        const std::vector<CutPoint>& r = *cuts[side];
        const std::size_t n = r.size();
        at.clear();
        for (const Crossing& c : crossings) at.push_back(c.position[side]);
        std::sort(at.begin(), at.end());
        std::size_t first_start = n, last_start = n;
        auto add = [&](std::size_t start) {
            if (start == last_start || start == first_start) return;
            const IntVector& p = r[start].point;
            const IntVector& q = r[start + 1 == n ? 0 : start + 1].point;
            pieces.push_back({p, q, std::min(p.x, q.x), std::max(p.x, q.x), std::min(p.y, q.y), std::max(p.y, q.y),
                              last_start + 1 == start});
            if (first_start == n) first_start = start;
            last_start = start;
        };
        for (std::size_t position : at) {
            add(position == 0 ? n - 1 : position - 1);
            add(position);
        }
    }
    const Orientation sign = scratch.sign;
    auto boxes_meet = [](const SubEdge& s, long low_x, long high_x, long low_y, long high_y) {
        return !(high_x < s.low_x || low_x > s.high_x || high_y < s.low_y || low_y > s.high_y);
    };
    for (std::size_t i = 0; i < pieces.size(); i++)
        for (std::size_t j = i + 1; j < pieces.size(); j++) {
            const SubEdge& t = pieces[j];
            if (boxes_meet(pieces[i], t.low_x, t.high_x, t.low_y, t.high_y) && !pieces_apart(pieces[i], t.p, t.q, sign))
                return false;
        }
    if (!against_all) return true;
    // The pieces lie in runs round the crossings, two or more that follow each other along their
    // ring: a run at a time (a few pieces at most), under its common box, is compared with every
    // edge not cut that the box meets.
    constexpr std::size_t run = 4;
    for (std::size_t first = 0, last; first < pieces.size(); first = last) {
        last = first + 1;
        while (last < pieces.size() && last - first < run && pieces[last].follows) last++;
        long low_x = pieces[first].low_x, high_x = pieces[first].high_x;
        long low_y = pieces[first].low_y, high_y = pieces[first].high_y;
        for (std::size_t k = first + 1; k < last; k++) {
            low_x = std::min(low_x, pieces[k].low_x);
            high_x = std::max(high_x, pieces[k].high_x);
            low_y = std::min(low_y, pieces[k].low_y);
            high_y = std::max(high_y, pieces[k].high_y);
        }
        for (std::size_t j = first_reaching(scratch, low_x); j < scratch.edge_count && scratch.edges[j].low_x <= high_x;
             j++) {
            const Edge& t = scratch.edges[j];
            if (t.crossed || t.high_x < low_x || t.high_y < low_y || t.low_y > high_y) continue;
            const std::vector<IntVector>& r = *scratch.given[t.side];
            const IntVector& tp = r[t.index];
            const IntVector& tq = r[t.index + 1u == r.size() ? 0 : t.index + 1u];
            for (std::size_t k = first; k < last; k++)
                if (boxes_meet(pieces[k], t.low_x, t.high_x, t.low_y, t.high_y) && !pieces_apart(pieces[k], tp, tq, sign))
                    return false;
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
    if (g >= 2) {
        // The rings' corners lie on the grid, which the rounding leaves in place (from a grid of
        // two units up): only the crossings move. A crossing that comes onto the point before or
        // after it, which the read-out would drop, is found below with the rest.
        const GridSnapper snap(g);
        for (int side = 0; side < 2; side++) snapped[side] = *cuts[side];
        for (const Crossing& c : crossings) {
            const IntVector p = snap(c.point);
            snapped[0][c.position[0]].point = p;
            snapped[1][c.position[1]].point = p;
        }
    } else {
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
    }
    for (const Crossing& c : crossings) {
        const IntVector& v = snapped[0][c.position[0]].point;
        for (int side = 0; side < 2; side++)
            for (std::size_t i = 0; i < snapped[side].size(); i++)
                if (i != c.position[side] && snapped[side][i].point == v) return false;
    }
    // Each rounded crossing is still one where A runs through B the same way: the rings' edges
    // there keep their turn round it (else pieces that met at a point would overlap there).
    for (const Crossing& c : crossings) {
        IntVector around[2][2];
        const IntVector& v = snapped[0][c.position[0]].point;
        for (int side = 0; side < 2; side++) {
            const std::vector<CutPoint>& r = snapped[side];
            const std::size_t n = r.size(), i = c.position[side];
            around[side][0] = minus(r[i == 0 ? n - 1 : i - 1].point, v);
            around[side][1] = minus(r[i + 1 == n ? 0 : i + 1].point, v);
        }
        for (const IntVector& u : around[0])
            for (const IntVector& w : around[1])
                if (cross(u, w) == 0) return false;
        if (in_angle(around[1][1], around[1][0], around[0][0]) == c.a_enters ||
            in_angle(around[1][1], around[1][0], around[0][1]) != c.a_enters)
            return false;
    }
    const std::vector<CutPoint>* moved[2] = {&snapped[0], &snapped[1]};
    return cuts_clear(moved, crossings, true, scratch);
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

bool sweep_before(const IntVector& p, const IntVector& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; }

// A ring as the read-out gives it, without the repeated first point: from the point after its
// greatest round to that point, which goes to `first` where given. Where `points` are given,
// they are put in place of the ring's own (the same points rounded to the grid).
std::vector<IntVector> read_out_ring(const std::vector<IntVector>& ring, bool reversed,
                                     const std::vector<IntVector>* points = nullptr, IntVector* first = nullptr) {
    const std::size_t n = ring.size();
    auto at = [&](std::size_t i) -> const IntVector& { return ring[reversed ? n - 1 - i : i]; };
    // The first greatest point along the ring as it is read.
    std::size_t greatest = 0;
    for (std::size_t i = 1; i < n; i++)
        if (sweep_before(at(greatest), at(i))) greatest = i;
    if (first) *first = at(greatest);
    const std::vector<IntVector>& from = points ? *points : ring;
    std::vector<IntVector> out(n);
    if (reversed) {
        for (std::size_t i = 0; i < n; i++) out[i] = from[n - 1 - (greatest + 1 + i) % n];
    } else {
        const auto split = from.begin() + static_cast<std::ptrdiff_t>(greatest + 1);
        std::copy(from.begin(), split, std::copy(split, from.end(), out.begin()));
    }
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

// Polygons in the sweep's order, by their read-out points (a traced polygon has at most one
// hole, so the holes are in order).
void sort_polygons(std::vector<ReadOutPolygon>& polygons) {
    std::sort(polygons.begin(), polygons.end(),
              [](const ReadOutPolygon& x, const ReadOutPolygon& y) { return sweep_before(x.first, y.first); });
}

// A op B of rings that do not cross: apart, or one inside the other.
bool boolean_without_crossings(const std::vector<IntVector>& a, const std::vector<IntVector>& b, int operation,
                               std::vector<ReadOutPolygon>& out) {
    const bool a_in_b = inside_ring(a.front(), b), b_in_a = inside_ring(b.front(), a);
    auto polygon = [&](const std::vector<IntVector>& outer, const std::vector<IntVector>* hole) {
        ReadOutPolygon p;
        p.outer = read_out_ring(outer, false, nullptr, &p.first);
        if (hole) p.holes.push_back(read_out_ring(*hole, true));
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
        if (scratch.traced == scratch.rings.size()) {
            scratch.rings.emplace_back();
            scratch.snapped_rings.emplace_back();
        }
        std::vector<IntVector>& ring = scratch.rings[scratch.traced];
        std::vector<IntVector>& snapped_ring = scratch.snapped_rings[scratch.traced];
        scratch.traced++;
        ring.clear();
        snapped_ring.clear();
        std::size_t c = start;
        do {
            if (visited[c]) return false;
            visited[c] = 1;
            int side;
            bool backwards;
            piece_after(operation, crossings[c].a_enters, side, backwards);
            const std::vector<CutPoint>& r = *cuts[side];
            const std::vector<CutPoint>* snapped = scratch.settled ? &scratch.snapped[side] : nullptr;
            const std::size_t n = r.size();
            std::size_t i = crossings[c].position[side];
            do {
                if (budget-- == 0) return false;
                ring.push_back(r[i].point);
                if (snapped) snapped_ring.push_back((*snapped)[i].point);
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
           Scratch& work, std::vector<ReadOutPolygon>& out) {
    work.traced = 0;
    if (!trace_rings(cuts, crossings, operation == 3 ? 2 : operation, work)) return false;
    if (operation == 3 && !trace_rings(cuts, crossings, reversed_difference, work)) return false;
    // Where the rounded rings stay apart, the read-out's rounding leaves them the rounded points
    // of the cut rings (no two that follow each other along a ring come together).
    auto read = [&](std::size_t k, IntVector* first) {
        return read_out_ring(work.rings[k], false, work.settled ? &work.snapped_rings[k] : nullptr, first);
    };
    if (operation == 0) {
        // One outer ring, and the holes it closes round.
        ReadOutPolygon polygon;
        bool has_outer = false;
        for (std::size_t k = 0; k < work.traced; k++) {
            const Int128 area = doubled_area(work.rings[k]);
            if (area > 0) {
                if (has_outer) return false;
                polygon.outer = read(k, &polygon.first);
                has_outer = true;
            } else if (area < 0) {
                polygon.holes.push_back(read(k, nullptr));
            } else {
                return false;
            }
        }
        // The engine's order of several holes follows how its sweep joined them to the outer
        // ring, which is not traced here.
        if (!has_outer || polygon.holes.size() > 1) return false;
        polygon.normalized = work.settled;
        out.push_back(std::move(polygon));
    } else {
        // Neither an intersection nor a difference of crossing rings has holes, nor has either
        // difference a symmetric difference is read out as.
        for (std::size_t k = 0; k < work.traced; k++) {
            if (doubled_area(work.rings[k]) <= 0) return false;
            ReadOutPolygon polygon;
            polygon.outer = read(k, &polygon.first);
            polygon.normalized = work.settled;
            out.push_back(std::move(polygon));
        }
    }
    sort_polygons(out);
    return true;
}

}  // namespace

bool boolean_of_simple_rings(const std::vector<IntVector>& a_in, const std::vector<IntVector>& b_in, int operation,
                             std::vector<ReadOutPolygon>& out, bool* settled) {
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
    if (!find_crossings(rings, scratch)) return false;
    // Both counter-clockwise; the engine takes the edges as they lie.
    for (int side = 0; side < 2; side++) {
        const std::vector<IntVector>& given = *rings[side];
        if (!scratch.clockwise[side]) continue;
        turned[side].assign(given.rbegin(), given.rend());
        // The crossings' edges counted from the other end.
        const std::size_t n = given.size();
        for (Crossing& c : crossings) c.edge[side] = c.edge[side] + 1 == n ? n - 1 : n - 2 - c.edge[side];
        rings[side] = &turned[side];
    }
    const std::vector<IntVector>& a = *rings[0];
    const std::vector<IntVector>& b = *rings[1];
    std::vector<ReadOutPolygon>& result = scratch.result;
    result.clear();
    if (crossings.empty()) {
        if (!boolean_without_crossings(a, b, operation, result)) return false;
        if (settled) *settled = true;
        out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
        return true;
    }
    cut_ring(a, 0, crossings, cut_a, scratch.order);
    cut_ring(b, 1, crossings, cut_b, scratch.order);
    const std::vector<CutPoint>* cuts[2] = {&cut_a, &cut_b};
    if (!cuts_clear(cuts, crossings, false, scratch) || !classify_crossings(cuts, crossings)) return false;
    // The pieces of a symmetric difference meet at the crossings, each a corner of both, where
    // their edges keep to sectors of their own.
    scratch.settled = settled && snapped_apart(cuts, crossings, scratch);
    if (!trace(cuts, crossings, operation, scratch, result)) return false;
    if (settled) *settled = scratch.settled;
    out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
    return true;
}

}  // namespace zolt
