/*
 * Turns a network's Z or Y matrix into its S matrix and back, one frequency at a time on dense n x
 * n matrices. The public conversions pass through two templates, one for each direction, which fix
 * an ordering of the names, check one reference impedance per name, and lay out tables of pointers
 * to the source and result value lists by row and column. Both templates hand those tables to one
 * frequency loop, which builds a factor and a matrix to invert, runs a kernel picked for the
 * processor, and appends the results. Failures are reported through the error handler and come
 * back as null, so a partly filled result never reaches the caller.
 */
#include "core/circuit/network_conversion.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <immintrin.h>
#include <limits>
#include <unordered_map>
#include <unordered_set>


#include "core/base/interrupt.h"
#include "core/ports/port.h"

namespace zolt {

namespace {

// Modes listed for one port entry without a port object are bounded: a key naming mode
// 10^12 must not make the list allocate without bound.
constexpr std::int64_t max_listed_modes = 1 << 20;

enum class Conversion { z_to_s, y_to_s, s_to_y, s_to_z };

// The two message functions give the text before and after the frequency index, as in "... at
// frequency index 67: (Z + Zr) is not invertible. ...". The last kind is the default branch in
// both, so a new kind would silently take the s_to_z text until it gets its own case.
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

// Dense complex n x n matrices held as separate planes of real and imaginary parts, row
// major, so that the row updates of the factorisation, the substitutions and the product run
// over contiguous doubles. Products are formed as (ar br - ai bi, ar bi + ai br), the textbook
// complex product; a non-finite operand gives non-finite results, which is all the
// singularity test needs.
struct Planes {
    std::size_t n = 0;
    std::vector<double> re, im;
    // The element vectors are value-initialised, so a new matrix starts as all zeros.
    explicit Planes(std::size_t size) : n(size), re(size * size), im(size * size) {}
    void zero() {
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
    }
    double* row_re(std::size_t i) { return re.data() + i * n; }
    double* row_im(std::size_t i) { return im.data() + i * n; }
    // The two rows must differ, since std::swap_ranges asks for ranges that do not overlap.
    void swap_rows(std::size_t a, std::size_t b) {
        std::swap_ranges(row_re(a), row_re(a) + n, row_re(b));
        std::swap_ranges(row_im(a), row_im(a) + n, row_im(b));
    }
};

#define ZOLT_KERNEL_ATTRIBUTE
// The kernel text is included once per namespace under different macro values, so it cannot carry
// an include guard, and both macros must be undefined before they are defined again. It works on
// Planes, which therefore has to be declared above.
#define ZOLT_KERNEL_WIDE 0
namespace baseline {
#include "core/circuit/dense_kernel.inc"
}  // namespace baseline
#undef ZOLT_KERNEL_ATTRIBUTE
#undef ZOLT_KERNEL_WIDE

#if defined(__x86_64__)
// The same kernel four lanes at a time on processors with AVX2, chosen at run time; the build
// targets the baseline, and no fused multiply-add is used, so both give the same values.
#define ZOLT_KERNEL_ATTRIBUTE __attribute__((target("avx2")))
#define ZOLT_KERNEL_WIDE 1
namespace wide {
#include "core/circuit/dense_kernel.inc"
}  // namespace wide
#undef ZOLT_KERNEL_ATTRIBUTE
#undef ZOLT_KERNEL_WIDE

bool have_avx2() {
    // A function-local static is initialised once, even with several threads converting at the
    // same time, so the processor is queried a single time.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}
#else
// Elsewhere this has to be false: the wide call in the frequency loop is then compiled out, and
// taking that branch would leave the result matrix uncomputed.
bool have_avx2() { return false; }
#endif

// The comparison is written as a negated "<=" because each comparison with NaN is false: NaN and
// both infinities fail the one test.
bool planes_finite(const Planes& w) {
    constexpr double largest = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < w.re.size(); ++i)
        if (!(std::fabs(w.re[i]) <= largest) || !(std::fabs(w.im[i]) <= largest)) return false;
    return true;
}

// The frequency loop shared by the four conversions: `source` and `target` hold the value
// lists by dense position (row * n + column), absent sources as null.
bool convert_dense(Conversion kind, std::size_t n, const std::vector<std::complex<double>>& zr,
                   const std::vector<const ComplexVector*>& source, const std::vector<ComplexVector*>& target,
                   std::size_t count, ErrorHandler& error) {
    // Each conversion is the product left * m * a^-1 * rhs, with diagonal outer factors that
    // depend only on zr and so are computed once. The real part of each zr must be positive, which
    // check_reference_impedances has ensured, or the root and its inverse would not be finite. For
    // zr = 4+3i the root is 2, f_inv is 0.5, d_diag is 2/(4+3i) = 0.32-0.24i and e_diag is 2+1.5i;
    // for a real zr, d_diag equals f_inv and e_diag equals f_diag.
    std::vector<std::complex<double>> f_diag(n), f_inv(n), d_diag(n), e_diag(n), rhs(n), left(n);
    for (std::size_t i = 0; i < n; ++i) {
        double root = std::sqrt(zr[i].real());
        f_diag[i] = {root, 0.0};
        f_inv[i] = {1.0 / root, 0.0};
        d_diag[i] = std::complex<double>(root, 0.0) / zr[i];
        e_diag[i] = zr[i] / std::complex<double>(root, 0.0);
    }
    switch (kind) {
        case Conversion::z_to_s:
            rhs = f_diag;
            left = f_inv;
            break;
        case Conversion::y_to_s:
            rhs = f_diag;
            left = f_inv;
            break;
        case Conversion::s_to_y:
            rhs = f_inv;
            left = d_diag;
            break;
        case Conversion::s_to_z:
            rhs = e_diag;
            left = f_diag;
            break;
    }
    // Working storage shared by all frequencies, so that the loop does not allocate matrices; m
    // and a are overwritten in full for each frequency.
    Planes m(n), a(n), x(n), w(n);
    std::vector<std::size_t> permutation(n);
    const bool wide_kernel = have_avx2();
    // Values move between the element lists and the dense matrices a block of frequencies at
    // a time, so that each list is read and written in runs instead of one value per page.
    constexpr std::size_t block = 64;
    // Each position owns a run of 64 values, so memory grows with n * n but not with the number of
    // frequencies: 100 terminals take 10000 * 64 * 16 bytes, about 10 MB, for each buffer.
    std::vector<std::complex<double>> in(n * n * block), out(n * n * block);
    for (std::size_t first = 0; first < count; first += block) {
        // The last block may be short: 150 frequencies go as 64, 64 and 22. The stride between
        // positions stays 64 even then.
        const std::size_t size = std::min(block, count - first);
        for (std::size_t i = 0; i < n * n; ++i) {
            std::complex<double>* column = in.data() + i * block;
            // An absent element, or the missing end of a list shorter than the frequency list,
            // reads as zero.
            const ComplexVector* values = source[i];
            for (std::size_t k = 0; k < size; ++k)
                column[k] = values && first + k < values->size() ? (*values)[first + k] : 0.0;
        }
        for (std::size_t k = 0; k < size; ++k) {
            // Asked before every frequency, so a long conversion stops after at most one more
            // solve. The targets may already hold earlier blocks, and the caller must drop them.
            if (interrupt_requested()) {
                error.error(interrupted_message);
                return false;
            }
            const std::size_t f = first + k;
            for (std::size_t i = 0; i < n * n; ++i) {
                m.re[i] = in[i * block + k].real();
                m.im[i] = in[i * block + k].imag();
            }
            // a = the factorised matrix; m becomes the left factor of the product.
            switch (kind) {
                case Conversion::z_to_s:
                    // The copy has to come before the diagonal changes, as a takes Z + Zr and m
                    // becomes Z - Zr from the same values. With one terminal, Z = 100 and zr = 50
                    // give a = 150 and m = 50, so S = 1/3.
                    a = m;
                    for (std::size_t i = 0; i < n; ++i) {
                        a.re[i * n + i] += zr[i].real();
                        a.im[i * n + i] += zr[i].imag();
                        m.re[i * n + i] -= zr[i].real();
                        m.im[i * n + i] -= zr[i].imag();
                    }
                    break;
                case Conversion::y_to_s:
                    // P = Zr Y: row r of Y times zr_r; a = I + P, m = I - P.
                    for (std::size_t r = 0; r < n; ++r)
                        for (std::size_t c = 0; c < n; ++c) {
                            // The product is taken before m's entry is overwritten in place. Y =
                            // 0.01 with zr = 50 gives P = 0.5, a = 1.5 and m = 0.5, the same S =
                            // 1/3 as Z = 100.
                            std::complex<double> p = zr[r] * std::complex<double>(m.re[r * n + c], m.im[r * n + c]);
                            double one = r == c ? 1.0 : 0.0;
                            a.re[r * n + c] = one + p.real();
                            a.im[r * n + c] = p.imag();
                            m.re[r * n + c] = one - p.real();
                            m.im[r * n + c] = -p.imag();
                        }
                    break;
                case Conversion::s_to_y:
                case Conversion::s_to_z: {
                    // The two inverse conversions differ only in which of I + S and I - S is
                    // inverted: sign +1 puts I + S in a, sign -1 puts I - S there, and m gets the
                    // other. For S = 1/3 and zr = 50, s_to_z has a = 2/3 and m = 4/3, and the
                    // outer factors multiply their ratio 2 by 50, giving back Z = 100.
                    double sign = kind == Conversion::s_to_y ? 1.0 : -1.0;
                    for (std::size_t i = 0; i < n * n; ++i) {
                        // Diagonal entries of a row-major n x n matrix lie n + 1 apart: 0, 4 and 8
                        // for n = 3.
                        double one = i % (n + 1) == 0 ? 1.0 : 0.0;
                        double sr = m.re[i], si = m.im[i];
                        a.re[i] = one + sign * sr;
                        a.im[i] = sign * si;
                        m.re[i] = one - sign * sr;
                        m.im[i] = -sign * si;
                    }
                    break;
                }
            }
            if (wide_kernel) {
#if defined(__x86_64__)
                wide::solve_and_scale(a, m, x, w, permutation, rhs, left);
#endif
            } else {
                baseline::solve_and_scale(a, m, x, w, permutation, rhs, left);
            }
            // Singularity is judged from the finished result, not from a pivot, so an
            // ill-conditioned matrix whose result is still finite passes. The index reported
            // counts from zero over the whole frequency list, not within the block.
            if (!planes_finite(w)) {
                error.error(singular_message(kind) + std::to_string(f) + singular_tail(kind));
                return false;
            }
            for (std::size_t i = 0; i < n * n; ++i) out[i * block + k] = {w.re[i], w.im[i]};
        }
        // The lists were reserved at full length and grow block by block, in order.
        for (std::size_t i = 0; i < n * n; ++i)
            target[i]->insert(target[i]->end(), out.begin() + static_cast<std::ptrdiff_t>(i * block),
                              out.begin() + static_cast<std::ptrdiff_t>(i * block + size));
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
    // The ports are entered without port objects, and the elements below use mode 0 of each.
    // smatrix_port_mode_names then finds one mode per port from the keys, which lets the result be
    // converted back.
    for (const auto& name : names) result->ports[name] = nullptr;
    const std::size_t count = source->frequencies.size();
    std::vector<const ComplexVector*> table(n * n, nullptr);
    std::vector<ComplexVector*> target(n * n, nullptr);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            // Terminal matrix keys are (row, column), while S-matrix keys put the column's port
            // first and the row's second; exchanging them would transpose the result. Each target
            // element is created even where the source has none, so the result is full. The
            // pointers are kept while later elements are inserted, so the map must not move its
            // values as it grows.
            auto found = source->elements.find({names[r], names[c]});
            if (found != source->elements.end()) table[r * n + c] = &found->second;
            target[r * n + c] = &result->elements[{names[c] + "@0", names[r] + "@0"}];
            target[r * n + c]->reserve(count);
        }
    // Without frequencies the result still has its ports and its empty element lists, and the
    // block buffers are never allocated.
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
    // Impedances and terminals go by port name, without the mode. Equal sizes mean that no two
    // names shared a port, so ports[i] belongs to names[i] and each position gets its own target
    // list. A@0, A@1 and B@0 strip to A and B, two for three, and are refused.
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
            // The source key is column first and the result key row first, the reverse of the
            // exchange in terminal_to_s.
            auto found = source->elements.find({names[c], names[r]});
            if (found != source->elements.end()) table[r * n + c] = &found->second;
            target[r * n + c] = &result->elements[{ports[r], ports[c]}];
            target[r * n + c]->reserve(count);
        }
    if (count == 0) return result;
    if (!convert_dense(kind, n, zr, table, target, count, error)) return nullptr;
    return result;
}

}  // namespace

std::vector<std::string> smatrix_port_mode_names(const SMatrix& s) {
    // Highest mode seen for each port in the element keys, with -1 for a port named only without a
    // mode suffix.
    std::unordered_map<std::string, std::int64_t> largest;
    auto census = [&](const std::string& key) {
        std::string port = key;
        std::int64_t mode = -1;
        if (key.size() >= 3) {
            // Searching from the second-last character leaves at least one character after the
            // '@', and the later test keeps at least one before it; hence the minimum key length
            // of 3. "in@2" gives port "in" and mode 2, while a suffix that does not parse leaves
            // the whole key as the port name.
            std::size_t at = key.rfind('@', key.size() - 2);
            std::uint64_t value = 0;
            if (at != std::string::npos && at >= 1 &&
                parse_mode_number(key.data() + at + 1, key.data() + key.size(), value)) {
                port = key.substr(0, at);
                // Capped one below the largest value so that adding 1 to get a mode count cannot
                // overflow.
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
        // A count of zero stands for a port without modes, listed under its bare name.
        if (count <= 0) {
            names.push_back(name);
            return;
        }
        count = std::min(count, max_listed_modes);
        for (std::int64_t m = 0; m < count; ++m) names.push_back(name + "@" + std::to_string(m));
    };
    // Turns the highest mode into a count: keys up to A@2 give 3, a port seen only as "A" gives 0
    // and keeps its bare name, and a port that no key mentions gets one mode.
    auto modes_from_keys = [&](const std::string& name) -> std::int64_t {
        auto found = largest.find(name);
        return found == largest.end() ? 1 : found->second + 1;
    };
    // Names come from the port entries alone; the keys only supply mode counts where the port
    // object is null. A name present in both port maps is listed twice.
    for (const auto& [name, port] : s.ports)
        append(name, port ? static_cast<std::int64_t>(port->num_modes()) : modes_from_keys(name));
    for (const auto& [name, port] : s.ports3d)
        append(name, port ? static_cast<std::int64_t>(port3d_num_modes(*port)) : modes_from_keys(name));
    // Makes the order independent of how the maps iterate. It is byte order, so A@10 comes before
    // A@2.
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
        // The set takes its own copy first; only then may the string be moved into the list.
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
        // Negated so that a NaN real part is refused as well. The imaginary part is free. Checking
        // stops at the first bad name, leaving the rest of the list at zero, so it is usable only
        // after true is returned.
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
    // The tag cannot be deduced from an S matrix, so it is named here. It sets the result type and
    // the name used in messages, while the kind selects the formula; nothing checks that the two
    // agree.
    return s_to_terminal<YMatrixTag>(Conversion::s_to_y, s, impedances, error);
}

std::shared_ptr<ZMatrix> s_to_z_conversion(const std::shared_ptr<SMatrix>& s, const ImpedanceMap& impedances,
                                           ErrorHandler& error) {
    return s_to_terminal<ZMatrixTag>(Conversion::s_to_z, s, impedances, error);
}

}  // namespace zolt
