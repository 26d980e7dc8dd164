#include "core/circuit/network_conversion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Dense>

#include "core/ports/port.h"

namespace zolt {

namespace {

// Modes listed for one port entry without a port object are bounded: a key naming mode
// 10^12 must not make the list allocate without bound.
constexpr std::int64_t max_listed_modes = 1 << 20;

enum class Conversion { z_to_s, y_to_s, s_to_y, s_to_z };

bool finite_entries(const Eigen::MatrixXcd& m) {
    constexpr double largest = std::numeric_limits<double>::max();
    for (Eigen::Index c = 0; c < m.cols(); ++c)
        for (Eigen::Index r = 0; r < m.rows(); ++r) {
            const auto& v = m(r, c);
            if (!(std::fabs(v.real()) <= largest) || !(std::fabs(v.imag()) <= largest)) return false;
        }
    return true;
}

const char* singular_message(Conversion kind) {
    switch (kind) {
        case Conversion::z_to_s:
            return "Singular matrix in z_to_s_matrix at frequency index ";
        case Conversion::y_to_s:
            return "Singular matrix in y_to_s_matrix at frequency index ";
        case Conversion::s_to_y:
            return "Singular matrix in s_to_y_matrix at frequency index ";
        default:
            return "Singular matrix in s_to_z_matrix at frequency index ";
    }
}

const char* singular_tail(Conversion kind) {
    switch (kind) {
        case Conversion::z_to_s:
            return ": (Z + Zr) is not invertible. (Check for floating subcircuits.)";
        case Conversion::y_to_s:
            return ": (I + Zr*Y) is not invertible. (Check for floating subcircuits.)";
        case Conversion::s_to_y:
            return ": (I + S) is not invertible. (Check for floating subcircuits.)";
        default:
            return ": (I - S) is not invertible. (Check for floating subcircuits.)";
    }
}

// The frequency loop shared by the four conversions: `source` and `target` hold the value
// lists by dense position (row * n + column), absent sources as null.
bool convert_dense(Conversion kind, std::size_t n, const std::vector<std::complex<double>>& zr,
                   const std::vector<const ComplexVector*>& source, const std::vector<ComplexVector*>& target,
                   std::size_t count, ErrorHandler& error) {
    using Matrix = Eigen::MatrixXcd;
    const Eigen::Index size = static_cast<Eigen::Index>(n);
    Eigen::VectorXcd zr_diag(size), f_diag(size), f_inv(size), d_diag(size), e_diag(size);
    for (Eigen::Index i = 0; i < size; ++i) {
        double root = std::sqrt(zr[i].real());
        zr_diag(i) = zr[i];
        f_diag(i) = {root, 0.0};
        f_inv(i) = {1.0 / root, 0.0};
        d_diag(i) = std::complex<double>(root, 0.0) / zr[i];
        e_diag(i) = zr[i] / std::complex<double>(root, 0.0);
    }
    const Matrix identity = Matrix::Identity(size, size);
    Matrix m(size, size), a(size, size), rhs(size, size), x(size, size), w(size, size);
    switch (kind) {
        case Conversion::z_to_s:
        case Conversion::y_to_s:
            rhs = f_diag.asDiagonal();
            break;
        case Conversion::s_to_y:
            rhs = f_inv.asDiagonal();
            break;
        case Conversion::s_to_z:
            rhs = e_diag.asDiagonal();
            break;
    }
    for (std::size_t f = 0; f < count; ++f) {
        m.setZero();
        for (std::size_t i = 0; i < n * n; ++i)
            if (source[i] && f < source[i]->size()) m(i / n, i % n) = (*source[i])[f];
        switch (kind) {
            case Conversion::z_to_s:
                a = m;
                a.diagonal() += zr_diag;
                x = a.partialPivLu().solve(rhs);
                m.diagonal() -= zr_diag;
                w = f_inv.asDiagonal() * m * x;
                break;
            case Conversion::y_to_s: {
                Matrix p = zr_diag.asDiagonal() * m;
                a = identity + p;
                x = a.partialPivLu().solve(rhs);
                w = f_inv.asDiagonal() * (identity - p) * x;
                break;
            }
            case Conversion::s_to_y:
                a = identity + m;
                x = a.partialPivLu().solve(rhs);
                w = d_diag.asDiagonal() * (identity - m) * x;
                break;
            case Conversion::s_to_z:
                a = identity - m;
                x = a.partialPivLu().solve(rhs);
                w = f_diag.asDiagonal() * (identity + m) * x;
                break;
        }
        if (!finite_entries(w)) {
            error.error(singular_message(kind) + std::to_string(f) + singular_tail(kind));
            return false;
        }
        for (std::size_t i = 0; i < n * n; ++i) (*target[i])[f] = w(i / n, i % n);
    }
    return true;
}

template <class Tag>
std::shared_ptr<SMatrix> terminal_to_s(Conversion kind, const std::shared_ptr<TerminalMatrix<Tag>>& source,
                                       const ImpedanceMap& impedances, ErrorHandler& error) {
    const std::string kind_name = Tag::short_name;
    if (!source) {
        error.error(kind_name + " is null.");
        return nullptr;
    }
    std::vector<std::string> names = terminal_matrix_names(*source);
    const std::size_t n = names.size();
    if (n == 0) {
        error.error(kind_name + " has no terminals.");
        return nullptr;
    }
    std::vector<std::complex<double>> zr;
    if (!check_reference_impedances(names, impedances, zr, error)) return nullptr;
    auto result = std::make_shared<SMatrix>();
    result->frequencies = source->frequencies;
    for (const auto& name : names) result->ports[name] = nullptr;
    const std::size_t count = source->frequencies.size();
    std::vector<const ComplexVector*> table(n * n, nullptr);
    std::vector<ComplexVector*> target(n * n, nullptr);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            auto found = source->elements.find({names[r], names[c]});
            if (found != source->elements.end()) table[r * n + c] = &found->second;
            target[r * n + c] = &(result->elements[{names[c] + "@0", names[r] + "@0"}] = ComplexVector(count));
        }
    if (count == 0) return result;
    if (!convert_dense(kind, n, zr, table, target, count, error)) return nullptr;
    return result;
}

template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> s_to_terminal(Conversion kind, const std::shared_ptr<SMatrix>& source,
                                                   const ImpedanceMap& impedances, ErrorHandler& error) {
    if (!source) {
        error.error("S matrix is null.");
        return nullptr;
    }
    std::vector<std::string> names = smatrix_port_mode_names(*source);
    const std::size_t n = names.size();
    if (n == 0) {
        error.error("S matrix has no ports.");
        return nullptr;
    }
    std::vector<std::string> ports = strip_numeric_mode_suffixes(names);
    if (ports.size() < n) {
        error.error(std::string("S matrix has multi-mode ports; cannot convert to ") + Tag::short_name + ".");
        return nullptr;
    }
    std::vector<std::complex<double>> zr;
    if (!check_reference_impedances(ports, impedances, zr, error)) return nullptr;
    auto result = std::make_shared<TerminalMatrix<Tag>>();
    result->frequencies = source->frequencies;
    for (const auto& port : ports) result->terminals[port] = nullptr;
    const std::size_t count = source->frequencies.size();
    std::vector<const ComplexVector*> table(n * n, nullptr);
    std::vector<ComplexVector*> target(n * n, nullptr);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            auto found = source->elements.find({names[c], names[r]});
            if (found != source->elements.end()) table[r * n + c] = &found->second;
            target[r * n + c] = &(result->elements[{ports[r], ports[c]}] = ComplexVector(count));
        }
    if (count == 0) return result;
    if (!convert_dense(kind, n, zr, table, target, count, error)) return nullptr;
    return result;
}

}  // namespace

std::vector<std::string> smatrix_port_mode_names(const SMatrix& s) {
    std::unordered_map<std::string, std::int64_t> largest;
    auto census = [&](const std::string& key) {
        std::string port = key;
        std::int64_t mode = -1;
        if (key.size() >= 3) {
            std::size_t at = key.rfind('@', key.size() - 2);
            std::uint64_t value = 0;
            if (at != std::string::npos && at >= 1 &&
                parse_mode_number(key.data() + at + 1, key.data() + key.size(), value)) {
                port = key.substr(0, at);
                mode = value > static_cast<std::uint64_t>(INT64_MAX - 1) ? INT64_MAX - 1 : static_cast<std::int64_t>(value);
            }
        }
        auto [entry, inserted] = largest.emplace(port, mode);
        if (!inserted && mode > entry->second) entry->second = mode;
    };
    for (const auto& [key, values] : s.elements) {
        census(key.first);
        census(key.second);
    }
    std::vector<std::string> names;
    auto append = [&](const std::string& name, std::int64_t count) {
        if (count <= 0) {
            names.push_back(name);
            return;
        }
        count = std::min(count, max_listed_modes);
        for (std::int64_t m = 0; m < count; ++m) names.push_back(name + "@" + std::to_string(m));
    };
    auto modes_from_keys = [&](const std::string& name) -> std::int64_t {
        auto found = largest.find(name);
        return found == largest.end() ? 1 : found->second + 1;
    };
    for (const auto& [name, port] : s.ports)
        append(name, port ? static_cast<std::int64_t>(port->num_modes()) : modes_from_keys(name));
    for (const auto& [name, port] : s.ports3d)
        append(name, port ? static_cast<std::int64_t>(port3d_num_modes(*port)) : modes_from_keys(name));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> strip_numeric_mode_suffixes(const std::vector<std::string>& names) {
    std::vector<std::string> ports;
    std::unordered_set<std::string> seen;
    for (const auto& name : names) {
        std::string port = name;
        std::size_t at = name.rfind('@');
        std::uint64_t value = 0;
        if (at != std::string::npos && at + 1 < name.size() &&
            parse_mode_number(name.data() + at + 1, name.data() + name.size(), value))
            port = name.substr(0, at);
        if (seen.insert(port).second) ports.push_back(std::move(port));
    }
    return ports;
}

bool check_reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                                std::vector<std::complex<double>>& reference, ErrorHandler& error) {
    reference.assign(names.size(), 0.0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto found = impedances.find(names[i]);
        if (found == impedances.end()) {
            error.error("Missing impedance for terminal '" + names[i] + "'.");
            return false;
        }
        reference[i] = found->second;
        if (!(found->second.real() > 0.0)) {
            error.error("Reference impedance for terminal '" + names[i] + "' must have a positive real part.");
            return false;
        }
    }
    return true;
}

std::shared_ptr<SMatrix> z_to_s_conversion(const std::shared_ptr<ZMatrix>& z, const ImpedanceMap& impedances,
                                           ErrorHandler& error) {
    return terminal_to_s(Conversion::z_to_s, z, impedances, error);
}

std::shared_ptr<SMatrix> y_to_s_conversion(const std::shared_ptr<YMatrix>& y, const ImpedanceMap& impedances,
                                           ErrorHandler& error) {
    return terminal_to_s(Conversion::y_to_s, y, impedances, error);
}

std::shared_ptr<YMatrix> s_to_y_conversion(const std::shared_ptr<SMatrix>& s, const ImpedanceMap& impedances,
                                           ErrorHandler& error) {
    return s_to_terminal<YMatrixTag>(Conversion::s_to_y, s, impedances, error);
}

std::shared_ptr<ZMatrix> s_to_z_conversion(const std::shared_ptr<SMatrix>& s, const ImpedanceMap& impedances,
                                           ErrorHandler& error) {
    return s_to_terminal<ZMatrixTag>(Conversion::s_to_z, s, impedances, error);
}

}  // namespace zolt
