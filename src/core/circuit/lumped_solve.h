#pragma once
// The S matrix of a lumped network from its modified-nodal-analysis stamp and a port map:
// every port drives its signal terminal (against its reference terminal or ground) with a
// unit incident wave through its reference impedance while the other ports are terminated
// in theirs; one dense complex solve per frequency.
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/terminal_matrix.h"

namespace zolt {

// The reference terminal of a ground-referenced port: one byte no UTF-8 text contains.
inline const std::string ground_terminal_marker = "\xff";

struct PortMapEntry {
    std::string signal;
    std::string reference = ground_terminal_marker;
    std::complex<double> impedance{50.0, 0.0};
    bool grounded() const { return reference == ground_terminal_marker; }
    bool operator==(const PortMapEntry& other) const {
        return signal == other.signal && reference == other.reference && impedance == other.impedance;
    }
};
using LumpedPortMap = std::map<std::string, PortMapEntry>;

// 'a', 'b' (each name quoted, joined by ", "), or "(none)".
std::string format_terminal_list(const std::vector<std::string>& names);
bool resolve_port_terminals(const LumpedPortMap& port_map, const std::vector<std::string>& terminal_names,
                            ErrorHandler& error);
// Elements keyed (port k "@0", port j "@0") for every output j and input k; empty after an
// error.
std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& mna, const LumpedPortMap& port_map,
                                         ErrorHandler& error);

}  // namespace zolt
