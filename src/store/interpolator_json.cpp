// JSON object of the interpolator.
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "store/interpolator_forms.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

namespace {

// Number of entries of a value as the readers count them: arrays and objects by size, null
// as none, any other value as one.
std::size_t entry_count(const nlohmann::json& value) {
    if (value.is_array() || value.is_object()) return value.size();
    if (value.is_null()) return 0;
    return 1;
}

// The entries of a value as the readers count them: array elements, object member values
// in key order, or the value itself. Gathered once, so that walking an object is linear.
std::vector<const nlohmann::json*> entries_of(const nlohmann::json& value) {
    // The result points into the given value, so it may be used only while that document is alive
    // and unmodified.
    std::vector<const nlohmann::json*> result;
    if (value.is_array() || value.is_object()) {
        result.reserve(value.size());
        for (const auto& entry : value) result.push_back(&entry);
    } else if (!value.is_null()) {
        result.push_back(&value);
    }
    return result;
}

// N is the number of valid codes: 0 to N - 1 are tried in turn until the name matches. An unknown
// text or a value that is not a string is no error and gives code 0.
template <std::size_t N>
std::int32_t code_from_json(const nlohmann::json& value, std::string_view (*name)(std::int32_t)) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (std::int32_t code = 0; code < static_cast<std::int32_t>(N); ++code) {
            if (name(code) == text) return code;
        }
    }
    return 0;
}

// A code without a name is written as the name of code 0, so the JSON reader gets code 0 back.
// Such codes can occur, since the native-file reader takes the method, coords and extrapolation
// bytes without a range check.
std::string text_or_first(std::string_view (*name)(std::int32_t), std::int32_t code) {
    std::string_view text = name(code);
    return std::string(text.empty() ? name(0) : text);
}

nlohmann::json store_writer(Store& store, const std::shared_ptr<Interpolator>& interpolator, ErrorHandler& error) {
    return interpolator_to_json(store, interpolator, error);
}

JsonCodecRegistration interpolator_codec(InterpolatorType, store_writer, interpolator_from_json);

}  // namespace

InterpolationMethod interpolator_method_from_json(const nlohmann::json& value) {
    return static_cast<InterpolationMethod>(code_from_json<6>(value, interpolation_method_name));
}

nlohmann::json interpolator_to_json(Store&, const std::shared_ptr<Interpolator>& interpolator, ErrorHandler&) {
    const Interpolator& source = *interpolator;
    nlohmann::json result = json_object_header(source);
    result["coords"] = text_or_first(interpolation_coords_name, source.coords);
    result["extrapolation"] = text_or_first(extrapolation_mode_name, source.extrapolation);
    result["method"] = text_or_first(interpolation_method_name, source.method);
    result["parameter_names"] = source.parameter_names;
    result["scalar_value"] = source.scalar_value ? 1 : 0;
    nlohmann::json x = nlohmann::json::array();
    const std::int64_t dims = source.dims();
    // The matrix has one column per sample and one row per dimension, while the JSON has one array
    // per sample. Two dimensions and three samples give three arrays of two numbers, with x[i][j]
    // taken from x(j, i).
    for (std::int64_t i = 0; i < source.samples(); ++i) {
        nlohmann::json sample = nlohmann::json::array();
        for (std::int64_t j = 0; j < dims; ++j) sample.push_back(source.x(j, i));
        x.push_back(std::move(sample));
    }
    result["x"] = std::move(x);
    nlohmann::json y = nlohmann::json::array();
    for (const auto& variable : source.y) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& v : variable.values) {
            // The shape of the entries carries the real flag, which has no member of its own: a
            // real variable gives plain numbers, a complex one [real, imaginary] pairs.
            if (variable.real) values.push_back(v.real());
            else values.push_back(nlohmann::json::array({v.real(), v.imag()}));
        }
        y.push_back(std::move(values));
    }
    result["y"] = std::move(y);
    return result;
}

std::shared_ptr<Interpolator> interpolator_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, InterpolatorType, error)) return nullptr;
    auto result = std::make_shared<Interpolator>();
    result->scalar_value = json_get_bool(value.at("scalar_value"));
    result->method = interpolator_method_from_json(value.at("method"));
    result->coords = code_from_json<2>(value.at("coords"), interpolation_coords_name);
    result->extrapolation = code_from_json<2>(value.at("extrapolation"), extrapolation_mode_name);

    // A bare value counts as one entry at both levels. So [1, 2, 3] is three samples of one
    // dimension, 5 is one sample of one dimension, and null is no samples at all.
    const std::vector<const nlohmann::json*> x = entries_of(value.at("x"));
    const std::size_t samples = x.size();
    std::vector<std::vector<const nlohmann::json*>> coordinates(samples);
    std::size_t dims = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        coordinates[i] = entries_of(*x[i]);
        if (i == 0) {
            // The first sample sets the dimension for the rest. Without samples this loop does not
            // run, dims stays 0 and the matrix becomes 0 by 0 with no error.
            dims = coordinates[0].size();
            if (dims == 0) {
                error.error("Invalid 'Interpolator' dimension.");
                return nullptr;
            }
        } else if (coordinates[i].size() != dims) {
            error.error("All 'Interpolator' samples must have the same dimension.");
            return nullptr;
        }
    }
    result->x.resize(static_cast<Eigen::Index>(dims), static_cast<Eigen::Index>(samples));
    for (std::size_t i = 0; i < samples; ++i) {
        for (std::size_t j = 0; j < dims; ++j)
            result->x(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = spec_json::real_or_nan(*coordinates[i][j]);
    }

    const std::vector<const nlohmann::json*> y = entries_of(value.at("y"));
    const std::size_t variables = y.size();
    result->y.resize(variables);
    for (std::size_t k = 0; k < variables; ++k) {
        const nlohmann::json& entry = *y[k];
        if (entry_count(entry) != samples) {
            error.error("Size of 'Interpolator' values must match the number of samples.");
            return nullptr;
        }
        // With no samples a null, an empty array or an empty object passes the size check, and the
        // variable stays without values. The entry[0] below would have nothing to refer to.
        if (samples == 0) continue;
        // The size check counts a bare number as one entry and an object by its members, so either
        // can get this far. The indexing below needs a real array.
        if (!entry.is_array()) throw std::runtime_error(std::string("type must be array, but is ") + entry.type_name());
        auto& variable = result->y[k];
        // A null stands for a non-finite real (JSON text has no form for it).
        variable.real = entry[0].is_number() || entry[0].is_null();
        variable.values.reserve(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            const nlohmann::json& v = entry[i];
            // at throws for a value that is not an array or has fewer than two elements; elements
            // after the second are ignored.
            if (variable.real) variable.values.emplace_back(spec_json::real_or_nan(v), 0.0);
            else variable.values.emplace_back(spec_json::real_or_nan(v.at(0)), spec_json::real_or_nan(v.at(1)));
        }
    }

    const nlohmann::json& names = value.at("parameter_names");
    if (!names.is_array()) throw std::runtime_error(std::string("type must be array, but is ") + names.type_name());
    // Names are optional, but when given there must be one per dimension. With no samples dims is
    // 0, so only an empty list passes.
    if (!names.empty() && names.size() != dims) {
        error.error("parameter_names size must match the number of parameters in x.");
        return nullptr;
    }
    for (const auto& name : names) result->parameter_names.push_back(name.get<std::string>());

    // A bag that cannot be read leaves its error in the handler and the object without one.
    json_read_properties(store, value, *result, error);
    return result;
}

}  // namespace zolt
