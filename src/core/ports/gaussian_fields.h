#pragma once
// The envelope of one Gaussian beam at many points and frequencies, for field plots and
// overlaps. The Gouy phase is applied as the rotation (1 - i q) / sqrt(1 + q^2) that
// exp(-i atan q) equals, so each value costs one exponential and one sine and cosine; four
// points at a time on processors with AVX2, every point through those lanes. Values agree
// with GaussianMode::envelope to a few units in the last place.
#include <complex>
#include <cstddef>
#include <vector>

#include "core/ports/port3d.h"

namespace zolt {

// out[j * beams.size() + i] = the envelope at (rho[j], z[j]) for beams[i] (database units).
void gaussian_envelopes(const GaussianMode& mode, const std::vector<GaussianBeamFrequency>& beams, const double* rho,
                        const double* z, std::size_t count, std::complex<double>* out);

}  // namespace zolt
