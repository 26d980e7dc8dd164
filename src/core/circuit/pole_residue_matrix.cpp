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

// Appends the pair in the form ('in', 'out'), with both names copied as they stand; to_string uses
// it for the keys of both the residues and the delays.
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

// Starts with no poles or rows. While frequency_scaling is still 0.0, s is zero at every
// frequency, so the poles add the same value everywhere until a scaling is set.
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

// Lists the same fields as the copy constructor, so a field added to the model belongs in both.
// The port maps hold pointers: the port objects end up shared, not duplicated.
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
    // The map's key order fixes the order of the text, so equal maps print alike.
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
    // The flag is deliberately not reset here: both port maps print into one pair of braces, and
    // the separator must appear between the last entry of the first map and the first of this one.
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
    // Both maps iterate in key order and have equal sizes by the check above, so stepping them
    // together pairs equal keys and the second iterator cannot run past its end.
    for (auto i = a.residues.begin(), j = b.residues.begin(); i != a.residues.end(); ++i, ++j)
        if (i->first != j->first || !rows_equal(i->second, j->second)) return false;
    if (!rows_equal(a.poles, b.poles)) return false;
    return port_entries_equal(a.ports, a.ports_3d, b.ports, b.ports_3d);
}

std::string element_port_name(const std::string& name) {
    const std::size_t length = name.size();
    if (length > 2) {
        // Searches from the right, starting one character before the last so that something
        // follows the '@', and ending at index 1 so that something precedes it. "a@b@1" gives
        // "a@b". Only the first '@' met counts: if its tail is no mode number, the whole name is
        // returned. The length check above keeps the unsigned start from wrapping.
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
    // Entry N, just past the residues, is the constant term; a row without it has a constant of
    // zero.
    const Complex constant = row.size() > N ? row[N] : Complex(0.0, 0.0);
    // The output must be another vector than the row, since resizing and filling it would
    // overwrite the residues still being read.
    out.resize(frequencies.size());
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const double f = frequencies[k];
        // The sign puts positive frequencies on the negative imaginary axis: a scaling of 1e-15 at
        // 2e14 Hz gives s = -0.2i. Poles with a negative real part keep s - p away from zero.
        const Complex s(0.0, -frequency_scaling * f);
        Complex value = constant;
        for (std::size_t n = 0; n < terms; ++n) value += row[n] / (s - poles[n]);
        // A null delay means no phase factor. The factor has magnitude 1, so it turns the value
        // without changing its size: a delay times frequency of 0.25 multiplies by i.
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
        // Indexing creates the element and the row is evaluated straight into it. A delay whose
        // key has no residue row is never looked up and adds no element.
        evaluate_row(row, delay == delays.end() ? nullptr : &delay->second, frequencies, result->elements[key]);
    }
    return result;
}

double PoleResidueMatrix::rms_error(const SMatrix& s_matrix) const {
    // Over the data's elements: an element the model has and the data lack (an enforcement
    // fills in every input/output combination) is no part of the data's error, and counting it
    // would divide the error by elements nobody measured.
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const std::size_t F = frequencies.size();
    double sum = 0.0;
    std::size_t keys = 0;
    ComplexVector model;
    for (const auto& [key, values] : s_matrix.elements) {
        ++keys;
        auto fit = residues.find(key);
        if (fit == residues.end()) {
            // An element the model lacks is taken as a zero response, so the data's full magnitude
            // counts as error.
            for (std::size_t k = 0; k < F && k < values.size(); ++k) sum += std::norm(values[k]);
            continue;
        }
        auto delay = delays.find(key);
        evaluate_row(fit->second, delay == delays.end() ? nullptr : &delay->second, frequencies, model);
        for (std::size_t k = 0; k < F; ++k) {
            // Samples missing at the end of a short element count as zero, matching the branch
            // above, where they add nothing to the sum.
            const Complex a = k < values.size() ? values[k] : Complex(0.0, 0.0);
            sum += std::norm(a - model[k]);
        }
    }
    // Two elements of 100 samples, each off by 0.01, sum to 0.02; dividing by 100 and by 2 gives
    // 1e-4, and the root is 0.01 again. Without frequencies or elements this is 0/0, a NaN.
    return std::sqrt(sum / static_cast<double>(F) / static_cast<double>(keys));
}

namespace {

// The model's response without the poles whose residues are all zero, which shape nothing: one
// transfer function has one verdict whatever poles it carries unused.
void without_unused_poles(const ComplexVector& poles, const std::vector<ComplexVector>& entries,
                          ComplexVector& kept, std::vector<ComplexVector>& rows) {
    const std::size_t N = poles.size();
    rows.assign(entries.size(), ComplexVector());
    for (std::size_t n = 0; n < N; ++n) {
        bool used = false;
        for (const ComplexVector& row : entries) used = used || (n < row.size() && row[n] != Complex(0.0, 0.0));
        if (!used) continue;
        // A pole and its residues are kept in the same pass, so position n of the kept poles still
        // matches position n of every row.
        kept.push_back(poles[n]);
        for (std::size_t e = 0; e < entries.size(); ++e) rows[e].push_back(entries[e][n]);
    }
    // The constant goes last, after the kept residues, which restores the layout the tests read.
    // Of three poles with one unused, two stay and each row has three entries.
    for (std::size_t e = 0; e < entries.size(); ++e)
        rows[e].push_back(entries[e].size() > N ? entries[e][N] : Complex(0.0, 0.0));
}

}  // namespace

bool PoleResidueMatrix::is_passive() const {
    const ResidueArray array = arrange_residues(residues);
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    ComplexVector kept;
    std::vector<ComplexVector> entries;
    // This has to come before the pole check: a pole with zero residues everywhere may lie right
    // of the axis without making the model fail.
    without_unused_poles(poles, array.entries, kept, entries);
    // A pole on or right of the axis makes the response unbounded or growing: not passive, whatever
    // the values along the axis.
    for (Complex p : kept)
        if (!(p.real() < 0.0)) return false;
    const Eigen::MatrixXd d = delay_matrix(delays, array);
    // Where the delays leave the singular values as they are, the test can ignore them; otherwise
    // the sweep takes the delay matrix along with the residues.
    if (delays_keep_singular_values(d, &entries, n_in, n_out))
        return passivity_test(kept, entries, n_in, n_out, frequency_scaling);
    return delayed_passivity_sweep(kept, residue_matrices(entries, n_in, n_out, kept.size()), d, frequency_scaling,
                                   false)
        .passive;
}

double PoleResidueMatrix::largest_singular_value_found() const {
    const ResidueArray array = arrange_residues(residues);
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    const Eigen::MatrixXd d = delay_matrix(delays, array);
    // The qualified call reaches the free function; the bare name would find this member, which
    // takes no arguments.
    if (delays_keep_singular_values(d, &array.entries, n_in, n_out))
        return zolt::largest_singular_value_found(poles, array.entries, n_in, n_out, frequency_scaling);
    // The sweep gets a copy with the real parts turned non-positive, since a number is wanted here
    // even for poles that is_passive rejects outright. The model's own poles stay as they are.
    ComplexVector stable = poles;
    for (Complex& p : stable) p = Complex(-std::fabs(p.real()), p.imag());
    return delayed_passivity_sweep(stable, residue_matrices(array.entries, n_in, n_out, poles.size()), d,
                                   frequency_scaling, true)
        .largest;
}

// The constant term is part of the row, so the whole response, and with it every singular value,
// scales by the factor's magnitude; poles and delays stay.
void PoleResidueMatrix::scale(double factor) {
    for (auto& [key, row] : residues)
        for (Complex& value : row) value *= factor;
}

bool PoleResidueMatrix::scale_into_passivity(double margin) {
    // The estimate is a lower bound of the true largest value; where the test still finds a
    // violation after scaling, a second look inside the bands it bounds raises it.
    constexpr int attempts = 4;
    // A model that already passes is left untouched, whatever the margin.
    if (is_passive()) return true;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // With a margin of 0.01, an estimate of 1.25 scales by 0.99 / 1.25 = 0.792, and an
        // estimate of 0.98 on a model that still fails scales by 0.99. Each attempt measures the
        // model as already scaled, so the factors multiply.
        const double largest = largest_singular_value_found();
        if (!std::isfinite(largest) || !(largest > 0.0)) return false;
        // A test that fails where the estimate stays below 1 has found something the estimate
        // has not: a small step down, and another look.
        scale(largest >= 1.0 ? (1.0 - margin) / largest : 1.0 - margin);
        if (is_passive()) return true;
    }
    // The scalings applied so far remain in the model on failure; a caller that wants the earlier
    // residues must keep a copy.
    return false;
}

double PoleResidueMatrix::enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                                            std::uint64_t max_iterations, double feedthrough_margin,
                                            double band_margin, const FitInterrupt& interrupted, bool persistent) {
    using Loop = double (*)(ComplexVector&, std::vector<ComplexVector>&, std::size_t, std::size_t,
                            const std::vector<double>&, std::uint64_t, double, double, double, const FitInterrupt&,
                            bool);
    // The two flags are template parameters of the loops, so the run-time values pick one of four
    // instantiations, all sharing the signature above.
    Loop loop = real ? (feedthrough ? passivity_enforcement_loop<true, true> : passivity_enforcement_loop<true, false>)
                     : (feedthrough ? passivity_enforcement_loop<false, true> : passivity_enforcement_loop<false, false>);
    ResidueArray array = arrange_residues(residues);
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    // Delays that change the singular values are enforced on the response as it is evaluated.
    const Eigen::MatrixXd d = delay_matrix(delays, array);
    double result;
    // No entries are passed here, unlike in is_passive: the loop is about to change the residues,
    // so the choice rests on the delays and the matrix size alone.
    if (delays_keep_singular_values(d, nullptr, n_in, n_out)) {
        result = loop(poles, array.entries, n_in, n_out, frequencies, max_iterations, frequency_scaling,
                      feedthrough_margin, band_margin, interrupted, persistent);
    } else {
        using DelayedLoop = double (*)(ComplexVector&, std::vector<ComplexVector>&, std::size_t, std::size_t,
                                       const Eigen::MatrixXd&, const std::vector<double>&, std::uint64_t, double,
                                       double, double, const FitInterrupt&);
        // The delayed loops take the delay matrix but no persistent flag, so that argument has no
        // effect on this branch.
        DelayedLoop delayed = real ? (feedthrough ? delayed_enforcement_loop<true, true> : delayed_enforcement_loop<true, false>)
                                   : (feedthrough ? delayed_enforcement_loop<false, true> : delayed_enforcement_loop<false, false>);
        result = delayed(poles, array.entries, n_in, n_out, d, frequencies, max_iterations, frequency_scaling,
                         feedthrough_margin, band_margin, interrupted);
    }
    // Runs whatever the result, an infinite one included. The loop works on the member poles
    // directly but on an arranged copy of the residues, so skipping this step would leave changed
    // poles beside old residues.
    store_residue_array(array, residues);
    return result;
}

}  // namespace zolt
