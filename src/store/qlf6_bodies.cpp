// Bodies of the legacy object records, one branch of the dispatcher per tag.
#include <cmath>

#include "core/base/config.h"
#include "core/hierarchy/model.h"
#include "core/circuit/pole_residue_matrix.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/time_domain_model.h"
#include "core/geometry/structure.h"
#include "core/ports/port3d.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "core/ports/terminal.h"
#include "core/technology/extrusion_spec.h"
#include "core/technology/medium.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/qlf6_stream.h"

namespace zolt {

namespace {

// Both ends are included. Comparing against each end avoids taking an absolute value, which would
// overflow for the smallest 64-bit number.
bool in_range(std::int64_t v) { return v >= -max_database_coordinate && v <= max_database_coordinate; }

// Gives back null so that a reader can report and leave in a single return statement.
std::shared_ptr<void> not_built(const char* what, ErrorHandler& error) {
    error.error(std::string(what) + " of legacy files cannot be read by this release.");
    return nullptr;
}

// The class name and data are not interpreted here: their raw bytes are cut out of the stream and
// given to the configured model prototype. The recipe and the base fields follow them in the
// stream and are read here.
std::shared_ptr<void> read_model(Qlf6Stream& s, ErrorHandler& error) {
    // Zero is the one accepted leading byte; another value ends the read with null and no message
    // from this function.
    if (s.read_byte() != 0) return nullptr;
    // The class name and data texts go to the model service as they are stored.
    const std::size_t start = s.reader().position();
    // Both results are discarded. The calls move the cursor so that start and end enclose the two
    // texts together with their length prefixes.
    s.read_string();
    s.read_string();
    // Must come before the copy below, which relies on the end position.
    if (s.reader().failed()) return nullptr;
    const std::size_t end = s.reader().position();
    const auto& prototype = global_config_instance().model_prototype;
    if (!prototype) return not_built("Models", error);
    std::string stored(reinterpret_cast<const char*>(s.reader().data()) + start, end - start);
    auto model = prototype->from_legacy_bytes(stored);
    if (!model) {
        error.error("Unable to load model from legacy qlf stream.");
        return nullptr;
    }
    // The recipe reports trouble through the handler, not through its return value, so the handler
    // is tested before going on.
    model->parametric_data = s.read_recipe(error);
    if (error.failed()) return nullptr;
    s.read_base(*model);
    return model;
}

// The medium is an opaque block of n bytes. It is consumed in full before the prototype is looked
// up, and the decoding is left to that prototype.
std::shared_ptr<void> read_medium(Qlf6Stream& s, ErrorHandler& error) {
    std::uint64_t n = s.read_varint();
    // Checked against the stream before n is narrowed to size_t and used as a length.
    if (!s.check_count(n, 1)) return nullptr;
    std::string_view view = s.reader().take(static_cast<std::size_t>(n));
    if (s.reader().failed()) return nullptr;
    // The view owns nothing, so the bytes are copied into a vector for the prototype.
    std::vector<std::uint8_t> bytes(view.begin(), view.end());
    const auto& prototype = global_config_instance().medium_prototype;
    if (!prototype) return not_built("Media", error);
    // The version of the file picks the decoder: up to 3 it is from_binary, from 4 on from_bytes.
    auto medium = s.version <= 3 ? prototype->from_binary(bytes) : prototype->from_bytes(bytes);
    if (!medium) error.error("Unable to load medium from legacy qlf stream.");
    return medium;
}

// Takes no error handler: a wrong leading byte gives null without a message.
std::shared_ptr<void> read_layer_spec(Qlf6Stream& s) {
    if (s.read_byte() != 0) return nullptr;
    Layer layer = s.read_layer();
    std::string description = s.read_string();
    Color color{};
    // Iterates by reference, so each color channel takes one byte in stored order.
    for (auto& c : color) c = s.read_byte();
    std::uint32_t pattern = s.read_byte();
    auto spec = std::make_shared<LayerSpec>(layer, std::move(description), color, pattern);
    s.read_base(*spec);
    return spec;
}

// The flag byte comes first, but its optional fields sit after the two limits: bit 1 adds the
// angle, bit 2 the reference. The mask is a nested record and follows the numbers.
std::shared_ptr<void> read_extrusion_spec(Qlf6Stream& s, ErrorHandler& error) {
    std::uint8_t flags = s.read_byte();
    Media media;
    if (!s.read_media(media, error)) return nullptr;
    std::int64_t lower = s.read_signed_varint();
    std::int64_t upper = s.read_signed_varint();
    // Without bit 2 the reference is the upper limit: limits 0 and 220 with flags 0 give a
    // reference of 220 and an angle of 0.
    std::int64_t reference = upper;
    double angle = (flags & 1) ? s.read_real() : 0.0;
    if (flags & 2) reference = s.read_signed_varint();
    // A failed read leaves here first, so the message below is kept for values that were really
    // read.
    if (s.reader().failed()) return nullptr;
    if (!std::isfinite(angle) || !in_range(lower) || !in_range(upper) || !in_range(reference)) {
        error.error("Invalid value in qlf stream: invalid or corrupted file.");
        return nullptr;
    }
    auto mask = s.read<MaskSpec>(Qlf6MaskSpec, error);
    if (!mask) return nullptr;
    auto spec = std::make_shared<ExtrusionSpec>(mask, media, lower, upper, angle, reference);
    s.read_base(*spec);
    return spec;
}

// The flag bits differ from those of the current native body: here 1 is added solver modes, 2 the
// electrical specification and 4 the default radius. The two sets of constants must not be shared.
std::shared_ptr<void> read_port_spec(Qlf6Stream& s, ErrorHandler& error) {
    auto spec = std::make_shared<PortSpec>();
    std::uint8_t flags = s.read_byte();
    spec->description = s.read_string();
    spec->width = s.read_signed_varint();
    spec->limits[0] = s.read_signed_varint();
    spec->limits[1] = s.read_signed_varint();
    if (flags & 4) spec->default_radius = s.read_signed_varint();
    spec->num_modes = s.read_varint32();
    if (flags & 1) spec->added_solver_modes = s.read_varint32();
    // Read unconditionally; this format has no flag bit for it.
    spec->polarization = s.read_byte();
    spec->target_neff = s.read_real();
    std::uint64_t m = s.read_varint();
    // The minimum of four bytes leaves out the name, which files before version 3 do not store.
    if (!s.check_count(m, 4)) return nullptr;
    for (std::uint64_t i = 0; i < m && !s.reader().failed(); ++i) {
        // Older files have unnamed profiles, so keys are made from the position: "T0", "T1" and so
        // on. From version 3 on the name must be consumed, or the following width would be read
        // from its bytes.
        std::string name = s.version >= 3 ? s.read_string() : "T" + std::to_string(i);
        PathProfile profile;
        profile.width = s.read_signed_varint();
        profile.offset = s.read_signed_varint();
        profile.layer = s.read_layer();
        spec->path_profiles.emplace(std::move(name), profile);
    }
    if (flags & 2) {
        // A nested record with its own tag; its failure fails the whole port specification.
        auto electrical = s.read<ElectricalSpec>(Qlf6ElectricalSpec, error);
        if (!electrical) return nullptr;
        spec->electrical_spec = electrical;
    }
    s.read_base(*spec);
    return spec;
}

// The numbers are read and checked before the nested specification, which is mandatory. Bit 1
// means extended, bit 2 inverted, and bit 4 says that a bend radius is stored.
std::shared_ptr<void> read_port(Qlf6Stream& s, ErrorHandler& error) {
    std::uint8_t flags = s.read_byte();
    std::int64_t x = s.read_signed_varint();
    std::int64_t y = s.read_signed_varint();
    double direction = s.read_real();
    // The bit decides whether the stream holds the value at all, so reading it regardless would
    // shift the fields after it.
    std::int64_t bend = (flags & 4) ? s.read_signed_varint() : 0;
    if (s.reader().failed()) return nullptr;
    // Checked as 64-bit values, before the casts to long below.
    if (!in_range(x) || !in_range(y) || !std::isfinite(direction) || !in_range(bend)) {
        error.error("Invalid value in qlf stream: invalid or corrupted file.");
        return nullptr;
    }
    auto spec = s.read<PortSpec>(Qlf6PortSpec, error);
    if (!spec) return nullptr;
    auto port = std::make_shared<Port>(IntVector{static_cast<long>(x), static_cast<long>(y)}, direction, spec, bend,
                                       (flags & 1) != 0, (flags & 2) != 0);
    s.read_base(*port);
    return port;
}

// Has no error handler, so bad values are signalled by marking the reader as failed. The flag byte
// mixes one value, the reflection in bit 1, with presence bits for rotation, scaling and anchor.
std::shared_ptr<void> read_label(Qlf6Stream& s) {
    auto label = std::make_shared<Label>();
    std::uint8_t flags = s.read_byte();
    label->text = s.read_string();
    label->x_reflection = (flags & 1) != 0;
    label->origin.x = static_cast<long>(s.read_signed_varint());
    label->origin.y = static_cast<long>(s.read_signed_varint());
    // A clear bit leaves the member as a new Label has it; the checks below then see that default.
    if (flags & 2) label->rotation = s.read_real();
    if (flags & 4) label->scaling = s.read_real();
    if (flags & 8) label->anchor = static_cast<std::int32_t>(s.read_byte());
    if (!in_range(label->origin.x) || !in_range(label->origin.y) || !std::isfinite(label->rotation) ||
        !std::isfinite(label->scaling))
        s.reader().fail();  // reported as a failed read by the dispatcher
    s.read_base(*label);
    return label;
}

// Two point lists back to back, with no flag byte and no base fields. The record holds no
// impedance, so that member stays as constructed.
std::shared_ptr<void> read_electrical_spec(Qlf6Stream& s) {
    auto spec = std::make_shared<ElectricalSpec>();
    spec->voltage_path = s.read_point_list();
    spec->current_path = s.read_point_list();
    return spec;
}

std::shared_ptr<void> read_terminal(Qlf6Stream& s, ErrorHandler& error) {
    // Consumed without being looked at; leaving out the read would shift the layer and the
    // structure by one byte.
    s.read_byte();
    Layer layer = s.read_layer();
    auto structure = s.read<Structure>(Qlf6Structure, error);
    // The constructor gets the structure directly, so a terminal is not built without one.
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(layer, structure);
    s.read_base(*terminal);
    return terminal;
}

// Reads the placement, then a list of virtual connections, then the keyword updates and the base
// fields. The connections are not kept in the reference: they are parked in the stream for
// read_component to collect.
std::shared_ptr<void> read_reference(Qlf6Stream& s, ErrorHandler& error) {
    std::uint8_t flags = s.read_byte();
    auto component = s.read<Component>(Qlf6Component, error);
    if (!component) return nullptr;
    auto reference = std::make_shared<Reference>(component);
    reference->x_reflection = (flags & 1) != 0;
    reference->origin.x = static_cast<long>(s.read_signed_varint());
    reference->origin.y = static_cast<long>(s.read_signed_varint());
    if (flags & 2) reference->rotation = s.read_real();
    if (flags & 4) reference->scaling = s.read_real();
    // The bit covers columns, rows and both spacings together. When it is clear, the repetition
    // stays as constructed.
    if (flags & 8) {
        reference->repetition.columns = s.read_varint32();
        reference->repetition.rows = s.read_varint32();
        reference->repetition.spacing.x = static_cast<long>(s.read_signed_varint());
        reference->repetition.spacing.y = static_cast<long>(s.read_signed_varint());
    }
    if (!in_range(reference->origin.x) || !in_range(reference->origin.y) ||
        !in_range(reference->repetition.spacing.x) || !in_range(reference->repetition.spacing.y) ||
        !std::isfinite(reference->rotation) || !std::isfinite(reference->scaling)) {
        error.error("Invalid value in qlf stream: invalid or corrupted file.");
        return nullptr;
    }
    std::vector<VirtualConnection> connections;
    // The list has no count. It ends at a zero marker, and a failed reader ends it too, so a
    // truncated file cannot keep the loop running.
    while (!s.reader().failed()) {
        std::uint8_t marker = s.read_byte();
        if (marker == 0 || s.reader().failed()) break;
        // The default is a connection of the reference to itself. Marker 1 means that another
        // reference record follows and takes the second end; other nonzero markers keep the
        // default.
        std::shared_ptr<Reference> other = reference;
        if (marker == 1) {
            other = s.read<Reference>(Qlf6Reference, error);
            if (!other) return nullptr;
        }
        VirtualConnection connection;
        // The first end is the reference being read. Port name and repetition index follow for
        // each end, first end before second.
        connection.first.reference = reference;
        connection.first.port_name = s.read_string();
        connection.first.repetition_index = s.read_varint();
        connection.second.reference = other;
        connection.second.port_name = s.read_string();
        connection.second.repetition_index = s.read_varint();
        connections.push_back(std::move(connection));
    }
    // With the hook installed it consumes the update section itself and reports through the
    // handler.
    if (qlf6_hooks().update_kwargs) {
        reference->update_kwargs = qlf6_hooks().update_kwargs(s, error);
        if (error.failed()) return nullptr;
    } else {
        // Without the hook just an empty section can be accepted, which is four zero bytes. A
        // nonzero byte means real content that cannot be interpreted, so the read stops rather
        // than going on out of step. A failed reader does not give this message.
        for (int i = 0; i < 4; ++i)
            if (s.read_byte() != 0 && !s.reader().failed())
                return not_built("Reference updates", error);
    }
    s.read_base(*reference);
    // A connection to itself holds the reference strongly; it is moved into the component
    // (which owns the reference anyway) and dropped here with the stream.
    s.reference_connections[reference.get()] = std::move(connections);
    return reference;
}

// Sections come in a fixed order: layers, extrusion specifications, ports, connections from
// version 3 on, background media, recipe and base fields. Each counted section is checked for
// plausibility first, and a nested record that cannot be read ends the whole technology.
std::shared_ptr<void> read_technology(Qlf6Stream& s, ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    technology->name = s.read_string();
    technology->version = s.read_string();
    std::uint64_t n = s.read_varint();
    // An entry needs at least two bytes, one for the name and one for the record.
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto layer = s.read<LayerSpec>(Qlf6LayerSpec, error);
        if (!layer) return nullptr;
        // emplace keeps the earlier entry when a layer name is repeated.
        technology->layers.emplace(std::move(name), layer);
    }
    n = s.read_varint();
    // Extrusion specifications are stored without names, hence one byte as the minimum instead of
    // two.
    if (!s.check_count(n, 1)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto spec = s.read<ExtrusionSpec>(Qlf6ExtrusionSpec, error);
        if (!spec) return nullptr;
        // Appended in stored order, which the vector preserves.
        technology->extrusion_specs.push_back(spec);
    }
    n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto spec = s.read<PortSpec>(Qlf6PortSpec, error);
        if (!spec) return nullptr;
        technology->ports.emplace(std::move(name), spec);
    }
    // Older files do not have this section; reading a count there would consume bytes of the
    // background media.
    if (s.version >= 3) {
        n = s.read_varint();
        if (!s.check_count(n, 4)) return nullptr;
        // The loop makes no nested record read that could return null, so it tests the reader
        // itself to stop at the end of a truncated stream.
        for (std::uint64_t i = 0; i < n && !s.reader().failed(); ++i) {
            Layer a = s.read_layer();
            Layer b = s.read_layer();
            technology->add_connection(a, b);
        }
    }
    if (!s.read_media(technology->background_media, error)) return nullptr;
    technology->parametric_data = s.read_recipe(error);
    if (error.failed()) return nullptr;
    s.read_base(*technology);
    return technology;
}

// Names, ports and models come before the geometry, and references come last before the recipe.
// The same n is reused for one section after another, each time checked before its loop.
std::shared_ptr<void> read_component(Qlf6Stream& s, ErrorHandler& error) {
    auto component = std::make_shared<Component>();
    component->name = s.read_string();
    component->technology = s.read<Technology>(Qlf6Technology, error);
    // A component without a readable technology is refused as a whole.
    if (!component->technology) return nullptr;
    std::uint64_t n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto port = s.read<Port>(Qlf6Port, error);
        if (!port) return nullptr;
        // Goes through the component's insertion method rather than writing to a container here,
        // as do the 3D ports, terminals and models below.
        component->insert_port(port, name);
    }
    n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto port = s.read<Port3D>(Qlf6Port3D, error);
        if (!port) return nullptr;
        component->insert_port3d(port, name);
    }
    n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto terminal = s.read<Terminal>(Qlf6Terminal, error);
        if (!terminal) return nullptr;
        // The layer handed over is the terminal's own routing layer, known once its record has
        // been read.
        component->insert_terminal(terminal, name, false, terminal->routing_layer);
    }
    // This number is consumed and dropped. It stands between the terminals and the model count, so
    // without the read it would be taken for that count.
    s.read_varint();
    n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto model = s.read<Model>(Qlf6Model, error);
        if (!model) return nullptr;
        component->insert_model(model, name, false, false);
    }
    component->active_optical_model_name = s.read_string();
    // Files before version 3 name one active model; for them the electrical name stays as
    // constructed.
    if (s.version >= 3) component->active_electrical_model_name = s.read_string();
    // Structures and labels share one layout, a list of layers with a counted list each, so one
    // loop runs twice: first for structures, then for labels.
    for (int labels = 0; labels < 2; ++labels) {
        n = s.read_varint();
        // At least three bytes per entry: the layer and the inner count.
        if (!s.check_count(n, 3)) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
            Layer layer = s.read_layer();
            std::uint64_t k = s.read_varint();
            if (!s.check_count(k, 1)) return nullptr;
            for (std::uint64_t j = 0; j < k; ++j) {
                if (labels) {
                    auto label = s.read<Label>(Qlf6Label, error);
                    if (!label) return nullptr;
                    // Indexing the map creates the list for a layer at its first item, so a layer
                    // stored with a zero count gets no entry.
                    component->labels[layer].push_back(label);
                } else {
                    auto structure = s.read<Structure>(Qlf6Structure, error);
                    if (!structure) return nullptr;
                    component->structures[layer].push_back(structure);
                }
            }
        }
    }
    n = s.read_varint();
    if (!s.check_count(n, 1)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto reference = s.read<Reference>(Qlf6Reference, error);
        if (!reference) return nullptr;
        component->references.push_back(reference);
        // read_reference parked the connections under the raw pointer of the reference, so the
        // lookup must use the same object that was just returned. A reference without connections
        // adds nothing.
        auto it = s.reference_connections.find(reference.get());
        if (it != s.reference_connections.end()) {
            for (auto& c : it->second) component->virtual_connections.push_back(c);
        }
    }
    component->parametric_data = s.read_recipe(error);
    if (error.failed()) return nullptr;
    s.read_base(*component);
    return component;
}


// One infinity or NaN is enough for false; an empty list gives true.
bool finite_all(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Shared ending for bad values: records the message and gives null, so checks can return it
// directly.
std::shared_ptr<void> corrupted(ErrorHandler& error) {
    error.error("Invalid value in qlf stream: invalid or corrupted file.");
    return nullptr;
}

// The kind byte and the medium are common to the three forms and come first; the rest depends on
// the kind: 0 is a polyhedron, 1 an extrusion, 2 a combination of other solids.
std::shared_ptr<void> read_structure3d(Qlf6Stream& s, ErrorHandler& error) {
    std::uint8_t kind = s.read_byte();
    auto medium = s.read<Medium>(Qlf6Medium, error);
    if (!medium) return nullptr;
    switch (kind) {
        case 0: {
            if (s.read_byte() != 0) return nullptr;
            std::uint64_t n = s.read_varint();
            if (!s.check_count(n, 3)) return nullptr;
            std::vector<Vertex3> vertices;
            vertices.reserve(static_cast<std::size_t>(n));
            // Running vertex position. Vertices are stored as differences, so (100, 0, 50)
            // followed by (100, 20, 50) is stored as 100, 0, 50, 0, 20, 0.
            std::int64_t p[3] = {0, 0, 0};
            for (std::uint64_t i = 0; i < n && !s.reader().failed(); ++i) {
                for (auto& c : p) {
                    std::int64_t d = s.read_signed_varint();
                    // The step is tested before it is added. With c already in range from the
                    // previous round, the sum of two in-range numbers cannot overflow.
                    if (!in_range(d) || !in_range(c + d)) return corrupted(error);
                    c += d;
                }
                vertices.push_back({p[0], p[1], p[2]});
            }
            std::uint64_t t = s.read_varint();
            if (!s.check_count(t, 3)) return nullptr;
            std::vector<Triangle3> triangles;
            triangles.reserve(static_cast<std::size_t>(t));
            // Triangles are stored as differences too, corner by corner against the previous
            // triangle. The triangles (0, 1, 2) and (1, 3, 4) are stored as 0, 1, 2, 1, 2, 2.
            std::uint64_t q[3] = {0, 0, 0};
            for (std::uint64_t i = 0; i < t && !s.reader().failed(); ++i) {
                for (auto& c : q) c += s.read_varint();
                // An index beyond the vertices would be read outside them later.
                for (auto c : q)
                    if (c >= vertices.size()) return corrupted(error);
                triangles.push_back({q[0], q[1], q[2]});
            }
            // The loops above also stop on a failed reader, so a short vertex or triangle list has
            // to be caught before the solid is built.
            if (s.reader().failed()) return nullptr;
            auto solid = std::make_shared<Polyhedron>(medium, std::move(vertices), std::move(triangles));
            s.read_base(*solid);
            return solid;
        }
        // The face is a nested planar structure, read between the flag byte and the numbers.
        case 1: {
            std::uint8_t flags = s.read_byte();
            auto face = s.read<Structure>(Qlf6Structure, error);
            if (!face) return nullptr;
            std::int64_t l0 = s.read_signed_varint(), l1 = s.read_signed_varint();
            // Stay zero unless bit 1 is set, in which case two more numbers follow the first pair.
            std::int64_t d0 = 0, d1 = 0;
            if (flags & 1) {
                d0 = s.read_signed_varint();
                d1 = s.read_signed_varint();
            }
            // A byte widened to a signed integer cannot be negative, so testing the upper end, 2,
            // is enough.
            std::int32_t axis = s.read_byte();
            if (s.reader().failed()) return nullptr;
            if (!in_range(l0) || !in_range(l1) || !in_range(d0) || !in_range(d1) || axis > 2) return corrupted(error);
            auto solid = std::make_shared<Extruded>(medium, face, Vector<long, 2>{static_cast<long>(l0), static_cast<long>(l1)},
                                                    Vector<long, 2>{static_cast<long>(d0), static_cast<long>(d1)}, axis);
            s.read_base(*solid);
            return solid;
        }
        case 2: {
            if (s.read_byte() != 0) return nullptr;
            // Both operand lists are stored one after the other, each with its own count; the
            // first goes to the constructor ahead of the second.
            OperandSet sets[2];
            for (auto& set : sets) {
                std::uint64_t n = s.read_varint();
                if (!s.check_count(n, 1)) return nullptr;
                for (std::uint64_t i = 0; i < n; ++i) {
                    // Operands are complete solids of their own, so this leads back into
                    // read_structure3d and combinations can be nested.
                    auto operand = s.read<Structure3D>(Qlf6Structure3D, error);
                    if (!operand) return nullptr;
                    set.insert(operand);
                }
            }
            std::int32_t operation = s.read_byte();
            if (s.reader().failed()) return nullptr;
            // Accepts the operation codes 0 to 3.
            if (operation > 3) return corrupted(error);
            auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), operation, medium);
            s.read_base(*solid);
            return solid;
        }
        default:
            error.error("Unexpected structure3d type: invalid or currupted file.");
            return nullptr;
    }
}

// Three integers, three reals and the kind of mode come first, then the fields of that mode: 0 is
// a Gaussian mode, 1 a fiber mode. The port is built last, when the mode is complete.
std::shared_ptr<void> read_port3d(Qlf6Stream& s, ErrorHandler& error) {
    if (s.read_byte() != 0) return nullptr;
    std::int64_t c[3];
    for (auto& v : c) v = s.read_signed_varint();
    double u[3];
    for (auto& v : u) v = s.read_real();
    std::uint8_t kind = s.read_byte();
    // The kind is read before this test, so a truncated stream is not reported as an unknown mode
    // type.
    if (s.reader().failed()) return nullptr;
    if (!in_range(c[0]) || !in_range(c[1]) || !in_range(c[2]) || !finite_all({u[0], u[1], u[2]}))
        return corrupted(error);
    std::shared_ptr<PortMode> mode;
    if (kind == 0) {
        // Separate declarators are initialized from left to right, which keeps the four reads in
        // stored order. As arguments of one call their order would not be fixed.
        double w = s.read_real(), p = s.read_real(), a = s.read_real(), t = s.read_real();
        if (!finite_all({w, p, a, t})) return corrupted(error);
        mode = std::make_shared<GaussianMode>(w, p, a, t);
    } else if (kind == 1) {
        auto fiber = std::make_shared<FiberMode>();
        std::int64_t v[4];
        // The four numbers are read first and tested afterwards; the first two form the size and
        // the last two the extrusion limits.
        for (auto& x : v) x = s.read_signed_varint();
        for (auto x : v)
            if (!in_range(x)) return corrupted(error);
        fiber->size = {static_cast<long>(v[0]), static_cast<long>(v[1])};
        fiber->extrusion_limits[0] = static_cast<long>(v[2]);
        fiber->extrusion_limits[1] = static_cast<long>(v[3]);
        fiber->target_neff = s.read_real();
        fiber->mode_count = s.read_varint32();
        fiber->added_mode_count = s.read_varint32();
        fiber->polarization = s.read_byte();
        std::uint64_t n = s.read_varint();
        // An entry is a structure and a medium, each a record of at least one byte.
        if (!s.check_count(n, 2)) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
            CrossSectionEntry entry;
            // Structure before medium, as stored. If either is missing the port is dropped, so no
            // entry is left half filled.
            entry.structure = s.read<Structure>(Qlf6Structure, error);
            if (!entry.structure) return nullptr;
            entry.medium = s.read<Medium>(Qlf6Medium, error);
            if (!entry.medium) return nullptr;
            fiber->cross_section.push_back(std::move(entry));
        }
        mode = fiber;
    } else {
        error.error("Unexpected port mode type: invalid or currupted file.");
        return nullptr;
    }
    auto port = std::make_shared<Port3D>(IntVector3{static_cast<long>(c[0]), static_cast<long>(c[1]), static_cast<long>(c[2])},
                                         RealVector3{u[0], u[1], u[2]}, mode);
    s.read_base(*port);
    return port;
}

// Reads count pairs of real and imaginary part. The count comes from the caller because it is not
// stored with the values.
bool read_complex_values(Qlf6Stream& s, std::uint64_t count, ComplexVector& out) {
    // Sixteen bytes are two 8-byte reals; the check precedes the reserve().
    if (!s.check_count(count, 16)) return false;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // Read in a statement of its own, since the order in which call arguments are evaluated is
        // not fixed and the two parts could be swapped.
        double re = s.read_real();
        out.emplace_back(re, s.read_real());
    }
    return !s.reader().failed();
}

// Used by the S matrix and the pole-residue matrix, which store their ports alike: first the
// planar map, then the 3D one. False means that a count or a port could not be read.
bool read_port_maps(Qlf6Stream& s, PortMap& ports, Port3DMap& ports3d, ErrorHandler& error) {
    for (int three = 0; three < 2; ++three) {
        std::uint64_t n = s.read_varint();
        if (!s.check_count(n, 2)) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string name = s.read_string();
            // A zero byte means that no port record follows. The name is still entered, with an
            // empty pointer, so it is not lost.
            bool present = s.read_byte() != 0;
            if (three) {
                std::shared_ptr<Port3D> port;
                if (present && !(port = s.read<Port3D>(Qlf6Port3D, error))) return false;
                ports3d.emplace(std::move(name), port);
            } else {
                std::shared_ptr<Port> port;
                if (present && !(port = s.read<Port>(Qlf6Port, error))) return false;
                ports.emplace(std::move(name), port);
            }
        }
    }
    return true;
}

// The number of frequencies also fixes the length of each element, so the frequencies have to come
// first: with 3 frequencies, each pair of names is followed by 3 complex values.
std::shared_ptr<void> read_s_matrix(Qlf6Stream& s, ErrorHandler& error) {
    auto matrix = std::make_shared<SMatrix>();
    std::uint64_t f = s.read_varint();
    if (!s.check_count(f, 8)) return nullptr;
    for (std::uint64_t i = 0; i < f; ++i) matrix->frequencies.push_back(s.read_real());
    std::uint64_t n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string a = s.read_string();
        std::string b = s.read_string();
        ComplexVector values;
        if (!read_complex_values(s, f, values)) return nullptr;
        // Assigns rather than emplaces, so when a pair of names is repeated the later values
        // replace the earlier ones.
        matrix->elements[{std::move(a), std::move(b)}] = std::move(values);
    }
    if (!read_port_maps(s, matrix->ports, matrix->ports3d, error)) return nullptr;
    s.read_base(*matrix);
    return matrix;
}

// Like the S matrix, but the length of each entry follows from the number of poles, and delays and
// a frequency scaling are added.
std::shared_ptr<void> read_pole_residue_matrix(Qlf6Stream& s, ErrorHandler& error) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    std::uint64_t p = s.read_varint();
    if (!read_complex_values(s, p, matrix->poles)) return nullptr;
    std::uint64_t n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string a = s.read_string();
        std::string b = s.read_string();
        ComplexVector values;
        // One value more than there are poles: 3 poles give 4 complex values per pair. The poles
        // have already been read in full, so p is bounded by the stream and p + 1 cannot wrap.
        if (!read_complex_values(s, p + 1, values)) return nullptr;
        matrix->residues[{std::move(a), std::move(b)}] = std::move(values);
    }
    // Delays exist from version 6 on. The minimum of ten bytes is one for each name plus an 8-byte
    // real.
    if (s.version >= 6) {
        n = s.read_varint();
        if (!s.check_count(n, 10)) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string a = s.read_string();
            std::string b = s.read_string();
            double delay = s.read_real();
            matrix->delays.emplace(std::make_pair(std::move(a), std::move(b)), delay);
        }
    }
    if (!read_port_maps(s, matrix->ports, matrix->ports_3d, error)) return nullptr;
    // Stored after the port maps, so it cannot be read together with the poles it belongs to.
    matrix->frequency_scaling = s.read_real();
    if (s.reader().failed()) return nullptr;
    s.read_base(*matrix);
    return matrix;
}

// Wraps a nested pole-residue matrix and adds a time step. The step must be finite and not
// negative; zero is accepted.
std::shared_ptr<void> read_time_domain_model(Qlf6Stream& s, ErrorHandler& error) {
    auto matrix = s.read<PoleResidueMatrix>(Qlf6PoleResidueMatrix, error);
    if (!matrix) return nullptr;
    double step = s.read_real();
    // Tested first, so that a failed read is not reported as a corrupted step.
    if (s.reader().failed()) return nullptr;
    if (!std::isfinite(step) || step < 0) return corrupted(error);
    auto model = std::make_shared<TimeDomainModel>(matrix, step, error);
    s.read_base(*model);
    return model;
}

}  // namespace

// The result is a void pointer, so the tag alone tells the caller which type is behind it. Each
// branch must return the type that is asked for with its tag: Qlf6Port3D, for example, is read as
// Port3D in read_component.
std::shared_ptr<void> Qlf6Stream::read_body(std::uint8_t tag, ErrorHandler& error) {
    switch (tag) {
        case Qlf6Model: return read_model(*this, error);
        case Qlf6Medium: return read_medium(*this, error);
        case Qlf6Technology: return read_technology(*this, error);
        case Qlf6LayerSpec: return read_layer_spec(*this);
        case Qlf6ExtrusionSpec: return read_extrusion_spec(*this, error);
        case Qlf6MaskSpec: {
            // read_mask_spec gives a value, which is moved into shared ownership first so that
            // read_base can fill the final object.
            auto mask = std::make_shared<MaskSpec>(read_mask_spec(error));
            read_base(*mask);
            return mask;
        }
        case Qlf6PortSpec: return read_port_spec(*this, error);
        case Qlf6Structure: return read_structure(error);
        case Qlf6Structure3D: return read_structure3d(*this, error);
        case Qlf6Port: return read_port(*this, error);
        case Qlf6Port3D: return read_port3d(*this, error);
        case Qlf6Label: return read_label(*this);
        case Qlf6Component: return read_component(*this, error);
        case Qlf6Reference: return read_reference(*this, error);
        case Qlf6SMatrix: return read_s_matrix(*this, error);
        case Qlf6PoleResidueMatrix: return read_pole_residue_matrix(*this, error);
        case Qlf6ElectricalSpec: return read_electrical_spec(*this);
        case Qlf6Terminal: return read_terminal(*this, error);
        case Qlf6TimeDomainModel: return read_time_domain_model(*this, error);
        // An unknown tag gives null without a message from here.
        default: return nullptr;
    }
}

}  // namespace zolt
