#pragma once
// Relaxed, fast vector fitting: poles shared by every element of a sampled matrix, found by
// repeatedly fitting a sigma function with the current poles and moving the poles to its
// zeros. Each element's block of the pole-identification system is compressed by its own QR
// factorisation before the blocks are stacked, so the system solved for the sigma
// coefficients has (N + 1) rows per element whatever the number of frequencies.
//
// Two drivers: `vector_fit_real` (conjugate pole pairs carried by two real unknowns, samples
// split into real and imaginary rows) and `vector_fit_complex` (complex arithmetic, no
// pairing). Both work in the normalised variable s = -i f / f_min and return the poles in it.
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Dense>

namespace zolt {

using Complex = std::complex<double>;
using ComplexVector = std::vector<Complex>;

struct VectorFitResult {
    ComplexVector poles;
    // Per element, in sample order: one residue per pole, then the constant term.
    std::vector<ComplexVector> residues;
    double frequency_scaling = 0.0;
    // Final RMS error; -1 when the input was refused (poles and residues then empty).
    double error = -1.0;
    // Some least-squares system of the fit had less than full numerical rank: its solution
    // was one of many, so the poles are not determined by the data alone.
    bool rank_deficient = false;
};

// Asked between passes; true stops the fit with error -1 (the caller reports why).
using FitInterrupt = std::function<bool()>;

// The threads of the pool the fits share, the caller counted.
std::size_t fit_pool_threads();
// Calls task(k) for every k < count, on the shared pool when it is free, else one after the
// other on the calling thread; returns when all have returned. Tasks must not throw and must
// not call back into Python.
void run_fit_tasks(std::size_t count, const std::function<void(std::size_t)>& task);

template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_real(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
                                const ComplexVector& initial_poles, std::int64_t max_iterations,
                                std::int64_t max_stale_iterations, double rms_error_tolerance,
                                const FitInterrupt& interrupted = {});

template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_complex(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
                                   const ComplexVector& initial_poles, std::int64_t max_iterations,
                                   std::int64_t max_stale_iterations, double rms_error_tolerance,
                                   const FitInterrupt& interrupted = {});

// The steps, exposed for their own tests. M is F x E (one column per element), Phi is
// F x (N + 1) with the ones column last, x holds the N + 1 sigma coefficients. The solves set
// *rank_deficient when given and their system lacks full numerical rank.
namespace vector_fit {

using CMatrix = Eigen::MatrixXcd;
using CVector = Eigen::VectorXcd;

// Smallest |f| that is neither 0 nor NaN; the largest finite double without one.
double minimum_frequency(const std::vector<double>& frequencies);

// Complex driver steps.
void partial_fraction_basis_complex(const CVector& s, const CVector& poles, CMatrix& phi);
template <bool Feedthrough>
void solve_sigma_relaxed_complex(const CMatrix& M, const CMatrix& phi, CVector& x, double norm_m,
                                 bool* rank_deficient = nullptr);
template <bool Feedthrough>
void solve_sigma_fixed_complex(const CMatrix& M, const CMatrix& phi, CVector& x, bool* rank_deficient = nullptr);
template <bool Stable>
void relocate_poles_complex(const CVector& x, CVector& poles);
template <bool Feedthrough>
void solve_residues_complex(const CMatrix& M, const CMatrix& phi, CMatrix& C, bool* rank_deficient = nullptr);

// Real driver steps, on the real form of a pole list (a pair's leading member, with positive
// imaginary part, takes two slots; its conjugate none; a real pole one).
void partial_fraction_basis(const CVector& s, const CVector& poles, CMatrix& phi);
template <bool Feedthrough>
void solve_sigma_relaxed(const CMatrix& M, const CMatrix& phi, Eigen::VectorXd& x, double norm_m,
                         bool* rank_deficient = nullptr);
template <bool Feedthrough>
void solve_sigma_fixed(const CMatrix& M, const CMatrix& phi, Eigen::VectorXd& x, bool* rank_deficient = nullptr);
template <bool Stable>
void relocate_poles(const Eigen::VectorXd& x, CVector& poles);
template <bool Feedthrough>
void solve_residues(const CMatrix& M, const CMatrix& phi, Eigen::MatrixXd& C, bool* rank_deficient = nullptr);

// Real part of a relocated pole.
template <bool Stable>
double relocated_real_part(double a);

}  // namespace vector_fit

}  // namespace zolt
