/*
 * Packs a scene's cells, labels, ports and connections into one little-endian block: a 48-byte
 * header, four runs of fixed-size records, then the names they share. The first pass over the
 * scene puts the names into a string table; the second writes records that refer to names by
 * index, so a name must be added before a record uses it. A failure is reported through the status
 * and gives an empty vector, which a finished block, with its header, never is.
 */
#include "viewport/viewport_overlay_payload.h"

#include "core/base/text.h"

#include <cstring>
#include <limits>

#include "viewport/viewport_packet.h"

namespace zolt {

namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();
constexpr double db_per_um = 100000.0;

void put_f64(std::vector<std::uint8_t>& out, double value) {
    std::uint64_t bits;
    // Copies the bit pattern, so the value travels exactly: 1.0 is 0x3ff0000000000000 and ends in
    // the bytes f0 3f.
    std::memcpy(&bits, &value, sizeof bits);
    put_le64(out, bits);
}

std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

bool overlay_string_table_add(ViewportOverlayStringTable& table, const std::string& text, ErrorHandler& status) {
    if (table.index.count(text) != 0) return true;
    // Names read from a layout file may hold any bytes: they travel as Python shows them.
    std::string shown = utf8_valid(text) ? text : utf8_replaced(text);
    // The total never passes the limit, so the subtraction can't wrap and the offsets written
    // later fit 32 bits.
    if (table.strings.size() >= u32_limit || shown.size() > u32_limit - table.total_bytes) {
        status.error("Viewport overlay string table exceeds the packet limit.");
        return false;
    }
    // The key is the raw text while the list keeps the shown form, so lookups by the scene's own
    // names work even where bytes were replaced. The index is the list size before the push.
    table.index.emplace(text, static_cast<std::uint32_t>(table.strings.size()));
    table.total_bytes += shown.size();
    table.strings.push_back(std::move(shown));
    return true;
}

std::vector<std::uint8_t> viewport_overlay_payload(const ViewportScene& scene, ErrorHandler& status) {
    const auto& cells = scene.cells;
    const auto& labels = scene.labels;
    const auto& ports = scene.ports;
    const auto& connections = scene.connections;
    if (cells.size() > u32_limit || labels.size() > u32_limit || ports.size() > u32_limit ||
        connections.size() > u32_limit) {
        status.error("Viewport overlay definition count exceeds the packet limit.");
        return {};
    }
    ViewportOverlayStringTable table;
    for (const auto& cell : cells)
        if (!overlay_string_table_add(table, cell.name, status)) return {};
    for (const auto& label : labels)
        if (!overlay_string_table_add(table, label.text, status)) return {};
    for (const auto& port : ports)
        if (!overlay_string_table_add(table, port.name, status)) return {};
    for (const auto& connection : connections)
        for (const auto& name : connection.endpoint_names)
            if (!overlay_string_table_add(table, name, status)) return {};
    // The iterator is dereferenced unchecked, which holds because the loops above added each name
    // written below.
    auto string_index = [&table](const std::string& text) { return table.index.find(text)->second; };

    // The count limits keep this sum far from 64-bit overflow. One cell named TOP and nothing else
    // takes 48 + 32 + 8 + 3 = 91 bytes.
    const std::uint64_t size = 48 + 32 * cells.size() + 64 * labels.size() + 80 * ports.size() +
                               96 * connections.size() + 8 * table.strings.size() + table.total_bytes;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    for (std::uint64_t v : {cells.size(), labels.size(), ports.size(), connections.size()}) put_le32(out, low32(v));
    // Record sizes in bytes; a field added to a loop below must change its size here and its
    // factor in the sum above.
    for (std::uint32_t v : {32u, 64u, 80u, 96u}) put_le32(out, v);
    put_le32(out, low32(table.strings.size()));
    put_le32(out, low32(table.total_bytes));
    put_le64(out, 0);

    for (const auto& cell : cells) {
        const ViewportRecordRange* ranges[] = {&cell.label_range, &cell.port_range, &cell.connection_range};
        for (const ViewportRecordRange* range : ranges)
            if (range->first > u32_limit || range->count > u32_limit) {
                status.error("Viewport overlay cell range exceeds the packet limit.");
                return {};
            }
        put_le32(out, string_index(cell.name));
        for (const ViewportRecordRange* range : ranges) {
            put_le32(out, low32(range->first));
            put_le32(out, low32(range->count));
        }
        // 0xffffffff marks a cell without a slot, so a real slot must stay below it.
        const bool slotted = cell.geometry_slot >= 0 && static_cast<std::uint64_t>(cell.geometry_slot) < u32_limit;
        put_le32(out, slotted ? static_cast<std::uint32_t>(cell.geometry_slot) : 0xffffffffu);
    }
    for (const auto& label : labels) {
        put_le32(out, low32(label.cell));
        put_le32(out, low32(label.layer));
        put_le32(out, string_index(label.text));
        put_le32(out, label.x_reflection ? 1 : 0);
        put_f64(out, static_cast<double>(label.origin[0]) / db_per_um);
        put_f64(out, static_cast<double>(label.origin[1]) / db_per_um);
        put_f64(out, label.rotation);
        put_f64(out, label.scaling);
        put_le32(out, label.anchor);
        put_le32(out, 0);
        put_le64(out, label.source_tag);
    }
    for (const auto& port : ports) {
        put_le32(out, low32(port.cell));
        put_le32(out, string_index(port.name));
        put_le32(out, port.kind);
        put_le32(out, (port.electrical ? 1u : 0u) | (port.extended ? 2u : 0u) | (port.inverted ? 4u : 0u));
        // The integers before and the two lengths after take 32 of the 80 bytes, so these two
        // loops must write six values between them.
        for (std::int64_t c : port.center) put_f64(out, static_cast<double>(c) / db_per_um);
        for (double v : port.input_vector) put_f64(out, v);
        put_f64(out, static_cast<double>(port.width) / db_per_um);
        put_f64(out, static_cast<double>(port.bend_radius) / db_per_um);
    }
    for (const auto& connection : connections) {
        if (connection.definition_id > u32_limit) {
            status.error("Viewport connection definition ID exceeds the packet limit.");
            return {};
        }
        const auto& c = connection.centers;
        put_le32(out, low32(connection.cell));
        put_le32(out, low32(connection.definition_id));
        put_le32(out, string_index(connection.endpoint_names[0]));
        put_le32(out, string_index(connection.endpoint_names[1]));
        // Set only when both centers are exactly equal; there is no tolerance.
        put_le32(out, c[0][0] == c[1][0] && c[0][1] == c[1][1] ? 1 : 0);
        put_le32(out, 0);
        put_le64(out, 0);
        for (int k = 0; k < 2; ++k) {
            put_f64(out, c[k][0] / db_per_um);
            put_f64(out, c[k][1] / db_per_um);
            put_f64(out, connection.normals[k][0]);
            put_f64(out, connection.normals[k][1]);
        }
    }
    // Offsets count from the start of the text bytes, not of the payload: TOP followed by A1 gives
    // the entries (0, 3) and (3, 2). No terminators are written, so readers need the length.
    std::uint64_t offset = 0;
    for (const auto& text : table.strings) {
        put_le32(out, low32(offset));
        put_le32(out, low32(text.size()));
        offset += text.size();
    }
    for (const auto& text : table.strings) out.insert(out.end(), text.begin(), text.end());
    return out;
}

}  // namespace zolt
