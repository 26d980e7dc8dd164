// The mapping block of a sidecar: record counts, the per-cell facts the viewer needs before it
// touches geometry, the per-cell layer lists and the chunk directory with one digest per chunk.
// The block itself is covered by the file digest; reading it checks that everything it says is
// consistent with the sections it describes, so the lazy checks can rely on it.
#include <algorithm>
#include <limits>

#include "core/base/interrupt.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_format.h"

namespace zolt {

namespace {

using namespace sidecar_format;

// Serves three ends: the upper limit in the overflow checks below, the stored value for a cell
// without a spill node, and the "no cell yet" mark of the layer lists, which no cell index can
// equal.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// Tests before adding, so a wrapped sum is never produced; `out` stays unchanged on false. The
// operands are copies, so `out` may be the same variable as `a`, which the size sum below uses.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a > all_ones - b) return false;
    out = a + b;
    return true;
}

// The zero test keeps the division defined; a zero operand always fits.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > all_ones / a) return false;
    out = a * b;
    return true;
}

}  // namespace

// Needs the cells (for their geometry ranges) and the layers in `scene` already, and `block` must
// hold `spans[16].size` bytes. Fields are filled while checking goes on, so after false the scene
// is half written and has to be dropped, as the caller does.
bool read_viewport_mapping_block(const std::array<ViewportSidecarSpan, 17>& spans, const std::uint8_t* block,
                                 ViewportScene& scene) {
    const std::uint64_t size = spans[16].size;
    // The loads below have no bounds check of their own, so the fixed header must be known to fit
    // first.
    if (size < block_header_size) return false;
    const std::uint8_t* p = block;
    if (std::string(reinterpret_cast<const char*>(p), 4) != "QLVM" || load_u16(p + 4) != major_version ||
        load_u16(p + 6) != minor_version || load_u32(p + 8) != 0 || load_u32(p + 12) != block_header_size ||
        load_u32(p + 16) != block_cell_size || load_u32(p + 20) != block_chunk_size)
        return false;
    std::uint64_t w[19];
    // The words start at byte 24, and 24 + 19 * 8 = 176 ends exactly at the header size.
    for (int i = 0; i < 19; ++i) w[i] = load_u64(p + 24 + 8 * i);
    const std::uint64_t chunks = w[0], cells = w[1], layer_entries = w[2];
    ViewportSceneCounts& c = scene.counts;
    c.geometries = w[3];
    c.placements = w[4];
    c.coordinates = w[5];
    c.stored_coordinates = w[6];
    c.ring_ends = w[7];
    c.stored_ring_ends = w[8];
    c.mesh_vertices = w[9];
    c.stored_mesh_vertices = w[10];
    c.triangles = w[11];
    c.stored_triangles = w[12];
    c.edges = w[13];
    c.stored_edges = w[14];
    c.repetition_points = w[15];
    c.grid_items = w[16];
    c.grid_nodes = w[17];
    const std::uint64_t implicit = w[18];

    // Counts.
    if (cells != scene.cells.size()) return false;
    // An implicit rectangle counts in the logical totals as 4 coordinates, 1 ring end, 4 mesh
    // vertices, 2 triangles and 4 edges, but none of these are stored. These limits come first so
    // that the subtractions below cannot wrap: with 3 implicit rectangles and 20 coordinates, 3 <=
    // 20 / 4 holds and 20 - 12 = 8 must be stored.
    if (implicit >= (std::uint64_t{1} << 31) || implicit > c.geometries) return false;
    if (implicit > c.coordinates / 4 || implicit > c.ring_ends || implicit > c.mesh_vertices / 4 ||
        implicit > c.triangles / 2 || implicit > c.edges / 4)
        return false;
    if (c.stored_coordinates != c.coordinates - 4 * implicit || c.stored_ring_ends != c.ring_ends - implicit ||
        c.stored_mesh_vertices != c.mesh_vertices - 4 * implicit || c.stored_triangles != c.triangles - 2 * implicit ||
        c.stored_edges != c.edges - 4 * implicit)
        return false;
    // The three tables must fill the block to the byte: 2 cells, 3 layer entries and 4 chunks need
    // 176 + 272 + 24 + 576 = 1048. This one equality keeps the table pointers below in bounds and
    // ties the allocations to the block's real size.
    std::uint64_t expected = 0, part = 0;
    if (!mul(cells, block_cell_size, part) || !add(block_header_size, part, expected)) return false;
    if (!mul(layer_entries, 8, part) || !add(expected, part, expected)) return false;
    if (!mul(chunks, block_chunk_size, part) || !add(expected, part, expected)) return false;
    if (expected != size) return false;

    // Cell entries.
    const std::uint8_t* entries = p + block_header_size;
    const std::uint8_t* layer_table = entries + cells * block_cell_size;
    const std::uint8_t* directory = layer_table + layer_entries * 8;
    scene.cell_geometry_box.assign(cells, ViewportIntBox{});
    scene.cell_geometry_box_valid.assign(cells, 0);
    scene.cell_triangle_count.assign(cells, 0);
    scene.cell_edge_count.assign(cells, 0);
    scene.cell_layer_runs.assign(cells, 0);
    scene.cell_depth.assign(cells, 0);
    scene.cell_grids.assign(cells, ViewportCellGrid{});
    scene.cell_layer_lists.assign(cells, {});
    scene.hierarchy_depth = 0;
    std::uint64_t layer_sum = 0, bin_sum = 0, node_sum = 0;
    for (std::uint64_t i = 0; i < cells; ++i) {
        // A stop request returns the same false as damage; the caller asks again to tell the two
        // apart.
        if (interrupt_requested()) return false;
        const std::uint8_t* e = entries + i * block_cell_size;
        const std::uint64_t geometry = scene.cells[i].geometry_range.count;
        ViewportIntBox box;
        for (int k = 0; k < 4; ++k) box_coordinate(box, k) = static_cast<std::int64_t>(load_u64(e + 8 * k));
        const std::uint32_t has_geometry = load_u32(e + 32);
        const std::uint64_t depth = load_u64(e + 40), triangles = load_u64(e + 48), edges = load_u64(e + 56);
        const std::uint64_t runs = load_u64(e + 64), list_first = load_u64(e + 72), list_count = load_u64(e + 80);
        const std::uint32_t columns = load_u32(e + 88), rows = load_u32(e + 92);
        const std::uint64_t first_bin = load_u64(e + 96), bin_count = load_u64(e + 104);
        const std::uint64_t first_node = load_u64(e + 112), node_count = load_u64(e + 120);
        const std::uint64_t spill = load_u64(e + 128);
        // Depths start at 0, so two cells allow only 0 or 1.
        if (has_geometry > 1 || load_u32(e + 36) != 0 || depth >= cells) return false;
        if ((has_geometry == 1) != (geometry != 0)) return false;
        if (has_geometry == 1 && (box.min.x > box.max.x || box.min.y > box.max.y)) return false;
        // Each list starts where the previous one ended, so the lists cover the table without gap
        // or overlap: counts 2, 0, 3 need firsts 0, 2, 2. The second test keeps `layer_sum` within
        // `layer_entries`, so the subtraction cannot wrap for the next cell.
        if (list_first != layer_sum || list_count > layer_entries - list_first) return false;
        if ((list_count == 0) != (geometry == 0)) return false;
        // At least one run for each listed layer, and at most one for each geometry record.
        if (runs < list_count || runs > geometry) return false;
        if (first_bin != bin_sum || first_node != node_sum) return false;
        // Widened before multiplying: 65536 columns by 65536 rows would be 0 in 32 bits and pass
        // as an empty grid.
        if (bin_count != static_cast<std::uint64_t>(columns) * rows || (bin_count == 0) != (list_count == 0)) return false;
        if (first_bin > c.grid_items || bin_count > c.grid_items - first_bin) return false;
        if (first_node > c.grid_nodes || node_count > c.grid_nodes - first_node) return false;
        // The spill node must be one of this cell's own: with first node 10 and 4 nodes, 10 to 13
        // pass. The absent value becomes -1 in the signed grid field.
        if (spill != all_ones && (spill < first_node || spill - first_node >= node_count)) return false;
        layer_sum += list_count;
        bin_sum += bin_count;
        node_sum += node_count;
        scene.cell_grids[i] = {columns, rows, {first_bin, bin_count}, {first_node, node_count},
                               static_cast<std::int64_t>(spill)};
        scene.cell_geometry_box[i] = has_geometry ? box : ViewportIntBox{};
        scene.cell_geometry_box_valid[i] = static_cast<std::uint8_t>(has_geometry);
        scene.cell_triangle_count[i] = triangles;
        scene.cell_edge_count[i] = edges;
        scene.cell_layer_runs[i] = runs;
        scene.cell_depth[i] = depth;
        // Must run before the maximum is raised. The first cell always sets `deepest_cell`, even
        // at depth 0, and a tie keeps the earlier cell: depths 0, 2, 2 give cell 1.
        if (depth > scene.hierarchy_depth || i == 0) scene.deepest_cell = i;
        scene.hierarchy_depth = std::max(scene.hierarchy_depth, depth);
    }
    if (layer_sum != layer_entries || bin_sum != c.grid_items || node_sum != c.grid_nodes) return false;

    // Layer lists, kept ascending. A mark per layer (the last cell that listed it) finds repeats
    // in linear time.
    std::vector<std::uint64_t> listed_by(scene.layers.size(), all_ones);
    for (std::uint64_t i = 0; i < cells; ++i) {
        if (interrupt_requested()) return false;
        const std::uint8_t* e = entries + i * block_cell_size;
        const std::uint64_t first = load_u64(e + 72), count = load_u64(e + 80);
        std::vector<std::uint64_t>& list = scene.cell_layer_lists[i];
        // A list without repeats cannot be longer than the layer table, which also bounds the
        // reserve.
        if (count > scene.layers.size()) return false;
        list.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t layer = load_u64(layer_table + 8 * (first + k));
            if (layer >= scene.layers.size() || listed_by[layer] == i) return false;
            listed_by[layer] = i;
            list.push_back(layer);
        }
        std::sort(list.begin(), list.end());
    }

    // Chunk directory.
    auto validation = std::make_shared<ViewportSceneValidation>();
    // The array never grows, so the chunk pointers kept per section stay valid as long as the
    // validation state lives.
    validation->chunks.reset(new ViewportChunk[static_cast<std::size_t>(chunks)]);
    validation->chunk_count = chunks;
    std::uint64_t offsets[17] = {}, indices[17] = {};
    // Running logical totals in the order of the final comparison: implicit rectangles,
    // coordinates, ring ends, mesh vertices, triangles, edges.
    std::array<std::uint64_t, 6> geometry_running{};
    std::uint64_t repetition_running = 0;
    std::uint32_t previous_section = 0, previous_kind = 0;
    std::uint64_t bytes_in[17] = {}, records_in[17] = {};
    for (std::uint64_t k = 0; k < chunks; ++k) {
        const std::uint8_t* d = directory + k * block_chunk_size;
        ViewportChunk& chunk = validation->chunks[k];
        chunk.section = load_u32(d);
        chunk.kind = load_u32(d + 4);
        chunk.offset = load_u64(d + 8);
        chunk.size = load_u64(d + 16);
        chunk.first = load_u64(d + 24);
        chunk.count = load_u64(d + 32);
        for (int j = 0; j < 6; ++j) {
            chunk.start[j] = load_u64(d + 40 + 8 * j);
            chunk.end[j] = load_u64(d + 88 + 8 * j);
        }
        chunk.digest = load_u64(d + 136);
        const std::uint32_t s = chunk.section;
        if (s < 1 || s > 16 || chunk.count == 0 || chunk.size < 1 || chunk.size > max_chunk_bytes) return false;
        const std::uint64_t record_size = chunk_record_size(s, chunk.kind);
        if (record_size == 0) return false;
        // Ascending kinds within a section put the grid items ahead of the grid nodes.
        if (s < previous_section || (s == previous_section && chunk.kind < previous_kind)) return false;
        previous_section = s;
        previous_kind = chunk.kind;
        std::uint64_t bytes = 0;
        if (!mul(record_size, chunk.count, bytes) || bytes != chunk.size) return false;
        // Offsets count from the start of the section, not of the file. After a first chunk of 100
        // records of 16 bytes, the next must have offset 1600 and first record 100.
        if (chunk.offset != offsets[s] || chunk.first != indices[s]) return false;
        if (chunk.offset > spans[s].size || chunk.size > spans[s].size - chunk.offset) return false;
        // Items and nodes share one index sequence in the grid section. With 6 items, the nodes
        // start at index 6 and byte 48.
        if (s == 15 && chunk.kind == 2 && (chunk.offset < 8 * c.grid_items || chunk.first < c.grid_items)) return false;
        if (s == 15 && chunk.kind == 1 && (chunk.first >= c.grid_items || chunk.count > c.grid_items - chunk.first))
            return false;
        if (s == 5) {
            // A geometry chunk starts at the totals its predecessor ended with, so each chunk
            // tells what comes before it without the earlier ones being read.
            if (chunk.start != geometry_running) return false;
            for (int j = 0; j < 6; ++j)
                if (chunk.end[j] < chunk.start[j]) return false;
            geometry_running = chunk.end;
        } else if (s == 6) {
            // Placement chunks use only the first slot, for the running count of repetition
            // points.
            if (chunk.start[0] != repetition_running || chunk.end[0] < chunk.start[0]) return false;
            for (int j = 1; j < 6; ++j)
                if (chunk.start[j] != 0 || chunk.end[j] != 0) return false;
            repetition_running = chunk.end[0];
        } else {
            for (int j = 0; j < 6; ++j)
                if (chunk.start[j] != 0 || chunk.end[j] != 0) return false;
        }
        offsets[s] += chunk.size;
        indices[s] += chunk.count;
        bytes_in[s] += chunk.size;
        records_in[s] += chunk.count;
        // Turned into an absolute position here: a section at 424 and a chunk offset of 1600 give
        // 2024.
        chunk.file_offset = spans[s].offset + chunk.offset;
        validation->sections[s].push_back(&chunk);
    }

    // Totals.
    if (c.grid_items > all_ones - c.grid_nodes) return false;
    // Compared with the logical totals, implicit rectangles included, whereas the loop below
    // compares the stored counts. Without geometry chunks the running values stay 0, so these
    // totals must be 0 too.
    if (geometry_running != std::array<std::uint64_t, 6>{implicit, c.coordinates, c.ring_ends, c.mesh_vertices,
                                                          c.triangles, c.edges})
        return false;
    if (repetition_running != c.repetition_points) return false;
    const std::uint32_t chunked[] = {5, 6, 9, 10, 11, 12, 13, 14, 15};
    const std::uint64_t records[] = {c.geometries,         c.placements,       c.stored_coordinates,
                                     c.stored_ring_ends,   c.stored_mesh_vertices, c.stored_triangles,
                                     c.stored_edges,       c.repetition_points, c.grid_items + c.grid_nodes};
    for (int k = 0; k < 9; ++k) {
        const std::uint32_t s = chunked[k];
        // Equal byte sums leave no part of a chunked section outside a chunk, and so none without
        // a digest.
        if (bytes_in[s] != spans[s].size || records_in[s] != records[k]) return false;
    }
    // Attached only once the whole directory has passed; the caller then adds the open file to it.
    scene.validation = std::move(validation);
    return true;
}

}  // namespace zolt
