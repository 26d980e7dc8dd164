// Stored forms of references: the JSON object (the placed component stored by identifier)
// and the native-file body (type code 25, the component's body ahead of it).
#include <cmath>

#include "core/base/config.h"
#include "core/hierarchy/component.h"
#include "core/parametric/parametric.h"
#include "store/hierarchy_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Appends the header, a flag byte, the component's location and then just the optional fields
// whose bit is set, in the order read_reference_body consumes them. With rotation 90 and
// everything else at its neutral value, the flag byte is 2 and a single 8-byte double follows the
// location.
bool write_reference_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                          ErrorHandler& error) {
    auto reference = std::static_pointer_cast<Reference>(object);
    file.write_object_header(out, object, 0, error);
    // For a clear bit the reader keeps what a default-constructed Reference holds, so the neutral
    // values tested here have to match those defaults.
    bool has_origin = reference->origin.x != 0 || reference->origin.y != 0;
    bool has_rotation = reference->rotation != 0.0;
    bool has_scaling = reference->scaling != 1.0;
    // Columns, rows and spacing travel together under this one bit. When count() is 1 none of them
    // is written, so a spacing set on such a reference does not come back.
    bool has_grid = reference->repetition.count() != 1;
    bool has_updates = reference->update_kwargs != nullptr;
    // An origin of (5, 0) with x_reflection gives 1 | 8 = 9. The reflection has no field later in
    // the body; its bit is the value.
    write_qlf_byte(out, static_cast<std::uint8_t>((has_origin ? 1 : 0) | (has_rotation ? 2 : 0) |
                                                  (has_scaling ? 4 : 0) | (reference->x_reflection ? 8 : 0) |
                                                  (has_grid ? 16 : 0) | (has_updates ? 32 : 0)));
    // The component becomes a record of its own, stored ahead of this one, and only its location
    // goes into this body. False keeps it off the explicit list. An empty component gives location
    // 0.
    write_qlf_varint(out, file.write_object(reference->component, false, error));
    if (has_origin) {
        write_qlf_signed_varint(out, reference->origin.x);
        write_qlf_signed_varint(out, reference->origin.y);
    }
    if (has_rotation) write_qlf_double(out, reference->rotation);
    if (has_scaling) write_qlf_double(out, reference->scaling);
    if (has_grid) {
        qlf_write_varint32(out, reference->repetition.columns);
        qlf_write_varint32(out, reference->repetition.rows);
        write_qlf_signed_varint(out, reference->repetition.spacing.x);
        write_qlf_signed_varint(out, reference->repetition.spacing.y);
    }
    // The kwargs come last, in a form they write themselves. Returning false leaves the whole
    // reference record out of the file.
    if (has_updates && !reference->update_kwargs->write_qlf(out, file, error)) return false;
    return true;
}

// Mirrors write_reference_body field by field; a change of order or width in one must be made in
// the other. The component and the plain fields are read and checked before the kwargs are
// decoded.
std::shared_ptr<BaseType> read_reference_body(QlfStream& file, ErrorHandler& error) {
    auto reference = std::make_shared<Reference>();
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ReferenceType, 0, properties, error)) return nullptr;
    reference->properties = std::move(properties);
    std::uint8_t flags = qlf_read_byte(file);
    std::uint64_t location = qlf_read_varint(file);
    // A location that yields no Component ends the read here, so a reference without one is never
    // returned. The fields below continue in this record right after the location, so they depend
    // on the cursor still being there once the component is loaded.
    reference->component = file.read_object<Component>(location, true, "Component", error);
    if (!reference->component) return nullptr;
    if (flags & 1) {
        reference->origin.x = qlf_read_signed_varint(file);
        reference->origin.y = qlf_read_signed_varint(file);
    }
    if (flags & 2) reference->rotation = qlf_read_double(file);
    if (flags & 4) reference->scaling = qlf_read_double(file);
    reference->x_reflection = (flags & 8) != 0;
    if (flags & 16) {
        reference->repetition.columns = qlf_read_varint32(file);
        reference->repetition.rows = qlf_read_varint32(file);
        reference->repetition.spacing.x = qlf_read_signed_varint(file);
        reference->repetition.spacing.y = qlf_read_signed_varint(file);
    }
    // Reads past the end yield 0 and the failure sticks, so one test covers all the reads above.
    // Without it a truncated record could pass the checks below, since zeros are finite and might
    // be in range.
    if (file.failed()) return nullptr;
    if (!coordinate_in_range(reference->origin) || !coordinate_in_range(reference->repetition.spacing)) {
        error.error("Invalid qlf file: reference placement out of the database range.");
        return nullptr;
    }
    // Any 8 bytes decode as a double, including the patterns for NaN and infinity, so both values
    // are tested before the reference is handed out.
    if (!std::isfinite(reference->rotation) || !std::isfinite(reference->scaling)) {
        error.error("Invalid qlf file: reference rotation or scaling is not finite.");
        return nullptr;
    }
    // A record that carries kwargs is refused when no prototype is installed, so the reference
    // never loads with them silently dropped.
    if (flags & 32) {
        const auto& prototype = global_config.update_kwargs_prototype;
        if (!prototype) {
            error.error("Reference update dictionaries are not available.");
            return nullptr;
        }
        reference->update_kwargs = prototype->read_qlf(file, error);
        if (!reference->update_kwargs) return nullptr;
    }
    return reference;
}

// Both objects are constructed during static initialisation, which registers the native and JSON
// codecs for ReferenceType without an explicit call.
QlfBodyRegistration qlf_registration(ReferenceType, write_reference_body, read_reference_body);
JsonCodecRegistration json_registration(ReferenceType, reference_to_json, reference_from_json);

}  // namespace

// The reference must not be null. Kwargs are serialized first, so if they fail the function
// returns before the component is added to the store. Unlike the native body, every field is
// written even at its default, because reference_from_json looks up each key.
nlohmann::json reference_to_json(Store& store, const std::shared_ptr<Reference>& reference, ErrorHandler& error) {
    // Stays JSON null when there are no kwargs, and is written that way under its key.
    json updates;
    if (reference->update_kwargs && !reference->update_kwargs->to_json(updates, store, error)) {
        error.error("Error serializing reference update kwargs.");
        return json();
    }
    // The component goes into the store and the body keeps only the returned identifier, or an
    // empty string when there is no component.
    std::string component = reference->component ? component_store_add(store, reference->component, false, error)
                                                 : std::string();
    json body = json_object_header(*reference);
    body["component"] = component;
    body["origin"] = json::array({reference->origin.x, reference->origin.y});
    body["rotation"] = reference->rotation;
    body["scaling"] = reference->scaling;
    body["x_reflection"] = reference->x_reflection ? 1 : 0;
    body["columns"] = reference->repetition.columns;
    body["rows"] = reference->repetition.rows;
    body["spacing"] = json::array({reference->repetition.spacing.x, reference->repetition.spacing.y});
    body["update_kwargs"] = updates;
    return body;
}

// Scalars are read and tested before the component is loaded, so a non-finite rotation or scaling
// is refused without that work. The Reference itself is built only once its component is
// available.
std::shared_ptr<Reference> reference_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, ReferenceType, error)) return nullptr;
    IntVector spacing = json_point(value.at("spacing"));
    std::uint32_t rows = json_get_uint32(value.at("rows"));
    std::uint32_t columns = json_get_uint32(value.at("columns"));
    bool x_reflection = json_get_bool(value.at("x_reflection"));
    double scaling = json_get_double(value.at("scaling"));
    double rotation = json_get_double(value.at("rotation"));
    if (!std::isfinite(rotation) || !std::isfinite(scaling)) {
        error.error("Invalid stored data: reference rotation or scaling is not finite.");
        return nullptr;
    }
    IntVector origin = json_point(value.at("origin"));
    std::string id = value.at("component").get<std::string>();
    auto component = component_store_load(store, id, true, "Component", error);
    if (!component) {
        // A component still being loaded (its references lead back to it) comes back empty
        // without a message of its own.
        if (!error.failed()) error.error("Invalid stored data: component '" + id + "' places itself through references.");
        return nullptr;
    }
    auto reference = std::make_shared<Reference>(std::move(component));
    reference->origin = origin;
    reference->rotation = rotation;
    reference->scaling = scaling;
    reference->x_reflection = x_reflection;
    reference->repetition.columns = columns;
    reference->repetition.rows = rows;
    reference->repetition.spacing = spacing;
    // Null is what reference_to_json writes for a reference without kwargs, so it is skipped here
    // and is not an error.
    const json& updates = value.at("update_kwargs");
    if (!updates.is_null()) {
        const auto& prototype = global_config.update_kwargs_prototype;
        if (prototype) reference->update_kwargs = prototype->from_json(updates, store, error);
        // Catches both a missing prototype and a failed parse, as either leaves the pointer empty.
        if (!reference->update_kwargs) {
            error.error("Error parsing reference's update kwargs.");
            return nullptr;
        }
    }
    // Properties are attached last, to the finished reference; if they cannot be read, the
    // reference is discarded.
    if (!json_read_properties(store, value, *reference, error)) return nullptr;
    return reference;
}

}  // namespace zolt
