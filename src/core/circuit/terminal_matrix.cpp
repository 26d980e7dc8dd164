/*
 * Inverts admittance matrices into impedance matrices and back, and prints, compares and
 * symmetrises every terminal matrix kind. Both conversions run through one template that turns the
 * sparse element map into a dense matrix at each frequency, inverts it and writes the result into
 * a new matrix. Failures are reported to the error handler and yield a null pointer instead of a
 * partial result. Sample comparison and symmetrising are passed on to the S matrix functions.
 */
#include "core/circuit/terminal_matrix.h"

#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "core/base/interrupt.h"
#include "core/ports/terminal.h"

namespace zolt {

namespace {

// The negated comparison rejects NaN as well as infinity, since a NaN fails every ordering test.
bool finite_entries(const Eigen::MatrixXcd& m) {
    constexpr double largest = std::numeric_limits<double>::max();
    for (Eigen::Index c = 0; c < m.cols(); ++c)
        for (Eigen::Index r = 0; r < m.rows(); ++r) {
            const auto& v = m(r, c);
            if (!(std::fabs(v.real()) <= largest) || !(std::fabs(v.imag()) <= largest)) return false;
        }
    return true;
}

template <class From, class To>
std::shared_ptr<TerminalMatrix<To>> invert_terminal_matrix(const TerminalMatrix<From>& source, ErrorHandler& error) {
    // The sorted terminal names fix the row and column order. Elements whose names are not
    // terminals are never looked up.
    std::vector<std::string> names = terminal_matrix_names(source);
    const std::size_t n = names.size();
    if (n == 0) {
        error.error(std::string(From::short_name) + " has no terminals.");
        return nullptr;
    }
    auto result = std::make_shared<TerminalMatrix<To>>();
    result->frequencies = source.frequencies;
    result->terminals = source.terminals;
    const std::size_t count = source.frequencies.size();
    // Without frequencies there is nothing to invert, so the result has the terminals but no
    // elements.
    if (count == 0) return result;
    // Source value lists by dense position; lists shorter than the frequencies count as
    // zero beyond their end.
    std::vector<const ComplexVector*> table(n * n, nullptr);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            auto found = source.elements.find({names[r], names[c]});
            if (found != source.elements.end()) table[r * n + c] = &found->second;
        }
    // Creates an element for every pair of terminals, even where the source has none, because an
    // inverse is generally full. The pointers stay valid while the map grows, as std::map does not
    // move its values.
    std::vector<ComplexVector*> out(n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            out[r * n + c] = &(result->elements[{names[r], names[c]}] = ComplexVector(count));
    Eigen::MatrixXcd dense(n, n);
    for (std::size_t f = 0; f < count; ++f) {
        // An interrupt drops the frequencies already done along with the result.
        if (interrupt_requested_coarse()) {
            error.error(interrupted_message);
            return nullptr;
        }
        // The dense matrix is reused, and absent elements are not written below, so values of the
        // previous frequency would remain without this.
        dense.setZero();
        // Position i is row i / n, column i % n: with n = 3, i = 5 is row 1, column 2.
        for (std::size_t i = 0; i < n * n; ++i)
            if (table[i] && f < table[i]->size()) dense(i / n, i % n) = (*table[i])[f];
        // Partial pivoting LU does not report a singular matrix. A zero pivot shows up as
        // infinities or NaNs in the inverse, which is why the result itself is tested next.
        Eigen::MatrixXcd inverse = dense.partialPivLu().inverse();
        if (!finite_entries(inverse)) {
            error.error(std::string(From::short_name) + " is singular at frequency index " + std::to_string(f) +
                        ". Cannot invert. (Check for floating nodes or missing ground reference.)");
            return nullptr;
        }
        for (std::size_t i = 0; i < n * n; ++i) (*out[i])[f] = inverse(i / n, i % n);
    }
    return result;
}

}  // namespace

std::string terminal_text(const Terminal& terminal, bool full) { return terminal.to_string(full); }

// Terminals match by name and then by object or value; a name without a terminal matches only
// another without one.
bool terminal_maps_equal(const TerminalMap& a, const TerminalMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (!i->second != !j->second) return false;
        if (i->second && i->second != j->second && !(*i->second == *j->second)) return false;
    }
    return true;
}

template <class Tag>
std::string TerminalMatrix<Tag>::to_string(bool full) const {
    std::string out;
    if (!full) {
        // The short form takes the readable name of the tag, the full form its class-like name.
        out = Tag::short_name;
        out += " with " + std::to_string(terminals.size()) + " terminals";
        return out;
    }
    out = Tag::name;
    out += "(frequencies=";
    print_real_list(out, frequencies);
    out += ", elements={";
    bool first = true;
    for (const auto& [key, values] : elements) {
        if (!first) out += ", ";
        first = false;
        out += "('" + key.first + "', '" + key.second + "'): ";
        print_complex_list(out, values);
    }
    out += "}, terminals={";
    first = true;
    for (const auto& [name, terminal] : terminals) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': ";
        out += terminal ? terminal_text(*terminal, true) : "None";
    }
    out += "})";
    return out;
}

template <class Tag>
bool TerminalMatrix<Tag>::operator==(const TerminalMatrix& other) const {
    if (this == &other) return true;
    if (!same_samples(frequencies, elements, other.frequencies, other.elements)) return false;
    return terminal_maps_equal(terminals, other.terminals);
}

template <class Tag>
void terminal_matrix_force_symmetric(TerminalMatrix<Tag>& m) {
    force_symmetric_elements(m.elements);
}

std::shared_ptr<ZMatrix> y_matrix_to_z_matrix(const YMatrix& y, ErrorHandler& error) {
    return invert_terminal_matrix<YMatrixTag, ZMatrixTag>(y, error);
}

std::shared_ptr<YMatrix> z_matrix_to_y_matrix(const ZMatrix& z, ErrorHandler& error) {
    return invert_terminal_matrix<ZMatrixTag, YMatrixTag>(z, error);
}

// The member templates are defined in this source file and declared `extern` in the header, so
// users of the header link against these instantiations. A new matrix kind needs its own lines
// here.
template class TerminalMatrix<YMatrixTag>;
template class TerminalMatrix<ZMatrixTag>;
template class TerminalMatrix<MNAMatrixTag>;
template void terminal_matrix_force_symmetric(TerminalMatrix<YMatrixTag>&);
template void terminal_matrix_force_symmetric(TerminalMatrix<ZMatrixTag>&);
template void terminal_matrix_force_symmetric(TerminalMatrix<MNAMatrixTag>&);

}  // namespace zolt
