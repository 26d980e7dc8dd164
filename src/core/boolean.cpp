/*
 * Computes union, intersection, difference and exclusive or of polygon sets with Boost.Polygon.
 * The three public functions differ in how an operand item becomes a Polygon: each passes
 * run_boolean a lambda that inserts one item into a Boost set. run_boolean fills both sets,
 * applies the operator and reads the outcome back as polygons with holes in a fixed orientation.
 * Refused coordinates and caught exceptions go to the ErrorHandler and give an empty list, which
 * is also what an empty result looks like.
 */
#include "core/boolean.h"

#include <exception>
#include <new>
#include <string>

#include <boost/polygon/polygon.hpp>

#include "core/ring.h"

namespace zolt {

namespace bp = boost::polygon;
using BoostPoint = bp::point_data<long long>;
using BoostRing = bp::polygon_data<long long>;
using BoostPolygon = bp::polygon_with_holes_data<long long>;
using BoostSet = bp::polygon_set_data<long long>;

namespace {

// scratch is only a reused buffer: it is cleared here and its contents mean nothing between calls,
// so one vector can serve every ring of an operation.
BoostRing to_boost_ring(const std::vector<IntVector>& ring, std::vector<BoostPoint>& scratch) {
    scratch.clear();
    scratch.reserve(ring.size());
    for (const auto& p : ring) scratch.emplace_back(p.x, p.y);
    BoostRing result;
    result.set(scratch.begin(), scratch.end());
    return result;
}

bool ring_within_limit(const std::vector<IntVector>& ring) {
    for (const auto& p : ring)
        if (p.x > boolean_coordinate_limit || p.x < -boolean_coordinate_limit ||
            p.y > boolean_coordinate_limit || p.y < -boolean_coordinate_limit)
            return false;
    return true;
}

bool polygon_within_limit(const Polygon& p) {
    if (!ring_within_limit(p.vertices)) return false;
    for (const auto& h : p.holes)
        if (!ring_within_limit(h)) return false;
    return true;
}

// The read-out repeats the first point at the end; the copy starts at the second point.
template <typename Range>
std::vector<IntVector> from_boost_ring(const Range& ring) {
    std::vector<IntVector> out;
    auto begin = bp::begin_points(ring), end = bp::end_points(ring);
    std::size_t n = static_cast<std::size_t>(std::distance(begin, end));
    out.reserve(n);
    for (auto it = begin; it != end; ++it) out.emplace_back(bp::x(*it), bp::y(*it));
    if (out.size() >= 2 && out.front() == out.back()) out.erase(out.begin());
    return out;
}

// Every ring goes in on its own: the library takes its winding from the ring's orientation,
// and holes count negatively, so the operands' orientations do not matter and overlapping
// polygons of one operand merge. False (nothing inserted) for a polygon out of range.
bool insert_polygon(BoostSet& set, const Polygon& polygon, std::vector<BoostPoint>& scratch) {
    if (!polygon_within_limit(polygon)) return false;
    // Rings of fewer than three points enclose nothing and are skipped, yet the polygon still
    // counts as accepted.
    if (polygon.vertices.size() >= 3) set.insert(to_boost_ring(polygon.vertices, scratch), false);
    for (const auto& h : polygon.holes)
        if (h.size() >= 3) set.insert(to_boost_ring(h, scratch), true);
    return true;
}

template <typename Operand, typename Insert>
std::vector<Polygon> run_boolean(const Operand& a, const Operand& b, int operation, Insert insert,
                                 ErrorHandler& error) {
    std::vector<Polygon> result;
    // An unknown operation gives an empty list without a message, which leaves the default of the
    // switch below to exclusive or.
    if (operation < 0 || operation > 3) return result;
    try {
        BoostSet sa, sb;
        std::vector<BoostPoint> scratch;
        bool in_range = true;
        // insert stands left of && so that it runs for every item; the other way round, the first
        // refused polygon would keep the rest from being visited. One refusal drops the whole
        // operation, since a result from part of an operand would be wrong.
        for (const auto& item : a) in_range = insert(sa, item, scratch) && in_range;
        for (const auto& item : b) in_range = insert(sb, item, scratch) && in_range;
        if (!in_range) {
            error.error("Polygon boolean operation refused: coordinates beyond " +
                        std::to_string(boolean_coordinate_limit) +
                        " database units from the origin are not supported.");
            return result;
        }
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
        // Square 0..10 minus square 2..4 comes out as one polygon with one hole.
        std::vector<BoostPolygon> polygons;
        out.get(polygons);
        result.reserve(polygons.size());
        for (const auto& p : polygons) {
            std::vector<IntVector> outer = from_boost_ring(p);
            std::vector<std::vector<IntVector>> holes;
            holes.reserve(static_cast<std::size_t>(std::distance(p.begin_holes(), p.end_holes())));
            for (auto h = p.begin_holes(); h != p.end_holes(); ++h) {
                holes.push_back(from_boost_ring(*h));
                // Holes run clockwise, opposite to the outer ring.
                if (ring_area_exact(holes.back()) > 0)
                    std::reverse(holes.back().begin(), holes.back().end());
            }
            // The outer ring thus runs counterclockwise; reversing changes its direction, not its
            // outline.
            if (ring_area_exact(outer) < 0) std::reverse(outer.begin(), outer.end());
            result.emplace_back(std::move(outer), std::move(holes));
        }
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler has to stand first. Clearing drops
        // the polygons already read out when the failure came midway, so the caller gets no
        // partial result.
        result.clear();
        error.error("Out of memory in polygon boolean operation.");
    } catch (const std::exception& e) {
        result.clear();
        error.error(std::string("Polygon boolean operation failed: ") + e.what());
    }
    return result;
}

}  // namespace

std::vector<Polygon> merge_polygons(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                    int operation, ErrorHandler& error) {
    return run_boolean(
        a, b, operation,
        [](BoostSet& set, const Polygon& p, std::vector<BoostPoint>& scratch) {
            return insert_polygon(set, p, scratch);
        },
        error);
}

std::vector<Polygon> boolean_operation(const Polygon& a, const Polygon& b, int operation,
                                       ErrorHandler& error) {
    // Lists of one pointer each let the single-polygon case share run_boolean without copying a
    // polygon; the pointers stay valid because a and b outlive the call.
    std::vector<const Polygon*> la{&a}, lb{&b};
    return run_boolean(
        la, lb, operation,
        [](BoostSet& set, const Polygon* p, std::vector<BoostPoint>& scratch) {
            return insert_polygon(set, *p, scratch);
        },
        error);
}

std::vector<Polygon> merge_structures(const std::vector<std::shared_ptr<Structure>>& a,
                                      const std::vector<std::shared_ptr<Structure>>& b,
                                      int operation, ErrorHandler& error) {
    return run_boolean(
        a, b, operation,
        [&error](BoostSet& set, const std::shared_ptr<Structure>& s,
                 std::vector<BoostPoint>& scratch) {
            // A null entry adds nothing but counts as accepted; returning false would refuse the
            // whole operation.
            if (!s) return true;
            // The kind tag is what justifies the static_cast, so polygons go in straight from the
            // structure. Other kinds are converted first, and the converted polygon need only last
            // until insert_polygon returns.
            if (s->kind == PolygonKind)
                return insert_polygon(set, static_cast<const Polygon&>(*s), scratch);
            return insert_polygon(set, s->to_polygon(error), scratch);
        },
        error);
}

}  // namespace zolt
