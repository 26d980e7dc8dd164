// The technology record: identifier, text forms, equality, connections, copies and the
// in-place exchange of contents used by parametric updates.
#include "core/technology/technology.h"

#include <cmath>

#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_parser.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"

namespace zolt {

Technology::Technology() : BaseType(TechnologyType) {}

// The specification pointers are copied, so a change made through the copy to a layer, port or
// extrusion specification also shows in the source. vkd_id is copied too: when it is set, both
// technologies return the same id().
Technology::Technology(const Technology& other)
    : BaseType(other),
      vkd_id(other.vkd_id),
      name(other.name),
      version(other.version),
      layers(other.layers),
      extrusion_specs(other.extrusion_specs),
      ports(other.ports),
      connections(other.connections),
      background_media(other.background_media) {
    // The memo serves this one clone and is destroyed straight after it.
    if (other.parametric_data) {
        CopyMemo memo;
        parametric_data = parametric_data_clone(*other.parametric_data, false, memo);
        copy_memo_destroy(memo);
    }
}

Technology::~Technology() = default;

std::string Technology::id() const { return vkd_id.empty() ? BaseType::id() : vkd_id; }

namespace {

void append_layer(std::string& out, const Layer& layer) {
    out += "(" + std::to_string(layer.layer) + ", " + std::to_string(layer.datatype) + ")";
}

// Entries come out in key order, so equal maps print alike. Keys are written without escaping, and
// each entry must hold a specification, since it is dereferenced unchecked.
template <class Map>
void append_map(std::string& out, const Map& map) {
    bool first = true;
    for (const auto& [key, spec] : map) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + key + "\": " + spec->to_string(true);
    }
}

// Properties are not compared, so two layers that differ only there count as the same.
bool same_layer_spec(const LayerSpec& a, const LayerSpec& b) {
    return &a == &b || (a.layer == b.layer && a.color == b.color && a.pattern == b.pattern &&
                        a.description == b.description);
}

bool same_extrusion_spec(const ExtrusionSpec& a, const ExtrusionSpec& b) {
    if (&a == &b) return true;
    if (a.limits[0] != b.limits[0] || a.limits[1] != b.limits[1] || a.reference != b.reference) return false;
    // Written as a negated "less than" so that a NaN angle makes the specifications differ. For
    // magnitudes of 1 and above the tolerance is finer than the spacing of doubles, so there only
    // equal angles pass.
    if (!(std::fabs(a.sidewall_angle - b.sidewall_angle) < 1e-16)) return false;
    // Equal pointers, including two empty ones, need no further test; with just one mask present
    // the specifications differ.
    if (a.mask_spec != b.mask_spec) {
        if (!a.mask_spec || !b.mask_spec || !(*a.mask_spec == *b.mask_spec)) return false;
    }
    return a.media == b.media;
}

}  // namespace

std::string Technology::to_string(bool full) const {
    // An empty name with version "1.2" gives "Unnamed technology 1.2"; an empty version adds no
    // trailing space.
    if (!full) {
        std::string out = name.empty() ? "Unnamed technology" : name;
        if (!version.empty()) out += " " + version;
        return out;
    }
    std::string out = "Technology(name=\"" + name + "\", version=\"" + version + "\", layers={";
    append_map(out, layers);
    out += "}, extrusion_specs=[";
    for (std::size_t i = 0; i < extrusion_specs.size(); ++i) {
        if (i) out += ", ";
        out += extrusion_specs[i]->to_string(true);
    }
    out += "], ports={";
    append_map(out, ports);
    out += "}, connections={";
    bool first = true;
    for (const auto& [a, b] : connections) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        append_layer(out, a);
        out += ", ";
        append_layer(out, b);
        out += ")";
    }
    out += "}, background_medium=" + background_media.print(true) + ")";
    return out;
}

// vkd_id and properties take no part. Extrusion specifications are compared by position, so the
// same ones in another order make the technologies differ.
bool Technology::operator==(const Technology& other) const {
    if (this == &other) return true;
    if (name != other.name || version != other.version) return false;
    if (extrusion_specs.size() != other.extrusion_specs.size()) return false;
    if (layers.size() != other.layers.size()) return false;
    // Both maps are sorted and equally long, so equal key sets line up entry by entry and one end
    // test serves both iterators. {A, B} against {A, C} stops at the second pair.
    for (auto a = layers.begin(), b = other.layers.begin(); a != layers.end(); ++a, ++b) {
        if (a->first != b->first || !same_layer_spec(*a->second, *b->second)) return false;
    }
    if (ports.size() != other.ports.size()) return false;
    for (auto a = ports.begin(), b = other.ports.begin(); a != ports.end(); ++a, ++b) {
        if (a->first != b->first) return false;
        if (a->second != b->second && !(*a->second == *b->second)) return false;
    }
    if (connections != other.connections) return false;
    if (!(background_media == other.background_media)) return false;
    for (std::size_t i = 0; i < extrusion_specs.size(); ++i) {
        if (!same_extrusion_spec(*extrusion_specs[i], *other.extrusion_specs[i])) return false;
    }
    // True for one shared recipe and also when neither technology has one.
    if (parametric_data == other.parametric_data) return true;
    if (!parametric_data) return false;
    // A comparison that fails counts as "not equal"; its error stays in this local handler and
    // does not reach the caller.
    ErrorHandler error;
    bool equal = parametric_data_equals(*parametric_data, other.parametric_data, error);
    return equal && !error.failed();
}

// An entry with an empty pointer counts as not found, and `layer` is written only on success.
bool technology_find_layer(const Technology& technology, std::string_view name, Layer& layer) {
    auto found = technology.layers.find(std::string(name));
    if (found == technology.layers.end() || !found->second) return false;
    layer = found->second->layer;
    return true;
}

// With X < Y, both (X, Y) and (Y, X) become (X, Y), so the set holds one entry whichever way round
// a pair is given. The arguments are left alone when the result is false.
bool normalize_connection(Layer& a, Layer& b) {
    if (a == b) return false;
    if (b < a) std::swap(a, b);
    return true;
}

void Technology::add_connection(const Layer& a, const Layer& b) {
    Layer first = a, second = b;
    if (normalize_connection(first, second)) connections.emplace(first, second);
}

// The pair is put in the stored order first, since a reversed one would not be found. Removing an
// absent pair does nothing.
void Technology::remove_connection(const Layer& a, const Layer& b) {
    Layer first = a, second = b;
    if (normalize_connection(first, second)) connections.erase({first, second});
}

std::set<Layer> Technology::extrusion_layers() const {
    std::set<Layer> result;
    for (const auto& spec : extrusion_specs) {
        if (spec && spec->mask_spec) collect_mask_layers(*spec->mask_spec, result);
    }
    return result;
}

std::shared_ptr<Technology> Technology::deep_copy(const Technology& source, CopyMemo& memo) {
    auto found = memo.technologies.find(&source);
    if (found != memo.technologies.end()) return found->second;
    auto copy = std::make_shared<Technology>();
    // Recorded before the contents, so that anything copied below through the same memo that leads
    // back to `source` finds this object instead of starting another copy.
    memo.technologies.emplace(&source, copy);
    // vkd_id is not carried over, so the copy's id() is its own UUID text, unlike after the copy
    // constructor.
    copy->name = source.name;
    copy->version = source.version;
    copy->background_media = source.background_media.deep_copy();
    for (const auto& [key, spec] : source.layers) copy->layers.emplace(key, spec->copy(memo));
    for (const auto& spec : source.extrusion_specs)
        copy->extrusion_specs.push_back(ExtrusionSpec::deep_copy(*spec, memo));
    // The shared memo keeps sharing intact: one port listed under two names becomes one new port
    // under both.
    for (const auto& [key, spec] : source.ports) copy->ports.emplace(key, spec->deep_copy(memo));
    copy->connections = source.connections;
    if (source.parametric_data) {
        copy->parametric_data = parametric_data_clone(*source.parametric_data, true, memo);
        if (!copy->parametric_data) {
            // Without this, a later lookup in the same memo would return the half-filled copy as
            // if it were complete.
            memo.technologies.erase(&source);
            return nullptr;
        }
    }
    copy->copy_properties(source);
    return copy;
}

namespace {

// Exchanges values rather than pointers, so whoever holds either layer specification keeps the
// same object and sees the new contents.
void swap_layer_spec(LayerSpec& a, LayerSpec& b) {
    std::swap(a.layer, b.layer);
    a.description.swap(b.description);
    std::swap(a.color, b.color);
    std::swap(a.pattern, b.pattern);
    a.properties.swap(b.properties);
}

// The exchange goes one level deep: operands change hands whole, not member by member.
void swap_mask_spec(MaskSpec& a, MaskSpec& b) {
    std::swap(a.mask_type, b.mask_type);
    std::swap(a.operation, b.operation);
    a.operand1.swap(b.operand1);
    a.operand2.swap(b.operand2);
    std::swap(a.layer, b.layer);
    std::swap(a.dilation, b.dilation);
    std::swap(a.translation, b.translation);
    a.properties.swap(b.properties);
}

void swap_extrusion_spec(ExtrusionSpec& a, ExtrusionSpec& b) {
    std::swap(a.media, b.media);
    std::swap(a.limits, b.limits);
    std::swap(a.sidewall_angle, b.sidewall_angle);
    std::swap(a.reference, b.reference);
    a.properties.swap(b.properties);
    // Two masks trade contents and each object stays with its extrusion; when only one side has a
    // mask, the object itself moves across.
    if (a.mask_spec && b.mask_spec) swap_mask_spec(*a.mask_spec, *b.mask_spec);
    else a.mask_spec.swap(b.mask_spec);
}

void swap_port_spec_contents(PortSpec& a, PortSpec& b) {
    a.description.swap(b.description);
    std::swap(a.width, b.width);
    std::swap(a.limits, b.limits);
    std::swap(a.default_radius, b.default_radius);
    std::swap(a.num_modes, b.num_modes);
    std::swap(a.added_solver_modes, b.added_solver_modes);
    std::swap(a.polarization, b.polarization);
    std::swap(a.target_neff, b.target_neff);
    a.path_profiles.swap(b.path_profiles);
    // The electrical part moves as an object, so a pointer held to it follows it to the other
    // port.
    a.electrical_spec.swap(b.electrical_spec);
    a.properties.swap(b.properties);
}

// Common names exchange contents in place; the rest move between the two maps.
template <class Map, class Swap>
void exchange_map(Map& mine, Map& theirs, Swap swap_contents) {
    // Keys are collected first because extracting a node while looping over its map would
    // invalidate the loop's iterator. With mine {A, B} and theirs {B, C}, B trades contents, A
    // moves to theirs and C to mine, leaving {B, C} and {A, B}.
    std::vector<std::string> removed, added;
    for (auto& [key, spec] : mine) {
        auto other = theirs.find(key);
        if (other == theirs.end()) removed.push_back(key);
        else if (spec != other->second) swap_contents(*spec, *other->second);
    }
    // This scan must come before the moves: once A had gone over to theirs it would look like an
    // added key and be moved straight back.
    for (auto& [key, spec] : theirs) {
        if (!mine.count(key)) added.push_back(key);
    }
    for (const auto& key : removed) theirs.insert(mine.extract(key));
    for (const auto& key : added) mine.insert(theirs.extract(key));
}

}  // namespace

// vkd_id is not exchanged, so a technology that has one keeps its id() through an update.
void technology_update(Technology& technology, Technology& updated) {
    if (&technology == &updated) return;
    technology.name.swap(updated.name);
    technology.version.swap(updated.version);
    exchange_map(technology.layers, updated.layers, swap_layer_spec);
    auto& mine = technology.extrusion_specs;
    auto& theirs = updated.extrusion_specs;
    // Extrusions have no key and are matched by position. With 3 here and 5 in the update, the
    // first 3 trade contents, the last 2 are appended here and the other list is cut to 3.
    std::size_t common = std::min(mine.size(), theirs.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (mine[i] != theirs[i]) swap_extrusion_spec(*mine[i], *theirs[i]);
    }
    if (mine.size() > common) {
        theirs.insert(theirs.end(), mine.begin() + common, mine.end());
        mine.resize(common);
    } else if (theirs.size() > common) {
        mine.insert(mine.end(), theirs.begin() + common, theirs.end());
        theirs.resize(common);
    }
    exchange_map(technology.ports, updated.ports, swap_port_spec_contents);
    technology.connections.swap(updated.connections);
    std::swap(technology.background_media, updated.background_media);
    technology.parametric_data.swap(updated.parametric_data);
    technology.properties.swap(updated.properties);
}

}  // namespace zolt
