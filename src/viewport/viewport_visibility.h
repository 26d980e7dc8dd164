#pragma once
// What one viewer request hides: whole cells, single placements reached through a chain of
// placements from the top cell, and layers. Resolved once per request against the scene and
// read by every walk of that request; nothing of it is stored in the scene.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

struct ViewportVisibilityFilters {
    std::vector<std::uint64_t> hidden_cells;
    // Each path: placement indices, the first one of the top cell.
    std::vector<std::vector<std::uint64_t>> hidden_references;
};

struct ViewportPathNode {
    std::unordered_map<std::uint64_t, std::uint64_t> children;
    bool hidden = false;
};

// The path node a walk carries once its chain of placements has left the tree.
constexpr std::uint64_t viewport_no_path_node = ~std::uint64_t{0};

struct ViewportVisibility {
    std::vector<std::uint8_t> hidden_cells;
    // Set on hidden cells and on every cell from which one can be reached.
    std::vector<std::uint8_t> hidden_subtrees;
    // Node 0 stands for the top cell.
    std::vector<ViewportPathNode> path_nodes = std::vector<ViewportPathNode>(1);
    bool filtered = false;

    bool cell_hidden(std::uint64_t cell) const { return cell < hidden_cells.size() && hidden_cells[cell] != 0; }
    bool subtree_hidden(std::uint64_t cell) const {
        return cell < hidden_subtrees.size() && hidden_subtrees[cell] != 0;
    }
    // The node of a child reached through placement `placement` from an occurrence at `node`;
    // false when that placement is hidden (with all its instances).
    bool descend(std::uint64_t node, std::uint64_t placement, std::uint64_t& child_node) const {
        if (node == viewport_no_path_node || node >= path_nodes.size()) {
            child_node = viewport_no_path_node;
            return true;
        }
        const auto& children = path_nodes[node].children;
        const auto found = children.find(placement);
        if (found == children.end()) {
            child_node = viewport_no_path_node;
            return true;
        }
        if (path_nodes[found->second].hidden) return false;
        child_node = found->second;
        return true;
    }
    // Scene-wide prepared data (summaries, atlas images, the direct field) does not describe
    // such an occurrence.
    bool affected(std::uint64_t cell, std::uint64_t node) const {
        return filtered && (node != viewport_no_path_node || subtree_hidden(cell));
    }
};

// One bit per layer record; set where the record's (layer, datatype) is hidden.
using ViewportLayerMask = std::vector<std::uint8_t>;

bool resolve_visibility(const ViewportScene& scene, const ViewportVisibilityFilters& filters,
                        ViewportVisibility& visibility, ErrorHandler& status);
ViewportLayerMask hidden_layer_mask(const ViewportScene& scene,
                                    const std::vector<std::array<std::uint32_t, 2>>& hidden_layers);

inline bool layer_hidden(const ViewportLayerMask& mask, std::uint64_t layer) {
    return layer < mask.size() && mask[layer] != 0;
}

}  // namespace zolt
