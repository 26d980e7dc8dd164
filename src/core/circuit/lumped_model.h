#pragma once
// A model that delivers the modified-nodal-analysis stamp of a component; its S matrix is the
// nodal solve of that stamp through the port map.
#include <memory>
#include <string>
#include <vector>

#include "core/circuit/lumped_solve.h"
#include "core/hierarchy/model.h"

namespace zolt {

class LumpedModel : public Model {
public:
    // Ports by name: signal terminal, reference terminal (or the ground marker), impedance.
    LumpedPortMap port_map;

    bool is_lumped() const override { return true; }
    std::shared_ptr<SMatrix> s_matrix(Component* component, const std::vector<double>& frequencies, bool show_progress,
                                      _object* kwargs, ErrorHandler& error) override;
    std::shared_ptr<Model> from_legacy_bytes(const std::string&) const override { return nullptr; }

    // The stamp at (ideally) the given frequencies; a failure is recorded in the handler or
    // left as a host-language error (see host_error_pending).
    virtual std::shared_ptr<MNAMatrix> compute_mna(Component* component, const std::vector<double>& frequencies,
                                                   bool show_progress, _object* kwargs, ErrorHandler& error) = 0;
    // Whether a failed compute_mna left a host-language error for the caller.
    virtual bool host_error_pending() const { return false; }

    static std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& mna,
                                                    const LumpedPortMap& port_map, ErrorHandler& error) {
        return zolt::mna_to_s_matrix(mna, port_map, error);
    }
};

// The component's planar ports placed in the S matrix's entries of the port-map names.
void attach_component_ports(SMatrix& s, const Component& component, const LumpedPortMap& port_map);

// The component's S matrix through its active model: electrical when any frequency is below
// 6 THz, optical otherwise.
std::shared_ptr<SMatrix> component_s_matrix(Component& component, const std::vector<double>& frequencies,
                                            bool show_progress, _object* kwargs, ErrorHandler& error);

}  // namespace zolt
