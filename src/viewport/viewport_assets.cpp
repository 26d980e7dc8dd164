/*
 * Turns the resident cells of a scene into one byte payload and joins it with three other payloads
 * into a packet. A first walk over the geometry adds up vertex counts, groups records into layer
 * runs and checks the limits, so the size is known before a byte is written. Later walks write the
 * tables and the vertices in the same cell and record order, which keeps the offsets from the
 * first walk valid. The slot list carries offsets, centres and runs between the walks. The scene
 * can turn invalid during a lookup, so its state is tested again after the reads.
 */
#include "viewport/viewport_assets.h"

#include <cstring>
#include <limits>

#include "viewport/viewport_atlas.h"
#include "viewport/viewport_cell_edges.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_overlay_payload.h"
#include "viewport/viewport_packet.h"

namespace zolt {

namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();
// Equal to 2^31 - 1, tighter than the 32-bit limit above, so the per-run counters cannot wrap.
constexpr std::uint64_t run_limit = 2147483647;

// A stretch of consecutive geometry records on one layer. A layer that comes back later opens a
// new run: layers 3, 3, 5, 3 make three runs.
struct SlotRun {
    std::uint64_t layer;
    std::uint32_t triangle_vertices = 0;
    std::uint32_t edge_vertices = 0;
};

// The layout of one resident cell. Offsets and counts are in vertices, not in triangles or edges.
// The centre stays zero until the slot table is written, which has to happen before the vertex
// positions, since those are relative to it.
struct Slot {
    std::uint64_t cell;
    std::uint32_t first_triangle = 0, triangle_count = 0, first_edge = 0, edge_count = 0;
    double cx = 0.0, cy = 0.0;
    std::vector<SlotRun> runs;
};

// Copies the bit pattern through memcpy, which C++ allows where reading the double through an
// integer pointer would be undefined.
void put_f64(std::vector<std::uint8_t>& out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le64(out, bits);
}

void put_f32(std::vector<std::uint8_t>& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le32(out, bits);
}

}  // namespace

// An empty result means failure: even a scene without resident cells gives 16 bytes, the three
// counts at the start and the run count near the end.
std::vector<std::uint8_t> viewport_resident_cell_payload(const ViewportScene& scene, ErrorHandler& status) {
    if (!scene.require_valid(status)) return {};
    std::uint64_t slot_count = 0;
    for (const ViewportCellRecord& cell : scene.cells)
        if (cell.geometry_slot >= 0) ++slot_count;
    if (slot_count > u32_limit) {
        status.error("Viewport asset slot count exceeds the packet limit.");
        return {};
    }

    std::vector<Slot> slots;
    slots.reserve(slot_count);
    // Running totals over the slots: `a` counts triangle vertices, `b` edge vertices and `r` layer
    // runs. Their values when a cell begins are its offsets.
    std::uint64_t a = 0, b = 0, r = 0;
    for (std::uint64_t c = 0; c < scene.cells.size(); ++c) {
        const ViewportCellRecord& cell = scene.cells[c];
        if (cell.geometry_slot < 0) continue;
        Slot slot;
        slot.cell = c;
        slot.first_triangle = static_cast<std::uint32_t>(a);
        slot.first_edge = static_cast<std::uint32_t>(b);
        for (std::uint64_t g = 0; g < cell.geometry_range.count; ++g) {
            const ViewportGeometryRecord record = scene.geometry_record(cell.geometry_range.first + g);
            if (!scene.require_valid(status)) return {};
            // These products can wrap for a huge count, but the test below looks at the raw counts
            // first and stops there, so a wrapped value is never used.
            const std::uint64_t tv = 3 * record.triangle_range.count, ev = 2 * record.edge_range.count;
            // Comparing with the room left, instead of adding first, cannot overflow because `a`
            // and `b` never pass the limit.
            if (record.triangle_range.count > u32_limit || record.edge_range.count > u32_limit ||
                tv > u32_limit - a || ev > u32_limit - b) {
                status.error("Viewport asset geometry exceeds the packet limit.");
                return {};
            }
            a += tv;
            b += ev;
            if (slot.runs.empty() || slot.runs.back().layer != record.layer) {
                slot.runs.push_back({record.layer});
                ++r;
            }
            SlotRun& run = slot.runs.back();
            // The sums are formed in 64 bits because tv and ev are 64-bit, so the limit is tested
            // before the 32-bit counters change.
            if (run.triangle_vertices + tv > run_limit || run.edge_vertices + ev > run_limit) {
                status.error("Viewport asset layer run exceeds the packet limit.");
                return {};
            }
            run.triangle_vertices += static_cast<std::uint32_t>(tv);
            run.edge_vertices += static_cast<std::uint32_t>(ev);
        }
        slot.triangle_count = static_cast<std::uint32_t>(a - slot.first_triangle);
        slot.edge_count = static_cast<std::uint32_t>(b - slot.first_edge);
        slots.push_back(std::move(slot));
    }
    if (r > u32_limit) {
        status.error("Viewport asset layer run count exceeds the packet limit.");
        return {};
    }
    // The fixed 16 bytes are the three leading counts and the run count. A slot takes 8 bytes of
    // triangle range, 8 of edge range, 48 of centre, box, one float and colour, and 4 for its
    // number of runs. A vertex takes 8 bytes of position and 12 of colour. One slot with one run
    // and one triangle makes 16 + 68 + 16 + 60 = 160. A change to the layout below has to be
    // carried over to this sum.
    const std::uint64_t size = 16 + 68 * slot_count + 16 * r + 20 * (a + b);
    if (size > viewport_assets_section_limit) {
        status.error("Viewport asset packet is too large.");
        return {};
    }

    // A layer index beyond the table makes the scene invalid; a scene in memory then simply
    // answers nothing.
    auto layer_of = [&](std::uint64_t index) -> const ViewportLayerRecord* {
        if (index < scene.layers.size()) return &scene.layers[index];
        scene.mark_invalid();
        scene.require_valid(status);
        return nullptr;
    };
    auto put_color = [](std::vector<std::uint8_t>& out, const ViewportLayerRecord& layer) {
        // Maps a component from 0..255 to 0..1, so 51 becomes 0.2.
        for (int k = 0; k < 3; ++k) put_f32(out, static_cast<float>(layer.color[k]) / 255.0f);
    };

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    put_le32(out, static_cast<std::uint32_t>(slot_count));
    put_le32(out, static_cast<std::uint32_t>(a));
    put_le32(out, static_cast<std::uint32_t>(b));
    for (const Slot& slot : slots) {
        put_le32(out, slot.first_triangle);
        put_le32(out, slot.triangle_count);
    }
    for (const Slot& slot : slots) {
        put_le32(out, slot.first_edge);
        put_le32(out, slot.edge_count);
    }
    // The loop takes slots by mutable reference because it stores the centre that the vertex
    // passes subtract. A cell without valid bounds keeps the centre (0, 0) and an all-zero box, so
    // its vertices go out unshifted.
    for (Slot& slot : slots) {
        const ViewportCellRecord& cell = scene.cells[slot.cell];
        ViewportRealBox relative{};
        if (cell.bounds_valid) {
            const auto center = cell_bounds_center_um(cell);
            slot.cx = center[0];
            slot.cy = center[1];
            const ViewportRealBox box = dbu_box_to_um(cell.bounds);
            // Subtracting in double before narrowing to float keeps detail that a large absolute
            // coordinate would lose in a float.
            relative = {{box.min.x - slot.cx, box.min.y - slot.cy}, {box.max.x - slot.cx, box.max.y - slot.cy}};
        }
        // A slot without runs takes the colour of layer 0, so even such a slot needs a layer table
        // that is not empty.
        const ViewportLayerRecord* layer = layer_of(slot.runs.empty() ? 0 : slot.runs.front().layer);
        if (layer == nullptr) return {};
        put_f64(out, slot.cx);
        put_f64(out, slot.cy);
        for (double v : box_coordinates(relative)) put_f32(out, static_cast<float>(v));
        put_f32(out, 0.5f);
        put_color(out, *layer);
    }

    // Items 7 to 10: positions then colours of the triangle vertices, then of the edge vertices.
    for (int pass = 0; pass < 4; ++pass) {
        const bool edges = pass >= 2, colours = pass % 2 == 1;
        // One pass covers the slots completely before the next begins, which makes four contiguous
        // arrays that a slot's offsets index directly. A first_triangle of 6 means 6 * 8 = 48
        // bytes into the triangle positions and 6 * 12 = 72 into their colours.
        for (const Slot& slot : slots) {
            const ViewportCellRecord& cell = scene.cells[slot.cell];
            for (std::uint64_t g = 0; g < cell.geometry_range.count; ++g) {
                const ViewportGeometryRecord record = scene.geometry_record(cell.geometry_range.first + g);
                if (!scene.require_valid(status)) return {};
                const ViewportLayerRecord* layer = layer_of(record.layer);
                if (layer == nullptr) return {};
                const ViewportRecordRange range = edges ? record.edge_range : record.triangle_range;
                for (std::uint64_t k = 0; k < range.count; ++k) {
                    // Corners are written out one by one, so a mesh vertex shared by two triangles
                    // appears twice. That is why the counts above are 3 per triangle and 2 per
                    // edge.
                    std::uint64_t vertices[3];
                    int corners;
                    if (edges) {
                        const ViewportEdge e = scene.edge(range.first + k);
                        vertices[0] = e[0], vertices[1] = e[1], corners = 2;
                    } else {
                        const ViewportTriangle t = scene.triangle(range.first + k);
                        vertices[0] = t[0], vertices[1] = t[1], vertices[2] = t[2], corners = 3;
                    }
                    if (!scene.require_valid(status)) return {};
                    for (int v = 0; v < corners; ++v) {
                        // A colour depends on the record's layer alone, so this pass writes one
                        // per corner without fetching the mesh vertex.
                        if (colours) {
                            put_color(out, *layer);
                            continue;
                        }
                        const ViewportRealPoint p = scene.mesh_vertex(vertices[v]);
                        if (!scene.require_valid(status)) return {};
                        // Mesh coordinates are divided by 100000 to reach the unit of the centre:
                        // 250000 with a centre at 2.0 gives 0.5.
                        put_f32(out, static_cast<float>(p[0] / 100000.0 - slot.cx));
                        put_f32(out, static_cast<float>(p[1] / 100000.0 - slot.cy));
                    }
                }
            }
        }
    }

    put_le32(out, static_cast<std::uint32_t>(r));
    // The run counts come first and the runs follow in slot order, so a slot's runs are found by
    // adding up the counts before it. With counts 2, 0 and 3, the third slot starts at run 2.
    for (const Slot& slot : slots) put_le32(out, static_cast<std::uint32_t>(slot.runs.size()));
    for (const Slot& slot : slots)
        for (const SlotRun& run : slot.runs) {
            const ViewportLayerRecord* layer = layer_of(run.layer);
            if (layer == nullptr) return {};
            // Both layer numbers have to stay below 2^31, although the fields they are written to
            // are 32 bits wide.
            if (layer->layer[0] >= 0x80000000u || layer->layer[1] >= 0x80000000u) {
                status.error("Viewport layer exceeds the packet limit.");
                return {};
            }
            put_le32(out, layer->layer[0]);
            put_le32(out, layer->layer[1]);
            put_le32(out, run.triangle_vertices);
            put_le32(out, run.edge_vertices);
        }
    return out;
}

// Builds the four payloads in turn and stops at the first failure, so a partial packet is never
// returned.
std::vector<std::uint8_t> viewport_assets_packet(const ViewportScene& scene, std::uint64_t generation,
                                                 ErrorHandler& status) {
    const std::vector<std::uint8_t> resident = viewport_resident_cell_payload(scene, status);
    // The emptiness test stands beside the status test because an invalid scene can yield an empty
    // payload without an error being recorded.
    if (resident.empty() || status.failed()) return {};
    const std::vector<std::uint8_t> overlays = viewport_overlay_payload(scene, status);
    if (status.failed()) return {};
    std::vector<std::uint8_t> atlas;
    viewport_atlas_payload(atlas, scene, status);
    if (status.failed()) return {};
    std::vector<std::uint8_t> edges;
    viewport_asset_payload(edges, scene, status);
    if (status.failed()) return {};
    // One last look at the scene, since the payload builders read it after the earlier tests.
    if (!scene.require_valid(status)) return {};
    return write_viewport_packet(viewport_packet_assets, 0, generation,
                                 {{viewport_section_resident_cells, resident},
                                  {viewport_section_overlay_definitions, overlays},
                                  {viewport_section_atlas, atlas},
                                  {viewport_section_cell_edges, edges}},
                                 status);
}

}  // namespace zolt
