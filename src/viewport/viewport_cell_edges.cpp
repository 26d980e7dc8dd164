/*
 * Packs the edges of cells without a resident slot into one byte payload: a 32-byte header, then
 * tables of 40-byte cell entries, 24-byte runs and 16-byte segments. Each cell's records are
 * walked twice, first to count edges and group them into runs, then to read and convert the
 * vertices. Results wait in per-cell scratch vectors until every check has passed, so a cell left
 * out adds nothing to the payload. Entries point at runs and runs at segments by table index, so
 * the tables must be written in the order they were gathered.
 */
#include "viewport/viewport_cell_edges.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/viewport_geometry.h"
#include "viewport/viewport_packet.h"

namespace zolt {

namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();
constexpr double f32_max = 3.4028234663852886e38;

// Neighbouring edges of one layer. `first` indexes the segment table of the whole payload, not of
// the cell; `layer_index` serves only for merging and is not written.
struct EdgeRun {
    std::uint64_t layer_index;
    std::uint32_t layer, datatype;
    std::uint64_t first, count;
    std::uint32_t color;
};

struct CellEntry {
    std::uint32_t cell;
    std::uint64_t first_run, run_count, first_edge, edge_count;
    double cx, cy;
};

using Segment = std::array<float, 4>;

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

std::vector<std::uint8_t>& viewport_asset_payload(std::vector<std::uint8_t>& out, const ViewportScene& scene,
                                                  ErrorHandler& status) {
    out.clear();
    std::vector<CellEntry> entries;
    std::vector<EdgeRun> runs, cell_runs;
    std::vector<Segment> edges, cell_edges;
    std::uint64_t considered = 0;
    // Raises the status to error level without lowering a graver one, and gives the buffer's
    // memory back.
    auto fail = [&]() -> std::vector<std::uint8_t>& {
        if (status.level < ErrorHandler::error_level) status.level = ErrorHandler::error_level;
        out.clear();
        out.shrink_to_fit();
        return out;
    };

    for (std::uint64_t c = 0; c < scene.cells.size(); ++c) {
        const ViewportCellRecord& cell = scene.cells[c];
        const std::uint64_t geometry_count = cell.geometry_range.count;
        if (geometry_count == 0 || geometry_count > viewport_cell_edge_limit || cell.geometry_slot >= 0 ||
            c > u32_limit)
            continue;
        // Ends the search instead of skipping the cell, which bounds the records walked. With
        // 1,000,000 counted, a cell of 50,000 stops the loop even if smaller ones follow. Cells
        // dropped further down still use up the budget.
        if (considered + geometry_count > viewport_cell_edge_geometry_budget) break;
        considered += geometry_count;

        cell_runs.clear();
        cell_edges.clear();
        std::uint64_t cell_edge_count = 0;
        bool fits = true;
        for (std::uint64_t g = 0; g < geometry_count && fits; ++g) {
            const ViewportGeometryRecord record = scene.geometry_record(cell.geometry_range.first + g);
            if (!scene.require_valid(status)) return fail();
            if (record.layer >= scene.layers.size()) {
                status.error("Viewport nonresident edge layer index exceeds the packet limit.");
                return fail();
            }
            const ViewportLayerRecord& layer = scene.layers[record.layer];
            if (layer.layer[0] >= 0x80000000u || layer.layer[1] >= 0x80000000u) {
                status.error("Viewport nonresident edge layer exceeds the packet limit.");
                return fail();
            }
            const std::uint64_t count = record.edge_range.count;
            // Compared by subtraction because a huge `count` could overflow a sum;
            // `cell_edge_count` never exceeds the limit, so the difference cannot wrap. With
            // 65,000 edges counted, 536 more still fit.
            if (count > viewport_cell_edge_limit - cell_edge_count) {
                fits = false;
                break;
            }
            // An empty record does not split a run: layer 3 with 10 edges, layer 5 with none and
            // layer 3 with 4 give one run of 14.
            if (count == 0) continue;
            if (!cell_runs.empty() && cell_runs.back().layer_index == record.layer) {
                cell_runs.back().count += count;
            } else {
                // The first channel goes into the lowest byte: (255, 128, 0) becomes 0x0080FF.
                const std::uint32_t color = layer.color[0] | (std::uint32_t{layer.color[1]} << 8) |
                                            (std::uint32_t{layer.color[2]} << 16);
                cell_runs.push_back({record.layer, layer.layer[0], layer.layer[1], edges.size() + cell_edge_count,
                                     count, color});
            }
            cell_edge_count += count;
        }
        if (!fits || cell_edge_count == 0 || entries.size() >= u32_limit ||
            runs.size() + cell_runs.size() > u32_limit || edges.size() + cell_edge_count > u32_limit)
            continue;
        // The exact payload size if this cell joins: a first cell with 2 runs and 10 edges gives
        // 32 + 40 + 48 + 160 = 280 bytes. A cell too large is passed over, and a smaller one later
        // may still fit.
        const std::uint64_t size_with = 32 + 40 * (entries.size() + 1) + 24 * (runs.size() + cell_runs.size()) +
                                        16 * (edges.size() + cell_edge_count);
        if (size_with > viewport_cell_edge_payload_limit) continue;

        // Without valid bounds the centre stays at the origin, so the segments keep absolute
        // coordinates.
        double cx = 0.0, cy = 0.0;
        if (cell.bounds_valid) {
            const auto center = cell_bounds_center_um(cell);
            cx = center[0];
            cy = center[1];
        }
        bool representable = true;
        // Same records in the same order as the first pass, so that the segments line up with the
        // runs already laid out.
        for (std::uint64_t g = 0; g < geometry_count && representable; ++g) {
            const ViewportGeometryRecord record = scene.geometry_record(cell.geometry_range.first + g);
            if (!scene.require_valid(status)) return fail();
            for (std::uint64_t e = 0; e < record.edge_range.count; ++e) {
                const ViewportEdge edge = scene.edge(record.edge_range.first + e);
                if (!scene.require_valid(status)) return fail();
                const ViewportRealPoint a = scene.mesh_vertex(edge[0]);
                if (!scene.require_valid(status)) return fail();
                const ViewportRealPoint b = scene.mesh_vertex(edge[1]);
                if (!scene.require_valid(status)) return fail();
                // The centre is subtracted in double precision before narrowing to float, which
                // keeps fine detail in cells far from the origin. A stored 1234567 with a centre
                // of 12.0 gives about 0.34567.
                const double v[4] = {a[0] / 100000.0 - cx, a[1] / 100000.0 - cy, b[0] / 100000.0 - cx,
                                     b[1] / 100000.0 - cy};
                Segment segment;
                for (int k = 0; k < 4; ++k) {
                    if (!std::isfinite(v[k]) || std::fabs(v[k]) > f32_max) representable = false;
                    segment[k] = static_cast<float>(v[k]);
                }
                if (!representable) break;
                cell_edges.push_back(segment);
            }
        }
        if (!representable || cell_edges.size() != cell_edge_count) continue;
        // The table sizes are this cell's starting indices, so they must be read before the
        // inserts below.
        entries.push_back({static_cast<std::uint32_t>(c), runs.size(), cell_runs.size(), edges.size(),
                           cell_edge_count, cx, cy});
        runs.insert(runs.end(), cell_runs.begin(), cell_runs.end());
        edges.insert(edges.end(), cell_edges.begin(), cell_edges.end());
    }

    // With no cell accepted the header is still written, which tells an empty result from a failed
    // one.
    out.reserve(32 + 40 * entries.size() + 24 * runs.size() + 16 * edges.size());
    put_le32(out, static_cast<std::uint32_t>(entries.size()));
    put_le32(out, static_cast<std::uint32_t>(runs.size()));
    put_le32(out, static_cast<std::uint32_t>(edges.size()));
    for (std::uint32_t v : {40u, 24u, 16u, viewport_cell_edge_limit, viewport_cell_edge_payload_limit})
        put_le32(out, v);
    for (const CellEntry& entry : entries) {
        put_le32(out, entry.cell);
        put_le32(out, 1);
        for (std::uint64_t v : {entry.first_run, entry.run_count, entry.first_edge, entry.edge_count})
            put_le32(out, static_cast<std::uint32_t>(v));
        put_f64(out, entry.cx);
        put_f64(out, entry.cy);
    }
    for (const EdgeRun& run : runs) {
        put_le32(out, run.layer);
        put_le32(out, run.datatype);
        put_le32(out, static_cast<std::uint32_t>(run.first));
        put_le32(out, static_cast<std::uint32_t>(run.count));
        put_le32(out, run.color);
        // Fills the run up to the 24 bytes announced in the header.
        put_le32(out, 0);
    }
    for (const Segment& segment : edges)
        for (float v : segment) put_f32(out, v);
    return out;
}

}  // namespace zolt
