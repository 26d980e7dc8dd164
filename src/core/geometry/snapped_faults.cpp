#include "core/geometry/snapped_faults.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <tuple>

#include "core/geometry/ring.h"

namespace zolt {

namespace {

// Directions and products in 128 bits: the rings of one result span less than 2^40 units, so
// doubled coordinates' differences and their products fit with room to spare.
struct Vec {
    Int128 x, y;
};

Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y}; }
Int128 cross(const Vec& a, const Vec& b) { return a.x * b.y - a.y * b.x; }
Int128 dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y; }
int sign(Int128 v) { return (v > 0) - (v < 0); }
Vec vec(const IntVector& p) { return {p.x, p.y}; }
Vec doubled(const IntVector& p) { return {Int128(p.x) * 2, Int128(p.y) * 2}; }

bool same_direction(const Vec& u, const Vec& w) { return cross(u, w) == 0 && dot(u, w) > 0; }

// Whether direction w lies strictly inside the open angle swept counter-clockwise from s to e.
bool strictly_inside(const Vec& s, const Vec& e, const Vec& w) {
    const Int128 se = cross(s, e);
    if (se > 0) return cross(s, w) > 0 && cross(w, e) > 0;
    if (se < 0) return !(cross(e, w) >= 0 && cross(w, s) >= 0);
    if (dot(s, e) < 0) return cross(s, w) > 0;
    return !same_direction(s, w);  // a full turn but the ray itself
}

// The open angle counter-clockwise from `s` to `e` at a point: left of a ring passing it from
// `e` back round to `s` (e points to where the ring came from, s to where it goes).
struct Sector {
    Vec s, e;
};

struct RingEntry {
    const std::vector<IntVector>* points;
    std::size_t polygon;
    long x0, y0, x1, y1;
};

struct RingEdge {
    IntVector a, b;
    std::uint32_t ring, index;
    long x0() const { return std::min(a.x, b.x); }
    long x1() const { return std::max(a.x, b.x); }
    long y0() const { return std::min(a.y, b.y); }
    long y1() const { return std::max(a.y, b.y); }
};

// Pairs of edges whose boxes meet, by a sweep along x over the edges listed: `visit(i, j)`
// where `owned(i, j)` agrees.
template <class Visit, class Owned>
void swept_pairs(const std::vector<RingEdge>& edges, std::vector<std::uint32_t>& order, Visit& visit, Owned owned) {
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t p, std::uint32_t q) { return edges[p].x0() < edges[q].x0(); });
    std::vector<std::uint32_t> open;
    for (std::uint32_t i : order) {
        const RingEdge& e = edges[i];
        std::size_t kept = 0;
        for (std::uint32_t j : open) {
            const RingEdge& f = edges[j];
            if (f.x1() < e.x0()) continue;
            open[kept++] = j;
            if (f.y0() <= e.y1() && e.y0() <= f.y1() && owned(j, i)) visit(j, i);
        }
        open.resize(kept);
        open.push_back(i);
    }
}

// Pairs of edges whose boxes meet, each once: `visit(i, j)`. Many edges are swept band by band
// across y (bands about twice the usual edge's height), each pair in the band holding the lower
// end of the boxes' overlap, so that a sweep keeps few edges open.
template <class Visit>
void edge_pairs(const std::vector<RingEdge>& edges, Visit visit) {
    std::vector<std::uint32_t> order;
    if (edges.size() <= 256) {
        order.resize(edges.size());
        std::iota(order.begin(), order.end(), 0u);
        swept_pairs(edges, order, visit, [](std::uint32_t, std::uint32_t) { return true; });
        return;
    }
    long y_low = edges.front().y0(), y_high = edges.front().y1();
    std::vector<long> heights;
    heights.reserve(edges.size());
    for (const RingEdge& e : edges) {
        y_low = std::min(y_low, e.y0());
        y_high = std::max(y_high, e.y1());
        heights.push_back(e.y1() - e.y0());
    }
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
    const Int128 span = Int128(y_high) - y_low + 1;
    Int128 height = std::max<Int128>(Int128(heights[heights.size() / 2]) * 2, 1);
    const Int128 most = static_cast<Int128>(std::max<std::size_t>(edges.size() / 8, 1));
    if (span / height > most) height = span / most + 1;
    auto band = [&](long y) { return static_cast<std::uint32_t>((Int128(y) - y_low) / height); };
    const std::size_t bands = band(y_high) + 1;
    std::vector<std::uint32_t> lower(edges.size());
    std::vector<std::vector<std::uint32_t>> members(bands);
    for (std::uint32_t i = 0; i < edges.size(); i++) {
        lower[i] = band(edges[i].y0());
        for (std::size_t k = lower[i], last = band(edges[i].y1()); k <= last; k++) members[k].push_back(i);
    }
    for (std::size_t k = 0; k < bands; k++) {
        if (members[k].size() < 2) continue;
        swept_pairs(edges, members[k], visit, [&](std::uint32_t i, std::uint32_t j) {
            return (edges[i].y0() >= edges[j].y0() ? lower[i] : lower[j]) == k;
        });
    }
}

// A box standing as an edge from its lower left to its upper right corner, whose box it is:
// the pairs of boxes that meet come out of `edge_pairs` too.
RingEdge box_span(long x0, long y0, long x1, long y1, std::uint32_t index) { return {{x0, y0}, {x1, y1}, index, 0}; }

// Whether point v (on the segment's line) lies strictly between its ends.
bool strictly_within(const IntVector& v, const IntVector& a, const IntVector& b) {
    if (v == a || v == b) return false;
    return std::min(a.x, b.x) <= v.x && v.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= v.y &&
           v.y <= std::max(a.y, b.y);
}

struct Touch {
    IntVector v;
    std::uint32_t ring;
};

struct FaultFinder {
    const std::vector<Polygon>& polygons;
    const std::vector<char>& suspect;
    std::vector<RingEntry> rings;
    std::vector<std::size_t> parent;

    std::size_t find(std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    std::vector<char> faulty;
    void fault(std::size_t p, std::size_t q) {
        faulty[p] = faulty[q] = 1;
        const std::size_t a = find(p), b = find(q);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }

    const IntVector& point(std::uint32_t ring, std::size_t i) const {
        const std::vector<IntVector>& r = *rings[ring].points;
        return r[i % r.size()];
    }
    Sector vertex_sector(std::uint32_t ring, std::size_t i) const {
        const std::size_t n = rings[ring].points->size();
        const IntVector& v = point(ring, i);
        return {vec(point(ring, i + 1)) - vec(v), vec(point(ring, i + n - 1)) - vec(v)};
    }
    // Rings passing a point where several meet, each with the angle on its left (its solid
    // side), found at their shared points and where a point of one lies inside another's edge.
    struct Pass {
        IntVector v;
        std::uint32_t ring;
        Sector sector;
    };
    std::vector<Pass> passes;

    // Whether the rings passing one point lay their polygons' solid parts over each other there:
    // just counter-clockwise of every ray of every pass, each polygon counts one where its outer
    // ring's angle holds the ray (or, passing with holes only, everywhere) less one for each hole
    // whose inside holds it, which must be 0 or 1, and the polygons together at most 1.
    bool passes_wrong(const Pass* first, const Pass* last) const {
        auto holds = [](const Sector& a, const Vec& d) {
            return same_direction(a.s, d) || strictly_inside(a.s, a.e, d);
        };
        std::vector<std::size_t> polygons_at;
        for (const Pass* p = first; p != last; p++) polygons_at.push_back(rings[p->ring].polygon);
        std::sort(polygons_at.begin(), polygons_at.end());
        polygons_at.erase(std::unique(polygons_at.begin(), polygons_at.end()), polygons_at.end());
        for (const Pass* ray = first; ray != last; ray++)
            for (const Vec& d : {ray->sector.s, ray->sector.e}) {
                int total = 0;
                for (std::size_t polygon : polygons_at) {
                    int count = 1;
                    for (const Pass* p = first; p != last; p++) {
                        if (rings[p->ring].polygon != polygon) continue;
                        const bool outer = rings[p->ring].points->data() == polygons[polygon].vertices.data();
                        if (outer)
                            count += holds(p->sector, d) ? 0 : -1;
                        else
                            count -= holds({p->sector.e, p->sector.s}, d) ? 1 : 0;
                    }
                    if (count < 0 || count > 1) return true;
                    total += count;
                }
                if (total > 1) return true;
            }
        return false;
    }

    // A pair of edges whose boxes meet; true when they show a fault.
    bool examine(const RingEdge& e, const RingEdge& f) {
        if (e.ring == f.ring) {
            const std::size_t n = rings[e.ring].points->size();
            const bool next = (e.index + 1) % n == f.index, before = (f.index + 1) % n == e.index;
            if (next || before) {
                // Neighbours: they share one corner and must not fold back along each other.
                const RingEdge& first = next ? e : f;
                const RingEdge& second = next ? f : e;
                if (n == 2) return true;
                const Vec u = vec(first.a) - vec(first.b), w = vec(second.b) - vec(second.a);
                return same_direction(u, w);
            }
        }
        const int d1 = cross_sign(e.a, f.a, f.b), d2 = cross_sign(e.b, f.a, f.b);
        const int d3 = cross_sign(f.a, e.a, e.b), d4 = cross_sign(f.b, e.a, e.b);
        if (d1 * d2 < 0 && d3 * d4 < 0) return true;
        if (d1 == 0 && d2 == 0) {
            // Along one line: sharing more than a point is a fault but between two polygons
            // running opposite ways.
            const bool by_x = e.a.x != e.b.x;
            auto lo = [by_x](const RingEdge& g) { return by_x ? g.x0() : g.y0(); };
            auto hi = [by_x](const RingEdge& g) { return by_x ? g.x1() : g.y1(); };
            if (std::max(lo(e), lo(f)) < std::min(hi(e), hi(f))) {
                if (e.ring == f.ring || rings[e.ring].polygon == rings[f.ring].polygon) return true;
                if (dot(vec(e.b) - vec(e.a), vec(f.b) - vec(f.a)) > 0) return true;
                return false;
            }
        }
        // A point of one edge inside the other: a ring touching itself there, or two rings
        // touching, whose sides must keep apart.
        auto touch_inside = [&](const RingEdge& g, int end, const RingEdge& h) {
            const IntVector& v = end ? g.b : g.a;
            if (!strictly_within(v, h.a, h.b)) return false;
            if (g.ring == h.ring) return true;
            touching(g.ring, h.ring, v);
            passes.push_back({v, h.ring, {vec(h.b) - vec(v), vec(h.a) - vec(v)}});
            return false;
        };
        if ((d3 == 0 && touch_inside(f, 0, e)) || (d4 == 0 && touch_inside(f, 1, e)) ||
            (d1 == 0 && touch_inside(e, 0, f)) || (d2 == 0 && touch_inside(e, 1, f)))
            return true;
        return false;
    }

    // Rings of one polygon touching at a point, as (point, ring) incidences.
    std::vector<Touch> touches;
    void touching(std::uint32_t r1, std::uint32_t r2, const IntVector& v) {
        if (rings[r1].polygon != rings[r2].polygon || r1 == r2) return;
        touches.push_back({v, r1});
        touches.push_back({v, r2});
    }

    // Rings with many points are asked by strips of y: each strip lists the edges whose y-range
    // meets it.
    struct Strips {
        Int128 y0 = 0, height = 1;
        std::vector<std::vector<std::uint32_t>> edges;
    };
    mutable std::vector<Strips> strips;
    static constexpr std::size_t stripped_from = 48;
    const Strips& strips_of(std::uint32_t u) const {
        if (strips.size() < rings.size()) strips.resize(rings.size());
        Strips& s = strips[u];
        if (!s.edges.empty()) return s;
        const RingEntry& ring = rings[u];
        const std::vector<IntVector>& points = *ring.points;
        const std::size_t n = points.size();
        const std::size_t count = std::min<std::size_t>(n / 4 + 1, 1024);
        s.y0 = Int128(ring.y0) * 2;
        s.height = (Int128(ring.y1) * 2 - s.y0) / static_cast<Int128>(count) + 1;
        s.edges.resize(count);
        for (std::size_t i = 0; i < n; i++) {
            const Int128 a = Int128(points[i].y) * 2, b = Int128(points[i + 1 == n ? 0 : i + 1].y) * 2;
            const auto first = static_cast<std::size_t>((std::min(a, b) - s.y0) / s.height);
            const auto last = static_cast<std::size_t>((std::max(a, b) - s.y0) / s.height);
            for (std::size_t k = first; k <= last && k < count; k++) s.edges[k].push_back(static_cast<std::uint32_t>(i));
        }
        return s;
    }
    template <class Each>
    void edges_at(std::uint32_t u, const Vec& m, Each each) const {
        const std::vector<IntVector>& points = *rings[u].points;
        const std::size_t n = points.size();
        auto edge = [&](std::size_t i) { each(doubled(points[i]), doubled(points[i + 1 == n ? 0 : i + 1])); };
        if (n < stripped_from) {
            for (std::size_t i = 0; i < n; i++) edge(i);
            return;
        }
        const Strips& s = strips_of(u);
        if (m.y < s.y0) return;
        const auto k = static_cast<std::size_t>((m.y - s.y0) / s.height);
        if (k >= s.edges.size()) return;
        for (std::uint32_t i : s.edges[k]) edge(i);
    }

    // The winding number of ring u round point m (doubled coordinates), m on none of its edges.
    int winding(std::uint32_t u, const Vec& m) const {
        int w = 0;
        edges_at(u, m, [&](const Vec& p, const Vec& q) {
            if (p.y <= m.y) {
                if (q.y > m.y && cross(q - p, m - p) > 0) w++;
            } else if (q.y <= m.y && cross(q - p, m - p) < 0) {
                w--;
            }
        });
        return w;
    }
    bool on_ring(std::uint32_t u, const Vec& m) const {
        bool on = false;
        edges_at(u, m, [&](const Vec& p, const Vec& q) {
            on = on || (cross(q - p, m - p) == 0 && std::min(p.x, q.x) <= m.x && m.x <= std::max(p.x, q.x) &&
                        std::min(p.y, q.y) <= m.y && m.y <= std::max(p.y, q.y));
        });
        return on;
    }
};

}  // namespace

std::vector<std::vector<std::size_t>> snapped_fault_groups(const std::vector<Polygon>& polygons,
                                                           const std::vector<char>& suspect) {
    std::vector<std::vector<std::size_t>> groups;
    const std::size_t count = polygons.size();
    if (std::find(suspect.begin(), suspect.end(), 1) == suspect.end()) return groups;
    // Boxes, and the polygons the suspects' boxes meet.
    std::vector<std::array<long, 4>> boxes(count);
    for (std::size_t i = 0; i < count; i++) {
        const IntBox b = points_bounds(polygons[i].vertices);
        boxes[i] = {b.min.x, b.min.y, b.max.x, b.max.y};
    }
    std::vector<char> involved(count, 0);
    {
        std::vector<RingEdge> spans;
        spans.reserve(count);
        for (std::size_t i = 0; i < count; i++) {
            if (suspect[i]) involved[i] = 1;
            spans.push_back(box_span(boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3], static_cast<std::uint32_t>(i)));
        }
        edge_pairs(spans, [&](std::size_t i, std::size_t j) {
            if (suspect[i] || suspect[j]) involved[i] = involved[j] = 1;
        });
    }
    FaultFinder finder{polygons, suspect, {}, {}, {}, {}, {}, {}};
    finder.parent.resize(count);
    std::iota(finder.parent.begin(), finder.parent.end(), std::size_t{0});
    finder.faulty.assign(count, 0);
    std::vector<RingEdge> edges;
    for (std::size_t p = 0; p < count; p++) {
        if (!involved[p]) continue;
        auto add = [&](const std::vector<IntVector>& ring) {
            const IntBox b = points_bounds(ring);
            const auto r = static_cast<std::uint32_t>(finder.rings.size());
            finder.rings.push_back({&ring, p, b.min.x, b.min.y, b.max.x, b.max.y});
            const std::size_t n = ring.size();
            if (n < 3) finder.fault(p, p);
            for (std::size_t i = 0; i < n; i++)
                edges.push_back({ring[i], ring[i + 1 == n ? 0 : i + 1], r, static_cast<std::uint32_t>(i)});
        };
        add(polygons[p].vertices);
        for (const auto& h : polygons[p].holes) add(h);
    }
    const std::vector<RingEntry>& rings = finder.rings;
    std::vector<char> ring_suspect(rings.size());
    for (std::size_t r = 0; r < rings.size(); r++) ring_suspect[r] = suspect[rings[r].polygon];
    auto checked = [&](std::uint32_t r1, std::uint32_t r2) { return ring_suspect[r1] || ring_suspect[r2]; };
    // Edges against edges.
    edge_pairs(edges, [&](std::size_t i, std::size_t j) {
        const RingEdge& e = edges[i];
        const RingEdge& f = edges[j];
        if (!checked(e.ring, f.ring)) return;
        if (finder.examine(e, f)) finder.fault(rings[e.ring].polygon, rings[f.ring].polygon);
    });
    // Points that rings share, and points inside edges.
    {
        // The passes found inside edges (each from both edges that end there) come once.
        auto& inside = finder.passes;
        auto key = [](const FaultFinder::Pass& p) {
            return std::make_tuple(p.v.x, p.v.y, p.ring, p.sector.s.x, p.sector.s.y, p.sector.e.x, p.sector.e.y);
        };
        std::sort(inside.begin(), inside.end(),
                  [&](const FaultFinder::Pass& p, const FaultFinder::Pass& q) { return key(p) < key(q); });
        inside.erase(std::unique(inside.begin(), inside.end(),
                                 [&](const FaultFinder::Pass& p, const FaultFinder::Pass& q) { return key(p) == key(q); }),
                     inside.end());
        // The corners, by point: only points that two passes share are looked at closely.
        struct Corner {
            IntVector v;
            std::uint32_t ring, index;
        };
        std::vector<Corner> corners;
        corners.reserve(edges.size());
        for (const RingEdge& e : edges) corners.push_back({e.a, e.ring, e.index});
        auto point_less = [](const IntVector& p, const IntVector& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; };
        std::sort(corners.begin(), corners.end(), [&](const Corner& p, const Corner& q) {
            return p.v != q.v ? point_less(p.v, q.v) : p.ring < q.ring;
        });
        std::vector<FaultFinder::Pass> at;
        std::size_t t = 0;
        for (std::size_t k = 0; k < corners.size();) {
            const IntVector v = corners[k].v;
            std::size_t end = k + 1;
            while (end < corners.size() && corners[end].v == v) end++;
            while (t < inside.size() && point_less(inside[t].v, v)) t++;
            std::size_t t_end = t;
            while (t_end < inside.size() && inside[t_end].v == v) t_end++;
            if (end - k + (t_end - t) > 1) {
                at.clear();
                for (std::size_t i = k; i < end; i++)
                    at.push_back({v, corners[i].ring, finder.vertex_sector(corners[i].ring, corners[i].index)});
                at.insert(at.end(), inside.begin() + static_cast<std::ptrdiff_t>(t),
                          inside.begin() + static_cast<std::ptrdiff_t>(t_end));
                std::sort(at.begin(), at.end(),
                          [](const FaultFinder::Pass& p, const FaultFinder::Pass& q) { return p.ring < q.ring; });
                bool any = false;
                for (const auto& p : at) any = any || suspect[rings[p.ring].polygon];
                for (std::size_t i = 0; i + 1 < at.size() && any; i++) {
                    finder.touching(at[i].ring, at[i + 1].ring, v);
                    // A ring through one point twice.
                    if (at[i].ring == at[i + 1].ring) finder.fault(rings[at[i].ring].polygon, rings[at[i].ring].polygon);
                }
                if (any && finder.passes_wrong(at.data(), at.data() + at.size()))
                    for (const auto& p : at) finder.fault(rings[at.front().ring].polygon, rings[p.ring].polygon);
            }
            k = end;
            t = t_end;
        }
    }
    // Rings of one polygon touching round a cycle (a hole meeting its ring at two points) cut its
    // interior apart: rings and touching points as a graph, where a cycle shows it.
    {
        std::sort(finder.touches.begin(), finder.touches.end(), [](const Touch& x, const Touch& y) {
            if (x.v.x != y.v.x) return x.v.x < y.v.x;
            if (x.v.y != y.v.y) return x.v.y < y.v.y;
            return x.ring < y.ring;
        });
        finder.touches.erase(std::unique(finder.touches.begin(), finder.touches.end(),
                                         [](const Touch& x, const Touch& y) { return x.v == y.v && x.ring == y.ring; }),
                             finder.touches.end());
        std::vector<std::size_t> link(rings.size() + finder.touches.size());
        std::iota(link.begin(), link.end(), std::size_t{0});
        auto root = [&link](std::size_t i) {
            while (link[i] != i) i = link[i] = link[link[i]];
            return i;
        };
        for (std::size_t k = 0; k < finder.touches.size();) {
            std::size_t end = k + 1;
            while (end < finder.touches.size() && finder.touches[end].v == finder.touches[k].v) end++;
            const std::size_t node = rings.size() + k;
            for (std::size_t i = k; i < end; i++) {
                const std::size_t a = root(node), b = root(finder.touches[i].ring);
                if (a == b) {
                    const std::size_t p = rings[finder.touches[i].ring].polygon;
                    finder.fault(p, p);
                } else {
                    link[a] = b;
                }
            }
            k = end;
        }
    }
    // Nesting: the other rings wind round a point beside each ring as its kind needs (none round
    // an outer ring, its own outer ring once round a hole). Polygons already found faulty are
    // mended anyway, and their rings, crossing, would give no sound count.
    std::vector<std::vector<std::uint32_t>> near(rings.size());
    {
        // The order of each list does not matter: the rings a point is on or inside are a set.
        std::vector<RingEdge> spans;
        spans.reserve(rings.size());
        for (std::uint32_t i = 0; i < rings.size(); i++)
            spans.push_back(box_span(rings[i].x0, rings[i].y0, rings[i].x1, rings[i].y1, i));
        edge_pairs(spans, [&](std::size_t i, std::size_t j) {
            if (!checked(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j))) return;
            near[i].push_back(static_cast<std::uint32_t>(j));
            near[j].push_back(static_cast<std::uint32_t>(i));
        });
    }
    std::vector<std::uint32_t> around;
    for (std::uint32_t r = 0; r < rings.size(); r++) {
        const std::size_t p = rings[r].polygon;
        if (finder.faulty[p] || !checked(r, r)) continue;
        const std::vector<IntVector>& ring = *rings[r].points;
        const bool hole = ring.data() != polygons[p].vertices.data();
        // The midpoint of an edge on no other ring (pieces may share stretches).
        const std::size_t n = ring.size();
        bool found = false;
        Vec m{0, 0};
        for (std::size_t i = 0; i < n && !found; i++) {
            m = {Int128(ring[i].x) + ring[(i + 1) % n].x, Int128(ring[i].y) + ring[(i + 1) % n].y};
            around.clear();
            found = true;
            for (std::uint32_t u : near[r]) {
                const RingEntry& other = rings[u];
                if (m.x < Int128(other.x0) * 2 || m.x > Int128(other.x1) * 2 || m.y < Int128(other.y0) * 2 ||
                    m.y > Int128(other.y1) * 2)
                    continue;
                if (finder.on_ring(u, m)) {
                    found = false;
                    break;
                }
                around.push_back(u);
            }
        }
        if (!found) continue;
        int w = 0;
        for (std::uint32_t u : around) w += finder.winding(u, m);
        if (w == (hole ? 1 : 0)) continue;
        finder.fault(p, p);
        for (std::uint32_t u : around)
            if (finder.winding(u, m) != 0) finder.fault(p, rings[u].polygon);
    }
    groups.clear();
    std::vector<std::size_t> group_at(count, count);
    for (std::size_t p = 0; p < count; p++) {
        if (!finder.faulty[p]) continue;
        const std::size_t root = finder.find(p);
        if (group_at[root] == count) {
            group_at[root] = groups.size();
            groups.emplace_back();
        }
        groups[group_at[root]].push_back(p);
    }
    return groups;
}

namespace {

// floor(a / b) for b > 0.
Int128 floor_div(Int128 a, Int128 b) {
    Int128 q = a / b;
    if ((a % b != 0) && (a < 0)) q--;
    return q;
}

// The crossing of segments pq and rs (crossing properly), rounded to the nearest grid point.
IntVector rounded_crossing(const IntVector& p, const IntVector& q, const IntVector& r, const IntVector& s, long g) {
    const Vec d = vec(q) - vec(p), e = vec(s) - vec(r);
    Int128 den = cross(d, e);
    Int128 num = cross(vec(r) - vec(p), e);
    if (den < 0) den = -den, num = -num;
    auto coordinate = [&](long start, Int128 step) {
        // start + step * num / den, then to the nearest multiple of g.
        const Int128 product = step * num;
        const Int128 whole = floor_div(product, den);
        const Int128 rest = product - whole * den;  // in [0, den)
        const Int128 at = Int128(start) + whole;
        const Int128 below = floor_div(at, g) * g;
        const Int128 delta = at - below;  // in [0, g)
        return static_cast<long>(2 * (delta * den + rest) >= Int128(g) * den ? below + g : below);
    };
    return {coordinate(p.x, d.x), coordinate(p.y, d.y)};
}

// A parameter along a segment, n / d with d > 0.
struct Fraction {
    Int128 n, d;
};
bool less(const Fraction& a, const Fraction& b) { return a.n * b.d < b.n * a.d; }

// Whether segment ab meets the cell of grid point h: the points that round to h, [h - g/2,
// h + g/2) in both axes (rounding halves up, as the crossings are). Cells so taken never share a
// point, so a segment passes them one after another; `entry` is where it comes into this one.
bool passes_cell(const IntVector& a, const IntVector& b, const IntVector& h, long g, Fraction& entry, bool& holds_entry) {
    const Vec p = doubled(a), d = doubled(b) - doubled(a), c = doubled(h);
    const Int128 low[2] = {c.x - g, c.y - g}, high[2] = {c.x + g, c.y + g};
    const Int128 start[2] = {p.x, p.y}, step[2] = {d.x, d.y};
    Fraction lo{0, 1}, hi{1, 1};
    for (int k = 0; k < 2; k++) {
        if (step[k] == 0) {
            if (start[k] < low[k] || start[k] > high[k]) return false;
            continue;
        }
        Fraction u{low[k] - start[k], step[k]}, w{high[k] - start[k], step[k]};
        if (step[k] < 0) u = {-u.n, -u.d}, w = {-w.n, -w.d};
        if (less(w, u)) std::swap(u, w);
        if (less(lo, u)) lo = u;
        if (less(w, hi)) hi = w;
    }
    if (less(hi, lo)) return false;
    // Within the closed cell from lo to hi; the cell leaves out its upper and right sides.
    auto open_side = [&](const Fraction& t) {
        return start[0] * t.d + t.n * step[0] < high[0] * t.d && start[1] * t.d + t.n * step[1] < high[1] * t.d;
    };
    if (!(open_side(lo) || open_side(hi) || (less(lo, hi) && d.x != 0 && d.y != 0))) return false;
    // Where the segment passes the corner between two cells, both have it come in at the same
    // point, which is the one cell's own: that cell comes first.
    entry = lo;
    holds_entry = open_side(lo);
    return true;
}

}  // namespace

void snap_round_rings(const std::vector<std::vector<IntVector>*>& rings, long grid) {
    if (grid <= 0) return;
    std::vector<RingEdge> edges;
    std::vector<IntVector> hot;
    for (std::uint32_t r = 0; r < rings.size(); r++) {
        const std::vector<IntVector>& ring = *rings[r];
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; i++) {
            edges.push_back({ring[i], ring[i + 1 == n ? 0 : i + 1], r, static_cast<std::uint32_t>(i)});
            hot.push_back(ring[i]);
        }
    }
    edge_pairs(edges, [&](std::size_t i, std::size_t j) {
        const RingEdge& e = edges[i];
        const RingEdge& f = edges[j];
        const int d1 = sign(cross_product_exact(f.a, f.b, e.a)), d2 = sign(cross_product_exact(f.a, f.b, e.b));
        const int d3 = sign(cross_product_exact(e.a, e.b, f.a)), d4 = sign(cross_product_exact(e.a, e.b, f.b));
        if (d1 * d2 < 0 && d3 * d4 < 0) hot.push_back(rounded_crossing(e.a, e.b, f.a, f.b, grid));
    });
    auto before = [](const IntVector& p, const IntVector& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; };
    std::sort(hot.begin(), hot.end(), before);
    hot.erase(std::unique(hot.begin(), hot.end()), hot.end());
    struct OnEdge {
        IntVector point;
        Fraction entry;
        bool holds_entry;
    };
    std::vector<OnEdge> on;
    for (std::vector<IntVector>* ring_pointer : rings) {
        std::vector<IntVector>& ring = *ring_pointer;
        const std::size_t n = ring.size();
        std::vector<IntVector> out;
        out.reserve(n * 2);
        for (std::size_t i = 0; i < n; i++) {
            const IntVector a = ring[i], b = ring[i + 1 == n ? 0 : i + 1];
            out.push_back(a);
            on.clear();
            // Cells whose centres lie within half a step of the edge's box along x.
            const long reach = grid / 2 + 1;
            const IntVector low{std::min(a.x, b.x) - reach, std::numeric_limits<long>::min()};
            for (auto it = std::lower_bound(hot.begin(), hot.end(), low, before);
                 it != hot.end() && it->x <= std::max(a.x, b.x) + reach; ++it) {
                Fraction entry{0, 1};
                bool holds = false;
                if (*it != a && *it != b && passes_cell(a, b, *it, grid, entry, holds)) on.push_back({*it, entry, holds});
            }
            std::sort(on.begin(), on.end(), [](const OnEdge& p, const OnEdge& q) {
                return less(p.entry, q.entry) || (!less(q.entry, p.entry) && p.holds_entry && !q.holds_entry);
            });
            for (const OnEdge& p : on)
                if (p.point != out.back()) out.push_back(p.point);
        }
        while (out.size() > 1 && out.back() == out.front()) out.pop_back();
        std::vector<IntVector> clean;
        clean.reserve(out.size());
        for (const IntVector& p : out)
            if (clean.empty() || clean.back() != p) clean.push_back(p);
        ring = std::move(clean);
    }
}

}  // namespace zolt
