// JSON object of electrical terminals.
#include "store/spec_json_helpers.h"
#include "store/store.h"
#include "store/terminal_forms.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Registers the two conversions below under the terminal type code, so that generic code can reach
// them through the codec table. The structure is embedded whole, and reading accepts a terminal
// only if it ends up with one.
JsonCodecRegistration terminal_codec(TerminalType, terminal_to_json, terminal_from_json);

}  // namespace

json terminal_to_json(Store& store, const std::shared_ptr<Terminal>& terminal, ErrorHandler& error) {
    // A terminal without a structure is written with a null member, which terminal_from_json then
    // refuses.
    json structure = terminal->structure ? structure_to_json(store, terminal->structure, error) : json();
    return {{"type", TerminalType},
            {"type_version", "0.0"},
            {"routing_layer", json::array({terminal->routing_layer.layer, terminal->routing_layer.datatype})},
            {"structure", std::move(structure)},
            {"properties", json_properties(*terminal)}};
}

std::shared_ptr<Terminal> terminal_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!json_check_type(value, TerminalType, error)) return nullptr;
    const json& layer = value.at("routing_layer");
    const Layer routing{spec_json::low_bits<std::uint32_t>(layer.at(0)), spec_json::low_bits<std::uint32_t>(layer.at(1))};
    // Built without a shape at first; the structure and the properties are filled in below.
    auto terminal = std::make_shared<Terminal>(routing, nullptr);
    const json& structure = value.at("structure");
    // The result is not tested here. A null member and a failed read both leave the pointer empty
    // and meet the same check further down.
    if (!structure.is_null()) terminal->structure = structure_from_json(store, structure, error);
    if (!json_read_properties(store, value, *terminal, error)) return nullptr;
    // Every other operation on a terminal expects a shape.
    if (!terminal->structure) {
        error.error("Terminal without structure. Invalid data.");
        return nullptr;
    }
    return terminal;
}

}  // namespace zolt
