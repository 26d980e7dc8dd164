#pragma once
// Impedance interpolators of electrical port specifications: one value sequence per mode.
#include <complex>
#include <cstdint>
#include <memory>

#include "core/base/error_handler.h"
#include "core/paths/interpolator.h"

namespace zolt {

// The constant impedance c for `num_modes` modes: samples 0 and 1, each mode [c, c], linear,
// real_imag, extrapolate, no names, scalar_value clear.
std::shared_ptr<Interpolator> constant_impedance(std::complex<double> value, std::uint32_t num_modes);

// A copy (fresh memo) of `source` fitted to `num_modes` for use as an impedance: one
// variable is repeated for every mode (scalar_value cleared); one per mode is kept as is.
// Any other count records "'impedance' interpolator must have a single value or one value
// per mode." and returns empty.
std::shared_ptr<Interpolator> impedance_for_modes(const Interpolator& source, std::uint32_t num_modes,
                                                  ErrorHandler& error);

// A copy (fresh memo) of `source` with exactly `num_modes` variables: the last one repeated
// when there are fewer, the extra ones dropped when there are more.
std::shared_ptr<Interpolator> impedance_resized(const Interpolator& source, std::uint32_t num_modes);

}  // namespace zolt
