// Bodies of the legacy object records, one branch of the dispatcher per tag.
#include <cmath>

#include "core/base/config.h"
#include "core/circuit/model.h"
#include "core/geometry/structure.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "core/ports/terminal.h"
#include "core/solids/extrusion_spec.h"
#include "core/solids/medium.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/qlf6_stream.h"

namespace zolt {

namespace {

bool in_range(std::int64_t v) { return v >= -max_database_coordinate && v <= max_database_coordinate; }

std::shared_ptr<void> not_built(const char* what, ErrorHandler& error) {
    error.error(std::string(what) + " of legacy files cannot be read by this release.");
    return nullptr;
}

std::shared_ptr<void> read_model(Qlf6Stream& s, ErrorHandler& error) {
    if (s.read_byte() != 0) return nullptr;
    // The class name and data texts go to the model service as they are stored.
    const std::size_t start = s.reader().position();
    s.read_string();
    s.read_string();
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
    model->parametric_data = s.read_recipe(error);
    if (error.failed()) return nullptr;
    s.read_base(*model);
    return model;
}

std::shared_ptr<void> read_medium(Qlf6Stream& s, ErrorHandler& error) {
    std::uint64_t n = s.read_varint();
    if (!s.check_count(n, 1)) return nullptr;
    std::string_view view = s.reader().take(static_cast<std::size_t>(n));
    if (s.reader().failed()) return nullptr;
    std::vector<std::uint8_t> bytes(view.begin(), view.end());
    const auto& prototype = global_config_instance().medium_prototype;
    if (!prototype) return not_built("Media", error);
    auto medium = s.version <= 3 ? prototype->from_binary(bytes) : prototype->from_bytes(bytes);
    if (!medium) error.error("Unable to load medium from legacy qlf stream.");
    return medium;
}

std::shared_ptr<void> read_layer_spec(Qlf6Stream& s) {
    if (s.read_byte() != 0) return nullptr;
    Layer layer = s.read_layer();
    std::string description = s.read_string();
    Color color{};
    for (auto& c : color) c = s.read_byte();
    std::uint32_t pattern = s.read_byte();
    auto spec = std::make_shared<LayerSpec>(layer, std::move(description), color, pattern);
    s.read_base(*spec);
    return spec;
}

std::shared_ptr<void> read_extrusion_spec(Qlf6Stream& s, ErrorHandler& error) {
    std::uint8_t flags = s.read_byte();
    Media media;
    if (!s.read_media(media, error)) return nullptr;
    std::int64_t lower = s.read_signed_varint();
    std::int64_t upper = s.read_signed_varint();
    std::int64_t reference = upper;
    double angle = (flags & 1) ? s.read_real() : 0.0;
    if (flags & 2) reference = s.read_signed_varint();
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
    spec->polarization = s.read_byte();
    spec->target_neff = s.read_real();
    std::uint64_t m = s.read_varint();
    if (!s.check_count(m, 4)) return nullptr;
    for (std::uint64_t i = 0; i < m && !s.reader().failed(); ++i) {
        std::string name = s.version >= 3 ? s.read_string() : "T" + std::to_string(i);
        PathProfile profile;
        profile.width = s.read_signed_varint();
        profile.offset = s.read_signed_varint();
        profile.layer = s.read_layer();
        spec->path_profiles.emplace(std::move(name), profile);
    }
    if (flags & 2) {
        auto electrical = s.read<ElectricalSpec>(Qlf6ElectricalSpec, error);
        if (!electrical) return nullptr;
        spec->electrical_spec = electrical;
    }
    s.read_base(*spec);
    return spec;
}

std::shared_ptr<void> read_port(Qlf6Stream& s, ErrorHandler& error) {
    std::uint8_t flags = s.read_byte();
    std::int64_t x = s.read_signed_varint();
    std::int64_t y = s.read_signed_varint();
    double direction = s.read_real();
    std::int64_t bend = (flags & 4) ? s.read_signed_varint() : 0;
    if (s.reader().failed()) return nullptr;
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

std::shared_ptr<void> read_label(Qlf6Stream& s) {
    auto label = std::make_shared<Label>();
    std::uint8_t flags = s.read_byte();
    label->text = s.read_string();
    label->x_reflection = (flags & 1) != 0;
    label->origin.x = static_cast<long>(s.read_signed_varint());
    label->origin.y = static_cast<long>(s.read_signed_varint());
    if (flags & 2) label->rotation = s.read_real();
    if (flags & 4) label->scaling = s.read_real();
    if (flags & 8) label->anchor = static_cast<std::int32_t>(s.read_byte());
    s.read_base(*label);
    return label;
}

std::shared_ptr<void> read_electrical_spec(Qlf6Stream& s) {
    auto spec = std::make_shared<ElectricalSpec>();
    spec->voltage_path = s.read_point_list();
    spec->current_path = s.read_point_list();
    return spec;
}

std::shared_ptr<void> read_terminal(Qlf6Stream& s, ErrorHandler& error) {
    s.read_byte();
    Layer layer = s.read_layer();
    auto structure = s.read<Structure>(Qlf6Structure, error);
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(layer, structure);
    s.read_base(*terminal);
    return terminal;
}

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
    if (flags & 8) {
        reference->repetition.columns = s.read_varint32();
        reference->repetition.rows = s.read_varint32();
        reference->repetition.spacing.x = static_cast<long>(s.read_signed_varint());
        reference->repetition.spacing.y = static_cast<long>(s.read_signed_varint());
    }
    std::vector<VirtualConnection> connections;
    while (!s.reader().failed()) {
        std::uint8_t marker = s.read_byte();
        if (marker == 0 || s.reader().failed()) break;
        std::shared_ptr<Reference> other = reference;
        if (marker == 1) {
            other = s.read<Reference>(Qlf6Reference, error);
            if (!other) return nullptr;
        }
        VirtualConnection connection;
        connection.first.reference = reference;
        connection.first.port_name = s.read_string();
        connection.first.repetition_index = s.read_varint();
        connection.second.reference = other;
        connection.second.port_name = s.read_string();
        connection.second.repetition_index = s.read_varint();
        connections.push_back(std::move(connection));
    }
    if (qlf6_hooks().update_kwargs) {
        reference->update_kwargs = qlf6_hooks().update_kwargs(s, error);
        if (error.failed()) return nullptr;
    } else {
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

std::shared_ptr<void> read_technology(Qlf6Stream& s, ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    technology->name = s.read_string();
    technology->version = s.read_string();
    std::uint64_t n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto layer = s.read<LayerSpec>(Qlf6LayerSpec, error);
        if (!layer) return nullptr;
        technology->layers.emplace(std::move(name), layer);
    }
    n = s.read_varint();
    if (!s.check_count(n, 1)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto spec = s.read<ExtrusionSpec>(Qlf6ExtrusionSpec, error);
        if (!spec) return nullptr;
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
    if (s.version >= 3) {
        n = s.read_varint();
        if (!s.check_count(n, 4)) return nullptr;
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

std::shared_ptr<void> read_component(Qlf6Stream& s, ErrorHandler& error) {
    auto component = std::make_shared<Component>();
    component->name = s.read_string();
    component->technology = s.read<Technology>(Qlf6Technology, error);
    if (!component->technology) return nullptr;
    std::uint64_t n = s.read_varint();
    if (!s.check_count(n, 2)) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = s.read_string();
        auto port = s.read<Port>(Qlf6Port, error);
        if (!port) return nullptr;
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
        component->insert_terminal(terminal, name, false, terminal->routing_layer);
    }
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
    if (s.version >= 3) component->active_electrical_model_name = s.read_string();
    for (int labels = 0; labels < 2; ++labels) {
        n = s.read_varint();
        if (!s.check_count(n, 3)) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
            Layer layer = s.read_layer();
            std::uint64_t k = s.read_varint();
            if (!s.check_count(k, 1)) return nullptr;
            for (std::uint64_t j = 0; j < k; ++j) {
                if (labels) {
                    auto label = s.read<Label>(Qlf6Label, error);
                    if (!label) return nullptr;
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

}  // namespace

std::shared_ptr<void> Qlf6Stream::read_body(std::uint8_t tag, ErrorHandler& error) {
    switch (tag) {
        case Qlf6Model: return read_model(*this, error);
        case Qlf6Medium: return read_medium(*this, error);
        case Qlf6Technology: return read_technology(*this, error);
        case Qlf6LayerSpec: return read_layer_spec(*this);
        case Qlf6ExtrusionSpec: return read_extrusion_spec(*this, error);
        case Qlf6MaskSpec: {
            auto mask = std::make_shared<MaskSpec>(read_mask_spec(error));
            read_base(*mask);
            return mask;
        }
        case Qlf6PortSpec: return read_port_spec(*this, error);
        case Qlf6Structure: return read_structure(error);
        case Qlf6Structure3D: return not_built("3D structures", error);
        case Qlf6Port: return read_port(*this, error);
        case Qlf6Port3D: return not_built("Beam ports", error);
        case Qlf6Label: return read_label(*this);
        case Qlf6Component: return read_component(*this, error);
        case Qlf6Reference: return read_reference(*this, error);
        case Qlf6SMatrix: return not_built("S matrices", error);
        case Qlf6PoleResidueMatrix: return not_built("Pole-residue matrices", error);
        case Qlf6ElectricalSpec: return read_electrical_spec(*this);
        case Qlf6Terminal: return read_terminal(*this, error);
        case Qlf6TimeDomainModel: return not_built("Time-domain models", error);
        default: return nullptr;
    }
}

}  // namespace zolt
