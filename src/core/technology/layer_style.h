#pragma once
// SVG display styles of layers: CSS rules per layer and fill patterns per hatched layer.
#include <map>
#include <memory>
#include <string>

#include "core/geometry/box.h"
#include "core/technology/layer_spec.h"

namespace zolt {

class Technology;

// A technology's layer table: layer name to specification, in name order.
using LayerSpecMap = std::map<std::string, std::shared_ptr<LayerSpec>>;

// "#rrggbb" (alpha not written).
std::string svg_color_hex(const Color& color);
// "layer_<layer>_<datatype>"
std::string svg_layer_key(const Layer& layer);
// The CSS rules of every layer entry, in key order.
std::string svg_layer_styles(const LayerSpecMap& layers);
// The <pattern> elements of every hatched layer entry; `bounds` in user units.
std::string svg_layer_patterns(const LayerSpecMap& layers, const Box<double, 2>& bounds, double scale);
// The same over a technology's layer table (the component drawing passes scale 2, the
// reference drawing 1).
std::string svg_layer_styles(const Technology& technology);
std::string svg_layer_patterns(const Technology& technology, const Box<double, 2>& bounds, double scale);

}  // namespace zolt
