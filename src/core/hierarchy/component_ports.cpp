// Ports, terminals and models of a component: inserting, generated names, renaming,
// removal and the active models.
#include <utility>

#include "core/hierarchy/component.h"
#include "core/hierarchy/model.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"

namespace zolt {

namespace {

// Renames in one map: exchange when both names are present, move otherwise.
template <class T>
void rename_in(NameMap<T>& map, const std::string& old_name, const std::string& new_name) {
    // A missing old name or an unchanged name leaves the map untouched.
    auto a = map.find(old_name);
    if (a == map.end() || old_name == new_name) return;
    auto b = map.find(new_name);
    if (b != map.end()) {
        // Only the pointers change places and both keys stay, so neither item is lost when the new
        // name is already in use.
        std::swap(a->second, b->second);
        return;
    }
    // The pointer is moved out first because erasing the entry destroys whatever it still holds.
    std::shared_ptr<T> item = std::move(a->second);
    map.erase(a);
    map.emplace(new_name, std::move(item));
}

}  // namespace

// Planar and 3D ports share one set of names. Writing a name into one map therefore erases it from
// the other, and a port already stored under that name is replaced whichever kind it was.
void Component::insert_port(const std::shared_ptr<Port>& port, const std::string& port_name) {
    ports[port_name] = port;
    ports3d.erase(port_name);
}

void Component::insert_port3d(const std::shared_ptr<Port3D>& port, const std::string& port_name) {
    ports3d[port_name] = port;
    ports.erase(port_name);
}

// Counts the ports that share a name prefix: electrical planar ports on one side, all 3D ports
// plus the remaining planar ones on the other. A null planar entry counts as not electrical. With
// two optical ports, one electrical port and one 3D port, the result is 1 for electrical and 3
// otherwise.
std::uint64_t Component::next_port_index(bool electrical) const {
    std::uint64_t count = electrical ? 0 : ports3d.size();
    for (const auto& entry : ports) {
        bool is_electrical = entry.second && entry.second->is_electrical();
        if (is_electrical == electrical) ++count;
    }
    return count;
}

// The count is only a first guess, since removals and chosen names leave gaps and collisions. With
// P0 and P2 present the count is 2, P2 is taken, and the port becomes P3; the gap at P1 is not
// filled. Both maps are probed because a name may stand in only one of them. A null port is named
// with P.
std::string Component::unique_port_name(const std::shared_ptr<Port>& port) {
    bool electrical = port && port->is_electrical();
    const char* prefix = electrical ? "E" : "P";
    std::uint64_t i = next_port_index(electrical);
    std::string candidate = prefix + std::to_string(i);
    while (ports.count(candidate) || ports3d.count(candidate)) candidate = prefix + std::to_string(++i);
    ports[candidate] = port;
    return candidate;
}

// 3D ports take the P prefix and continue the same numbering as the planar ports that are not
// electrical.
std::string Component::unique_port3d_name(const std::shared_ptr<Port3D>& port) {
    std::uint64_t i = next_port_index(false);
    std::string candidate = "P" + std::to_string(i);
    while (ports.count(candidate) || ports3d.count(candidate)) candidate = "P" + std::to_string(++i);
    ports3d[candidate] = port;
    return candidate;
}

// A new name that is in use leads to an exchange, even between the two kinds of port, so no port
// is dropped. An old name found in neither map changes nothing.
void Component::rename_port(const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name) return;
    auto a3 = ports3d.find(old_name);
    auto a2 = ports.find(old_name);
    auto b3 = ports3d.find(new_name);
    auto b2 = ports.find(new_name);
    if (a3 != ports3d.end()) {
        if (b3 != ports3d.end()) {
            std::swap(a3->second, b3->second);
        } else if (b2 != ports.end()) {
            // Cross exchange: the beam port takes the new name, the planar port the old one.
            std::shared_ptr<Port3D> beam = std::move(a3->second);
            std::shared_ptr<Port> planar = std::move(b2->second);
            // Both old entries go before the new ones are written, so each name ends in exactly
            // one map. Renaming A to B, with A a 3D port and B a planar one, leaves B in ports3d
            // and A in ports.
            ports3d.erase(a3);
            ports.erase(b2);
            ports3d[new_name] = std::move(beam);
            ports[old_name] = std::move(planar);
        } else {
            rename_in(ports3d, old_name, new_name);
        }
    } else if (a2 != ports.end()) {
        if (b2 != ports.end()) {
            std::swap(a2->second, b2->second);
        } else if (b3 != ports3d.end()) {
            // The same cross exchange with the roles turned round: the planar port takes the new
            // name.
            std::shared_ptr<Port> planar = std::move(a2->second);
            std::shared_ptr<Port3D> beam = std::move(b3->second);
            ports.erase(a2);
            ports3d.erase(b3);
            ports[new_name] = std::move(planar);
            ports3d[old_name] = std::move(beam);
        } else {
            rename_in(ports, old_name, new_name);
        }
    }
}

// Numbering starts at the number of terminals and moves up past taken names. With add_structure
// the layer list receives the terminal's own structure pointer, not a copy, so a change to that
// structure shows in both places. The layer is used only in that case.
std::string Component::add_terminal(const std::shared_ptr<Terminal>& terminal, bool add_structure,
                                    const Layer& layer) {
    std::uint64_t i = terminals.size();
    std::string candidate = "T" + std::to_string(i);
    while (terminals.count(candidate)) candidate = "T" + std::to_string(++i);
    terminals[candidate] = terminal;
    if (add_structure && terminal) structures[layer].push_back(terminal->structure);
    return candidate;
}

void Component::insert_terminal(const std::shared_ptr<Terminal>& terminal, const std::string& terminal_name,
                                bool add_structure, const Layer& layer) {
    auto found = terminals.find(terminal_name);
    // The replaced terminal's structure is taken out before the new one is appended. Inserting a
    // terminal again with the same structure thus leaves that structure listed once; in the
    // opposite order the removal would hit the new entry too. Without add_structure the old
    // structure stays in the component.
    if (found != terminals.end() && add_structure && found->second && found->second->structure)
        remove_structure({found->second->structure.get()});
    terminals[terminal_name] = terminal;
    if (add_structure && terminal) structures[layer].push_back(terminal->structure);
}

void Component::remove_terminal(const std::string& terminal_name, bool remove_structure_too) {
    auto found = terminals.find(terminal_name);
    if (found == terminals.end()) return;
    // The local pointer keeps the terminal, and with it the structure, alive until the structure
    // has been removed by its raw address.
    std::shared_ptr<Terminal> terminal = std::move(found->second);
    terminals.erase(found);
    if (remove_structure_too && terminal && terminal->structure) remove_structure({terminal->structure.get()});
}

void Component::rename_terminal(const std::string& old_name, const std::string& new_name) {
    rename_in(terminals, old_name, new_name);
}

// A flag that is false leaves the current active name of that kind as it was; it does not
// deactivate anything.
void Component::insert_model(const std::shared_ptr<Model>& model, const std::string& model_name, bool optical,
                             bool electrical) {
    models[model_name] = model;
    if (optical) active_optical_model_name = model_name;
    if (electrical) active_electrical_model_name = model_name;
}

// The plain name is tried first, then numbers from 1: Model, Model1, Model2. A null model is
// stored under the same fallback name.
std::string Component::add_model(const std::shared_ptr<Model>& model, bool optical, bool electrical) {
    std::string base = model ? model->name() : std::string("Model");
    std::string candidate = base;
    for (std::uint64_t i = 1; models.count(candidate); ++i) candidate = base + std::to_string(i);
    insert_model(model, candidate, optical, electrical);
    return candidate;
}

// No other model is promoted when the active one goes.
void Component::remove_model(const std::string& model_name) {
    models.erase(model_name);
    if (active_optical_model_name == model_name) active_optical_model_name.clear();
    if (active_electrical_model_name == model_name) active_electrical_model_name.clear();
}

void Component::rename_model(const std::string& old_name, const std::string& new_name) {
    rename_in(models, old_name, new_name);
    if (active_optical_model_name == old_name) active_optical_model_name = new_name;
    if (active_electrical_model_name == old_name) active_electrical_model_name = new_name;
}

// The active model is stored by name and looked up on each call, so a name without an entry gives
// null.
std::shared_ptr<Model> Component::active_model(bool electrical) const {
    auto found = models.find(electrical ? active_electrical_model_name : active_optical_model_name);
    return found == models.end() ? nullptr : found->second;
}

}  // namespace zolt
