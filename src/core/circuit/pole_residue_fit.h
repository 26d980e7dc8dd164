#pragma once
// Fitting a pole-residue matrix to a sampled S matrix: the eight vector-fit variants (conjugate
// pairs or free complex poles, with or without a constant term, stable or not), the initial
// poles, and the search over pole counts with optional passivity enforcement.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/circuit/pole_residue_matrix.h"

namespace zolt {

// Removes each element's delay from the S matrix's samples, fits them and fills `model`
// (poles, residues, scaling and a copy of `delays`; ports untouched). Returns the RMS error,
// or -1 with an error in the handler; `model` is unchanged then. A fit through a
// rank-deficient least-squares system leaves a warning in the handler.
template <bool Real, bool Feedthrough, bool Stable>
double vector_fit_variant(const SMatrix& s_matrix, const ComplexVector& initial_poles, std::int64_t max_iterations,
                          std::int64_t max_stale_iterations, double rms_error_tolerance, const DelayMap& delays,
                          PoleResidueMatrix& model, ErrorHandler& error, const FitInterrupt& interrupted = {});

double vector_fit_dispatch(bool real, bool feedthrough, bool stable, const SMatrix& s_matrix,
                           const ComplexVector& initial_poles, std::int64_t max_iterations,
                           std::int64_t max_stale_iterations, const DelayMap& delays, double rms_error_tolerance,
                           PoleResidueMatrix& model, ErrorHandler& error, const FitInterrupt& interrupted = {});

// `poles` is pre-sized to the count wanted. Linear: evenly spaced over the signed frequency
// range; logarithmic (for real fits): conjugate pairs spaced geometrically, plus one real pole
// when `odd`.
void initial_poles_linear(const std::vector<double>& frequencies, ComplexVector& poles, double loss_factor);
void initial_poles_log(const std::vector<double>& frequencies, bool odd, ComplexVector& poles, double loss_factor);
void initial_poles_dispatch(bool real, const std::vector<double>& frequencies, bool odd, ComplexVector& poles,
                            double loss_factor);

// The least RMS error any passive model can have against the data: at each frequency the nearest
// matrix whose singular values stay at or below 1 - `margin` clips the larger ones to it. Zero
// where the data lack elements (a model may fill them as it likes) or are not finite.
double passive_error_floor(const SMatrix& s_matrix, double margin);
// The same for several margins at once, from one decomposition of the data.
std::vector<double> passive_error_floors(const SMatrix& s_matrix, const std::vector<double>& margins);

// The least RMS error against the data of any model whose samples (each element's delay taken
// out, as the fits take it) span at most r dimensions, at entry r: over the complex numbers, or
// over the reals with the samples' real and imaginary parts stacked when `real`, the data's
// singular values past the r-th, lowered by their rounding. The entries past the samples' rank
// are zero; empty where the samples are not finite or lack values. A fit of n poles spans n
// dimensions, n + 1 with a feedthrough, so no fit of n poles, whatever its poles, has less error
// than entry n (n + 1).
std::vector<double> rank_error_bounds(const SMatrix& s_matrix, const DelayMap& delays, bool real);

// A lower bound of the RMS error against the data of every passive model that keeps the poles
// and delays of `m` and changes only its residues (and, with `constants`, its constant terms),
// as enforcement and scaling do; 0 where an element of the model lies outside the data or the
// data's frequencies do not pin its terms down. A bound that cannot reach `target` (where it is
// positive) may be answered as 0.
double passive_error_lower_bound(const PoleResidueMatrix& m, const SMatrix& s_matrix, bool constants,
                                 double target = 0.0);

struct PoleResidueFitOptions {
    ComplexVector initial_poles;
    std::int64_t min_poles = 0;
    std::int64_t max_poles = 30;
    double loss_factor = 1e-3;
    double rms_error_tolerance = 1e-4;
    std::int64_t max_iterations = 100;
    std::int64_t max_stale_iterations = 3;
    bool real = false;
    bool passive = true;
    bool feedthrough = false;
    bool stable = true;
};

// What the fit warns about, in the order it can happen.
enum class FitWarning {
    poles_reflected,     // a given initial pole had a positive real part
    conjugates_added,    // a given complex pole of a real fit had no conjugate
    max_poles_lowered,   // the search was limited by the number of frequencies
    rank_deficient,      // a least-squares system of the returned fit lacked full rank
    not_passive,         // passivity was asked for and the result is not passive
    no_passive_poles,    // passivity was asked for and only a model without poles was passive
    tolerance_missed,    // the returned error is above the tolerance
};

struct PoleResidueFitReport {
    bool poles_reflected = false;
    bool conjugates_added = false;
    bool max_poles_lowered = false;
    std::size_t max_poles_limit = 0;
    bool rank_deficient = false;
    bool not_passive = false;
    bool no_passive_poles = false;
    // The least error of the fits with poles (before any enforcement), when no passive model with
    // poles was found.
    double best_error_with_poles = 0.0;
    bool tolerance_missed = false;
};

// Told each warning as it arises (with the report so far); false stops the fit.
using FitWarn = std::function<bool(FitWarning, const PoleResidueFitReport&)>;

// The whole fit. The caller has refused negative counts, and for the search (no initial
// poles) min_poles > max_poles and fewer than 2 frequencies. False with the fit's error in
// the handler (interrupted included), or when `warn` stopped it; otherwise `model` and
// `error` hold the result.
bool pole_residue_fit(const SMatrix& s_matrix, const PoleResidueFitOptions& options, const DelayMap& delays,
                      std::shared_ptr<PoleResidueMatrix>& model, double& error, PoleResidueFitReport& report,
                      ErrorHandler& handler, const FitInterrupt& interrupted = {}, const FitWarn& warn = {});

// Starting poles of the search for n free poles from `below`, its fit of n - 1 (poles turned
// back into the variable -i 2 pi f), plus one pole at the frequency where that fit misses the
// data most. Empty when `below` cannot start n (then the search uses the generated poles).
ComplexVector grown_poles(const SMatrix& s_matrix, const PoleResidueMatrix& below, std::size_t n, double loss_factor);

// Starting poles from given ones: unstable poles reflected when `stable`, conjugates paired
// (or added) when `real`.
ComplexVector prepare_initial_poles(const ComplexVector& given, bool real, bool stable, bool& reflected,
                                    bool& conjugates_added);

}  // namespace zolt
