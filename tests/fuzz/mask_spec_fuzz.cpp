// Mask expressions, with layer names resolved through a small technology or through none.
#include <memory>
#include <string_view>

#include "core/technology/layer_spec.h"
#include "core/technology/mask_parser.h"
#include "core/technology/technology.h"
#include "fuzz_target.h"

namespace {

// Made once and shared by all inputs, so each run resolves names against the same two layers, "WG"
// and "SLAB".
const zolt::Technology& technology() {
    static const std::shared_ptr<zolt::Technology> made = [] {
        auto t = std::make_shared<zolt::Technology>();
        t->layers["WG"] = std::make_shared<zolt::LayerSpec>(zolt::Layer{1, 0}, "core", zolt::Color{1, 2, 3, 4}, 0);
        t->layers["SLAB"] = std::make_shared<zolt::LayerSpec>(zolt::Layer{3, 0}, "slab", zolt::Color{5, 6, 7, 8}, 1);
        return t;
    }();
    return *made;
}

}  // namespace

QUARVANE_FUZZ_TARGET(mask_spec) {
    // The first byte is a switch, not text: odd parses with the technology, even with none. An
    // empty input has no such byte to read.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    zolt::ErrorHandler error;
    (void)zolt::parse_mask_spec(text, data[0] % 2 ? &technology() : nullptr, error);
    return 0;
}
