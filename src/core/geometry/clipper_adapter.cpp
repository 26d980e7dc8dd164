// Every use of the clipping library sits in this unit.
#include "core/geometry/clipper_adapter.h"
#include "core/geometry/box_groups_parallel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include <polyclipping/clipper.hpp>

#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "core/geometry/boolean.h"
#include "core/geometry/convex_offset.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"
#include "core/geometry/touching_rings.h"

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

// Whether a ring turns the same way, strictly, at every corner and goes round once (its points
// come to a lowest one, in x then y, only once): a convex ring, which neither touches itself
// nor has a point on another of its edges.
bool strictly_convex(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    auto before = [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    int sign = 0;
    std::size_t lowest = 0;
    for (std::size_t k = 0; k < n; k++) {
        const IntVector& a = ring[k == 0 ? n - 1 : k - 1];
        const IntVector& b = ring[k];
        const IntVector& c = ring[k + 1 == n ? 0 : k + 1];
        const Int128 turn = static_cast<Int128>(b.x - a.x) * (c.y - b.y) - static_cast<Int128>(b.y - a.y) * (c.x - b.x);
        const int s = turn > 0 ? 1 : turn < 0 ? -1 : 0;
        if (s == 0 || (sign != 0 && s != sign)) return false;
        sign = s;
        if (before(b, a) && before(b, c)) lowest++;
    }
    return lowest == 1;
}

// A result's rings are snapped to the grid; the rings one pass hands to the next keep the
// library's points, so passes chained here give what the library gives them chained.
void emit_polygon(std::vector<Polygon>& out, std::vector<IntVector> outer, std::vector<std::vector<IntVector>> holes,
                  bool snap) {
    auto clean = [snap](std::vector<IntVector>& ring) {
        if (snap)
            Polygon::normalize_ring(ring);
        else
            remove_duplicate_points(ring);
    };
    clean(outer);
    for (auto& h : holes) clean(h);
    // A convex outline alone is its own region, as the rings' separation below would leave it
    // (the offsets of convex polygons, most small results).
    if (holes.empty() && strictly_convex(outer)) {
        out.emplace_back(std::move(outer), std::move(holes), normalized_rings);
        return;
    }
    // The library's union may read rings touching at a vertex out as one ring through it twice,
    // leave a hole touching its ring round a part, or run a ring there and back along a stretch
    // (snapping makes more of these): the rings come apart into the region's own.
    for (RingSet& set : separate_rings_touching_edges(std::move(outer), std::move(holes)))
        out.emplace_back(std::move(set.outer), std::move(set.holes), normalized_rings);
}

// The coordinates of the lines the tiles were cut along, per axis, sorted.
struct Seams {
    std::vector<long> along[2];
};

// A cut leaves a vertex where a ring crossed a seam; once the pieces are united it sits on the
// seam, within rounding of the edge it split, between neighbours on either side, and the
// offset run on the whole set has no such vertex: it goes, so tiles leave no trace.
bool on_seam(const IntVector& prev, const IntVector& v, const IntVector& next, const Seams& seams) {
    bool crossing = false;
    for (int axis = 0; axis < 2 && !crossing; axis++) {
        const long c = axis == 0 ? v.x : v.y;
        const std::vector<long>& lines = seams.along[axis];
        if (!std::binary_search(lines.begin(), lines.end(), c)) continue;
        const long p = axis == 0 ? prev.x : prev.y, n = axis == 0 ? next.x : next.y;
        // Two tiles may round their cut of one edge a unit apart: the ring then steps along
        // the seam, and the first crossing's next neighbour lies on the seam itself.
        crossing = (p < c && n >= c) || (p > c && n <= c);
        // A run along the seam split where the tiles' corners were: exactly in line.
        if (p == c && n == c) {
            const long pv = axis == 0 ? prev.y : prev.x, vv = axis == 0 ? v.y : v.x, nv = axis == 0 ? next.y : next.x;
            if ((pv < vv && vv < nv) || (pv > vv && vv > nv)) return true;
        }
    }
    if (!crossing) return false;
    const long double ex = static_cast<long double>(next.x) - prev.x, ey = static_cast<long double>(next.y) - prev.y;
    const long double vx = static_cast<long double>(v.x) - prev.x, vy = static_cast<long double>(v.y) - prev.y;
    const long double cross = ex * vy - ey * vx;
    // Within two units of the edge: the crossing and, on a long edge cut more than once, its
    // neighbouring crossing are each rounded by half a unit per axis.
    return cross * cross <= 4 * (ex * ex + ey * ey);
}

void drop_seam_vertices(std::vector<IntVector>& ring, const Seams& seams) {
    const std::size_t n = ring.size();
    if (n < 4) return;
    auto seam_coordinate = [&](const IntVector& v) {
        return std::binary_search(seams.along[0].begin(), seams.along[0].end(), v.x) ||
               std::binary_search(seams.along[1].begin(), seams.along[1].end(), v.y);
    };
    // Start from a vertex off every seam, so the walk's first neighbour is one that stays.
    std::size_t start = 0;
    while (start < n && seam_coordinate(ring[start])) start++;
    if (start == n) return;
    std::vector<IntVector> kept;
    kept.reserve(n);
    kept.push_back(ring[start]);
    for (std::size_t k = 1; k < n; k++) {
        const IntVector& v = ring[(start + k) % n];
        const IntVector& next = ring[(start + k + 1) % n];
        if (seam_coordinate(v) && on_seam(kept.back(), v, next, seams)) continue;
        kept.push_back(v);
    }
    if (kept.size() >= 3) ring = std::move(kept);
}

// ---- nesting the rings of a result by where they lie
//
// The library labels each ring of its result an outline or a hole and hangs it below the ring it
// takes to hold it. Where its joins split rings that met along bridges of no width (a shrink by
// half a width leaves many), it can label a split-off part wrongly and hang it below a ring that
// does not hold it: a filled part read out as a hole of another polygon. The rings themselves
// bound the region whatever their labels, and they never cross: a ring is a hole when an odd
// number of rings hold it, and the smallest ring that holds it is its parent. The library's
// nesting is kept wherever it is that one.

struct PathBox {
    cl::cInt x0, y0, x1, y1;
    bool holds(const PathBox& o) const { return x0 <= o.x0 && y0 <= o.y0 && o.x1 <= x1 && o.y1 <= y1; }
};

PathBox box_of(const cl::Path& path) {
    PathBox b{path[0].X, path[0].Y, path[0].X, path[0].Y};
    for (const cl::IntPoint& p : path) {
        b.x0 = std::min(b.x0, p.X);
        b.y0 = std::min(b.y0, p.Y);
        b.x1 = std::max(b.x1, p.X);
        b.y1 = std::max(b.y1, p.Y);
    }
    return b;
}

// 1 inside the ring, 0 on it, -1 outside, by the winding number; the point is given at `scale`
// times the ring's coordinates (midpoints of edges at 2).
int path_side(Int128 px, Int128 py, const cl::Path& ring, Int128 scale) {
    int w = 0;
    Int128 ux = scale * ring.back().X, uy = scale * ring.back().Y;
    for (const cl::IntPoint& v : ring) {
        const Int128 ax = ux, ay = uy, bx = scale * v.X, by = scale * v.Y;
        ux = bx;
        uy = by;
        if (by == py) {
            if (bx == px) return 0;
            if (ay == py) {
                if ((bx > px) == (ax < px)) return 0;
                continue;
            }
        }
        if ((ay < py) == (by < py)) continue;
        const Int128 t = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
        if (t == 0) return 0;
        if (t > 0 && ay < by)
            ++w;
        else if (t < 0 && ay > by)
            --w;
    }
    return w != 0 ? 1 : -1;
}

// Whether `outer` holds `ring` (two rings of one result, which do not cross): its first vertex
// off `outer` tells, or, when every vertex lies on it, the first midpoint of an edge off it. Rings
// that run along each other all round hold neither.
bool path_holds(const cl::Path& outer, const cl::Path& ring) {
    for (const cl::IntPoint& p : ring) {
        const int side = path_side(p.X, p.Y, outer, 1);
        if (side != 0) return side > 0;
    }
    for (std::size_t i = 0; i < ring.size(); i++) {
        const cl::IntPoint& a = ring[i];
        const cl::IntPoint& b = ring[(i + 1) % ring.size()];
        const int side = path_side(static_cast<Int128>(a.X) + b.X, static_cast<Int128>(a.Y) + b.Y, outer, 2);
        if (side != 0) return side > 0;
    }
    return false;
}

constexpr std::size_t no_parent = static_cast<std::size_t>(-1);

// Each ring's parent (no_parent at the top) and whether it is a hole, by where the rings lie.
// Candidates are the rings whose boxes hold the ring's box, found in a sweep along x.
void nest_paths(const std::vector<const cl::Path*>& rings, std::vector<std::size_t>& parent,
                std::vector<char>& hole) {
    const std::size_t n = rings.size();
    std::vector<PathBox> boxes(n);
    std::vector<double> areas(n);
    for (std::size_t i = 0; i < n; i++) {
        boxes[i] = box_of(*rings[i]);
        areas[i] = std::fabs(cl::Area(*rings[i]));
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (boxes[a].x0 != boxes[b].x0) return boxes[a].x0 < boxes[b].x0;
        // Of rings starting at one x, the larger first: a holder comes before what it holds.
        if (areas[a] != areas[b]) return areas[a] > areas[b];
        return a < b;
    });
    parent.assign(n, no_parent);
    std::vector<std::size_t> depth(n, 0);
    std::vector<std::size_t> active;
    for (std::size_t r : order) {
        const PathBox& b = boxes[r];
        active.erase(std::remove_if(active.begin(), active.end(), [&](std::size_t s) { return boxes[s].x1 < b.x0; }),
                     active.end());
        for (std::size_t s : active) {
            if (!boxes[s].holds(b) || areas[s] < areas[r] || !path_holds(*rings[s], *rings[r])) continue;
            depth[r]++;
            if (parent[r] == no_parent || areas[s] < areas[parent[r]]) parent[r] = s;
        }
        active.push_back(r);
    }
    hole.resize(n);
    for (std::size_t i = 0; i < n; i++) hole[i] = depth[i] % 2 == 1;
}

// Rings of a result listed without a tree (the tiles' pieces): each turns as where it lies says,
// outlines counter-clockwise and holes clockwise, for the unions under the non-zero rule after.
void turn_by_nesting(cl::Paths& rings) {
    if (rings.size() < 2) return;
    std::vector<const cl::Path*> listed;
    listed.reserve(rings.size());
    for (const cl::Path& r : rings) listed.push_back(&r);
    std::vector<std::size_t> parent;
    std::vector<char> hole;
    nest_paths(listed, parent, hole);
    for (std::size_t i = 0; i < rings.size(); i++)
        if ((hole[i] != 0) != (cl::Area(rings[i]) < 0)) std::reverse(rings[i].begin(), rings[i].end());
}

// A result's rings in the tree's pre-order, with the library's parent and label of each.
struct TreeRings {
    std::vector<const cl::Path*> rings;
    std::vector<std::size_t> parent;
    std::vector<char> hole;
};

TreeRings tree_rings(const cl::PolyTree& tree) {
    TreeRings out;
    struct Frame {
        const cl::PolyNode* node;
        std::size_t index;
    };
    std::vector<Frame> stack;
    for (auto it = tree.Childs.rbegin(); it != tree.Childs.rend(); ++it) stack.push_back({*it, no_parent});
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        const std::size_t index = out.rings.size();
        out.rings.push_back(&f.node->Contour);
        out.parent.push_back(f.index);
        out.hole.push_back(f.index != no_parent && !out.hole[f.index]);
        for (auto it = f.node->Childs.rbegin(); it != f.node->Childs.rend(); ++it) stack.push_back({*it, index});
    }
    return out;
}

// Post-order over each outline, its holes and the islands inside them, without recursion:
// islands come before the polygon that holds them; outlines, holes and islands keep the order of
// the rings. Rings marked `relabelled` turn the other way round (outlines run counter-clockwise,
// holes clockwise).
// With `seams`, the vertices the tiles' cuts left are dropped from every ring first.
void polytree_to_polygons(const TreeRings& nested, const std::vector<char>& relabelled, std::vector<Polygon>& out,
                          const Seams* seams, bool snap) {
    const std::size_t n = nested.rings.size();
    auto ring_of = [&](std::size_t i) {
        std::vector<IntVector> ring = from_path(*nested.rings[i]);
        if (relabelled[i]) std::reverse(ring.begin(), ring.end());
        if (seams) drop_seam_vertices(ring, *seams);
        return ring;
    };
    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; i++) (nested.parent[i] == no_parent ? roots : children[nested.parent[i]]).push_back(i);
    struct Frame {
        std::size_t outline;
        std::size_t hole;
        std::size_t island;
    };
    std::vector<Frame> stack;
    for (std::size_t root : roots) {
        stack.push_back({root, 0, 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const std::vector<std::size_t>& holes_of = children[f.outline];
            if (f.hole < holes_of.size()) {
                const std::vector<std::size_t>& islands = children[holes_of[f.hole]];
                if (f.island < islands.size()) {
                    const std::size_t island = islands[f.island++];
                    stack.push_back({island, 0, 0});
                } else {
                    f.hole++;
                    f.island = 0;
                }
                continue;
            }
            std::vector<std::vector<IntVector>> holes;
            holes.reserve(holes_of.size());
            for (std::size_t h : holes_of) holes.push_back(ring_of(h));
            emit_polygon(out, ring_of(f.outline), std::move(holes), snap);
            stack.pop_back();
        }
    }
}

void read_tree(const cl::PolyTree& tree, std::vector<Polygon>& out, const Seams* seams = nullptr, bool snap = true) {
    TreeRings nested = tree_rings(tree);
    std::vector<char> relabelled(nested.rings.size(), 0);
    if (nested.rings.size() > 1) {
        std::vector<std::size_t> parent;
        std::vector<char> hole;
        nest_paths(nested.rings, parent, hole);
        bool turned = false;
        for (std::size_t i = 0; i < hole.size(); i++) {
            relabelled[i] = hole[i] != (cl::Area(*nested.rings[i]) < 0);
            turned |= relabelled[i] != 0;
        }
        if (turned || parent != nested.parent || hole != nested.hole) {
            nested.parent = std::move(parent);
            nested.hole = std::move(hole);
        }
    }
    // One polygon per outline; islands in holes add to that.
    out.reserve(out.size() + tree.ChildCount());
    polytree_to_polygons(nested, relabelled, out, seams, snap);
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

// How far, in multiples of the distance, the offset of a polygon's rings reaches past them: at
// a corner the library places a miter at 1 / cos(turn / 2) and squares a sharper one off
// within the miter limit (its square corners lie within sqrt 2); along edges and round joins
// the offset lies at the distance itself.
double reach_factor(const Polygon& polygon, double miter_limit) {
    double factor = 1.0;
    auto scan = [&](const std::vector<IntVector>& ring) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n && factor < miter_limit; i++) {
            const IntVector& a = ring[(i + n - 1) % n];
            const IntVector& b = ring[i];
            const IntVector& c = ring[(i + 1) % n];
            const double ux = static_cast<double>(b.x - a.x), uy = static_cast<double>(b.y - a.y);
            const double vx = static_cast<double>(c.x - b.x), vy = static_cast<double>(c.y - b.y);
            const double lengths = std::hypot(ux, uy) * std::hypot(vx, vy);
            if (!(lengths > 0)) {
                factor = miter_limit;
                break;
            }
            const double one_plus_cos = 1.0 + (ux * vx + uy * vy) / lengths;
            // Turns sharper than the miter limit are squared off; this bound holds for both.
            const double corner = one_plus_cos > 2.0 / (miter_limit * miter_limit) ? std::sqrt(2.0 / one_plus_cos)
                                                                                    : miter_limit;
            factor = std::max(factor, std::max(corner, std::sqrt(2.0)));
        }
    };
    scan(polygon.vertices);
    for (const auto& h : polygon.holes) scan(h);
    // A little more than the bound, for the rounding of the corner points and of this sum.
    return std::min(miter_limit, factor) * (1 + 1e-9);
}

// Groups of polygons whose boxes, each grown by its own reach, overlap (directly or through
// others): offsets of different groups cannot meet, so each group runs on its own and the
// sweeps stay small. Groups keep the order of their first polygon and, inside, the input
// order. The boxes are measured on the pool, when there is one.
std::vector<std::vector<const Polygon*>> interacting_clusters(const std::vector<const Polygon*>& polygons,
                                                              const std::vector<double>& reach, TaskPool* pool) {
    const std::size_t n = polygons.size();
    std::vector<std::array<double, 4>> boxes(n);
    run_in_pieces(pool, n, 4096, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i++) {
            ErrorHandler ignored;
            const IntBox b = polygons[i]->bounds(ignored);
            const double r = reach[i];
            boxes[i] = {static_cast<double>(b.min.x) - r, static_cast<double>(b.min.y) - r,
                        static_cast<double>(b.max.x) + r, static_cast<double>(b.max.y) + r};
        }
    });
    const std::vector<std::vector<std::size_t>> groups =
        touching_box_groups_on<double>(pool, n, [&](std::size_t i) { return boxes[i]; });
    std::vector<std::vector<const Polygon*>> clusters(groups.size());
    for (std::size_t k = 0; k < groups.size(); k++) {
        clusters[k].reserve(groups[k].size());
        for (std::size_t i : groups[k]) clusters[k].push_back(polygons[i]);
    }
    return clusters;
}

// ---- tiled offsets of very large rings
//
// The library's sweep keeps every edge that crosses the scan line active, and its output
// joins walk whole rings, so one ring of 10^5 vertices or more costs time quadratic in its
// size. Near a tile, the offset depends only on the rings within the offset's reach of it:
// the rings are cut into tiles (each tile's rings clipped to the tile grown by more than the
// reach), each tile is offset on its own and cut back to the tile, and the pieces are united.
// The cut edges that clipping adds lie farther from their tile than anything their offset
// can reach, so each tile's piece is the offset restricted to that tile.

// A tile is split while it holds more vertices than this.
constexpr std::size_t tile_vertices = 256;

using TileBox = PathBox;

TileBox path_box(const cl::Path& path) { return box_of(path); }

cl::cInt coordinate(const cl::IntPoint& p, int axis) { return axis == 0 ? p.X : p.Y; }

// The part of a closed ring on one side of the line `axis` = c (below: coordinates <= c).
// Where the ring leaves and comes back, the pieces are joined along the line; those joins
// lie on the cut, outside the reach of the tile the result is for.
cl::Path clip_to_side(const cl::Path& ring, int axis, cl::cInt c, bool below) {
    cl::Path out;
    out.reserve(ring.size() + 8);
    auto inside = [&](const cl::IntPoint& p) { return below ? coordinate(p, axis) <= c : coordinate(p, axis) >= c; };
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; i++) {
        const cl::IntPoint& a = ring[i];
        const cl::IntPoint& b = ring[(i + 1) % n];
        const bool a_in = inside(a), b_in = inside(b);
        if (a_in) out.push_back(a);
        if (a_in == b_in) continue;
        // The crossing, rounded to the nearest integer along the other axis.
        const long double da = static_cast<long double>(coordinate(b, axis) - coordinate(a, axis));
        const long double t = static_cast<long double>(c - coordinate(a, axis)) / da;
        const cl::cInt oa = coordinate(a, 1 - axis), ob = coordinate(b, 1 - axis);
        const cl::cInt other = oa + static_cast<cl::cInt>(std::llround(t * static_cast<long double>(ob - oa)));
        out.push_back(axis == 0 ? cl::IntPoint(c, other) : cl::IntPoint(other, c));
    }
    if (out.size() < 3) out.clear();
    return out;
}

// Rings of a region, each with its box.
struct TileRings {
    TileBox box;
    cl::Paths rings;
    std::vector<TileBox> boxes;
    std::size_t vertices = 0;
};

void keep_side(const TileRings& from, TileRings& to, int axis, cl::cInt c, bool below) {
    for (std::size_t i = 0; i < from.rings.size(); i++) {
        const TileBox& b = from.boxes[i];
        const cl::cInt lo = axis == 0 ? b.x0 : b.y0, hi = axis == 0 ? b.x1 : b.y1;
        if (below ? lo > c : hi < c) continue;
        cl::Path ring = (below ? hi <= c : lo >= c) ? from.rings[i] : clip_to_side(from.rings[i], axis, c, below);
        if (ring.empty()) continue;
        to.vertices += ring.size();
        to.boxes.push_back(path_box(ring));
        to.rings.push_back(std::move(ring));
    }
}

// Offsets one cluster's paths by `delta` tile by tile; the pieces, cut to their tiles, are
// appended to `pieces` for the union (with their tile's box in `piece_tiles`): outer rings as
// polygons, the holes of each tile on one polygon without outer ring.
void tiled_offset(const cl::Paths& paths, double delta, cl::cInt reach, const OffsetSettings& settings,
                  std::vector<Polygon>& pieces, std::vector<TileBox>& piece_tiles, Seams& seams) {
    TileRings all;
    for (const cl::Path& p : paths) {
        if (p.size() < 3) continue;
        all.vertices += p.size();
        all.boxes.push_back(path_box(p));
        all.rings.push_back(p);
    }
    if (all.rings.empty()) return;
    all.box = all.boxes[0];
    for (const TileBox& b : all.boxes)
        all.box = {std::min(all.box.x0, b.x0), std::min(all.box.y0, b.y0), std::max(all.box.x1, b.x1),
                   std::max(all.box.y1, b.y1)};
    // The tiles cover the offset, which reaches past the rings' box.
    all.box = {all.box.x0 - reach, all.box.y0 - reach, all.box.x1 + reach, all.box.y1 + reach};
    // Nothing of the offset reaches farther than `reach` from the rings that make it: what
    // lies beyond the margin around a tile cannot show inside it.
    const cl::cInt margin = reach + 2;
    std::vector<TileRings> work;
    work.push_back(std::move(all));
    while (!work.empty()) {
        if (interrupt_requested()) throw std::runtime_error(interrupted_message);
        TileRings tile = std::move(work.back());
        work.pop_back();
        const cl::cInt w = tile.box.x1 - tile.box.x0, h = tile.box.y1 - tile.box.y0;
        if (tile.vertices > tile_vertices && std::max(w, h) > 4 * margin) {
            const int axis = w >= h ? 0 : 1;
            const cl::cInt lo = axis == 0 ? tile.box.x0 : tile.box.y0, hi = axis == 0 ? tile.box.x1 : tile.box.y1;
            const cl::cInt middle = lo + (hi - lo) / 2;
            seams.along[axis].push_back(static_cast<long>(middle));
            TileRings first, second;
            first.box = second.box = tile.box;
            (axis == 0 ? first.box.x1 : first.box.y1) = middle;
            (axis == 0 ? second.box.x0 : second.box.y0) = middle;
            keep_side(tile, first, axis, middle + margin, true);
            keep_side(tile, second, axis, middle - margin, false);
            tile = TileRings();
            if (!second.rings.empty()) work.push_back(std::move(second));
            if (!first.rings.empty()) work.push_back(std::move(first));
            continue;
        }
        cl::ClipperOffset offsetter(settings.miter_limit, settings.arc_tolerance);
        offsetter.AddPaths(tile.rings, join_type(settings.join), cl::etClosedPolygon);
        cl::Paths grown;
        offsetter.Execute(grown, delta);
        if (grown.empty()) continue;
        turn_by_nesting(grown);
        const TileBox& b = tile.box;
        cl::Path frame{{b.x0, b.y0}, {b.x1, b.y0}, {b.x1, b.y1}, {b.x0, b.y1}};
        cl::Clipper clipper;
        clipper.AddPaths(grown, cl::ptSubject, true);
        clipper.AddPath(frame, cl::ptClip, true);
        cl::Paths cut;
        clipper.Execute(cl::ctIntersection, cut, cl::pftNonZero, cl::pftNonZero);
        turn_by_nesting(cut);
        // Outer rings as polygons of their own, holes of the tile together on a polygon
        // without outer ring: the union counts each hole against what covers it.
        Polygon holes;
        for (const cl::Path& ring : cut) {
            if (cl::Orientation(ring))
                pieces.emplace_back(from_path(ring), std::vector<std::vector<IntVector>>{}, normalized_rings);
            else
                holes.holes.push_back(from_path(ring));
        }
        if (!holes.holes.empty()) pieces.push_back(std::move(holes));
        piece_tiles.resize(pieces.size(), tile.box);
    }
}

void sort_seams(Seams& seams) {
    for (auto& lines : seams.along) {
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    }
}

TileBox box_cover(const TileBox& a, const TileBox& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The polygon booleans' engine takes coordinates up to its limit in magnitude, so operands
// moved to be centred on the origin may span twice that.
bool fits_the_engine(const TileBox& b) {
    return static_cast<Int128>(std::max(b.x1 - b.x0, b.y1 - b.y0)) + 8 < 2 * static_cast<Int128>(boolean_coordinate_limit);
}

void move_rings(std::vector<Polygon>& polygons, const IntVector& by) {
    for (Polygon& p : polygons) {
        for (IntVector& v : p.vertices) v = v + by;
        for (auto& h : p.holes)
            for (IntVector& v : h) v = v + by;
    }
}

// Pieces meet only along the tiles' cuts, where they share their points, so the engine makes
// no new point and moving them by whole units changes nothing but their place.
std::vector<Polygon> unite_centred(std::vector<Polygon> pieces, const TileBox& cover, ErrorHandler& error) {
    const IntVector centre{static_cast<long>(cover.x0 + (cover.x1 - cover.x0) / 2),
                           static_cast<long>(cover.y0 + (cover.y1 - cover.y0) / 2)};
    move_rings(pieces, IntVector{-centre.x, -centre.y});
    std::vector<Polygon> united = unite_unsnapped(pieces, error);
    move_rings(united, centre);
    return united;
}

void append_rings(const Polygon& p, cl::Paths& out) {
    // Outer rings counter-clockwise and holes clockwise, as the pieces and the united blocks
    // come: under the non-zero rule each hole counts against what covers it.
    if (p.vertices.size() >= 3) out.push_back(from_ring(p.vertices));
    for (const auto& h : p.holes)
        if (h.size() >= 3) out.push_back(from_ring(h));
}

// Unites the pieces of a tiled offset, drops the vertices their cuts left and snaps them as
// the offset of the whole set is. The polygon booleans unite them; a cluster wider than their
// engine takes is united block by block and the blocks are stitched by the clipping library
// (slow on rings with many turns, but such clusters span centimetres).
// ---- stitching the pieces along the seams
//
// The pieces' interiors are disjoint and every ring has the region on its left, so their union
// is bounded by their edges less what two pieces share: along each seam line the edges of the
// two sides run opposite ways and cancel where both sides are covered. What is left links up
// into the rings of the union. Without holes no ring needs nesting, so each is a polygon; with
// holes, or where a point starts two edges (rings touching at a corner), the general union
// takes over.

struct StitchEdge {
    IntVector from, to;
};

// A piece edge along a frame line of its tile, as a signed interval of that line.
struct SeamRun {
    long lo, hi;
    int sign;
};

bool stitch_pieces(const std::vector<Polygon>& pieces, const std::vector<TileBox>& piece_tiles, const Seams& seams,
                   std::vector<Polygon>& out, bool snap) {
    std::vector<StitchEdge> edges;
    std::map<std::pair<int, long>, std::vector<SeamRun>> lines;
    for (std::size_t i = 0; i < pieces.size(); i++) {
        const Polygon& piece = pieces[i];
        if (!piece.holes.empty() || piece.vertices.size() < 3) return false;
        const TileBox& t = piece_tiles[i];
        const std::vector<IntVector>& ring = piece.vertices;
        for (std::size_t k = 0; k < ring.size(); k++) {
            const IntVector& a = ring[k];
            const IntVector& b = ring[(k + 1) % ring.size()];
            if (a == b) continue;
            if (a.x == b.x && (a.x == t.x0 || a.x == t.x1)) {
                lines[{0, a.x}].push_back({std::min(a.y, b.y), std::max(a.y, b.y), b.y > a.y ? 1 : -1});
            } else if (a.y == b.y && (a.y == t.y0 || a.y == t.y1)) {
                lines[{1, a.y}].push_back({std::min(a.x, b.x), std::max(a.x, b.x), b.x > a.x ? 1 : -1});
            } else {
                edges.push_back({a, b});
            }
        }
    }
    // What the two sides of each line leave, one edge per stretch between consecutive ends.
    for (const auto& entry : lines) {
        const int axis = entry.first.first;
        const long c = entry.first.second;
        std::vector<std::pair<long, int>> events;
        events.reserve(2 * entry.second.size());
        for (const SeamRun& r : entry.second) {
            events.emplace_back(r.lo, r.sign);
            events.emplace_back(r.hi, -r.sign);
        }
        std::sort(events.begin(), events.end());
        int net = 0;
        for (std::size_t k = 0; k < events.size();) {
            const long at = events[k].first;
            while (k < events.size() && events[k].first == at) net += events[k++].second;
            if (net == 0 || k == events.size()) continue;
            if (net > 1 || net < -1) return false;
            const long next = events[k].first;
            const IntVector p = axis == 0 ? IntVector{c, at} : IntVector{at, c};
            const IntVector q = axis == 0 ? IntVector{c, next} : IntVector{next, c};
            edges.push_back(net > 0 ? StitchEdge{p, q} : StitchEdge{q, p});
        }
    }
    auto before = [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    std::sort(edges.begin(), edges.end(), [&](const StitchEdge& a, const StitchEdge& b) { return before(a.from, b.from); });
    for (std::size_t k = 1; k < edges.size(); k++)
        if (edges[k].from == edges[k - 1].from) return false;
    std::vector<char> used(edges.size(), 0);
    std::vector<std::vector<IntVector>> rings;
    for (std::size_t first = 0; first < edges.size(); first++) {
        if (used[first]) continue;
        std::vector<IntVector> ring;
        std::size_t k = first;
        while (!used[k]) {
            used[k] = 1;
            ring.push_back(edges[k].from);
            const IntVector& end = edges[k].to;
            auto it = std::lower_bound(edges.begin(), edges.end(), end,
                                       [&](const StitchEdge& e, const IntVector& p) { return before(e.from, p); });
            if (it == edges.end() || it->from != end) return false;
            k = static_cast<std::size_t>(it - edges.begin());
        }
        if (k != first) return false;
        drop_seam_vertices(ring, seams);
        if (ring_area_exact(ring) <= 0) return false;
        rings.push_back(std::move(ring));
    }
    // In the order of each ring's lowest point, as the general union reads its polygons out.
    std::vector<std::size_t> order(rings.size());
    std::vector<IntVector> lowest(rings.size());
    for (std::size_t r = 0; r < rings.size(); r++) {
        order[r] = r;
        lowest[r] = *std::min_element(rings[r].begin(), rings[r].end(), before);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(lowest[a], lowest[b]); });
    for (std::size_t r : order) emit_polygon(out, std::move(rings[r]), {}, snap);
    return true;
}

void unite_pieces(std::vector<Polygon>& pieces, const std::vector<TileBox>& piece_tiles, Seams& seams,
                  std::vector<Polygon>& out, bool snap, ErrorHandler& error) {
    sort_seams(seams);
    if (pieces.empty()) return;
    {
        std::vector<Polygon> stitched;
        if (stitch_pieces(pieces, piece_tiles, seams, stitched, snap)) {
            for (Polygon& p : stitched) out.push_back(std::move(p));
            return;
        }
    }
    TileBox all = piece_tiles[0];
    for (const TileBox& b : piece_tiles) all = box_cover(all, b);
    if (fits_the_engine(all)) {
        std::vector<Polygon> united = unite_centred(std::move(pieces), all, error);
        if (error.failed()) return;
        for (Polygon& p : united) {
            std::vector<IntVector> outer = std::move(p.vertices);
            std::vector<std::vector<IntVector>> holes = std::move(p.holes);
            drop_seam_vertices(outer, seams);
            for (auto& h : holes) drop_seam_vertices(h, seams);
            emit_polygon(out, std::move(outer), std::move(holes), snap);
        }
        return;
    }
    const cl::cInt block = boolean_coordinate_limit / 2;
    std::map<std::pair<cl::cInt, cl::cInt>, std::vector<std::size_t>> blocks;
    for (std::size_t i = 0; i < pieces.size(); i++) {
        const TileBox& t = piece_tiles[i];
        blocks[{(t.x0 - all.x0) / block, (t.y0 - all.y0) / block}].push_back(i);
    }
    cl::Paths stitched;
    for (const auto& entry : blocks) {
        std::vector<Polygon> members;
        TileBox cover = piece_tiles[entry.second.front()];
        for (std::size_t i : entry.second) {
            members.push_back(pieces[i]);
            cover = box_cover(cover, piece_tiles[i]);
        }
        if (fits_the_engine(cover)) {
            members = unite_centred(std::move(members), cover, error);
            if (error.failed()) return;
        }
        for (const Polygon& p : members) append_rings(p, stitched);
    }
    cl::Clipper clipper;
    clipper.AddPaths(stitched, cl::ptSubject, true);
    cl::PolyTree tree;
    clipper.Execute(cl::ctUnion, tree, cl::pftNonZero, cl::pftNonZero);
    read_tree(tree, out, &seams, snap);
}

// ---- polygons along one edge
//
// The library's union can leave two of its output polygons (or an island and the polygon whose
// hole it touches) lying along a common stretch of edge, running opposite ways: one region that
// it reads out as two. Such polygons are united again by the polygon booleans.

struct LineEdge {
    // The edge's line: its primitive direction, made to point right (or up), and its place
    // across that direction; then the edge's span along it and whether it runs that way.
    long ux, uy;
    Int128 across, lo, hi;
    bool forward;
    std::size_t polygon;
};

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Without `snap` the united rings keep the engine's points, for a pass that hands them on.
void unite_polygons_along_edges(std::vector<Polygon>& polygons, bool snap) {
    if (polygons.size() < 2) return;
    std::vector<LineEdge> edges;
    for (std::size_t i = 0; i < polygons.size(); i++) {
        auto add = [&](const std::vector<IntVector>& ring) {
            for (std::size_t k = 0; k < ring.size(); k++) {
                const IntVector& a = ring[k];
                const IntVector& b = ring[(k + 1) % ring.size()];
                if (a == b) continue;
                const Int128 dx = static_cast<Int128>(b.x) - a.x, dy = static_cast<Int128>(b.y) - a.y;
                // The offsetter's coordinates stay within 2^52, so the differences fit 64 bits.
                const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(dx < 0 ? -dx : dx),
                                                 static_cast<std::uint64_t>(dy < 0 ? -dy : dy));
                Int128 ux = dx / static_cast<Int128>(g), uy = dy / static_cast<Int128>(g);
                const bool forward = ux > 0 || (ux == 0 && uy > 0);
                if (!forward) {
                    ux = -ux;
                    uy = -uy;
                }
                const Int128 ta = ux * a.x + uy * a.y, tb = ux * b.x + uy * b.y;
                edges.push_back({static_cast<long>(ux), static_cast<long>(uy), ux * a.y - uy * a.x, std::min(ta, tb),
                                 std::max(ta, tb), forward, i});
            }
        };
        add(polygons[i].vertices);
        for (const auto& h : polygons[i].holes) add(h);
    }
    std::sort(edges.begin(), edges.end(), [](const LineEdge& a, const LineEdge& b) {
        if (a.ux != b.ux) return a.ux < b.ux;
        if (a.uy != b.uy) return a.uy < b.uy;
        if (a.across != b.across) return a.across < b.across;
        return a.lo < b.lo;
    });
    std::vector<std::size_t> parent(polygons.size());
    for (std::size_t i = 0; i < parent.size(); i++) parent[i] = i;
    bool any = false;
    std::vector<const LineEdge*> active;
    for (std::size_t k = 0; k < edges.size(); k++) {
        const LineEdge& e = edges[k];
        if (k == 0 || e.ux != edges[k - 1].ux || e.uy != edges[k - 1].uy || e.across != edges[k - 1].across)
            active.clear();
        active.erase(std::remove_if(active.begin(), active.end(), [&](const LineEdge* o) { return o->hi <= e.lo; }),
                     active.end());
        for (const LineEdge* o : active) {
            if (o->polygon == e.polygon || o->forward == e.forward) continue;
            const std::size_t a = find_root(parent, o->polygon), b = find_root(parent, e.polygon);
            if (a != b) {
                parent[std::max(a, b)] = std::min(a, b);
                any = true;
            }
        }
        active.push_back(&e);
    }
    if (!any) return;
    // Each group is united and takes the place of its first member.
    std::vector<std::vector<std::size_t>> members(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); i++) members[find_root(parent, i)].push_back(i);
    std::vector<Polygon> out;
    out.reserve(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); i++) {
        const std::size_t root = find_root(parent, i);
        if (root != i) continue;
        if (members[i].size() == 1) {
            out.push_back(std::move(polygons[i]));
            continue;
        }
        std::vector<Polygon> group;
        for (std::size_t m : members[i]) group.push_back(polygons[m]);
        ErrorHandler engine;
        std::vector<Polygon> united =
            // The general sweep, point for point as before, also for axis-parallel groups.
            snap ? merge_polygons(group, {}, BooleanUnion, engine, Grouping::automatic, Engine::general)
                 : unite_unsnapped(group, engine);
        // A group wider than the booleans' engine takes stays as the library gave it.
        if (engine.failed()) united = std::move(group);
        for (Polygon& p : united) out.push_back(std::move(p));
    }
    polygons = std::move(out);
}

// The rings one pass hands to the next, read out as polygons (rings touching at a vertex apart,
// polygons along one edge united: the next pass would otherwise join or cut them where the
// library happened to link them) and laid out as paths again.
void hand_on(std::vector<Polygon>& polygons, cl::Paths& paths) {
    unite_polygons_along_edges(polygons, false);
    paths.clear();
    for (const Polygon& p : polygons) polygon_to_paths(p, paths);
}

// Each thread's offsetter, its working vectors kept from call to call: a small offset costs
// what the library's own work costs. Set up afresh for every use; nothing of one run stays in it
// but the vectors' room.
cl::ClipperOffset& thread_offsetter(const OffsetSettings& settings) {
    thread_local cl::ClipperOffset offsetter;
    offsetter.Clear();
    offsetter.MiterLimit = settings.miter_limit;
    offsetter.ArcTolerance = settings.arc_tolerance;
    return offsetter;
}

// Batches of clusters are made no smaller than this many vertices, so each pays for its hand-over.
constexpr std::size_t offset_batch_vertices = 4096;

// The pool the batches run on; a caller that finds it busy (another thread, or an offset inside a
// batch) runs its batches itself.
std::mutex offset_pool_mutex;
// Never freed: an offset left running after Ctrl-C may still use it as the process ends.
TaskPool& offset_pool() {
    static TaskPool* const pool = new TaskPool(default_pool_threads(8));
    return *pool;
}

// A growing pass over clusters found by the reach of every corner: most of a cluster's polygons'
// offsets still do not meet. Each polygon is offset on its own and the boxes of the results
// decide: a polygon whose result touches no other result's box keeps its own result, which is
// what the run on the whole cluster gives for it; the others run together again, in groups of
// results whose boxes touch, directly or through others. Groups come in the order of their first
// polygon, so a large cluster costs what its small groups cost instead of one large (tiled) run.
// A cluster of one polygon is that polygon's own run, united along its edges as a whole cluster
// is. The passes go phase by phase over every cluster at once, so with a pool its threads share
// the polygons and then the groups of all clusters, however few and large the clusters are; the
// results follow one another in cluster order, as one thread gives them.
template <class OffsetCluster>
bool grow_apart(const std::vector<std::vector<const Polygon*>>& clusters, OffsetCluster& offset_cluster,
                TaskPool* pool, std::vector<Polygon>& out, ErrorHandler& error) {
    // Pieces of polygons, and of groups (each a run of the library over several polygons), small
    // enough for every thread to get a share of a few thousand polygons.
    constexpr std::size_t piece = 64, group_piece = 8;
    // Every polygon of every cluster, in cluster order: cluster k holds [first[k], first[k + 1]).
    std::vector<std::size_t> first(clusters.size() + 1, 0);
    for (std::size_t k = 0; k < clusters.size(); k++) first[k + 1] = first[k] + clusters[k].size();
    const std::size_t n = first.back();
    std::vector<const Polygon*> polygons;
    std::vector<std::size_t> cluster_of;
    polygons.reserve(n);
    cluster_of.reserve(n);
    for (std::size_t k = 0; k < clusters.size(); k++)
        for (const Polygon* p : clusters[k]) {
            polygons.push_back(p);
            cluster_of.push_back(k);
        }
    std::vector<std::vector<Polygon>> own(n);
    std::vector<std::array<cl::cInt, 4>> boxes(n);
    std::vector<ErrorHandler> errors((n + piece - 1) / piece);
    run_in_pieces(pool, n, piece, [&](std::size_t from, std::size_t to) {
        // No polygons come as one empty piece, which has no handler of its own.
        if (from == to) return;
        ErrorHandler& piece_error = errors[from / piece];
        for (std::size_t i = from; i < to; i++) {
            if (interrupt_requested()) throw std::runtime_error(interrupted_message);
            if (!offset_cluster(std::vector<const Polygon*>{polygons[i]}, own[i], piece_error)) return;
            if (clusters[cluster_of[i]].size() == 1) {
                unite_polygons_along_edges(own[i], true);
                continue;
            }
            if (own[i].empty()) {
                // A result that vanished meets nothing: its box lies beyond every other.
                const cl::cInt far =
                    std::numeric_limits<cl::cInt>::max() / 4 + static_cast<cl::cInt>(i - first[cluster_of[i]]) * 4;
                boxes[i] = {far, far, far + 1, far + 1};
                continue;
            }
            ErrorHandler ignored;
            IntBox b = own[i].front().bounds(ignored);
            for (const Polygon& p : own[i]) b = box_union(b, p.bounds(ignored));
            boxes[i] = {b.min.x, b.min.y, b.max.x, b.max.y};
        }
    });
    for (const ErrorHandler& e : errors)
        if (e.failed()) {
            error.error(e.message);
            return false;
        }
    // The groups of each cluster of several polygons, as indices into its own polygons; runs of
    // clusters of about `piece` polygons share the pool.
    std::vector<std::vector<std::vector<std::size_t>>> groups(clusters.size());
    std::vector<std::size_t> runs{0};
    for (std::size_t k = 0, filled = 0; k < clusters.size(); k++) {
        filled += clusters[k].size();
        if (filled >= piece || k + 1 == clusters.size()) {
            runs.push_back(k + 1);
            filled = 0;
        }
    }
    // A cluster of many polygons shares the pool on its own.
    auto large = [&](std::size_t k) { return clusters[k].size() >= 4 * piece * piece; };
    for (std::size_t k = 0; k < clusters.size(); k++)
        if (large(k))
            groups[k] = touching_box_groups_on<cl::cInt>(pool, clusters[k].size(),
                                                         [&](std::size_t i) { return boxes[first[k] + i]; });
    run_in_pieces(pool, runs.size() - 1, 1, [&](std::size_t from, std::size_t to) {
        for (std::size_t r = from; r < to; r++)
            for (std::size_t k = runs[r]; k < runs[r + 1]; k++) {
                if (clusters[k].size() < 2 || large(k)) continue;
                groups[k] = touching_box_groups<cl::cInt>(clusters[k].size(),
                                                          [&](std::size_t i) { return boxes[first[k] + i]; });
            }
    });
    // Every group of several polygons of every cluster, in cluster order.
    struct Group {
        std::size_t cluster, group;
    };
    std::vector<Group> joint;
    for (std::size_t k = 0; k < clusters.size(); k++)
        for (std::size_t g = 0; g < groups[k].size(); g++)
            if (groups[k][g].size() > 1) joint.push_back({k, g});
    std::vector<std::vector<Polygon>> united(joint.size());
    std::vector<ErrorHandler> group_errors((joint.size() + group_piece - 1) / group_piece);
    run_in_pieces(pool, joint.size(), group_piece, [&](std::size_t from, std::size_t to) {
        if (from == to) return;
        ErrorHandler& piece_error = group_errors[from / group_piece];
        for (std::size_t j = from; j < to; j++) {
            if (interrupt_requested()) throw std::runtime_error(interrupted_message);
            const std::size_t k = joint[j].cluster;
            const auto& group = groups[k][joint[j].group];
            std::vector<const Polygon*> members;
            members.reserve(group.size());
            for (std::size_t i : group) members.push_back(clusters[k][i]);
            if (!offset_cluster(members, united[j], piece_error)) return;
            // Results of different groups never meet: each group's are united on their own.
            unite_polygons_along_edges(united[j], true);
        }
    });
    for (const ErrorHandler& e : group_errors)
        if (e.failed()) {
            error.error(e.message);
            return false;
        }
    std::size_t total = 0, j = 0;
    for (const auto& part : own) total += part.size();
    for (const auto& part : united) total += part.size();
    out.reserve(out.size() + total);
    for (std::size_t k = 0; k < clusters.size(); k++) {
        if (clusters[k].size() == 1) {
            for (Polygon& p : own[first[k]]) out.push_back(std::move(p));
            continue;
        }
        for (const auto& group : groups[k]) {
            std::vector<Polygon>& part = group.size() == 1 ? own[first[k] + group.front()] : united[j++];
            for (Polygon& p : part) out.push_back(std::move(p));
        }
    }
    return true;
}

// One convex outline offset once with mitres: what the library gives, worked out without it
// where that is certain; false leaves it to the library.
bool convex_directly(const Polygon& polygon, double delta, const OffsetSettings& settings, std::vector<Polygon>& out) {
    // Rings the library would take tile by tile keep that road.
    if (!settings.convex_direct || settings.join != OffsetJoin::miter || !polygon.holes.empty() ||
        polygon.vertices.size() > settings.tiled_above_vertices || !strictly_convex(polygon.vertices))
        return false;
    std::vector<IntVector> ring = polygon.vertices;
    // The library is given outlines counter-clockwise.
    if (ring_area_exact(ring) < 0) std::reverse(ring.begin(), ring.end());
    std::vector<IntVector> moved;
    if (!convex_mitre_offset(ring, delta, settings.miter_limit, moved)) return false;
    emit_polygon(out, std::move(moved), {}, true);
    return true;
}

// The passes of every cluster, their results rounded to the grid as they come.
std::vector<Polygon> offset_clusters(const std::vector<const Polygon*>& polygons,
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
        // One cluster's passes, into `out`; false when the handler failed.
        auto offset_cluster = [&](const std::vector<const Polygon*>& cluster, std::vector<Polygon>& out,
                                  ErrorHandler& error) {
            if (deltas.size() == 1 && cluster.size() == 1 && convex_directly(*cluster.front(), deltas[0], settings, out))
                return true;
            cl::Paths paths;
            for (const Polygon* p : cluster) polygon_to_paths(*p, paths);
            // Pass by pass: each pass on its own is tiled when large, so a chain of passes
            // (healing) costs what its passes cost one by one.
            for (std::size_t pass = 0; pass < deltas.size(); pass++) {
                // Between passes: the callers ask before a cluster, tiles ask on their own, and an
                // untiled pass is over within milliseconds.
                if (pass > 0 && interrupt_requested()) throw std::runtime_error(interrupted_message);
                const bool last = pass + 1 == deltas.size();
                std::size_t vertices = 0;
                for (const cl::Path& p : paths) vertices += p.size();
                if (vertices > settings.tiled_above_vertices) {
                    std::vector<Polygon> pieces;
                    std::vector<TileBox> piece_tiles;
                    Seams seams;
                    const double pass_reach = std::fabs(deltas[pass]) * std::max(1.0, settings.miter_limit);
                    tiled_offset(paths, deltas[pass], static_cast<cl::cInt>(std::ceil(pass_reach)) + 1, settings,
                                 pieces, piece_tiles, seams);
                    std::vector<Polygon> united;
                    unite_pieces(pieces, piece_tiles, seams, last ? out : united, last, error);
                    if (error.failed()) return false;
                    if (!last) hand_on(united, paths);
                    continue;
                }
                cl::ClipperOffset& offsetter = thread_offsetter(settings);
                offsetter.AddPaths(paths, join_type(settings.join), cl::etClosedPolygon);
                if (last && cluster.size() == 1 && cluster.front()->holes.empty()) {
                    // A polygon without holes mostly gives one outline: the library's list of
                    // rings has it as its tree would (the same run, read out the same way),
                    // without the tree. Other results run again into the tree.
                    cl::Paths rings;
                    offsetter.Execute(rings, deltas[pass]);
                    if (rings.size() == 1 && rings.front().size() >= 3 && cl::Orientation(rings.front())) {
                        offsetter.Clear();
                        emit_polygon(out, from_path(rings.front()), {}, true);
                        continue;
                    }
                }
                cl::PolyTree tree;
                offsetter.Execute(tree, deltas[pass]);
                offsetter.Clear();
                if (last) {
                    read_tree(tree, out);
                } else {
                    std::vector<Polygon> next;
                    read_tree(tree, next, nullptr, false);
                    hand_on(next, paths);
                }
            }
            return true;
        };
        // A lone polygon is its own cluster, which runs here.
        if (polygons.size() == 1) {
            if (!offset_cluster(polygons, result, error)) return {};
            unite_polygons_along_edges(result, true);
            return result;
        }
        double reach = 0;
        for (double d : deltas) reach += std::fabs(d);
        // A mitred corner reaches out by up to the miter limit times the distance.
        reach *= std::max(1.0, settings.miter_limit);
        // Polygons whose offsets cannot meet run apart. A single shrink stays inside the rings
        // it shrinks, so only touching polygons meet; a single growth reaches each polygon's
        // own corner bound (+2 units for the rounding of the points); several passes grow and
        // shrink in turn and keep the general bound.
        // The pool, unless another offset holds it (another thread, or an offset inside a batch).
        std::unique_lock<std::mutex> lock(offset_pool_mutex, std::try_to_lock);
        TaskPool* const pool = lock.owns_lock() ? &offset_pool() : nullptr;
        std::vector<double> cluster_reach(polygons.size(), reach);
        if (deltas.size() == 1) {
            run_in_pieces(pool, polygons.size(), 4096, [&](std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; i++) {
                    const double factor = settings.join == OffsetJoin::round
                                              ? 1.0
                                              : reach_factor(*polygons[i], std::max(1.0, settings.miter_limit));
                    cluster_reach[i] = deltas[0] < 0 ? 0.0 : deltas[0] * factor + 2;
                }
            });
        }
        const std::vector<std::vector<const Polygon*>> clusters = interacting_clusters(polygons, cluster_reach, pool);
        if (settings.growth_apart && deltas.size() == 1 && deltas[0] > 0) {
            if (!grow_apart(clusters, offset_cluster, pool, result, error)) return {};
            return result;
        }
        // Clusters never meet: batches of whole clusters run on the task pool, and their results
        // follow one another in cluster order, as one thread gives them.
        struct Batch {
            std::size_t first = 0, last = 0;
            std::vector<Polygon> out;
            ErrorHandler error;
            std::exception_ptr failure;
        };
        std::vector<Batch> batches;
        std::size_t filled = offset_batch_vertices;
        for (std::size_t k = 0; k < clusters.size(); k++) {
            if (filled >= offset_batch_vertices) {
                batches.emplace_back();
                batches.back().first = k;
                filled = 0;
            }
            batches.back().last = k + 1;
            for (const Polygon* p : clusters[k]) {
                filled += p->vertices.size();
                for (const auto& h : p->holes) filled += h.size();
            }
        }
        auto task = [&](std::size_t b) {
            Batch& batch = batches[b];
            try {
                for (std::size_t k = batch.first; k < batch.last; k++) {
                    if (interrupt_requested()) throw std::runtime_error(interrupted_message);
                    const auto& cluster = clusters[k];
                    std::vector<Polygon> part;
                    if (!offset_cluster(cluster, part, batch.error)) return;
                    // Polygons of different clusters never meet, so each cluster's are united on
                    // their own.
                    unite_polygons_along_edges(part, true);
                    for (Polygon& p : part) batch.out.push_back(std::move(p));
                }
            } catch (...) {
                batch.failure = std::current_exception();
            }
        };
        if (pool && batches.size() > 1) {
            pool->run(batches.size(), task);
        } else {
            for (std::size_t b = 0; b < batches.size(); b++) task(b);
        }
        lock = {};
        // What the first batch met is what one thread meets first.
        for (Batch& batch : batches) {
            if (batch.failure) std::rethrow_exception(batch.failure);
            if (batch.error.failed()) {
                error.error(batch.error.message);
                return {};
            }
        }
        std::size_t total = 0;
        for (const Batch& batch : batches) total += batch.out.size();
        result.reserve(total);
        for (Batch& batch : batches)
            for (Polygon& p : batch.out) result.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
        result.clear();
        error.error("Out of memory in polygon offset.");
    } catch (const std::exception& e) {
        result.clear();
        error.error(std::string("Polygon offset failed: ") + e.what());
    }
    return result;
}

}  // namespace

std::vector<Polygon> clipper_offset(const std::vector<const Polygon*>& polygons,
                                    const std::vector<double>& deltas, const OffsetSettings& settings,
                                    ErrorHandler& error) {
    std::vector<Polygon> result = offset_clusters(polygons, deltas, settings, error);
    // Rounding may make edges that lay apart cross: whatever road the clusters took, the
    // crossings become points of the grid.
    try {
        // A few polygons are repaired on this thread without asking for the pool.
        std::unique_lock<std::mutex> lock(offset_pool_mutex, std::defer_lock);
        if (result.size() >= 64) lock.try_lock();
        repair_snapped_crossings(result, lock.owns_lock() ? &offset_pool() : nullptr);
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
        repair_snapped_crossings(result);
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
