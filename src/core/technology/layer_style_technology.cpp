// Layer styles of a technology's layer table.
#include "core/technology/layer_style.h"
#include "core/technology/technology.h"

namespace zolt {

std::string svg_layer_styles(const Technology& technology) { return svg_layer_styles(technology.layers); }

std::string svg_layer_patterns(const Technology& technology, const Box<double, 2>& bounds, double scale) {
    return svg_layer_patterns(technology.layers, bounds, scale);
}

}  // namespace zolt
