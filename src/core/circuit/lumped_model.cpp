/*
 * Turns a component's lumped model into an S matrix. component_s_matrix classifies the frequencies
 * and hands over to the active model; LumpedModel::s_matrix then gets the stamp from compute_mna,
 * solves it through the port map and puts the component's ports into the result. Each step that
 * fails ends the call with null.
 */
#include "core/circuit/lumped_model.h"

#include "core/circuit/delay_estimation.h"
#include "core/hierarchy/component.h"

namespace zolt {

void attach_component_ports(SMatrix& s, const Component& component, const LumpedPortMap& port_map) {
    for (const auto& [name, entry] : port_map) {
        // Both look-ups must succeed, so a port-map name missing on either side is skipped and
        // s.ports gains no entry here.
        auto port = component.ports.find(name);
        auto slot = s.ports.find(name);
        if (port != component.ports.end() && slot != s.ports.end()) slot->second = port->second;
    }
}

std::shared_ptr<SMatrix> LumpedModel::s_matrix(Component* component, const std::vector<double>& frequencies,
                                               bool show_progress, _object* kwargs, ErrorHandler& error) {
    if (!component) {
        error.error("LumpedModel::s_matrix called with null component.");
        return nullptr;
    }
    if (port_map.empty()) {
        error.error("LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    auto mna = compute_mna(component, frequencies, show_progress, kwargs, error);
    if (error.failed()) return nullptr;
    if (!mna) {
        // A pending host-language error is left as the only report, so a null result can come with
        // an empty handler.
        if (!host_error_pending()) error.error("LumpedModel does not provide an MNA matrix.");
        return nullptr;
    }
    auto s = mna_to_s_matrix(mna, port_map, error);
    if (error.failed() || !s) return nullptr;
    attach_component_ports(*s, *component, port_map);
    return s;
}

std::shared_ptr<SMatrix> component_s_matrix(Component& component, const std::vector<double>& frequencies,
                                            bool show_progress, _object* kwargs, ErrorHandler& error) {
    // One low value decides for the whole sweep: {1e9, 2e14} is electrical because 1e9 lies below
    // 6e12.
    bool electrical = std::string(frequency_classification(frequencies)) == "electrical";
    auto model = component.active_model(electrical);
    if (!model) {
        error.error(electrical ? "No active electrical model found in component '" + component.name + "'."
                               : "No active model found in component '" + component.name + "'.");
        return nullptr;
    }
    return model->s_matrix(&component, frequencies, show_progress, kwargs, error);
}

}  // namespace zolt
