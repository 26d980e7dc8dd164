// JSON object of the path: its own fields and, nested inline, every section with its width
// and offset profiles.
#include <cmath>

#include "core/geometry/transform.h"
#include "store/expression_forms.h"
#include "store/path_forms.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Written as [x, y] with the components left as doubles; pair_from_json reads the same order back.
json pair_json(const RealVector& v) { return json::array({v.x, v.y}); }

// An empty list gives [], not null, which matters because json_to_int_points throws on anything
// that is not an array.
json points_json(const std::vector<IntVector>& points) {
    json result = json::array();
    for (const IntVector& p : points) result.push_back(json::array({p.x, p.y}));
    return result;
}

// Tests the range on the 64-bit value before converting to long, whose width depends on the
// platform. Both limits are themselves accepted. A value outside throws, which ends the read of
// the whole path instead of skipping one section.
long coordinate_from_json(const json& value) {
    const std::int64_t v = json_get_int64(value);
    if (v < -max_database_coordinate || v > max_database_coordinate)
        throw StoreFormatError("Stored coordinate out of the database range.");
    return static_cast<long>(v);
}

// Throws for a missing key as well as for a wrong type. The result refers into `value`, so it must
// not outlive it.
const json& array_member(const json& value, const char* key) {
    const json& member = value.at(key);
    if (!member.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + member.type_name());
    return member;
}

// Fewer than two elements throw from at(); elements after the second are ignored.
RealVector pair_from_json(const json& value, const char* key) {
    const json& pair = array_member(value, key);
    return {json_get_double(pair.at(0)), json_get_double(pair.at(1))};
}

// Returns a reference into `value` without copying, so the callers' `variant` stays valid just as
// long as the JSON they were given.
const std::string& text_member(const json& value, const char* key) {
    const json& member = value.at(key);
    if (!member.is_string()) throw StoreFormatError(std::string("type must be string, but is ") + member.type_name());
    return member.get_ref<const std::string&>();
}

// Picks the profile class from "variant". Unknown names and unusable contents give null with a
// message, while missing keys and wrong shapes throw. `depth` is the number of slices already
// entered, 0 for the outermost profile.
std::shared_ptr<PathInterpolator> interpolator_from_json(const json& value, ErrorHandler& error, int depth) {
    const std::string& variant = text_member(value, "variant");
    // Cuts toward zero, so constants are whole database units: 2.9 becomes 2 and -2.9 becomes -2.
    // The native-file reader does the same.
    if (variant == "constant") return make_constant_interpolator(std::trunc(json_get_double(value.at("value"))));
    // Both variants store [start, end] in "values" and differ just in the class that is built.
    if (variant == "linear" || variant == "smooth") {
        const json& values = array_member(value, "values");
        const double to = json_get_double(values.at(1));
        const double from = json_get_double(values.at(0));
        if (variant == "linear") return std::make_shared<LinearPathInterpolator>(from, to);
        return std::make_shared<SmoothPathInterpolator>(from, to);
    }
    if (variant == "parametric") {
        const double offset = json_get_double(value.at("offset"));
        const double scaling = json_get_double(value.at("scaling"));
        Expression expression;
        Expression::parse_variables(value.at("expression"), expression);
        auto result = std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
        // The check runs on the expression held by the finished interpolator. One parameter with
        // the two expressions [value, gradient] passes; one parameter with a value alone is
        // refused, because the gradient is needed as well.
        if (result->expression.parameter_count != 1 || result->expression.expression_count() < 2) {
            error.error(
                "Parametric interpolators must have a single independent variable and must contain at least 2 "
                "expressions [..., value, gradient]");
            return nullptr;
        }
        return result;
    }
    if (variant == "slice") {
        // Bounds the recursion, and so the stack, for nested input. The outermost slice arrives
        // with depth 0, so 64 slices inside each other are read and the 65th is refused.
        if (depth >= max_profile_nesting) {
            error.error("Path profile slices nested too deeply.");
            return nullptr;
        }
        auto base = interpolator_from_json(value.at("base"), error, depth + 1);
        // The inner call has already recorded its message, so none is added here.
        if (!base) return nullptr;
        const json& limits = array_member(value, "limits");
        const double u1 = json_get_double(limits.at(1));
        const double u0 = json_get_double(limits.at(0));
        return std::make_shared<SlicePathInterpolator>(std::move(base), u0, u1);
    }
    error.error("Invalid interpolator type: " + variant);
    return nullptr;
}

// Builds one section, or gives null so that path_from_json leaves it out. The evaluation limits
// and both profiles are common to the variants and are read before the variant is examined, so a
// fault in them shows up even when the variant name is unknown.
std::shared_ptr<PathSection> section_from_json(const json& value, ErrorHandler& error) {
    const std::string& variant = text_member(value, "variant");
    const std::uint32_t min_evals = json_get_uint32(value.at("min_evals"));
    const std::uint32_t max_evals = json_get_uint32(value.at("max_evals"));
    auto width = path_interpolator_from_json(value.at("width"), error);
    auto offset = path_interpolator_from_json(value.at("offset"), error);
    // Tested after both profiles are parsed, so a section with two bad profiles gets a message for
    // each.
    if (!width || !offset) return nullptr;
    if (variant == "segment") {
        std::vector<IntVector> vertices;
        json_to_int_points(value.at("vertices"), vertices);
        clean_vertices(vertices);
        // The size is tested after clean_vertices has worked on the list, so what counts is the
        // number of vertices the section would really keep. Two are needed to make a segment.
        if (vertices.size() < 2) return nullptr;
        const double limit = json_get_double(value.at("bevel_join_limit"));
        const bool round = json_get_bool(value.at("round_joins"));
        return std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                    std::move(width), std::move(offset));
    }
    if (variant == "arc") {
        const RealVector radius = pair_from_json(value, "radius");
        const RealVector center = pair_from_json(value, "center");
        const RealVector delta = pair_from_json(value, "endpoint_delta");
        // The constructor takes the endpoint delta before radius and center. Keys are looked up by
        // name, so the order in the JSON does not matter, but the order of these arguments does.
        return std::make_shared<ArcPathSection>(delta, radius, center, json_get_double(value.at("initial_angle")),
                                                json_get_double(value.at("final_angle")),
                                                json_get_double(value.at("rotation")), min_evals, max_evals,
                                                std::move(width), std::move(offset));
    }
    if (variant == "euler") {
        // The section holds this radius as a whole number, so it is read like a coordinate and
        // must lie in the database range.
        const long radius = coordinate_from_json(value.at("radius_eff"));
        const RealVector origin = pair_from_json(value, "origin");
        const RealVector delta = pair_from_json(value, "endpoint_delta");
        // Of the section constructors used here, this one also takes the handler, so a section can
        // be returned while an error has been recorded during its construction.
        return std::make_shared<EulerPathSection>(delta, origin, radius, json_get_double(value.at("initial_angle")),
                                                  json_get_double(value.at("final_angle")),
                                                  json_get_double(value.at("euler_fraction")), min_evals, max_evals,
                                                  std::move(width), std::move(offset), error);
    }
    if (variant == "bezier") {
        std::vector<IntVector> controls;
        json_to_int_points(value.at("controls"), controls);
        clean_vertices(controls);
        // As for segments, the count is taken after cleaning; a curve needs at least three control
        // points here.
        if (controls.size() < 3) return nullptr;
        return std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                   std::move(offset));
    }
    if (variant == "parametric") {
        Expression expression;
        Expression::parse_variables(value.at("expression"), expression);
        const RealVector origin = pair_from_json(value, "origin");
        const double rotation = json_get_double(value.at("rotation"));
        const double scaling = json_get_double(value.at("scaling"));
        const bool reflection = json_get_bool(value.at("x_reflection"));
        auto section = std::make_shared<ParametricPathSection>(expression, reflection, min_evals, max_evals,
                                                               std::move(width), origin, rotation, scaling,
                                                               std::move(offset));
        // The section judges its own expression during construction and leaves the verdict in
        // `valid`, so the test has to come after the object is built. A rejected section is
        // released on return.
        if (!section->valid) {
            error.error(
                "Parametric paths must have a single independent variable and must contain at least 4 expressions "
                "[..., position_x, positon_y, gradient_x, gradient_y]");
            return nullptr;
        }
        return section;
    }
    error.error("Invalid section variant: " + variant);
    return nullptr;
}

// Adapts path_to_json to the signature the codec expects. The handler is unused because writing a
// path reports nothing through it.
json store_writer(Store& store, const std::shared_ptr<Path>& path, ErrorHandler&) { return path_to_json(store, path); }

JsonCodecRegistration path_codec(PathType, store_writer, path_from_json);

}  // namespace

// Points are collected in a local list and moved over at the end. If a later point is malformed or
// out of range, the exception leaves `points` as it was.
void json_to_int_points(const json& value, std::vector<IntVector>& points) {
    if (!value.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + value.type_name());
    std::vector<IntVector> read;
    read.reserve(value.size());
    for (const json& point : value) {
        if (!point.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + point.type_name());
        read.emplace_back(coordinate_from_json(point.at(0)), coordinate_from_json(point.at(1)));
    }
    points = std::move(read);
}

// `kind` decides the static cast, so it must agree with the object's real class. The key names and
// the order inside the arrays are what interpolator_from_json looks for.
json path_interpolator_to_json(const PathInterpolator& interpolator) {
    switch (interpolator.kind) {
        case ConstantInterpolatorKind:
            return {{"variant", "constant"}, {"value", static_cast<const ConstantPathInterpolator&>(interpolator).value}};
        // Linear and smooth profiles share a base class holding both end values, so one cast
        // serves the two kinds and just the variant name differs.
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            const auto& two = static_cast<const TwoValuePathInterpolator&>(interpolator);
            return {{"variant", interpolator.kind == LinearInterpolatorKind ? "linear" : "smooth"},
                    {"values", json::array({two.from, two.to})}};
        }
        case ParametricInterpolatorKind: {
            const auto& p = static_cast<const ParametricPathInterpolator&>(interpolator);
            return {{"variant", "parametric"},
                    {"expression", expression_json_body(p.expression)},
                    {"scaling", p.scaling},
                    {"offset", p.offset}};
        }
        case SliceInterpolatorKind: {
            const auto& s = static_cast<const SlicePathInterpolator&>(interpolator);
            // The sliced profile is written inside "base" by the same function. A slice from 0.25
            // to 0.75 of a constant gives limits [0.25, 0.75] around a "constant" object.
            return {{"variant", "slice"}, {"base", path_interpolator_to_json(*s.base)}, {"limits", json::array({s.u0, s.u1})}};
        }
        default:
            return nullptr;
    }
}

// Starts the slice count at 0 for each profile, so width and offset each have the full nesting
// allowance.
std::shared_ptr<PathInterpolator> path_interpolator_from_json(const json& value, ErrorHandler& error) {
    return interpolator_from_json(value, error, 0);
}

// The switch writes the fields of one variant, and the fields common to all variants follow it. As
// with profiles, `kind` must match the real class.
json path_section_to_json(const PathSection& section) {
    json result = json::object();
    switch (section.kind) {
        case SegmentSectionKind: {
            const auto& s = static_cast<const SegmentPathSection&>(section);
            result["variant"] = "segment";
            result["vertices"] = points_json(s.vertices);
            result["bevel_join_limit"] = s.bevel_join_limit;
            // Flags are stored as the numbers 1 and 0, not as JSON booleans.
            result["round_joins"] = s.round_joins ? 1 : 0;
            break;
        }
        case ArcSectionKind: {
            const auto& s = static_cast<const ArcPathSection&>(section);
            result["variant"] = "arc";
            result["radius"] = pair_json(s.radius);
            result["center"] = pair_json(s.center);
            result["endpoint_delta"] = pair_json(s.endpoint_delta);
            result["initial_angle"] = s.initial_angle;
            result["final_angle"] = s.final_angle;
            result["rotation"] = s.rotation;
            break;
        }
        case EulerSectionKind: {
            const auto& s = static_cast<const EulerPathSection&>(section);
            result["variant"] = "euler";
            result["radius_eff"] = s.radius_eff;
            result["origin"] = pair_json(s.origin);
            result["endpoint_delta"] = pair_json(s.endpoint_delta);
            result["initial_angle"] = s.initial_angle;
            result["final_angle"] = s.final_angle;
            result["euler_fraction"] = s.euler_fraction;
            break;
        }
        case BezierSectionKind:
            result["variant"] = "bezier";
            result["controls"] = points_json(static_cast<const BezierPathSection&>(section).controls);
            break;
        case ParametricSectionKind: {
            const auto& s = static_cast<const ParametricPathSection&>(section);
            result["variant"] = "parametric";
            result["expression"] = expression_json_body(s.expression);
            result["origin"] = pair_json(s.origin);
            result["rotation"] = s.rotation;
            result["scaling"] = s.scaling;
            result["x_reflection"] = s.x_reflection ? 1 : 0;
            break;
        }
        // An unknown kind returns JSON null at once, dropping the empty object and skipping the
        // common fields.
        default:
            return nullptr;
    }
    result["min_evals"] = section.min_evals;
    result["max_evals"] = section.max_evals;
    result["width"] = path_interpolator_to_json(*section.width);
    result["offset"] = path_interpolator_to_json(*section.offset);
    return result;
}

// Needs a non-null path. The section list is built first and moved into the result at the end,
// which avoids copying a large array. Sections keep their order, which the reader relies on to
// rebuild the path.
json path_to_json(Store&, const std::shared_ptr<Path>& path) {
    json sections = json::array();
    for (const auto& section : path->path_sections) sections.push_back(path_section_to_json(*section));
    json result = json_object_header(*path);
    result["scale_profile"] = path->scale_profile ? 1 : 0;
    // Element 0 and element 1 keep their places in the array here and in the cap extensions.
    result["round_caps"] = json::array({path->round_caps[0] ? 1 : 0, path->round_caps[1] ? 1 : 0});
    result["cap_extensions"] = json::array({path->cap_extensions[0], path->cap_extensions[1]});
    result["end_position"] = json::array({path->end_position.x, path->end_position.y});
    result["end_width"] = path->end_width;
    result["end_offset"] = path->end_offset;
    result["path_sections"] = std::move(sections);
    return result;
}

// A non-null result can come with errors in the handler, because bad sections are left out and the
// rest is kept. Callers that need a complete path must look at the handler too.
std::shared_ptr<Path> path_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!json_check_type(value, PathType, error)) return nullptr;
    auto path = std::make_shared<Path>();
    path->scale_profile = json_get_bool(value.at("scale_profile"));
    const json& round = array_member(value, "round_caps");
    path->round_caps = {json_get_bool(round.at(0)), json_get_bool(round.at(1))};
    const json& caps = array_member(value, "cap_extensions");
    path->cap_extensions = {json_get_double(caps.at(0)), json_get_double(caps.at(1))};
    const json& end = array_member(value, "end_position");
    // The end position, width and offset are taken as stored and are not recomputed from the
    // sections, so they stay unchanged even if a section is skipped.
    path->end_position = {coordinate_from_json(end.at(0)), coordinate_from_json(end.at(1))};
    path->end_width = coordinate_from_json(value.at("end_width"));
    path->end_offset = coordinate_from_json(value.at("end_offset"));
    const json& sections = value.at("path_sections");
    // Null stands for a path without sections; a missing key still throws.
    if (!sections.is_null()) {
        if (!sections.is_array() && !sections.is_object())
            throw StoreFormatError(std::string("type must be array, but is ") + sections.type_name());
        // When the sections come as an object, its values are visited in key order, which is
        // alphabetical: "10" comes before "2".
        for (const json& entry : sections) {
            auto section = section_from_json(entry, error);
            if (section) path->path_sections.push_back(std::move(section));
        }
    }
    json_read_properties(store, value, *path, error);
    return path;
}

}  // namespace zolt
