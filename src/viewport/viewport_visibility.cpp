/*
 * Turns the cell IDs and placement paths of a request into flags per cell and a prefix tree of
 * paths, which descend() and affected() then read during a walk. resolve_visibility must set the
 * hidden cell flags before close_hidden_subtrees runs, because that pass starts from them and
 * spreads them upwards to the placing cells. It expects a newly constructed ViewportVisibility,
 * since the path tree is extended and not reset. On failure the message is in status and the
 * result is left partly filled. Layers are resolved separately, into a mask indexed like
 * scene.layers.
 */
#include "viewport/viewport_visibility.h"

#include <utility>

namespace zolt {

namespace {

// Bounds the number of hidden cells, the number of paths and the length of a single path.
constexpr std::size_t max_filter_items = 1024;
constexpr std::uint64_t max_path_ids = 65536;
// One more than max_path_ids, because root node 0 exists before any ID is entered.
constexpr std::size_t max_path_nodes = 65537;

bool fail(ErrorHandler& status, const char* message) {
    status.error(message);
    return false;
}

// Follows one path down from the top cell while adding it to the tree. Common beginnings share
// nodes: paths {5, 9} and {5, 12} need the root and three more nodes, not four.
bool enter_path(const ViewportScene& scene, const std::vector<std::uint64_t>& path, ViewportVisibility& visibility,
                ErrorHandler& status) {
    const std::uint64_t cell_count = scene.cells.size();
    std::uint64_t cell = scene.top_cell;
    std::uint64_t node = 0;
    for (const std::uint64_t p : path) {
        if (cell >= cell_count) return fail(status, "Viewport visibility contains an invalid reference path.");
        const ViewportRecordRange& range = scene.cells[cell].placement_range;
        // The first test keeps the subtraction from wrapping. With first 10 and count 3, the IDs
        // 10 to 12 pass.
        if (p < range.first || p - range.first >= range.count)
            return fail(status, "Viewport visibility contains an invalid reference path.");
        const ViewportPlacementRecord placement = scene.placement_record(p);
        // The scene's state is asked after the read and before child_cell serves as an index.
        if (!scene.is_valid() || placement.child_cell >= cell_count)
            return fail(status, "Viewport visibility contains an invalid reference path.");
        auto& children = visibility.path_nodes[node].children;
        const auto found = children.find(p);
        if (found != children.end()) {
            node = found->second;
        } else {
            if (visibility.path_nodes.size() >= max_path_nodes)
                return fail(status, "Viewport visibility contains too many reference path IDs.");
            const std::uint64_t fresh = visibility.path_nodes.size();
            visibility.path_nodes.emplace_back();
            // `children` may have moved with the vector.
            visibility.path_nodes[node].children.emplace(p, fresh);
            node = fresh;
        }
        cell = placement.child_cell;
    }
    // Only the last node is marked, so shorter prefixes stay visible unless they were given as
    // paths themselves. A repeated path sets the same flag again.
    visibility.path_nodes[node].hidden = true;
    return true;
}

// Depth-first walk with its own stack, so deep hierarchies do not use up the call stack. State 0
// is unseen, 1 is on the stack, 2 is finished; a stack entry holds a cell and its next placement.
// If A places B and B places the hidden C, C's flag reaches B when C is popped, and A when B is
// popped.
bool close_hidden_subtrees(const ViewportScene& scene, ViewportVisibility& visibility, ErrorHandler& status) {
    const std::uint64_t cell_count = scene.cells.size();
    std::vector<std::uint8_t> state(cell_count, 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
    auto& subtree = visibility.hidden_subtrees;
    // Starting from every cell also covers those that the top cell does not reach.
    for (std::uint64_t root = 0; root < cell_count; ++root) {
        if (state[root] != 0) continue;
        state[root] = 1;
        subtree[root] = visibility.hidden_cells[root];
        stack.emplace_back(root, scene.cells[root].placement_range.first);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back().first;
            const std::uint64_t next = stack.back().second;
            if (next >= scene.cells[t].placement_range.end()) {
                state[t] = 2;
                stack.pop_back();
                if (!stack.empty()) subtree[stack.back().first] |= subtree[t];
                continue;
            }
            // Advanced before the push below, so the parent resumes at its next placement.
            ++stack.back().second;
            const ViewportPlacementRecord placement = scene.placement_record(next);
            if (!scene.is_valid() || placement.child_cell >= cell_count)
                return fail(status, "Viewport visibility cannot inspect the scene hierarchy.");
            // A placement without instances shows nothing, so it neither passes on a flag nor
            // counts towards a cycle.
            if (placement.instance_count() == 0) continue;
            const std::uint64_t child = placement.child_cell;
            if (state[child] == 0) {
                state[child] = 1;
                subtree[child] = visibility.hidden_cells[child];
                stack.emplace_back(child, scene.cells[child].placement_range.first);
            } else if (state[child] == 1) {
                return fail(status, "Viewport visibility cannot traverse a cyclic hierarchy.");
            } else {
                // A finished cell's flag is final, so cells placed many times are walked once.
                subtree[t] |= subtree[child];
            }
        }
    }
    return true;
}

}  // namespace

bool resolve_visibility(const ViewportScene& scene, const ViewportVisibilityFilters& filters,
                        ViewportVisibility& visibility, ErrorHandler& status) {
    if (filters.hidden_cells.size() > max_filter_items || filters.hidden_references.size() > max_filter_items)
        return fail(status, "Viewport visibility contains too many filters.");
    visibility.filtered = !filters.hidden_cells.empty() || !filters.hidden_references.empty();
    const std::uint64_t cell_count = scene.cells.size();
    visibility.hidden_cells.assign(cell_count, 0);
    for (const std::uint64_t cell : filters.hidden_cells) {
        if (cell >= cell_count) return fail(status, "Viewport visibility contains an invalid cell ID.");
        visibility.hidden_cells[cell] = 1;
    }
    std::uint64_t total = 0;
    for (const auto& path : filters.hidden_references) {
        if (path.empty()) return fail(status, "Viewport visibility contains an empty reference path.");
        // total never exceeds max_path_ids, so the subtraction cannot wrap. At total 65000 a path
        // of 536 IDs still fits and one of 537 is refused.
        if (path.size() > max_filter_items || path.size() > max_path_ids - total)
            return fail(status, "Viewport visibility contains too many reference path IDs.");
        total += path.size();
        if (!enter_path(scene, path, visibility, status)) return false;
    }
    visibility.hidden_subtrees.assign(cell_count, 0);
    // Hidden references leave the subtree flags at 0, as walks find them through path nodes.
    // Without hidden cells the hierarchy walk, including its cycle check, is skipped.
    if (filters.hidden_cells.empty()) return true;
    return close_hidden_subtrees(scene, visibility, status);
}

// Several layer records may carry the same pair, and each of them is set; a pair that no record
// has changes nothing.
ViewportLayerMask hidden_layer_mask(const ViewportScene& scene,
                                    const std::vector<std::array<std::uint32_t, 2>>& hidden_layers) {
    ViewportLayerMask mask(scene.layers.size(), 0);
    for (std::size_t i = 0; i < scene.layers.size(); ++i)
        for (const auto& pair : hidden_layers)
            if (scene.layers[i].layer == pair) {
                mask[i] = 1;
                break;
            }
    return mask;
}

}  // namespace zolt
