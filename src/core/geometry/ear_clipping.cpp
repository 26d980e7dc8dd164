#include "core/geometry/ear_clipping.h"

#include <algorithm>
#include <cstdint>

#include "core/base/config.h"

namespace zolt {

namespace {

// Coordinates up to 2^50 keep every determinant below 2^103 and a ring's doubled area below
// 2^127 for any point count the clipper takes.
constexpr std::int64_t coordinate_limit = std::int64_t{1} << 50;
// Beyond this the quadratic worst case of ear clipping costs more than the triangulator.
constexpr std::size_t point_limit = 2048;

template <typename Wide>
int sign(Wide v) {
    return (v > 0) - (v < 0);
}

// Twice the signed area of (a, b, c): positive when counter-clockwise. `Wide` is 64 bits when
// the ring spans less than 2^31 on both axes (every product then stays below 2^62), else 128.
template <typename Wide>
Wide orient(const IntVector& a, const IntVector& b, const IntVector& c) {
    return (static_cast<Wide>(b.x) - a.x) * (static_cast<Wide>(c.y) - a.y) -
           (static_cast<Wide>(b.y) - a.y) * (static_cast<Wide>(c.x) - a.x);
}

// p is collinear with a and b: does it lie on the closed segment?
bool within(const IntVector& a, const IntVector& b, const IntVector& p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

struct Scratch {
    std::vector<std::uint32_t> order, prev, next, reflex;
    std::vector<std::int8_t> turn;
    std::vector<std::uint8_t> removed;
    std::vector<std::int64_t> x_min, x_max, y_min, y_max;
};

// Whether any two edges of the ring meet other than adjacent edges at their shared point.
template <typename Wide>
SimpleRingMesh edge_contacts(const std::vector<IntVector>& ring, Scratch& s) {
    const std::size_t n = ring.size();
    s.x_min.resize(n);
    s.x_max.resize(n);
    s.y_min.resize(n);
    s.y_max.resize(n);
    s.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const IntVector &a = ring[i], &b = ring[i + 1 == n ? 0 : i + 1];
        s.x_min[i] = std::min(a.x, b.x);
        s.x_max[i] = std::max(a.x, b.x);
        s.y_min[i] = std::min(a.y, b.y);
        s.y_max[i] = std::max(a.y, b.y);
        s.order[i] = static_cast<std::uint32_t>(i);
    }
    std::sort(s.order.begin(), s.order.end(), [&](std::uint32_t a, std::uint32_t b) { return s.x_min[a] < s.x_min[b]; });
    bool touching = false;
    // Edges sorted by their left end: only those starting before an edge ends can meet it.
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t i = s.order[k];
        for (std::size_t m = k + 1; m < n && s.x_min[s.order[m]] <= s.x_max[i]; ++m) {
            const std::uint32_t j = s.order[m];
            if (s.y_min[j] > s.y_max[i] || s.y_min[i] > s.y_max[j]) continue;
            const std::size_t i1 = i + 1 == n ? 0 : i + 1, j1 = j + 1 == n ? 0 : j + 1;
            if (i1 == j || j1 == i) {
                // Adjacent edges share one point and overlap when they leave it in one direction.
                const std::size_t shared = i1 == j ? j : i;
                const std::size_t before = i1 == j ? i : j, after = i1 == j ? j1 : i1;
                const IntVector &a = ring[before], &b = ring[shared], &c = ring[after];
                if (orient<Wide>(a, b, c) == 0 &&
                    (static_cast<Int128>(a.x) - b.x) * (static_cast<Int128>(c.x) - b.x) +
                            (static_cast<Int128>(a.y) - b.y) * (static_cast<Int128>(c.y) - b.y) >
                        0)
                    touching = true;
                continue;
            }
            const IntVector &p = ring[i], &q = ring[i1], &r = ring[j], &t = ring[j1];
            const int d1 = sign<Wide>(orient<Wide>(r, t, p)), d2 = sign<Wide>(orient<Wide>(r, t, q));
            const int d3 = sign<Wide>(orient<Wide>(p, q, r)), d4 = sign<Wide>(orient<Wide>(p, q, t));
            if (d1 * d2 < 0 && d3 * d4 < 0) return SimpleRingMesh::crossing;
            if ((d1 == 0 && within(r, t, p)) || (d2 == 0 && within(r, t, q)) || (d3 == 0 && within(p, q, r)) ||
                (d4 == 0 && within(p, q, t)))
                touching = true;
        }
    }
    return touching ? SimpleRingMesh::unsupported : SimpleRingMesh::meshed;
}

template <typename Wide>
bool inside_closed(const IntVector& a, const IntVector& b, const IntVector& c, const IntVector& p) {
    return orient<Wide>(a, b, p) >= 0 && orient<Wide>(b, c, p) >= 0 && orient<Wide>(c, a, p) >= 0;
}

// Ear clipping over a counter-clockwise simple ring given as `ccw` positions into `ring`. Only
// reflex and straight points can lie inside a candidate ear, and cutting an ear never makes a
// convex point reflex, so the candidates are tested against a list that only shrinks.
template <typename Wide>
bool clip_ears(const std::vector<IntVector>& ring, bool reversed, Scratch& s, Triangulation& out) {
    const std::size_t n = ring.size();
    auto at = [&](std::uint32_t k) -> const IntVector& { return ring[reversed ? n - 1 - k : k]; };
    auto index = [&](std::uint32_t k) -> std::uint64_t { return reversed ? n - 1 - k : k; };
    s.prev.resize(n);
    s.next.resize(n);
    s.turn.resize(n);
    s.removed.assign(n, 0);
    s.reflex.clear();
    for (std::uint32_t k = 0; k < n; ++k) {
        s.prev[k] = k == 0 ? static_cast<std::uint32_t>(n - 1) : k - 1;
        s.next[k] = k + 1 == n ? 0 : k + 1;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        s.turn[k] = static_cast<std::int8_t>(sign<Wide>(orient<Wide>(at(s.prev[k]), at(k), at(s.next[k]))));
        if (s.turn[k] <= 0) s.reflex.push_back(k);
    }
    auto is_ear = [&](std::uint32_t b) {
        if (s.turn[b] <= 0) return false;
        const std::uint32_t a = s.prev[b], c = s.next[b];
        const IntVector &pa = at(a), &pb = at(b), &pc = at(c);
        const std::int64_t x0 = std::min({pa.x, pb.x, pc.x}), x1 = std::max({pa.x, pb.x, pc.x});
        const std::int64_t y0 = std::min({pa.y, pb.y, pc.y}), y1 = std::max({pa.y, pb.y, pc.y});
        for (std::size_t r = 0; r < s.reflex.size();) {
            const std::uint32_t v = s.reflex[r];
            if (s.removed[v] || s.turn[v] > 0) {
                s.reflex[r] = s.reflex.back();
                s.reflex.pop_back();
                continue;
            }
            ++r;
            const IntVector& p = at(v);
            if (p.x < x0 || p.x > x1 || p.y < y0 || p.y > y1 || v == a || v == c) continue;
            if (inside_closed<Wide>(pa, pb, pc, p)) return false;
        }
        return true;
    };
    out.triangles.reserve(n - 2);
    std::size_t remaining = n;
    std::uint32_t current = 0;
    std::size_t misses = 0;
    while (remaining > 3) {
        if (is_ear(current)) {
            const std::uint32_t a = s.prev[current], c = s.next[current];
            out.triangles.push_back({index(a), index(current), index(c)});
            s.removed[current] = 1;
            s.next[a] = c;
            s.prev[c] = a;
            --remaining;
            s.turn[a] = static_cast<std::int8_t>(sign<Wide>(orient<Wide>(at(s.prev[a]), at(a), at(c))));
            s.turn[c] = static_cast<std::int8_t>(sign<Wide>(orient<Wide>(at(a), at(c), at(s.next[c]))));
            current = a;
            misses = 0;
        } else {
            current = s.next[current];
            // A full round without an ear: not a simple ring after all.
            if (++misses > remaining) return false;
        }
    }
    const std::uint32_t a = s.prev[current], c = s.next[current];
    if (orient<Wide>(at(a), at(current), at(c)) <= 0) return false;
    out.triangles.push_back({index(a), index(current), index(c)});
    return true;
}

thread_local Scratch scratch;

}  // namespace

SimpleRingMesh mesh_simple_ring(Triangulation& out, const std::vector<IntVector>& ring) {
    out.vertices.clear();
    out.triangles.clear();
    out.boundaries.clear();
    out.scale = 0.001 / static_cast<double>(global_config.grid > 0 ? global_config.grid : 1);
    const std::size_t n = ring.size();
    if (n < 3 || n > point_limit) return SimpleRingMesh::unsupported;
    Int128 twice_area = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const IntVector &p = ring[i], &q = ring[i + 1 == n ? 0 : i + 1];
        if (p.x > coordinate_limit || p.x < -coordinate_limit || p.y > coordinate_limit || p.y < -coordinate_limit ||
            (p.x == q.x && p.y == q.y))
            return SimpleRingMesh::unsupported;
        twice_area += static_cast<Int128>(p.x) * q.y - static_cast<Int128>(q.x) * p.y;
    }
    std::int64_t x0 = ring[0].x, x1 = x0, y0 = ring[0].y, y1 = y0;
    for (const IntVector& p : ring) {
        x0 = std::min<std::int64_t>(x0, p.x);
        x1 = std::max<std::int64_t>(x1, p.x);
        y0 = std::min<std::int64_t>(y0, p.y);
        y1 = std::max<std::int64_t>(y1, p.y);
    }
    const bool narrow = x1 - x0 < (std::int64_t{1} << 31) && y1 - y0 < (std::int64_t{1} << 31);
    const SimpleRingMesh contacts =
        narrow ? edge_contacts<std::int64_t>(ring, scratch) : edge_contacts<Int128>(ring, scratch);
    // A simple ring always encloses area: none means it touches or crosses itself.
    if (contacts != SimpleRingMesh::meshed) return contacts;
    if (twice_area == 0) return SimpleRingMesh::unsupported;
    const bool reversed = twice_area < 0;
    if (!(narrow ? clip_ears<std::int64_t>(ring, reversed, scratch, out)
                 : clip_ears<Int128>(ring, reversed, scratch, out))) {
        out.triangles.clear();
        return SimpleRingMesh::unsupported;
    }
    out.vertices = ring;
    std::vector<std::uint64_t> boundary(n);
    for (std::size_t k = 0; k < n; ++k) boundary[k] = twice_area < 0 ? n - 1 - k : k;
    out.boundaries.push_back(std::move(boundary));
    return SimpleRingMesh::meshed;
}

}  // namespace zolt
