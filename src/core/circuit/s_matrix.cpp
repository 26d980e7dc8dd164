/*
 * Prints, compares, copies and transforms frequency-sampled matrices whose elements are keyed by
 * pairs of names. The elements sit in a sorted map, so two matrices are compared by walking both
 * maps in step, and the printed order is fixed. Symmetrising, sample comparison and list printing
 * take plain element maps and vectors, which lets the terminal matrices use them too. The
 * mode-name parsing and the port map comparison stand apart and keep no state.
 */
#include "core/circuit/s_matrix.h"

#include <cmath>
#include <unordered_set>

#include "core/base/text.h"
#include "core/ports/port.h"

namespace zolt {

namespace {

// The two halves are mixed unequally, so the keys (a, b) and (b, a) normally get different hashes.
struct KeyHash {
    std::size_t operator()(const SMatrixElementKey& key) const noexcept {
        std::size_t h1 = std::hash<std::string>()(key.first);
        std::size_t h2 = std::hash<std::string>()(key.second);
        return h1 ^ (h2 + 0x517cc1b727220a95ULL + (h1 << 6) + (h1 >> 2));
    }
};

bool vectors_equal(const ComplexVector& a, const ComplexVector& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].real() != b[i].real() || a[i].imag() != b[i].imag()) return false;
    return true;
}

}  // namespace

SMatrix::SMatrix() : BaseType(SMatrixType) {}

std::string SMatrix::to_string(bool full) const {
    std::string out;
    if (!full) {
        out = "S matrix with ";
        out += std::to_string(port_count());
        out += " ports";
        return out;
    }
    out = "SMatrix(frequencies=";
    print_real_list(out, frequencies);
    out += ", elements={";
    bool first = true;
    for (const auto& [key, values] : elements) {
        if (!first) out += ", ";
        first = false;
        out += "('";
        out += key.first;
        out += "', '";
        out += key.second;
        out += "'): ";
        print_complex_list(out, values);
    }
    out += "}, ports={";
    first = true;
    for (const auto& [name, port] : ports) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': ";
        out += port ? port->to_string(true) : "None";
    }
    // `first` carries over from the loop above, so both maps print as one list and a comma
    // separates them only if the first map printed something.
    for (const auto& [name, port] : ports3d) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': ";
        out += port ? port3d_text(*port, true) : "None";
    }
    out += "})";
    return out;
}

bool SMatrix::operator==(const SMatrix& other) const {
    // A matrix equals itself even when it holds a NaN, which the value comparison below would
    // reject.
    if (this == &other) return true;
    if (!same_samples(frequencies, elements, other.frequencies, other.elements)) return false;
    return port_entries_equal(ports, ports3d, other.ports, other.ports3d);
}

std::shared_ptr<SMatrix> smatrix_copy(const SMatrix& source) {
    // The copy constructor of the base draws a new identifier and deep-copies the properties.
    auto copy = std::make_shared<SMatrix>(source);
    copy->python_object = nullptr;
    return copy;
}

// Diagonal elements stay as they are. With (a, b) = [2] and (b, a) = [4] both become [3]; with
// only (a, b) = [2] present, (b, a) = [2] is added.
void force_symmetric_elements(SMatrixElements& elements) {
    // Keys are gathered first and written afterwards, so the walk sees only the elements the
    // matrix came with.
    std::unordered_set<SMatrixElementKey, KeyHash> one_sided, two_sided;
    for (const auto& [key, values] : elements) {
        if (key.first == key.second) continue;
        auto transposed = elements.find({key.second, key.first});
        if (transposed == elements.end()) one_sided.insert(key);
        else if (key.first < key.second) two_sided.insert(key);
    }
    // References into a std::map survive insertion, so the source list stays valid while its
    // mirror is created.
    for (const auto& key : one_sided) elements[{key.second, key.first}] = elements[key];
    for (const auto& key : two_sided) {
        ComplexVector& ab = elements[key];
        ComplexVector& ba = elements[{key.second, key.first}];
        // Broken input (lists of different lengths) is averaged over the common length.
        std::size_t n = std::min(ab.size(), ba.size());
        ComplexVector mean(n);
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<double> sum = ab[k] + ba[k];
            mean[k] = {sum.real() * 0.5, sum.imag() * 0.5};
        }
        ab = mean;
        ba = std::move(mean);
    }
}

void smatrix_force_symmetric(SMatrix& s) { force_symmetric_elements(s.elements); }

bool same_samples(const std::vector<double>& frequencies, const SMatrixElements& elements,
                  const std::vector<double>& other_frequencies, const SMatrixElements& other_elements) {
    if (frequencies.size() != other_frequencies.size()) return false;
    // Equality is exact: a NaN makes the samples differ, while 0.0 and -0.0 count as equal.
    for (std::size_t i = 0; i < frequencies.size(); ++i)
        if (frequencies[i] != other_frequencies[i]) return false;
    if (elements.size() != other_elements.size()) return false;
    for (auto a = elements.begin(), b = other_elements.begin(); a != elements.end(); ++a, ++b)
        if (a->first != b->first || !vectors_equal(a->second, b->second)) return false;
    return true;
}

void smatrix_apply_time_delay(SMatrix& s, double delay) {
    if (s.frequencies.empty()) return;
    // The phase depends on the frequency alone, so it is computed once and reused by every
    // element. A delay of 1e-12 s at 250e9 Hz is a quarter turn, which multiplies the value by
    // about 1j.
    ComplexVector phase(s.frequencies.size());
    for (std::size_t k = 0; k < phase.size(); ++k) {
        double t = (delay * s.frequencies[k]) * 6.283185307179586;
        phase[k] = {std::cos(t), std::sin(t)};
    }
    for (auto& [key, values] : s.elements) {
        std::size_t n = std::min(values.size(), phase.size());
        for (std::size_t k = 0; k < n; ++k) values[k] *= phase[k];
    }
}

bool parse_mode_number(const char* begin, const char* end, std::uint64_t& value) {
    if (begin == end) return false;
    std::uint64_t v = 0;
    for (const char* c = begin; c != end; ++c) {
        if (*c < '0' || *c > '9') return false;
        unsigned digit = static_cast<unsigned>(*c - '0');
        // Tests for overflow before multiplying: v * 10 + digit fits exactly when v is at most
        // (UINT64_MAX - digit) / 10. `value` is written only on success.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

PortModeName split_port_mode_name(const std::string& name) {
    std::size_t at = name.rfind('@');
    // "P0@1" splits into "P0" and 1, and "a@b@2" into "a@b" and 2, while "@1" and "P0@" remain
    // whole names without a mode.
    if (at == std::string::npos || at == 0 || at + 1 == name.size()) return {name, std::nullopt};
    std::uint64_t mode = 0;
    if (!parse_mode_number(name.data() + at + 1, name.data() + name.size(), mode)) return {name, std::nullopt};
    return {name.substr(0, at), mode};
}

bool port_maps_equal(const PortMap& a, const PortMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        // True when just one side holds a port. Past this test both are null or both are set, so
        // the next line may dereference them.
        if (!i->second != !j->second) return false;
        if (i->second && i->second != j->second && !(*i->second == *j->second)) return false;
    }
    return true;
}

void print_real_list(std::string& out, const std::vector<double>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        print_double(out, values[i]);
    }
    out += ']';
}

void print_complex(std::string& out, std::complex<double> value) {
    double x = value.real(), y = value.imag();
    // A zero real part is left out, so (0, 1) prints as "1j" and (0.5, -0.25) as "0.5-0.25j".
    if (x == 0.0) {
        print_double(out, y);
        out += 'j';
        return;
    }
    print_double(out, x);
    out += y >= 0.0 ? '+' : '-';
    print_double(out, std::fabs(y));
    out += 'j';
}

void print_complex_list(std::string& out, const ComplexVector& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        print_complex(out, values[i]);
    }
    out += ']';
}

}  // namespace zolt
