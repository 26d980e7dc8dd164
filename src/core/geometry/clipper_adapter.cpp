// Every use of the clipping library sits in this unit.
#include "core/geometry/clipper_adapter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string>

#include <polyclipping/clipper.hpp>

#include "core/geometry/ring.h"

namespace zolt {

namespace {

namespace cl = ClipperLib;

// Join kinds by name: the library numbers its join types in its own way.
cl::JoinType join_type(OffsetJoin join) {
    switch (join) {
        case OffsetJoin::round:
            return cl::jtRound;
        case OffsetJoin::miter:
            break;
    }
    return cl::jtMiter;
}

cl::Path to_path(const std::vector<IntVector>& ring, bool positive) {
    cl::Path path;
    path.reserve(ring.size());
    for (const IntVector& p : ring) path.emplace_back(p.x, p.y);
    // The offsetter tells outlines from holes by orientation, so both are normalised.
    const Int128 area = ring_area_exact(ring);
    if ((positive && area < 0) || (!positive && area > 0)) std::reverse(path.begin(), path.end());
    return path;
}

// The even-odd rule ignores orientation: rings go in as stored.
cl::Path from_ring(const std::vector<IntVector>& ring) {
    cl::Path path;
    path.reserve(ring.size());
    for (const IntVector& p : ring) path.emplace_back(p.x, p.y);
    return path;
}

void polygon_to_paths(const Polygon& polygon, cl::Paths& out) {
    out.push_back(to_path(polygon.vertices, true));
    for (const auto& hole : polygon.holes) out.push_back(to_path(hole, false));
}

std::vector<IntVector> from_path(const cl::Path& path) {
    std::vector<IntVector> ring;
    ring.reserve(path.size());
    for (const cl::IntPoint& p : path) ring.emplace_back(static_cast<long>(p.X), static_cast<long>(p.Y));
    return ring;
}

// Post-order over an outline, its holes and the islands inside them, without recursion:
// islands come before the polygon that holds them.
void polytree_to_polygons(const cl::PolyNode* node, std::vector<Polygon>& out) {
    struct Frame {
        const cl::PolyNode* outline;
        std::size_t hole;
        std::size_t island;
    };
    std::vector<Frame> stack{{node, 0, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.hole < f.outline->Childs.size()) {
            const cl::PolyNode* hole = f.outline->Childs[f.hole];
            if (f.island < hole->Childs.size()) {
                const cl::PolyNode* island = hole->Childs[f.island++];
                stack.push_back({island, 0, 0});
            } else {
                f.hole++;
                f.island = 0;
            }
            continue;
        }
        std::vector<std::vector<IntVector>> holes;
        holes.reserve(f.outline->Childs.size());
        for (const cl::PolyNode* hole : f.outline->Childs) holes.push_back(from_path(hole->Contour));
        out.emplace_back(from_path(f.outline->Contour), std::move(holes));
        stack.pop_back();
    }
}

void read_tree(const cl::PolyTree& tree, std::vector<Polygon>& out) {
    for (const cl::PolyNode* child : tree.Childs) polytree_to_polygons(child, out);
}

bool in_offset_range(const std::vector<const Polygon*>& polygons, const std::vector<double>& deltas) {
    double reach = 0;
    for (double d : deltas) {
        if (!std::isfinite(d)) return false;
        reach += std::fabs(d);
    }
    Int128 largest = 0;
    auto scan = [&largest](const std::vector<IntVector>& ring) {
        for (const IntVector& p : ring) {
            largest = std::max<Int128>(largest, p.x < 0 ? -static_cast<Int128>(p.x) : p.x);
            largest = std::max<Int128>(largest, p.y < 0 ? -static_cast<Int128>(p.y) : p.y);
        }
    };
    for (const Polygon* p : polygons) {
        scan(p->vertices);
        for (const auto& h : p->holes) scan(h);
    }
    return static_cast<double>(largest) + reach <= static_cast<double>(offset_coordinate_limit);
}

// Groups of polygons whose boxes, grown by `reach`, overlap (directly or through others):
// offsets of different groups cannot meet, so each group runs on its own and the sweeps stay
// small. Groups keep the order of their first polygon and, inside, the input order.
std::vector<std::vector<const Polygon*>> interacting_clusters(const std::vector<const Polygon*>& polygons,
                                                              double reach) {
    const std::size_t n = polygons.size();
    struct Grown {
        double x0, y0, x1, y1;
    };
    std::vector<Grown> boxes(n);
    for (std::size_t i = 0; i < n; i++) {
        ErrorHandler ignored;
        const IntBox b = polygons[i]->bounds(ignored);
        boxes[i] = {static_cast<double>(b.min.x) - reach, static_cast<double>(b.min.y) - reach,
                    static_cast<double>(b.max.x) + reach, static_cast<double>(b.max.y) + reach};
    }
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; i++) parent[i] = i;
    auto find = [&parent](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a].x0 < boxes[b].x0; });
    // Sweep along x; boxes still open at the current left edge are the only candidates.
    std::vector<std::size_t> open;
    for (std::size_t i : order) {
        const Grown& g = boxes[i];
        std::size_t kept = 0;
        for (std::size_t j : open) {
            if (boxes[j].x1 < g.x0) continue;
            open[kept++] = j;
            if (boxes[j].y0 <= g.y1 && g.y0 <= boxes[j].y1) {
                const std::size_t a = find(i), b = find(j);
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
        open.resize(kept);
        open.push_back(i);
    }
    std::vector<std::vector<const Polygon*>> clusters;
    std::vector<std::size_t> slot(n, n);
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t root = find(i);
        if (slot[root] == n) {
            slot[root] = clusters.size();
            clusters.emplace_back();
        }
        clusters[slot[root]].push_back(polygons[i]);
    }
    return clusters;
}

}  // namespace

std::vector<Polygon> clipper_offset(const std::vector<const Polygon*>& polygons,
                                    const std::vector<double>& deltas, const OffsetSettings& settings,
                                    ErrorHandler& error) {
    std::vector<Polygon> result;
    if (deltas.empty() || polygons.empty()) return result;
    if (!in_offset_range(polygons, deltas)) {
        error.error("Offset refused: coordinates and distances must stay within " +
                    std::to_string(offset_coordinate_limit) + " database units.");
        return result;
    }
    try {
        double reach = 0;
        for (double d : deltas) reach += std::fabs(d);
        // A mitred corner reaches out by up to the miter limit times the distance.
        reach *= std::max(1.0, settings.miter_limit);
        for (const auto& cluster : interacting_clusters(polygons, reach)) {
            cl::Paths paths;
            for (const Polygon* p : cluster) polygon_to_paths(*p, paths);
            cl::ClipperOffset offsetter(settings.miter_limit, settings.arc_tolerance);
            for (std::size_t pass = 0; pass + 1 < deltas.size(); pass++) {
                offsetter.AddPaths(paths, join_type(settings.join), cl::etClosedPolygon);
                cl::Paths next;
                offsetter.Execute(next, deltas[pass]);
                offsetter.Clear();
                paths = std::move(next);
            }
            offsetter.AddPaths(paths, join_type(settings.join), cl::etClosedPolygon);
            cl::PolyTree tree;
            offsetter.Execute(tree, deltas.back());
            read_tree(tree, result);
        }
    } catch (const std::bad_alloc&) {
        result.clear();
        error.error("Out of memory in polygon offset.");
    } catch (const std::exception& e) {
        result.clear();
        error.error(std::string("Polygon offset failed: ") + e.what());
    }
    return result;
}

std::vector<Polygon> clipper_union_even_odd(const std::vector<Polygon>& polygons, ErrorHandler& error) {
    std::vector<Polygon> result;
    try {
        cl::Paths paths;
        for (const Polygon& p : polygons) {
            paths.push_back(from_ring(p.vertices));
            for (const auto& h : p.holes) paths.push_back(from_ring(h));
        }
        cl::Clipper clipper;
        clipper.AddPaths(paths, cl::ptSubject, true);
        cl::PolyTree tree;
        clipper.Execute(cl::ctUnion, tree, cl::pftEvenOdd, cl::pftEvenOdd);
        read_tree(tree, result);
    } catch (const std::bad_alloc&) {
        result.clear();
        error.error("Out of memory in polygon union.");
    } catch (const std::exception& e) {
        result.clear();
        error.error(std::string("Polygon union failed: ") + e.what());
    }
    return result;
}

}  // namespace zolt
