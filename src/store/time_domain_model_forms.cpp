// Stored forms of time-domain models (type code 29, body version 0): the matrix, the time
// step, the state blocks of the active keys and the delay lines read oldest first. Everything
// else is rebuilt from the matrix by the constructor from stored parts.
#include "core/circuit/time_domain_model.h"
#include "store/pole_residue_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/time_forms.h"

namespace zolt {

namespace {

// Saves and restores time-domain models in a native-file body and in JSON. Both forms hold the
// same parts, and both readers collect them in maps first and hand them to one constructor, which
// records problems on the error handler. The native body refers to the matrix by location, while
// JSON embeds it. Properties are attached after the model has been built. The native body has no
// field names, so its sections must be read in the order in which they were written.
void write_values(std::string& out, const ComplexVector& values) {
    write_qlf_varint(out, values.size());
    for (const auto& v : values) {
        write_qlf_double(out, v.real());
        write_qlf_double(out, v.imag());
    }
}

bool read_values(QlfStream& file, ComplexVector& values) {
    std::uint64_t n = qlf_read_varint(file);
    // A complex value is two doubles of 8 bytes, so n values need 16 * n bytes. The test precedes
    // resize, so a corrupt count cannot trigger a huge allocation.
    if (!file.check_count(n, 16)) return false;
    values.resize(static_cast<std::size_t>(n));
    for (auto& v : values) {
        // The real part is read in a statement of its own because it comes first in the stream.
        double re = qlf_read_double(file);
        v = {re, qlf_read_double(file)};
    }
    return !file.failed();
}

bool write_time_domain_model_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                                  ErrorHandler& error) {
    auto model = std::static_pointer_cast<TimeDomainModel>(object);
    file.write_object_header(out, object, 0, error);
    write_qlf_varint(out, file.write_object(model->pole_residue_matrix, false, error));
    write_qlf_double(out, model->time_step);
    auto state = model->state_by_key();
    // The count goes first because the entries have no end mark. It is taken from the same local
    // map that the loop walks, so the two agree.
    write_qlf_varint(out, state.size());
    for (const auto& [key, values] : state) {
        write_qlf_string(out, key);
        write_values(out, values);
    }
    auto lines = model->delay_lines_by_element();
    write_qlf_varint(out, lines.size());
    for (const auto& [key, values] : lines) {
        write_qlf_string(out, key.first);
        write_qlf_string(out, key.second);
        write_values(out, values);
    }
    return true;
}

std::shared_ptr<BaseType> read_time_domain_model_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(TimeDomainModelType, 0, properties, error)) return nullptr;
    auto matrix = file.read_object<PoleResidueMatrix>(qlf_read_varint(file), true, "PoleResidueMatrix", error);
    if (!matrix) return nullptr;
    double time_step = qlf_read_double(file);
    TimeDomainModel::StateMap state;
    std::uint64_t count = qlf_read_varint(file);
    // The least an entry can take is one byte for the key's length and one for the number of
    // values.
    if (!file.check_count(count, 2)) return nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key = qlf_read_string(file);
        ComplexVector values;
        if (!read_values(file, values)) return nullptr;
        // If a key is repeated, the last entry wins.
        state[key] = std::move(values);
    }
    TimeDomainModel::LineMap lines;
    count = qlf_read_varint(file);
    // Three bytes at least: the lengths of the two names and the number of values.
    if (!file.check_count(count, 3)) return nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string input = qlf_read_string(file);
        std::string output = qlf_read_string(file);
        ComplexVector values;
        if (!read_values(file, values)) return nullptr;
        lines[{input, output}] = std::move(values);
    }
    // Catches reads not tested on their own, such as the time step, before the model is built from
    // them.
    if (file.failed()) return nullptr;
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), state, lines, time_step, error);
    // make_shared does not return null, so the handler is the sign that the parts were rejected.
    // An error recorded on it earlier also discards the model.
    if (error.failed()) return nullptr;
    model->properties = std::move(properties);
    return model;
}

QlfBodyRegistration qlf_registration(TimeDomainModelType, write_time_domain_model_body, read_time_domain_model_body);

nlohmann::json values_to_json(const ComplexVector& values) {
    nlohmann::json array = nlohmann::json::array();
    // Each value becomes a pair: 1 + 2i is stored as [1.0, 2.0].
    for (const auto& v : values) array.push_back({v.real(), v.imag()});
    return array;
}

void values_from_json(const nlohmann::json& array, ComplexVector& values) {
    // Appends to the vector without clearing it, and throws if an element has fewer than two
    // parts.
    for (const auto& v : array) values.emplace_back(json_get_double(v.at(0)), json_get_double(v.at(1)));
}

}  // namespace

nlohmann::json time_domain_model_to_json(Store& store, const std::shared_ptr<TimeDomainModel>& model,
                                         ErrorHandler& error) {
    nlohmann::json out = json_object_header(*model);
    out["type"] = static_cast<unsigned>(TimeDomainModelType);
    out["pole_residue_matrix"] = pole_residue_to_json(store, model->pole_residue_matrix, error);
    nlohmann::json state = nlohmann::json::array();
    for (const auto& [key, values] : model->state_by_key()) state.push_back({key, values_to_json(values)});
    nlohmann::json lines = nlohmann::json::array();
    // An entry looks like [["in", "out"], [[re, im], ...]]. The value list does not begin with a
    // string, so the JSON library keeps the outer pair as an array and does not turn it into an
    // object.
    for (const auto& [key, values] : model->delay_lines_by_element())
        lines.push_back({{key.first, key.second}, values_to_json(values)});
    out["state"] = std::move(state);
    // The delay lines are stored under the key "output", and the reader looks them up by the same
    // name.
    out["output"] = std::move(lines);
    out["time_step"] = model->time_step;
    return out;
}

std::shared_ptr<TimeDomainModel> time_domain_model_from_json(Store& store, const nlohmann::json& value,
                                                             ErrorHandler& error) {
    if (!json_check_type(value, TimeDomainModelType, error)) return {};
    auto matrix = pole_residue_from_json(store, value.at("pole_residue_matrix"), error);
    if (!matrix) return {};
    TimeDomainModel::StateMap state;
    // Indexing the map creates an empty vector for a new key, which is then filled in place.
    for (const auto& entry : value.at("state"))
        values_from_json(entry.at(1), state[entry.at(0).get<std::string>()]);
    TimeDomainModel::LineMap lines;
    for (const auto& entry : value.at("output")) {
        const auto& key = entry.at(0);
        values_from_json(entry.at(1), lines[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}]);
    }
    double time_step = json_get_double(value.at("time_step"));
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), state, lines, time_step, error);
    // Checked before the properties are read, so a model whose parts were rejected goes no
    // further.
    if (error.failed()) return {};
    if (!json_read_properties(store, value, *model, error)) return {};
    return model;
}

namespace {
JsonCodecRegistration json_registration(TimeDomainModelType, time_domain_model_to_json, time_domain_model_from_json);
}

}  // namespace zolt
