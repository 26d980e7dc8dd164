#include "core/paths/outline_rings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"

namespace zolt {

namespace {

struct Segment {
    IntVector a, b;
};

// Calls visit(i, j) for every pair of segments whose boxes overlap, sweeping along the axis of
// the larger extent (a path's outline is long and thin, so few segments overlap across it);
// stops and answers true as soon as visit does.
template <class Visit>
bool any_overlapping_pair(const std::vector<Segment>& segments, Visit visit, bool* exhausted = nullptr) {
    if (segments.size() < 2) return false;
    // A few segments are cheaper to pair directly than to sort.
    constexpr std::size_t few = 32;
    if (segments.size() <= few) {
        // The boxes once, then every pair of them.
        long x0[few], x1[few], y0[few], y1[few];
        for (std::size_t k = 0; k < segments.size(); ++k) {
            const IntVector &p = segments[k].a, &q = segments[k].b;
            x0[k] = std::min(p.x, q.x), x1[k] = std::max(p.x, q.x);
            y0[k] = std::min(p.y, q.y), y1[k] = std::max(p.y, q.y);
        }
        for (std::size_t j = 1; j < segments.size(); ++j)
            for (std::size_t i = 0; i < j; ++i) {
                if (x1[i] < x0[j] || x1[j] < x0[i] || y1[i] < y0[j] || y1[j] < y0[i]) continue;
                if (visit(i, j)) return true;
            }
        return false;
    }
    long x0 = segments[0].a.x, x1 = x0, y0 = segments[0].a.y, y1 = y0;
    for (const Segment& s : segments)
        for (const IntVector& p : {s.a, s.b}) {
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        }
    const bool along_x = static_cast<Int128>(x1) - x0 >= static_cast<Int128>(y1) - y0;
    struct Span {
        long lo, hi, across_lo, across_hi;
        std::size_t k;
    };
    std::vector<Span> spans;
    spans.reserve(segments.size());
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const IntVector &p = segments[k].a, &q = segments[k].b;
        const long u0 = along_x ? p.x : p.y, u1 = along_x ? q.x : q.y;
        const long v0 = along_x ? p.y : p.x, v1 = along_x ? q.y : q.x;
        spans.push_back({std::min(u0, u1), std::max(u0, u1), std::min(v0, v1), std::max(v0, v1), k});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    std::vector<const Span*> active;
    // Segments lying along one another by the thousand (a zigzag packed along the sweep) would
    // take quadratic time: past this much work the sweep stops and says so.
    const std::size_t budget = 16 * segments.size() + 4096;
    std::size_t work = 0;
    for (const Span& span : spans) {
        std::size_t kept = 0;
        work += active.size();
        if (work > budget) {
            if (exhausted) *exhausted = true;
            return true;
        }
        for (const Span* other : active) {
            if (other->hi < span.lo) continue;
            active[kept++] = other;
            if (other->across_hi < span.across_lo || span.across_hi < other->across_lo) continue;
            if (visit(other->k, span.k)) return true;
        }
        active.resize(kept);
        active.push_back(&span);
    }
    return false;
}

Int128 dot(const IntVector& a, const IntVector& b, const IntVector& o) {
    return (static_cast<Int128>(a.x) - o.x) * (static_cast<Int128>(b.x) - o.x) +
           (static_cast<Int128>(a.y) - o.y) * (static_cast<Int128>(b.y) - o.y);
}

// n / d to the nearest integer, halves away from zero (d != 0).
Int128 nearest_quotient(Int128 n, Int128 d) {
    if (d < 0) n = -n, d = -d;
    const Int128 twice = 2 * n + (n >= 0 ? d : -d);
    return twice / (2 * d);
}

// The crossing of segments pq and rs (known to cross properly), rounded to the grid g.
IntVector rounded_crossing(const IntVector& p, const IntVector& q, const IntVector& r, const IntVector& s, long g) {
    const Int128 dx = static_cast<Int128>(q.x) - p.x, dy = static_cast<Int128>(q.y) - p.y;
    const Int128 ex = static_cast<Int128>(s.x) - r.x, ey = static_cast<Int128>(s.y) - r.y;
    const Int128 den = dx * ey - dy * ex;
    const Int128 num = (static_cast<Int128>(r.x) - p.x) * ey - (static_cast<Int128>(r.y) - p.y) * ex;
    const IntVector x{static_cast<long>(p.x + nearest_quotient(num * dx, den)),
                      static_cast<long>(p.y + nearest_quotient(num * dy, den))};
    return snap_point(x, g);
}

// A piece of the union's edges: from a to b (a before b in point order) counted `count` times
// from a to b.
struct Piece {
    IntVector a, b;
    int count;
};

bool before(const IntVector& p, const IntVector& q) { return p.x < q.x || (p.x == q.x && p.y < q.y); }

}  // namespace

bool ring_is_simple(const std::vector<IntVector>& ring, bool* decided) {
    if (decided) *decided = true;
    const std::size_t n = ring.size();
    if (n < 3) return false;
    std::vector<Segment> edges(n);
    for (std::size_t k = 0; k < n; ++k) edges[k] = {ring[k], ring[(k + 1) % n]};
    // Neighbours share a point; they meet elsewhere only where the later one turns straight back.
    auto back = [&](std::size_t earlier, std::size_t later) {
        const IntVector &a = ring[earlier], &o = ring[later], &b = ring[(later + 1) % n];
        return cross_sign(o, a, b) == 0 && dot(a, b, o) > 0;
    };
    bool exhausted = false;
    const bool meet = any_overlapping_pair(
        edges,
        [&](std::size_t i, std::size_t j) {
            if ((i + 1) % n == j) return back(i, j);
            if ((j + 1) % n == i) return back(j, i);
            return segments_meet(edges[i].a, edges[i].b, edges[j].a, edges[j].b);
        },
        &exhausted);
    if (exhausted && decided) *decided = false;
    return !meet;
}

bool ring_proven_simple(const std::vector<IntVector>& ring) {
    // Small rings are cheaper to test directly.
    const std::size_t n = ring.size();
    if (n <= 64) return false;
    long x0 = ring[0].x, x1 = x0, y0 = ring[0].y, y1 = y0;
    for (const IntVector& p : ring) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    // Square cells of an edge's mean size, or larger where that would take more than 4 cells
    // an edge to cover the ring's box.
    const Int128 width = static_cast<Int128>(x1) - x0 + 1, height = static_cast<Int128>(y1) - y0 + 1;
    double mean = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const IntVector &p = ring[k], &q = ring[(k + 1) % n];
        mean += std::max(std::fabs(static_cast<double>(q.x) - static_cast<double>(p.x)),
                         std::fabs(static_cast<double>(q.y) - static_cast<double>(p.y)));
    }
    mean /= static_cast<double>(n);
    const double side = std::max(
        {1.0, mean, std::sqrt(static_cast<double>(width) * static_cast<double>(height) / (4.0 * static_cast<double>(n)))});
    // Offsets from the box's corner in 64 bits.
    if (width >= (Int128{1} << 62) || height >= (Int128{1} << 62) || !(side < 4e18)) return false;
    const long cell = static_cast<long>(side);
    const long columns = static_cast<long>((width + cell - 1) / cell), rows = static_cast<long>((height + cell - 1) / cell);
    if (static_cast<Int128>(columns) * rows > static_cast<Int128>(8 * n)) return false;
    const std::size_t nx = static_cast<std::size_t>(columns), ny = static_cast<std::size_t>(rows);
    auto column = [&](long x) { return static_cast<std::size_t>((x - x0) / cell); };
    auto row = [&](long y) { return static_cast<std::size_t>((y - y0) / cell); };
    struct Box {
        std::size_t c0, c1, r0, r1;
    };
    std::vector<Box> boxes(n);
    std::vector<std::uint32_t> start(nx * ny + 1, 0);
    std::size_t entries = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const IntVector &p = ring[k], &q = ring[(k + 1) % n];
        Box& b = boxes[k];
        b = {column(std::min(p.x, q.x)), column(std::max(p.x, q.x)), row(std::min(p.y, q.y)), row(std::max(p.y, q.y))};
        entries += (b.c1 - b.c0 + 1) * (b.r1 - b.r0 + 1);
        // Edges crossing many cells (a few long ones) are left to the sweep.
        if (entries > 8 * n) return false;
        for (std::size_t r = b.r0; r <= b.r1; ++r)
            for (std::size_t c = b.c0; c <= b.c1; ++c) ++start[r * nx + c + 1];
    }
    for (std::size_t c = 0; c < nx * ny; ++c) start[c + 1] += start[c];
    std::vector<std::uint32_t> in_cell(entries), filled(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const Box& b = boxes[k];
        for (std::size_t r = b.r0; r <= b.r1; ++r)
            for (std::size_t c = b.c0; c <= b.c1; ++c) in_cell[filled[r * nx + c]++] = static_cast<std::uint32_t>(k);
    }
    // Every pair of edges whose boxes overlap shares the cell of the overlap's lowest corner,
    // where alone it is tested; the test is ring_is_simple's.
    auto back = [&](std::size_t earlier, std::size_t later) {
        const IntVector &a = ring[earlier], &o = ring[later], &b = ring[(later + 1) % n];
        return cross_sign(o, a, b) == 0 && dot(a, b, o) > 0;
    };
    const std::size_t budget = 16 * n + 4096;
    std::size_t work = 0;
    for (std::size_t c = 0; c < nx * ny; ++c) {
        const std::size_t from = start[c], to = start[c + 1];
        if (to - from < 2) continue;
        work += (to - from) * (to - from - 1) / 2;
        if (work > budget) return false;
        const std::size_t cc = c % nx, cr = c / nx;
        for (std::size_t u = from + 1; u < to; ++u)
            for (std::size_t v = from; v < u; ++v) {
                const std::size_t i = in_cell[v], j = in_cell[u];
                const Box &bi = boxes[i], &bj = boxes[j];
                if (std::max(bi.c0, bj.c0) != cc || std::max(bi.r0, bj.r0) != cr) continue;
                const IntVector &p = ring[i], &q = ring[(i + 1) % n], &r = ring[j], &s = ring[(j + 1) % n];
                if (std::max(p.x, q.x) < std::min(r.x, s.x) || std::max(r.x, s.x) < std::min(p.x, q.x) ||
                    std::max(p.y, q.y) < std::min(r.y, s.y) || std::max(r.y, s.y) < std::min(p.y, q.y))
                    continue;
                bool meet;
                if ((i + 1) % n == j) meet = back(i, j);
                else if ((j + 1) % n == i) meet = back(j, i);
                else meet = segments_meet(p, q, r, s);
                if (meet) return false;
            }
    }
    return true;
}

RingUnion unite_ring(const std::vector<IntVector>& given, std::vector<IntVector>& out) {
    constexpr long reach = 1L << 30;
    const long grid = static_cast<long>(global_config.grid);
    const std::size_t n = given.size();
    if (n < 3 || grid <= 0) return RingUnion::undecided;
    const Int128 area = ring_area_exact(given);
    if (area == 0) return RingUnion::undecided;
    IntVector low = given[0], high = given[0];
    for (const IntVector& p : given) {
        low = {std::min(low.x, p.x), std::min(low.y, p.y)};
        high = {std::max(high.x, p.x), std::max(high.y, p.y)};
    }
    if (static_cast<Int128>(high.x) - low.x > reach || static_cast<Int128>(high.y) - low.y > reach)
        return RingUnion::undecided;
    // Counter-clockwise on the whole, next to the origin on a multiple of the grid.
    const IntVector shift{low.x - low.x % grid, low.y - low.y % grid};
    std::vector<IntVector> ring(n);
    for (std::size_t k = 0; k < n; ++k) ring[k] = given[area > 0 ? k : n - 1 - k] - shift;
    std::vector<Segment> edges(n);
    for (std::size_t k = 0; k < n; ++k) edges[k] = {ring[k], ring[(k + 1) % n]};

    // The crossings, each at its parameter num / den (den > 0) along both edges; anything but
    // clean crossings of edges and neighbours meeting at their shared point (three edges
    // through a point, touching, running along each other) is left to the general road.
    struct Event {
        std::size_t edge;
        Int128 num, den;
        std::size_t crossing;
    };
    struct Crossing {
        IntVector at;
        std::size_t edge[2];
        std::size_t position[2];  // in the events of each edge
    };
    std::vector<Event> events;
    std::vector<Crossing> crossings;
    const bool degenerate = any_overlapping_pair(edges, [&](std::size_t i, std::size_t j) {
        const IntVector &p = edges[i].a, &q = edges[i].b, &r = edges[j].a, &s = edges[j].b;
        if ((i + 1) % n == j || (j + 1) % n == i) {
            const std::size_t earlier = (i + 1) % n == j ? i : j, later = earlier == i ? j : i;
            const IntVector &a = ring[earlier], &o = ring[later], &b = ring[(later + 1) % n];
            return n == 3 || (cross_sign(o, a, b) == 0 && dot(a, b, o) > 0);
        }
        const int d1 = cross_sign(p, q, r), d2 = cross_sign(p, q, s);
        const int d3 = cross_sign(r, s, p), d4 = cross_sign(r, s, q);
        if (d1 * d2 < 0 && d3 * d4 < 0) {
            const Int128 dx = static_cast<Int128>(q.x) - p.x, dy = static_cast<Int128>(q.y) - p.y;
            const Int128 ex = static_cast<Int128>(s.x) - r.x, ey = static_cast<Int128>(s.y) - r.y;
            const Int128 fx = static_cast<Int128>(r.x) - p.x, fy = static_cast<Int128>(r.y) - p.y;
            Int128 den = dx * ey - dy * ex, t = fx * ey - fy * ex, u = fx * dy - fy * dx;
            if (den < 0) den = -den, t = -t, u = -u;
            events.push_back({i, t, den, crossings.size()});
            events.push_back({j, u, den, crossings.size()});
            crossings.push_back({rounded_crossing(p, q, r, s, grid), {i, j}, {0, 0}});
            return false;
        }
        return segments_meet(p, q, r, s);
    });
    if (degenerate || crossings.empty()) return RingUnion::undecided;
    bool tie = false;
    std::sort(events.begin(), events.end(), [&](const Event& a, const Event& b) {
        if (a.edge != b.edge) return a.edge < b.edge;
        const Int128 l = a.num * b.den, r = b.num * a.den;
        tie = tie || (l == r && a.crossing != b.crossing);
        return l < r;
    });
    if (tie) return RingUnion::undecided;
    // Pieces: edge k runs from first[k] to first[k + 1] - 1, one more than its events; piece
    // first[k] + j ends at the j-th event of edge k (or at the edge's end).
    std::vector<std::size_t> first(n + 1, 0), event_of(n + 1, 0);
    for (const Event& e : events) ++event_of[e.edge + 1];
    for (std::size_t k = 0; k < n; ++k) {
        event_of[k + 1] += event_of[k];
        first[k + 1] = event_of[k + 1] + k + 1;
    }
    for (std::size_t k = 0; k < events.size(); ++k) {
        Crossing& c = crossings[events[k].crossing];
        c.position[c.edge[0] == events[k].edge ? 0 : 1] = k - event_of[events[k].edge];
    }
    // The winding on the left of each piece, walking round from the lowest point (whose
    // outside is the ring's outside): passing an edge that runs from the walk's right to its
    // left takes the left side onto that edge's right, one winding less.
    std::size_t start = 0;
    for (std::size_t k = 1; k < n; ++k)
        if (ring[k].y < ring[start].y || (ring[k].y == ring[start].y && ring[k].x < ring[start].x)) start = k;
    const IntVector &u = ring[(start + n - 1) % n], &v = ring[start], &w = ring[(start + 1) % n];
    const int turn = cross_sign(u, v, w);
    long winding = turn > 0 || (turn == 0 && w.x > v.x) ? 1 : 0;
    std::vector<long> left(first[n]);
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t k = (start + step) % n;
        const IntVector d = edges[k].b - edges[k].a;
        for (std::size_t j = first[k]; j < first[k + 1]; ++j) {
            left[j] = winding;
            if (j + 1 == first[k + 1]) break;
            const Crossing& c = crossings[events[event_of[k] + (j - first[k])].crossing];
            const Segment& other = edges[c.edge[0] == k ? c.edge[1] : c.edge[0]];
            const IntVector e = other.b - other.a;
            winding -= cross_sign({0, 0}, d, e);
        }
    }
    // The union's boundary: pieces with the ring's inside on their left and its outside on
    // their right, linked at the crossings (one way on from each; two would pinch the union).
    std::size_t boundary = 0, begin = first[n];
    for (std::size_t j = 0; j < first[n]; ++j)
        if (left[j] == 1) {
            ++boundary;
            if (begin == first[n]) begin = j;
        }
    if (boundary < 3) return RingUnion::not_simple;
    std::vector<IntVector> result;
    std::size_t piece = begin, visited = 0;
    auto edge_of = [&](std::size_t j) {
        return static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), j) - first.begin()) - 1;
    };
    do {
        const std::size_t k = edge_of(piece), j = piece - first[k];
        ++visited;
        std::size_t next;
        if (piece + 1 == first[k + 1]) {
            next = first[(k + 1) % n];
            result.push_back(ring[(k + 1) % n] + shift);
        } else {
            const Crossing& c = crossings[events[event_of[k] + j].crossing];
            const int side = c.edge[0] == k ? 1 : 0;
            const std::size_t straight = piece + 1, across = first[c.edge[side]] + c.position[side] + 1;
            const bool on = left[straight] == 1, off = left[across] == 1;
            if (on && off) return RingUnion::not_simple;
            if (!on && !off) return RingUnion::undecided;
            next = on ? straight : across;
            result.push_back(c.at + shift);
        }
        piece = next;
    } while (piece != begin && visited <= boundary);
    if (piece != begin) return RingUnion::undecided;
    if (visited != boundary) return RingUnion::not_simple;  // another loop: a hole or a part
    remove_duplicate_points(result);
    remove_collinear_points(result);
    if (result.size() < 3 || ring_area_exact(result) <= 0 || !ring_is_simple(result)) return RingUnion::undecided;
    out = std::move(result);
    return RingUnion::simple;
}

RingUnion unite_rings(const std::vector<std::vector<IntVector>>& rings, std::vector<IntVector>& out) {
    // Beyond this many edges (several rings of many pieces) the engine's sweep is left the work.
    constexpr std::size_t most_edges = 400;
    constexpr long reach = 1L << 29;
    const long grid = static_cast<long>(global_config.grid);
    std::size_t total = 0;
    IntVector low{0, 0}, high{0, 0};
    bool first = true;
    for (const auto& ring : rings) {
        total += ring.size();
        for (const IntVector& p : ring) {
            if (first) low = high = p, first = false;
            low = {std::min(low.x, p.x), std::min(low.y, p.y)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y)};
        }
    }
    if (first || total > most_edges || grid <= 0) return RingUnion::undecided;
    if (static_cast<Int128>(high.x) - low.x > reach || static_cast<Int128>(high.y) - low.y > reach)
        return RingUnion::undecided;
    // Work next to the origin, on a multiple of the grid so that rounding to it is unchanged.
    const IntVector shift{low.x - low.x % grid, low.y - low.y % grid};
    std::vector<Segment> edges;
    std::vector<int> counts;
    edges.reserve(total);
    for (const auto& ring : rings) {
        if (ring.size() < 3) continue;
        const Int128 area = ring_area_exact(ring);
        if (area == 0) continue;
        const int count = area > 0 ? 1 : -1;
        for (std::size_t k = 0; k < ring.size(); ++k) {
            const IntVector a = ring[k] - shift, b = ring[(k + 1) % ring.size()] - shift;
            if (a == b) continue;
            edges.push_back({a, b});
            counts.push_back(count);
        }
    }
    if (edges.size() < 3) return RingUnion::undecided;

    // Snap rounding: the edges' crossings are rounded to the grid, and every edge is then bent
    // through the centre of each grid square it passes that holds a point (a corner of a ring
    // or a rounded crossing), so that the bent edges meet only at those centres.
    std::vector<IntVector> hot;
    hot.reserve(2 * edges.size());
    for (const Segment& e : edges) hot.push_back(e.a);
    any_overlapping_pair(edges, [&](std::size_t i, std::size_t j) {
        const IntVector &p = edges[i].a, &q = edges[i].b, &r = edges[j].a, &s = edges[j].b;
        if (cross_sign(p, q, r) * cross_sign(p, q, s) < 0 && cross_sign(r, s, p) * cross_sign(r, s, q) < 0)
            hot.push_back(rounded_crossing(p, q, r, s, grid));
        return false;
    });
    std::sort(hot.begin(), hot.end(), before);
    hot.erase(std::unique(hot.begin(), hot.end()), hot.end());
    std::vector<std::vector<IntVector>> cuts(edges.size());
    for (std::size_t k = 0; k < edges.size(); ++k) {
        // In doubled coordinates the square of a centre c is 2c - g .. 2c + g on both axes; it
        // meets the segment where it meets the segment's box and the segment's line.
        const IntVector &p = edges[k].a, &q = edges[k].b;
        const long x0 = 2 * std::min(p.x, q.x), x1 = 2 * std::max(p.x, q.x);
        const long y0 = 2 * std::min(p.y, q.y), y1 = 2 * std::max(p.y, q.y);
        const IntVector p2{2 * p.x, 2 * p.y}, q2{2 * q.x, 2 * q.y};
        const auto from = std::lower_bound(hot.begin(), hot.end(),
                                           IntVector{(x0 - grid) / 2 - 1, std::numeric_limits<long>::min()}, before);
        for (auto it = from; it != hot.end() && 2 * it->x <= x1 + grid; ++it) {
            const IntVector& c = *it;
            if (c == p || c == q || 2 * c.x < x0 - grid || 2 * c.y < y0 - grid || 2 * c.y > y1 + grid) continue;
            // The line passes the square where the centre lies within the square's reach across
            // it: g/2 (|dx| + |dy|) over the length, here in doubled units.
            const Int128 across = (static_cast<Int128>(q2.x) - p2.x) * (2 * static_cast<Int128>(c.y) - p2.y) -
                                  (static_cast<Int128>(q2.y) - p2.y) * (2 * static_cast<Int128>(c.x) - p2.x);
            const Int128 reach_across = static_cast<Int128>(grid) * (std::abs(q2.x - p2.x) + std::abs(q2.y - p2.y));
            if (across > reach_across || -across > reach_across) continue;
            cuts[k].push_back(c);
        }
    }

    // The edges cut into pieces at those points, equal pieces merged with their counts summed.
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const IntVector &p = edges[k].a, &q = edges[k].b;
        const Int128 length = dot(q, q, p);
        std::vector<std::pair<Int128, IntVector>> along;
        for (const IntVector& x : cuts[k]) {
            const Int128 t = dot(x, q, p);
            // A crossing rounded onto or past an end of the edge cuts nothing off it.
            if (x != p && x != q && t > 0 && t < length) along.emplace_back(t, x);
        }
        std::sort(along.begin(), along.end(), [](const auto& u, const auto& v) {
            return u.first < v.first || (u.first == v.first && before(u.second, v.second));
        });
        IntVector from = p;
        auto add = [&](const IntVector& to) {
            if (to == from) return;
            if (before(from, to)) pieces.push_back({from, to, counts[k]});
            else pieces.push_back({to, from, -counts[k]});
            from = to;
        };
        for (const auto& cut : along) add(cut.second);
        add(q);
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& u, const Piece& v) {
        return before(u.a, v.a) || (u.a == v.a && before(u.b, v.b));
    });
    std::size_t merged = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (merged > 0 && pieces[merged - 1].a == pieces[k].a && pieces[merged - 1].b == pieces[k].b)
            pieces[merged - 1].count += pieces[k].count;
        else
            pieces[merged++] = pieces[k];
    }
    pieces.resize(merged);
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.count == 0; }),
                 pieces.end());

    // Rounded crossings bend the pieces that meet there; where bent pieces cross or touch
    // anywhere but at their ends, what winds around what is left to the engine.
    std::vector<Segment> graph;
    graph.reserve(pieces.size());
    for (const Piece& p : pieces) graph.push_back({p.a, p.b});
    const bool tangled = any_overlapping_pair(graph, [&](std::size_t i, std::size_t j) {
        const IntVector &p = graph[i].a, &q = graph[i].b, &r = graph[j].a, &s = graph[j].b;
        const int shared = (p == r) + (p == s) + (q == r) + (q == s);
        if (shared == 0) return segments_meet(p, q, r, s);
        if (shared == 2) return true;
        // Sharing one end, they meet elsewhere only running along one line.
        const IntVector& o = p == r || p == s ? p : q;
        const IntVector& u = o == p ? q : p;
        const IntVector& v = o == r ? s : r;
        return cross_sign(o, u, v) == 0 && dot(u, v, o) > 0;
    });
    if (tangled) return RingUnion::undecided;

    // Each piece's winding on its two sides: the winding of every other piece at its midpoint
    // (doubled coordinates keep it on integers; no other piece passes there), plus its own
    // count on the side where a ray towards +x crosses it. Within `reach` of the origin the
    // doubled differences and their products fit 64 bits. The midpoints are taken from the
    // lowest up, beside the pieces that span their height (a sweep upwards).
    struct Level {
        long low, high;  // doubled
        std::size_t k;
    };
    std::vector<Level> levels;
    levels.reserve(pieces.size());
    std::vector<std::pair<long, std::size_t>> order;
    order.reserve(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const long ay = 2 * pieces[k].a.y, by = 2 * pieces[k].b.y;
        levels.push_back({std::min(ay, by), std::max(ay, by), k});
        order.emplace_back(pieces[k].a.y + pieces[k].b.y, k);
    }
    std::sort(levels.begin(), levels.end(), [](const Level& u, const Level& v) { return u.low < v.low; });
    std::sort(order.begin(), order.end());
    struct Step {
        IntVector from, to;
    };
    std::vector<Step> boundary;
    std::vector<const Level*> spanning;
    std::size_t entered = 0;
    for (const auto& [my, k] : order) {
        while (entered < levels.size() && levels[entered].low <= my) spanning.push_back(&levels[entered++]);
        std::size_t kept = 0;
        for (const Level* level : spanning)
            if (level->high > my) spanning[kept++] = level;
        spanning.resize(kept);
        const Piece& e = pieces[k];
        const long mx = e.a.x + e.b.x;
        long winding = 0;
        for (const Level* level : spanning) {
            if (level->k == k) continue;
            // low <= my < high: the piece crosses the ray's line, upwards or downwards.
            const Piece& f = pieces[level->k];
            const long ax = 2 * f.a.x, ay = 2 * f.a.y, bx = 2 * f.b.x, by = 2 * f.b.y;
            const long side = (bx - ax) * (my - ay) - (by - ay) * (mx - ax);
            if (ay < by && side > 0) winding += f.count;
            else if (by < ay && side < 0) winding -= f.count;
        }
        // Left of a towards b and right of it.
        long left = winding, right = winding;
        const long dy = e.b.y - e.a.y;
        if (dy > 0) left += e.count;
        else right -= e.count;  // downwards, or along +x (a comes before b) where the ray's side is the left
        if ((left > 0) == (right > 0)) continue;
        boundary.push_back(left > 0 ? Step{e.a, e.b} : Step{e.b, e.a});
    }
    if (boundary.size() < 3) return RingUnion::not_simple;

    // One way on from every point, all steps on one loop.
    std::sort(boundary.begin(), boundary.end(), [](const Step& u, const Step& v) { return before(u.from, v.from); });
    for (std::size_t k = 1; k < boundary.size(); ++k)
        if (boundary[k].from == boundary[k - 1].from) return RingUnion::not_simple;
    auto next = [&](const IntVector& p) {
        const auto it = std::lower_bound(boundary.begin(), boundary.end(), p,
                                         [](const Step& s, const IntVector& q) { return before(s.from, q); });
        return it != boundary.end() && it->from == p ? it : boundary.end();
    };
    std::vector<IntVector> ring;
    ring.reserve(boundary.size());
    IntVector at = boundary.front().from;
    for (std::size_t k = 0; k < boundary.size(); ++k) {
        const auto step = next(at);
        if (step == boundary.end()) return RingUnion::undecided;
        ring.push_back(at + shift);
        at = step->to;
        if (at == boundary.front().from) {
            if (k + 1 != boundary.size()) return RingUnion::not_simple;  // another loop: a hole or a part
            break;
        }
    }
    if (at != boundary.front().from) return RingUnion::undecided;
    remove_collinear_points(ring);
    if (ring.size() < 3 || ring_area_exact(ring) <= 0 || !ring_is_simple(ring)) return RingUnion::undecided;
    out = std::move(ring);
    return RingUnion::simple;
}

}  // namespace zolt
