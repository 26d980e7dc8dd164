// JSON object of pole-residue matrices.
#include "store/pole_residue_forms.h"
#include "store/port_forms.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// A complex value is stored as [real, imaginary], so 1+2i becomes [1.0, 2.0]. complex_from_json
// reads the same two positions.
json complex_to_json(Complex v) { return json::array({v.real(), v.imag()}); }

Complex complex_from_json(const json& value) {
    return Complex(json_get_double(value.at(0)), json_get_double(value.at(1)));
}

// JSON object keys must be strings and a matrix key is a pair of them, so the keyed maps are
// stored as arrays of [key, value] entries, with the key itself a two-string array.
json key_to_json(const ElementKey& key) { return json::array({key.first, key.second}); }

ElementKey key_from_json(const json& value) {
    return ElementKey(value.at(0).get<std::string>(), value.at(1).get<std::string>());
}

// The constructor runs during static initialization and ties the type code to the two functions.
// Nothing refers to this object by name.
JsonCodecRegistration pole_residue_codec(PoleResidueMatrixType, pole_residue_to_json, pole_residue_from_json);

}  // namespace

// The matrix must not be null, as it is dereferenced at once. Faults met while storing ports go to
// the error handler, and the object is still returned.
json pole_residue_to_json(Store& store, const std::shared_ptr<PoleResidueMatrix>& matrix, ErrorHandler& error) {
    const PoleResidueMatrix& m = *matrix;
    json result = json_object_header(m);
    json poles = json::array();
    for (Complex p : m.poles) poles.push_back(complex_to_json(p));
    result["poles"] = std::move(poles);
    json residues = json::array();
    // The entry for key ("a", "b") with values 1+2i and 3 is [["a", "b"], [[1.0, 2.0], [3.0,
    // 0.0]]].
    for (const auto& [key, row] : m.residues) {
        json values = json::array();
        for (Complex r : row) values.push_back(complex_to_json(r));
        residues.push_back(json::array({key_to_json(key), std::move(values)}));
    }
    result["residues"] = std::move(residues);
    json delays = json::array();
    for (const auto& [key, delay] : m.delays) delays.push_back(json::array({key_to_json(key), delay}));
    result["delays"] = std::move(delays);
    json ports = json::array();
    // Planar and 3D ports share one array. The reader tells them apart by the "type" inside each
    // port object.
    for (const auto& [name, port] : m.ports)
        ports.push_back(json::array({name, port ? port_to_json(store, port, error) : json()}));
    for (const auto& [name, port] : m.ports_3d)
        ports.push_back(json::array({name, port ? port3d_to_json(store, port, error) : json()}));
    result["ports"] = std::move(ports);
    result["frequency_scaling"] = m.frequency_scaling;
    return result;
}

std::shared_ptr<PoleResidueMatrix> pole_residue_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!json_check_type(value, PoleResidueMatrixType, error)) return nullptr;
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->frequency_scaling = json_get_double(value.at("frequency_scaling"));
    // The poles are read after the residues, so row lengths can be judged only once both are in.
    for (const json& element : value.at("residues")) {
        // The row is taken by reference and appended to, so a key that occurs twice joins its
        // values in one row. With 2 poles, two full rows of 3 make 6 values and fail the length
        // check below.
        ComplexVector& row = matrix->residues[key_from_json(element.at(0))];
        for (const json& v : element.at(1)) row.push_back(complex_from_json(v));
    }
    for (const json& v : value.at("poles")) matrix->poles.push_back(complex_from_json(v));
    for (const json& element : value.at("delays"))
        matrix->delays[key_from_json(element.at(0))] = json_get_double(element.at(1));
    for (const json& element : value.at("ports")) {
        const std::string name = element.at(0).get<std::string>();
        const json& port = element.at(1);
        // A null entry has no "type" to look up, so it must be tested before the type code is
        // read.
        if (port.is_null()) {
            matrix->ports[name] = nullptr;
        } else if (json_type_code(port.at("type")) == PortType) {
            matrix->ports[name] = port_from_json(store, port, error);
        } else {
            // port3d_from_json separates fiber from Gaussian ports itself and records an error for
            // other codes.
            matrix->ports_3d[name] = port3d_from_json(store, port, error);
        }
    }
    json_read_properties(store, value, *matrix, error);
    // Evaluation, the passivity test and time stepping read one value per pole plus the
    // constant from every row: a document with other rows is refused here.
    const std::size_t expected = matrix->poles.size() + 1;
    for (const auto& [key, row] : matrix->residues) {
        // With no poles a row must still hold one value, the constant.
        if (row.size() != expected) {
            error.error("Invalid pole-residue matrix: residues['" + key.first + "', '" + key.second + "'] has " +
                        std::to_string(row.size()) + " values, but " + std::to_string(expected) + " expected.");
            return nullptr;
        }
    }
    return matrix;
}

std::string pole_residue_matrix_store_add(Store& store, const std::shared_ptr<PoleResidueMatrix>& matrix, bool top,
                                          ErrorHandler& error) {
    return store_add(store, matrix, top, error);
}

std::shared_ptr<PoleResidueMatrix> pole_residue_matrix_store_load(Store& store, const std::string& id, bool required,
                                                                  const char* name, ErrorHandler& error) {
    return store_load<PoleResidueMatrix>(store, PoleResidueMatrixType, id, required, name, error);
}

}  // namespace zolt
