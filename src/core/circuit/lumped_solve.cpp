/*
 * Builds the S matrix of a lumped network by loading its nodal matrix with the port impedances and
 * solving for the terminal voltages. The port map is first checked and turned into row indices,
 * and the parts that do not depend on frequency (element pointers, output slots, drive currents)
 * are prepared once. The frequency loop then assembles, solves and converts voltages to waves, and
 * an error at one frequency discards the whole result.
 */
#include "core/circuit/lumped_solve.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Dense>

namespace zolt {

std::string format_terminal_list(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)";
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

bool resolve_port_terminals(const LumpedPortMap& port_map, const std::vector<std::string>& terminal_names,
                            ErrorHandler& error) {
    std::unordered_set<std::string> known(terminal_names.begin(), terminal_names.end());
    for (const auto& [name, entry] : port_map) {
        if (!known.count(entry.signal)) {
            error.error("Port '" + name + "' references signal terminal '" + entry.signal +
                        "' which does not exist in the nodal matrix. Available terminals: " +
                        format_terminal_list(terminal_names));
            return false;
        }
        // The ground marker is not a terminal name, so it must be tested before the look-up.
        if (!entry.grounded() && !known.count(entry.reference)) {
            error.error("Port '" + name + "' references reference terminal '" + entry.reference +
                        "' which does not exist in the nodal matrix. Available terminals: " +
                        format_terminal_list(terminal_names));
            return false;
        }
    }
    return true;
}

std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& mna, const LumpedPortMap& port_map,
                                         ErrorHandler& error) {
    if (!mna) {
        error.error("MNA matrix is null.");
        return nullptr;
    }
    if (port_map.empty()) {
        error.error("Port map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    std::vector<std::string> terminals = mna_matrix_terminal_names(*mna);
    if (terminals.empty()) {
        error.error("MNA matrix has no terminals.");
        return nullptr;
    }
    const std::size_t n = terminals.size();
    std::unordered_map<std::string, std::size_t> index;
    // emplace keeps the first index should a name occur twice.
    for (std::size_t i = 0; i < n; ++i) index.emplace(terminals[i], i);
    // Must run before the ports are built: the index.at calls below would throw on an unknown
    // terminal.
    if (!resolve_port_terminals(port_map, terminals, error)) return nullptr;
    struct Port {
        std::string name;
        std::size_t signal;
        std::ptrdiff_t reference;  // -1 for ground
        std::complex<double> z;
        double root;
    };
    std::vector<Port> ports;
    for (const auto& [name, entry] : port_map) {
        // The negated comparison also rejects a NaN real part. A positive value is needed because
        // its square root later divides the voltages.
        if (!(entry.impedance.real() > 0.0)) {
            error.error("Reference impedance for port '" + name + "' must have a positive real part.");
            return nullptr;
        }
        ports.push_back({name, index.at(entry.signal),
                         entry.grounded() ? -1 : static_cast<std::ptrdiff_t>(index.at(entry.reference)),
                         entry.impedance, std::sqrt(entry.impedance.real())});
    }
    const std::size_t p = ports.size();
    const std::size_t m = mna->frequencies.size();
    auto result = std::make_shared<SMatrix>();
    result->frequencies = mna->frequencies;
    for (const auto& port : ports) result->ports[port.name] = nullptr;
    // Row-major pointers into the stamp, so the frequency loop needs no key look-ups; null means
    // the pair has no element and counts as zero.
    std::vector<const ComplexVector*> stamp(n * n, nullptr);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            auto found = mna->elements.find({terminals[i], terminals[j]});
            if (found != mna->elements.end()) stamp[i * n + j] = &found->second;
        }
    std::vector<ComplexVector*> out(p * p);
    // Row j is the output port and column k the driven port, while the element key names the
    // driven port first.
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < p; ++k)
            out[j * p + k] = &(result->elements[{ports[k].name + "@0", ports[j].name + "@0"}] = ComplexVector(m));
    const Eigen::Index size = static_cast<Eigen::Index>(n);
    Eigen::MatrixXcd b = Eigen::MatrixXcd::Zero(size, static_cast<Eigen::Index>(p));
    for (std::size_t k = 0; k < p; ++k) {
        // Norton current of a source of 2 * sqrt(Re z) volts behind z. For z = 50 the root is
        // 7.071 and the drive 0.2828.
        std::complex<double> drive = std::complex<double>(2.0 * ports[k].root, 0.0) / ports[k].z;
        b(static_cast<Eigen::Index>(ports[k].signal), static_cast<Eigen::Index>(k)) = drive;
        // The current that enters at the signal terminal leaves at the reference; for a grounded
        // port the return has no row.
        if (ports[k].reference >= 0) b(ports[k].reference, static_cast<Eigen::Index>(k)) = -drive;
    }
    Eigen::MatrixXcd a(size, size), x;
    for (std::size_t f = 0; f < m; ++f) {
        // The matrix is reused, and the terminations are added with +=, so values of the previous
        // frequency must go first.
        a.setZero();
        // The flat index splits into row i / n and column i % n: with n = 3, i = 5 is row 1,
        // column 2. Samples beyond the end of a short element stay zero.
        for (std::size_t i = 0; i < n * n; ++i)
            if (stamp[i] && f < stamp[i]->size()) a(i / n, i % n) = (*stamp[i])[f];
        for (const auto& port : ports) {
            // Every port is terminated at once, the driven one included, so one matrix serves all
            // the drives.
            std::complex<double> y = 1.0 / port.z;
            auto s = static_cast<Eigen::Index>(port.signal);
            a(s, s) += y;
            if (port.reference >= 0) {
                a(port.reference, port.reference) += y;
                a(s, port.reference) -= y;
                a(port.reference, s) -= y;
            }
        }
        // One factorisation solves all drives: column k of x holds the terminal voltages while
        // port k is driven.
        x = a.fullPivLu().solve(b);
        for (Eigen::Index c = 0; c < x.cols(); ++c)
            for (Eigen::Index r = 0; r < x.rows(); ++r)
                if (!std::isfinite(x(r, c).real()) || !std::isfinite(x(r, c).imag())) {
                    error.error("Singular augmented MNA matrix at frequency index " + std::to_string(f) +
                                ". Check for floating nodes with no path to any port or ground.");
                    return nullptr;
                }
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t k = 0; k < p; ++k) {
                // A lone 0.02 S load on a 50 ohm grounded port gives 0.2828 / 0.04 = 7.071 V,
                // which over the root is 1, and minus the incident wave 0: no reflection. Without
                // the load it is 14.14 V, so 2 - 1 = 1.
                std::complex<double> v = x(static_cast<Eigen::Index>(ports[j].signal), static_cast<Eigen::Index>(k));
                if (ports[j].reference >= 0) v -= x(ports[j].reference, static_cast<Eigen::Index>(k));
                v = {v.real() / ports[j].root, v.imag() / ports[j].root};
                if (j == k) v -= 1.0;
                (*out[j * p + k])[f] = v;
            }
    }
    return result;
}

}  // namespace zolt
