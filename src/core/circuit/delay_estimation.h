#pragma once
// Delays carried by the phase of S-matrix data, minimum-phase estimates from amplitudes
// (a discretised gain-phase relation), and the electrical/optical split of frequencies.
// A delay d multiplies a value at frequency f by exp(2 pi i f d).
#include <map>
#include <vector>

#include "core/circuit/s_matrix.h"

namespace zolt {

using DelayMap = std::map<SMatrixElementKey, double>;

// One delay per element (seconds); an S matrix without frequencies gives NaN delays.
void estimate_delays_general(const SMatrix& s, DelayMap& delays);
// The part of the delay a minimum-phase system with the same amplitudes would not produce.
void estimate_delays_lossless(const SMatrix& s, DelayMap& delays);
void smatrix_estimate_delays(const SMatrix& s, bool lossless, DelayMap& delays);
// Values replaced by the same amplitudes with minimum phases; the sample nearest zero on
// each side keeps its phase, zero-frequency samples are left alone.
void smatrix_estimate_phase(SMatrix& s);

// One side of the spectrum, in side order (ascending distance from zero).
void minimum_phase_from_amplitude(const std::vector<double>& frequencies, const std::vector<double>& amplitudes,
                                  std::vector<double>& phases);
double minimum_phase_change(const std::vector<double>& frequencies, const std::vector<double>& amplitudes);

// Below this a frequency (hertz) is electrical.
inline constexpr double electrical_frequency_limit = 6e12;
// "electrical" when any value lies below the limit, else "optical".
const char* frequency_classification(const std::vector<double>& frequencies);

}  // namespace zolt
