#pragma once
// The framing shared by every byte packet a viewport scene hands to the viewer: a 32-byte header,
// a table of 24-byte section entries and the payloads back to back, little-endian, unpadded.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"

namespace zolt {

enum ViewportPacketKind : std::uint16_t {
    viewport_packet_assets = 1,
    viewport_packet_query = 2,
    viewport_packet_raster = 3,
};

enum ViewportSectionId : std::uint32_t {
    viewport_section_resident_cells = 1,
    viewport_section_instances = 2,
    viewport_section_inline_geometry = 3,
    viewport_section_overlay_definitions = 4,
    viewport_section_overlay_instances = 5,
    viewport_section_atlas = 6,
    viewport_section_atlas_proxies = 7,
    viewport_section_density = 8,
    viewport_section_direct_field = 9,
    viewport_section_cell_edges = 10,
    viewport_section_raster = 11,
};

constexpr std::size_t viewport_packet_header_size = 32;
constexpr std::size_t viewport_packet_entry_size = 24;

struct ViewportPacketSection {
    std::uint32_t id;
    const std::vector<std::uint8_t>& payload;
};

// Appends little-endian values to a byte vector.
inline void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The complete packet; empty (with the reason in `status`) when a count or the size overflows.
std::vector<std::uint8_t> write_viewport_packet(std::uint16_t kind, std::uint16_t flags, std::uint64_t generation,
                                                const std::vector<ViewportPacketSection>& sections,
                                                ErrorHandler& status);

}  // namespace zolt
