#include "core/hierarchy/component.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <utility>

#include "core/base/properties.h"
#include "core/hierarchy/model.h"
#include "core/parametric/parametric.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/technology.h"

namespace zolt {

namespace {

// The next reference a component still holds, in its placements first and then in its
// virtual connections; empty slots met on the way are dropped. Null when none is left.
std::shared_ptr<Reference>* next_owned_reference(Component& component) {
    auto& references = component.references;
    while (!references.empty()) {
        if (references.back()) return &references.back();
        references.pop_back();
    }
    auto& connections = component.virtual_connections;
    while (!connections.empty()) {
        VirtualConnection& connection = connections.back();
        if (connection.first.reference) return &connection.first.reference;
        if (connection.second.reference) return &connection.second.reference;
        connections.pop_back();
    }
    return nullptr;
}

template <class T>
bool pointer_maps_equal(const NameMap<T>& a, const NameMap<T>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (i->second == j->second) continue;
        if (!i->second || !j->second || !(*i->second == *j->second)) return false;
    }
    return true;
}

template <class T, class Equal>
bool layer_maps_equal(const LayerMap<T>& a, const LayerMap<T>& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (std::size_t k = 0; k < i->second.size(); ++k) {
            const auto& x = i->second[k];
            const auto& y = j->second[k];
            if (x == y) continue;
            if (!x || !y || !equal(*x, *y)) return false;
        }
    }
    return true;
}

// An end of a virtual connection as the component's value holds it: the reference by its place
// among the component's references (a copy or a stored form has other reference objects in
// the same places), the reference object itself only when the component does not place it.
struct ConnectionEnd {
    std::size_t position;
    const Reference* unplaced;
    const std::string* port_name;
    std::uint64_t repetition_index;
    bool operator==(const ConnectionEnd& other) const {
        return position == other.position && unplaced == other.unplaced && *port_name == *other.port_name &&
               repetition_index == other.repetition_index;
    }
};

using ReferencePositions = std::unordered_map<const Reference*, std::size_t>;

ReferencePositions reference_positions(const Component& component) {
    ReferencePositions positions;
    for (std::size_t i = 0; i < component.references.size(); ++i)
        positions.emplace(component.references[i].get(), i);  // the first place of a reference placed twice
    return positions;
}

ConnectionEnd connection_end(const ReferencePortEnd& end, const ReferencePositions& positions) {
    const auto found = positions.find(end.reference.get());
    if (found != positions.end()) return {found->second, nullptr, &end.port_name, end.repetition_index};
    return {static_cast<std::size_t>(-1), end.reference.get(), &end.port_name, end.repetition_index};
}

// The same connections in any order, each with its ends in either order.
bool connections_equal(const Component& a, const Component& b) {
    const ReferencePositions a_positions = reference_positions(a), b_positions = reference_positions(b);
    std::vector<std::pair<ConnectionEnd, ConnectionEnd>> remaining;
    remaining.reserve(b.virtual_connections.size());
    for (const auto& connection : b.virtual_connections)
        remaining.emplace_back(connection_end(connection.first, b_positions),
                               connection_end(connection.second, b_positions));
    for (const auto& connection : a.virtual_connections) {
        const ConnectionEnd first = connection_end(connection.first, a_positions);
        const ConnectionEnd second = connection_end(connection.second, a_positions);
        auto found = std::find_if(remaining.begin(), remaining.end(), [&](const auto& other) {
            return (other.first == first && other.second == second) || (other.first == second && other.second == first);
        });
        if (found == remaining.end()) return false;
        remaining.erase(found);
    }
    return remaining.empty();
}

struct PairHash {
    std::size_t operator()(const std::pair<const Component*, const Component*>& p) const {
        return static_cast<std::size_t>(hash_combine(reinterpret_cast<std::uintptr_t>(p.first),
                                                     reinterpret_cast<std::uintptr_t>(p.second)));
    }
};

// Everything but the components placed by the references, whose pairs are handed back for
// the caller's work list.
bool shallow_equal(const Component& a, const Component& b,
                   std::vector<std::pair<const Component*, const Component*>>& children) {
    if (a.name != b.name || a.references.size() != b.references.size() || a.structures.size() != b.structures.size() ||
        a.labels.size() != b.labels.size() || a.models.size() != b.models.size() ||
        a.virtual_connections.size() != b.virtual_connections.size())
        return false;
    if (a.active_optical_model_name != b.active_optical_model_name ||
        a.active_electrical_model_name != b.active_electrical_model_name)
        return false;
    if (a.technology && b.technology && a.technology != b.technology && !(*a.technology == *b.technology))
        return false;
    if (!layer_maps_equal(a.structures, b.structures,
                          [](const Structure& x, const Structure& y) { return structure_equal(x, y); }))
        return false;
    if (!layer_maps_equal(a.labels, b.labels, [](const Label& x, const Label& y) { return x == y; })) return false;
    if (!pointer_maps_equal(a.ports, b.ports) || !pointer_maps_equal(a.ports3d, b.ports3d) ||
        !pointer_maps_equal(a.terminals, b.terminals))
        return false;
    for (std::size_t i = 0; i < a.references.size(); ++i) {
        const auto& x = a.references[i];
        const auto& y = b.references[i];
        if (x == y) continue;
        if (!x || !y || !x->placement_equal(*y)) return false;
        if (x->component == y->component) continue;
        if (!x->component || !y->component) return false;
        children.emplace_back(x->component.get(), y->component.get());
    }
    if (!connections_equal(a, b)) return false;
    ErrorHandler error;
    for (auto i = a.models.begin(), j = b.models.begin(); i != a.models.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (i->second) {
            if (!i->second->equals(j->second, error)) return false;
        } else if (j->second) {
            return false;
        }
    }
    if (a.parametric_data != b.parametric_data) {
        if (!a.parametric_data || !parametric_data_equals(*a.parametric_data, b.parametric_data, error)) return false;
    }
    return error.level < ErrorHandler::error_level;
}

}  // namespace

// A reference that is the last owner of a component that is the last owner of its own references
// is not released in place (that would nest one destructor per level of the hierarchy): the walk
// descends into the component, drains it, climbs back and releases the emptied component. The
// path lives in the components themselves, so the walk allocates nothing and cannot throw while
// an exception unwinds the stack.
Component::~Component() {
    Component* current = this;
    while (true) {
        std::shared_ptr<Reference>* slot = next_owned_reference(*current);
        if (!slot) {
            if (current == this) break;
            Component* parent = current->teardown_parent_;
            // The parent has not moved since the descent, so its next slot is the one that owns
            // `current`; releasing it destroys a component with nothing left to walk.
            std::shared_ptr<Reference>* owner = next_owned_reference(*parent);
            current = parent;
            owner->reset();
            continue;
        }
        Reference* reference = slot->get();
        if (slot->use_count() == 1 && reference->component && reference->component.use_count() == 1) {
            Component* child = reference->component.get();
            child->teardown_parent_ = current;
            current = child;
            continue;
        }
        slot->reset();
    }
}

std::string Component::id() const { return _vkd_id.empty() ? BaseType::id() : _vkd_id; }

std::string Component::to_string(bool full) const {
    if (full)
        return "Component(name=\"" + name + "\", technology=" + (technology ? technology->to_string(true) : "None") +
               ")";
    if (name.empty()) return "Unnamed Component";
    return "Component \"" + name + "\"";
}

std::size_t Component::structure_count() const {
    std::size_t count = 0;
    for (const auto& entry : structures) count += entry.second.size();
    return count;
}

std::size_t Component::label_count() const {
    std::size_t count = 0;
    for (const auto& entry : labels) count += entry.second.size();
    return count;
}

bool Component::operator==(const Component& other) const {
    // A work list over pairs of components, each pair compared once: deep chains take no
    // stack and shared sub-hierarchies are not compared again along every path.
    std::vector<std::pair<const Component*, const Component*>> work{{this, &other}};
    std::unordered_set<std::pair<const Component*, const Component*>, PairHash> seen;
    seen.insert(work.front());
    std::vector<std::pair<const Component*, const Component*>> children;
    while (!work.empty()) {
        auto [a, b] = work.back();
        work.pop_back();
        if (a == b) continue;
        children.clear();
        if (!shallow_equal(*a, *b, children)) return false;
        for (const auto& pair : children)
            if (seen.insert(pair).second) work.push_back(pair);
    }
    return true;
}

bool Component::is_empty(bool include_ports) const {
    if (include_ports && (!ports.empty() || !ports3d.empty() || !terminals.empty())) return false;
    // References ask their components without the ports, once per component.
    std::vector<const Component*> work{this};
    std::unordered_set<const Component*> seen{this};
    while (!work.empty()) {
        const Component* c = work.back();
        work.pop_back();
        for (const auto& entry : c->structures)
            if (!entry.second.empty()) return false;
        for (const auto& entry : c->labels)
            if (!entry.second.empty()) return false;
        for (const auto& reference : c->references)
            if (reference && reference->component && seen.insert(reference->component.get()).second)
                work.push_back(reference->component.get());
    }
    return true;
}

namespace {

template <class T>
void remove_from_list(std::vector<std::shared_ptr<T>>& list, const IdentitySet<T>& set) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::shared_ptr<T>& item) { return set.count(item.get()) > 0; }),
               list.end());
}

template <class T>
void remove_everywhere(LayerMap<T>& map, const IdentitySet<T>& set) {
    for (auto it = map.begin(); it != map.end();) {
        remove_from_list(it->second, set);
        it = it->second.empty() ? map.erase(it) : std::next(it);
    }
}

template <class T>
void remove_on_layer(LayerMap<T>& map, const IdentitySet<T>& set, const Layer& layer) {
    auto it = map.find(layer);
    if (it == map.end()) return;
    remove_from_list(it->second, set);
    if (it->second.empty()) map.erase(it);
}

}  // namespace

void Component::remove_structure(const IdentitySet<Structure>& set) { remove_everywhere(structures, set); }

void Component::remove_structure_on_layer(const IdentitySet<Structure>& set, const Layer& layer) {
    remove_on_layer(structures, set, layer);
}

void Component::remove_label(const IdentitySet<Label>& set) { remove_everywhere(labels, set); }

void Component::remove_label_on_layer(const IdentitySet<Label>& set, const Layer& layer) {
    remove_on_layer(labels, set, layer);
}

void Component::remove_reference(const IdentitySet<Reference>& set) {
    remove_from_list(references, set);
    virtual_connections.erase(std::remove_if(virtual_connections.begin(), virtual_connections.end(),
                                             [&](const VirtualConnection& c) {
                                                 return set.count(c.first.reference.get()) > 0 ||
                                                        set.count(c.second.reference.get()) > 0;
                                             }),
                              virtual_connections.end());
}

}  // namespace zolt
