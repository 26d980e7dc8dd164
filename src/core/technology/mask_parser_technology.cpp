// The parser's and the formatter's view of a technology: its name and its layer table.
#include "core/technology/layer_spec.h"
#include "core/technology/mask_parser.h"
#include "core/technology/technology.h"

namespace zolt {

std::string technology_display_name(const Technology& technology) { return technology.name; }

std::vector<std::pair<std::string, Layer>> technology_layer_list(const Technology& technology) {
    std::vector<std::pair<std::string, Layer>> result;
    result.reserve(technology.layers.size());
    for (const auto& [name, spec] : technology.layers)
        if (spec) result.emplace_back(name, spec->layer);
    return result;
}

}  // namespace zolt
