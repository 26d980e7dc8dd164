/*
 * Converts extrusion specifications to and from JSON and native-file bodies. The JSON form is
 * looked up by member name, while the native fields carry no names, so its reader must take them
 * in exactly the order the writer put them, with a flag byte saying which optional ones are
 * present. Both readers fill a new object and return null on a failed step; the JSON reader also
 * throws when a required member is missing. The registration objects at the end are built at
 * program start and tie the functions to the type code.
 */
#include "store/extrusion_spec_forms.h"

#include <cmath>

#include "store/mask_spec_forms.h"
#include "store/medium_forms.h"
#include "store/qlf_stream.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

nlohmann::json extrusion_spec_to_json(Store& store, const std::shared_ptr<ExtrusionSpec>& spec, ErrorHandler& error) {
    nlohmann::json value = json_object_header(*spec);
    value["limits"] = {spec->limits[0], spec->limits[1]};
    value["sidewall_angle"] = spec->sidewall_angle;
    value["reference"] = spec->reference;
    value["media"] = media_to_json(spec->media, store, error);
    // A specification without a mask is written with a default one, because the reader refuses a
    // null mask. The source object stays unchanged, but a round trip turns its null mask into a
    // default MaskSpec.
    auto mask = spec->mask_spec ? spec->mask_spec : std::make_shared<MaskSpec>();
    value["mask_spec"] = mask_spec_to_json(store, mask, error);
    return value;
}

std::shared_ptr<ExtrusionSpec> extrusion_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, ExtrusionSpecType, error)) return nullptr;
    auto spec = std::make_shared<ExtrusionSpec>();
    const nlohmann::json& limits = value.at("limits");
    spec->limits[0] = spec_json::signed64(limits.at(0));
    spec->limits[1] = spec_json::signed64(limits.at(1));
    // JSON text has no NaN, so a NaN angle ends up as null there and null has to be accepted here.
    spec->sidewall_angle = spec_json::real_or_nan(value.at("sidewall_angle"));
    spec->reference = spec_json::signed64(value.at("reference"));
    const nlohmann::json& media = value.at("media");
    // Both members are required, even when null.
    media.at("optical");
    media.at("electrical");
    if (!media_from_json(spec->media, store, media, error)) return nullptr;
    if (error.failed()) return nullptr;
    spec->mask_spec = mask_spec_from_json(store, value.at("mask_spec"), error);
    if (!spec->mask_spec) return nullptr;
    if (!json_read_properties(store, value, *spec, error)) return nullptr;
    return spec;
}

bool write_extrusion_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<ExtrusionSpec>& spec,
                              ErrorHandler& error) {
    file.write_object_header(out, *spec, 0, error);
    ExtrusionReference code = spec->reference_code();
    // Only a zero angle is left out. Negative zero compares equal to 0.0, so it is left out too
    // and comes back as plain 0.0.
    bool angled = spec->sidewall_angle != 0.0 || std::isnan(spec->sidewall_angle);
    // The low two bits hold the reference code and bit 2 tells whether an angle follows. Code 1
    // with an angle gives 1 | 4 = 5, which the reader splits into 5 & 4 (angle present) and 5 & 3
    // = 1. A code above 3 would run into the angle bit.
    write_qlf_byte(out, static_cast<std::uint8_t>(code | (angled ? 4 : 0)));
    if (!write_media_qlf(spec->media, file, out, error)) return false;
    write_qlf_signed_varint(out, spec->limits[0]);
    write_qlf_signed_varint(out, spec->limits[1]);
    if (angled) write_qlf_double(out, spec->sidewall_angle);
    // The number is stored for ReferenceCoordinate alone; for the other codes the reader gets it
    // from named_reference.
    if (code == ReferenceCoordinate) write_qlf_signed_varint(out, spec->reference);
    auto mask = spec->mask_spec ? spec->mask_spec : std::make_shared<MaskSpec>();
    write_qlf_varint(out, file.write_object(mask, false, error));
    return true;
}

std::shared_ptr<ExtrusionSpec> read_extrusion_spec_qlf(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ExtrusionSpecType, 0, properties, error)) return nullptr;
    auto spec = std::make_shared<ExtrusionSpec>();
    std::uint8_t flags = qlf_read_byte(file);
    if (!read_media_qlf(spec->media, file, error)) return nullptr;
    spec->limits[0] = qlf_read_signed_varint(file);
    spec->limits[1] = qlf_read_signed_varint(file);
    spec->sidewall_angle = (flags & 4) ? qlf_read_double(file) : 0.0;
    auto code = static_cast<ExtrusionReference>(flags & 3);
    spec->reference = code == ReferenceCoordinate ? qlf_read_signed_varint(file) : spec->named_reference(code);
    std::uint64_t location = qlf_read_varint(file);
    // Checked before the location is used, so that a number from a truncated body is never
    // followed to an object.
    if (file.failed()) return nullptr;
    spec->mask_spec = file.read_object<MaskSpec>(location, true, "MaskSpec", error);
    if (!spec->mask_spec) return nullptr;
    spec->properties = std::move(properties);
    return spec;
}

namespace {

bool extrusion_spec_body_writer(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                                ErrorHandler& error) {
    // The cast is unchecked and relies on this writer being called for objects of the registered
    // type code only.
    return write_extrusion_spec_qlf(out, file, std::static_pointer_cast<ExtrusionSpec>(object), error);
}
std::shared_ptr<BaseType> extrusion_spec_body_reader(QlfStream& file, ErrorHandler& error) {
    return read_extrusion_spec_qlf(file, error);
}

QlfBodyRegistration extrusion_spec_body(ExtrusionSpecType, extrusion_spec_body_writer, extrusion_spec_body_reader);
JsonCodecRegistration extrusion_spec_codec(ExtrusionSpecType, extrusion_spec_to_json, extrusion_spec_from_json);

}  // namespace

}  // namespace zolt
