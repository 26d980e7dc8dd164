/*
 * Serves a scene's records, walks its cell hierarchy and builds the tables derived from both.
 * Record reads go to the file-backed store when `validation` is set and to the vectors otherwise,
 * and a failure is kept in one shared flag that callers test after reading. Bounds, totals and
 * heights all run on one post-order walk, so a cell is computed from children that are already
 * finished, cycles aside. The grids read the cell boxes, so those must be in place before
 * finish_viewport_scene_summaries runs.
 */
#include "viewport/viewport_scene.h"
#include "viewport/viewport_sidecar_access.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/base/interrupt.h"

namespace zolt {

namespace {

// Counts that reach this value mean this many or more, since nested arrays can multiply past 64
// bits.
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// Compares with the room that is left, so the sum is formed only when it fits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The zero test also protects the division below. For 2^40 times 2^40 the quotient is just
    // under 2^24, so the product saturates.
    if (a == 0 || b == 0) return 0;
    return a > saturated / b ? saturated : a * b;
}

// Uses capacity and not size, so memory reserved but not yet filled is counted.
template <class T>
std::uint64_t capacity_bytes(const std::vector<T>& v) {
    return static_cast<std::uint64_t>(v.capacity()) * sizeof(T);
}

// Explicit-stack post-order over the placements below `root`: `visit` runs once per cell after
// every child that was not in progress. Layout files are hostile, so no recursion. `asking`: a
// walk over millions of placements asks Ctrl-C on its way, and false means it stopped part-way.
template <class Visit>
bool post_order(std::uint64_t root, const std::vector<ViewportCellRecord>& cells,
                const std::vector<ViewportPlacementRecord>& placements, std::vector<std::uint8_t>& marks,
                bool walk_zero_instances, Visit&& visit, bool asking = false) {
    // Marks are 0 for unseen, 1 for on the stack and 2 for done, one per cell. They outlive the
    // call, so a caller looping over all roots with the same marks visits a cell once in total. A
    // walk that stopped early leaves cells at 1, which a later walk with those marks would pass
    // over as children.
    if (root >= cells.size() || marks[root] == 2) return true;
    struct Frame {
        std::uint64_t cell;
        std::uint64_t next;
    };
    std::vector<Frame> stack;
    marks[root] = 1;
    stack.push_back({root, cells[root].placement_range.first});
    while (!stack.empty()) {
        if (asking && interrupt_requested()) return false;
        // This reference dies when a child is pushed, so the push is the last step of its pass and
        // the next pass fetches the top again.
        Frame& top = stack.back();
        const ViewportCellRecord& cell = cells[top.cell];
        if (top.next < cell.placement_range.end() && top.next < placements.size()) {
            const ViewportPlacementRecord& p = placements[top.next++];
            if (!walk_zero_instances && p.instance_count() == 0) continue;
            // Marking at the push keeps a cell from being stacked twice and breaks cycles: in A to
            // B to A, B finds A at 1, skips it and is visited first. The stack is therefore never
            // deeper than the number of cells.
            if (p.child_cell < cells.size() && marks[p.child_cell] == 0) {
                marks[p.child_cell] = 1;
                stack.push_back({p.child_cell, cells[p.child_cell].placement_range.first});
            }
            continue;
        }
        // A visitor without a result cannot stop the walk; one returning bool stops it with false,
        // before its cell is marked done.
        if constexpr (std::is_void_v<decltype(visit(top.cell))>) {
            visit(top.cell);
        } else if (!visit(top.cell)) {
            return false;
        }
        marks[top.cell] = 2;
        stack.pop_back();
    }
    return true;
}

}  // namespace

bool ViewportScene::require_valid(ErrorHandler& status) const {
    // The acquire load pairs with the release store in mark_invalid, as the flag can be shared
    // between threads. A scene in memory has no flag and always passes.
    if (!validation || validation->failed.load(std::memory_order_acquire) == 0) return true;
    status.error("Viewport scene sidecar validation failed.");
    return false;
}

bool ViewportScene::is_valid() const {
    ErrorHandler ignored;
    return require_valid(ignored);
}

void ViewportScene::mark_invalid() const {
    // Const readers can record a failure because the flag lives behind a pointer. For a scene in
    // memory this does nothing.
    if (validation) validation->failed.store(1, std::memory_order_release);
}

ViewportGeometryRecord ViewportScene::geometry_record(std::uint64_t index) const {
    if (validation) return ViewportSceneFileAccess::geometry_record(*this, index);
    // In memory a bad index yields a default record and raises no flag, so callers check their
    // ranges where the difference matters.
    if (index < geometries.size()) return geometries[index];
    return {};
}

ViewportPlacementRecord ViewportScene::empty_placement() const {
    ViewportPlacementRecord empty;
    // Zero columns and rows make this an array without instances, so there is nothing to place.
    empty.columns = 0;
    empty.rows = 0;
    // The deepest cell: a damaged parent link then cannot close a loop for a walker.
    empty.child_cell = deepest_cell;
    return empty;
}

ViewportPlacementRecord ViewportScene::placement_record(std::uint64_t index) const {
    if (validation) return ViewportSceneFileAccess::placement_record(*this, index);
    if (index < placements.size()) return placements[index];
    return empty_placement();
}

// Scenes in memory answer from their vectors; file-backed ones from the checked chunks.
#define ZOLT_VIEWPORT_ACCESSOR(Type, name, file_name, table, empty) \
    Type ViewportScene::name(std::uint64_t index) const {            \
        if (validation) return file_name(*this, index);                     \
        if (index < table.size()) return table[index];               \
        return empty;                                                \
    }

// The last argument is the answer for a bad index in memory. The braced values are in parentheses
// because the preprocessor would otherwise split them at their commas.
ZOLT_VIEWPORT_ACCESSOR(ViewportIntPoint, coordinate, ViewportSceneFileAccess::coordinate, coordinates, (ViewportIntPoint{0, 0}))
ZOLT_VIEWPORT_ACCESSOR(std::uint64_t, ring_end, ViewportSceneFileAccess::ring_end, ring_ends, 0)
ZOLT_VIEWPORT_ACCESSOR(ViewportRealPoint, mesh_vertex, ViewportSceneFileAccess::mesh_vertex, mesh_vertices, (ViewportRealPoint{0.0, 0.0}))
ZOLT_VIEWPORT_ACCESSOR(ViewportTriangle, triangle, ViewportSceneFileAccess::triangle, triangles, (ViewportTriangle{0, 0, 0}))
ZOLT_VIEWPORT_ACCESSOR(ViewportEdge, edge, ViewportSceneFileAccess::edge, edges, (ViewportEdge{0, 0}))
ZOLT_VIEWPORT_ACCESSOR(ViewportIntPoint, repetition_point, ViewportSceneFileAccess::repetition_point, repetition_points,
                       (ViewportIntPoint{0, 0}))
ZOLT_VIEWPORT_ACCESSOR(std::int64_t, grid_item, ViewportSceneFileAccess::grid_item, grid_items, -1)
ZOLT_VIEWPORT_ACCESSOR(ViewportGridNode, grid_bin, ViewportSceneFileAccess::grid_bin, grid_nodes, (ViewportGridNode{0, -1}))

#undef ZOLT_VIEWPORT_ACCESSOR

ViewportCellGrid ViewportScene::cell_grid(std::uint64_t cell) const {
    // The grid table is read from the vector for both kinds of scene, and a bad cell index raises
    // the flag here instead of passing quietly.
    if (cell < cell_grids.size()) return cell_grids[cell];
    mark_invalid();
    return {};
}

namespace {

// The first call on a file-backed scene copies the table; scenes in memory and later calls get
// the vector as it stands. The scene is never a const object: the copy is made under the
// interpreter lock, and the accessors of a file-backed scene never read it.
template <class T>
const std::vector<T>& retained(const ViewportScene& scene, const std::vector<T>& table) {
    // An empty vector means not copied yet, so a table that truly has no entries is asked for
    // again on each call.
    if (!scene.validation || !table.empty()) return table;
    ViewportSceneFileAccess::fill(scene, const_cast<std::vector<T>&>(table));
    return table;
}

}  // namespace

const std::vector<ViewportIntPoint>& ViewportScene::retained_coordinates() const { return retained(*this, coordinates); }
const std::vector<std::uint64_t>& ViewportScene::retained_ring_ends() const { return retained(*this, ring_ends); }
const std::vector<ViewportRealPoint>& ViewportScene::retained_mesh_vertices() const {
    return retained(*this, mesh_vertices);
}
const std::vector<ViewportTriangle>& ViewportScene::retained_triangles() const { return retained(*this, triangles); }
const std::vector<ViewportEdge>& ViewportScene::retained_edges() const { return retained(*this, edges); }
const std::vector<ViewportPlacementRecord>& ViewportScene::retained_placements() const {
    // Copied through placement_record so that reads follow the same path as single ones. The copy
    // has one entry per index, which keeps later indices aligned.
    if (!validation || !placements.empty()) return placements;
    auto& copy = const_cast<std::vector<ViewportPlacementRecord>&>(placements);
    copy.reserve(static_cast<std::size_t>(placement_count()));
    for (std::uint64_t i = 0; i < placement_count(); ++i) copy.push_back(placement_record(i));
    return copy;
}

std::uint64_t ViewportScene::mapped_geometry_bytes() const {
    if (!validation) return 0;
    const ViewportSceneCounts& c = counts;
    // The factors are bytes per stored record and must follow the file layout. For example, 1000
    // geometries and 4000 coordinates alone give 144000 + 64000 = 208000 bytes.
    return 144 * c.geometries + 16 * c.stored_coordinates + 8 * c.stored_ring_ends + 16 * c.stored_mesh_vertices +
           24 * c.stored_triangles + 16 * c.stored_edges + 8 * c.grid_items + 16 * c.grid_nodes;
}

// For a file-backed scene this grows as the retained_ calls fill their vectors, on top of the
// mapped bytes.
std::uint64_t ViewportScene::retained_geometry_bytes() const {
    std::uint64_t total = capacity_bytes(coordinates) + capacity_bytes(ring_ends) + capacity_bytes(mesh_vertices) +
                          capacity_bytes(geometries) + capacity_bytes(grid_nodes) + capacity_bytes(edges) +
                          capacity_bytes(triangles) + capacity_bytes(grid_items);
    if (!validation) total += capacity_bytes(cell_grids);
    return total;
}

std::uint64_t ViewportScene::mapped_placement_bytes() const {
    if (!validation) return 0;
    // Two placements and ten displacements give 320 + 160 = 480 bytes.
    return 160 * counts.placements + 16 * counts.repetition_points;
}

std::uint64_t ViewportScene::retained_placement_bytes() const {
    return capacity_bytes(placements) + capacity_bytes(repetition_points);
}

bool accumulate_cell_totals(std::uint64_t cell, std::vector<ViewportCellRecord>& cells,
                            const std::vector<ViewportPlacementRecord>& placements, std::vector<std::uint8_t>& marks,
                            bool asking) {
    // Totals count what would appear if the arrays were expanded: own geometry plus the instance
    // count times the child's total. A child with 3 geometries placed 10 by 10 under a cell with 5
    // gives 5 + 300 = 305 geometries and 1 + 100 = 101 instances, since a cell counts as an
    // instance only if it has geometry of its own. Children placed zero times are still walked and
    // get totals.
    return post_order(cell, cells, placements, marks, true, [&](std::uint64_t c) {
        ViewportCellRecord& record = cells[c];
        std::uint64_t g = record.geometry_range.count;
        std::uint64_t n = record.geometry_range.count > 0 ? 1 : 0;
        for (std::uint64_t i = record.placement_range.first; i < record.placement_range.end() && i < placements.size();
             ++i) {
            // The walk asks between steps, but one cell can hold millions of placements, so this
            // loop asks too, at each index divisible by 4096.
            if (asking && (i & 4095) == 0 && interrupt_requested()) return false;
            const ViewportPlacementRecord& p = placements[i];
            if (p.child_cell >= cells.size()) continue;
            const std::uint64_t k = p.instance_count();
            g = saturating_add(g, saturating_mul(k, cells[p.child_cell].effective_geometry_count));
            n = saturating_add(n, saturating_mul(k, cells[p.child_cell].effective_instance_count));
        }
        // Written after the loop, so an interrupted cell keeps its old totals.
        record.effective_geometry_count = g;
        record.effective_instance_count = n;
        return true;
    }, asking);
}

void propagate_bounds_valid(std::uint64_t cell, std::vector<ViewportCellRecord>& cells,
                            const std::vector<ViewportPlacementRecord>& placements, std::vector<std::uint8_t>& marks) {
    // Only ever turns the flag on, and leaves the box itself alone. Placements without instances
    // are not followed, as they bring no content into the parent.
    post_order(cell, cells, placements, marks, false, [&](std::uint64_t c) {
        ViewportCellRecord& record = cells[c];
        for (std::uint64_t i = record.placement_range.first; i < record.placement_range.end() && i < placements.size();
             ++i) {
            const ViewportPlacementRecord& p = placements[i];
            if (p.instance_count() != 0 && p.child_cell < cells.size() && cells[p.child_cell].bounds_valid)
                record.bounds_valid = true;
        }
    });
}

std::uint64_t hierarchy_height(std::uint64_t cell, const std::vector<ViewportCellRecord>& cells,
                               const std::vector<ViewportPlacementRecord>& placements,
                               std::vector<std::uint64_t>& heights, std::vector<std::uint8_t>& marks) {
    if (cell >= cells.size()) return 0;
    // A leaf has height 0 and a parent one more than its tallest child, so top to A to B gives 2,
    // 1 and 0. The heights must start at zero: a child still in progress is read as it stands,
    // which keeps a cycle finite. Heights from earlier calls with the same marks are reused.
    post_order(cell, cells, placements, marks, true, [&](std::uint64_t c) {
        const ViewportCellRecord& record = cells[c];
        std::uint64_t h = 0;
        for (std::uint64_t i = record.placement_range.first; i < record.placement_range.end() && i < placements.size();
             ++i) {
            const std::uint64_t child = placements[i].child_cell;
            if (child < cells.size()) h = std::max(h, heights[child] + 1);
        }
        heights[c] = h;
    });
    return heights[cell];
}

void ViewportScene::build_cell_layer_lists() {
    cell_layer_lists.assign(cells.size(), {});
    for (std::uint64_t c = 0; c < cells.size(); ++c) {
        std::vector<std::uint64_t>& list = cell_layer_lists[c];
        const ViewportRecordRange& range = cells[c].geometry_range;
        for (std::uint64_t g = range.first; g < range.end(); ++g) {
            const std::uint64_t layer = geometry_record(g).layer;
            // Keeps one entry per distinct layer in the order first seen: layers 4, 4, 2, 4 give
            // the list 4, 2. The search is linear, so the cost grows with the number of distinct
            // layers in the cell.
            if (std::find(list.begin(), list.end(), layer) == list.end()) list.push_back(layer);
        }
    }
}

// Hands out slots greedily in cell order from one shared budget. A cell that costs too much is
// passed over, and a cheaper one later can still get a slot. Slot numbers are consecutive, and -1
// marks a cell without one, which dominant_layer uses to limit its sampling.
void ViewportScene::assign_resident_slots() {
    std::uint64_t budget = 25165808;
    std::int64_t next_slot = 0;
    for (ViewportCellRecord& cell : cells) {
        cell.geometry_slot = -1;
        const ViewportRecordRange& range = cell.geometry_range;
        if (range.count == 0 || range.count > 4096) continue;
        std::uint64_t t = 0, e = 0, runs = 0, previous_layer = 0;
        bool overflow = false;
        for (std::uint64_t g = range.first; g < range.end(); ++g) {
            const ViewportGeometryRecord record = geometry_record(g);
            // Range counts come from the records and may be huge, so the room left is tested
            // before adding.
            if (t > saturated - record.triangle_range.count || e > saturated - record.edge_range.count) {
                overflow = true;
                break;
            }
            t += record.triangle_range.count;
            e += record.edge_range.count;
            // Counts stretches of neighbouring records on the same layer: 1, 1, 2, 1 makes 3 runs.
            // The first record always opens a run, so the initial 0 in previous_layer is never
            // taken for a real layer.
            if (g == range.first || record.layer != previous_layer) ++runs;
            previous_layer = record.layer;
        }
        // The limit on t protects the next line: 60 * 139810 = 8388600 still fits under 8388608,
        // while one triangle more would wrap the unsigned subtraction.
        if (overflow || t > 139810) continue;
        // Dividing avoids multiplying a large e. With 100000 triangles, 2388608 is left, which
        // allows 59715 edges.
        if (e > (8388608 - 60 * t) / 40) continue;
        // Two triangles, four edges and one run cost 120 + 160 + 16 + 68 = 364.
        const std::uint64_t cost = 60 * t + 40 * e + 16 * runs + 68;
        if (cost > budget) continue;
        budget -= cost;
        cell.geometry_slot = next_slot++;
    }
}

// Sorts a cell's geometries into a grid of bins held as linked lists: grid_items has the head of
// each bin, and grid_nodes has pairs of geometry index and next node. Both indices count from the
// start of the scene's tables, not the cell's, so the three tables are cleared and rebuilt
// together.
void ViewportScene::build_cell_grids() {
    cell_grids.clear();
    grid_items.clear();
    grid_nodes.clear();
    cell_grids.reserve(cells.size());
    constexpr std::uint64_t max_bins = 131072;
    for (const ViewportCellRecord& cell : cells) {
        const std::uint64_t n = cell.geometry_range.count;
        const std::uint64_t first_bin = grid_items.size();
        const std::uint64_t first_node = grid_nodes.size();
        if (n == 0) {
            // An empty cell still gets an entry, because cell_grids is addressed by cell index.
            cell_grids.push_back({0, 0, {first_bin, 0}, {first_node, 0}, -1});
            continue;
        }
        // Aims at about 64 geometries per bin, rounded up: 65 geometries ask for 2 bins and 1000
        // for 16.
        const std::uint64_t d = n <= 64 ? 1 : std::min<std::uint64_t>((n + 63) / 64, max_bins);
        const std::int64_t x0 = cell.bounds.min.x, y0 = cell.bounds.min.y, x1 = cell.bounds.max.x,
                           y1 = cell.bounds.max.y;
        // Converting before subtracting avoids signed overflow on very wide boxes, and the minimum
        // of 1 keeps the ratio below defined for flat ones.
        const long double w = std::max<long double>(1.0L, static_cast<long double>(x1) - x0);
        const long double h = std::max<long double>(1.0L, static_cast<long double>(y1) - y0);
        // Chooses columns so that bins come out roughly square. For 16 bins over a 400 by 100 box,
        // sqrt(16 * 4) gives 8 columns and then 2 rows, so a bin is 50 by 50.
        std::uint64_t columns = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<long double>(d) * w / h)));
        columns = std::clamp<std::uint64_t>(columns, 1, max_bins);
        std::uint64_t rows = std::max<std::uint64_t>(1, (d + columns - 1) / columns);
        // Rounding the rows up can push the product past the limit, so the longer side shrinks
        // until it fits.
        while (columns * rows > max_bins) {
            if (columns < rows)
                --rows;
            else
                --columns;
        }
        grid_items.insert(grid_items.end(), columns * rows, -1);
        std::int64_t unbinned = -1;
        // Maps a coordinate to a bin and needs hi > lo, which the callers test first. With 0 to
        // 100 in 4 bins, 25 falls in bin 1, and both 100 and anything beyond go to bin 3.
        auto span = [](std::int64_t v, std::int64_t lo, std::int64_t hi, std::uint64_t k) -> std::uint64_t {
            const long double t = (static_cast<long double>(v) - lo) / (static_cast<long double>(hi) - lo);
            if (t <= 0) return 0;
            if (t >= 1) return k - 1;
            return std::min<std::uint64_t>(static_cast<std::uint64_t>(t * k), k - 1);
        };
        for (std::uint64_t g = cell.geometry_range.first; g < cell.geometry_range.end(); ++g) {
            const ViewportIntBox b = geometry_record(g).bounds;
            std::uint64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
            if (columns >= 2 && x0 < x1) {
                c0 = span(b.min.x, x0, x1, columns);
                c1 = span(b.max.x, x0, x1, columns);
            }
            if (rows >= 2 && y0 < y1) {
                r0 = span(b.min.y, y0, y1, rows);
                r1 = span(b.max.y, y0, y1, rows);
            }
            // A record whose box is reversed would otherwise wrap the unsigned differences below.
            if (c1 < c0) std::swap(c0, c1);
            if (r1 < r0) std::swap(r0, r1);
            // A geometry over more than 4 bins goes into the cell's unbinned list once, which caps
            // the nodes at 4 per geometry: a 2 by 2 span is binned, a 3 by 2 span is not. Readers
            // must visit the unbinned list as well as the bins.
            if ((c1 - c0 + 1) * (r1 - r0 + 1) > 4) {
                grid_nodes.push_back({static_cast<std::int64_t>(g), unbinned});
                unbinned = static_cast<std::int64_t>(grid_nodes.size() - 1);
                continue;
            }
            for (std::uint64_t r = r0; r <= r1; ++r) {
                for (std::uint64_t c = c0; c <= c1; ++c) {
                    // New nodes go in front, so a list runs from the highest geometry index to the
                    // lowest. A geometry can sit in several bins, so a reader covering more than
                    // one bin has to skip repeats, as raster_draw_bin does with its seen bits.
                    std::int64_t& head = grid_items[first_bin + r * columns + c];
                    grid_nodes.push_back({static_cast<std::int64_t>(g), head});
                    head = static_cast<std::int64_t>(grid_nodes.size() - 1);
                }
            }
        }
        cell_grids.push_back({static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows),
                              {first_bin, columns * rows}, {first_node, grid_nodes.size() - first_node}, unbinned});
    }
}

ViewportDominantLayer ViewportScene::dominant_layer(const ViewportCellRecord& cell) const {
    const ViewportDominantLayer none;
    const std::uint64_t total_count = cell.geometry_range.count;
    if (total_count == 0) return none;
    std::uint64_t sampled = total_count;
    // Without a slot only the first 256 records are looked at, so the answer for a larger cell is
    // an estimate.
    if (cell.geometry_slot < 0 && sampled > 256) sampled = 256;
    std::vector<long double> weights(layers.size(), 0.0L);
    long double total = 0.0L;
    for (std::uint64_t i = 0; i < sampled; ++i) {
        const ViewportGeometryRecord record = geometry_record(cell.geometry_range.first + i);
        if (!is_valid()) return none;
        const long double a =
            std::max<long double>(0, static_cast<long double>(record.bounds.max.x) - record.bounds.min.x) *
            std::max<long double>(0, static_cast<long double>(record.bounds.max.y) - record.bounds.min.y);
        total += a;
        // A box without area still weighs 1, so a cell made of lines alone can name a layer. That
        // 1 is kept out of the total, which is used for coverage.
        if (record.layer < weights.size()) weights[record.layer] += a > 0 ? a : 1.0L;
    }
    std::uint64_t best = 0;
    // The strict comparison gives ties to the lowest layer index.
    for (std::uint64_t l = 1; l < weights.size(); ++l)
        if (weights[l] > weights[best]) best = l;
    if (!is_valid() || best >= layers.size()) return none;
    ViewportDominantLayer result;
    result.layer = layers[best].layer[0];
    result.datatype = layers[best].layer[1];
    result.coverage = 1.0f;
    // Coverage is the summed box area of all layers over the cell's box, so boxes of 30 and 50 in
    // a cell of 100 give 0.8. Overlaps are counted twice, hence the cap at 1. A sampled cell keeps
    // the default of 1, as its sum is incomplete.
    if (sampled == total_count && cell.bounds_valid) {
        const long double area =
            std::max<long double>(0, static_cast<long double>(cell.bounds.max.x) - cell.bounds.min.x) *
            std::max<long double>(0, static_cast<long double>(cell.bounds.max.y) - cell.bounds.min.y);
        if (area > 0) result.coverage = static_cast<float>(std::min<long double>(1.0L, total / area));
    }
    result.sampled = sampled < total_count;
    return result;
}

void finish_viewport_scene_summaries(ViewportScene& scene, bool propagate_bounds) {
    scene.assign_resident_slots();
    scene.build_cell_grids();
    scene.build_cell_layer_lists();
    const std::uint64_t n = scene.cells.size();
    if (propagate_bounds) {
        // Each kind of walk needs fresh marks, because the one before leaves its cells at 2 and
        // they would be skipped.
        std::vector<std::uint8_t> marks(n, 0);
        for (std::uint64_t c = 0; c < n; ++c) propagate_bounds_valid(c, scene.cells, scene.placements, marks);
    }
    std::vector<std::uint8_t> marks(n, 0);
    // Looping over all cells also covers those the top cell does not reach.
    for (std::uint64_t c = 0; c < n; ++c) accumulate_cell_totals(c, scene.cells, scene.placements, marks);
    std::vector<std::uint64_t> heights(n, 0);
    std::vector<std::uint8_t> height_marks(n, 0);
    scene.hierarchy_depth = hierarchy_height(scene.top_cell, scene.cells, scene.placements, heights, height_marks);
}

}  // namespace zolt

namespace zolt {

namespace {

std::int64_t clamp_to_int64(long double v) {
    constexpr long double lo = -9.2233720368547758e18L, hi = 9.2233720368547758e18L;
    // The negated comparisons also catch NaN, which ends up at the minimum instead of in an
    // undefined cast.
    if (!(v > lo)) return std::numeric_limits<std::int64_t>::min();
    if (!(v < hi)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

// A growing box stored as min x, min y, max x, max y. The flag tells no points at all from a box
// at the origin, so the zeros never count as content.
struct BoxState {
    bool any = false;
    long double box[4] = {0, 0, 0, 0};
    void add(long double x, long double y) {
        if (!any) {
            box[0] = box[2] = x;
            box[1] = box[3] = y;
            any = true;
            return;
        }
        box[0] = std::min(box[0], x);
        box[1] = std::min(box[1], y);
        box[2] = std::max(box[2], x);
        box[3] = std::max(box[3], y);
    }
};

}  // namespace

// Works on the vectors directly, so the scene must be in memory and the cells' ranges must lie
// inside their tables. Children come first, so a parent reads finished boxes; a child still in
// progress in a cycle is read with whatever box it had.
void compute_viewport_cell_bounds(ViewportScene& scene, const std::vector<ViewportIntBox>& extra_boxes,
                                  const std::vector<std::uint8_t>& extra_valid) {
    const std::uint64_t n = scene.cells.size();
    std::vector<std::uint8_t> marks(n, 0);
    for (std::uint64_t root = 0; root < n; ++root) {
        post_order(root, scene.cells, scene.placements, marks, false, [&](std::uint64_t c) {
            ViewportCellRecord& cell = scene.cells[c];
            BoxState state;
            for (std::uint64_t g = cell.geometry_range.first; g < cell.geometry_range.end(); ++g) {
                const ViewportIntBox& b = scene.geometries[g].bounds;
                state.add(b.min.x, b.min.y);
                state.add(b.max.x, b.max.y);
            }
            // Labels and ports count as bare points, so a cell with nothing else still gets a
            // valid box.
            for (std::uint64_t l = cell.label_range.first; l < cell.label_range.end(); ++l)
                state.add(scene.labels[l].origin[0], scene.labels[l].origin[1]);
            for (std::uint64_t p = cell.port_range.first; p < cell.port_range.end(); ++p)
                state.add(scene.ports[p].center[0], scene.ports[p].center[1]);
            // Extra boxes are indexed by cell; a cell past the end of extra_valid simply has none.
            if (c < extra_valid.size() && extra_valid[c]) {
                state.add(extra_boxes[c].min.x, extra_boxes[c].min.y);
                state.add(extra_boxes[c].max.x, extra_boxes[c].max.y);
            }
            for (std::uint64_t i = cell.placement_range.first; i < cell.placement_range.end(); ++i) {
                const ViewportPlacementRecord& p = scene.placements[i];
                if (p.child_cell >= n || p.instance_count() == 0) continue;
                const ViewportCellRecord& child = scene.cells[p.child_cell];
                if (!child.bounds_valid) continue;
                const double theta = p.rotation * M_PI / 180.0;
                // Reflection flips y before the rotation. Scale 2, rotation 90 and reflection give
                // about {0, 2, 2, 0}, which sends (x, y) to (2y, 2x).
                const double s = p.scaling, f = p.x_reflection ? -s : s;
                const double m[4] = {s * std::cos(theta), -f * std::sin(theta), s * std::sin(theta),
                                     f * std::cos(theta)};
                // The child's box is turned once, and instances then only shift the result. All
                // four corners are needed, since after a rotation any of them can be an extreme.
                BoxState local;
                const std::int64_t corners[4][2] = {{child.bounds.min.x, child.bounds.min.y},
                                                    {child.bounds.max.x, child.bounds.min.y},
                                                    {child.bounds.max.x, child.bounds.max.y},
                                                    {child.bounds.min.x, child.bounds.max.y}};
                for (const auto& q : corners)
                    local.add(static_cast<long double>(m[0]) * q[0] + static_cast<long double>(m[1]) * q[1],
                              static_cast<long double>(m[2]) * q[0] + static_cast<long double>(m[3]) * q[1]);
                auto add_offset = [&](long double dx, long double dy) {
                    state.add(local.box[0] + dx, local.box[1] + dy);
                    state.add(local.box[2] + dx, local.box[3] + dy);
                };
                if (p.repetition_kind == 1) {
                    for (std::uint64_t k = 0; k < p.point_range.count; ++k) {
                        const std::uint64_t idx = p.point_range.first + k;
                        if (idx >= scene.repetition_points.size()) break;
                        add_offset(static_cast<long double>(p.origin[0]) + scene.repetition_points[idx][0],
                                   static_cast<long double>(p.origin[1]) + scene.repetition_points[idx][1]);
                    }
                } else {
                    // The extreme instances of a lattice are its four corner instances.
                    const long double ci = p.columns - 1.0L, rj = p.rows - 1.0L;
                    // The factors a and b pick the first or last column and row: 3 columns of step
                    // 100 add offsets 0 and 200. The counts are at least 1 here, as placements
                    // without instances were skipped above.
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b)
                            add_offset(p.displacement[0] + a * ci * p.column_step[0] + b * rj * p.row_step[0],
                                       p.displacement[1] + a * ci * p.column_step[1] + b * rj * p.row_step[1]);
                }
            }
            cell.bounds_valid = state.any;
            if (state.any) {
                // Outward rounding so that the box always holds the content.
                // (tolerating the rounding noise of rotations by right angles).
                constexpr long double noise = 1e-6L;
                // The tolerance stops a value such as 100.0000000001 from growing to 101, while
                // 100.3 still rounds out to 101. The minimum side mirrors this with floor.
                cell.bounds = {
                    {clamp_to_int64(std::floor(state.box[0] + noise)),
                     clamp_to_int64(std::floor(state.box[1] + noise))},
                    {clamp_to_int64(std::ceil(state.box[2] - noise)), clamp_to_int64(std::ceil(state.box[3] - noise))}};
            } else {
                cell.bounds = {};
            }
        });
    }
}

}  // namespace zolt
