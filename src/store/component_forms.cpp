// Stored forms of components: the JSON object (technology and placed components by
// identifier, everything else inline) and the native-file body (type code 26), which holds
// the component's own fields and the locations of everything it contains.
#include <cmath>
#include <unordered_map>

#include "core/base/config.h"
#include "core/base/replacing_file.h"
#include "core/hierarchy/model.h"
#include "core/hierarchy/component.h"
#include "core/parametric/parametric.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/hierarchy_forms.h"
#include "store/model_forms.h"
#include "store/port_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/terminal_forms.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Writing recurses through the placed components; files deeper than the readers' nesting
// limit could not be read back, so they are refused while being written.
thread_local unsigned write_depth = 0;

// Every return path of a write lowers the count again, including early error returns and
// exceptions, because the destructor does it. The counter is per thread, so writes running on
// different threads don't add to each other's depth.
struct WriteDepth {
    WriteDepth() { ++write_depth; }
    ~WriteDepth() { --write_depth; }
    // A component nests through its Reference objects, so one component level stands for two
    // levels of stored objects; hence half of the readers' limit. The test is strict: with a limit
    // of 64, the 32nd nested component is still written and the 33rd is refused.
    bool too_deep() const { return write_depth > qlf_max_nesting / 2; }
};

// Each child object is written through `file`, while `out` receives just its name and the number
// that write_object returns. read_named hands that number to read_object to get the child back, so
// the order (count, then name and location pairs) must match on both sides.
template <class T>
void write_named(std::string& out, QlfStream& file, const NameMap<T>& map, ErrorHandler& error) {
    write_qlf_varint(out, map.size());
    for (const auto& [name, object] : map) {
        write_qlf_string(out, name);
        write_qlf_varint(out, file.write_object(object, false, error));
    }
}

// Counterpart of read_layers: a layer count, then for each layer its two numbers, an element count
// and one location per element. A layer whose list is empty is still counted and written with an
// element count of 0.
template <class T>
void write_layers(std::string& out, QlfStream& file, const LayerMap<T>& map, ErrorHandler& error) {
    write_qlf_varint(out, map.size());
    for (const auto& [layer, list] : map) {
        qlf_write_varint32(out, layer.layer);
        qlf_write_varint32(out, layer.datatype);
        write_qlf_varint(out, list.size());
        for (const auto& object : list) write_qlf_varint(out, file.write_object(object, false, error));
    }
}

// The body has no field tags, so the order of the writes is the format. Any field added, removed
// or moved here needs the same change in read_component_body, or all values after it are misread.
bool write_component_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                          ErrorHandler& error) {
    WriteDepth depth;
    if (depth.too_deep()) {
        error.error("Component hierarchy nested too deeply to be stored.");
        return false;
    }
    // The cast is unchecked. It relies on this function being registered for ComponentType, so
    // that `object` really is a Component.
    auto component = std::static_pointer_cast<Component>(object);
    file.write_object_header(out, object, 0, error);
    write_qlf_string(out, component->name);
    // The reader gives up on a component whose technology can't be loaded, so this location is not
    // optional in the way the parametric data is.
    write_qlf_varint(out, file.write_object(component->technology, false, error));
    write_named(out, file, component->ports, error);
    write_named(out, file, component->ports3d, error);
    write_named(out, file, component->terminals, error);
    write_named(out, file, component->models, error);
    write_qlf_string(out, component->active_optical_model_name);
    write_qlf_string(out, component->active_electrical_model_name);
    write_layers(out, file, component->structures, error);
    write_layers(out, file, component->labels, error);
    write_qlf_varint(out, component->references.size());
    for (const auto& reference : component->references)
        write_qlf_varint(out, file.write_object(reference, false, error));
    // Each connection is written as two ends, first then second, with three values per end. The
    // reference is stored by location here, whereas the JSON form stores its position in the
    // component's reference list.
    write_qlf_varint(out, component->virtual_connections.size());
    for (const auto& connection : component->virtual_connections) {
        for (const ReferencePortEnd* end : {&connection.first, &connection.second}) {
            write_qlf_varint(out, file.write_object(end->reference, false, error));
            write_qlf_string(out, end->port_name);
            write_qlf_varint(out, end->repetition_index);
        }
    }
    // The results of the write_object calls above go straight into the body without a check. A
    // failure recorded in the handler is noticed here, and the body is then reported as failed.
    if (error.failed()) return false;
    return write_optional_parametric_data(out, file, component->parametric_data, error);
}

// Reads `count` named entries of type T through `insert`; false when one cannot be loaded.
template <class T, class Insert>
bool read_named(QlfStream& file, const char* kind, ErrorHandler& error, Insert insert) {
    // The count comes from the file and is checked against the remaining data before the loop. Two
    // is the least an entry can take: one byte for the length of an empty name and one for a
    // location.
    std::uint64_t count = qlf_read_varint(file);
    // A name length and a location at least.
    if (!file.check_count(count, 2)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Name and location are read in separate statements because their order in the file
        // matters, and C++ leaves the evaluation order of function arguments open.
        std::string name = qlf_read_string(file);
        auto object = file.read_object<T>(qlf_read_varint(file), true, kind, error);
        if (!object) return false;
        // The caller decides where the entry goes. Ports pass through the component's own insert
        // methods, while terminals and models are assigned into their maps, where a repeated name
        // replaces the earlier entry.
        insert(name, std::move(object));
    }
    // The varint and string readers return plain values without a status, so a stream that ran out
    // shows up only in this flag.
    return !file.failed();
}

// Reads what write_layers wrote and adds it to `map`. On failure the map may already hold some
// layers, which does no harm here because read_component_body then drops the whole component.
template <class T>
bool read_layers(QlfStream& file, LayerMap<T>& map, const char* kind, ErrorHandler& error) {
    std::uint64_t count = qlf_read_varint(file);
    // A layer needs at least three bytes: layer number, datatype and element count, one byte each.
    if (!file.check_count(count, 3)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Braces matter here: list initialisation evaluates its parts from left to right, so the
        // layer number is read before the datatype. With a parenthesised call the order would not
        // be guaranteed.
        Layer layer{qlf_read_varint32(file), qlf_read_varint32(file)};
        std::uint64_t elements = qlf_read_varint(file);
        // A layer without elements leaves no entry in the map, so an empty layer disappears when
        // it goes through the native file. component_from_json keeps such a layer with an empty
        // list.
        if (elements == 0) continue;
        // Checked before the reserve below, so that a damaged count can't ask for a huge
        // allocation. Each element takes at least one byte for its location.
        if (!file.check_count(elements, 1)) return false;
        // A layer listed twice is not an error: the second run is appended to the same list, which
        // is why the reserve adds to the current size. With 3 elements present and 2 more
        // announced, room is made for 5.
        auto& list = map[layer];
        list.reserve(list.size() + elements);
        for (std::uint64_t k = 0; k < elements; ++k) {
            auto object = file.read_object<T>(qlf_read_varint(file), true, kind, error);
            if (!object) return false;
            list.push_back(std::move(object));
        }
    }
    return !file.failed();
}

// Mirrors write_component_body field by field. A null return means failure, and the partly filled
// component is released with its last shared pointer.
std::shared_ptr<BaseType> read_component_body(QlfStream& file, ErrorHandler& error) {
    auto component = std::make_shared<Component>();
    std::shared_ptr<Properties> properties;
    // The properties are read into a local first and move into the component only after the header
    // was accepted.
    if (!file.read_object_header(ComponentType, 0, properties, error)) return nullptr;
    component->properties = std::move(properties);
    component->name = qlf_read_string(file);
    component->technology = file.read_object<Technology>(qlf_read_varint(file), true, "Technology", error);
    if (!component->technology) return nullptr;
    Component& c = *component;
    // The reads must run in exactly this order, since each one starts where the previous one
    // stopped. The || chain guarantees it and also stops at the first failure, so nothing is read
    // from a wrong position.
    if (!read_named<Port>(file, "Port", error, [&](const std::string& n, std::shared_ptr<Port> p) { c.insert_port(p, n); }) ||
        !read_named<Port3D>(file, "Port3D", error,
                            [&](const std::string& n, std::shared_ptr<Port3D> p) { c.insert_port3d(p, n); }) ||
        !read_named<Terminal>(file, "Terminal", error,
                              [&](const std::string& n, std::shared_ptr<Terminal> t) { c.terminals[n] = std::move(t); }) ||
        !read_named<Model>(file, "Model", error,
                           [&](const std::string& n, std::shared_ptr<Model> m) { c.models[n] = std::move(m); }))
        return nullptr;
    c.active_optical_model_name = qlf_read_string(file);
    c.active_electrical_model_name = qlf_read_string(file);
    if (!read_layers<Structure>(file, c.structures, "Structure", error) ||
        !read_layers<Label>(file, c.labels, "Label", error))
        return nullptr;
    // The count is checked before the reserve, as in read_layers. One byte is the least that a
    // location takes.
    std::uint64_t count = qlf_read_varint(file);
    if (!file.check_count(count, 1)) return nullptr;
    c.references.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto reference = file.read_object<Reference>(qlf_read_varint(file), true, "Reference", error);
        if (!reference) return nullptr;
        c.references.push_back(std::move(reference));
    }
    count = qlf_read_varint(file);
    // Two ends of a location, a name length and an index each.
    if (!file.check_count(count, 6)) return nullptr;
    c.virtual_connections.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        VirtualConnection connection;
        // Both ends have the same three fields, so one loop over pointers to them reads first and
        // then second. The pointers refer to the local `connection`, which is moved into the list
        // only after both ends are filled.
        for (ReferencePortEnd* end : {&connection.first, &connection.second}) {
            end->reference = file.read_object<Reference>(qlf_read_varint(file), true, "Reference", error);
            end->port_name = qlf_read_string(file);
            end->repetition_index = qlf_read_varint(file);
        }
        c.virtual_connections.push_back(std::move(connection));
    }
    // The port names and repetition indices above carry no status of their own, so a stream that
    // ended among them is caught here, before the parametric data is read.
    if (file.failed()) return nullptr;
    if (!read_optional_parametric_data(file, c.parametric_data, error)) return nullptr;
    return component;
}

// Both objects are built during static initialisation and tie ComponentType to the functions above
// and below, so no code here has to call them explicitly.
QlfBodyRegistration qlf_registration(ComponentType, write_component_body, read_component_body);
JsonCodecRegistration json_registration(ComponentType, component_to_json, component_from_json);

// Null is an empty list; anything else must be an array.
const json& list_member(const json& value, const char* key) {
    // The empty array is static because the function returns a reference, which must stay valid
    // after the call. A missing key is not treated as an empty list: at() throws for it.
    static const json empty = json::array();
    const json& member = value.at(key);
    if (member.is_null()) return empty;
    if (!member.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + member.type_name());
    return member;
}

// An entry is a pair [[layer, datatype], objects]. Null must be accepted for the objects because
// layer_entries writes exactly that for a layer with an empty list.
const json& entry_list(const json& entry) {
    static const json empty = json::array();
    const json& list = entry.at(1);
    if (list.is_null()) return empty;
    if (!list.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + list.type_name());
    return list;
}

// Makes one [[layer, datatype], objects] entry per layer, in the order of the map. `writer` is the
// function that turns a single element into JSON, which lets structures and labels share this
// loop.
template <class T, class Writer>
json layer_entries(Store& store, const LayerMap<T>& map, ErrorHandler& error, Writer writer) {
    json entries = json::array();
    for (const auto& [layer, list] : map) {
        // Starts as null and turns into an array at the first push_back. A layer without elements
        // is therefore stored as [[1, 0], null] rather than with an empty array.
        json objects;
        for (const auto& object : list) {
            // Tested before each element, so a long list can be left early. The entries made so
            // far are returned without a mark that they are incomplete.
            if (write_interrupted(error)) {
                // What was made goes with the document, which is freed aside.
                entries.push_back(json::array({json::array({layer.layer, layer.datatype}), std::move(objects)}));
                return entries;
            }
            objects.push_back(writer(store, object, error));
        }
        entries.push_back(json::array({json::array({layer.layer, layer.datatype}), std::move(objects)}));
    }
    return entries;
}

// A planar port: its PortSpec by name when it is one of the technology's own.
std::shared_ptr<Port> port_entry_from_json(Store& store, const json& value, const Technology& technology,
                                           ErrorHandler& error) {
    // The kind of value selects the path: a string names a spec of the technology, and anything
    // else goes to port_from_json, which reads the port as a whole.
    const json& spec_value = value.at("spec");
    if (!spec_value.is_string()) return port_from_json(store, value, error);
    std::string name = spec_value.get<std::string>();
    auto found = technology.ports.find(name);
    if (found == technology.ports.end()) {
        error.error("Port spec '" + name + "' not found in technology.");
        return nullptr;
    }
    bool inverted = json_get_bool(value.at("inverted"));
    bool extended = json_get_bool(value.at("extended"));
    std::int64_t bend_radius = json_get_int64(value.at("bend_radius"));
    // Read in single precision and then widened, so the direction is the nearest float and not the
    // decimal in the document: 22.6 becomes about 22.60000038.
    double direction = static_cast<double>(value.at("input_direction").get<float>());
    // The check follows the narrowing to float on purpose: 1e39 is a finite double but becomes
    // infinite as a float, and is refused here.
    if (!std::isfinite(direction)) {
        error.error("Invalid stored data: port input direction is not finite.");
        return nullptr;
    }
    IntVector center = json_point(value.at("center"));
    // The port shares the technology's PortSpec object instead of owning a copy. component_to_json
    // recognises specs by address, so this sharing is what lets the port be written with a spec
    // name again.
    auto port = std::make_shared<Port>(IntVector{0, 0}, direction, found->second, bend_radius, extended, inverted);
    port->set_center_snapped(center.x, center.y);
    const json& properties = value.at("properties");
    if (!properties.is_null()) port->properties = properties_from_json(store, properties, error);
    return port;
}

}  // namespace

// Builds each list first and puts the object together at the end. Technology and placed components
// are handed to the store, while the component's other content ends up inside the returned object.
nlohmann::json component_to_json(Store& store, const std::shared_ptr<Component>& component, ErrorHandler& error) {
    json references = json::array();
    for (const auto& reference : component->references) {
        if (write_interrupted(error)) break;
        references.push_back(reference_to_json(store, reference, error));
    }
    json structures = layer_entries(store, component->structures, error, structure_to_json);
    json labels = layer_entries(store, component->labels, error, label_to_json);
    // Looks specs up by address, not by content: a port with an equal but separate spec keeps its
    // inline form. If the technology lists one spec under two names, the name met last is used.
    std::unordered_map<const PortSpec*, std::string> spec_names;
    if (component->technology)
        for (const auto& [name, spec] : component->technology->ports) spec_names[spec.get()] = name;
    json ports = json::array();
    for (const auto& [name, port] : component->ports) {
        json value = port ? port_to_json(store, port, error) : json();
        if (port && port->spec) {
            auto found = spec_names.find(port->spec.get());
            // port_to_json has already produced a spec value; it is replaced by the name here.
            // port_entry_from_json tells the two forms apart by whether the value is a string.
            if (found != spec_names.end() && value.is_object()) value["spec"] = found->second;
        }
        ports.push_back(json::array({name, value}));
    }
    // Planar and 3D ports share the one "ports" array. component_from_json separates them again by
    // the type code inside each value.
    for (const auto& [name, port] : component->ports3d)
        ports.push_back(json::array({name, port ? port3d_to_json(store, port, error) : json()}));
    json terminals = json::array();
    for (const auto& [name, terminal] : component->terminals)
        terminals.push_back(json::array({name, terminal ? terminal_to_json(store, terminal, error) : json()}));
    json models = json::array();
    for (const auto& [name, model] : component->models)
        models.push_back(json::array({name, model ? model_to_json(store, model, error) : json()}));
    // JSON has no object identity, so connections refer to references by position. If the same
    // Reference object appears twice in the list, the later position wins.
    std::unordered_map<const Reference*, std::size_t> positions;
    for (std::size_t i = 0; i < component->references.size(); ++i) positions[component->references[i].get()] = i;
    json connections = json::array();
    for (const auto& connection : component->virtual_connections) {
        auto a = positions.find(connection.first.reference.get());
        auto b = positions.find(connection.second.reference.get());
        // A connection is left out, without an error, when one of its ends has no reference or has
        // one that isn't in this component's list, since no position could be written for it.
        if (!connection.first.reference || !connection.second.reference || a == positions.end() ||
            b == positions.end())
            continue;
        auto end = [](const ReferencePortEnd& e, std::size_t position) {
            return json{{"reference", position}, {"port_name", e.port_name}, {"repetition_index", e.repetition_index}};
        };
        connections.push_back(json::array({end(connection.first, a->second), end(connection.second, b->second)}));
    }
    // Stays null when the component has no parametric data, and component_from_json takes null to
    // mean just that.
    json parametric;
    if (component->parametric_data && !component->parametric_data->to_json(parametric, store, error)) {
        error.error("Error serializing component parametric data.");
        // A failure here discards everything built above and returns a null value, with the reason
        // in the handler.
        return json();
    }
    json body = json_object_header(*component);
    // The body holds what the store returns for the technology, which component_from_json reads
    // back as a string identifier.
    body["technology"] = technology_store_add(store, component->technology, false, error);
    body["name"] = component->name;
    body["references"] = std::move(references);
    body["structures"] = std::move(structures);
    body["labels"] = std::move(labels);
    body["ports"] = std::move(ports);
    body["terminals"] = std::move(terminals);
    body["models"] = std::move(models);
    body["virtual_connections"] = std::move(connections);
    body["active_optical_model_name"] = component->active_optical_model_name;
    body["active_electrical_model_name"] = component->active_electrical_model_name;
    body["parametric_data"] = std::move(parametric);
    return body;
}

// Failure has two forms: objects that can't be loaded give null, while missing keys and values of
// the wrong kind throw from the JSON accessors. Callers have to be ready for both.
std::shared_ptr<Component> component_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, ComponentType, error)) return nullptr;
    std::string technology_id = value.at("technology").get<std::string>();
    auto technology = technology_store_load(store, technology_id, true, "Technology", error);
    std::string name = value.at("name").get<std::string>();
    auto component = std::make_shared<Component>();
    component->name = std::move(name);
    component->technology = technology;
    // The technology must be present before the ports are read, because port_entry_from_json looks
    // up spec names in it.
    if (!technology) return nullptr;
    Component& c = *component;
    c.active_optical_model_name = value.at("active_optical_model_name").get<std::string>();
    c.active_electrical_model_name = value.at("active_electrical_model_name").get<std::string>();
    // References come before the virtual connections, which index into this list. A reference that
    // fails to load ends the whole read; skipping it would shift all later positions.
    for (const json& element : list_member(value, "references")) {
        auto reference = reference_from_json(store, element, error);
        if (!reference) return nullptr;
        c.references.push_back(std::move(reference));
    }
    for (const json& entry : list_member(value, "structures")) {
        const json& key = entry.at(0);
        // The subscript creates the layer even if its list turns out to be null or empty, and a
        // layer listed twice collects both lists.
        auto& list = c.structures[Layer{json_get_uint32(key.at(0)), json_get_uint32(key.at(1))}];
        for (const json& element : entry_list(entry)) {
            auto structure = structure_from_json(store, element, error);
            if (!structure) return nullptr;
            list.push_back(std::move(structure));
        }
    }
    for (const json& entry : list_member(value, "labels")) {
        const json& key = entry.at(0);
        auto& list = c.labels[Layer{json_get_uint32(key.at(0)), json_get_uint32(key.at(1))}];
        for (const json& element : entry_list(entry)) {
            auto label = label_from_json(store, element, error);
            if (!label) return nullptr;
            list.push_back(std::move(label));
        }
    }
    for (const json& entry : list_member(value, "ports")) {
        std::string port_name = entry.at(0).get<std::string>();
        const json& port_value = entry.at(1);
        if (json_type_code(port_value.at("type")) == PortType) {
            auto port = port_entry_from_json(store, port_value, *technology, error);
            if (!port) return nullptr;
            // Assigned by name, so a repeated port name replaces the earlier port. Planar and 3D
            // ports live in separate maps, so the same name may occur once in each.
            c.ports[port_name] = std::move(port);
        } else {
            auto port = port3d_from_json(store, port_value, error);
            if (!port) return nullptr;
            c.ports3d[port_name] = std::move(port);
        }
    }
    for (const json& entry : list_member(value, "terminals")) {
        auto terminal = terminal_from_json(store, entry.at(1), error);
        if (!terminal) return nullptr;
        c.terminals[entry.at(0).get<std::string>()] = std::move(terminal);
    }
    for (const json& entry : list_member(value, "models")) {
        auto model = model_from_json(store, entry.at(1), error);
        if (!model) return nullptr;
        c.models[entry.at(0).get<std::string>()] = std::move(model);
    }
    for (const json& entry : list_member(value, "virtual_connections")) {
        VirtualConnection connection;
        for (int k = 0; k < 2; ++k) {
            const json& end_value = entry.at(static_cast<std::size_t>(k));
            std::uint64_t position = end_value.at("reference").get<std::uint64_t>();
            // With 3 references the valid positions are 0 to 2, and 3 is refused. A negative
            // number is caught too, because its conversion to unsigned gives a huge value.
            if (position >= c.references.size()) {
                error.error("Virtual connection reference index out of range: " + std::to_string(position));
                return nullptr;
            }
            ReferencePortEnd& end = k == 0 ? connection.first : connection.second;
            end.reference = c.references[position];
            end.port_name = end_value.at("port_name").get<std::string>();
            end.repetition_index = end_value.at("repetition_index").get<std::uint64_t>();
        }
        c.virtual_connections.push_back(std::move(connection));
    }
    const json& parametric = value.at("parametric_data");
    if (!parametric.is_null()) {
        // The concrete type of the parametric data is unknown here, so the configured prototype
        // creates it. Without a prototype, stored data can't be read and the component is refused
        // by the check below, not loaded without it.
        const auto& prototype = global_config.parametric_data_prototype;
        if (prototype) c.parametric_data = prototype->from_json(parametric, store, error);
        if (!c.parametric_data) {
            error.error("Error parsing component parametric data.");
            return nullptr;
        }
    }
    const json& properties = value.at("properties");
    if (!properties.is_null()) c.properties = properties_from_json(store, properties, error);
    return component;
}

}  // namespace zolt
