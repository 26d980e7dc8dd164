/*
 * Keeps an outer ring and its holes on the configured grid and answers measures, edits, cuts and
 * SVG text for them. Rings enter through a constructor that snaps and cleans them, or one that
 * takes them as already clean. The measures are computed on request and cached, so an edit of the
 * rings has to drop the caches, which normalize does. Ring direction carries meaning: area sums
 * signed rings, and cross_section calls validate first because its pairing of crossings depends on
 * direction. Edits that can fail either check before touching a point or, as in fillet, restore
 * saved rings.
 */
#include "core/geometry/polygon.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/geometry/boolean.h"
#include "core/base/config.h"
#include "core/base/properties.h"
#include "core/geometry/ring.h"
#include "core/geometry/svg.h"

namespace zolt {

IntBox points_bounds(const std::vector<IntVector>& points) {
    if (points.empty()) return {};
    // Starting from the first point rather than from a zero box keeps the origin out of the
    // result: the points (5,5) and (7,9) give min (5,5) and max (7,9).
    IntBox b{points[0], points[0]};
    for (const auto& p : points) {
        b.min.x = std::min(b.min.x, p.x);
        b.min.y = std::min(b.min.y, p.y);
        b.max.x = std::max(b.max.x, p.x);
        b.max.y = std::max(b.max.y, p.y);
    }
    return b;
}

namespace {

// Bounds over every ring: a polygon that was never validated may hold holes outside its
// outer ring, and the range checks of transforms must cover them too.
IntBox all_points_bounds(const Polygon& p) {
    IntBox b = points_bounds(p.vertices);
    // An empty outer ring yields a zero box, which box_union would treat as a real point at the
    // origin. The flag lets the first non-empty ring replace that box instead of being merged with
    // it.
    bool any = !p.vertices.empty();
    for (const auto& h : p.holes) {
        if (h.empty()) continue;
        IntBox hb = points_bounds(h);
        if (!any) {
            b = hb;
            any = true;
            continue;
        }
        b = box_union(b, hb);
    }
    return b;
}

double ring_length(const std::vector<IntVector>& ring) {
    double sum = 0.0;
    const std::size_t n = ring.size();
    if (n == 0) return 0.0;
    // Starting from the last point makes the first pass measure the closing edge, which is not
    // stored in the ring. A single point is its own predecessor and adds 0.
    const IntVector* prev = &ring.back();
    for (const auto& p : ring) {
        // Each coordinate becomes a double before the subtraction, since a difference of two
        // 64-bit values could overflow.
        sum += euclidean_length(static_cast<double>(p.x) - static_cast<double>(prev->x),
                          static_cast<double>(p.y) - static_cast<double>(prev->y));
        prev = &p;
    }
    return sum;
}

}  // namespace

Polygon::Polygon() : Structure(PolygonKind, PolygonType) {}

Polygon::Polygon(std::vector<IntVector> vertices_, std::vector<std::vector<IntVector>> holes_)
    : Structure(PolygonKind, PolygonType), vertices(std::move(vertices_)), holes(std::move(holes_)) {
    normalize();
}

// Skips normalize, so the caller must pass rings that are already on the grid and free of repeats;
// normalized() tells whether that holds.
Polygon::Polygon(std::vector<IntVector> vertices_, std::vector<std::vector<IntVector>> holes_, NormalizedRings)
    : Structure(PolygonKind, PolygonType), vertices(std::move(vertices_)), holes(std::move(holes_)) {}

Polygon::Polygon(const Polygon& other)
    : Structure(other),
      vertices(other.vertices),
      holes(other.holes),
      cached_area_(other.cached_area_),
      cached_perimeter_(other.cached_perimeter_),
      cached_bounds_(other.cached_bounds_) {}

Polygon::Polygon(Polygon&& other) noexcept
    : Structure(std::move(other)),
      vertices(std::move(other.vertices)),
      holes(std::move(other.holes)),
      cached_area_(other.cached_area_),
      cached_perimeter_(other.cached_perimeter_),
      cached_bounds_(other.cached_bounds_) {
    other.vertices.clear();
    other.holes.clear();
    // Without this the emptied source would keep answering with the measures of the rings it gave
    // away.
    other.clear_caches();
}

Polygon& Polygon::operator=(const Polygon& other) {
    if (this == &other) return *this;
    Structure::operator=(other);
    vertices = other.vertices;
    holes = other.holes;
    cached_area_ = other.cached_area_;
    cached_perimeter_ = other.cached_perimeter_;
    cached_bounds_ = other.cached_bounds_;
    return *this;
}

// The properties are moved directly instead of going through the base assignment. The
// self-assignment test matters because the clearing at the end would otherwise empty the object
// itself.
Polygon& Polygon::operator=(Polygon&& other) noexcept {
    if (this == &other) return *this;
    properties = std::move(other.properties);
    vertices = std::move(other.vertices);
    holes = std::move(other.holes);
    cached_area_ = other.cached_area_;
    cached_perimeter_ = other.cached_perimeter_;
    cached_bounds_ = other.cached_bounds_;
    other.vertices.clear();
    other.holes.clear();
    other.clear_caches();
    return *this;
}

void Polygon::normalize_ring(std::vector<IntVector>& ring) {
    const long g = global_config.grid;
    // The configuration keeps the grid positive; a zero here would divide by zero.
    if (g > 0)
        snap_and_clean_ring(ring, g);
    else
        remove_duplicate_points(ring);
}

bool Polygon::normalized() const {
    const long g = global_config.grid;
    auto clean = [g](const std::vector<IntVector>& ring) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            // The remainder test also works for negative coordinates: with a grid of 5, -10 leaves
            // 0 and passes, while -12 leaves -2 and fails.
            if (g > 0 && (ring[i].x % g != 0 || ring[i].y % g != 0)) return false;
            if (i > 0 && ring[i] == ring[i - 1]) return false;
        }
        // The ring closes implicitly, so a last point equal to the first is a repeat too. A single
        // point is its own first and last, hence the exemption below two points.
        return n < 2 || ring.back() != ring.front();
    };
    if (!clean(vertices)) return false;
    for (const auto& hole : holes)
        if (!clean(hole)) return false;
    return true;
}

void Polygon::normalize() {
    clear_caches();
    normalize_ring(vertices);
    for (auto& h : holes) normalize_ring(h);
}

std::shared_ptr<Structure> Polygon::copy() const {
    // Building through the normalizing constructor means the copy is snapped to the grid in force
    // now, and its caches start empty instead of being taken over.
    auto result = std::make_shared<Polygon>(vertices, holes);
    result->copy_properties(*this);
    return result;
}

Polygon Polygon::to_polygon(ErrorHandler&) const {
    Polygon result(vertices, holes);
    result.copy_properties(*this);
    return result;
}

Int128 Polygon::area(ErrorHandler&) const {
    if (cached_area_ != 0) return cached_area_;
    // Ring areas are signed, so holes are added and reduce the total only when they run against
    // the outer ring: a counter-clockwise 10 by 10 square with a clockwise 2 by 2 hole gives 100 +
    // (-4) = 96.
    Int128 sum = ring_area_exact(vertices);
    for (const auto& h : holes) sum += ring_area_exact(h);
    cached_area_ = sum;
    return sum;
}

std::int64_t Polygon::perimeter(ErrorHandler&) const {
    if (cached_perimeter_ != 0) return cached_perimeter_;
    double sum = ring_length(vertices);
    for (const auto& h : holes) sum += ring_length(h);
    // Adding one half before the truncating conversion rounds to nearest: the triangle (0,0),
    // (2,0), (0,2) measures 6.83, becomes 7.33 and is stored as 7.
    sum += 0.5;
    // Only outlines near the ends of the coordinate range get here; saturate rather than
    // convert out of range.
    cached_perimeter_ = sum < 9.2233720368547758e18 ? static_cast<std::int64_t>(sum)
                                                    : std::numeric_limits<std::int64_t>::max();
    return cached_perimeter_;
}

IntBox Polygon::bounds(ErrorHandler&) const {
    if (cached_bounds_ != IntBox{}) return cached_bounds_;
    // Only the outer ring counts here, which is enough as long as the holes lie inside it. Range
    // checks use all_points_bounds instead, because they can run before any validation.
    cached_bounds_ = points_bounds(vertices);
    return cached_bounds_;
}

bool Polygon::is_empty() const {
    if (vertices.empty()) return true;
    ErrorHandler ignored;
    return area(ignored) == 0;
}

void Polygon::transform(const IntVector& translation, double rotation, double magnification,
                        bool x_reflection, ErrorHandler& error) {
    // Checked before the first point moves, so a refused transform leaves rings and caches
    // untouched.
    if (!check_transform(all_points_bounds(*this), translation, rotation, magnification, error))
        return;
    // A negative magnification is a half turn, which keeps the orientation of the rings.
    const bool flip = x_reflection;
    transform_points_in_place(vertices, translation, x_reflection, rotation, magnification);
    // A reflection turns counter-clockwise rings clockwise. Reversing the point order undoes this,
    // so the signed area keeps its sign and holes still run against the outer ring.
    if (flip) std::reverse(vertices.begin(), vertices.end());
    for (auto& h : holes) {
        transform_points_in_place(h, translation, x_reflection, rotation, magnification);
        if (flip) std::reverse(h.begin(), h.end());
    }
    // Rotated or scaled points can land off the grid or on top of each other, and the cached
    // measures are stale, so the rings are cleaned again.
    normalize();
}

void Polygon::translate(const IntVector& t, ErrorHandler& error) {
    if (!check_translation(all_points_bounds(*this), t, error)) return;
    for (auto& p : vertices) p += t;
    for (auto& h : holes)
        for (auto& p : h) p += t;
    // The shift need not be a multiple of the grid, so the points are snapped again; this also
    // drops the caches.
    normalize();
}

// Changes the rings even when it returns false: the outer ring may have been reversed, and from
// the first hole onwards the hole list is emptied. A caller that needs the old rings has to save
// them first, as fillet does.
bool Polygon::validate() {
    const Int128 a = ring_area_exact(vertices);
    if (a == 0) return false;
    if (a < 0) std::reverse(vertices.begin(), vertices.end());
    if (holes.empty()) {
        clear_caches();
        // The area is already known, so it is stored right after the clearing. Negating is exact
        // because ring_area_exact truncates toward zero in both directions.
        cached_area_ = a < 0 ? -a : a;
        return true;
    }
    std::vector<Polygon> hole_polygons;
    hole_polygons.reserve(holes.size());
    for (auto& h : holes) {
        // Each hole becomes a polygon without holes, so the nested validate goes one level deep.
        // It turns the hole counter-clockwise and rejects one with zero area.
        hole_polygons.emplace_back(std::move(h), std::vector<std::vector<IntVector>>{});
        if (!hole_polygons.back().validate()) {
            holes.clear();
            clear_caches();
            return false;
        }
    }
    holes.clear();
    clear_caches();
    std::vector<Polygon> outer;
    // The outer ring is copied, not moved, so vertices still holds it if the boolean operation
    // fails.
    outer.emplace_back(vertices, std::vector<std::vector<IntVector>>{});
    ErrorHandler error;
    std::vector<Polygon> result = merge_polygons(outer, hole_polygons, BooleanDifference, error);
    // Holes that split the outer ring into pieces, or leave nothing of it, give a piece count
    // other than one.
    if (error.failed() || result.size() != 1) return false;
    vertices = std::move(result[0].vertices);
    holes = std::move(result[0].holes);
    clear_caches();
    return true;
}

void Polygon::fillet(std::int64_t radius, ErrorHandler& error) {
    if (radius <= 0) return;
    ErrorHandler local;
    // fillet_ring drops collinear points before it can fail, so even a failed call may have
    // changed the ring; hence the saved copy.
    std::vector<IntVector> saved_vertices = vertices;
    fillet_ring(vertices, static_cast<double>(radius), local);
    if (local.failed()) {
        vertices = std::move(saved_vertices);
        error.error(local.message);
        return;
    }
    if (!holes.empty()) {
        std::vector<std::vector<IntVector>> saved_holes = holes;
        for (auto& h : holes) {
            fillet_ring(h, static_cast<double>(radius), local);
            if (local.failed()) break;
        }
        // Enlarged or reshaped rings may no longer fit together, so they are validated again. The
        // order of the test matters: after a failed fillet, validate is skipped and both lists are
        // simply restored.
        if (local.failed() || !validate()) {
            vertices = std::move(saved_vertices);
            holes = std::move(saved_holes);
            if (local.failed())
                error.error(local.message);
            else if (error.level == ErrorHandler::ok_level)
                error.warning("Fillet radius invalidated polygon holes; polygon unchanged.");
            return;
        }
    }
    normalize();
}

std::uint64_t Polygon::remove_collinear() {
    std::uint64_t removed = remove_collinear_points(vertices);
    for (auto& h : holes) removed += remove_collinear_points(h);
    // The area is unaffected by dropping points on straight runs, but the caches are cleared
    // together, so all measures are recomputed.
    if (removed) clear_caches();
    return removed;
}

std::vector<Interval> Polygon::cross_section(int axis, long position, ErrorHandler& error) {
    std::vector<Interval> result;
    if (axis != 0 && axis != 1) return result;
    // May reorder vertices and rebuild holes, which is why this method is not const. A degenerate
    // polygon gives an empty result with no error set here.
    if (!validate()) return result;
    const IntBox b = bounds(error);
    if (position < b.min[axis] || position > b.max[axis]) return result;
    result = ring_cross_section(vertices, axis, position, false, error);
    if (result.empty()) return result;
    for (const auto& h : holes) {
        for (const Interval& hi : ring_cross_section(h, axis, position, true, error)) {
            // A hole interval is cut only from an interval that contains it whole; otherwise it is
            // skipped.
            auto it = std::find_if(result.begin(), result.end(), [&](const Interval& r) {
                return r.low <= hi.low && hi.high <= r.high;
            });
            if (it == result.end()) continue;
            if (hi.low != it->low) {
                // The old end is saved before being overwritten. Cutting [3,5] from [0,10]
                // shortens it to [0,3] and appends [5,10]. Appending can invalidate the iterator,
                // which is not used afterwards, and it means the result need not be in ascending
                // order.
                const long end = it->high;
                it->high = hi.low;
                if (hi.high != end) result.push_back({hi.high, end});
            } else if (hi.high == it->high) {
                result.erase(it);
            } else {
                it->low = hi.high;
            }
        }
    }
    return result;
}

std::string Polygon::to_string(bool full) const {
    std::ostringstream out;
    if (!full) {
        out << "Polygon with " << vertices.size() << " vertices and " << holes.size() << " holes";
        return out.str();
    }
    out << "Polygon(vertices=";
    print_points(out, scale_points(vertices, 1e-5));
    out << ", holes=[";
    for (std::size_t i = 0; i < holes.size(); ++i) {
        if (i) out << ", ";
        print_points(out, scale_points(holes[i], 1e-5));
    }
    out << "])";
    return out.str();
}

namespace {

void append_ring_path(std::string& out, const std::vector<IntVector>& ring) {
    bool first = true;
    for (const auto& p : ring) {
        // In SVG path data, coordinate pairs that follow a move-to are read as line-to points, so
        // one M per ring suffices and z draws the closing edge. An empty ring would give a z
        // without a start, so callers skip those.
        out += first ? "M " : " ";
        first = false;
        svg_append_number(out, static_cast<double>(p.x) * 1e-5);
        out += ',';
        svg_append_number(out, static_cast<double>(p.y) * 1e-5);
    }
    out += " z";
}

}  // namespace

std::string Polygon::svg_element(const std::string& class_name) const {
    std::string out;
    std::size_t points = vertices.size();
    for (const auto& h : holes) points += h.size();
    // A size estimate to limit reallocations; a longer text still comes out right, as the string
    // grows.
    out.reserve(32 + class_name.size() + points * 24);
    out += "<path class=\"";
    out += class_name;
    out += "\" d=\"";
    if (!vertices.empty()) append_ring_path(out, vertices);
    // Each hole is a further subpath of the same element. No fill rule is written, so under SVG's
    // default nonzero rule a hole shows as open when it runs against the outer ring.
    for (const auto& h : holes) {
        if (h.empty()) continue;
        out += ' ';
        append_ring_path(out, h);
    }
    out += "\" />";
    return out;
}

std::string Polygon::to_svg(const std::string& class_name, bool element_only,
                            ErrorHandler& error) const {
    std::string element = svg_element(class_name);
    if (element_only) return element;
    return structure_svg_document(element, bounds(error));
}

}  // namespace zolt
