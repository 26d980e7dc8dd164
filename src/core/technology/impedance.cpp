/*
 * Builds impedance interpolators with one value sequence per mode, either from a constant or by
 * fitting a copy of an existing interpolator, which leaves the source untouched.
 */
#include "core/technology/impedance.h"

namespace zolt {

std::shared_ptr<Interpolator> constant_impedance(std::complex<double> value, std::uint32_t num_modes) {
    auto result = std::make_shared<Interpolator>();
    result->x.resize(1, 2);
    result->x(0, 0) = 0.0;
    result->x(0, 1) = 1.0;
    InterpolatorValues values;
    // Equal values at both samples make the line through them flat.
    values.values = {value, value};
    values.real = false;
    result->y.assign(num_modes, values);
    return result;
}

std::shared_ptr<Interpolator> impedance_for_modes(const Interpolator& source, std::uint32_t num_modes,
                                                  ErrorHandler& error) {
    const std::size_t variables = source.y.size();
    // Checked before copying, so a mismatch such as 2 variables for 3 modes costs no copy.
    if (variables != 1 && variables != num_modes) {
        error.error("'impedance' interpolator must have a single value or one value per mode.");
        return nullptr;
    }
    CopyMemo memo;
    auto result = source.copy(memo);
    if (variables == 1) {
        result->scalar_value = false;
        if (num_modes > 1) result->y.resize(num_modes, result->y.front());
    }
    return result;
}

std::shared_ptr<Interpolator> impedance_resized(const Interpolator& source, std::uint32_t num_modes) {
    CopyMemo memo;
    auto result = source.copy(memo);
    // Without variables there is nothing to repeat, and the copy stays empty. Otherwise [a, b]
    // becomes [a, b, b, b] for 4 modes and [a] for 1.
    if (!result->y.empty()) {
        const InterpolatorValues last = result->y.back();
        result->y.resize(num_modes, last);
    }
    return result;
}

}  // namespace zolt
