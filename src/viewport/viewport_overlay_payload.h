#pragma once
// Overlay definitions of the assets packet (cell names, labels, ports, connections) with the one
// string table they share.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

struct ViewportOverlayStringTable {
    std::unordered_map<std::string, std::uint32_t> index;
    std::vector<std::string> strings;
    std::uint64_t total_bytes = 0;
};

// True when `text` is in the table afterwards, as utf8_replaced gives it; false (table
// unchanged) after reporting why.
bool overlay_string_table_add(ViewportOverlayStringTable& table, const std::string& text, ErrorHandler& status);

std::vector<std::uint8_t> viewport_overlay_payload(const ViewportScene& scene, ErrorHandler& status);

}  // namespace zolt
