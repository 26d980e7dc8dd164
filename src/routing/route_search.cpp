// The single-net grid search of the optical router, its moves and the reconstruction of the
// found path into route items.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/geometry/plane.h"
#include "routing/optical_router.h"

namespace zolt {

void OpticalRouterResult::reset_search() {
    success = false;
    items.clear();
    path.clear();
    blocking_nets.clear();
    violating_nets.clear();
    iterations = num_crossings = num_bends_90 = num_bends_45 = 0;
    total_cost = 0.0;
    route_time_us = setup_time_us = search_time_us = reconstruct_time_us = 0;
    graph_nodes = queue_pushes = max_queue_size = stale_queue_pops = dominated_candidates =
        crossing_limit_candidates = 0;
    std::fill(std::begin(candidates), std::end(candidates), 0);
    std::fill(std::begin(accepted), std::end(accepted), 0);
    failure_message.clear();
}

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t microseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

// Fields are grouped by use, each group within one cache line: what a pop and the dominance
// test of a candidate read, then the self-overlap test, then what only reconstruction reads.
struct alignas(64) SearchNode {
    double g = 0.0;
    RoutingStateKey key = 0;
    const SearchNode* parent = nullptr;
    std::int32_t bends90 = 0, bends45 = 0, crossings = 0;
    std::int32_t straight_run = 0;
    std::int32_t kind = straight_move;
    std::int32_t move_crossings = 0;
    std::uint32_t index = 0;  // in the node store
    // Set once the node has been expanded: from then on other nodes may name it as parent.
    bool expanded = false;

    // Skip links over the node's chain of ancestors (see AncestorChains), valid while `epoch`
    // equals the chains' epoch: `jump` is an ancestor further up, `span_box` the bounds of the
    // footprints from this node up to `jump` (exclusive), `depth` the length of the chain.
    alignas(64) mutable std::uint64_t epoch = 0;
    mutable const SearchNode* jump = nullptr;
    mutable std::int32_t span_box[4] = {0, 0, 0, 0};
    mutable std::int32_t depth = 0;
    mutable bool span_empty = true;
    std::int32_t box[4] = {0, 0, 0, 0};
    // The footprint's sorted keys, a range of the node store's key pool.
    std::uint32_t footprint_size = 0;
    std::size_t footprint_begin = 0;

    RoutingStateKey parent_key = 0;
    std::int64_t crossed_net = -1;
    std::vector<std::uint64_t> conflict_nets;
};

struct EndpointAccess {
    bool present = false;
    std::int32_t box[4] = {0, 0, 0, 0};
    std::vector<FootprintKey> footprint;
};

// The state is named by its node, which exists from the first push on.
struct QueueEntry {
    std::uint32_t node;
    double f;
    double g;
};

struct MoveCandidate {
    GridPoint target;
    std::int32_t angle = 0;
    const StampFootprint* footprint = nullptr;
    GridPoint placement;
    double cost = 0.0;
    std::int32_t kind = straight_move;
    std::int32_t crossings = 0;
    std::int64_t crossed_net = -1;
    std::vector<std::uint64_t> conflict_nets;
    RoutingStateKey key = 0;
};

constexpr std::size_t candidate_capacity = 10;

using NetSet = std::set<std::uint64_t>;

// The nodes of one search by state key. Nodes never move once made (parents are pointers) and
// are kept in chunks in the order they were made. The index from keys to nodes is cut into
// blocks of 16 x 16 cells with their eight directions, made as the search reaches them, so
// that the states around a popped one are found in one small block; the footprint keys of all
// nodes share one pool. Accepting a candidate thus allocates nothing in the common case.
class NodeStore {
public:
    using Index = std::uint32_t;

    // The node of a key, null when the search has not reached it.
    SearchNode* find(RoutingStateKey key) {
        const Index* block = find_block(block_key(key));
        if (!block) return nullptr;
        const Index i = block[block_local(key)];
        return i == empty ? nullptr : &node(i);
    }
    const SearchNode* find(RoutingStateKey key) const { return const_cast<NodeStore*>(this)->find(key); }
    // A new node for a key that has none.
    SearchNode& insert(RoutingStateKey key) {
        Index* block = find_block(block_key(key));
        if (!block) block = add_block(block_key(key));
        if (size_ % chunk_size == 0) chunks_.push_back(std::make_unique<SearchNode[]>(chunk_size));
        block[block_local(key)] = static_cast<Index>(size_);
        SearchNode& n = node(size_);
        n.key = key;
        n.index = static_cast<Index>(size_++);
        return n;
    }
    std::size_t size() const { return size_; }
    SearchNode& node(std::size_t index) { return chunks_[index / chunk_size][index % chunk_size]; }

    // Stores the sorted, duplicate-free keys of a footprint's cells placed at p in the node, and
    // their box (all 0 for an empty footprint).
    void place_footprint(SearchNode& n, const StampFootprint& fp, GridPoint p) {
        const std::size_t begin = keys.size();
        for (const GridCell& c : fp.cells) keys.push_back(footprint_key(c.x + p.x, c.y + p.y));
        std::sort(keys.begin() + begin, keys.end());
        keys.erase(std::unique(keys.begin() + begin, keys.end()), keys.end());
        n.footprint_begin = begin;
        n.footprint_size = static_cast<std::uint32_t>(keys.size() - begin);
        if (fp.cells.empty()) {
            n.box[0] = n.box[1] = n.box[2] = n.box[3] = 0;
        } else {
            n.box[0] = fp.box[0] + p.x, n.box[1] = fp.box[1] + p.y;
            n.box[2] = fp.box[2] + p.x, n.box[3] = fp.box[3] + p.y;
        }
    }
    const FootprintKey* footprint(const SearchNode& n) const { return keys.data() + n.footprint_begin; }

    std::vector<FootprintKey> keys;

private:
    static constexpr Index empty = 0xffffffffu;
    static constexpr std::size_t chunk_size = 1024;
    static constexpr int block_bits = 4;
    static constexpr std::size_t block_entries = std::size_t(8) << (2 * block_bits);

    // Keys hold x + 2^29 in bits 34..63, y + 2^29 in bits 4..33 and the direction (0..7) below.
    static std::uint64_t block_key(RoutingStateKey key) {
        return ((key >> (34 + block_bits)) << 32) | (((key >> 4) & 0x3fffffff) >> block_bits);
    }
    static std::size_t block_local(RoutingStateKey key) {
        const std::size_t mask = (std::size_t(1) << block_bits) - 1;
        const std::size_t x = (key >> 34) & mask, y = (key >> 4) & mask;
        return (((y << block_bits) | x) << 3) | (key & 7);
    }
    std::size_t home(std::uint64_t block) const {
        return static_cast<std::size_t>((block * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    Index* find_block(std::uint64_t block) {
        if (block == last_key_ && last_) return last_;
        for (std::size_t i = home(block);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[i];
            if (slot.block == empty) return nullptr;
            if (slot.key == block) {
                last_key_ = block;
                last_ = blocks_[slot.block].get();
                return last_;
            }
        }
    }
    Index* add_block(std::uint64_t block) {
        if (2 * (blocks_.size() + 1) > slots_.size()) grow();
        std::size_t i = home(block);
        while (slots_[i].block != empty) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {block, static_cast<Index>(blocks_.size())};
        blocks_.push_back(std::make_unique<Index[]>(block_entries));
        std::fill_n(blocks_.back().get(), block_entries, empty);
        last_key_ = block;
        last_ = blocks_.back().get();
        return last_;
    }
    void grow() {
        std::vector<Slot> old(2 * slots_.size(), Slot{0, empty});
        old.swap(slots_);
        --shift_;
        for (const Slot& slot : old) {
            if (slot.block == empty) continue;
            std::size_t i = home(slot.key);
            while (slots_[i].block != empty) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    struct Slot {
        std::uint64_t key;
        Index block;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(64, Slot{0, empty});
    int shift_ = 64 - 6;
    std::vector<std::unique_ptr<Index[]>> blocks_;
    std::uint64_t last_key_ = 0;
    Index* last_ = nullptr;
    std::vector<std::unique_ptr<SearchNode[]>> chunks_;
    std::size_t size_ = 0;
};

// Sorted, duplicate-free keys of an access section's cells, and their box.
void place_keys(const std::vector<GridCell>& cells, std::vector<FootprintKey>& keys, std::int32_t box[4]) {
    keys.clear();
    for (const GridCell& c : cells) keys.push_back(footprint_key(c.x, c.y));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    box[0] = box[2] = cells.front().x;
    box[1] = box[3] = cells.front().y;
    for (const GridCell& c : cells) {
        box[0] = std::min(box[0], c.x), box[1] = std::min(box[1], c.y);
        box[2] = std::max(box[2], c.x), box[3] = std::max(box[3], c.y);
    }
}

bool stamp_in_bounds(const StampFootprint& fp, GridPoint p, const GridBox& box) {
    if (fp.cells.empty()) return true;
    const std::int64_t x0 = std::int64_t(fp.box[0]) + p.x, y0 = std::int64_t(fp.box[1]) + p.y;
    const std::int64_t x1 = std::int64_t(fp.box[2]) + p.x, y1 = std::int64_t(fp.box[3]) + p.y;
    auto inside = [&](std::int64_t x, std::int64_t y) {
        return box.min.x <= x && x <= box.max.x && box.min.y <= y && y <= box.max.y;
    };
    return inside(x0, y0) && inside(x1, y1);
}

bool footprint_hits(const std::int32_t node_box[4], const FootprintKey* node_keys, std::size_t count,
                    const StampFootprint& step, GridPoint p, const std::int32_t step_box[4]) {
    if (count == 0) return false;
    if (!(node_box[0] <= step_box[2] && step_box[0] <= node_box[2] && node_box[1] <= step_box[3] &&
          step_box[1] <= node_box[3]))
        return false;
    for (const GridCell& c : step.cells)
        if (std::binary_search(node_keys, node_keys + count, footprint_key(c.x + p.x, c.y + p.y))) return true;
    return false;
}

bool boxes_overlap(const std::int32_t a[4], const std::int32_t b[4]) {
    return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
}

// The self-overlap test of a move asks whether any ancestor of the popped node covers one of
// the move's cells. Walking the whole chain for every candidate costs the length of the path;
// instead every node keeps a skew-binary skip link to an ancestor further up with the bounds of
// the footprints it skips, so a chain far from the move is passed in a logarithmic number of
// hops. A node that already has children can be given a new parent by a better candidate,
// which changes the chains of all its descendants: such an overwrite starts a new epoch, and
// links of an older epoch are rebuilt on demand. The chain of a node ends before the start
// node, and after a node that is its own parent.
class AncestorChains {
public:
    AncestorChains(const SearchNode& start, const NodeStore& nodes) : start_(&start), nodes_(nodes) {}

    const SearchNode* next(const SearchNode* n) const {
        const SearchNode* p = n->parent;
        return p == n || p == start_ ? nullptr : p;
    }
    // Marks that the chains of existing nodes may have changed.
    void invalidate() { ++epoch_; }
    // Makes the links of the chain from `first` current. False when the chain does not end
    // within `limit` nodes (a loop of parents, possible only with negative move costs); the
    // caller then walks the chain step by step.
    bool refresh(const SearchNode* first, std::size_t limit) {
        stale_.clear();
        for (const SearchNode* n = first; n && n->epoch != epoch_; n = next(n)) {
            if (stale_.size() > limit) return false;
            stale_.push_back(n);
        }
        for (auto it = stale_.rbegin(); it != stale_.rend(); ++it) link(*it);
        return true;
    }
    // Whether a node of the chain from `first` holds a cell of the footprint c placed at p.
    bool hits(const SearchNode* first, const StampFootprint& c, GridPoint p, const std::int32_t step_box[4]) const {
        for (const SearchNode* n = first; n;) {
            if (n->span_empty || !boxes_overlap(n->span_box, step_box)) {
                n = n->jump;
                continue;
            }
            if (footprint_hits(n->box, nodes_.footprint(*n), n->footprint_size, c, p, step_box)) return true;
            n = next(n);
        }
        return false;
    }

private:
    static std::int32_t depth_of(const SearchNode* n) { return n ? n->depth : 0; }
    static void extend(const SearchNode* n, const std::int32_t box[4]) {
        if (n->span_empty) {
            std::copy(box, box + 4, n->span_box);
            n->span_empty = false;
            return;
        }
        n->span_box[0] = std::min(n->span_box[0], box[0]);
        n->span_box[1] = std::min(n->span_box[1], box[1]);
        n->span_box[2] = std::max(n->span_box[2], box[2]);
        n->span_box[3] = std::max(n->span_box[3], box[3]);
    }
    void link(const SearchNode* n) const {
        const SearchNode* p = next(n);
        n->depth = depth_of(p) + 1;
        n->span_empty = true;
        if (n->footprint_size != 0) extend(n, n->box);
        const SearchNode* j = p ? p->jump : nullptr;
        if (j && p->depth - j->depth == j->depth - depth_of(j->jump)) {
            n->jump = j->jump;
            if (!p->span_empty) extend(n, p->span_box);
            if (!j->span_empty) extend(n, j->span_box);
        } else {
            n->jump = p;
        }
        n->epoch = epoch_;
    }

    const SearchNode* start_;
    const NodeStore& nodes_;
    std::uint64_t epoch_ = 1;
    std::vector<const SearchNode*> stale_;
};

// The occupancy's tiles as the search sees them. The occupancy does not change while a search
// runs, so the tiles found (or found missing) are remembered for the whole search in a small
// direct-mapped table; the cells of one move, and most moves of one search, stay within a few
// tiles.
class TileCache {
public:
    explicit TileCache(const OccupancyGrid& grid) : grid_(grid) {}

    // The tile of a cell (null when absent) and the cell's index in it.
    const OccupancyTile* tile(GridPoint p, std::int32_t& local) {
        const CellAddress a = split_cell(p);
        local = a.local;
        Entry& e = entries_[slot(a.tile)];
        if (!e.valid || !(e.key == a.tile)) {
            e.key = a.tile;
            e.tile = grid_.find_tile(a.tile);
            e.valid = true;
        }
        return e.tile;
    }
    // Claim mask of a cell and whether it is blocked; an absent tile has neither.
    void state(GridPoint p, std::uint8_t& mask, bool& blocked) {
        std::int32_t local;
        const OccupancyTile* t = tile(p, local);
        mask = t ? t->claim_kinds[local] : 0;
        blocked = t && t->block_counts[local] != 0;
    }
    // Nets claiming a cell in the kinds of a mask, in the kind order 0, 2, 1, 3, 4.
    void nets_at(GridPoint p, std::uint8_t mask, NetSet& out) {
        if (mask == 0) return;
        std::int32_t local;
        const OccupancyTile* t = tile(p, local);
        if (!t) return;
        static const int order[5] = {0, 2, 1, 3, 4};
        for (int kind : order)
            if (mask & (1u << kind)) owners(*t, local, kind, [&](std::uint64_t net) { out.insert(net); });
    }
    // The owners of one claim kind of a cell: how many, and the first of them.
    std::size_t owner_count(GridPoint p, std::int32_t kind, std::uint64_t& first) {
        std::int32_t local;
        const OccupancyTile* t = tile(p, local);
        std::size_t count = 0;
        if (t)
            owners(*t, local, kind, [&](std::uint64_t net) {
                if (count++ == 0) first = net;
            });
        return count;
    }
    std::uint16_t history_count(GridPoint p, std::int32_t angle) {
        std::int32_t local;
        const OccupancyTile* t = tile(p, local);
        return t ? t->history_counts[local * 8 + normalize_angle(angle) / 45] : 0;
    }
    std::uint32_t proximity_count(GridPoint p, std::int32_t cls, bool axis) {
        std::int32_t local;
        const OccupancyTile* t = tile(p, local);
        if (!t || cls < 0 || cls > 3) return 0;
        const std::vector<std::uint32_t>& counts = axis ? t->axis_proximity_counts : t->proximity_counts;
        return counts.empty() ? 0 : counts[static_cast<std::size_t>(local) * 4 + cls];
    }

private:
    struct Entry {
        TileKey key;
        const OccupancyTile* tile = nullptr;
        bool valid = false;
    };
    static constexpr int slot_bits = 6;
    static std::size_t slot(TileKey key) {
        const std::uint32_t h = static_cast<std::uint32_t>(key.x) * 0x9e3779b1u ^
                                static_cast<std::uint32_t>(key.y) * 0x85ebca77u;
        return h >> (32 - slot_bits);
    }
    template <typename F>
    static void owners(const OccupancyTile& t, std::int32_t local, std::int32_t kind, F&& f) {
        const std::size_t s = static_cast<std::size_t>(local) * claim_kinds_count + kind;
        if (t.claim_count[s] == 0) return;
        if (!t.claim_shared[s]) {
            f(t.claim_owner[s]);
            return;
        }
        auto list = t.shared_claims.find(s);
        if (list != t.shared_claims.end())
            for (const auto& e : list->second) f(e.first);
    }

    const OccupancyGrid& grid_;
    Entry entries_[1 << slot_bits];
};

// Nets claiming a cell in the kinds of a mask, in the kind order 0, 2, 1, 3, 4.
void nets_at(const OccupancyGrid& grid, GridPoint p, std::uint8_t mask, NetSet& out) {
    static const int order[5] = {0, 2, 1, 3, 4};
    for (int kind : order)
        if (mask & (1u << kind))
            for (std::uint64_t net : grid.claim_owners(p, kind)) out.insert(net);
}

// What the moves of one route share, from the first pop to the last.
struct SearchRoute {
    OpticalRouter& router;
    const GridBox& box;
    bool block;
    NetSet& blocking;
    RoutingStateKey start_key, goal_key;
    const SearchNode& start_node;
    const EndpointAccess& source_access;
    const EndpointAccess& target_access;
    GridPoint goal;
    std::vector<MoveCandidate>& buffer;
    const NodeStore& nodes;
    const AncestorChains& chains;
    TileCache& tiles;
};

// The node being expanded.
struct SearchPop {
    RoutingStateKey popped_key;
    const SearchNode& node;
    // Parent chains are acyclic while costs are not negative; the walk is bounded anyway.
    std::size_t max_walk;
    // The popped node's ancestors, through the skip links when they are current.
    const SearchNode* chain_first;
    bool chain_linked;
};

// The moves out of one popped node, each checked and pushed to the candidate buffer.
struct Search : SearchRoute, SearchPop {

    double cost_terms(GridPoint t, std::int32_t b) const {
        double cost = 0.0;
        if (router.proximity_cost != 0.0 && router.proximity_span_setting > 0)
            cost += router.proximity_cost * static_cast<double>(tiles.proximity_count(t, orientation_class(b), false));
        if (router.axis_proximity_cost != 0.0 && is_axis_angle(b))
            cost += router.axis_proximity_cost *
                    static_cast<double>(tiles.proximity_count(t, orientation_class(b), true));
        if (router.history_cost != 0.0) cost += router.history_cost * static_cast<double>(tiles.history_count(t, b));
        return cost;
    }

    // Steps 1-3 of the move check: bounds, key and no overlap with the accesses or the path.
    bool placeable(const StampFootprint& c, GridPoint p, GridPoint target, std::int32_t angle,
                   RoutingStateKey& key) const {
        if (!c.cells.empty() && !stamp_in_bounds(c, p, box)) return false;
        if (!pack_state(target, angle, key)) return false;
        if (c.cells.empty()) return true;
        std::int32_t step_box[4] = {c.box[0] + p.x, c.box[1] + p.y, c.box[2] + p.x, c.box[3] + p.y};
        if (popped_key != start_key && source_access.present &&
            footprint_hits(source_access.box, source_access.footprint.data(), source_access.footprint.size(), c, p,
                           step_box))
            return false;
        if (key != goal_key && target_access.present &&
            footprint_hits(target_access.box, target_access.footprint.data(), target_access.footprint.size(), c, p,
                           step_box))
            return false;
        if (chain_linked) return !chains.hits(chain_first, c, p, step_box);
        std::size_t steps = 0;
        for (const SearchNode* n = node.parent; n && n != &start_node && steps <= max_walk; n = n->parent, ++steps) {
            if (footprint_hits(n->box, nodes.footprint(*n), n->footprint_size, c, p, step_box)) return false;
            if (n->parent == n) break;
        }
        return true;
    }

    // The clearance test of straight and bend moves.
    bool clear(const StampFootprint& c, GridPoint p, NetSet& conflicts) const {
        for (const GridCell& cell : c.cells) {
            GridPoint q{cell.x + p.x, cell.y + p.y};
            std::uint8_t mask;
            bool blocked;
            tiles.state(q, mask, blocked);
            if (blocked || (mask != 0 && block)) {
                tiles.nets_at(q, mask, blocking);
                return false;
            }
            if (mask != 0) tiles.nets_at(q, mask, conflicts);
        }
        return true;
    }

    void append(MoveCandidate&& candidate) const {
        if (buffer.size() < candidate_capacity) buffer.push_back(std::move(candidate));
    }

    void simple_move(const StampFootprint& fp, const StampFootprint& clearance, GridPoint p, std::int32_t target_angle,
                     double base, std::int32_t kind) const {
        GridPoint target{p.x + clearance.exit_offset.x, p.y + clearance.exit_offset.y};
        RoutingStateKey key;
        if (!placeable(clearance, p, target, target_angle, key)) return;
        NetSet conflicts;
        if (!clear(clearance, p, conflicts)) return;
        MoveCandidate m;
        m.target = target;
        m.angle = target_angle;
        m.footprint = &fp;
        m.placement = p;
        m.cost = base + cost_terms(target, target_angle);
        m.kind = kind;
        m.conflict_nets.assign(conflicts.begin(), conflicts.end());
        m.key = key;
        append(std::move(m));
    }

    void straight(GridPoint p, std::int32_t a) const {
        const int u = a / 45;
        double base = router.length_cost * (is_diagonal_angle(a) ? 1.4142135623730951 : 1.0);
        simple_move(router.straight_footprints[u], router.straight_clearance_footprints[u], p, a, base, straight_move);
    }

    void bend(GridPoint p, std::int32_t a, std::int32_t turn) const {
        const bool ninety = std::abs(turn) == 90;
        const ComponentStamp<2>& stamp = ninety ? router.bend90_stamp : router.bend45_stamp;
        const int t = turn > 0 ? 1 : 0;
        simple_move(stamp.footprints[a / 45][t], stamp.clearance_footprints[a / 45][t], p, normalize_angle(a + turn),
                    stamp.cost, ninety ? bend90_move : bend45_move);
    }

    void crossing(GridPoint p, std::int32_t a) const {
        if (!is_axis_angle(a)) return;
        const CrossingMove& move = router.crossing_moves[a / 90];
        StampFootprint clearance;
        clearance.exit_offset = move.exit_offset;
        std::copy(move.box, move.box + 4, clearance.box);
        clearance.cells = move.cells;
        if (!stamp_in_bounds(clearance, p, box)) return;
        GridPoint centre{p.x + move.centre_offset.x, p.y + move.centre_offset.y};
        std::uint8_t mask;
        bool blocked;
        tiles.state(centre, mask, blocked);
        if (blocked) {
            tiles.nets_at(centre, mask, blocking);
            return;
        }
        if (mask != move.crossed_axis_bit) {
            NetSet found;
            tiles.nets_at(centre, mask, found);
            if (block) {
                blocking.insert(found.begin(), found.end());
                return;
            }
        }
        std::uint64_t crossed_net = 0;
        if (tiles.owner_count(centre, move.crossed_axis, crossed_net) != 1) return;
        NetSet crossed{crossed_net}, conflicts;
        GridPoint target{p.x + move.exit_offset.x, p.y + move.exit_offset.y};
        RoutingStateKey key;
        if (!placeable(clearance, p, target, a, key)) return;
        for (std::size_t i = 0; i < move.cells.size(); ++i) {
            GridPoint q{move.cells[i].x + p.x, move.cells[i].y + p.y};
            tiles.state(q, mask, blocked);
            if (blocked) {
                tiles.nets_at(q, mask, blocking);
                return;
            }
            const std::uint8_t expected = move.cell_axis_bits[i];
            if (mask != expected) {
                NetSet found;
                tiles.nets_at(q, mask, found);
                if (block) {
                    blocking.insert(found.begin(), found.end());
                    return;
                }
                conflicts.insert(found.begin(), found.end());
            }
            if (move.cell_on_centre_line[i]) tiles.nets_at(q, expected, crossed);
        }
        if (crossed.size() != 1) return;
        MoveCandidate m;
        m.target = target;
        m.angle = a;
        m.footprint = &move.line;
        m.placement = p;
        m.cost = router.crossing_stamp.cost + cost_terms(target, a);
        m.kind = crossing_move;
        m.crossings = 1;
        m.crossed_net = static_cast<std::int64_t>(crossed_net);
        m.conflict_nets.assign(conflicts.begin(), conflicts.end());
        m.key = key;
        append(std::move(m));
    }

    void s_bend(GridPoint p, std::int32_t a, std::int32_t goal_angle) const {
        if (!router.s_bend_factory || !is_axis_angle(a) || a != goal_angle) return;
        GridPoint local = to_local_frame(a, {goal.x - p.x, goal.y - p.y});
        const std::int64_t f = local.x, l = local.y;
        if (!(f > 0) || l == 0 || f > router.to_grid(4 * router.bend90_size)) return;
        const std::int64_t offset = router.to_world(static_cast<std::int32_t>(l));
        if (!(std::llabs(offset) < 2 * router.bend90_size)) return;
        const ComponentStamp<2>* stamp = router.s_bend_stamp(offset);
        if (!stamp) return;
        const int t = l > 0 ? 1 : 0;
        const StampFootprint& fp = stamp->footprints[a / 45][t];
        const StampFootprint& clearance = stamp->clearance_footprints[a / 45][t];
        GridPoint target{p.x + clearance.exit_offset.x, p.y + clearance.exit_offset.y};
        GridPoint exit = to_local_frame(a, {clearance.exit_offset.x, clearance.exit_offset.y});
        GridPoint rest = to_local_frame(a, {goal.x - target.x, goal.y - target.y});
        if (exit.x < 1 || exit.x > f || rest.x < 0 || !(std::llabs(rest.y) < std::llabs(l))) return;
        RoutingStateKey key;
        if (!placeable(clearance, p, target, a, key)) return;
        NetSet conflicts;
        for (const GridCell& cell : clearance.cells) {
            GridPoint q{cell.x + p.x, cell.y + p.y};
            std::uint8_t mask;
            bool blocked;
            tiles.state(q, mask, blocked);
            if (blocked) {
                tiles.nets_at(q, mask, blocking);
                return;
            }
            if (mask != 0) {
                tiles.nets_at(q, mask, conflicts);
                if (block) {
                    blocking.insert(conflicts.begin(), conflicts.end());
                    return;
                }
            }
        }
        MoveCandidate m;
        m.target = target;
        m.angle = a;
        m.footprint = &fp;
        m.placement = p;
        m.cost = stamp->cost + cost_terms(target, a);
        m.kind = s_bend_move;
        m.conflict_nets.assign(conflicts.begin(), conflicts.end());
        m.key = key;
        append(std::move(m));
    }
};

std::string user_point(const IntVector& p) {
    std::ostringstream out;
    print_point(out, RealVector{p.x * 1e-5, p.y * 1e-5});
    return out.str();
}

int kind_index(std::int32_t kind) { return kind >= 1 && kind <= 5 ? kind : 0; }

}  // namespace

namespace {

std::shared_ptr<Reference> marker(const OpticalRouter& router, const RoutePathPoint& point) {
    auto reference = std::make_shared<Reference>();
    reference->origin = {router.to_world(point.point.x), router.to_world(point.point.y)};
    reference->rotation = point.angle;
    return reference;
}

// A bend placed between two path points: the stamp's canonical reference moved onto the corner
// where the straight lines of its two ends meet.
std::shared_ptr<Reference> bend_reference(const ComponentStamp<2>& stamp, std::int32_t a, std::int32_t b, IntVector p,
                                          IntVector q, bool ninety) {
    if (!is_axis_angle(a)) {
        a = normalize_angle(b + 180);
        std::swap(p, q);
    }
    auto reference = std::make_shared<Reference>(stamp.reference);
    const long g = ninety ? 0 : std::labs(p.y - q.y);
    const long h = ninety ? 0 : std::labs(q.x - p.x);
    IntVector translation;
    bool reflect = false;
    switch (a) {
        case 0: translation = {q.x - g, p.y}, reflect = q.y < p.y; break;
        case 90: translation = {p.x, q.y - h}, reflect = p.x < q.x; break;
        case 180: translation = {q.x + g, p.y}, reflect = p.y < q.y; break;
        default: translation = {p.x, q.y + h}, reflect = q.x < p.x; break;
    }
    reference->transform(translation, reflect, static_cast<double>(a), 1.0);
    return reference;
}

bool reconstruct(OpticalRouter& router, const NodeStore& nodes, RoutingStateKey start_key, RoutingStateKey goal_key,
                 OpticalRouterResult& result) {
    const char* broken = "Parent map reconstruction failed.";
    std::vector<RoutingStateKey> keys{goal_key};
    while (keys.back() != start_key) {
        const SearchNode* node = nodes.find(keys.back());
        // A chain longer than the map can only be a loop.
        if (!node || keys.size() > nodes.size()) {
            result.failure_message = broken;
            return false;
        }
        keys.push_back(node->parent_key);
    }
    std::reverse(keys.begin(), keys.end());
    for (RoutingStateKey key : keys) {
        RoutingState s = unpack_state(key);
        result.path.push_back({s.cell, s.angle});
    }
    const std::vector<RoutePathPoint>& path = result.path;
    result.items.push_back({marker(router, path.front()), 0, 0});
    for (std::size_t i = 1; i < path.size(); ++i) {
        const SearchNode* found = nodes.find(keys[i]);
        if (!found) {
            result.failure_message = broken;
            return false;
        }
        const SearchNode& node = *found;
        const GridPoint d{path[i].point.x - path[i - 1].point.x, path[i].point.y - path[i - 1].point.y};
        const std::int32_t a = path[i - 1].angle;
        const IntVector p{router.to_world(path[i - 1].point.x), router.to_world(path[i - 1].point.y)};
        const IntVector q{router.to_world(path[i].point.x), router.to_world(path[i].point.y)};
        if (node.move_crossings > 0) {
            auto reference = std::make_shared<Reference>(router.crossing_stamp.reference);
            reference->origin = {reference->origin.x + (p.x + q.x) / 2, reference->origin.y + (p.y + q.y) / 2};
            result.items.push_back({reference, static_cast<std::uint8_t>(PathEventKind::crossing), node.crossed_net});
            continue;
        }
        switch (node.kind) {
            case straight_move:
            case long_straight_move:
                if (!moves_along(a, d)) {
                    result.failure_message = node.kind == straight_move
                                                 ? "Route reconstruction found an invalid straight move."
                                                 : "Route reconstruction found an invalid long-straight move.";
                    return false;
                }
                break;
            case bend90_move:
            case bend45_move: {
                const bool ninety = node.kind == bend90_move;
                auto reference = bend_reference(ninety ? router.bend90_stamp : router.bend45_stamp, a, path[i].angle,
                                                p, q, ninety);
                result.items.push_back(
                    {reference, static_cast<std::uint8_t>(ninety ? PathEventKind::bend90 : PathEventKind::bend45), -1});
                break;
            }
            case s_bend_move: {
                const std::int64_t offset = router.to_world(to_local_frame(a, d).y);
                const ComponentStamp<2>* stamp = router.s_bend_stamp(offset);
                if (!stamp) {
                    result.failure_message = "Unable to create S bend between " + user_point(p) + " and " +
                                             user_point(q) + " oriented at " + std::to_string(a) + "°.";
                    return false;
                }
                auto reference = std::make_shared<Reference>(stamp->reference);
                reference->transform(p, offset < 0, static_cast<double>(a), 1.0);
                result.items.push_back({reference, static_cast<std::uint8_t>(PathEventKind::s_bend), -1});
                break;
            }
            default:
                result.failure_message = "Route reconstruction found an invalid crossing move.";
                return false;
        }
    }
    result.items.push_back({marker(router, path.back()), 0, 0});
    return true;
}

// The endpoint check of an access section's cells; false when other nets block it.
bool check_endpoint(const OccupancyGrid& grid, const std::vector<GridCell>& cells, bool block, NetSet& blocking,
                    NetSet& violating) {
    for (const GridCell& cell : cells) {
        GridPoint p{cell.x, cell.y};
        NetSet nets;
        nets_at(grid, p, 0x1f, nets);
        for (std::uint64_t net : nets)
            for (std::int32_t kind = 0; kind < claim_kinds_count; ++kind) {
                std::uint64_t count = grid.claim_count(p, net, kind);
                if (count == 0) continue;
                if (count > grid.cell_claim_count(p, net, kind)) {
                    violating.insert(net);
                    if (block) blocking.insert(net);
                    break;
                }
            }
    }
    return !(block && !blocking.empty());
}

}  // namespace

const char* const routing_cancelled_message = "Routing was cancelled.";

namespace {

// One end of a route on the grid: its cell, the direction of travel there and its state key.
struct RouteEnd {
    GridPoint point{0, 0};
    std::int32_t angle = 0;
    RoutingStateKey key = 0;
};

// Everything the search of one route starts from.
struct RouteSetup {
    RouteEnd source, target;
    GridBox box;
    EndpointAccess source_access, target_access;
    NetSet blocking, violating;
};

// Snaps an end to the grid and to the accepted directions; the failure message, or null. The
// source port faces into its component, so the route leaves it the opposite way.
const char* snap_end(const OpticalRouter& router, const Port& access, bool source, RouteEnd& end) {
    end.point = {router.to_grid(access.center.x), router.to_grid(access.center.y)};
    bool exact = false;
    end.angle = snap_angle_to_45(source ? access.input_direction + 180.0 : access.input_direction, exact);
    if (!exact)
        return source ? "Source port input direction does not match any accepted routing orientation."
                      : "Target port input direction does not match any accepted routing orientation.";
    if (is_diagonal_angle(end.angle) && !router.diagonal_routing)
        return source ? "Source port input direction is diagonal, but diagonal routing is disabled."
                      : "Target port input direction is diagonal, but diagonal routing is disabled.";
    return nullptr;
}

// The cells the search may use: the occupied cells and both ends, grown by the search margin
// (by default enough for a few bends and half the ends' distance); false when that leaves the
// packed key range.
bool search_box(const OpticalRouter& router, GridPoint source, GridPoint target, GridBox& box) {
    const GridBox occupied = router.occupancy.occupied_cell_bounds();
    std::int64_t bx0 = std::min<std::int64_t>({occupied.min.x, source.x, target.x});
    std::int64_t by0 = std::min<std::int64_t>({occupied.min.y, source.y, target.y});
    std::int64_t bx1 = std::max<std::int64_t>({occupied.max.x, source.x, target.x});
    std::int64_t by1 = std::max<std::int64_t>({occupied.max.y, source.y, target.y});
    std::int64_t margin;
    if (router.search_margin < 0) {
        const std::int64_t dx = std::llabs(std::int64_t(source.x) - target.x);
        const std::int64_t dy = std::llabs(std::int64_t(source.y) - target.y);
        margin = 4 * std::int64_t(std::max(router.bend90_stamp.size[0], router.bend90_stamp.size[1])) +
                 std::max(dx, dy) / 2;
    } else {
        margin = grid_index_in_range(router.search_margin, router.grid_size) ? router.to_grid(router.search_margin)
                                                                              : std::int64_t(1) << 40;
    }
    auto packable64 = [](std::int64_t v) { return v >= -(std::int64_t(1) << 29) && v <= (std::int64_t(1) << 29) - 1; };
    bx0 -= margin, by0 -= margin, bx1 += margin, by1 += margin;
    if (!packable64(bx0) || !packable64(by0) || !packable64(bx1) || !packable64(by1)) return false;
    box = GridBox{{static_cast<std::int32_t>(bx0), static_cast<std::int32_t>(by0)},
                  {static_cast<std::int32_t>(bx1), static_cast<std::int32_t>(by1)}};
    return true;
}

// The ends, the search box and the state keys; the failure message, or null.
const char* prepare_ends(const OpticalRouter& router, const Port& source_access_port, const Port& target_access_port,
                         RouteSetup& setup) {
    for (const IntVector& c : {source_access_port.center, target_access_port.center})
        if (!grid_index_in_range(c.x, router.grid_size) || !grid_index_in_range(c.y, router.grid_size))
            return "Routing endpoint exceeds packed routing-state key range.";
    if (const char* failure = snap_end(router, source_access_port, true, setup.source)) return failure;
    if (const char* failure = snap_end(router, target_access_port, false, setup.target)) return failure;
    if (!search_box(router, setup.source.point, setup.target.point, setup.box))
        return "Routing search bounds exceed packed routing-state key range.";
    if (!pack_state(setup.source.point, setup.source.angle, setup.source.key) ||
        !pack_state(setup.target.point, setup.target.angle, setup.target.key))
        return "Routing endpoint exceeds packed routing-state key range.";
    return nullptr;
}

// The access section between an end's reference port and its grid cell, which the route must
// not overlap; false when other nets' claims block it.
bool prepare_access(const OpticalRouter& router, const Port& reference, const RouteEnd& end, bool source,
                    const SectionFactory& factory, bool other_nets_block, EndpointAccess& access, NetSet& blocking,
                    NetSet& violating) {
    const IntVector at{router.to_world(end.point.x), router.to_world(end.point.y)};
    std::vector<GridCell> cells;
    if (source) {
        const Port port(at, end.angle, reference.spec, 0, true, !reference.inverted);
        router.section_cells(reference, port, factory, cells);
    } else {
        const Port port(at, end.angle + 180.0, reference.spec, 0, true, !reference.inverted);
        router.section_cells(port, reference, factory, cells);
    }
    if (!cells.empty()) {
        access.present = true;
        place_keys(cells, access.footprint, access.box);
    }
    return check_endpoint(router.occupancy, cells, other_nets_block, blocking, violating);
}

// Whether a move that reaches an existing node replaces it: lower cost, then fewer
// crossings, then fewer bends, then fewer 90° bends.
bool wins_over(double g, std::int32_t crossings, std::int32_t bends90, std::int32_t bends45, const SearchNode& other) {
    if (std::isnan(g) || std::isnan(other.g)) return false;
    if (g != other.g) return g < other.g;
    if (crossings != other.crossings) return crossings < other.crossings;
    if (bends90 + bends45 != other.bends90 + other.bends45) return bends90 + bends45 < other.bends90 + other.bends45;
    return bends90 < other.bends90;
}

// How one route's search runs.
struct SearchLimits {
    std::int64_t crossing_limit;
    bool other_nets_block;
    bool euclidean;
    const std::function<void(int)>& callback;
    Clock::time_point setup_start;
};

// A* from the source state to the target state over the node store; true when the target was
// popped. Fills the result's counters and times.
bool search_route(OpticalRouter& router, RouteSetup& setup, const SearchLimits& limits, NodeStore& nodes,
            OpticalRouterResult& result) {
    const GridPoint target = setup.target.point;
    const RoutingStateKey start_key = setup.source.key, goal_key = setup.target.key;
    const bool other_nets_block = limits.other_nets_block;
    auto heuristic = [&](GridPoint p) {
        return router.length_cost * grid_distance(p, target, router.diagonal_routing, limits.euclidean);
    };
    std::vector<QueueEntry> queue;
    auto later = [](const QueueEntry& a, const QueueEntry& b) { return a.f > b.f; };
    queue.push_back({0, heuristic(setup.source.point), 0.0});
    SearchNode& start_node = nodes.insert(start_key);
    start_node.parent_key = start_key;
    AncestorChains chains(start_node, nodes);
    TileCache tiles(router.occupancy);
    result.queue_pushes = 1;
    result.max_queue_size = 1;
    result.setup_time_us = microseconds_since(limits.setup_start);

    const Clock::time_point search_start = Clock::now();
    const std::int32_t east_x = router.crossing_stamp.ports[1].x;
    std::vector<MoveCandidate> buffer;
    buffer.reserve(candidate_capacity);
    const SearchRoute route{.router = router,
                            .box = setup.box,
                            .block = other_nets_block,
                            .blocking = setup.blocking,
                            .start_key = start_key,
                            .goal_key = goal_key,
                            .start_node = start_node,
                            .source_access = setup.source_access,
                            .target_access = setup.target_access,
                            .goal = target,
                            .buffer = buffer,
                            .nodes = nodes,
                            .chains = chains,
                            .tiles = tiles};
    bool found = false;
    std::int64_t i = 0;
    while (!queue.empty() && i < router.max_iterations) {
        const std::int32_t n = static_cast<std::int32_t>(i + 1);
        if (limits.callback && n % 256 == 0) limits.callback(n);
        if (router.stop_requested) break;
        std::pop_heap(queue.begin(), queue.end(), later);
        const QueueEntry entry = queue.back();
        queue.pop_back();
        SearchNode* popped = &nodes.node(entry.node);
        const RoutingStateKey popped_key = popped->key;
        RoutingState state = unpack_state(popped_key);
        if (entry.g > popped->g) {
            ++result.stale_queue_pops;
            i = n;
            continue;
        }
        if (popped_key == goal_key) {
            found = true;
            i = n;
            break;
        }
        SearchNode& node = *popped;
        node.expanded = true;
        const SearchNode* chain_first = node.parent == &start_node ? nullptr : node.parent;
        const bool chain_linked = chains.refresh(chain_first, nodes.size());
        buffer.clear();
        Search search{route, SearchPop{.popped_key = popped_key,
                                       .node = node,
                                       .max_walk = nodes.size(),
                                       .chain_first = chain_first,
                                       .chain_linked = chain_linked}};
        search.straight(state.cell, state.angle);
        if (limits.crossing_limit != 0 && node.straight_run >= east_x - 1 && is_axis_angle(state.angle))
            search.crossing(state.cell, state.angle);
        if (is_axis_angle(state.angle)) {
            search.bend(state.cell, state.angle, 90);
            search.bend(state.cell, state.angle, -90);
        }
        if (router.diagonal_routing) {
            search.bend(state.cell, state.angle, 45);
            search.bend(state.cell, state.angle, -45);
        }
        if (router.s_bends_enabled) search.s_bend(state.cell, state.angle, setup.target.angle);

        for (MoveCandidate& c : buffer) {
            ++result.candidates[kind_index(c.kind)];
            const std::int32_t bends90 = node.bends90 + (c.kind == bend90_move ? 1 : 0);
            const std::int32_t bends45 = node.bends45 + (c.kind == bend45_move ? 1 : 0);
            const std::int32_t crossings = node.crossings + c.crossings;
            if (limits.crossing_limit >= 0 && crossings > limits.crossing_limit) {
                ++result.crossing_limit_candidates;
                continue;
            }
            const std::int32_t run = c.kind == straight_move && c.crossings == 0 ? node.straight_run + 1 : 0;
            double g = entry.g + c.cost;
            std::vector<std::uint64_t> conflicts;
            if (!other_nets_block) {
                conflicts = node.conflict_nets;
                for (std::uint64_t net : c.conflict_nets) {
                    auto at = std::lower_bound(conflicts.begin(), conflicts.end(), net);
                    if (at == conflicts.end() || *at != net) {
                        conflicts.insert(at, net);
                        g += 10.0 * router.crossing_stamp.cost;
                    } else {
                        g += 0.1 * router.crossing_stamp.cost;
                    }
                }
            }
            SearchNode* existing = nodes.find(c.key);
            if (existing && !wins_over(g, crossings, bends90, bends45, *existing)) {
                ++result.dominated_candidates;
                continue;
            }
            SearchNode& target_node = existing ? *existing : nodes.insert(c.key);
            if (target_node.expanded) chains.invalidate();
            target_node.epoch = 0;
            target_node.parent_key = popped_key;
            target_node.parent = &node;
            nodes.place_footprint(target_node, *c.footprint, c.placement);
            target_node.kind = c.kind;
            target_node.g = g;
            target_node.bends90 = bends90;
            target_node.bends45 = bends45;
            target_node.crossings = crossings;
            target_node.straight_run = run;
            target_node.move_crossings = c.crossings;
            target_node.crossed_net = c.crossed_net;
            target_node.conflict_nets = std::move(conflicts);
            ++result.accepted[kind_index(c.kind)];
            queue.push_back({target_node.index, g + heuristic(c.target), g});
            std::push_heap(queue.begin(), queue.end(), later);
            ++result.queue_pushes;
            result.max_queue_size = std::max<std::int64_t>(result.max_queue_size, queue.size());
        }
        // The next pop is most likely the front entry: fetch its node while the heap settles.
        if (!queue.empty()) __builtin_prefetch(&nodes.node(queue.front().node));
        i = n;
    }
    result.search_time_us =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - search_start).count() / 1000;
    result.graph_nodes = static_cast<std::int64_t>(nodes.size());
    result.iterations = static_cast<std::int32_t>(i);
    return found;
}

// The found route: its path, its figures and the nets it conflicts with; false (message set)
// when the path cannot be rebuilt.
bool report_route(OpticalRouter& router, const RouteSetup& setup, const NodeStore& nodes,
                  OpticalRouterResult& result) {
    const Clock::time_point reconstruct_start = Clock::now();
    if (!reconstruct(router, nodes, setup.source.key, setup.target.key, result)) return false;
    const SearchNode& goal_node = *nodes.find(setup.target.key);
    result.success = true;
    result.failure_message.clear();
    result.total_cost = goal_node.g;
    result.num_crossings = goal_node.crossings;
    result.num_bends_90 = goal_node.bends90;
    result.num_bends_45 = goal_node.bends45;
    result.reconstruct_time_us = microseconds_since(reconstruct_start);
    result.blocking_nets.clear();
    NetSet merged(goal_node.conflict_nets.begin(), goal_node.conflict_nets.end());
    merged.insert(setup.violating.begin(), setup.violating.end());
    result.violating_nets.assign(merged.begin(), merged.end());
    if (router.port_names[4].empty()) router.s_bend_stamp(2 * router.grid_size);
    return true;
}

// Why no route was found, naming the ends that sit in or too close to an obstacle.
void report_failure(const OpticalRouter& router, const RouteSetup& setup, const Port& source_access_port,
                    const Port& target_access_port, OpticalRouterResult& result) {
    std::string message = "No path found after " + std::to_string(result.iterations) + " iterations.";
    auto endpoint_blocked = [&](GridPoint p, std::int32_t angle, int first, int second) {
        const StampFootprint& fp = router.straight_clearance_footprints[angle / 45];
        const GridPoint s = direction_step(angle);
        for (int k : {first, second}) {
            GridPoint at{p.x - k * s.x, p.y - k * s.y};
            for (const GridCell& c : fp.cells)
                if (router.occupancy.block_count({c.x + at.x, c.y + at.y}) != 0) return true;
        }
        return false;
    };
    const bool source_blocked = endpoint_blocked(setup.source.point, setup.source.angle, 1, 0);
    const bool target_blocked = endpoint_blocked(setup.target.point, setup.target.angle, 1, 2);
    const char* check = " Check endpoint placement, set 'collision_layers' to only the layers intended to block "
                        "routing, or set 'include_port_references_as_obstacles' to false.";
    if (source_blocked && target_blocked) {
        message += " The source and target ports near " + user_point(source_access_port.center) + " and " +
                   user_point(target_access_port.center) + " appear to be inside or too close to an obstacle.";
        message += check;
    } else if (source_blocked || target_blocked) {
        message += std::string(" The ") + (source_blocked ? "source" : "target") + " port near " +
                   user_point(source_blocked ? source_access_port.center : target_access_port.center) +
                   " appears to be inside or too close to an obstacle.";
        message += check;
    }
    result.failure_message = message;
    result.blocking_nets.assign(setup.blocking.begin(), setup.blocking.end());
    result.violating_nets.assign(setup.violating.begin(), setup.violating.end());
}

}  // namespace

OpticalRouterResult& OpticalRouter::find_route(OpticalRouterResult& result, const Port& source_access_port,
                                               const Port& target_access_port, const Port& source_reference_port,
                                               const Port& target_reference_port,
                                               const SectionFactory& section_factory, std::int64_t crossing_limit,
                                               bool other_nets_block, const std::function<void(int)>& callback) {
    result.reset_search();
    const Clock::time_point route_start = Clock::now();
    auto finish = [&]() -> OpticalRouterResult& {
        result.route_time_us = microseconds_since(route_start);
        return result;
    };
    if (crossing_limit != 0 && crossing_stamp.size[0] == 0 && crossing_stamp.size[1] == 0) crossing_limit = 0;

    RouteSetup setup;
    if (const char* failure = prepare_ends(*this, source_access_port, target_access_port, setup)) {
        result.failure_message = failure;
        return finish();
    }
    // Both accesses are checked, so that the result names every net in the way.
    const bool source_clear = prepare_access(*this, source_reference_port, setup.source, true, section_factory,
                                             other_nets_block, setup.source_access, setup.blocking, setup.violating);
    const bool target_clear = prepare_access(*this, target_reference_port, setup.target, false, section_factory,
                                             other_nets_block, setup.target_access, setup.blocking, setup.violating);
    if (!source_clear || !target_clear) {
        result.failure_message = "No path found after 0 iterations.";
        result.blocking_nets.assign(setup.blocking.begin(), setup.blocking.end());
        result.violating_nets.assign(setup.violating.begin(), setup.violating.end());
        return finish();
    }

    const SearchLimits limits{crossing_limit, other_nets_block, s_bends_enabled && static_cast<bool>(section_factory),
                              callback, route_start};
    NodeStore nodes;
    if (search_route(*this, setup, limits, nodes, result)) {
        report_route(*this, setup, nodes, result);
        return finish();
    }
    if (stop_requested)
        result.failure_message = routing_cancelled_message;
    else
        report_failure(*this, setup, source_access_port, target_access_port, result);
    return finish();
}

}  // namespace zolt

namespace zolt {

std::vector<GridCell> OpticalRouter::path_step_cells(const RoutePathPoint& from, const RoutePathPoint& to, std::int32_t& kind) {
    std::vector<GridCell> cells;
    kind = no_orientation;
    const std::int32_t a = from.angle, b = to.angle;
    const GridPoint d{to.point.x - from.point.x, to.point.y - from.point.y};
    const GridCell f{from.point.x, from.point.y};
    if (a == b) {
        if (moves_along(a, d)) {
            const int n = std::max(std::abs(d.x), std::abs(d.y));
            const int sx = (d.x > 0) - (d.x < 0), sy = (d.y > 0) - (d.y < 0);
            for (int k = 1; k <= n; ++k) cells.push_back({f.x + k * sx, f.y + k * sy});
            kind = orientation_class(a);
        } else if (is_axis_angle(a)) {
            const std::int64_t offset = to_world(to_local_frame(a, d).y);
            if (const ComponentStamp<2>* stamp = s_bend_stamp(offset))
                stamp->footprints[a / 45][offset > 0 ? 1 : 0].place(f, cells);
        }
        return cells;
    }
    std::int32_t turn = ((b - a) % 360 + 360) % 360;
    if (turn > 180) turn -= 360;
    const ComponentStamp<2>& stamp = std::abs(turn) == 90 ? bend90_stamp : bend45_stamp;
    stamp.footprints[a / 45][turn > 0 ? 1 : 0].place(f, cells);
    return cells;
}

std::int64_t OpticalRouter::claim_path_cells(const std::vector<RoutePathPoint>& path, bool add, std::uint64_t net) {
    if (path.size() < 2) return 0;
    std::int64_t count = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        std::int32_t kind;
        for (const GridCell& c : path_step_cells(path[i - 1], path[i], kind)) {
            if (add)
                occupancy.add_claim({c.x, c.y}, kind, net);
            else
                occupancy.release_claim({c.x, c.y}, kind, net);
            ++count;
        }
    }
    return count;
}

void OpticalRouter::add_path_history(const OpticalRouterResult& result, std::uint16_t increment) {
    if (increment == 0) return;
    const std::vector<RoutePathPoint>& path = result.path;
    for (std::size_t i = 1; i < path.size(); ++i) {
        std::int32_t kind;
        const std::int32_t direction = path[i - 1].angle == path[i].angle ? path[i - 1].angle : path[i].angle;
        for (const GridCell& c : path_step_cells(path[i - 1], path[i], kind))
            occupancy.add_history({c.x, c.y}, direction, increment);
    }
}

}  // namespace zolt
