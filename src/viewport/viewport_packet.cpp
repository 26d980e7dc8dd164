/*
 * Frames ready-made payloads as one packet. The sizes are summed first, because the header states
 * the total before any payload is copied; then the table is written with running offsets, and the
 * payloads follow in table order.
 */
#include "viewport/viewport_packet.h"

#include <limits>

namespace zolt {

std::vector<std::uint8_t> write_viewport_packet(std::uint16_t kind, std::uint16_t flags, std::uint64_t generation,
                                                const std::vector<ViewportPacketSection>& sections,
                                                ErrorHandler& status) {
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    if (sections.size() > std::numeric_limits<std::uint32_t>::max()) {
        status.error("Viewport packet section count exceeds the packet limit.");
        return {};
    }
    const std::uint64_t count = sections.size();
    const std::uint64_t head = viewport_packet_header_size + viewport_packet_entry_size * count;
    std::uint64_t total = head;
    for (const ViewportPacketSection& section : sections) {
        const std::uint64_t size = section.payload.size();
        // Compares with the room left, because total + size could itself wrap around.
        if (size > u64_max - total) {
            status.error("Viewport packet size exceeds the packet limit.");
            return {};
        }
        total += size;
    }

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    out.insert(out.end(), {'Q', 'L', 'L', 'V'});
    put_le32(out, 1);
    put_le16(out, kind);
    put_le16(out, flags);
    put_le32(out, static_cast<std::uint32_t>(count));
    put_le64(out, generation);
    put_le64(out, total);
    // Offsets count from the start of the packet, so the first payload begins right after the
    // table: two sections of 10 and 5 bytes get offsets 80 and 90 in a total of 95.
    std::uint64_t offset = head;
    for (const ViewportPacketSection& section : sections) {
        put_le32(out, section.id);
        put_le32(out, 0);
        put_le64(out, offset);
        put_le64(out, section.payload.size());
        offset += section.payload.size();
    }
    for (const ViewportPacketSection& section : sections)
        out.insert(out.end(), section.payload.begin(), section.payload.end());
    return out;
}

}  // namespace zolt
