#pragma once
// The electrical terminal: a planar shape, shared with whoever gave it, and the layer on
// which routes leave it.
#include <map>
#include <memory>
#include <string>

#include "core/base/base_type.h"
#include "core/base/copy_context.h"
#include "core/base/copy_memo.h"
#include "core/base/error_handler.h"
#include "core/geometry/structure.h"
#include "core/technology/layer.h"

namespace zolt {

class Port;

class Terminal : public BaseType {
public:
    // Shared, never copied on assignment: moving it through any holder moves the terminal.
    std::shared_ptr<Structure> structure;
    Layer routing_layer;

    Terminal(const Layer& routing_layer, std::shared_ptr<Structure> structure);
    // New identifier and deep-copied properties; the same structure object.
    Terminal(const Terminal& other) = default;
    Terminal& operator=(const Terminal&) = delete;

    // Each call makes a new terminal; the structure is copied once per context.
    std::shared_ptr<Terminal> deep_copy(CopyContext& context) const;
    std::shared_ptr<Terminal> deep_copy(CopyMemo& memo) const { return deep_copy(memo.structures); }

    // The structure's bounding box (an empty box at the origin without a structure).
    IntBox bounds(ErrorHandler& error) const;
    // Midpoint of the bounds, each coordinate halved with truncation toward zero.
    IntVector center(ErrorHandler& error) const;

    // Full: Terminal(routing_layer=(l, d), structure=...); short: Terminal at (x, y).
    std::string to_string(bool full) const override;
    std::string repr(bool full) const { return to_string(full); }

    // Same routing layer and equal structures; identifiers and properties take no part.
    bool operator==(const Terminal& other) const;
    bool operator!=(const Terminal& other) const { return !(*this == other); }
};

// A new terminal (fresh identifier, no properties) holding a transformed copy of the source's
// structure; references hand out their terminals this way, one per repetition.
std::shared_ptr<Terminal> make_transformed_terminal(const Terminal& terminal, const IntVector& translation,
                                                    bool x_reflection, ErrorHandler& error, double rotation,
                                                    double scaling);

// The terminals of a port's named path profiles, keyed by profile name: zero-length
// rectangles across the guide at each profile's offset (negated for an inverted port).
// Empty when the profiles are unnamed.
std::map<std::string, std::shared_ptr<Terminal>> port_terminals(const Port& port, ErrorHandler& error);
// The terminal of the profile with exactly that name, or null.
std::shared_ptr<Terminal> port_terminal(const Port& port, const std::string& name, ErrorHandler& error);

}  // namespace zolt
