#pragma once
// Sampled data to be interpolated: sample points in one or more parameters, one or more
// dependent variables (real or complex) and the interpolation settings. The core stores,
// prints, copies and persists the data; evaluation happens on the Python side.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"

namespace zolt {

// Stored codes: never renumber.
enum InterpolationMethod : std::int32_t {
    LinearInterpolation = 0,
    BarycentricInterpolation = 1,
    CubicSplineInterpolation = 2,
    PchipInterpolation = 3,
    AkimaInterpolation = 4,
    MakimaInterpolation = 5,
};
enum InterpolationCoords : std::int32_t {
    RealImagCoords = 0,
    MagPhaseCoords = 1,
};
enum ExtrapolationMode : std::int32_t {
    ExtrapolateMode = 0,
    ConstantMode = 1,
};

// Texts of the codes ("linear", "real_imag", "extrapolate", ...); empty outside the tables.
std::string_view interpolation_method_name(std::int32_t code);
std::string_view interpolation_coords_name(std::int32_t code);
std::string_view extrapolation_mode_name(std::int32_t code);
// Code of a text; false when the text is none of the table's.
bool interpolation_method_from_name(std::string_view name, InterpolationMethod& code);
bool interpolation_coords_from_name(std::string_view name, InterpolationCoords& code);
bool extrapolation_mode_from_name(std::string_view name, ExtrapolationMode& code);

// One dependent variable: one value per sample. `real` when every value was given as a real
// number (imaginary parts are then 0 and the stored forms carry the real parts only).
struct InterpolatorValues {
    std::vector<std::complex<double>> values;
    bool real = false;
};

// A complex number as the text forms write it: 1+2j, 1-2j, 2j (zero real part), 3+0j.
void write_complex(std::string& out, std::complex<double> value);
// "[" values "]": complex values separated by ", ".
void write_complex_list(std::string& out, const std::vector<std::complex<double>>& values);
// One variable: its real parts when real, else its complex values.
void write_interpolator_values(std::string& out, const InterpolatorValues& values);

class Interpolator : public BaseType {
public:
    // dims rows × samples columns, column-major: coordinate j of sample i at i * dims + j.
    Eigen::MatrixXd x;
    std::vector<InterpolatorValues> y;
    std::vector<std::string> parameter_names;
    std::int32_t method = LinearInterpolation;
    std::int32_t coords = RealImagCoords;
    std::int32_t extrapolation = ExtrapolateMode;
    // y was given as one sequence of values: results are single values, y holds one entry.
    bool scalar_value = false;

    Interpolator();
    // New identifier, copied properties, everything else copied; no Python wrapper.
    Interpolator(const Interpolator& other);
    Interpolator& operator=(const Interpolator&) = delete;

    std::int64_t dims() const { return x.rows(); }
    std::int64_t samples() const { return x.cols(); }

    // Full: Interpolator(x=[...], y=..., method="...", ...); short: Interpolator for N values ...
    std::string to_string(bool full) const override;
    std::string repr(bool full) const { return to_string(full); }

    // Settings, samples, values and names; coords, identifier and properties take no part.
    bool operator==(const Interpolator& other) const;
    bool operator!=(const Interpolator& other) const { return !(*this == other); }

    // One copy per source within one memo.
    std::shared_ptr<Interpolator> copy(CopyMemo& memo) const;
};

}  // namespace zolt
