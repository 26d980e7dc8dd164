// Rings of one polygon that meet: at points, along stretches of line, inside edges; and rings of
// a result that rounding to the grid made cross.
#include "core/geometry/touching_rings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/base/task_pool.h"
#include "core/geometry/box_groups_parallel.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"

namespace zolt {

namespace {

// Most rings pass through every point once: sorting a copy of the points tells.
bool has_repeated_point(const std::vector<IntVector>& ring) {
    std::vector<IntVector> sorted = ring;
    std::sort(sorted.begin(), sorted.end(),
              [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// For each point of the ring, the first index at which the same point occurs; empty when no
// point repeats.
std::vector<std::size_t> first_occurrences(const std::vector<IntVector>& ring) {
    if (!has_repeated_point(ring)) return {};
    const std::size_t n = ring.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const IntVector &p = ring[a], &q = ring[b];
        if (p.x != q.x) return p.x < q.x;
        if (p.y != q.y) return p.y < q.y;
        return a < b;
    });
    std::vector<std::size_t> first(n);
    for (std::size_t k = 0; k < n; k++) {
        const bool same = k > 0 && ring[order[k]] == ring[order[k - 1]];
        first[order[k]] = same ? first[order[k - 1]] : order[k];
    }
    return first;
}

// 1 inside, 0 on the boundary, -1 outside; `scale` multiplies the ring's coordinates (the
// point is given at that scale already).
int ring_side(const IntVector& p, const std::vector<IntVector>& ring, Int128 scale) {
    if (ring.empty()) return -1;
    const Int128 px = p.x, py = p.y;
    int w = 0;
    Int128 ux = scale * ring.back().x, uy = scale * ring.back().y;
    for (const IntVector& v : ring) {
        const Int128 vx = scale * v.x, vy = scale * v.y;
        const Int128 Ux = ux, Uy = uy;
        ux = vx;
        uy = vy;
        if (vy == py) {
            if (vx == px) return 0;
            if (Uy == py) {
                if ((vx > px) == (Ux < px)) return 0;
                continue;
            }
        }
        if ((Uy < py) == (vy < py)) continue;
        const bool upward = Uy < vy;
        const Int128 t = (vx - Ux) * (py - Uy) - (vy - Uy) * (px - Ux);
        if (t == 0) return 0;
        if (t > 0 && upward)
            ++w;
        else if (t < 0 && !upward)
            --w;
    }
    return w != 0 ? 1 : -1;
}

struct RingBox {
    long x0, y0, x1, y1;
    bool holds(const RingBox& o) const { return x0 <= o.x0 && y0 <= o.y0 && o.x1 <= x1 && o.y1 <= y1; }
};

RingBox ring_box(const std::vector<IntVector>& ring) {
    RingBox b{ring[0].x, ring[0].y, ring[0].x, ring[0].y};
    for (const IntVector& p : ring) {
        b.x0 = std::min(b.x0, p.x);
        b.y0 = std::min(b.y0, p.y);
        b.x1 = std::max(b.x1, p.x);
        b.y1 = std::max(b.y1, p.y);
    }
    return b;
}

// Whether the hole lies inside the outer ring: decided by its first vertex off that ring, or,
// when every vertex lies on it (a hole touching at all its corners), by an edge's midpoint.
bool hole_inside(const std::vector<IntVector>& hole, const std::vector<IntVector>& outer) {
    for (const IntVector& p : hole) {
        const int side = ring_side(p, outer, 1);
        if (side != 0) return side > 0;
    }
    for (std::size_t i = 0; i < hole.size(); i++) {
        const IntVector& a = hole[i];
        const IntVector& b = hole[(i + 1) % hole.size()];
        const Int128 mx = static_cast<Int128>(a.x) + b.x, my = static_cast<Int128>(a.y) + b.y;
        // Midpoints at twice the scale; rings this far out take the first vertex's answer.
        if (mx > std::numeric_limits<long>::max() || mx < std::numeric_limits<long>::min() ||
            my > std::numeric_limits<long>::max() || my < std::numeric_limits<long>::min())
            return true;
        const int side = ring_side(IntVector{static_cast<long>(mx), static_cast<long>(my)}, outer, 2);
        if (side != 0) return side > 0;
    }
    return true;
}

}  // namespace

std::vector<std::vector<IntVector>> split_at_touching_points(const std::vector<IntVector>& ring) {
    const std::vector<std::size_t> first = first_occurrences(ring);
    if (first.empty()) return {ring};
    std::vector<std::vector<IntVector>> loops;
    // The walk so far, each point once, and where on it each point (by its first index) sits.
    std::vector<std::size_t> path;
    constexpr std::size_t absent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> on_path(ring.size(), absent);
    auto close_loop = [&](std::size_t from) {
        std::vector<IntVector> loop;
        loop.reserve(path.size() - from);
        for (std::size_t k = from; k < path.size(); k++) loop.push_back(ring[path[k]]);
        if (loop.size() >= 3 && ring_area_exact(loop) != 0) loops.push_back(std::move(loop));
    };
    for (std::size_t i = 0; i < ring.size(); i++) {
        const std::size_t id = first[i];
        if (on_path[id] == absent) {
            on_path[id] = path.size();
            path.push_back(i);
            continue;
        }
        // Back at a point of the walk: what was walked since is a loop of its own.
        const std::size_t from = on_path[id];
        close_loop(from);
        for (std::size_t k = from + 1; k < path.size(); k++) on_path[first[path[k]]] = absent;
        path.resize(from + 1);
    }
    close_loop(0);
    return loops;
}

namespace {

// Outer rings counter-clockwise and holes clockwise, each hole given to the smallest outer ring
// that holds it; outer rings keep their order.
std::vector<RingSet> assign_holes(std::vector<std::vector<IntVector>> outers,
                                  std::vector<std::vector<IntVector>> holes) {
    std::vector<RingSet> out(outers.size());
    std::vector<RingBox> boxes(outers.size());
    std::vector<Int128> areas(outers.size());
    for (std::size_t k = 0; k < outers.size(); k++) {
        if (ring_area_exact(outers[k]) < 0) std::reverse(outers[k].begin(), outers[k].end());
        boxes[k] = ring_box(outers[k]);
        areas[k] = ring_area_exact(outers[k]);
        out[k].outer = std::move(outers[k]);
    }
    for (auto& hole : holes) {
        if (ring_area_exact(hole) > 0) std::reverse(hole.begin(), hole.end());
        std::size_t holder = 0;
        if (out.size() > 1) {
            const RingBox b = ring_box(hole);
            std::size_t best = out.size();
            for (std::size_t k = 0; k < out.size(); k++) {
                if (!boxes[k].holds(b) || (best < out.size() && areas[k] >= areas[best])) continue;
                if (hole_inside(hole, out[k].outer)) best = k;
            }
            // A hole no outer ring holds (rounding of the library's points) stays with the first.
            holder = best < out.size() ? best : 0;
        }
        if (!out.empty()) out[holder].holes.push_back(std::move(hole));
    }
    return out;
}

// Each ring cut on its own at the points it passes twice: loops turning as the outer ring are
// outer rings, the others holes. Outer rings split off holes (islands touching their hole) come
// first, then those of the outer ring.
std::vector<RingSet> split_each_ring(const std::vector<IntVector>& outer,
                                     const std::vector<std::vector<IntVector>>& holes) {
    // The outer ring, loops and all, turns the way the library turns outer rings.
    const bool positive = ring_area_exact(outer) >= 0;
    std::vector<std::vector<IntVector>> islands, outers, hole_loops;
    for (auto& loop : split_at_touching_points(outer))
        ((ring_area_exact(loop) > 0) == positive ? outers : hole_loops).push_back(std::move(loop));
    for (const auto& hole : holes)
        for (auto& loop : split_at_touching_points(hole))
            ((ring_area_exact(loop) > 0) == positive ? islands : hole_loops).push_back(std::move(loop));
    for (auto& loop : outers) islands.push_back(std::move(loop));
    return assign_holes(std::move(islands), std::move(hole_loops));
}

bool point_before(const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

// ---- rings that meet
//
// The engines' rings bound the region on one side, but they may meet: at a point two rings (or
// one ring twice) pass through, or along a stretch of line where two edges run opposite ways (a
// bridge or a slit of zero width, a hole lying along its ring). The region's own boundary is
// what is left once opposite stretches cancel, linked at every point so that each corner of the
// region closes on itself: arriving at a point, the boundary leaves along the first edge
// clockwise from the one it came by. Parts that meet at a point then come apart, and a hole
// touching its ring at two points cuts the polygon in two, as the region is.
//
// Differences of the engines' points stay far within 2^62, so their cross products fit 128 bits.

struct DirectedEdge {
    IntVector from, to;
    // Where the edge came from: 0 the outer ring, k + 1 hole k.
    std::size_t ring;
};

std::uint64_t binary_gcd(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    const int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    while (b != 0) {
        b >>= __builtin_ctzll(b);
        if (a > b) std::swap(a, b);
        b -= a;
    }
    return a << shift;
}

// The primitive direction of the line through a and b (a != b), made to point right (or up);
// whether b lies that way from a.
bool line_direction(const IntVector& a, const IntVector& b, Int128& ux, Int128& uy) {
    const Int128 dx = static_cast<Int128>(b.x) - a.x, dy = static_cast<Int128>(b.y) - a.y;
    const std::uint64_t mx = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
    const std::uint64_t my = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
    const std::uint64_t g = my == 0 ? mx : mx == 0 ? my : binary_gcd(mx, my);
    ux = static_cast<Int128>(mx / g);
    uy = static_cast<Int128>(my / g);
    if (dx != 0 && (dx < 0) != (dy < 0)) uy = -uy;
    return dx > 0 || (dx == 0 && dy > 0);
}

// An edge's line: primitive direction made to point right (or up) and its place across it;
// then its span along the line and whether it runs that way.
struct LineSpan {
    long ux, uy;
    Int128 across, lo, hi;
    bool forward;
    std::size_t edge;
};

LineSpan line_span(const DirectedEdge& e, std::size_t index) {
    Int128 ux = 0, uy = 0;
    const bool forward = line_direction(e.from, e.to, ux, uy);
    const Int128 ta = ux * e.from.x + uy * e.from.y, tb = ux * e.to.x + uy * e.to.y;
    return {static_cast<long>(ux), static_cast<long>(uy), ux * e.from.y - uy * e.from.x,
            std::min(ta, tb), std::max(ta, tb), forward, index};
}

bool same_line(const LineSpan& a, const LineSpan& b) { return a.ux == b.ux && a.uy == b.uy && a.across == b.across; }

std::vector<LineSpan> sorted_spans(const std::vector<DirectedEdge>& edges) {
    std::vector<LineSpan> spans;
    spans.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); i++) spans.push_back(line_span(edges[i], i));
    std::sort(spans.begin(), spans.end(), [](const LineSpan& a, const LineSpan& b) {
        if (a.ux != b.ux) return a.ux < b.ux;
        if (a.uy != b.uy) return a.uy < b.uy;
        if (a.across != b.across) return a.across < b.across;
        return a.lo < b.lo;
    });
    return spans;
}

// Along each line where edges overlap, each stretch between consecutive ends keeps the net
// count of its edges' directions: opposite edges cancel, and what is left runs the net way.
std::vector<DirectedEdge> cancel_opposite_stretches(const std::vector<DirectedEdge>& edges) {
    const std::vector<LineSpan> spans = sorted_spans(edges);
    std::vector<DirectedEdge> out;
    out.reserve(edges.size());
    for (std::size_t k = 0; k < spans.size();) {
        std::size_t end = k + 1;
        Int128 reach = spans[k].hi;
        bool overlap = false;
        while (end < spans.size() && same_line(spans[end], spans[k])) {
            overlap = overlap || spans[end].lo < reach;
            reach = std::max(reach, spans[end].hi);
            end++;
        }
        if (!overlap) {
            for (std::size_t i = k; i < end; i++) out.push_back(edges[spans[i].edge]);
            k = end;
            continue;
        }
        // Ends along the line with their points, and each edge's +1 / -1 from its low end on.
        std::vector<std::pair<Int128, int>> events;
        std::vector<std::pair<Int128, IntVector>> ends;
        std::size_t ring = edges[spans[k].edge].ring;
        for (std::size_t i = k; i < end; i++) {
            const LineSpan& s = spans[i];
            const DirectedEdge& e = edges[s.edge];
            ring = std::min(ring, e.ring);
            const int sign = s.forward ? 1 : -1;
            events.emplace_back(s.lo, sign);
            events.emplace_back(s.hi, -sign);
            const bool from_low = s.forward;
            ends.emplace_back(s.lo, from_low ? e.from : e.to);
            ends.emplace_back(s.hi, from_low ? e.to : e.from);
        }
        std::sort(events.begin(), events.end());
        std::sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ends.erase(std::unique(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                   ends.end());
        int net = 0;
        std::size_t ev = 0;
        for (std::size_t j = 0; j + 1 < ends.size(); j++) {
            while (ev < events.size() && events[ev].first <= ends[j].first) net += events[ev++].second;
            const IntVector& a = ends[j].second;
            const IntVector& b = ends[j + 1].second;
            for (int c = 0; c < (net < 0 ? -net : net); c++)
                out.push_back(net > 0 ? DirectedEdge{a, b, ring} : DirectedEdge{b, a, ring});
        }
        k = end;
    }
    return out;
}

// Which of `a`, `b` (directions leaving a point) comes first turning clockwise from `r`;
// directions along `r` itself come last.
bool first_clockwise(const IntVector& r, const IntVector& a, const IntVector& b) {
    auto half = [&r](const IntVector& d) {
        const Int128 c = cross_product_exact(r, d);
        if (c < 0) return 0;
        if (c > 0) return 1;
        const Int128 dot = static_cast<Int128>(r.x) * d.x + static_cast<Int128>(r.y) * d.y;
        return dot < 0 ? 1 : 2;
    };
    const int ha = half(a), hb = half(b);
    if (ha != hb) return ha < hb;
    return cross_product_exact(a, b) < 0;
}

// The region's boundary as closed walks, in the order of the edges they start from (those of
// holes first); empty when the edges do not link into one (an input whose rings do not bound a
// region consistently).
bool link_walks(std::vector<DirectedEdge>& edges, std::vector<std::vector<IntVector>>& walks) {
    const std::size_t n = edges.size();
    std::vector<std::size_t> by_start(n);
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::sort(by_start.begin(), by_start.end(),
              [&](std::size_t a, std::size_t b) { return point_before(edges[a].from, edges[b].from); });
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> next(n, none);
    std::vector<char> taken(n, 0);
    for (std::size_t i = 0; i < n; i++) {
        const DirectedEdge& e = edges[i];
        auto first = std::lower_bound(by_start.begin(), by_start.end(), e.to, [&](std::size_t k, const IntVector& p) {
            return point_before(edges[k].from, p);
        });
        auto last = first;
        while (last != by_start.end() && edges[*last].from == e.to) ++last;
        if (first == last) return false;
        const IntVector back{e.from.x - e.to.x, e.from.y - e.to.y};
        std::size_t best = *first;
        for (auto it = first + 1; it != last; ++it) {
            const IntVector d{edges[*it].to.x - e.to.x, edges[*it].to.y - e.to.y};
            const IntVector db{edges[best].to.x - e.to.x, edges[best].to.y - e.to.y};
            if (first_clockwise(back, d, db)) best = *it;
        }
        if (taken[best]) return false;
        taken[best] = 1;
        next[i] = best;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (edges[a].ring != 0) > (edges[b].ring != 0);
    });
    std::vector<char> used(n, 0);
    for (std::size_t start : order) {
        if (used[start]) continue;
        std::vector<IntVector> walk;
        for (std::size_t k = start; !used[k]; k = next[k]) {
            used[k] = 1;
            walk.push_back(edges[k].from);
        }
        walks.push_back(std::move(walk));
    }
    return true;
}

// ---- whether rings meet at all
//
// Nearly every result's rings meet nowhere, and a check on every polygon of every result must
// cost little beside the engine: small polygons compare their edges pair by pair, large ones
// hash their points and lines, and only lines that hold two edges are looked at closely.

bool collinear_overlap(const IntVector& a, const IntVector& b, const IntVector& c, const IntVector& d) {
    const IntVector u{b.x - a.x, b.y - a.y};
    if (cross_product_exact(u, IntVector{c.x - a.x, c.y - a.y}) != 0 ||
        cross_product_exact(u, IntVector{d.x - a.x, d.y - a.y}) != 0)
        return false;
    auto along = [&](const IntVector& p) {
        return static_cast<Int128>(u.x) * (p.x - a.x) + static_cast<Int128>(u.y) * (p.y - a.y);
    };
    const Int128 tc = along(c), td = along(d), length = along(b);
    return std::max<Int128>(std::min(tc, td), 0) < std::min(std::max(tc, td), length);
}

// At most `small_rings` points in all.
constexpr std::size_t small_rings = 16;

struct Meeting {
    bool point = false;    // a point repeats, in one ring or in two
    bool stretch = false;  // two edges share a stretch of line
};

Meeting small_rings_meet(const std::vector<IntVector>& outer, const std::vector<std::vector<IntVector>>& holes) {
    std::array<std::pair<IntVector, IntVector>, small_rings> edges;
    std::size_t count = 0;
    auto add = [&](const std::vector<IntVector>& ring) {
        for (std::size_t k = 0; k < ring.size(); k++) {
            const IntVector& a = ring[k];
            const IntVector& b = ring[(k + 1) % ring.size()];
            if (a != b) edges[count++] = {a, b};
        }
    };
    add(outer);
    for (const auto& h : holes) add(h);
    Meeting m;
    for (std::size_t i = 0; i < count; i++) {
        const IntVector& a = edges[i].first;
        const IntVector& b = edges[i].second;
        const long x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x), y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
        for (std::size_t j = i + 1; j < count; j++) {
            const IntVector& c = edges[j].first;
            const IntVector& d = edges[j].second;
            m.point = m.point || a == c;
            // Edges sharing a stretch share their boxes' overlap first.
            if (std::max(c.x, d.x) < x0 || std::min(c.x, d.x) > x1 || std::max(c.y, d.y) < y0 || std::min(c.y, d.y) > y1)
                continue;
            m.stretch = m.stretch || collinear_overlap(a, b, c, d);
        }
    }
    return m;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A hash of the line an edge lies on (0 never comes out, so it can mark an empty slot).
std::uint64_t line_hash(const IntVector& a, const IntVector& b) {
    Int128 ux = 0, uy = 0;
    line_direction(a, b, ux, uy);
    const Int128 across = ux * a.y - uy * a.x;
    const std::uint64_t h = mix(static_cast<std::uint64_t>(ux) * 0x9e3779b97f4a7c15ULL ^
                                mix(static_cast<std::uint64_t>(uy) ^ mix(static_cast<std::uint64_t>(across) ^
                                                                         mix(static_cast<std::uint64_t>(across >> 64)))));
    return h | 1;
}

// An edge on a line that may hold another edge: the line's hash and the edge's ends, the lower
// first (along a line, points come in the order of x, then y).
struct EdgeOnLine {
    std::uint64_t line;
    IntVector lo, hi;
};

// The hashes (never 0) met before, in one pass over an open-addressed table; the slot of a hash
// a few ahead is fetched early, as the table is far larger than the cache.
void repeated_hashes(const std::vector<std::uint64_t>& keys, std::size_t capacity, bool first_only,
                     std::vector<std::uint64_t>& repeated) {
    std::vector<std::uint64_t> table(capacity, 0);
    const std::size_t mask = capacity - 1;
    constexpr std::size_t ahead = 8;
    for (std::size_t i = 0; i < keys.size(); i++) {
        if (i + ahead < keys.size()) __builtin_prefetch(&table[(keys[i + ahead] >> 1) & mask]);
        const std::uint64_t key = keys[i];
        std::size_t slot = (key >> 1) & mask;
        while (table[slot] != 0 && table[slot] != key) slot = (slot + 1) & mask;
        if (table[slot] != key) {
            table[slot] = key;
            continue;
        }
        repeated.push_back(key);
        if (first_only) return;
    }
}

Meeting large_rings_meet(const std::vector<const std::vector<IntVector>*>& rings, std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity <<= 1;
    Meeting m;
    std::vector<std::uint64_t> points, lines, repeated;
    points.reserve(n);
    lines.reserve(n);
    for (const auto* ring : rings)
        for (std::size_t k = 0; k < ring->size(); k++) {
            const IntVector& a = (*ring)[k];
            const IntVector& b = (*ring)[(k + 1) % ring->size()];
            points.push_back(mix(mix(static_cast<std::uint64_t>(a.x)) ^ static_cast<std::uint64_t>(a.y)) | 1);
            if (a != b) lines.push_back(line_hash(a, b));
        }
    // Two points that only share a hash send the polygon the slow way, which finds nothing and
    // gives it back as it was.
    repeated_hashes(points, capacity, true, repeated);
    m.point = !repeated.empty();
    repeated.clear();
    // Lines (by their hash) that hold two edges or more.
    repeated_hashes(lines, capacity, false, repeated);
    if (repeated.empty()) return m;
    std::sort(repeated.begin(), repeated.end());
    repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
    std::vector<EdgeOnLine> on_lines;
    std::size_t e = 0;
    for (const auto* ring : rings)
        for (std::size_t k = 0; k < ring->size(); k++) {
            const IntVector& a = (*ring)[k];
            const IntVector& b = (*ring)[(k + 1) % ring->size()];
            if (a == b) continue;
            const std::uint64_t key = lines[e++];
            if (!std::binary_search(repeated.begin(), repeated.end(), key)) continue;
            const bool forward = point_before(a, b);
            on_lines.push_back({key, forward ? a : b, forward ? b : a});
        }
    std::sort(on_lines.begin(), on_lines.end(), [](const EdgeOnLine& a, const EdgeOnLine& b) {
        return a.line != b.line ? a.line < b.line : point_before(a.lo, b.lo);
    });
    // Along each line, an edge starting before the farthest end so far overlaps the edge that
    // reaches there; the exact test rules out two lines that share a hash.
    std::size_t reach = 0;
    for (std::size_t k = 1; k < on_lines.size() && !m.stretch; k++) {
        const EdgeOnLine& e = on_lines[k];
        if (e.line != on_lines[k - 1].line) {
            reach = k;
            continue;
        }
        const EdgeOnLine& r = on_lines[reach];
        if (point_before(e.lo, r.hi) && collinear_overlap(r.lo, r.hi, e.lo, e.hi)) m.stretch = true;
        if (point_before(r.hi, e.hi)) reach = k;
    }
    return m;
}

// Whether any point of the rings repeats, and whether two of their edges share a stretch of line.
Meeting rings_meet(const std::vector<IntVector>& outer, const std::vector<std::vector<IntVector>>& holes) {
    std::size_t n = outer.size();
    for (const auto& h : holes) n += h.size();
    if (n <= small_rings) return small_rings_meet(outer, holes);
    std::vector<const std::vector<IntVector>*> rings{&outer};
    for (const auto& h : holes) rings.push_back(&h);
    return large_rings_meet(rings, n);
}

// How the rings of one polygon touch at points. Rings that touch in a cycle (a hole meeting its
// outer ring at two points, or holes meeting each other round a part) cut its interior apart;
// touching in a tree keeps it whole, and such rings are the valid polygon they are. `self`: a
// ring passes a point twice.
struct Touching {
    bool self = false, cycle = false;
};

Touching touching_of(const std::vector<IntVector>& outer, const std::vector<std::vector<IntVector>>& holes) {
    std::vector<std::pair<IntVector, std::size_t>> at;
    auto add = [&](const std::vector<IntVector>& ring, std::size_t index) {
        for (const IntVector& p : ring) at.emplace_back(p, index);
    };
    add(outer, 0);
    for (std::size_t h = 0; h < holes.size(); h++) add(holes[h], h + 1);
    std::sort(at.begin(), at.end(), [](const auto& a, const auto& b) {
        return point_before(a.first, b.first) || (a.first == b.first && a.second < b.second);
    });
    std::vector<std::size_t> parent(holes.size() + 1);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    auto root = [&parent](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    Touching t;
    for (std::size_t k = 1; k < at.size() && !t.cycle; k++) {
        if (at[k].first != at[k - 1].first) continue;
        if (at[k].second == at[k - 1].second) {
            t.self = true;
            continue;
        }
        const std::size_t a = root(at[k - 1].second), b = root(at[k].second);
        if (a == b)
            t.cycle = true;
        else
            parent[a] = b;
    }
    return t;
}

bool interior_cut_apart(const RingSet& set) {
    const Touching t = touching_of(set.outer, set.holes);
    return t.self || t.cycle;
}

// Drops the points a ring passes straight through that are (`listed`) or are not among the
// sorted points.
void drop_straight_points(std::vector<IntVector>& ring, const std::vector<IntVector>& points, bool listed) {
    const std::size_t n = ring.size();
    if (n < 4) return;
    auto straight = [&](std::size_t i) {
        const IntVector& a = ring[(i + n - 1) % n];
        const IntVector& b = ring[i];
        const IntVector& c = ring[(i + 1) % n];
        if (!points_collinear(a, b, c)) return false;
        const Int128 dot = (static_cast<Int128>(b.x) - a.x) * (static_cast<Int128>(c.x) - b.x) +
                           (static_cast<Int128>(b.y) - a.y) * (static_cast<Int128>(c.y) - b.y);
        return dot > 0 && std::binary_search(points.begin(), points.end(), b, point_before) == listed;
    };
    std::vector<IntVector> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; i++)
        if (!straight(i)) kept.push_back(ring[i]);
    if (kept.size() >= 3) ring = std::move(kept);
}

// Whether a point of a small set of rings lies inside one of their edges, pair by pair.
bool small_rings_touch_edges(const std::vector<std::vector<IntVector>*>& rings) {
    for (const auto* edge_ring : rings)
        for (std::size_t k = 0; k < edge_ring->size(); k++) {
            const IntVector& a = (*edge_ring)[k];
            const IntVector& b = (*edge_ring)[(k + 1) % edge_ring->size()];
            const long x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x), y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
            for (const auto* ring : rings)
                for (const IntVector& p : *ring)
                    if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1 && p != a && p != b && points_collinear(a, p, b))
                        return true;
        }
    return false;
}

// Points of the rings that lie inside an edge (not at its ends), sorted; the edges get them as
// vertices. Points are found by buckets of x, then tested exactly; a search that would look at
// more than a few times as many points as the rings have stops there, keeping what it found,
// so that rings of any size cost time in proportion.
std::vector<IntVector> add_points_on_edges(std::vector<IntVector>& outer, std::vector<std::vector<IntVector>>& holes) {
    std::size_t n = outer.size();
    for (const auto& h : holes) n += h.size();
    std::vector<std::vector<IntVector>*> rings{&outer};
    for (auto& h : holes) rings.push_back(&h);
    if (n <= small_rings && !small_rings_touch_edges(rings)) return {};
    // Any corner may lie inside another edge: one turning against the ring from the region's
    // side of it (a hole meeting its ring there), one turning with it from the other side (two
    // parts of the region meeting at the point, a hole of no ring of its own between them).
    // Only a point where the ring runs straight on needs no search: the edge it lies in would
    // run along its own edges, a stretch that the relinking takes apart by itself.
    std::vector<IntVector> points;
    for (const auto* ring : rings) {
        const std::size_t m = ring->size();
        for (std::size_t k = 0; k < m; k++) {
            const IntVector& a = (*ring)[(k + m - 1) % m];
            const IntVector& b = (*ring)[k];
            const IntVector& c = (*ring)[(k + 1) % m];
            if (!points_collinear(a, b, c)) points.push_back(b);
        }
    }
    if (points.empty()) return {};
    // The corners in buckets of x, as many buckets as corners.
    long xmin = points.front().x, xmax = xmin;
    for (const IntVector& p : points) {
        xmin = std::min(xmin, p.x);
        xmax = std::max(xmax, p.x);
    }
    const std::size_t count = points.size();
    const std::uint64_t width = (static_cast<std::uint64_t>(xmax) - static_cast<std::uint64_t>(xmin)) / count + 1;
    auto bucket = [&](long x) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(xmin)) / width);
    };
    const std::size_t buckets = bucket(xmax) + 1;
    std::vector<std::size_t> first(buckets + 1, 0);
    for (const IntVector& p : points) first[bucket(p.x) + 1]++;
    for (std::size_t b = 0; b < buckets; b++) first[b + 1] += first[b];
    {
        std::vector<IntVector> sorted(count);
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (const IntVector& p : points) sorted[fill[bucket(p.x)]++] = p;
        points = std::move(sorted);
    }
    std::vector<IntVector> added;
    std::size_t budget = 16 * n + 64;
    for (auto* ring : rings) {
        std::vector<IntVector> grown;
        bool changed = false;
        for (std::size_t k = 0; k < ring->size(); k++) {
            const IntVector& a = (*ring)[k];
            const IntVector& b = (*ring)[(k + 1) % ring->size()];
            std::vector<std::pair<Int128, IntVector>> inside;
            const long x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x), y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
            if (a != b && x1 >= xmin && x0 <= xmax && budget > 0) {
                const std::size_t end = first[bucket(std::min(x1, xmax)) + 1];
                for (std::size_t i = first[bucket(std::max(x0, xmin))]; i < end && budget > 0; i++, budget--) {
                    const IntVector& p = points[i];
                    if (p.x < x0 || p.x > x1 || p.y < y0 || p.y > y1 || p == a || p == b || !points_collinear(a, p, b))
                        continue;
                    const Int128 along = (static_cast<Int128>(p.x) - a.x) * (static_cast<Int128>(b.x) - a.x) +
                                         (static_cast<Int128>(p.y) - a.y) * (static_cast<Int128>(b.y) - a.y);
                    inside.emplace_back(along, p);
                }
            }
            if (!changed && inside.empty()) continue;
            if (!changed) {
                grown.assign(ring->begin(), ring->begin() + static_cast<std::ptrdiff_t>(k));
                changed = true;
            }
            grown.push_back(a);
            std::sort(inside.begin(), inside.end(), [](const auto& u, const auto& v) { return u.first < v.first; });
            inside.erase(std::unique(inside.begin(), inside.end(), [](const auto& u, const auto& v) { return u.first == v.first; }),
                         inside.end());
            for (const auto& [along, p] : inside) {
                grown.push_back(p);
                added.push_back(p);
            }
        }
        if (changed) *ring = std::move(grown);
    }
    std::sort(added.begin(), added.end(), point_before);
    added.erase(std::unique(added.begin(), added.end()), added.end());
    return added;
}

// A ring without area (a hole the grid shrank to a point or a line) bounds nothing: the holes
// without area go, and an outer ring without area leaves no polygon. False for the latter.
bool drop_rings_without_area(const std::vector<IntVector>& outer, std::vector<std::vector<IntVector>>& holes) {
    if (outer.size() < 3 || ring_area_exact(outer) == 0) return false;
    holes.erase(std::remove_if(holes.begin(), holes.end(),
                               [](const std::vector<IntVector>& h) { return h.size() < 3 || ring_area_exact(h) == 0; }),
                holes.end());
    return true;
}

}  // namespace

std::vector<RingSet> separate_touching_rings(std::vector<IntVector> outer, std::vector<std::vector<IntVector>> holes) {
    if (!drop_rings_without_area(outer, holes)) return {};
    const Meeting meeting = rings_meet(outer, holes);
    if (!meeting.point && !meeting.stretch) {
        std::vector<RingSet> out;
        out.push_back({std::move(outer), std::move(holes)});
        return out;
    }
    // Where rings only touch at points, each ring cut at its own points keeps the rings as the
    // library gave them, unless they touch round a part of the polygon.
    if (!meeting.stretch) {
        const Touching t = touching_of(outer, holes);
        if (!t.self && !t.cycle) {
            std::vector<RingSet> out;
            out.push_back({std::move(outer), std::move(holes)});
            return out;
        }
        if (!t.cycle) {
            std::vector<RingSet> split = split_each_ring(outer, holes);
            if (std::none_of(split.begin(), split.end(), interior_cut_apart)) return split;
        }
    }
    // Edges with the region on their left: the library's outer rings may turn either way, its
    // holes turn against them.
    const bool flip = ring_area_exact(outer) < 0;
    std::vector<DirectedEdge> edges;
    std::vector<IntVector> points = outer;
    for (const auto& h : holes) points.insert(points.end(), h.begin(), h.end());
    edges.reserve(points.size());
    std::sort(points.begin(), points.end(), point_before);
    auto add = [&](const std::vector<IntVector>& ring, std::size_t index) {
        for (std::size_t k = 0; k < ring.size(); k++) {
            const IntVector& a = ring[k];
            const IntVector& b = ring[(k + 1) % ring.size()];
            if (a == b) continue;
            edges.push_back(flip ? DirectedEdge{b, a, index} : DirectedEdge{a, b, index});
        }
    };
    add(outer, 0);
    for (std::size_t h = 0; h < holes.size(); h++) add(holes[h], h + 1);
    std::vector<DirectedEdge> boundary = cancel_opposite_stretches(edges);
    std::vector<std::vector<IntVector>> walks;
    if (!link_walks(boundary, walks)) return split_each_ring(outer, holes);
    std::vector<std::vector<IntVector>> outers, hole_loops;
    for (const auto& walk : walks)
        for (auto& loop : split_at_touching_points(walk)) {
            drop_straight_points(loop, points, false);
            const Int128 area = ring_area_exact(loop);
            if (area != 0) (area > 0 ? outers : hole_loops).push_back(std::move(loop));
        }
    return assign_holes(std::move(outers), std::move(hole_loops));
}

std::vector<RingSet> separate_rings_touching_edges(std::vector<IntVector> outer,
                                                   std::vector<std::vector<IntVector>> holes) {
    if (!drop_rings_without_area(outer, holes)) return {};
    const std::vector<IntVector> added = add_points_on_edges(outer, holes);
    std::vector<RingSet> out = separate_touching_rings(std::move(outer), std::move(holes));
    if (added.empty()) return out;
    // Where the rings stay as they were, so do their edges.
    for (RingSet& set : out) {
        drop_straight_points(set.outer, added, true);
        for (auto& h : set.holes) drop_straight_points(h, added, true);
    }
    return out;
}

// ---- crossings made by rounding to the grid

namespace {

struct SnapEdge {
    IntVector a, b;
    std::uint32_t ring, index;
    long x0() const { return std::min(a.x, b.x); }
    long y0() const { return std::min(a.y, b.y); }
    long x1() const { return std::max(a.x, b.x); }
    long y1() const { return std::max(a.y, b.y); }
};

int sign_of(Int128 v) { return (v > 0) - (v < 0); }

// Side of c seen along a -> b: 1 left, -1 right, 0 on the line.
int side(const IntVector& a, const IntVector& b, const IntVector& c) { return sign_of(cross_product_exact(b, c, a)); }

// c strictly between a and b, on the line through them.
bool strictly_inside(const IntVector& a, const IntVector& b, const IntVector& c) {
    if (side(a, b, c) != 0 || c == a || c == b) return false;
    const Int128 dot = (static_cast<Int128>(c.x) - a.x) * (static_cast<Int128>(b.x) - a.x) +
                       (static_cast<Int128>(c.y) - a.y) * (static_cast<Int128>(b.y) - a.y);
    const Int128 length = (static_cast<Int128>(b.x) - a.x) * (static_cast<Int128>(b.x) - a.x) +
                          (static_cast<Int128>(b.y) - a.y) * (static_cast<Int128>(b.y) - a.y);
    return dot > 0 && dot < length;
}

struct Insertion {
    std::size_t ring, index;
    IntVector point;
};

// What the pair of edges needs: points to insert (a crossing rounded to the grid, or a point
// of one lying inside the other where its ring crosses), and whether they meet wrongly at all.
// The point before an edge's start on its ring: whether the ring passes from one side of another
// edge to the other at that start depends on it and the edge's end.
const IntVector& point_before(const SnapEdge& e, const std::vector<std::vector<IntVector>*>& rings) {
    const std::vector<IntVector>& ring = *rings[e.ring];
    return ring[e.index == 0 ? ring.size() - 1 : e.index - 1];
}

bool examine_pair(const SnapEdge& e, const SnapEdge& f, const std::vector<std::vector<IntVector>*>& rings, long grid,
                  std::vector<Insertion>& insert) {
    if (e.ring == f.ring && (e.index + 1 == f.index || f.index + 1 == e.index)) {
        // Neighbours on one ring share a point; they meet wrongly only by folding back along
        // each other, which the touching rules take apart.
        return false;
    }
    const int s1 = side(e.a, e.b, f.a), s2 = side(e.a, e.b, f.b);
    const int s3 = side(f.a, f.b, e.a), s4 = side(f.a, f.b, e.b);
    if (s1 * s2 < 0 && s3 * s4 < 0) {
        const long double ex = static_cast<long double>(e.b.x) - e.a.x, ey = static_cast<long double>(e.b.y) - e.a.y;
        const long double fx = static_cast<long double>(f.b.x) - f.a.x, fy = static_cast<long double>(f.b.y) - f.a.y;
        const long double t = static_cast<long double>(cross_product_exact(
                                  IntVector{f.a.x - e.a.x, f.a.y - e.a.y}, IntVector{f.b.x - f.a.x, f.b.y - f.a.y})) /
                              (ex * fy - ey * fx);
        const IntVector p{snap_coordinate(std::llround(e.a.x + t * ex), grid),
                          snap_coordinate(std::llround(e.a.y + t * ey), grid)};
        insert.push_back({e.ring, e.index, p});
        insert.push_back({f.ring, f.index, p});
        return true;
    }
    bool wrong = false;
    // A point of one inside the other's edge, its ring passing through, or a ring touching
    // itself there: the point joins the edge (a ring through a point twice comes apart there).
    if (strictly_inside(e.a, e.b, f.a) &&
        (e.ring == f.ring || side(e.a, e.b, point_before(f, rings)) * side(e.a, e.b, f.b) < 0)) {
        insert.push_back({e.ring, e.index, f.a});
        wrong = true;
    }
    if (strictly_inside(f.a, f.b, e.a) &&
        (e.ring == f.ring || side(f.a, f.b, point_before(e, rings)) * side(f.a, f.b, e.b) < 0)) {
        insert.push_back({f.ring, f.index, e.a});
        wrong = true;
    }
    if (wrong) return true;
    // Two edges along one stretch in the same direction: the regions on their left overlap.
    if (s1 == 0 && s2 == 0) {
        const Int128 dot = (static_cast<Int128>(e.b.x) - e.a.x) * (static_cast<Int128>(f.b.x) - f.a.x) +
                           (static_cast<Int128>(e.b.y) - e.a.y) * (static_cast<Int128>(f.b.y) - f.a.y);
        if (dot > 0 && (strictly_inside(e.a, e.b, f.a) || strictly_inside(e.a, e.b, f.b) ||
                        strictly_inside(f.a, f.b, e.a) || strictly_inside(f.a, f.b, e.b) ||
                        (e.a == f.a && e.b == f.b)))
            return true;
    }
    return false;
}

// Cells of a level's grid: each edge sits on the level whose cells are at least as wide as the
// edge's box, so it lies in at most four cells of its level and in few of every coarser one. A
// cell is named by one number: its row and column within the level's span when they fit, which
// keeps neighbours together, and otherwise a mix of both (cells sharing a name are merely
// searched together).
struct CellKey {
    long x0 = 0, y0 = 0;
    unsigned __int128 rows = 0;
    bool packed = true;
    std::uint64_t operator()(long cx, long cy) const {
        const std::uint64_t dx = static_cast<std::uint64_t>(cx) - static_cast<std::uint64_t>(x0);
        const std::uint64_t dy = static_cast<std::uint64_t>(cy) - static_cast<std::uint64_t>(y0);
        if (packed) return dx * static_cast<std::uint64_t>(rows) + dy;
        std::uint64_t h = dx * 0x9e3779b97f4a7c15ULL ^ (dy + 0x7f4a7c159e3779b9ULL + (dx << 6) + (dx >> 2));
        h ^= h >> 31;
        return h * 0xbf58476d1ce4e5b9ULL;
    }
};

using CellEntry = std::pair<std::uint64_t, std::uint32_t>;

// Pairs of edges whose boxes meet, each pair at least once: `visit(i, j)`.
template <class Visit>
void meeting_edge_pairs(const std::vector<SnapEdge>& edges, long base, Visit visit) {
    constexpr int levels = 24;
    std::vector<long> size(levels);
    size[0] = base;
    for (int l = 1; l < levels; l++)
        size[l] = size[l - 1] > (std::numeric_limits<long>::max() >> 4) ? size[l - 1] : size[l - 1] * 8;
    // A cell's column and row: any rule that never decreases serves, as long as every use agrees,
    // so a multiplication stands in for the division.
    std::vector<double> per(levels);
    for (int l = 0; l < levels; l++) per[l] = 1.0 / static_cast<double>(size[l]);
    auto cell_of = [&per](long v, int l) { return static_cast<long>(std::floor(static_cast<double>(v) * per[l])); };
    std::vector<std::uint8_t> level_of(edges.size());
    long lo[levels][2], hi[levels][2];
    for (int l = 0; l < levels; l++) {
        lo[l][0] = lo[l][1] = std::numeric_limits<long>::max();
        hi[l][0] = hi[l][1] = std::numeric_limits<long>::min();
    }
    for (std::size_t i = 0; i < edges.size(); i++) {
        const SnapEdge& e = edges[i];
        const long extent = std::max(e.x1() - e.x0(), e.y1() - e.y0());
        int l = 0;
        while (l + 1 < levels && size[l] < extent) l++;
        level_of[i] = static_cast<std::uint8_t>(l);
        lo[l][0] = std::min(lo[l][0], cell_of(e.x0(), l));
        lo[l][1] = std::min(lo[l][1], cell_of(e.y0(), l));
        hi[l][0] = std::max(hi[l][0], cell_of(e.x1(), l));
        hi[l][1] = std::max(hi[l][1], cell_of(e.y1(), l));
    }
    std::vector<CellKey> keys(levels);
    for (int l = 0; l < levels; l++) {
        if (lo[l][0] > hi[l][0]) continue;
        // Coarser levels are asked about cells around their edges too: one cell of margin.
        keys[l].x0 = lo[l][0] - 1;
        keys[l].y0 = lo[l][1] - 1;
        const unsigned __int128 columns = static_cast<unsigned __int128>(hi[l][0] - lo[l][0]) + 3;
        keys[l].rows = static_cast<unsigned __int128>(hi[l][1] - lo[l][1]) + 3;
        keys[l].packed = columns * keys[l].rows < (static_cast<unsigned __int128>(1) << 63);
    }
    std::vector<std::vector<CellEntry>> cells(levels);
    cells[0].reserve(edges.size() * 2);
    for (std::size_t i = 0; i < edges.size(); i++) {
        const SnapEdge& e = edges[i];
        const int l = level_of[i];
        for (long cx = cell_of(e.x0(), l); cx <= cell_of(e.x1(), l); cx++)
            for (long cy = cell_of(e.y0(), l); cy <= cell_of(e.y1(), l); cy++)
                cells[l].emplace_back(keys[l](cx, cy), static_cast<std::uint32_t>(i));
    }
    for (auto& level : cells) std::sort(level.begin(), level.end());
    // The cell that reports a pair: where the lower corner of the boxes' overlap lies.
    auto owns = [&](const SnapEdge& e, const SnapEdge& f, int l, std::uint64_t cell) {
        return keys[l](cell_of(std::max(e.x0(), f.x0()), l), cell_of(std::max(e.y0(), f.y0()), l)) == cell;
    };
    auto boxes_meet = [](const SnapEdge& e, const SnapEdge& f) {
        return e.x0() <= f.x1() && f.x0() <= e.x1() && e.y0() <= f.y1() && f.y0() <= e.y1();
    };
    for (int l = 0; l < levels; l++) {
        const std::vector<CellEntry>& level = cells[l];
        for (std::size_t k = 0; k < level.size();) {
            std::size_t end = k;
            while (end < level.size() && level[end].first == level[k].first) end++;
            for (std::size_t i = k; i < end; i++)
                for (std::size_t j = i + 1; j < end; j++) {
                    const SnapEdge &e = edges[level[i].second], &f = edges[level[j].second];
                    if (boxes_meet(e, f) && owns(e, f, l, level[k].first)) visit(level[i].second, level[j].second);
                }
            k = end;
        }
    }
    // Each edge against the edges of every coarser level, in the cells its box covers there: the
    // first entry of each coarser cell is found through an open-addressed table.
    struct Slot {
        std::uint64_t cell;
        std::size_t first;
    };
    constexpr std::size_t empty = std::numeric_limits<std::size_t>::max();
    std::vector<std::vector<Slot>> tables(levels);
    std::vector<int> coarse;
    auto mix = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        return h ^ (h >> 29);
    };
    for (int l = 1; l < levels; l++) {
        const std::vector<CellEntry>& level = cells[l];
        if (level.empty()) continue;
        coarse.push_back(l);
        std::size_t capacity = 16;
        while (capacity < 2 * level.size()) capacity *= 2;
        tables[l].assign(capacity, Slot{0, empty});
        for (std::size_t k = 0; k < level.size(); k++) {
            if (k > 0 && level[k].first == level[k - 1].first) continue;
            std::size_t h = mix(level[k].first) & (capacity - 1);
            while (tables[l][h].first != empty) h = (h + 1) & (capacity - 1);
            tables[l][h] = {level[k].first, k};
        }
    }
    if (coarse.empty()) return;
    for (std::size_t i = 0; i < edges.size(); i++) {
        const SnapEdge& e = edges[i];
        for (int l : coarse) {
            if (l <= level_of[i]) continue;
            const std::vector<CellEntry>& level = cells[l];
            const std::vector<Slot>& table = tables[l];
            for (long cx = cell_of(e.x0(), l); cx <= cell_of(e.x1(), l); cx++)
                for (long cy = cell_of(e.y0(), l); cy <= cell_of(e.y1(), l); cy++) {
                    const std::uint64_t cell = keys[l](cx, cy);
                    std::size_t h = mix(cell) & (table.size() - 1);
                    while (table[h].first != empty && table[h].cell != cell) h = (h + 1) & (table.size() - 1);
                    if (table[h].first == empty) continue;
                    for (std::size_t k = table[h].first; k < level.size() && level[k].first == cell; k++) {
                        const SnapEdge& f = edges[level[k].second];
                        if (boxes_meet(e, f) && owns(e, f, l, cell)) visit(i, level[k].second);
                    }
                }
        }
    }
}

// Pairs of edges whose boxes meet, for a few edges: a sweep along x.
template <class Visit>
void few_edge_pairs(const std::vector<SnapEdge>& edges, Visit visit) {
    std::vector<std::uint32_t> order(edges.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t p, std::uint32_t q) { return edges[p].x0() < edges[q].x0(); });
    std::vector<std::uint32_t> open;
    for (std::uint32_t i : order) {
        const SnapEdge& e = edges[i];
        std::size_t kept = 0;
        for (std::uint32_t j : open) {
            const SnapEdge& f = edges[j];
            if (f.x1() < e.x0()) continue;
            open[kept++] = j;
            if (f.y0() <= e.y1() && e.y0() <= f.y1()) visit(j, i);
        }
        open.resize(kept);
        open.push_back(i);
    }
}

// A ring that turns one way at every point and once round in all: convex, so it crosses nothing
// of its own.
bool convex_ring(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    int turn = 0, changes = 0, last = 0, first = 0;
    for (std::size_t i = 0, j = 1, k = 2; i < n; i++, j = j + 1 == n ? 0 : j + 1, k = k + 1 == n ? 0 : k + 1) {
        const IntVector& a = ring[i];
        const IntVector& b = ring[j];
        const IntVector& c = ring[k];
        const int t = side(a, b, c);
        if (t == 0 || (turn != 0 && t != turn)) return false;
        turn = t;
        const int dx = (b.x > a.x) - (b.x < a.x);
        if (dx == 0) continue;
        if (first == 0) first = dx;
        if (last != 0 && dx != last) changes++;
        last = dx;
    }
    if (last != first) changes++;
    return changes == 2;
}

bool axis_parallel(const std::vector<std::vector<IntVector>*>& rings) {
    for (const auto* ring : rings) {
        const std::size_t n = ring->size();
        for (std::size_t k = 0; k < n; k++) {
            const IntVector& a = (*ring)[k];
            const IntVector& b = (*ring)[k + 1 == n ? 0 : k + 1];
            if (a.x != b.x && a.y != b.y) return false;
        }
    }
    return true;
}

void insert_points(std::vector<std::vector<IntVector>*>& rings, std::vector<Insertion>& insert) {
    std::sort(insert.begin(), insert.end(), [](const Insertion& p, const Insertion& q) {
        if (p.ring != q.ring) return p.ring < q.ring;
        return p.index < q.index;
    });
    for (std::size_t k = 0; k < insert.size();) {
        const std::size_t r = insert[k].ring;
        std::vector<IntVector>& ring = *rings[r];
        const std::size_t n = ring.size();
        std::vector<IntVector> out;
        out.reserve(n + 8);
        for (std::size_t i = 0; i < n; i++) {
            const IntVector a = ring[i], b = ring[i + 1 == n ? 0 : i + 1];
            out.push_back(a);
            std::vector<IntVector> on;
            while (k < insert.size() && insert[k].ring == r && insert[k].index == i) on.push_back(insert[k++].point);
            // Along the edge from a to b.
            const Int128 dx = static_cast<Int128>(b.x) - a.x, dy = static_cast<Int128>(b.y) - a.y;
            auto along = [&](const IntVector& p) { return (p.x - a.x) * dx + (p.y - a.y) * dy; };
            std::sort(on.begin(), on.end(), [&](const IntVector& p, const IntVector& q) { return along(p) < along(q); });
            for (const IntVector& p : on)
                if (p != out.back() && p != b) out.push_back(p);
        }
        while (k < insert.size() && insert[k].ring == r) k++;
        if (out.size() > 1 && out.back() == out.front()) out.pop_back();
        ring = std::move(out);
    }
}

}  // namespace

std::vector<std::vector<std::size_t>> round_snapped_crossings(const std::vector<std::vector<IntVector>*>& rings,
                                                              const std::vector<std::size_t>& polygon_of, long grid,
                                                              TaskPool* pool) {
    std::vector<std::vector<std::size_t>> groups;
    if (rings.empty() || grid <= 0) return groups;
    // One convex ring alone (most small results) has nothing to cross.
    if (rings.size() == 1 && convex_ring(*rings.front())) return groups;
    if (axis_parallel(rings)) return groups;
    std::size_t polygons = 0;
    for (std::size_t p : polygon_of) polygons = std::max(polygons, p + 1);
    // Only polygons whose boxes meet can cross each other: each cluster of them is searched on
    // its own, and a lone polygon of one convex ring not at all.
    std::vector<std::array<long, 4>> boxes(polygons, {std::numeric_limits<long>::max(), std::numeric_limits<long>::max(),
                                                      std::numeric_limits<long>::min(), std::numeric_limits<long>::min()});
    // The rings of polygon p: ring_order[ring_start[p]] to ring_order[ring_start[p + 1] - 1].
    std::vector<std::size_t> ring_start(polygons + 1, 0), ring_order(rings.size());
    for (std::size_t r = 0; r < rings.size(); r++) {
        std::array<long, 4>& b = boxes[polygon_of[r]];
        for (const IntVector& v : *rings[r]) {
            b[0] = std::min(b[0], v.x);
            b[1] = std::min(b[1], v.y);
            b[2] = std::max(b[2], v.x);
            b[3] = std::max(b[3], v.y);
        }
        ring_start[polygon_of[r] + 1]++;
    }
    for (std::size_t p = 0; p < polygons; p++) ring_start[p + 1] += ring_start[p];
    {
        std::vector<std::size_t> next(ring_start.begin(), ring_start.end() - 1);
        for (std::size_t r = 0; r < rings.size(); r++) ring_order[next[polygon_of[r]]++] = r;
    }
    for (auto& b : boxes)
        if (b[0] > b[2]) b = {0, 0, 0, 0};
    const auto clusters = touching_box_groups_on<long>(pool, polygons, [&](std::size_t i) { return boxes[i]; });
    std::vector<std::size_t> parent(polygons);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    auto find = [&parent](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::vector<char> involved(polygons, 0);
    auto search = [&](const std::vector<std::size_t>& cluster) {
        std::vector<std::vector<IntVector>*> edited;
        std::vector<std::size_t> owner;
        for (std::size_t p : cluster)
            for (std::size_t k = ring_start[p]; k < ring_start[p + 1]; k++) {
                edited.push_back(rings[ring_order[k]]);
                owner.push_back(p);
            }
        // Each round's insertions may make new crossings nearby; a handful of rounds settles them.
        constexpr int rounds = 8;
        for (int round = 0; round < rounds; round++) {
            std::size_t count = 0;
            for (const auto* ring : edited) count += ring->size() < 2 ? 0 : ring->size();
            // Edges are counted in 32 bits.
            if (count == 0 || count > std::numeric_limits<std::uint32_t>::max()) break;
            std::vector<SnapEdge> edges;
            edges.reserve(count);
            for (std::size_t r = 0; r < edited.size(); r++) {
                const std::vector<IntVector>& ring = *edited[r];
                const std::size_t n = ring.size();
                if (n < 2) continue;
                for (std::size_t i = 0; i < n; i++)
                    edges.push_back({ring[i], ring[i + 1 == n ? 0 : i + 1], static_cast<std::uint32_t>(r),
                                     static_cast<std::uint32_t>(i)});
            }
            std::vector<Insertion> insert;
            bool wrong = false;
            auto visit = [&](std::size_t i, std::size_t j) {
                if (!examine_pair(edges[i], edges[j], edited, grid, insert)) return;
                wrong = true;
                const std::size_t a = owner[edges[i].ring], b = owner[edges[j].ring];
                involved[a] = involved[b] = 1;
                const std::size_t ra = find(a), rb = find(b);
                if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
            };
            if (edges.size() <= 256) {
                few_edge_pairs(edges, visit);
            } else {
                // Cells twice the usual edge (the median of a sample), and never below a few grid
                // steps.
                std::vector<long> extents;
                const std::size_t stride = std::max<std::size_t>(1, edges.size() / 4096);
                for (std::size_t i = 0; i < edges.size(); i += stride)
                    extents.push_back(std::max(edges[i].x1() - edges[i].x0(), edges[i].y1() - edges[i].y0()));
                std::nth_element(extents.begin(), extents.begin() + extents.size() / 2, extents.end());
                meeting_edge_pairs(edges, std::max({extents[extents.size() / 2] * 2, 4 * grid, 1L}), visit);
            }
            if (!wrong || insert.empty()) break;
            insert_points(edited, insert);
        }
    };
    // A lone polygon of one convex ring has nothing to cross.
    auto settled = [&](const std::vector<std::size_t>& cluster) {
        return cluster.size() == 1 && ring_start[cluster[0] + 1] - ring_start[cluster[0]] == 1 &&
               convex_ring(*rings[ring_order[ring_start[cluster[0]]]]);
    };
    // A small result (most calls) runs here, without handing anything over.
    if (!pool || clusters.size() < 2) {
        for (const auto& cluster : clusters)
            if (!settled(cluster)) search(cluster);
    } else {
        std::vector<std::size_t> searched;
        searched.reserve(clusters.size());
        for (std::size_t c = 0; c < clusters.size(); c++)
            if (!settled(clusters[c])) searched.push_back(c);
        // Clusters share no polygon and no ring, so each one's rounds touch only its own rings and its
        // own polygons' entries of `parent` and `involved`: runs of clusters of about `run_vertices`
        // points share the pool, and the rings, marks and joins come out as one thread leaves them.
        constexpr std::size_t run_vertices = 4096;
        std::vector<std::size_t> runs{0};
        for (std::size_t k = 0, filled = 0; k < searched.size(); k++) {
            for (std::size_t p : clusters[searched[k]])
                for (std::size_t r = ring_start[p]; r < ring_start[p + 1]; r++) filled += rings[ring_order[r]]->size();
            if (filled >= run_vertices || k + 1 == searched.size()) {
                runs.push_back(k + 1);
                filled = 0;
            }
        }
        run_in_pieces(pool, runs.size() - 1, 1, [&](std::size_t from, std::size_t to) {
            for (std::size_t r = from; r < to; r++)
                for (std::size_t k = runs[r]; k < runs[r + 1]; k++) search(clusters[searched[k]]);
        });
    }
    return detail::groups_by_root(polygons, find, [&](std::size_t p) { return static_cast<bool>(involved[p]); });
}

}  // namespace zolt
