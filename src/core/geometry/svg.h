#pragma once
// The SVG document around an object's drawing: view box fitted to the bounds with a 5 %
// margin and y turned up, one style sheet whose widths scale with the drawing, and the
// symbols that ports and connections use.
#include <string>

#include "core/geometry/box.h"

namespace zolt {

struct SvgViewBox {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// Bounds in micrometres, y up.
SvgViewBox svg_view_box(const RealBox& bounds);
// Scale is 1 for everything but components (2).
std::string svg_document(const std::string& body, const RealBox& bounds, const std::string& style,
                         const std::string& defs, double scale);

// Real in fixed notation with 6 digits after the point, appended to out.
void svg_append_number(std::string& out, double value);
// ` transform="..."` turning an element by `rotation` degrees about (cx, cy); nothing at 0.
void svg_append_rotation(std::string& out, double cx, double cy, double rotation);

}  // namespace zolt
