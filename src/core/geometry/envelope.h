#pragma once
// Envelopes around polygon sets: their convex hull or their bounding box, optionally grown by
// a margin that chosen sides give back ("trimmed").
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/box.h"
#include "core/geometry/polygon.h"

namespace zolt {

struct TrimSides {
    bool x_min = false, x_max = false, y_min = false, y_max = false;
    bool any() const { return x_min || x_max || y_min || y_max; }
};

// The common box of the polygons' outer rings ({0, 0, 0, 0} for none).
IntBox polygons_bounds(const std::vector<Polygon>& polygons, ErrorHandler& error);
// Moves the trimmed sides of the box inward by `distance`.
IntBox trim_box(IntBox box, std::int64_t distance, const TrimSides& trim);
// The box as the polygon of an unrotated rectangle on its corners.
Polygon box_polygon(const IntBox& box, ErrorHandler& error);

struct Envelope {
    // True when the envelope is the box itself (use_box without round joins).
    bool is_box = false;
    IntBox box{};
    Polygon polygon;
};

// `operands` must not be empty and `offset` must not be negative. Failures (an offset or a
// trim that does not leave exactly one polygon) are errors on the handler.
Envelope envelope(const std::vector<std::shared_ptr<Polygon>>& operands, std::int64_t offset, const TrimSides& trim,
                  bool round_joins, bool use_box, ErrorHandler& error);

// Real points reflected (y negated), magnified, rotated (degrees) and translated, in that
// order; exact at magnification 1 and multiples of 90 degrees.
std::vector<RealVector> transform_double_points(const std::vector<RealVector>& points, bool x_reflection,
                                                const RealVector& translation, double rotation, double magnification);

}  // namespace zolt
