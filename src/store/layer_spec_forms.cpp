/*
 * Converts layer specifications to and from a JSON object and a binary body. Both forms carry the
 * same data: layer pair, description, four colour components, pattern and properties. JSON names
 * the pattern and falls back to solid when the name is unknown, whereas the binary body keeps its
 * number in one byte. The static objects at the end register both pairs of functions under
 * LayerSpecType, the binary pair through adapters that work on BaseType.
 */
#include "store/layer_spec_forms.h"

#include "store/qlf_stream.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

nlohmann::json layer_spec_to_json(Store&, const std::shared_ptr<LayerSpec>& spec, ErrorHandler&) {
    nlohmann::json value = json_object_header(*spec);
    // A braced list of numbers becomes a JSON array, so layer 3 with datatype 1 is stored as [3,
    // 1]. The reader fetches the two by index.
    value["layer"] = {spec->layer.layer, spec->layer.datatype};
    value["description"] = spec->description;
    value["color"] = {spec->color[0], spec->color[1], spec->color[2], spec->color[3]};
    std::string_view name = layer_pattern_name(spec->pattern);
    // A pattern number without a name is stored as "solid", so the JSON form does not bring that
    // number back.
    value["pattern"] = name.empty() ? std::string("solid") : std::string(name);
    return value;
}

std::shared_ptr<LayerSpec> layer_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, LayerSpecType, error)) return nullptr;
    const nlohmann::json& layer = value.at("layer");
    Layer pair{spec_json::low_bits<std::uint32_t>(layer.at(0)), spec_json::low_bits<std::uint32_t>(layer.at(1))};
    std::string description = value.at("description").get<std::string>();
    const nlohmann::json& color_value = value.at("color");
    Color color;
    // Fewer than four components make `at` throw; further ones are ignored. Numbers and booleans
    // pass, and the type is tested before the conversion so that the message can name the type
    // found.
    for (std::size_t i = 0; i < 4; ++i) {
        const nlohmann::json& component = color_value.at(i);
        if (!component.is_number() && !component.is_boolean())
            throw StoreFormatError(std::string("type must be number, but is ") + component.type_name());
        color[i] = spec_json::low_bits<std::uint8_t>(component);
    }
    std::uint32_t pattern = SolidPattern;
    const nlohmann::json& pattern_value = value.at("pattern");
    // The string test must come first, since `get` would throw on another type. Setting the
    // pattern again discards whatever a failed lookup may have left in it.
    if (!pattern_value.is_string() || !layer_pattern_from_name(pattern_value.get<std::string>(), pattern))
        pattern = SolidPattern;
    auto spec = std::make_shared<LayerSpec>(pair, std::move(description), color, pattern);
    json_read_properties(store, value, *spec, error);
    return spec;
}

// The layout is fixed and has no flags: each field is written even when zero or empty, and
// read_layer_spec_qlf must read them in this same order.
bool write_layer_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<LayerSpec>& spec,
                          ErrorHandler& error) {
    file.write_object_header(out, *spec, 0, error);
    qlf_write_varint32(out, spec->layer.layer);
    qlf_write_varint32(out, spec->layer.datatype);
    write_qlf_string(out, spec->description);
    for (std::uint8_t c : spec->color) write_qlf_byte(out, c);
    // Only the low eight bits fit: pattern 5 comes back as 5, but 261 would also come back as 5.
    write_qlf_byte(out, static_cast<std::uint8_t>(spec->pattern & 0xFF));
    return true;
}

std::shared_ptr<LayerSpec> read_layer_spec_qlf(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(LayerSpecType, 0, properties, error)) return nullptr;
    Layer layer;
    layer.layer = qlf_read_varint32(file);
    layer.datatype = qlf_read_varint32(file);
    std::string description = qlf_read_string(file);
    Color color;
    for (auto& c : color) c = qlf_read_byte(file);
    std::uint32_t pattern = qlf_read_byte(file);
    // One test covers all the reads above, and no LayerSpec is built from a body that ended early.
    if (file.failed()) return nullptr;
    auto spec = std::make_shared<LayerSpec>(layer, std::move(description), color, pattern);
    spec->properties = std::move(properties);
    return spec;
}

namespace {

// Adapter to the signature the registration takes. The static cast checks nothing and holds only
// because this function is registered for LayerSpecType alone.
bool layer_spec_body_writer(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                            ErrorHandler& error) {
    return write_layer_spec_qlf(out, file, std::static_pointer_cast<LayerSpec>(object), error);
}
std::shared_ptr<BaseType> layer_spec_body_reader(QlfStream& file, ErrorHandler& error) {
    return read_layer_spec_qlf(file, error);
}

QlfBodyRegistration layer_spec_body(LayerSpecType, layer_spec_body_writer, layer_spec_body_reader);
JsonCodecRegistration layer_spec_codec(LayerSpecType, layer_spec_to_json, layer_spec_from_json);

}  // namespace

}  // namespace zolt
