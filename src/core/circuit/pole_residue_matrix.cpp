// The pole-residue matrix: copies, text forms, comparison, evaluation and error, and the
// entry points of the passivity test and enforcement.
#include "core/circuit/pole_residue_matrix.h"

#include <cmath>
#include <numbers>

#include "core/base/text.h"
#include "core/circuit/passivity.h"
#include "core/ports/port.h"

namespace zolt {

namespace {

void append_key(std::string& out, const ElementKey& key) {
    out += "('";
    out += key.first;
    out += "', '";
    out += key.second;
    out += "')";
}

bool rows_equal(const ComplexVector& a, const ComplexVector& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].real() != b[i].real() || a[i].imag() != b[i].imag()) return false;
    return true;
}

}  // namespace

PoleResidueMatrix::PoleResidueMatrix() : BaseType(PoleResidueMatrixType) {}

PoleResidueMatrix::PoleResidueMatrix(const PoleResidueMatrix& other)
    : BaseType(other),
      residues(other.residues),
      poles(other.poles),
      ports(other.ports),
      ports_3d(other.ports_3d),
      frequency_scaling(other.frequency_scaling),
      delays(other.delays) {}

PoleResidueMatrix::~PoleResidueMatrix() = default;

void PoleResidueMatrix::assign_model(const PoleResidueMatrix& other) {
    residues = other.residues;
    poles = other.poles;
    ports = other.ports;
    ports_3d = other.ports_3d;
    frequency_scaling = other.frequency_scaling;
    delays = other.delays;
}

std::string PoleResidueMatrix::to_string(bool repr) const {
    std::string out;
    if (!repr) {
        out = "Pole-residue matrix with " + std::to_string(poles.size()) + " poles and " +
              std::to_string(ports.size() + ports_3d.size()) + " ports";
        return out;
    }
    out = "PoleResidueMatrix(poles=";
    print_complex_list(out, poles);
    out += ", residues={";
    bool first = true;
    for (const auto& [key, row] : residues) {
        if (!first) out += ", ";
        first = false;
        append_key(out, key);
        out += ": ";
        print_complex_list(out, row);
    }
    out += "}, frequency_scaling=";
    print_double(out, frequency_scaling);
    out += ", ports={";
    first = true;
    for (const auto& [name, port] : ports) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': " + (port ? port->to_string(true) : std::string("None"));
    }
    for (const auto& [name, port] : ports_3d) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': " + (port ? port3d_text(*port, true) : std::string("None"));
    }
    out += "}, delays={";
    first = true;
    for (const auto& [key, delay] : delays) {
        if (!first) out += ", ";
        first = false;
        append_key(out, key);
        out += ": ";
        print_double(out, delay);
    }
    out += "})";
    return out;
}

bool operator==(const PoleResidueMatrix& a, const PoleResidueMatrix& b) {
    if (&a == &b) return true;
    if (!(a.frequency_scaling == b.frequency_scaling)) return false;
    if (a.residues.size() != b.residues.size()) return false;
    for (auto i = a.residues.begin(), j = b.residues.begin(); i != a.residues.end(); ++i, ++j)
        if (i->first != j->first || !rows_equal(i->second, j->second)) return false;
    if (!rows_equal(a.poles, b.poles)) return false;
    return port_entries_equal(a.ports, a.ports_3d, b.ports, b.ports_3d);
}

std::string element_port_name(const std::string& name) {
    const std::size_t length = name.size();
    if (length > 2) {
        for (std::size_t k = length - 2; k >= 1; --k) {
            if (name[k] != '@') continue;
            std::uint64_t mode = 0;
            if (parse_mode_number(name.data() + k + 1, name.data() + length, mode)) return name.substr(0, k);
            break;
        }
    }
    return name;
}

void PoleResidueMatrix::evaluate_row(const ComplexVector& row, const double* delay,
                                     const std::vector<double>& frequencies, ComplexVector& out) const {
    const std::size_t N = poles.size();
    // A row of another length (only a damaged document makes one) is read within its bounds.
    const std::size_t terms = std::min(N, row.size());
    const Complex constant = row.size() > N ? row[N] : Complex(0.0, 0.0);
    out.resize(frequencies.size());
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const double f = frequencies[k];
        const Complex s(0.0, -frequency_scaling * f);
        Complex value = constant;
        for (std::size_t n = 0; n < terms; ++n) value += row[n] / (s - poles[n]);
        if (delay) {
            const double t = 2.0 * std::numbers::pi * *delay * f;
            value *= Complex(std::cos(t), std::sin(t));
        }
        out[k] = value;
    }
}

std::shared_ptr<SMatrix> PoleResidueMatrix::evaluate(const std::vector<double>& frequencies) const {
    auto result = std::make_shared<SMatrix>();
    result->frequencies = frequencies;
    result->ports = ports;
    result->ports3d = ports_3d;
    for (const auto& [key, row] : residues) {
        auto delay = delays.find(key);
        evaluate_row(row, delay == delays.end() ? nullptr : &delay->second, frequencies, result->elements[key]);
    }
    return result;
}

double PoleResidueMatrix::rms_error(const SMatrix& s_matrix) const {
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const std::size_t F = frequencies.size();
    double sum = 0.0;
    std::size_t keys = 0;
    ComplexVector model;
    auto add_squares = [&](const ComplexVector& values) {
        for (std::size_t k = 0; k < F && k < values.size(); ++k) sum += std::norm(values[k]);
    };
    // Both maps are ordered by the same key order: one merged walk visits the union once.
    auto data = s_matrix.elements.begin();
    auto fit = residues.begin();
    while (data != s_matrix.elements.end() || fit != residues.end()) {
        ++keys;
        if (fit == residues.end() || (data != s_matrix.elements.end() && data->first < fit->first)) {
            add_squares(data->second);
            ++data;
            continue;
        }
        auto delay = delays.find(fit->first);
        evaluate_row(fit->second, delay == delays.end() ? nullptr : &delay->second, frequencies, model);
        if (data == s_matrix.elements.end() || fit->first < data->first) {
            add_squares(model);
        } else {
            for (std::size_t k = 0; k < F; ++k) {
                const Complex a = k < data->second.size() ? data->second[k] : Complex(0.0, 0.0);
                sum += std::norm(a - model[k]);
            }
            ++data;
        }
        ++fit;
    }
    return std::sqrt(sum / static_cast<double>(F) / static_cast<double>(keys));
}

bool PoleResidueMatrix::is_passive() const {
    const ResidueArray array = arrange_residues(residues);
    return passivity_test(poles, array.entries, array.inputs.size(), array.outputs.size(), frequency_scaling);
}

double PoleResidueMatrix::largest_singular_value_found() const {
    const ResidueArray array = arrange_residues(residues);
    return zolt::largest_singular_value_found(poles, array.entries, array.inputs.size(), array.outputs.size(),
                                              frequency_scaling);
}

void PoleResidueMatrix::scale(double factor) {
    for (auto& [key, row] : residues)
        for (Complex& value : row) value *= factor;
}

bool PoleResidueMatrix::scale_into_passivity(double margin) {
    // The estimate is a lower bound of the true largest value; where the test still finds a
    // violation after scaling, a second look inside the bands it bounds raises it.
    constexpr int attempts = 4;
    if (is_passive()) return true;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const double largest = largest_singular_value_found();
        if (!std::isfinite(largest) || !(largest > 0.0)) return false;
        // A test that fails where the estimate stays below 1 has found something the estimate
        // has not: a small step down, and another look.
        scale(largest >= 1.0 ? (1.0 - margin) / largest : 1.0 - margin);
        if (is_passive()) return true;
    }
    return false;
}

double PoleResidueMatrix::enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                                            std::uint64_t max_iterations, double feedthrough_margin,
                                            double band_margin, const FitInterrupt& interrupted, bool persistent) {
    using Loop = double (*)(ComplexVector&, std::vector<ComplexVector>&, std::size_t, std::size_t,
                            const std::vector<double>&, std::uint64_t, double, double, double, const FitInterrupt&,
                            bool);
    Loop loop = real ? (feedthrough ? passivity_enforcement_loop<true, true> : passivity_enforcement_loop<true, false>)
                     : (feedthrough ? passivity_enforcement_loop<false, true> : passivity_enforcement_loop<false, false>);
    ResidueArray array = arrange_residues(residues);
    const double result = loop(poles, array.entries, array.inputs.size(), array.outputs.size(), frequencies,
                               max_iterations, frequency_scaling, feedthrough_margin, band_margin, interrupted,
                               persistent);
    store_residue_array(array, residues);
    return result;
}

}  // namespace zolt
