#include "viewport/viewport_triangulation.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/base/config.h"
#include "core/base/interrupt.h"
#include "core/geometry/cdt_adapter.h"
#include "core/geometry/ear_clipping.h"
#include "core/geometry/offset.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"
#include "viewport/ring_rebase.h"
#include "viewport/viewport_doubled_edges.h"

namespace zolt {

namespace {

constexpr const char* triangulate_failed = "Unable to triangulate viewport polygon.";

struct PointHash {
    std::size_t operator()(const IntVector& p) const {
        const std::uint64_t h = static_cast<std::uint64_t>(p.x) * 0x9e3779b97f4a7c15ull;
        return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(p.y) + 0x7f4a7c15ull + (h << 6) + (h >> 2)));
    }
};

struct PointEqual {
    bool operator()(const IntVector& a, const IntVector& b) const { return a.x == b.x && a.y == b.y; }
};

__int128 twice_area(const std::vector<IntVector>& ring) {
    __int128 twice = 0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        twice += static_cast<__int128>(ring[j].x) * ring[i].y - static_cast<__int128>(ring[i].x) * ring[j].y;
    return twice < 0 ? -twice : twice;
}

// The mesher needs a ring that encloses area: all-collinear input can bring it down, and has
// no triangle to give anyway.
bool encloses_area(const std::vector<IntVector>& ring) {
    return ring.size() >= 3 && twice_area(ring) != 0;
}

// A simple ring without holes goes to the exact ear clipper; a ring with two crossing edges is
// refused by the constrained triangulator as well, so it gets no second attempt there. True
// when the ear clipper meshed the ring, which it does only where no two edges touch.
bool triangulate_if_area(Triangulation& out, const Polygon& polygon) {
    if (!encloses_area(polygon.vertices)) return false;
    if (polygon.holes.empty()) {
        const SimpleRingMesh simple = mesh_simple_ring(out, polygon.vertices);
        if (simple == SimpleRingMesh::meshed) return true;
        if (simple == SimpleRingMesh::crossing) return false;
    }
    triangulate_polygon(out, polygon);
    return false;
}

// Twice the area the triangles cover, exactly.
__int128 twice_mesh_area(const Triangulation& t) {
    __int128 total = 0;
    for (const auto& tri : t.triangles) {
        const IntVector &a = t.vertices[tri[0]], &b = t.vertices[tri[1]], &c = t.vertices[tri[2]];
        const __int128 cross = (static_cast<__int128>(b.x) - a.x) * (static_cast<__int128>(c.y) - a.y) -
                               (static_cast<__int128>(c.x) - a.x) * (static_cast<__int128>(b.y) - a.y);
        total += cross < 0 ? -cross : cross;
    }
    return total;
}

bool fail(ErrorHandler& error) {
    error.error(triangulate_failed);
    return false;
}

std::vector<IntVector> snapped_normalized(const std::vector<IntVector>& ring, long grid) {
    std::vector<IntVector> out;
    out.reserve(ring.size());
    for (const IntVector& p : ring) out.push_back(snap_point(p, grid));
    normalize_ring(out);
    return out;
}

Polygon snapped_polygon(const std::vector<IntVector>& outer, const std::vector<std::vector<IntVector>>& holes,
                        long grid) {
    std::vector<std::vector<IntVector>> h;
    h.reserve(holes.size());
    for (const auto& ring : holes) h.push_back(snapped_normalized(ring, grid));
    // The full constructor also orients the rings as the mesher expects.
    return Polygon(snapped_normalized(outer, grid), std::move(h));
}

// Rings of a union may touch one another where a vertex of one lies inside an edge of another
// (a hole meeting its outline). Scaled for the triangulator that point no longer lies exactly
// on the edge and reads as a crossing; cutting the edge at the point keeps the touch exact.
// True when some edge was cut.
bool cut_edges_at_touching_vertices(Polygon& polygon) {
    std::vector<std::vector<IntVector>*> rings{&polygon.vertices};
    for (auto& hole : polygon.holes) rings.push_back(&hole);
    std::vector<IntVector> points;
    for (const auto* ring : rings) points.insert(points.end(), ring->begin(), ring->end());
    std::sort(points.begin(), points.end(), [](const IntVector& a, const IntVector& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const IntVector& a, const IntVector& b) { return a.x == b.x && a.y == b.y; }),
                 points.end());
    bool cut = false;
    std::vector<IntVector> inner;
    for (auto* ring : rings) {
        const std::size_t n = ring->size();
        if (n < 2) continue;
        std::vector<IntVector> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const IntVector a = (*ring)[i], b = (*ring)[(i + 1) % n];
            out.push_back(a);
            if (a.x == b.x && a.y == b.y) continue;
            const auto x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
            const auto y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
            auto it = std::lower_bound(points.begin(), points.end(), x0,
                                       [](const IntVector& p, decltype(x0) x) { return p.x < x; });
            inner.clear();
            const __int128 dx = static_cast<__int128>(b.x) - a.x, dy = static_cast<__int128>(b.y) - a.y;
            for (; it != points.end() && it->x <= x1; ++it) {
                const IntVector q = *it;
                if (q.y < y0 || q.y > y1 || (q.x == a.x && q.y == a.y) || (q.x == b.x && q.y == b.y)) continue;
                const __int128 qx = static_cast<__int128>(q.x) - a.x, qy = static_cast<__int128>(q.y) - a.y;
                if (dx * qy - dy * qx == 0) inner.push_back(q);
            }
            if (inner.empty()) continue;
            // Along the edge from a: the box test above already put each point between the ends.
            std::sort(inner.begin(), inner.end(), [&](const IntVector& p, const IntVector& q) {
                const __int128 tp = (static_cast<__int128>(p.x) - a.x) * dx + (static_cast<__int128>(p.y) - a.y) * dy;
                const __int128 tq = (static_cast<__int128>(q.x) - a.x) * dx + (static_cast<__int128>(q.y) - a.y) * dy;
                return tp < tq;
            });
            out.insert(out.end(), inner.begin(), inner.end());
            cut = true;
        }
        *ring = std::move(out);
    }
    return cut;
}

}  // namespace

void normalize_ring(std::vector<IntVector>& ring) {
    if (ring.size() < 2) return;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < ring.size(); ++i) {
        if (ring[i] == ring[kept - 1]) continue;
        ring[kept++] = ring[i];
    }
    ring.resize(kept);
    if (ring.size() >= 2 && ring.back() == ring.front()) ring.pop_back();
}

void append_triangulation(const Triangulation& t, std::int64_t origin_x, std::int64_t origin_y,
                          ViewportMeshTables tables, double scale) {
    const std::uint64_t base = tables.vertices.size();
    for (const IntVector& v : t.vertices)
        tables.vertices.push_back({static_cast<double>(v.x) * scale + static_cast<double>(origin_x),
                                   static_cast<double>(v.y) * scale + static_cast<double>(origin_y)});
    for (const auto& tri : t.triangles) tables.triangles.push_back({tri[0] + base, tri[1] + base, tri[2] + base});
    for (const auto& loop : t.boundaries) {
        const std::size_t n = loop.size();
        for (std::size_t i = 0; i < n; ++i) tables.edges.push_back({loop[i] + base, loop[(i + 1) % n] + base});
    }
}

std::vector<std::vector<IntVector>> split_ring_at_repeated_points(std::vector<IntVector> ring) {
    std::vector<std::vector<IntVector>> output;
    {
        // Most rings visit no point twice and come back whole; sorting a copy tells without
        // building the point map.
        std::vector<IntVector> sorted = ring;
        std::sort(sorted.begin(), sorted.end(),
                  [](const IntVector& a, const IntVector& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
            if (ring.size() >= 3) output.push_back(std::move(ring));
            return output;
        }
    }
    std::vector<std::vector<IntVector>> work;
    work.push_back(std::move(ring));
    std::unordered_map<IntVector, std::size_t, PointHash, PointEqual> seen;
    while (!work.empty()) {
        std::vector<IntVector> r = std::move(work.back());
        work.pop_back();
        seen.clear();
        bool split = false;
        for (std::size_t k = 0; k < r.size(); ++k) {
            const auto [it, inserted] = seen.emplace(r[k], k);
            if (inserted) continue;
            const std::size_t o = it->second;
            std::vector<IntVector> loop(r.begin() + static_cast<std::ptrdiff_t>(o),
                                        r.begin() + static_cast<std::ptrdiff_t>(k));
            std::vector<IntVector> rest(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(o) + 1);
            rest.insert(rest.end(), r.begin() + static_cast<std::ptrdiff_t>(k) + 1, r.end());
            if (loop.size() >= 3) work.push_back(std::move(loop));
            if (rest.size() >= 3) work.push_back(std::move(rest));
            split = true;
            break;
        }
        if (!split && r.size() >= 3) output.push_back(std::move(r));
    }
    return output;
}

namespace {

// The centre of the box of every ring's points ((0, 0), `any` false, for a polygon without any).
struct BoxCentre {
    std::int64_t x = 0, y = 0;
    bool any = false;
};

BoxCentre box_centre(const Polygon& polygon) {
    BoxCentre centre;
    std::int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    auto extend = [&](const std::vector<IntVector>& ring) {
        for (const IntVector& p : ring) {
            if (!centre.any) {
                min_x = max_x = p.x;
                min_y = max_y = p.y;
                centre.any = true;
            }
            min_x = std::min<std::int64_t>(min_x, p.x);
            max_x = std::max<std::int64_t>(max_x, p.x);
            min_y = std::min<std::int64_t>(min_y, p.y);
            max_y = std::max<std::int64_t>(max_y, p.y);
        }
    };
    extend(polygon.vertices);
    for (const auto& hole : polygon.holes) extend(hole);
    if (centre.any) {
        centre.x = static_cast<std::int64_t>((static_cast<__int128>(min_x) + max_x) / 2);
        centre.y = static_cast<std::int64_t>((static_cast<__int128>(min_y) + max_y) / 2);
    }
    return centre;
}

// The repair path: the rings rebased round their centre, united under the even-odd rule, the
// union's rings split where they pass a point twice, holes given to their pieces, each piece
// triangulated. False (nothing reported) where any step fails; rows appended stay.
bool mesh_through_union(const Polygon& polygon, ViewportMeshTables tables) {
    const long grid = std::max<long>(1, global_config.grid);
    const unsigned __int128 s = static_cast<unsigned __int128>(grid) * static_cast<unsigned __int128>(grid);

    const BoxCentre centre = box_centre(polygon);
    const std::int64_t cx = centre.x, cy = centre.y;

    const RingScale factor{static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(s >> 64), false};
    std::vector<IntVector> outer;
    if (!rebase_ring_points(polygon.vertices, cx, cy, factor, outer)) return false;
    std::vector<std::vector<IntVector>> holes(polygon.holes.size());
    for (std::size_t i = 0; i < polygon.holes.size(); ++i)
        if (!rebase_ring_points(polygon.holes[i], cx, cy, factor, holes[i])) return false;

    std::vector<Polygon> input;
    input.push_back(snapped_polygon(outer, holes, grid));
    ErrorHandler union_error;
    const std::vector<Polygon> united = union_polytree(input, union_error);
    if (united.empty()) return false;

    const double sd = static_cast<double>(s);
    const double inv = sd > std::numeric_limits<double>::max() ? 0.0 : 1.0 / sd;
    const std::size_t triangles_before = tables.triangles.size();
    for (const Polygon& q : united) {
        std::vector<std::vector<IntVector>> pieces = split_ring_at_repeated_points(q.vertices);
        std::vector<std::vector<std::vector<IntVector>>> piece_holes(pieces.size());
        for (const auto& hole : q.holes) {
            for (auto& h : split_ring_at_repeated_points(hole)) {
                if (pieces.empty()) return false;
                // Pieces cut at a shared vertex both "contain" a hole that touches that vertex;
                // the hole then belongs to the smallest of them, the innermost.
                std::size_t container = pieces.size();
                __int128 container_area = 0;
                for (std::size_t j = 0; j < pieces.size(); ++j) {
                    const bool inside = std::all_of(h.begin(), h.end(), [&](const IntVector& p) {
                        return point_in_polygon(p, pieces[j]);
                    });
                    if (!inside) continue;
                    const __int128 area = twice_area(pieces[j]);
                    if (container == pieces.size() || area < container_area) {
                        container = j;
                        container_area = area;
                    }
                }
                if (container == pieces.size()) return false;
                piece_holes[container].push_back(std::move(h));
            }
        }
        for (std::size_t j = 0; j < pieces.size(); ++j) {
            const Polygon piece = snapped_polygon(pieces[j], piece_holes[j], grid);
            Triangulation t;
            triangulate_if_area(t, piece);
            if (t.triangles.empty() && encloses_area(piece.vertices)) {
                Polygon cut = piece;
                if (cut_edges_at_touching_vertices(cut)) triangulate_if_area(t, cut);
            }
            if (t.triangles.empty()) return false;
            append_triangulation(t, cx, cy, tables, inv);
        }
    }
    return tables.triangles.size() != triangles_before;
}

// Rings up to this many points that the direct mesher refuses go through the union first, as
// they always have; larger ones, whose union may take minutes (the library joins the common
// edges of its output rings pairwise), and smaller ones the union cannot mesh, go straight to
// the crossing mesher.
constexpr std::size_t union_road_points = 4096;

std::size_t point_count(const Polygon& polygon) {
    std::size_t n = polygon.vertices.size();
    for (const auto& hole : polygon.holes) n += hole.size();
    return n;
}

enum class CrossingMesh { meshed, empty, failed, interrupted };

// Every ring in one constrained triangulation, the crossings added as points, the triangles
// kept where the even-odd rule fills. Points are rebased round the centre of the box so that
// the floating-point crossings keep the precision of the input. Nothing is appended unless it
// meshed.
CrossingMesh mesh_crossing_rings(const Polygon& polygon, CdtOverlaps overlaps, ViewportMeshTables tables) {
    std::vector<const std::vector<IntVector>*> rings{&polygon.vertices};
    for (const auto& hole : polygon.holes) rings.push_back(&hole);
    const BoxCentre centre = box_centre(polygon);
    if (!centre.any) return CrossingMesh::empty;
    const std::int64_t cx = centre.x, cy = centre.y;
    std::vector<RealVector> points;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const auto* ring : rings) {
        const std::size_t first = points.size(), n = ring->size();
        if (first + n >= cdt_no_neighbour) return CrossingMesh::failed;
        for (const IntVector& p : *ring)
            points.push_back({static_cast<double>(static_cast<__int128>(p.x) - cx),
                              static_cast<double>(static_cast<__int128>(p.y) - cy)});
        if (n < 2) continue;
        for (std::size_t i = 0; i < n; ++i)
            edges.emplace_back(static_cast<std::uint32_t>(first + i), static_cast<std::uint32_t>(first + (i + 1) % n));
    }
    CdtMesh mesh;
    std::string failure;
    if (!cdt_triangulate_crossing(points, edges, overlaps, mesh, failure))
        return failure == interrupted_message ? CrossingMesh::interrupted : CrossingMesh::failed;
    if (mesh.triangles.empty()) return CrossingMesh::empty;
    // Only the points the triangles use go into the tables.
    std::vector<std::uint64_t> row(mesh.vertices.size(), std::numeric_limits<std::uint64_t>::max());
    auto vertex = [&](std::uint32_t k) {
        if (row[k] == std::numeric_limits<std::uint64_t>::max()) {
            row[k] = tables.vertices.size();
            tables.vertices.push_back({mesh.vertices[k].x + static_cast<double>(cx),
                                       mesh.vertices[k].y + static_cast<double>(cy)});
        }
        return row[k];
    };
    for (const auto& t : mesh.triangles) tables.triangles.push_back({vertex(t[0]), vertex(t[1]), vertex(t[2])});
    // The outline: the sides of kept triangles that border no kept triangle.
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i)
        for (int k = 0; k < 3; ++k)
            if (mesh.neighbours[i][k] == cdt_no_neighbour)
                tables.edges.push_back({row[mesh.triangles[i][k]], row[mesh.triangles[i][(k + 1) % 3]]});
    return CrossingMesh::meshed;
}

// The shortest loop that the ring repeats all the way round; the ring itself when it repeats
// none.
std::size_t repeat_length(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    for (std::size_t p = 1; p <= n / 2; ++p) {
        if (n % p != 0) continue;
        bool repeats = true;
        for (std::size_t i = p; i < n && repeats; ++i) repeats = ring[i] == ring[i - p];
        if (repeats) return p;
    }
    return n;
}

// `rings` come with every stretch that edges cover an even number of times taken out, or as
// they are where there is none. Where every edge went, the ring is a loop traced twice (or
// four times, ...): it fills what the loop fills once, as the direct mesher reads a simple
// ring traced twice; any other ring whose edges all went fills what its edges bound once.
bool mesh_crossing_polygon(const Polygon& rings, bool cancelled_whole, ViewportMeshTables tables,
                           ErrorHandler& error) {
    if (cancelled_whole && rings.holes.empty()) {
        const std::size_t loop = repeat_length(rings.vertices);
        if (loop < rings.vertices.size()) {
            std::vector<IntVector> once(rings.vertices.begin(), rings.vertices.begin() + static_cast<std::ptrdiff_t>(loop));
            return triangulate_viewport_polygon(Polygon(std::move(once), {}, normalized_rings), tables, error);
        }
    }
    const CrossingMesh mesh =
        mesh_crossing_rings(rings, cancelled_whole ? CdtOverlaps::once : CdtOverlaps::counted, tables);
    if (mesh == CrossingMesh::meshed) return true;
    if (mesh == CrossingMesh::interrupted) {
        error.error(interrupted_message);
        return false;
    }
    return fail(error);
}

}  // namespace

bool triangulate_viewport_polygon(const Polygon& polygon, ViewportMeshTables tables, ErrorHandler& error) {
    Triangulation direct;
    const bool simple = triangulate_if_area(direct, polygon);
    // Each step below may take a good part of a second on a ring of many points; one that
    // was told to stop goes no further (asked with the clock read each time, as the steps
    // are few).
    auto stopped = [&error] {
        if (!interrupt_requested_coarse()) return false;
        error.error(interrupted_message);
        return true;
    };
    if (direct.triangles.empty() && !simple && stopped()) return false;
    // Edges lying on each other along a stretch (slits, spikes, folds, a hole on its outline)
    // bound nothing under the even-odd rule. The constrained triangulator takes such a stretch
    // for one boundary, which fills a notch whose side runs along the outline, and the union
    // may nest its rings wrongly round it; the rings without those stretches fill the region
    // as it is. Rings that went whole (a ring traced twice) keep what they gave before.
    std::vector<std::vector<IntVector>> loops;
    bool cancelled_whole = false;
    if (!simple) {
        std::vector<const std::vector<IntVector>*> rings{&polygon.vertices};
        for (const auto& hole : polygon.holes) rings.push_back(&hole);
        if (cancel_doubled_stretches(rings, loops))
            cancelled_whole = loops.empty();
        else
            loops.clear();
    }
    std::optional<Polygon> apart;
    Triangulation direct_apart;
    if (!loops.empty() && direct.triangles.empty() && stopped()) return false;
    if (!loops.empty()) {
        std::vector<IntVector> first = std::move(loops.front());
        loops.erase(loops.begin());
        apart.emplace(std::move(first), std::move(loops), normalized_rings);
        // Not gated on the first loop's area as the input is: a loop through a crossing may
        // enclose as much one way round as the other.
        if (!apart->holes.empty() || mesh_simple_ring(direct_apart, apart->vertices) == SimpleRingMesh::unsupported)
            triangulate_polygon(direct_apart, *apart);
        if (!direct.triangles.empty() && !direct_apart.triangles.empty() &&
            twice_mesh_area(direct) != twice_mesh_area(direct_apart))
            direct = std::move(direct_apart);
    }
    if (!direct.triangles.empty()) {
        append_triangulation(direct, 0, 0, tables, 1.0);
        return true;
    }
    if (stopped()) return false;
    const std::size_t vertices = tables.vertices.size(), triangles = tables.triangles.size(),
                      edges = tables.edges.size();
    auto drop_rows = [&] {
        tables.vertices.resize(vertices);
        tables.triangles.resize(triangles);
        tables.edges.resize(edges);
    };
    if (point_count(polygon) <= union_road_points) {
        if (mesh_through_union(polygon, tables)) return true;
        if (apart) {
            drop_rows();
            if (!direct_apart.triangles.empty()) {
                append_triangulation(direct_apart, 0, 0, tables, 1.0);
                return true;
            }
            if (mesh_through_union(*apart, tables)) return true;
        }
        drop_rows();
    } else if (apart && !direct_apart.triangles.empty()) {
        append_triangulation(direct_apart, 0, 0, tables, 1.0);
        return true;
    }
    return mesh_crossing_polygon(apart ? *apart : polygon, cancelled_whole, tables, error);
}

bool triangulate_viewport_ring_set(const Polygon& polygon, ViewportMeshTables tables, ErrorHandler& error) {
    const std::uint64_t base = tables.vertices.size();
    std::vector<RealVector> points;
    std::vector<std::uint64_t> ends;
    auto add_ring = [&](const std::vector<IntVector>& ring) {
        const std::uint64_t first = points.size();
        for (const IntVector& p : ring) {
            points.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
            tables.vertices.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
        }
        const std::uint64_t n = ring.size();
        for (std::uint64_t i = 0; i < n; ++i)
            tables.edges.push_back({base + first + i, base + first + (i + 1) % n});
        ends.push_back(points.size());
    };
    add_ring(polygon.vertices);
    for (const auto& hole : polygon.holes)
        if (!hole.empty()) add_ring(hole);
    std::vector<RealVector> corners;
    triangulate_rings(points, ends, corners, error);
    if (error.failed()) return false;
    for (std::size_t i = 0; i + 2 < corners.size(); i += 3) {
        const std::uint64_t n = tables.vertices.size();
        for (int k = 0; k < 3; ++k) tables.vertices.push_back({corners[i + k].x, corners[i + k].y});
        tables.triangles.push_back({n, n + 1, n + 2});
    }
    return true;
}

}  // namespace zolt
