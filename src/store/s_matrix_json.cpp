// JSON objects of S matrices and terminal matrices.
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "store/port_forms.h"
#include "store/s_matrix_forms.h"
#include "store/store.h"
#include "store/terminal_forms.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Each element becomes a pair of its key and its values, a complex value being [real, imaginary].
// An element ('a', 'b') holding 1+2i and 3+0i gives [["a","b"],[[1.0,2.0],[3.0,0.0]]].
json elements_to_json(const std::map<std::pair<std::string, std::string>, ComplexVector>& elements) {
    json out = json::array();
    for (const auto& [key, values] : elements) {
        json list;
        // Without values `list` keeps its default, null, which the reader takes as an element with
        // nothing to append.
        if (!values.empty()) {
            list = json::array();
            for (const auto& v : values) list.push_back(json::array({v.real(), v.imag()}));
        }
        out.push_back(json::array({json::array({key.first, key.second}), std::move(list)}));
    }
    return out;
}

// Appends in order, as the form allows; a list that ends up with another length than the
// frequencies breaks what every operation relies on and is refused.
bool elements_from_json(const json& list, std::size_t frequencies,
                        std::map<std::pair<std::string, std::string>, ComplexVector>& elements, const char* kind,
                        ErrorHandler& error) {
    for (const json& item : list) {
        const json& key = item.at(0);
        // The subscript creates the entry on first sight and finds it again for a repeated key.
        // With two frequencies, two items for the same key holding one value each therefore join
        // into one valid element.
        ComplexVector& values = elements[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}];
        const json& pairs = item.at(1);
        // The entry already exists here, so a null list leaves an empty element, which passes the
        // length check below only when there are no frequencies.
        if (pairs.is_null()) continue;
        for (const json& pair : pairs) values.emplace_back(json_get_double(pair.at(0)), json_get_double(pair.at(1)));
    }
    // Lengths are compared only after the whole list is read, because a later item may still
    // extend an earlier element. With three frequencies, an element left with two values is
    // refused.
    for (const auto& [key, values] : elements)
        if (values.size() != frequencies) {
            error.error(std::string(kind) + " element ('" + key.first + "', '" + key.second +
                        "') does not hold one value per frequency.");
            return false;
        }
    return true;
}

// These static objects tie each type code to its writer and reader. `store_add_object` and
// `store_load_object` find them by code alone and report an error for a code that has none.
JsonCodecRegistration s_matrix_codec(SMatrixType, s_matrix_to_json, s_matrix_from_json);
JsonCodecRegistration y_matrix_codec(YMatrixType, y_matrix_to_json, y_matrix_from_json);
JsonCodecRegistration z_matrix_codec(ZMatrixType, z_matrix_to_json, z_matrix_from_json);
JsonCodecRegistration mna_matrix_codec(MNAMatrixType, mna_matrix_to_json, mna_matrix_from_json);

}  // namespace

// Both kinds of port share one "ports" list, the plain ones first. Nothing in an entry says which
// map it came from; the reader decides by the type code inside the port object.
json s_matrix_to_json(Store& store, const std::shared_ptr<SMatrix>& s, ErrorHandler& error) {
    json ports = json::array();
    for (const auto& [name, port] : s->ports)
        ports.push_back(json::array({name, port ? port_to_json(store, port, error) : json()}));
    for (const auto& [name, port] : s->ports3d)
        ports.push_back(json::array({name, port ? port3d_to_json(store, port, error) : json()}));
    // Every inner list is a string followed by a value, which is what makes the JSON library build
    // an object here and not an array of pairs.
    return {{"type", SMatrixType},
            {"type_version", "0.0"},
            {"frequencies", s->frequencies},
            {"elements", elements_to_json(s->elements)},
            {"ports", std::move(ports)},
            {"properties", json_properties(*s)}};
}

std::shared_ptr<SMatrix> s_matrix_from_json(Store& store, const json& value, ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    // `store_load_object` picks the reader by the type the caller wants, not by the type stored
    // under the identifier, so an object of another type can arrive here and has to be refused.
    if (code != SMatrixType) {
        error.error(std::string("Expected type 'SMatrix', found '") + store_type_name(code) + "'.");
        return nullptr;
    }
    auto s = std::make_shared<SMatrix>();
    // The frequencies come first because their count is the length required of every element.
    for (const json& f : value.at("frequencies")) s->frequencies.push_back(json_get_double(f));
    if (!elements_from_json(value.at("elements"), s->frequencies.size(), s->elements, "S matrix", error))
        return nullptr;
    for (const json& item : value.at("ports")) {
        std::string name = item.at(0).get<std::string>();
        const json& port = item.at(1);
        if (port.is_null()) {
            // A null has no type code to look at, so the name is kept in `ports` with no object.
            s->ports[name] = nullptr;
        } else if (json_type_code(port.at("type")) == PortType) {
            s->ports[name] = port_from_json(store, port, error);
        } else {
            // Any code other than `PortType` takes this branch, so the different 3D port types go
            // through one reader. Assignment means that a name repeated within the same map keeps
            // its last port.
            s->ports3d[name] = port3d_from_json(store, port, error);
        }
    }
    // A null bag is accepted and leaves the properties as they are; a bag that cannot be read
    // discards the whole matrix.
    if (!json_read_properties(store, value, *s, error)) return nullptr;
    return s;
}

template <class Tag>
json terminal_matrix_to_json(Store& store, const std::shared_ptr<TerminalMatrix<Tag>>& m, ErrorHandler& error) {
    json terminals = json::array();
    for (const auto& [name, terminal] : m->terminals)
        terminals.push_back(json::array({name, terminal ? terminal_to_json(store, terminal, error) : json()}));
    // The code is taken from the object, while the reader compares it with `Tag::code`. The two
    // have to agree for a matrix to be read back.
    return {{"type", m->type_code},
            {"type_version", "0.0"},
            {"frequencies", m->frequencies},
            {"elements", elements_to_json(m->elements)},
            {"terminals", std::move(terminals)},
            {"properties", json_properties(*m)}};
}

template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> terminal_matrix_from_json(Store& store, const json& value, ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    // The tag supplies both the code to compare and the names used in messages, so one body serves
    // the three kinds.
    if (code != Tag::code) {
        error.error(std::string("Expected type '") + Tag::name + "', found '" + store_type_name(code) + "'.");
        return nullptr;
    }
    auto m = std::make_shared<TerminalMatrix<Tag>>();
    for (const json& f : value.at("frequencies")) m->frequencies.push_back(json_get_double(f));
    if (!elements_from_json(value.at("elements"), m->frequencies.size(), m->elements, Tag::short_name, error))
        return nullptr;
    for (const json& item : value.at("terminals")) {
        std::string name = item.at(0).get<std::string>();
        const json& terminal = item.at(1);
        m->terminals[name] = terminal.is_null() ? nullptr : terminal_from_json(store, terminal, error);
    }
    // Every name used in an element key must also be a terminal. `emplace` leaves existing entries
    // alone: with an element ('a', 'b') and only 'a' listed, 'b' is added without an object and
    // 'a' keeps its own.
    for (const auto& [key, values] : m->elements) {
        m->terminals.emplace(key.first, nullptr);
        m->terminals.emplace(key.second, nullptr);
    }
    if (!json_read_properties(store, value, *m, error)) return nullptr;
    return m;
}

// The template bodies are visible only in this unit, so the versions that the header's inline
// wrappers call must be generated here.
template json terminal_matrix_to_json(Store&, const std::shared_ptr<YMatrix>&, ErrorHandler&);
template json terminal_matrix_to_json(Store&, const std::shared_ptr<ZMatrix>&, ErrorHandler&);
template json terminal_matrix_to_json(Store&, const std::shared_ptr<MNAMatrix>&, ErrorHandler&);
template std::shared_ptr<YMatrix> terminal_matrix_from_json<YMatrixTag>(Store&, const json&, ErrorHandler&);
template std::shared_ptr<ZMatrix> terminal_matrix_from_json<ZMatrixTag>(Store&, const json&, ErrorHandler&);
template std::shared_ptr<MNAMatrix> terminal_matrix_from_json<MNAMatrixTag>(Store&, const json&, ErrorHandler&);

}  // namespace zolt
