// Stored forms of labels: the JSON object and the native-file body (type code 19).
#include <cmath>

#include "core/geometry/transform.h"
#include "core/hierarchy/label.h"
#include "store/hierarchy_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// The two arrays run in parallel: the name at index i belongs to the code at index i.
// label_from_json walks them with a fixed bound of 9, so a new anchor needs an entry at the same
// place in both and a larger bound there.
constexpr const char* anchor_names[] = {"NW", "N", "NE", "W", "O", "E", "SW", "S", "SE"};
constexpr std::int32_t anchor_codes[] = {AnchorNW, AnchorN, AnchorNE, AnchorW, AnchorO,
                                         AnchorE,  AnchorSW, AnchorS, AnchorSE};

// Appends header, flag byte, text, the optional fields and the anchor, in the order
// read_label_body takes them back. The body holds no field names, so a change of order or width
// here must be made there too.
bool write_label_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                      ErrorHandler& error) {
    const auto& label = static_cast<const Label&>(*object);
    file.write_object_header(out, object, 0, error);
    bool has_origin = label.origin.x != 0 || label.origin.y != 0;
    bool has_rotation = label.rotation != 0.0;
    bool has_scaling = label.scaling != 1.0;
    // Fields at their default are left out and the flags tell the reader so. Origin (0, 7),
    // rotation 0, scaling 2 and no reflection give 1 | 4 = 5; after the text come 0, 7 and the
    // scaling. The reflection is held by its bit alone.
    write_qlf_byte(out, static_cast<std::uint8_t>((has_origin ? 1 : 0) | (has_rotation ? 2 : 0) |
                                                  (has_scaling ? 4 : 0) | (label.x_reflection ? 8 : 0)));
    write_qlf_string(out, label.text);
    // One nonzero coordinate is enough to write both, as a single bit covers the pair.
    if (has_origin) {
        write_qlf_signed_varint(out, label.origin.x);
        write_qlf_signed_varint(out, label.origin.y);
    }
    if (has_rotation) write_qlf_double(out, label.rotation);
    if (has_scaling) write_qlf_double(out, label.scaling);
    write_qlf_byte(out, static_cast<std::uint8_t>(label.anchor));
    return true;
}

// Fields whose flag is clear keep what the Label constructor gave them. Those defaults must
// therefore match the values the writer leaves out: origin (0, 0), rotation 0 and scaling 1.
std::shared_ptr<BaseType> read_label_body(QlfStream& file, ErrorHandler& error) {
    auto label = std::make_shared<Label>();
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(LabelType, 0, properties, error)) return nullptr;
    label->properties = std::move(properties);
    std::uint8_t flags = qlf_read_byte(file);
    label->text = qlf_read_string(file);
    if (flags & 1) {
        label->origin.x = qlf_read_signed_varint(file);
        label->origin.y = qlf_read_signed_varint(file);
    }
    if (flags & 2) label->rotation = qlf_read_double(file);
    if (flags & 4) label->scaling = qlf_read_double(file);
    label->x_reflection = (flags & 8) != 0;
    label->anchor = qlf_read_byte(file);
    // The stream is tested once after the last read and before the values are judged, so a cut-off
    // body is not reported as a bad origin or rotation.
    if (file.failed()) return nullptr;
    if (!coordinate_in_range(label->origin)) {
        error.error("Invalid qlf file: label origin out of the database range.");
        return nullptr;
    }
    if (!std::isfinite(label->rotation) || !std::isfinite(label->scaling)) {
        error.error("Invalid qlf file: label rotation or scaling is not finite.");
        return nullptr;
    }
    return label;
}

// These objects are there for what their construction does: it ties LabelType to the functions
// above, which have no other caller in this unnamed namespace.
QlfBodyRegistration qlf_registration(LabelType, write_label_body, read_label_body);
JsonCodecRegistration json_registration(LabelType, label_to_json, label_from_json);

}  // namespace

// Both ends are inclusive and the range is symmetric, so a point that passes also passes with its
// signs turned.
bool coordinate_in_range(const IntVector& point) {
    return point.x >= -max_database_coordinate && point.x <= max_database_coordinate &&
           point.y >= -max_database_coordinate && point.y <= max_database_coordinate;
}

// Elements are fetched with `at`, which throws when one is absent or the value is no array;
// elements after the second are ignored.
IntVector json_point(const nlohmann::json& value) {
    IntVector point{static_cast<long>(json_get_int64(value.at(0))), static_cast<long>(json_get_int64(value.at(1)))};
    if (!coordinate_in_range(point)) throw StoreFormatError("Stored coordinate out of the database range.");
    return point;
}

// Every field is written, even at its default, because label_from_json fetches each with `at` and
// would throw on a missing key.
nlohmann::json label_to_json(Store&, const std::shared_ptr<Label>& label, ErrorHandler&) {
    json body = json_object_header(*label);
    body["text"] = label->text;
    body["origin"] = json::array({label->origin.x, label->origin.y});
    body["rotation"] = label->rotation;
    body["scaling"] = label->scaling;
    const char* name = anchor_name(label->anchor);
    // A code for which anchor_name gives an empty string is stored as "NW", the same anchor the
    // reader falls back to.
    body["anchor"] = name[0] ? name : "NW";
    body["x_reflection"] = label->x_reflection ? 1 : 0;
    return body;
}

// Failure takes two ways: a wrong type, a non-finite number or bad properties return null, while a
// missing key, a wrong shape or an origin out of range throws.
std::shared_ptr<Label> label_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, LabelType, error)) return nullptr;
    auto label = std::make_shared<Label>();
    label->text = value.at("text").get<std::string>();
    label->origin = json_point(value.at("origin"));
    label->rotation = json_get_double(value.at("rotation"));
    label->scaling = json_get_double(value.at("scaling"));
    if (!std::isfinite(label->rotation) || !std::isfinite(label->scaling)) {
        error.error("Invalid stored data: label rotation or scaling is not finite.");
        return nullptr;
    }
    const json& anchor = value.at("anchor");
    // Set before the search, so a name not in the table, or a value that is no string and so
    // equals none of them, ends as AnchorNW without an error.
    label->anchor = AnchorNW;
    for (std::size_t i = 0; i < 9; ++i) {
        if (anchor == anchor_names[i]) {
            label->anchor = anchor_codes[i];
            break;
        }
    }
    label->x_reflection = json_get_bool(value.at("x_reflection"));
    if (!json_read_properties(store, value, *label, error)) return nullptr;
    return label;
}

}  // namespace zolt
