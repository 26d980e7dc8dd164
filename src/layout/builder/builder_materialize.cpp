/*
 * Builds the geometry object for a shape group: a circle from a stored radius, a rectangle where
 * the ring is one with an integral centre, otherwise a polygon. Rings from both materialize_shape
 * overloads end in materialize_ring; one overload translates a copy and leaves the group usable,
 * the other consumes the group's vertices and places them as they stand. `out` is assigned just
 * before success is returned, so a failure leaves it as it was.
 */
#include <boost/multiprecision/cpp_int.hpp>

#include "core/geometry/circle.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "layout/builder/compact_builder.h"

namespace zolt::layout {

namespace {

using Int128 = __int128;
using boost::multiprecision::int256_t;

bool fits(Int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

void attach(Structure& structure, const std::shared_ptr<Properties>& properties, bool copy) {
    // With `copy` the structure gets a Properties object of its own. Without it the object is
    // shared with the group, and a change made through one holder is seen by the others.
    if (!properties) return;
    structure.properties = copy ? Properties::copy(*properties) : properties;
}

}  // namespace

namespace {

bool materialize_ring(std::vector<IntVector> ring, const std::shared_ptr<Properties>& properties, std::int64_t tx,
                      std::int64_t ty, std::shared_ptr<Structure>& out, bool copy_properties, ErrorHandler& error);

}  // namespace

bool materialize_shape(const ShapeGroup& shape, std::int64_t tx, std::int64_t ty, std::shared_ptr<Structure>& out,
                       bool copy_properties, ErrorHandler& error) {
    // A circle group keeps a single entry instead of a ring: x is the radius and y the vertex
    // count of the ring it was recognised from, or 0 for a circle that was given as one.
    if (shape.circle) {
        const long r = shape.data.empty() ? 0 : shape.data[0].x;
        const long count = shape.data.empty() ? 0 : shape.data[0].y;
        if (!check_circle_bounds(tx, ty, r, error)) return false;
        auto circle = std::make_shared<Circle>(IntVector{r, r}, IntVector{0, 0}, IntVector{tx, ty},
                                               std::array<double, 2>{0.0, 0.0}, 0.0,
                                               static_cast<std::uint32_t>(std::clamp<long>(count, 0, UINT32_MAX)));
        attach(*circle, shape.properties, copy_properties);
        out = std::move(circle);
        return true;
    }
    return materialize_ring(shape.data, shape.properties, tx, ty, out, copy_properties, error);
}

bool materialize_shape(ShapeGroup&& shape, std::shared_ptr<Structure>& out, bool copy_properties,
                       ErrorHandler& error) {
    if (shape.circle) return materialize_shape(shape, 0, 0, out, copy_properties, error);
    // Just the vertices are moved out. The rest of the group stays valid, and commit_polygon and
    // draft_polygon still read its layer afterwards.
    return materialize_ring(std::move(shape.data), shape.properties, 0, 0, out, copy_properties, error);
}

namespace {

bool materialize_ring(std::vector<IntVector> ring, const std::shared_ptr<Properties>& properties, std::int64_t tx,
                      std::int64_t ty, std::shared_ptr<Structure>& out, bool copy_properties, ErrorHandler& error) {
    if (tx != 0 || ty != 0) {
        for (IntVector& p : ring) {
            // The sum is formed in 128 bits so that an overflow can be seen before the value is
            // narrowed.
            const Int128 x = static_cast<Int128>(p.x) + tx;
            const Int128 y = static_cast<Int128>(p.y) + ty;
            if (!fits(x) || !fits(y)) {
                error.error("layout area translation exceeds the coordinate range");
                return false;
            }
            p = {static_cast<long>(x), static_cast<long>(y)};
        }
    }
    IntBox box;
    // A rectangle is stored by its centre, so both spans must be even for the centre to be an
    // integer. x from -7 to 3 gives width 10 and centre -2; x from 0 to 5 has its centre at 2.5,
    // so that ring is kept as a polygon.
    if (is_rectangle_ring(ring, box) && ((box.min.x ^ box.max.x) & 1) == 0 && ((box.min.y ^ box.max.y) & 1) == 0) {
        const Int128 w = static_cast<Int128>(box.max.x) - box.min.x;
        if (!fits(w)) {
            error.error("layout rectangle span exceeds the coordinate range");
            return false;
        }
        if (w == 0) {
            error.error("layout rectangle is degenerate");
            return false;
        }
        const Int128 h = static_cast<Int128>(box.max.y) - box.min.y;
        if (!fits(h)) {
            error.error("layout rectangle span exceeds the coordinate range");
            return false;
        }
        if (h == 0) {
            error.error("layout rectangle is degenerate");
            return false;
        }
        const long cx = static_cast<long>(box.min.x + w / 2);
        const long cy = static_cast<long>(box.min.y + h / 2);
        auto rectangle = Rectangle::from_center({cx, cy}, {static_cast<long>(w), static_cast<long>(h)}, 0.0);
        attach(*rectangle, properties, copy_properties);
        out = std::move(rectangle);
        return true;
    }
    const IntBox bounds = points_bounds(ring);
    // Past this check the difference of any two x or any two y values of the ring fits in 64 bits.
    if (static_cast<Int128>(bounds.max.x) - bounds.min.x > INT64_MAX ||
        static_cast<Int128>(bounds.max.y) - bounds.min.y > INT64_MAX) {
        error.error("layout polygon span exceeds the coordinate range");
        return false;
    }
    // Twice the area as a fan about the first point. Spans below 2^50 keep every term below 2^101
    // and the sum of at most 2^24 terms below 2^125, so 128 bits are exact; wider rings take
    // the 256-bit path with the range checks.
    int256_t sum = 0;
    const bool narrow = static_cast<Int128>(bounds.max.x) - bounds.min.x < (Int128(1) << 50) &&
                        static_cast<Int128>(bounds.max.y) - bounds.min.y < (Int128(1) << 50) &&
                        ring.size() <= (std::size_t{1} << 24);
    if (ring.size() >= 3 && narrow) {
        const IntVector& p0 = ring[0];
        Int128 total = 0;
        long ex = ring[1].x - p0.x;
        long ey = ring[1].y - p0.y;
        for (std::size_t i = 2; i < ring.size(); ++i) {
            const long dx = ring[i].x - p0.x;
            const long dy = ring[i].y - p0.y;
            // For the square (0,0), (2,0), (2,2), (0,2) the two terms are 4 and 4, and their sum 8
            // is twice the area. The opposite direction gives -8, which is why the test below
            // takes the absolute value.
            total += static_cast<Int128>(ex) * dy - static_cast<Int128>(ey) * dx;
            ex = dx;
            ey = dy;
        }
        sum = int256_t(total);
    } else if (ring.size() >= 3) {
        static const int256_t limit = int256_t(1) << 128;
        const IntVector& p0 = ring[0];
        Int128 ex = static_cast<Int128>(ring[1].x) - p0.x;
        Int128 ey = static_cast<Int128>(ring[1].y) - p0.y;
        for (std::size_t i = 2; i < ring.size(); ++i) {
            const Int128 dx = static_cast<Int128>(ring[i].x) - p0.x;
            const Int128 dy = static_cast<Int128>(ring[i].y) - p0.y;
            const int256_t term = int256_t(ex) * dy - int256_t(ey) * dx;
            sum += term;
            // The running sum is tested after each term, so a ring whose sum leaves the range
            // midway is refused even if later terms would bring it back.
            if (abs(term) >= limit || abs(sum) >= limit) {
                error.error("layout polygon exceeds the supported area range");
                return false;
            }
            ex = dx;
            ey = dy;
        }
    }
    // The integer division also refuses a doubled area of 1, such as the triangle (0,0), (1,0),
    // (0,1). A ring of fewer than three points still has the sum 0 and ends here too.
    if (abs(sum) / 2 == 0) {
        error.error("layout polygon is degenerate or below the supported area grid");
        return false;
    }
    // Every ring reaching here is on the grid without repeated points (ingest snapped and cleaned
    // it, and translations are by grid multiples), which is what the polygon's own
    // normalisation would make of it.
    auto polygon = std::make_shared<Polygon>(std::move(ring), std::vector<std::vector<IntVector>>{}, normalized_rings);
    if (!polygon->validate()) {
        error.error("layout polygon is degenerate or exceeds the supported area range");
        return false;
    }
    attach(*polygon, properties, copy_properties);
    out = std::move(polygon);
    return true;
}

}  // namespace

}  // namespace zolt::layout
