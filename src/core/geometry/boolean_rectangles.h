#pragma once
// A op B of two axis-parallel rectangles without a sweep: the polygons the engine's rectilinear
// sets read out for them (see boolean.h), built directly.
#include <vector>

#include "core/geometry/box.h"
#include "core/geometry/polygon.h"

namespace zolt {

// One polygon of the result with the greatest corner of its outer ring (by x, then y), in the
// coordinates the rectangles were given in: the engine reads polygons out in that order.
struct RectanglePiece {
    IntVector first;
    Polygon polygon;
};

// `a` and `b` span some area each (min < max on both axes); the operation is one of
// BooleanOperation. The pieces come in the engine's order, each outer ring counter-clockwise and
// its hole clockwise, every ring starting at the corner after its greatest, all moved by
// `offset`. Snapping to the grid (`grid` > 0) must leave every coordinate where it is, as it
// then leaves the pieces. Otherwise, and where the engine reads the pieces out in another way (a
// piece touching itself at a corner), false, with nothing added.
bool boolean_of_rectangles(const IntBox& a, const IntBox& b, int operation, const IntVector& offset, long grid,
                           std::vector<RectanglePiece>& out);

}  // namespace zolt
