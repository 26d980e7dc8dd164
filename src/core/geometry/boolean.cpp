#include "core/geometry/boolean.h"
#include "core/geometry/box_groups.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/polygon/polygon.hpp>

#include "core/base/config.h"
#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "core/geometry/boolean_crossings.h"
#include "core/geometry/boolean_rectangles.h"
#include "core/geometry/ring.h"
#include "core/geometry/snapped_faults.h"
#include "core/geometry/touching_rings.h"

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
        if (ring.empty()) return;
        long low_x = ring.front().x, high_x = low_x, low_y = ring.front().y, high_y = low_y;
        for (const auto& p : ring) {
            low_x = std::min(low_x, p.x);
            high_x = std::max(high_x, p.x);
            low_y = std::min(low_y, p.y);
            high_y = std::max(high_y, p.y);
        }
        if (!any) {
            min_x = low_x, max_x = high_x, min_y = low_y, max_y = high_y;
            any = true;
            return;
        }
        min_x = std::min<Int128>(min_x, low_x);
        max_x = std::max<Int128>(max_x, high_x);
        min_y = std::min<Int128>(min_y, low_y);
        max_y = std::max<Int128>(max_y, high_y);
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

// One polygon of a result with the point the read-out starts its outer ring at: the engine
// reads polygons out in the order of its sweep (by x, then y) through that point.
struct Keyed {
    BoostPoint first;
    Polygon polygon;
    // The rounding to the grid moved some of its points: its rings may now cross or touch.
    bool moved = false;
};

// Without `snap` the rings keep the engine's points, only repeated points removed. With
// `corners_only` (axis-parallel rings) the points in line with both neighbours go too.
void read_out(const std::vector<BoostPolygon>& polygons, const IntVector& offset, bool snap, bool corners_only,
              std::vector<Keyed>& result, bool separate = true);
void read_out(std::vector<ReadOutPolygon>& polygons, const IntVector& offset, bool snap, std::vector<Keyed>& result,
              bool separate);

// Below this many vertices a sweep is over within a millisecond: nobody waits for its Ctrl-C,
// and the question (the interpreter lock taken for the signal handlers) costs a good part of a
// small call.
constexpr std::size_t asked_above_vertices = 4096;

std::size_t vertex_count(const Operand& operand) {
    std::size_t n = 0;
    for (const Polygon* p : operand) {
        n += p->vertices.size();
        for (const auto& h : p->holes) n += h.size();
    }
    return n;
}

// A op B on either kind of the engine's sets; the sweep cannot ask for Ctrl-C, so a long one
// (`ask`) asks once it is over.
template <class Set>
Set apply_operation(const Set& a, const Set& b, int operation, bool ask) {
    using namespace bp::operators;
    Set result;
    switch (operation) {
        case BooleanUnion:
            result = a | b;
            break;
        case BooleanIntersection:
            result = a & b;
            break;
        case BooleanDifference:
            result = a - b;
            break;
        default:
            result = a ^ b;
            break;
    }
    if (ask && interrupt_requested()) throw std::runtime_error(interrupted_message);
    return result;
}

// The general sweep run as the set operators run it, on the operands' edges as they lie in the
// sets: the operators would first copy both operands into sets of their own, and then copy the
// result out of the one they made.
BoostSet apply_operation(const BoostSet& a, const BoostSet& b, int operation, bool ask) {
    using Sweep = bp::arbitrary_boolean_op<long long>;
    static constexpr int sweep_codes[] = {Sweep::BOOLEAN_OR, Sweep::BOOLEAN_AND, Sweep::BOOLEAN_NOT,
                                          Sweep::BOOLEAN_XOR};
    BoostSet result;
    Sweep sweep;
    sweep.execute(result, a.begin(), a.end(), b.begin(), b.end(), sweep_codes[operation]);
    if (ask && interrupt_requested()) throw std::runtime_error(interrupted_message);
    return result;
}

// ---- axis-parallel operands
//
// Where every edge of both operands runs along an axis, the engine's rectilinear sets give the
// same region an order of magnitude faster: no intersection is ever rounded. They read the
// polygons out without the points where the general sweep cut an edge that goes on straight
// (those points add nothing to a ring). Their rings are turned as the general sweep gives them,
// from the greatest point by x then y, outer rings counter-clockwise and holes clockwise, and
// the polygons sorted by that point, so the result keeps the general sweep's order.

using BoostSet90 = bp::polygon_90_set_data<long long>;
using BoostRing90 = bp::polygon_90_data<long long>;

bool axis_parallel(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& p = ring[i];
        const IntVector& q = ring[i + 1 == n ? 0 : i + 1];
        if (p.x != q.x && p.y != q.y) return false;
    }
    return true;
}

bool axis_parallel(const Operand& operand) {
    for (const Polygon* polygon : operand) {
        if (!axis_parallel(polygon->vertices)) return false;
        for (const auto& h : polygon->holes)
            if (!axis_parallel(h)) return false;
    }
    return true;
}

// The corners of an axis-parallel ring, moved by the offset: points in line with both neighbours
// (repeated points, straight runs and spikes) go, so the edges turn at every point. Fewer than
// four corners bound no area.
void ring_corners(const std::vector<IntVector>& ring, const IntVector& offset, std::vector<BoostPoint>& corners) {
    corners.clear();
    auto in_line = [](const BoostPoint& a, const BoostPoint& b, const BoostPoint& c) {
        return (a.x() == b.x() && b.x() == c.x()) || (a.y() == b.y() && b.y() == c.y());
    };
    for (const IntVector& v : ring) {
        const BoostPoint p(v.x - offset.x, v.y - offset.y);
        while (corners.size() >= 2 && in_line(corners[corners.size() - 2], corners.back(), p)) corners.pop_back();
        if (corners.empty() || corners.back() != p) corners.push_back(p);
    }
    // The same across the closing edge, from both of its ends.
    std::size_t start = 0;
    for (bool changed = true; changed && corners.size() - start >= 3;) {
        changed = false;
        const std::size_t n = corners.size();
        if (corners[start] == corners[n - 1] ||
            in_line(corners[n - 2], corners[n - 1], corners[start])) {
            corners.pop_back();
            changed = true;
        } else if (in_line(corners[n - 1], corners[start], corners[start + 1])) {
            start++;
            changed = true;
        }
    }
    corners.erase(corners.begin(), corners.begin() + static_cast<std::ptrdiff_t>(start));
    if (corners.size() < 4) corners.clear();
}

void insert_operand_90(BoostSet90& set, const Operand& operand, const IntVector& offset,
                       std::vector<BoostPoint>& scratch) {
    auto insert = [&](const std::vector<IntVector>& ring, bool hole) {
        ring_corners(ring, offset, scratch);
        if (scratch.empty()) return;
        BoostRing90 r;
        r.set(scratch.begin(), scratch.end());
        set.insert(r, hole);
    };
    for (const Polygon* polygon : operand) {
        insert(polygon->vertices, false);
        for (const auto& h : polygon->holes) insert(h, true);
    }
}

// The order of the engine's sweep: by x, then y.
bool sweep_before(const BoostPoint& p, const BoostPoint& q) {
    return p.x() != q.x() ? p.x() < q.x() : p.y() < q.y();
}

// Exact: coordinates reach 2^31, so the products do not fit 64 bits once summed.
Int128 doubled_area(const std::vector<BoostPoint>& ring) {
    Int128 sum = 0;
    for (std::size_t i = 0, n = ring.size(); i < n; i++) {
        const BoostPoint& p = ring[i];
        const BoostPoint& q = ring[i + 1 == n ? 0 : i + 1];
        sum += static_cast<Int128>(p.x()) * q.y() - static_cast<Int128>(q.x()) * p.y();
    }
    return sum;
}

// A ring of the rectilinear read-out made, in place, the ring the general sweep gives (see above).
void general_form(BoostRing& ring, bool hole, std::vector<BoostPoint>& scratch) {
    scratch.assign(ring.begin(), ring.end());
    if (scratch.size() >= 2 && scratch.front() == scratch.back()) scratch.pop_back();
    if ((doubled_area(scratch) > 0) == hole) std::reverse(scratch.begin(), scratch.end());
    std::rotate(scratch.begin(), std::max_element(scratch.begin(), scratch.end(), sweep_before), scratch.end());
    // Closed, as the general sweep reads rings out.
    scratch.push_back(scratch.front());
    ring.set(scratch.begin(), scratch.end());
}

void evaluate_axis_parallel(const Operand& a, const Operand& b, int operation, const IntVector& offset, bool snap,
                            bool ask, std::vector<Keyed>& out) {
    BoostSet90 sa, sb;
    std::vector<BoostPoint> scratch;
    insert_operand_90(sa, a, offset, scratch);
    insert_operand_90(sb, b, offset, scratch);
    const BoostSet90 result = apply_operation(sa, sb, operation, ask);
    std::vector<BoostPolygon> polygons;
    result.get(polygons);
    // No two rings of one polygon, and no two polygons, share their greatest point.
    for (BoostPolygon& p : polygons) {
        general_form(p.self_, false, scratch);
        for (BoostRing& h : p.holes_) general_form(h, true, scratch);
        p.holes_.sort([](const BoostRing& x, const BoostRing& y) { return sweep_before(*x.begin(), *y.begin()); });
    }
    std::sort(polygons.begin(), polygons.end(), [](const BoostPolygon& x, const BoostPolygon& y) {
        return sweep_before(*x.begin(), *y.begin());
    });
    read_out(polygons, offset, snap, true, out);
}

// The boxes, in the engine's coordinates, of operands that are one rectangle each (one polygon
// without holes, any orientation, points in line allowed); false otherwise.
bool rectangle_operands(const Operand& a, const Operand& b, const IntVector& offset, std::array<IntBox, 2>& boxes) {
    if (a.size() != 1 || b.size() != 1 || !a.front()->holes.empty() || !b.front()->holes.empty()) return false;
    std::vector<BoostPoint> corners;
    for (int side = 0; side < 2; side++) {
        ring_corners((side ? b : a).front()->vertices, offset, corners);
        if (corners.size() != 4) return false;
        IntBox& box = boxes[side];
        box.min = box.max = {static_cast<long>(corners[0].x()), static_cast<long>(corners[0].y())};
        for (const BoostPoint& p : corners) {
            box.min = {std::min<long>(box.min.x, p.x()), std::min<long>(box.min.y, p.y())};
            box.max = {std::max<long>(box.max.x, p.x()), std::max<long>(box.max.y, p.y())};
        }
    }
    return true;
}

// A op B of two rectangles on the grid, read out as the rectilinear sets give it (see
// boolean_rectangles.h); false where that form does not hold.
bool rectangles_on_grid(const std::array<IntBox, 2>& boxes, int operation, const IntVector& offset,
                        std::vector<Keyed>& out) {
    std::vector<RectanglePiece> pieces;
    if (!boolean_of_rectangles(boxes[0], boxes[1], operation, offset, global_config.grid, pieces)) return false;
    out.reserve(out.size() + pieces.size());
    for (RectanglePiece& piece : pieces)
        out.push_back({BoostPoint(piece.first.x, piece.first.y), std::move(piece.polygon)});
    return true;
}

// The intersection of two rectangles is the rectangle they share, or nothing where they only
// touch: the read-out of the rectilinear sets without a sweep.
void intersect_rectangles(const std::array<IntBox, 2>& boxes, const IntVector& offset, bool snap,
                          std::vector<Keyed>& out) {
    const long long x0 = std::max(boxes[0].min.x, boxes[1].min.x), x1 = std::min(boxes[0].max.x, boxes[1].max.x);
    const long long y0 = std::max(boxes[0].min.y, boxes[1].min.y), y1 = std::min(boxes[0].max.y, boxes[1].max.y);
    if (x0 >= x1 || y0 >= y1) return;
    const BoostPoint points[] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    std::vector<BoostPolygon> polygons(1);
    polygons.front().set(std::begin(points), std::end(points));
    std::vector<BoostPoint> scratch;
    general_form(polygons.front().self_, false, scratch);
    read_out(polygons, offset, snap, true, out);
}

// ---- one simple ring
//
// The union of one polygon without holes whose ring is simple (no edge meets another but at
// the corners they share, no three points in line) and lies on the grid is that ring itself:
// the engine reads it out from its greatest point by x then y, counter-clockwise, and the
// read-out starts the copy at the point after that. Small calls (the shrink of one polygon,
// one polygon of a grouped union) are spared the sweep.

// The engine's union of `polygon` when it is one simple ring, false otherwise.
bool unite_simple_ring(const Polygon& polygon, const IntVector& offset, std::vector<Keyed>& out) {
    if (!polygon.holes.empty() || !simple_on_grid(polygon.vertices)) return false;
    std::vector<IntVector> ring = polygon.vertices;
    if (ring_area_exact(ring) < 0) std::reverse(ring.begin(), ring.end());
    const auto greatest = std::max_element(ring.begin(), ring.end(), [](const IntVector& p, const IntVector& q) {
        return p.x != q.x ? p.x < q.x : p.y < q.y;
    });
    const BoostPoint first(greatest->x - offset.x, greatest->y - offset.y);
    std::rotate(ring.begin(), greatest + 1 == ring.end() ? ring.begin() : greatest + 1, ring.end());
    out.push_back({first, Polygon(std::move(ring), {}, normalized_rings)});
    return true;
}

// A op B of two polygons without holes whose rings are simple and on the grid, computed without
// the sweep where it cuts the edges at their crossings only (see boolean_crossings.h).
// `settled`: the result's rings stay apart once rounded to the grid (only told where the operands
// were not moved, since the rounding is measured in the engine's coordinates).
bool two_simple_rings(const Operand& a, const Operand& b, int operation, const IntVector& offset,
                      std::vector<ReadOutPolygon>& out, bool& settled) {
    settled = false;
    if (a.size() != 1 || b.size() != 1) return false;
    const Polygon& pa = *a.front();
    const Polygon& pb = *b.front();
    if (!pa.holes.empty() || !pb.holes.empty()) return false;
    if (offset.x == 0 && offset.y == 0)
        return boolean_of_simple_rings(pa.vertices, pb.vertices, operation, out, &settled);
    auto moved = [&](const std::vector<IntVector>& ring) {
        std::vector<IntVector> r;
        r.reserve(ring.size());
        for (const IntVector& p : ring) r.push_back({p.x - offset.x, p.y - offset.y});
        return r;
    };
    return boolean_of_simple_rings(moved(pa.vertices), moved(pb.vertices), operation, out);
}

// Whether A op B is the union of the one polygon given.
const Polygon* lone_union(const Operand& a, const Operand& b, int operation) {
    if (a.size() + b.size() != 1) return nullptr;
    if (a.size() == 1) return operation == BooleanIntersection ? nullptr : a.front();
    return operation == BooleanUnion || operation == BooleanXor ? b.front() : nullptr;
}

// The box of the rings the engine is given (three points or more); false when there are none.
// A polygon's holes count against whatever covers them even without an outer ring of its own,
// so the box spans every ring.
bool engine_box(const Polygon& polygon, IntBox& box) {
    bool any = false;
    auto add = [&](const std::vector<IntVector>& ring) {
        if (ring.size() < 3) return;
        const IntBox r = points_bounds(ring);
        box = any ? box_union(box, r) : r;
        any = true;
    };
    add(polygon.vertices);
    for (const auto& h : polygon.holes) add(h);
    return any;
}

bool engine_box(const Operand& operand, IntBox& box) {
    bool any = false;
    for (const Polygon* p : operand) {
        IntBox b;
        if (!engine_box(*p, b)) continue;
        box = any ? box_union(box, b) : b;
        any = true;
    }
    return any;
}

// Operands this far apart share nothing in the sweep: it cuts an edge only where another edge
// crosses it or passes a point within a unit or two.
constexpr long apart_by = 4;

bool boxes_apart(const IntBox& a, const IntBox& b) {
    return a.max.x + apart_by < b.min.x || b.max.x + apart_by < a.min.x || a.max.y + apart_by < b.min.y ||
           b.max.y + apart_by < a.min.y;
}

// Whether the rectilinear sets may serve; the lone ring is read off the ring under either sweep.
enum class Sets { any, general_only };

// `settled`, where given, is set when the result's rings are known to neither touch nor cross
// after the rounding to the grid, so that the repair of crossings has nothing to do.
void evaluate(const Operand& a, const Operand& b, int operation, const IntVector& offset, bool snap, Engine engine,
              std::vector<Keyed>& out, Sets sets = Sets::any, bool* settled = nullptr);

// A op B of operands whose boxes lie apart: an intersection is empty, a difference is A alone,
// and the other operations are A and B each alone, merged into the sweep's order by their
// read-out points. Both parts are swept as the whole would be (rectilinear sets only where
// both operands are axis-parallel). False, with nothing added, when the boxes come closer.
bool evaluate_apart(const Operand& a, const Operand& b, int operation, const IntVector& offset, bool snap,
                    Engine engine, Sets sets, std::vector<Keyed>& out) {
    IntBox box_a, box_b;
    const bool has_a = engine_box(a, box_a), has_b = engine_box(b, box_b);
    // An operand without rings gives the engine no edges: A * {} and {} - B are empty, the
    // other operations are the sweep of the other operand alone.
    if (!has_a || !has_b) return operation == BooleanIntersection || (operation == BooleanDifference && !has_a);
    if (!boxes_apart(box_a, box_b)) return false;
    if (operation == BooleanIntersection) return true;
    if (sets == Sets::any && !(axis_parallel(a) && axis_parallel(b))) sets = Sets::general_only;
    std::vector<Keyed> first;
    evaluate(a, {}, BooleanUnion, offset, snap, engine, first, sets);
    if (operation == BooleanDifference) {
        out.insert(out.end(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
        return true;
    }
    std::vector<Keyed> second;
    evaluate(b, {}, BooleanUnion, offset, snap, engine, second, sets);
    out.reserve(out.size() + first.size() + second.size());
    std::merge(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()),
               std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()), std::back_inserter(out),
               [](const Keyed& x, const Keyed& y) { return sweep_before(x.first, y.first); });
    return true;
}

// Below this many polygons the operands' boxes are worth comparing before a sweep.
constexpr std::size_t apart_checked_up_to = 16;

// A op B of one group of polygons, read out in the engine's order.
void evaluate(const Operand& a, const Operand& b, int operation, const IntVector& offset, bool snap, Engine engine,
              std::vector<Keyed>& out, Sets sets, bool* settled) {
    if (const Polygon* lone = lone_union(a, b, operation))
        if (engine == Engine::automatic && snap && unite_simple_ring(*lone, offset, out)) return;
    if (engine == Engine::automatic && a.size() + b.size() <= apart_checked_up_to &&
        evaluate_apart(a, b, operation, offset, snap, engine, sets, out))
        return;
    const bool ask = vertex_count(a) + vertex_count(b) > asked_above_vertices;
    if (engine == Engine::automatic && sets == Sets::any && axis_parallel(a) && axis_parallel(b)) {
        std::array<IntBox, 2> boxes;
        if (rectangle_operands(a, b, offset, boxes)) {
            // Rings along the axes on the grid give the repair of crossings nothing to do.
            if (snap && rectangles_on_grid(boxes, operation, offset, out)) {
                if (settled) *settled = true;
                return;
            }
            if (operation == BooleanIntersection) return intersect_rectangles(boxes, offset, snap, out);
        }
        evaluate_axis_parallel(a, b, operation, offset, snap, ask, out);
        return;
    }
    {
        std::vector<ReadOutPolygon> traced;
        bool apart = false;
        if (engine == Engine::automatic && snap && two_simple_rings(a, b, operation, offset, traced, apart)) {
            read_out(traced, offset, snap, out, !apart);
            if (settled) *settled = apart;
            return;
        }
    }
    std::vector<BoostPolygon> polygons;
    BoostSet sa, sb;
    std::vector<BoostPoint> scratch;
    insert_operand(sa, a, offset, scratch);
    insert_operand(sb, b, offset, scratch);
    const BoostSet result = apply_operation(sa, sb, operation, ask);
    result.get(polygons);
    read_out(polygons, offset, snap, false, out);
}

// ---- independent groups
//
// Polygons whose boxes neither overlap nor touch, directly or through others, cannot
// interact: each group's part of the result is the operation on that group alone. Groups are
// gathered into batches that run on the task pool, and the batches' results, each in the
// engine's sweep order, are merged back into that order by their read-out points, which no
// two groups share. So the result is the one a single run gives.

// Below this many polygons one run is cheaper than finding groups.
constexpr std::size_t grouped_above_polygons = 256;
// Batches are made no smaller than this many vertices, so each pays for its set-up.
constexpr std::size_t batch_vertices = 4096;

struct Member {
    const Polygon* polygon;
    bool second;  // of operand B
    IntBox box;
};

std::vector<std::vector<std::size_t>> touching_groups(const std::vector<Member>& members) {
    return touching_box_groups<long>(members.size(), [&](std::size_t i) {
        const IntBox& b = members[i].box;
        return std::array<long, 4>{b.min.x, b.min.y, b.max.x, b.max.y};
    });
}

// The pool the batches run on; a caller that finds it busy (another thread, or a boolean
// inside a batch) runs its batches itself.
std::mutex boolean_pool_mutex;
// Never freed: a boolean left running after Ctrl-C may still use it as the process ends.
TaskPool& boolean_pool() {
    static TaskPool* const pool = new TaskPool(default_pool_threads(8));
    return *pool;
}

bool evaluate_grouped(const Operand& a, const Operand& b, int operation, const IntVector& offset, bool snap,
                      Engine engine, std::vector<Keyed>& out) {
    if (a.size() + b.size() <= grouped_above_polygons) return false;
    std::vector<Member> members;
    members.reserve(a.size() + b.size());
    for (int side = 0; side < 2; side++)
        for (const Polygon* p : side ? b : a) {
            IntBox box{};
            if (engine_box(*p, box)) members.push_back({p, side == 1, box});
        }
    if (members.empty()) return false;
    const std::vector<std::vector<std::size_t>> groups = touching_groups(members);
    if (groups.size() < 2) return false;
    // Batches of whole groups, in group order.
    struct Batch {
        Operand a, b;
        std::vector<Keyed> result;
        bool failed = false;
    };
    std::vector<Batch> batches;
    // Groups of one simple ring, which need no sweep: one more batch, computed here.
    Batch lone;
    std::size_t filled = batch_vertices;
    for (const auto& group : groups) {
        bool has_a = false, has_b = false;
        for (std::size_t i : group) (members[i].second ? has_b : has_a) = true;
        // A group that one operand misses adds nothing to an intersection, and only its own
        // union to the other operations (a difference keeps A alone, not B alone).
        if (operation == BooleanIntersection && !(has_a && has_b)) continue;
        if (operation == BooleanDifference && !has_a) continue;
        if (group.size() == 1 && engine == Engine::automatic && snap &&
            unite_simple_ring(*members[group.front()].polygon, offset, lone.result))
            continue;
        if (filled >= batch_vertices) {
            batches.emplace_back();
            filled = 0;
        }
        for (std::size_t i : group) {
            (members[i].second ? batches.back().b : batches.back().a).push_back(members[i].polygon);
            filled += members[i].polygon->vertices.size();
        }
    }
    // Once the caller stops asking, the batches not yet begun are dropped.
    std::atomic<bool> stop{false};
    auto task = [&](std::size_t i) {
        if (stop.load(std::memory_order_relaxed) || interrupt_requested()) {
            stop.store(true, std::memory_order_relaxed);
            batches[i].failed = true;
            return;
        }
        try {
            evaluate(batches[i].a, batches[i].b, operation, offset, snap, engine, batches[i].result);
        } catch (...) {
            batches[i].failed = true;
        }
    };
    std::unique_lock<std::mutex> lock(boolean_pool_mutex, std::try_to_lock);
    if (lock.owns_lock() && batches.size() > 1) {
        boolean_pool().run(batches.size(), task);
    } else {
        for (std::size_t i = 0; i < batches.size(); i++) task(i);
    }
    if (stop.load(std::memory_order_relaxed)) throw std::runtime_error(interrupted_message);
    if (!lone.result.empty()) {
        std::sort(lone.result.begin(), lone.result.end(),
                  [](const Keyed& x, const Keyed& y) { return sweep_before(x.first, y.first); });
        batches.push_back(std::move(lone));
    }
    std::size_t total = 0;
    for (const Batch& batch : batches) {
        if (batch.failed) throw std::bad_alloc();
        total += batch.result.size();
    }
    // Merge the sorted batch results by read-out point.
    out.reserve(total);
    std::vector<std::pair<std::size_t, std::size_t>> heads;  // (batch, next index)
    for (std::size_t i = 0; i < batches.size(); i++)
        if (!batches[i].result.empty()) heads.emplace_back(i, 0);
    auto later = [&](const std::pair<std::size_t, std::size_t>& x, const std::pair<std::size_t, std::size_t>& y) {
        const BoostPoint& p = batches[x.first].result[x.second].first;
        const BoostPoint& q = batches[y.first].result[y.second].first;
        if (p.x() != q.x()) return p.x() > q.x();
        if (p.y() != q.y()) return p.y() > q.y();
        return x.first > y.first;
    };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        auto& head = heads.back();
        out.push_back(std::move(batches[head.first].result[head.second]));
        if (++head.second < batches[head.first].result.size())
            std::push_heap(heads.begin(), heads.end(), later);
        else
            heads.pop_back();
    }
    return true;
}

void repair_crossings(std::vector<Polygon>& polygons, TaskPool* pool, std::vector<char>* suspect);
void repair_faults(std::vector<Polygon>& polygons, std::vector<char>& suspect);

std::vector<Polygon> run_boolean(const Operand& a, const Operand& b, int operation, ErrorHandler& error,
                                 Grouping grouping = Grouping::automatic, bool snap = true,
                                 Engine engine = Engine::automatic, bool repair = true) {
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
        std::vector<Keyed> keyed;
        bool settled = false;
        if (grouping == Grouping::single_run || !evaluate_grouped(a, b, operation, offset, snap, engine, keyed))
            evaluate(a, b, operation, offset, snap, engine, keyed, Sets::any, &settled);
        result.reserve(keyed.size());
        std::vector<char> suspect;
        if (snap && repair && !settled) suspect.reserve(keyed.size());
        for (Keyed& k : keyed) {
            result.push_back(std::move(k.polygon));
            if (snap && repair && !settled) suspect.push_back(k.moved);
        }
        if (snap && repair && !settled) {
            repair_crossings(result, nullptr, &suspect);
            repair_faults(result, suspect);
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

// Rings touching at a vertex come apart at that vertex, which the rectilinear read-out may
// leave in the middle of a straight edge.
void drop_straight_points(std::vector<IntVector>& ring) {
    auto in_line = [](const IntVector& a, const IntVector& b, const IntVector& c) {
        return (a.x == b.x && b.x == c.x) || (a.y == b.y && b.y == c.y);
    };
    const std::size_t n = ring.size();
    if (n < 4) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; i++) {
        const IntVector& prev = kept ? ring[kept - 1] : ring[n - 1];
        if (!in_line(prev, ring[i], ring[i + 1 == n ? 0 : i + 1])) ring[kept++] = ring[i];
    }
    ring.resize(kept);
}

bool off_grid(const std::vector<IntVector>& ring) {
    const long g = global_config.grid;
    if (g <= 1) return false;
    for (const IntVector& p : ring)
        if (p.x % g != 0 || p.y % g != 0) return true;
    return false;
}

// One polygon of the read-out, its rings as `from_boost_ring` gives them and `first` the point its
// outer ring is read out from.
void read_out_polygon(std::vector<IntVector> outer, std::vector<std::vector<IntVector>> holes, const BoostPoint& first,
                      bool snap, bool corners_only, std::vector<Keyed>& result, bool separate, bool normalized = false) {
    auto clean = [snap](std::vector<IntVector>& ring) {
        if (snap)
            Polygon::normalize_ring(ring);
        else
            remove_duplicate_points(ring);
    };
    bool moved = false;
    if (!normalized) {
        if (snap) moved = off_grid(outer) || std::any_of(holes.begin(), holes.end(), off_grid);
        clean(outer);
        for (auto& hole : holes) clean(hole);
    }
    auto add = [&](std::vector<IntVector>& set_outer, std::vector<std::vector<IntVector>>& set_holes) {
        if (corners_only) {
            drop_straight_points(set_outer);
            for (auto& hole : set_holes) drop_straight_points(hole);
        }
        // Slivers thinner than the grid collapse when snapped: a ring left without area is
        // dropped, and so is a polygon whose outer ring is.
        const Int128 outer_area = ring_area_exact(set_outer);
        if (outer_area == 0) return;
        if (outer_area < 0) std::reverse(set_outer.begin(), set_outer.end());
        std::vector<std::vector<IntVector>> kept;
        kept.reserve(set_holes.size());
        for (auto& hole : set_holes) {
            const Int128 hole_area = ring_area_exact(hole);
            if (hole_area == 0) continue;
            // Holes run clockwise, opposite to the outer ring.
            if (hole_area > 0) std::reverse(hole.begin(), hole.end());
            kept.push_back(std::move(hole));
        }
        result.push_back({first, Polygon(std::move(set_outer), std::move(kept), normalized_rings), moved});
    };
    // The engine reads rings touching at a vertex out as one ring through that vertex twice:
    // they come apart into the rings they are. Rings known to touch nothing (not `separate`)
    // stay as they are.
    if (!separate) {
        add(outer, holes);
        return;
    }
    for (RingSet& set : separate_touching_rings(std::move(outer), std::move(holes))) add(set.outer, set.holes);
}

void read_out(const std::vector<BoostPolygon>& polygons, const IntVector& offset, bool snap, bool corners_only,
              std::vector<Keyed>& result, bool separate) {
    result.reserve(result.size() + polygons.size());
    for (const auto& p : polygons) {
        std::vector<std::vector<IntVector>> holes;
        holes.reserve(static_cast<std::size_t>(std::distance(p.begin_holes(), p.end_holes())));
        for (auto h = p.begin_holes(); h != p.end_holes(); ++h) holes.push_back(from_boost_ring(*h, offset));
        read_out_polygon(from_boost_ring(p, offset), std::move(holes), *bp::begin_points(p), snap, corners_only,
                         result, separate);
    }
}

// The same of polygons traced without the sweep, in the engine's coordinates.
void read_out(std::vector<ReadOutPolygon>& polygons, const IntVector& offset, bool snap, std::vector<Keyed>& result,
              bool separate) {
    result.reserve(result.size() + polygons.size());
    auto moved_back = [&](std::vector<IntVector>& ring) {
        if (offset.x != 0 || offset.y != 0)
            for (IntVector& p : ring) p = {p.x + offset.x, p.y + offset.y};
    };
    for (ReadOutPolygon& p : polygons) {
        const BoostPoint first(p.first.x, p.first.y);
        moved_back(p.outer);
        for (auto& hole : p.holes) moved_back(hole);
        read_out_polygon(std::move(p.outer), std::move(p.holes), first, snap, false, result, separate,
                         snap && p.normalized);
    }
}

Operand pointers(const std::vector<Polygon>& polygons) {
    Operand out;
    out.reserve(polygons.size());
    for (const auto& p : polygons) out.push_back(&p);
    return out;
}

// Structures other than polygons are converted; the copies live in `storage`, which holds room
// for all of them (so that no copy moves).
Operand pointers(const std::vector<std::shared_ptr<Structure>>& structures,
                 std::vector<Polygon>& storage, ErrorHandler& error) {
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

namespace {

// The repair of crossings; `suspect`, where given, follows the polygons (those united again are
// suspects themselves: the union's read-out rounds again).
void repair_crossings(std::vector<Polygon>& polygons, TaskPool* pool, std::vector<char>* suspect) {
    std::vector<std::vector<IntVector>*> rings;
    std::vector<std::size_t> polygon_of;
    rings.reserve(polygons.size());
    polygon_of.reserve(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); i++) {
        rings.push_back(&polygons[i].vertices);
        polygon_of.push_back(i);
        for (auto& h : polygons[i].holes) {
            rings.push_back(&h);
            polygon_of.push_back(i);
        }
    }
    const auto groups = round_snapped_crossings(rings, polygon_of, global_config.grid, pool);
    if (groups.empty()) return;
    // Each group, its crossings now points of the grid, is united again and takes the place of
    // its first polygon; the engine makes no point off the grid there. Groups share no polygon,
    // so they are united on the pool and laid out in order afterwards.
    std::vector<std::size_t> group_of(polygons.size(), groups.size());
    for (std::size_t g = 0; g < groups.size(); g++)
        for (std::size_t i : groups[g]) {
            group_of[i] = g;
            polygons[i].normalize();
        }
    std::vector<std::vector<Polygon>> united(groups.size());
    std::vector<char> failed(groups.size(), 0);
    run_in_pieces(pool, groups.size(), 4, [&](std::size_t from, std::size_t to) {
        for (std::size_t g = from; g < to; g++) {
            Operand members;
            members.reserve(groups[g].size());
            for (std::size_t m : groups[g]) members.push_back(&polygons[m]);
            ErrorHandler engine;
            united[g] = run_boolean(members, {}, BooleanUnion, engine, Grouping::single_run, true, Engine::general, false);
            failed[g] = engine.failed();
        }
    });
    std::vector<Polygon> out;
    std::vector<char> marks;
    out.reserve(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); i++) {
        const std::size_t g = group_of[i];
        if (g == groups.size()) {
            out.push_back(std::move(polygons[i]));
            if (suspect) marks.push_back((*suspect)[i]);
            continue;
        }
        if (groups[g].front() != i) continue;
        if (failed[g]) {
            for (std::size_t m : groups[g]) out.push_back(std::move(polygons[m]));
            if (suspect) marks.resize(out.size(), 1);
            continue;
        }
        for (Polygon& p : united[g]) out.push_back(std::move(p));
        if (suspect) marks.resize(out.size(), 1);
    }
    polygons = std::move(out);
    if (suspect) *suspect = std::move(marks);
}

// Rings the rounding left crossing, touching the wrong way or nested wrongly (see
// snapped_faults.h): each group of polygons found so is bent through the grid cells its points
// and crossings lie in, and united again in the place of its first polygon; the union makes no
// new point, so its rings keep apart. A few rounds, in case a union's read-out still finds
// something; polygons found sound are left as they are.
void repair_faults(std::vector<Polygon>& polygons, std::vector<char>& suspect) {
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; round++) {
        const auto groups = snapped_fault_groups(polygons, suspect);
        if (groups.empty()) return;
        std::vector<std::size_t> group_of(polygons.size(), groups.size());
        for (std::size_t g = 0; g < groups.size(); g++)
            for (std::size_t i : groups[g]) group_of[i] = g;
        std::vector<Polygon> out;
        std::vector<char> marks;
        out.reserve(polygons.size());
        for (std::size_t i = 0; i < polygons.size(); i++) {
            const std::size_t g = group_of[i];
            if (g == groups.size()) {
                out.push_back(std::move(polygons[i]));
                marks.push_back(0);
                continue;
            }
            if (groups[g].front() != i) continue;
            std::vector<Polygon> members;
            members.reserve(groups[g].size());
            std::vector<std::vector<IntVector>*> rings;
            for (std::size_t m : groups[g]) members.push_back(polygons[m]);
            for (Polygon& p : members) {
                rings.push_back(&p.vertices);
                for (auto& h : p.holes) rings.push_back(&h);
            }
            snap_round_rings(rings, global_config.grid);
            for (Polygon& p : members) p.clear_caches();
            ErrorHandler engine;
            std::vector<Polygon> united = run_boolean(pointers(members), {}, BooleanUnion, engine, Grouping::single_run,
                                                      true, Engine::general, false);
            if (engine.failed()) {
                for (std::size_t m : groups[g]) {
                    out.push_back(std::move(polygons[m]));
                    marks.push_back(0);
                }
                continue;
            }
            for (Polygon& p : united) {
                out.push_back(std::move(p));
                marks.push_back(1);
            }
        }
        polygons = std::move(out);
        suspect = std::move(marks);
    }
}

}  // namespace

void repair_snapped_crossings(std::vector<Polygon>& polygons, TaskPool* pool) {
    repair_crossings(polygons, pool, nullptr);
}

std::vector<Polygon> merge_polygons(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                    int operation, ErrorHandler& error, Grouping grouping, Engine engine) {
    return run_boolean(pointers(a), pointers(b), operation, error, grouping, true, engine);
}

std::vector<Polygon> unite_unsnapped(const std::vector<Polygon>& polygons, ErrorHandler& error) {
    // The rings go on to the offsetter, which is given them point for point as before.
    return run_boolean(pointers(polygons), {}, BooleanUnion, error, Grouping::automatic, false, Engine::general);
}

std::vector<Polygon> boolean_operation(const Polygon& a, const Polygon& b, int operation,
                                       ErrorHandler& error) {
    return run_boolean(Operand{&a}, Operand{&b}, operation, error);
}

std::vector<Polygon> merge_structures(const std::vector<std::shared_ptr<Structure>>& a,
                                      const std::vector<std::shared_ptr<Structure>>& b,
                                      int operation, ErrorHandler& error) {
    std::vector<Polygon> storage;
    try {
        std::size_t converted = 0;
        for (const auto* list : {&a, &b})
            for (const auto& s : *list) converted += s && s->kind != PolygonKind;
        storage.reserve(converted);
        Operand pa = pointers(a, storage, error);
        Operand pb = pointers(b, storage, error);
        return run_boolean(pa, pb, operation, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory in polygon boolean operation.");
        return {};
    }
}

}  // namespace zolt
