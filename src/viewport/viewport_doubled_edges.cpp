#include "viewport/viewport_doubled_edges.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace zolt {

namespace {

// Keeps every product below in 128 bits: direction components up to 2^62, coordinates up to 2^61.
constexpr long coordinate_limit = (1L << 61) - 1;

// One edge on its line: the line by its reduced direction (first nonzero component positive)
// and offset, the edge as the interval [t0, t1] of positions along that direction.
struct LineEdge {
    long gx, gy;
    Int128 offset;
    Int128 t0, t1;
    IntVector p0, p1;
    // The edge runs from p1 to p0.
    bool reversed;
};

bool line_less(const LineEdge& a, const LineEdge& b) {
    if (a.gx != b.gx) return a.gx < b.gx;
    if (a.gy != b.gy) return a.gy < b.gy;
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.t0 != b.t0) return a.t0 < b.t0;
    return a.t1 < b.t1;
}

bool same_line(const LineEdge& a, const LineEdge& b) { return a.gx == b.gx && a.gy == b.gy && a.offset == b.offset; }

LineEdge on_line(const IntVector& a, const IntVector& b) {
    // Within the coordinate limit the differences fit in 64 bits.
    long dx = b.x - a.x, dy = b.y - a.y;
    const long g = std::gcd(dx, dy);
    dx /= g;
    dy /= g;
    if (dx < 0 || (dx == 0 && dy < 0)) {
        dx = -dx;
        dy = -dy;
    }
    const Int128 ta = static_cast<Int128>(dx) * a.x + static_cast<Int128>(dy) * a.y,
                 tb = static_cast<Int128>(dx) * b.x + static_cast<Int128>(dy) * b.y;
    LineEdge e{dx, dy, static_cast<Int128>(dx) * a.y - static_cast<Int128>(dy) * a.x, ta, tb, a, b, false};
    if (tb < ta) {
        std::swap(e.t0, e.t1);
        std::swap(e.p0, e.p1);
        e.reversed = true;
    }
    return e;
}

struct Segment {
    IntVector from, to;
};

// The stretches of one line's edges covered an odd number of times, between consecutive ends
// of those edges, each running the way most of its cover runs.
void odd_stretches(std::vector<LineEdge>::const_iterator first, std::vector<LineEdge>::const_iterator last,
                   std::vector<Segment>& out) {
    struct End {
        Int128 t;
        IntVector p;
        long cover, net;
    };
    std::vector<End> ends;
    for (auto e = first; e != last; ++e) {
        const long way = e->reversed ? -1 : 1;
        ends.push_back({e->t0, e->p0, 1, way});
        ends.push_back({e->t1, e->p1, -1, -way});
    }
    std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.t < b.t; });
    long cover = 0, net = 0;
    for (std::size_t i = 0; i < ends.size();) {
        const End at = ends[i];
        for (; i < ends.size() && ends[i].t == at.t; ++i) {
            cover += ends[i].cover;
            net += ends[i].net;
        }
        if (i == ends.size() || cover % 2 == 0) continue;
        const IntVector next = ends[i].p;
        out.push_back(net < 0 ? Segment{next, at.p} : Segment{at.p, next});
    }
}

bool point_less(const IntVector& a, const IntVector& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// The segments' ends, sorted, each once.
std::vector<IntVector> segment_ends(const std::vector<Segment>& segments) {
    std::vector<IntVector> points;
    points.reserve(2 * segments.size());
    for (const Segment& s : segments) {
        points.push_back(s.from);
        points.push_back(s.to);
    }
    std::sort(points.begin(), points.end(), point_less);
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// A point of the rings where only removed stretches ended may lie inside a kept edge that
// passed through it: there the edges met at a point of the rings, which the triangulator takes
// for a touch, and without the point it would read a crossing. Such edges are cut there. A
// search of hostile rings could pair every edge with every point: past a budget of tests the
// remaining edges stay whole (the union then meets what is left).
constexpr std::size_t lost_point_budget = std::size_t{1} << 26;

void cut_at_lost_points(const std::vector<IntVector>& ring_points, std::vector<Segment>& segments) {
    const std::vector<IntVector> kept = segment_ends(segments);
    std::vector<IntVector> lost;
    for (const IntVector& p : ring_points)
        if (!std::binary_search(kept.begin(), kept.end(), p, point_less)) lost.push_back(p);
    if (lost.empty()) return;
    std::sort(lost.begin(), lost.end(), point_less);
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    std::vector<Segment> out;
    out.reserve(segments.size());
    std::vector<IntVector> inner;
    std::size_t tests = 0;
    for (const Segment& s : segments) {
        const IntVector a = s.from, b = s.to;
        const long x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
        const long y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
        const Int128 dx = static_cast<Int128>(b.x) - a.x, dy = static_cast<Int128>(b.y) - a.y;
        inner.clear();
        auto it = std::lower_bound(lost.begin(), lost.end(), x0, [](const IntVector& p, long x) { return p.x < x; });
        for (; it != lost.end() && it->x <= x1 && tests < lost_point_budget; ++it, ++tests) {
            const IntVector q = *it;
            if (q.y < y0 || q.y > y1) continue;
            if (dx * (static_cast<Int128>(q.y) - a.y) - dy * (static_cast<Int128>(q.x) - a.x) == 0) inner.push_back(q);
        }
        if (inner.empty()) {
            out.push_back(s);
            continue;
        }
        // The box test keeps every point between the ends; none is an end, as ends are kept.
        std::sort(inner.begin(), inner.end(), [&](const IntVector& p, const IntVector& q) {
            return (static_cast<Int128>(p.x) - a.x) * dx + (static_cast<Int128>(p.y) - a.y) * dy <
                   (static_cast<Int128>(q.x) - a.x) * dx + (static_cast<Int128>(q.y) - a.y) * dy;
        });
        IntVector from = a;
        for (const IntVector& q : inner) {
            out.push_back({from, q});
            from = q;
        }
        out.push_back({from, b});
    }
    segments = std::move(out);
}

// Every point ends an even number of segments, so a walk from a point along unused segments
// can stop only where it started: each walk closes one loop. At a point the walk prefers a
// segment leaving it, so loops keep the segments' own direction where they can.
bool chain_loops(const std::vector<Segment>& segments, std::vector<std::vector<IntVector>>& loops) {
    const std::vector<IntVector> points = segment_ends(segments);
    auto id_of = [&](const IntVector& p) {
        return static_cast<std::size_t>(std::lower_bound(points.begin(), points.end(), p, point_less) - points.begin());
    };
    std::vector<std::size_t> from(segments.size()), to(segments.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
        from[s] = id_of(segments[s].from);
        to[s] = id_of(segments[s].to);
    }
    std::vector<std::vector<std::size_t>> leaving(points.size()), arriving(points.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
        leaving[from[s]].push_back(s);
        arriving[to[s]].push_back(s);
    }
    std::vector<bool> used(segments.size(), false);
    std::vector<std::size_t> next_leaving(points.size(), 0), next_arriving(points.size(), 0);
    // The first unused segment of a point's list from its cursor on, taken.
    auto first_unused = [&](const std::vector<std::size_t>& list, std::size_t& cursor, std::size_t& found) {
        for (; cursor < list.size(); ++cursor) {
            if (used[list[cursor]]) continue;
            found = list[cursor];
            used[found] = true;
            return true;
        }
        return false;
    };
    auto take = [&](std::size_t at, std::size_t& other) {
        std::size_t s = 0;
        if (first_unused(leaving[at], next_leaving[at], s)) {
            other = to[s];
            return true;
        }
        if (first_unused(arriving[at], next_arriving[at], s)) {
            other = from[s];
            return true;
        }
        return false;
    };
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (used[s]) continue;
        const std::size_t start = from[s];
        std::vector<IntVector> loop{points[start]};
        std::size_t at = start;
        do {
            std::size_t other = 0;
            if (!take(at, other)) return false;
            at = other;
            loop.push_back(points[at]);
        } while (at != start);
        loop.pop_back();
        if (loop.size() >= 3) loops.push_back(std::move(loop));
    }
    return true;
}

}  // namespace

bool cancel_doubled_stretches(const std::vector<const std::vector<IntVector>*>& rings,
                              std::vector<std::vector<IntVector>>& loops) {
    std::size_t count = 0;
    for (const auto* ring : rings) {
        for (const IntVector& p : *ring)
            if (p.x < -coordinate_limit || p.x > coordinate_limit || p.y < -coordinate_limit || p.y > coordinate_limit)
                return false;
        count += ring->size();
    }
    std::vector<LineEdge> sorted;
    sorted.reserve(count);
    for (const auto* ring : rings) {
        const std::size_t n = ring->size();
        for (std::size_t i = 0; i < n; ++i) {
            const IntVector a = (*ring)[i], b = (*ring)[(i + 1) % n];
            if (a.x == b.x && a.y == b.y) continue;
            sorted.push_back(on_line(a, b));
        }
    }
    // Edge order within a line is the order of their starts, so the first edge that starts
    // before the end of one before it overlaps it.
    std::sort(sorted.begin(), sorted.end(), line_less);
    bool overlap = false;
    for (std::size_t i = 1; i < sorted.size() && !overlap; ++i) {
        if (!same_line(sorted[i - 1], sorted[i])) continue;
        std::size_t g = i - 1;
        Int128 reach = sorted[g].t1;
        for (; i < sorted.size() && same_line(sorted[g], sorted[i]); ++i) {
            if (sorted[i].t0 < reach) {
                overlap = true;
                break;
            }
            reach = std::max(reach, sorted[i].t1);
        }
    }
    if (!overlap) return false;

    std::vector<Segment> segments;
    segments.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && same_line(sorted[i], sorted[j])) ++j;
        odd_stretches(sorted.begin() + static_cast<std::ptrdiff_t>(i), sorted.begin() + static_cast<std::ptrdiff_t>(j),
                      segments);
        i = j;
    }
    std::vector<IntVector> ring_points;
    for (const auto* ring : rings) ring_points.insert(ring_points.end(), ring->begin(), ring->end());
    cut_at_lost_points(ring_points, segments);
    std::vector<std::vector<IntVector>> chained;
    if (!chain_loops(segments, chained)) return false;
    loops = std::move(chained);
    return true;
}

}  // namespace zolt
