/*
 * Finds the ports of placed instances that nothing in a component's netlist uses and promotes them
 * to ports of the component itself, on request doing the same for its dependencies first. The
 * promotion works on copies of the unused ports, sorts planar and 3D ports separately by center,
 * then merges the two lists so that names are handed out in one spatial order. Dependencies come
 * first because a component's instances are read through the components they place.
 */
#include "core/circuit/reference_ports.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/copy_memo.h"
#include "core/circuit/netlist.h"
#include "core/hierarchy/model.h"
#include "core/hierarchy/virtual_connections.h"
#include "core/ports/connectivity.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

// Appends to both vectors without clearing them, and leaves them untouched when the component has
// no references.
void disconnected_reference_ports(const Component& component, std::vector<std::shared_ptr<Port>>& ports,
                                  std::vector<std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error) {
    if (component.references.empty()) return;
    Netlist netlist = get_netlist(component, error, false, true);
    // The key is instance index, port name and mode count, so a port counts as used only if all
    // three match.
    std::unordered_set<InstancePort, InstancePortHash> used;
    for (const auto* list : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& pair : *list) {
            used.insert(pair.first);
            used.insert(pair.second);
        }
    // Instance ports that are keys here are skipped as well, even when they appear in no
    // connection pair.
    for (const auto& entry : netlist.ports) used.insert(entry.first);

    for (std::uint64_t i = 0; i < netlist.instances.size(); ++i) {
        const Reference& instance = *netlist.instances[i];
        for (auto& entry : placed_instance_ports(instance)) {
            const Port& port = *entry.second;
            if (used.count({i, entry.first, port.num_modes()})) continue;
            ports.push_back(std::make_shared<Port>(port));
        }
        for (auto& entry : placed_instance_ports3d(instance)) {
            const Port3D& port = *entry.second;
            // A 3D port without a mode is looked up with a mode count of 0.
            if (used.count({i, entry.first, port.mode ? port.mode->num_modes() : 0u})) continue;
            ports3d.push_back(std::make_shared<Port3D>(port));
        }
    }
}

namespace {

// The model copy and the port promotion of one component (its dependencies done already).
std::vector<std::string> add_own_reference_ports(Component& component, const std::shared_ptr<Model>& model,
                                                 ErrorHandler& error) {
    std::vector<std::string> names;
    // The model is copied only when neither active_model query finds one, so existing models are
    // kept.
    if (model && !component.active_model(true) && !component.active_model(false)) {
        CopyMemo memo;
        std::shared_ptr<Model> copy = model->copy(true, memo);
        // Released before the null check, so the failure return needs no cleanup of its own.
        copy_memo_destroy(memo);
        if (!copy) {
            error.error("Error copying model.");
            return names;
        }
        component.add_model(copy, true, true);
    }

    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    disconnected_reference_ports(component, ports, ports3d, error);
    // Stable sorts: ports at one center keep their instance order, so the generated names do
    // not depend on anything but the component.
    std::stable_sort(ports.begin(), ports.end(),
                     [](const auto& a, const auto& b) { return port_center_less(*a, *b); });
    std::stable_sort(ports3d.begin(), ports3d.end(),
                     [](const auto& a, const auto& b) { return port3d_center_less(*a, *b); });

    std::size_t i = 0, j = 0;
    while (i < ports.size() || j < ports3d.size()) {
        bool beam_first = false;
        if (j < ports3d.size() && i < ports.size()) {
            const auto& b = ports3d[j]->center;
            const auto& p = ports[i]->center;
            // Compares x, then y, then z, with the planar port taken at z = 0. Against a port at
            // (1, 2), a beam at (1, 2, -3) goes first, while one at (1, 2, 0) goes after it.
            beam_first = b[0] < p.x || (b[0] == p.x && (b[1] < p.y || (b[1] == p.y && b[2] < 0)));
        } else {
            beam_first = j < ports3d.size();
        }
        if (beam_first) names.push_back(component.unique_port3d_name(ports3d[j++]));
        else names.push_back(component.unique_port_name(ports[i++]));
    }
    return names;
}

}  // namespace

// Returns only the names added to `component`; those of dependencies are dropped. `visited` is
// updated in place, so a dependency already in it is skipped together with its subtree.
std::vector<std::string> add_reference_ports(Component& component, bool include_dependencies,
                                             const std::shared_ptr<Model>& model, IdentitySet<Component>& visited,
                                             ErrorHandler& error) {
    if (include_dependencies) {
        // Depth first, each dependency before the component that places it, on an explicit
        // stack so that deep hierarchies cannot exhaust the call stack.
        struct Frame {
            Component* component;
            std::size_t next;
        };
        std::vector<Frame> stack{{&component, 0}};
        // The root frame is never popped: the loop ends once it is alone with its references
        // exhausted, and the final return handles the root.
        while (stack.size() > 1 || stack.back().next < component.references.size()) {
            Frame& frame = stack.back();
            if (frame.next < frame.component->references.size()) {
                const auto& reference = frame.component->references[frame.next++];
                Component* child = reference ? reference->component.get() : nullptr;
                // Marking on push handles shared dependencies once. If A places B and C, and B
                // places C, the order is C, B, A.
                if (!child || !visited.insert(child).second) continue;
                // This may reallocate the stack and invalidate `frame`, so the loop must restart
                // without touching it.
                stack.push_back({child, 0});
                continue;
            }
            add_own_reference_ports(*frame.component, model, error);
            stack.pop_back();
        }
    }
    return add_own_reference_ports(component, model, error);
}

}  // namespace zolt
