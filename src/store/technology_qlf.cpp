// Native-file body of a technology. Specifications and media are separate objects of the
// file, referred to by location and written once however often they are shared.
#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/medium_forms.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

// Writes a technology as a header, name, version and counted lists, and reads the same sequence
// back. Each specification goes through the file's write_object, and just the location it returns
// enters this body, so the reader follows locations to get the specs. Sections carry no tags, so
// writer and reader must change together. Reading returns null at the first section that fails,
// and no partly filled technology leaves the reader.
bool write_technology_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                           ErrorHandler& error) {
    auto technology = std::dynamic_pointer_cast<Technology>(object);
    if (!technology) {
        error.error("Object is not a technology.");
        return false;
    }
    file.write_object_header(out, *technology, 0, error);
    write_qlf_string(out, technology->name);
    write_qlf_string(out, technology->version);
    write_qlf_varint(out, technology->layers.size());
    for (const auto& [name, spec] : technology->layers) {
        write_qlf_string(out, name);
        // The spec's own bytes do not go into this body; the varint after the name is the location
        // of its record.
        write_qlf_varint(out, file.write_object(spec, false, error));
    }
    write_qlf_varint(out, technology->extrusion_specs.size());
    for (const auto& spec : technology->extrusion_specs) write_qlf_varint(out, file.write_object(spec, false, error));
    write_qlf_varint(out, technology->ports.size());
    for (const auto& [name, spec] : technology->ports) {
        write_qlf_string(out, name);
        write_qlf_varint(out, file.write_object(spec, false, error));
    }
    write_qlf_varint(out, technology->connections.size());
    // Four varints per connection: layer and datatype of one side, then of the other.
    for (const auto& [a, b] : technology->connections) {
        write_qlf_varint(out, a.layer);
        write_qlf_varint(out, a.datatype);
        write_qlf_varint(out, b.layer);
        write_qlf_varint(out, b.datatype);
    }
    if (!write_media_qlf(technology->background_media, file, out, error)) return false;
    if (!write_optional_parametric_data(out, file, technology->parametric_data, error)) return false;
    // Results of the write_object calls above are not tested one by one, so an error they recorded
    // turns into a failed write here.
    return !error.failed();
}

// Serves both layers and ports. Spec has to be named by the caller because no argument reveals it,
// while Map is deduced.
template <class Spec, class Map>
bool read_named(QlfStream& file, Map& map, const char* kind, ErrorHandler& error) {
    std::uint64_t count = qlf_read_varint(file);
    // Each entry holds at least a length byte and a location byte.
    if (file.failed() || !file.check_count(count, 2)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name = qlf_read_string(file);
        std::uint64_t location = qlf_read_varint(file);
        // Tested before the location is used, so that a number from a failed read is not followed.
        if (file.failed()) return false;
        // The loop relies on read_object leaving the cursor just after the location, as the next
        // name is read from there.
        auto spec = file.read_object<Spec>(location, true, kind, error);
        if (!spec) return false;
        map.emplace(std::move(name), std::move(spec));
    }
    return true;
}

std::shared_ptr<BaseType> read_technology_body(QlfStream& file, ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    if (!file.read_object_header(TechnologyType, 0, technology->properties, error)) return nullptr;
    technology->name = qlf_read_string(file);
    technology->version = qlf_read_string(file);
    if (file.failed()) return nullptr;
    if (!read_named<LayerSpec>(file, technology->layers, "LayerSpec", error)) return nullptr;
    std::uint64_t count = qlf_read_varint(file);
    // An extrusion spec has no name, so one location byte is the least an entry can take.
    if (file.failed() || !file.check_count(count, 1)) return nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto spec = file.read_object<ExtrusionSpec>(qlf_read_varint(file), true, "ExtrusionSpec", error);
        if (!spec) return nullptr;
        technology->extrusion_specs.push_back(std::move(spec));
    }
    if (!read_named<PortSpec>(file, technology->ports, "PortSpec", error)) return nullptr;
    count = qlf_read_varint(file);
    // Four varints of at least one byte each make four the smallest size of a connection.
    if (file.failed() || !file.check_count(count, 4)) return nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Braces guarantee evaluation from left to right, so the layer is read before the
        // datatype. Arguments of an ordinary function call would carry no such guarantee.
        Layer a{qlf_read_varint32(file), qlf_read_varint32(file)};
        Layer b{qlf_read_varint32(file), qlf_read_varint32(file)};
        technology->add_connection(a, b);
    }
    // The connection loop does not test its reads, so short data there is caught here, before the
    // media are parsed.
    if (file.failed() || !read_media_qlf(technology->background_media, file, error)) return nullptr;
    if (!read_optional_parametric_data(file, technology->parametric_data, error)) return nullptr;
    if (file.failed()) return nullptr;
    return technology;
}

QlfBodyRegistration technology_body(TechnologyType, write_technology_body, read_technology_body);

}  // namespace

}  // namespace zolt
