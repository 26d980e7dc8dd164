#pragma once
// Byte layout constants of the scene sidecar and its mapping block, and unaligned little-endian
// loads for reading them.
#include <bit>
#include <cstdint>
#include <cstring>

namespace zolt::sidecar_format {

// The sections in file order; a section's id is its position in the section table plus one.
enum Section : std::uint32_t {
    section_source = 1,
    section_totals = 2,
    section_cells = 3,
    section_layers = 4,
    section_geometry = 5,
    section_placements = 6,
    section_labels = 7,
    section_ports = 8,
    section_coordinates = 9,
    section_ring_ends = 10,
    section_mesh_vertices = 11,
    section_triangles = 12,
    section_edges = 13,
    section_repetition_points = 14,
    section_grid = 15,
    section_mapping_block = 16,
};

// What a chunk holds: the records of its section, or in the grid section the bin heads (grid
// items) or the list nodes that follow them.
enum ChunkKind : std::uint32_t { chunk_records = 0, chunk_grid_items = 1, chunk_grid_nodes = 2 };

constexpr std::uint64_t header_size = 40;
constexpr std::uint64_t table_offset = 40;
constexpr std::uint64_t table_entry_size = 24;
constexpr std::uint32_t section_count = section_mapping_block;
constexpr std::uint64_t payload_offset = header_size + table_entry_size * section_count;  // 424
constexpr std::uint16_t major_version = 1;
// 1.2: the source identity holds the file's device, inode, change time and content digest;
// sidecars of 1.1 are simply rebuilt.
constexpr std::uint16_t minor_version = 2;
constexpr std::uint32_t byte_order_marker = 0x01020304u;

constexpr std::uint64_t geometry_record_size = 144;
constexpr std::uint64_t placement_record_size = 160;
constexpr std::uint64_t max_chunk_bytes = 4194304;

constexpr std::uint64_t block_header_size = 176;
constexpr std::uint64_t block_cell_size = 136;
constexpr std::uint64_t block_chunk_size = 144;

// Minimum stored sizes of the variable records of the cell, layer, label and port sections. A
// layer record is its key, two string lengths, its colour and its pattern: 32 bytes with empty
// strings.
constexpr std::uint64_t min_cell_record = 152;
constexpr std::uint64_t min_layer_record = 32;
constexpr std::uint64_t min_label_record = 72;
constexpr std::uint64_t min_port_record = 88;

// Record size of a chunked (section, kind), 0 for a pair that has no chunks.
constexpr std::uint64_t chunk_record_size(std::uint32_t section, std::uint32_t kind) {
    if (section == section_grid) return kind == chunk_grid_items ? 8 : kind == chunk_grid_nodes ? 16 : 0;
    if (kind != chunk_records) return 0;
    switch (section) {
    case section_geometry: return geometry_record_size;
    case section_placements: return placement_record_size;
    case section_coordinates: case section_mesh_vertices: case section_edges: case section_repetition_points:
        return 16;
    case section_ring_ends: return 8;
    case section_triangles: return 24;
    default: return 0;
    }
}

// Whole records that fit in one chunk.
constexpr std::uint64_t records_per_chunk(std::uint64_t record_size) { return max_chunk_bytes / record_size; }

inline std::uint64_t load_u64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline double load_f64(const std::uint8_t* p) {
    const std::uint64_t bits = load_u64(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

}  // namespace zolt::sidecar_format
