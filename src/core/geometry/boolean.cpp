#include "core/geometry/boolean.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <new>
#include <string>

#include <boost/polygon/polygon.hpp>

#include "core/base/config.h"
#include "core/geometry/ring.h"

namespace zolt {

namespace bp = boost::polygon;
using BoostPoint = bp::point_data<long long>;
using BoostRing = bp::polygon_data<long long>;
using BoostPolygon = bp::polygon_with_holes_data<long long>;
using BoostSet = bp::polygon_set_data<long long>;

namespace {

using Operand = std::vector<const Polygon*>;

struct Extent {
    bool any = false;
    Int128 min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    void add(const std::vector<IntVector>& ring) {
        for (const auto& p : ring) {
            if (!any) {
                min_x = max_x = p.x;
                min_y = max_y = p.y;
                any = true;
                continue;
            }
            min_x = std::min<Int128>(min_x, p.x);
            max_x = std::max<Int128>(max_x, p.x);
            min_y = std::min<Int128>(min_y, p.y);
            max_y = std::max<Int128>(max_y, p.y);
        }
    }
    void add(const Operand& operand) {
        for (const Polygon* p : operand) {
            add(p->vertices);
            for (const auto& h : p->holes) add(h);
        }
    }
};

// The engine's scanline works on coordinates within the limit. Operands placed farther
// out are moved next to the origin first, by a multiple of the grid so that snapping the
// moved-back results gives the same points; operands whose extent itself is too large are
// refused. Offsets stay zero whenever the operands already fit, so results are untouched.
bool choose_offset(const Extent& e, IntVector& offset) {
    offset = {0, 0};
    if (!e.any) return true;
    const Int128 limit = boolean_coordinate_limit;
    if (e.min_x >= -limit && e.max_x <= limit && e.min_y >= -limit && e.max_y <= limit) return true;
    if (e.max_x - e.min_x > limit || e.max_y - e.min_y > limit) return false;
    const Int128 g = global_config.grid > 0 ? global_config.grid : 1;
    offset = {static_cast<long>((e.min_x + (e.max_x - e.min_x) / 2) / g * g),
              static_cast<long>((e.min_y + (e.max_y - e.min_y) / 2) / g * g)};
    return true;
}

BoostRing to_boost_ring(const std::vector<IntVector>& ring, const IntVector& offset,
                        std::vector<BoostPoint>& scratch) {
    scratch.clear();
    scratch.reserve(ring.size());
    for (const auto& p : ring) scratch.emplace_back(p.x - offset.x, p.y - offset.y);
    BoostRing result;
    result.set(scratch.begin(), scratch.end());
    return result;
}

// Every ring goes in on its own: the library takes its winding from the ring's orientation,
// and holes count negatively, so the operands' orientations do not matter and overlapping
// polygons of one operand merge.
void insert_operand(BoostSet& set, const Operand& operand, const IntVector& offset,
                    std::vector<BoostPoint>& scratch) {
    for (const Polygon* polygon : operand) {
        if (polygon->vertices.size() >= 3)
            set.insert(to_boost_ring(polygon->vertices, offset, scratch), false);
        for (const auto& h : polygon->holes)
            if (h.size() >= 3) set.insert(to_boost_ring(h, offset, scratch), true);
    }
}

// The read-out repeats the first point at the end; the copy starts at the second point.
template <typename Range>
std::vector<IntVector> from_boost_ring(const Range& ring, const IntVector& offset) {
    std::vector<IntVector> out;
    auto begin = bp::begin_points(ring), end = bp::end_points(ring);
    out.reserve(static_cast<std::size_t>(std::distance(begin, end)));
    for (auto it = begin; it != end; ++it)
        out.emplace_back(static_cast<long>(bp::x(*it)) + offset.x,
                         static_cast<long>(bp::y(*it)) + offset.y);
    if (out.size() >= 2 && out.front() == out.back()) out.erase(out.begin());
    return out;
}

std::vector<Polygon> run_boolean(const Operand& a, const Operand& b, int operation,
                                 ErrorHandler& error) {
    std::vector<Polygon> result;
    if (operation < 0 || operation > 3) return result;
    Extent extent;
    extent.add(a);
    extent.add(b);
    IntVector offset;
    if (!choose_offset(extent, offset)) {
        error.error("Polygon boolean operation refused: operands spanning more than " +
                    std::to_string(boolean_coordinate_limit) +
                    " database units are not supported.");
        return result;
    }
    try {
        BoostSet sa, sb;
        std::vector<BoostPoint> scratch;
        insert_operand(sa, a, offset, scratch);
        insert_operand(sb, b, offset, scratch);
        using namespace bp::operators;
        BoostSet out;
        switch (operation) {
            case BooleanUnion:
                out = sa | sb;
                break;
            case BooleanIntersection:
                out = sa & sb;
                break;
            case BooleanDifference:
                out = sa - sb;
                break;
            default:
                out = sa ^ sb;
                break;
        }
        std::vector<BoostPolygon> polygons;
        out.get(polygons);
        result.reserve(polygons.size());
        for (const auto& p : polygons) {
            // Slivers thinner than the grid collapse when snapped: a ring left without area
            // is dropped, and so is a polygon whose outer ring is.
            std::vector<IntVector> outer = from_boost_ring(p, offset);
            Polygon::normalize_ring(outer);
            const Int128 outer_area = ring_area_exact(outer);
            if (outer_area == 0) continue;
            if (outer_area < 0) std::reverse(outer.begin(), outer.end());
            std::vector<std::vector<IntVector>> holes;
            holes.reserve(static_cast<std::size_t>(std::distance(p.begin_holes(), p.end_holes())));
            for (auto h = p.begin_holes(); h != p.end_holes(); ++h) {
                std::vector<IntVector> hole = from_boost_ring(*h, offset);
                Polygon::normalize_ring(hole);
                const Int128 hole_area = ring_area_exact(hole);
                if (hole_area == 0) continue;
                // Holes run clockwise, opposite to the outer ring.
                if (hole_area > 0) std::reverse(hole.begin(), hole.end());
                holes.push_back(std::move(hole));
            }
            result.emplace_back(std::move(outer), std::move(holes), normalized_rings);
        }
    } catch (const std::bad_alloc&) {
        result.clear();
        error.error("Out of memory in polygon boolean operation.");
    } catch (const std::exception& e) {
        result.clear();
        error.error(std::string("Polygon boolean operation failed: ") + e.what());
    }
    return result;
}

Operand pointers(const std::vector<Polygon>& polygons) {
    Operand out;
    out.reserve(polygons.size());
    for (const auto& p : polygons) out.push_back(&p);
    return out;
}

// Structures other than polygons are converted; the copies live in `storage`.
Operand pointers(const std::vector<std::shared_ptr<Structure>>& structures,
                 std::deque<Polygon>& storage, ErrorHandler& error) {
    Operand out;
    out.reserve(structures.size());
    for (const auto& s : structures) {
        if (!s) continue;
        if (s->kind == PolygonKind) {
            out.push_back(static_cast<const Polygon*>(s.get()));
        } else {
            storage.push_back(s->to_polygon(error));
            out.push_back(&storage.back());
        }
    }
    return out;
}

}  // namespace

std::vector<Polygon> merge_polygons(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                    int operation, ErrorHandler& error) {
    return run_boolean(pointers(a), pointers(b), operation, error);
}

std::vector<Polygon> boolean_operation(const Polygon& a, const Polygon& b, int operation,
                                       ErrorHandler& error) {
    return run_boolean(Operand{&a}, Operand{&b}, operation, error);
}

std::vector<Polygon> merge_structures(const std::vector<std::shared_ptr<Structure>>& a,
                                      const std::vector<std::shared_ptr<Structure>>& b,
                                      int operation, ErrorHandler& error) {
    std::deque<Polygon> storage;
    try {
        Operand pa = pointers(a, storage, error);
        Operand pb = pointers(b, storage, error);
        return run_boolean(pa, pb, operation, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory in polygon boolean operation.");
        return {};
    }
}

}  // namespace zolt
