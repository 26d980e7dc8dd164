#pragma once
// The cell of a design: structures and labels per layer, references placing other
// components, planar ports, beam ports and terminals by name, models by name, virtual
// connections between the ports of its references, its technology and, for parametric
// components, the recipe that rebuilds it. Every element is held through a shared pointer
// and may be shared with other holders; the component owns only its texts and containers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/geometry/structure.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/technology/layer.h"

namespace zolt {

class Model;
class ParametricData;
class Port;
class Port3D;
class Technology;
class Terminal;
struct CopyMemo;

struct ReferencePortEnd {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    std::uint64_t repetition_index = 0;

    // The same reference object (identity), index and name.
    bool operator==(const ReferencePortEnd& other) const {
        return reference == other.reference && repetition_index == other.repetition_index &&
               port_name == other.port_name;
    }
};

struct VirtualConnection {
    ReferencePortEnd first;
    ReferencePortEnd second;

    // Ends equal pairwise or crosswise.
    bool operator==(const VirtualConnection& other) const {
        return (first == other.first && second == other.second) || (first == other.second && second == other.first);
    }
};

template <class T>
using LayerMap = std::map<Layer, std::vector<std::shared_ptr<T>>>;
// Name-keyed maps order names byte-wise (std::string compares as unsigned bytes).
template <class T>
using NameMap = std::map<std::string, std::shared_ptr<T>>;

// Component identity to a shared pointer of it.
using ComponentPtrMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;
using ComponentCallback = std::function<bool(const std::shared_ptr<Component>&)>;

template <class T>
using IdentitySet = std::unordered_set<const T*>;

class Component : public BaseType {
public:
    std::string _vkd_id;
    std::string name;
    std::vector<std::shared_ptr<Reference>> references;
    LayerMap<Structure> structures;
    LayerMap<Label> labels;
    NameMap<Port> ports;
    NameMap<Port3D> ports3d;
    NameMap<Terminal> terminals;
    NameMap<Model> models;
    std::vector<VirtualConnection> virtual_connections;
    std::string active_optical_model_name;
    std::string active_electrical_model_name;
    std::shared_ptr<Technology> technology;
    std::shared_ptr<ParametricData> parametric_data;

    Component() : BaseType(ComponentType) {}
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    // Tears long reference chains down without recursion and without allocating.
    ~Component() override;

    std::string id() const override;
    std::string to_string(bool full) const override;

    std::size_t structure_count() const;
    std::size_t label_count() const;

    // Field-by-field equality (identifiers, _vkd_id and properties aside), through the whole
    // reference tree; models and recipes compared through one handler that must stay below
    // error level.
    bool operator==(const Component& other) const;
    bool operator!=(const Component& other) const { return !(*this == other); }

    // No structure, label or non-empty reference (and, with include_ports, no port or
    // terminal), through the whole tree.
    bool is_empty(bool include_ports) const;

    // Content removal by identity; the every-layer forms drop every layer left empty.
    void remove_structure(const IdentitySet<Structure>& set);
    void remove_structure_on_layer(const IdentitySet<Structure>& set, const Layer& layer);
    void remove_label(const IdentitySet<Label>& set);
    void remove_label_on_layer(const IdentitySet<Label>& set, const Layer& layer);
    void remove_reference(const IdentitySet<Reference>& set);

    // Ports: a name lives in at most one of ports and ports3d.
    void insert_port(const std::shared_ptr<Port>& port, const std::string& port_name);
    void insert_port3d(const std::shared_ptr<Port3D>& port, const std::string& port_name);
    std::uint64_t next_port_index(bool electrical) const;
    std::string unique_port_name(const std::shared_ptr<Port>& port);
    std::string unique_port3d_name(const std::shared_ptr<Port3D>& port);
    void rename_port(const std::string& old_name, const std::string& new_name);

    std::string add_terminal(const std::shared_ptr<Terminal>& terminal, bool add_structure, const Layer& layer);
    void insert_terminal(const std::shared_ptr<Terminal>& terminal, const std::string& terminal_name,
                         bool add_structure, const Layer& layer);
    void remove_terminal(const std::string& terminal_name, bool remove_structure);
    void rename_terminal(const std::string& old_name, const std::string& new_name);

    // Models and the two active names.
    void insert_model(const std::shared_ptr<Model>& model, const std::string& model_name, bool optical,
                      bool electrical);
    std::string add_model(const std::shared_ptr<Model>& model, bool optical, bool electrical);
    void remove_model(const std::string& model_name);
    void rename_model(const std::string& old_name, const std::string& new_name);
    std::shared_ptr<Model> active_model(bool electrical) const;

    // Every component reachable through references (this one only on a cycle).
    ComponentPtrMap dependencies() const;
    // The first component found that reaches itself, or empty.
    std::shared_ptr<Component> detect_dependency_cycle() const;
    // Whether placing `child` in this component would close a cycle.
    bool would_create_cycle(const Component* child) const;

    // The structures of one layer (or of every layer) as polygons in this component's
    // coordinates, through references down to `depth` (negative: unlimited), each reference's
    // polygons placed once per repetition. Components named in `skip` give none of their own.
    static void get_layer_polygons(std::vector<Polygon>& out, const Component& component, bool use_layer,
                                   const Layer& layer, std::int32_t depth,
                                   const std::unordered_set<std::string>& skip, ErrorHandler& error);

    // A copy through the memo (empty on failure, a host-language error possibly pending).
    static std::shared_ptr<Component> copy(const std::shared_ptr<Component>& source, bool deep,
                                           bool copy_technology, CopyMemo& memo);

private:
    // During teardown, the component being drained one level up, whose next reference owns
    // this one: the walk keeps its path here because it may not allocate.
    Component* teardown_parent_ = nullptr;
};

// Pre-order export list of a tree: the root first, each component once, parents before the
// components first reached through them. The pointers do not own their components.
void collect_export_components(const std::shared_ptr<Component>& component,
                               std::vector<std::shared_ptr<Component>>& list, ComponentPtrMap& map);

// Deepest chain of references that an export follows while its callback may still add to the
// hierarchy (the depth native files store, too): a callback that places a new component on every
// call would otherwise be followed until memory runs out.
inline constexpr std::size_t max_export_nesting = 512;

// Copies for export: one shallow copy per distinct component, parents first; each copy's
// references still place the source components. False when a copy or the callback fails, or when
// a callback is given and the chain of copies grows deeper than `max_export_nesting` (reported in
// `error` when given).
bool copy_hierarchy_for_export(const std::shared_ptr<Component>& component,
                               std::vector<std::shared_ptr<Component>>& list, ComponentPtrMap& map, CopyMemo& memo,
                               const ComponentCallback& callback, ErrorHandler* error = nullptr);

// The members of `set` that no member references directly.
std::vector<std::shared_ptr<Component>> find_top_level(const std::vector<std::shared_ptr<Component>>& set);

}  // namespace zolt
