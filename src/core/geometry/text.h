#pragma once
// Text laid out as polygons of a built-in typeface.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/geometry/typefaces.h"

namespace zolt {

// The most polygon vertices one call may make (the generators' limit on structures).
inline constexpr std::int64_t max_text_points = 10000000;

// Bytes 33 to 126 draw their glyph, 32 and 9 advance by a space and a tab, 10 to 13 move to
// new lines; any other byte is skipped with one warning per call. Glyph units times `size`
// are database units; x reflection comes first, then rotation (degrees) and the move to
// the pen, which starts at the origin. A size or rotation that is not finite, or text that
// would leave the database range or make more than `max_text_points` vertices, is refused with
// an error before any polygon is made.
std::vector<std::shared_ptr<Polygon>> text_polygons(const Typeface& typeface, const std::string& text, long origin_x,
                                                    long origin_y, bool x_reflection, double rotation, double size,
                                                    ErrorHandler& error);

}  // namespace zolt
