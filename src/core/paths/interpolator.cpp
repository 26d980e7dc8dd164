/*
 * Translates interpolation setting codes to texts and back, and prints, compares and copies
 * sampled data. The name tables are indexed by code, and two templates read them, one for each
 * direction. Printing appends to a single string: the full form walks the samples, hands each
 * dependent variable to the value writers, then looks up the setting names. Copies are registered
 * in a memo owned by the caller, so objects that shared a source can share its copy.
 */
#include "core/paths/interpolator.h"

#include <array>
#include <cmath>

#include "core/base/properties.h"
#include "core/base/text.h"

namespace zolt {

namespace {

// An entry's position is its code, so the order must match the enum in the header; inserting in
// the middle would change the meaning of stored codes.
constexpr std::array<std::string_view, 6> method_names = {"linear", "barycentric",
                                                          "cubicspline", "pchip", "akima", "makima"};
constexpr std::array<std::string_view, 2> coords_names = {"real_imag", "mag_phase"};
constexpr std::array<std::string_view, 2> extrapolation_names = {"extrapolate", "constant"};

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::int32_t code) {
    // The setting fields are plain integers and may hold a value outside the enum, hence the range
    // check: code 6 against the six method names gives an empty view.
    return code >= 0 && static_cast<std::size_t>(code) < N ? names[static_cast<std::size_t>(code)]
                                                            : std::string_view();
}

// Exact, case-sensitive search: "pchip" matches at index 3, which becomes the code. On failure
// `code` is left untouched, so a caller's default survives.
template <std::size_t N, class Code>
bool code_of(const std::array<std::string_view, N>& names, std::string_view name, Code& code) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            code = static_cast<Code>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view interpolation_method_name(std::int32_t code) { return name_of(method_names, code); }
std::string_view interpolation_coords_name(std::int32_t code) { return name_of(coords_names, code); }
std::string_view extrapolation_mode_name(std::int32_t code) { return name_of(extrapolation_names, code); }

bool interpolation_method_from_name(std::string_view name, InterpolationMethod& code) {
    return code_of(method_names, name, code);
}
bool interpolation_coords_from_name(std::string_view name, InterpolationCoords& code) {
    return code_of(coords_names, name, code);
}
bool extrapolation_mode_from_name(std::string_view name, ExtrapolationMode& code) {
    return code_of(extrapolation_names, name, code);
}

void write_complex(std::string& out, std::complex<double> value) {
    // A NaN real part is not zero: it is written.
    if (value.real() == 0.0) {
        print_double(out, value.imag());
    } else {
        print_double(out, value.real());
        // The sign is written separately and the magnitude after it, so 1-2j never comes out as
        // 1+-2j. A negative zero imaginary part passes the comparison and gets '+'.
        out += value.imag() >= 0.0 ? '+' : '-';
        print_double(out, std::fabs(value.imag()));
    }
    out += 'j';
}

void write_complex_list(std::string& out, const std::vector<std::complex<double>>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        write_complex(out, values[i]);
    }
    out += ']';
}

void write_interpolator_values(std::string& out, const InterpolatorValues& values) {
    if (!values.real) {
        write_complex_list(out, values.values);
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < values.values.size(); ++i) {
        if (i) out += ", ";
        print_double(out, values.values[i].real());
    }
    out += ']';
}

Interpolator::Interpolator() : BaseType(InterpolatorType) {}

// Members are listed by hand: a new field must be added here too, or copies silently keep its
// default value.
Interpolator::Interpolator(const Interpolator& other)
    : BaseType(other),
      x(other.x),
      y(other.y),
      parameter_names(other.parameter_names),
      method(other.method),
      coords(other.coords),
      extrapolation(other.extrapolation),
      scalar_value(other.scalar_value) {}

std::string Interpolator::to_string(bool full) const {
    std::string out;
    const std::int64_t d = dims();
    const std::int64_t n = samples();
    if (!full) {
        out = "Interpolator for ";
        out += std::to_string(y.size());
        out += y.size() == 1 ? " value" : " values";
        out += " with ";
        out += std::to_string(n);
        out += n == 1 ? " sample" : " samples";
        if (d >= 2) {
            out += " and ";
            out += std::to_string(d);
            out += " parameters";
        }
        return out;
    }
    out = "Interpolator(x=[";
    for (std::int64_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        // With one parameter the samples are bare numbers; with more, each sample is a nested list
        // of its coordinates, read down column i.
        if (d == 1) {
            print_double(out, x(0, i));
        } else {
            out += '[';
            for (std::int64_t j = 0; j < d; ++j) {
                if (j) out += ", ";
                print_double(out, x(j, i));
            }
            out += ']';
        }
    }
    out += "], y=";
    // The emptiness test guards front(); a scalar interpolator without values prints y=[] instead.
    if (scalar_value && !y.empty()) {
        write_interpolator_values(out, y.front());
    } else {
        out += '[';
        for (std::size_t i = 0; i < y.size(); ++i) {
            if (i) out += ", ";
            write_interpolator_values(out, y[i]);
        }
        out += ']';
    }
    out += ", method=\"";
    out += interpolation_method_name(method);
    out += "\", coords=\"";
    out += interpolation_coords_name(coords);
    out += "\", extrapolation=\"";
    out += extrapolation_mode_name(extrapolation);
    out += "\", parameter_names=(";
    for (std::size_t i = 0; i < parameter_names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += parameter_names[i];
        out += '"';
    }
    out += "))";
    return out;
}

bool Interpolator::operator==(const Interpolator& other) const {
    if (this == &other) return true;
    if (scalar_value != other.scalar_value || method != other.method || extrapolation != other.extrapolation)
        return false;
    // Shapes must agree before the flat comparison below: 2 × 3 and 3 × 2 matrices both hold six
    // numbers.
    if (x.rows() != other.x.rows() || x.cols() != other.x.cols()) return false;
    const Eigen::Index count = x.size();
    for (Eigen::Index i = 0; i < count; ++i) {
        // NaN equals nothing, so data containing NaN differs even from its own copy; only the
        // identity shortcut above makes such an object equal to itself.
        if (!(x.data()[i] == other.x.data()[i])) return false;
    }
    if (y.size() != other.y.size()) return false;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const auto& a = y[i];
        const auto& b = other.y[i];
        if (a.real != b.real || a.values.size() != b.values.size()) return false;
        for (std::size_t k = 0; k < a.values.size(); ++k) {
            if (!(a.values[k].real() == b.values[k].real()) || !(a.values[k].imag() == b.values[k].imag()))
                return false;
        }
    }
    return parameter_names == other.parameter_names;
}

std::shared_ptr<Interpolator> Interpolator::copy(CopyMemo& memo) const {
    // The memo is keyed by the source's address, so the source must stay alive while the memo is
    // in use.
    auto found = memo.interpolators.find(this);
    if (found != memo.interpolators.end()) return found->second;
    auto result = std::make_shared<Interpolator>(*this);
    memo.interpolators.emplace(this, result);
    return result;
}

}  // namespace zolt
