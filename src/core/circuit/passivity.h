#pragma once
// Passivity of pole-residue models: the Hamiltonian test of a complex state-space
// realisation, and enforcement by repeated small perturbations of the residues, each the
// solution of one quadratic program that pushes every singular value found >= 1 below 1 to
// first order.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/circuit/pole_residue_matrix.h"
#include "core/circuit/qp_solver.h"

namespace zolt {

// The residues arranged by names: entry i + n_in * o holds the row of (inputs[i], outputs[o]),
// zeros for a missing combination. Names are numbered in order of first appearance.
struct ResidueArray {
    std::vector<ComplexVector> entries;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

ResidueArray arrange_residues(const ResidueMap& residues);
// Writes every combination back into the map (inserting missing keys).
void store_residue_array(const ResidueArray& array, ResidueMap& residues);

// M_0 ... M_N (n_out x n_in) from the array; M_N is the feedthrough matrix D. Rows shorter
// than N + 1 read as zeros beyond their end.
std::vector<Eigen::MatrixXcd> residue_matrices(const std::vector<ComplexVector>& entries, std::size_t n_in,
                                               std::size_t n_out, std::size_t pole_count);
void residue_matrices_to_array(const std::vector<Eigen::MatrixXcd>& matrices, std::size_t n_in, std::size_t n_out,
                               std::vector<ComplexVector>& entries);

bool passivity_test(const ComplexVector& poles, const std::vector<ComplexVector>& entries, std::size_t n_in,
                    std::size_t n_out, double frequency_scaling);
// The largest singular value of the model along the imaginary axis, as far as the test finds
// it: at infinity, sampled in every band the Hamiltonian eigenvalues bound, and on the sweep
// that backs them (its maxima near 1 refined). +infinity for a model that is not finite.
double largest_singular_value_found(const ComplexVector& poles, const std::vector<ComplexVector>& entries,
                                    std::size_t n_in, std::size_t n_out, double frequency_scaling);
// All 2 N n_in eigenvalues of the Hamiltonian matrix, by imaginary part descending, then by
// real part descending.
void hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                             Eigen::VectorXcd& eigenvalues);
// Number of singular values >= 1 at infinity and between consecutive eigenvalue imaginary
// parts; fills the crossing frequencies (-Im lambda / h) and the band list, returns its sum.
std::int64_t passivity_bands(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                             const Eigen::VectorXcd& eigenvalues, std::vector<double>& crossings,
                             std::vector<std::int64_t>& bands, double frequency_scaling);
// Centres of the inner bands that hold a singular value >= 1.
std::vector<double> band_midpoints(const std::vector<double>& crossings, const std::vector<std::int64_t>& bands);

// Maps perturbation parameters to the real and imaginary parts of the change of every
// element at each frequency: row 2 nelem m + e (real) and 2 nelem m + nelem + e (imaginary),
// column nelem b + e for parameter block b.
template <bool Real, bool Feedthrough>
void assemble_perturbation_basis(const std::vector<double>& frequencies, const ComplexVector& poles,
                                 const std::vector<Eigen::MatrixXcd>& matrices, double frequency_scaling,
                                 QpSparse& E);
// E'E of that basis, whole (both triangles), formed from the per-frequency block Gram matrix
// (the same for every element) without building E.
template <bool Real, bool Feedthrough>
QpSparse perturbation_gram(const std::vector<double>& frequencies, const ComplexVector& poles, std::size_t nelem,
                           double frequency_scaling);

// min x'Px/2 + q'x subject to l <= Ax <= u with the solver's default settings. 0 on success
// (x resized to the solution), otherwise the solver's error code; x is then unchanged.
int solve_qp_osqp(const QpSparse& P, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
                  const Eigen::VectorXd& u, Eigen::VectorXd& x);

// The program of one enforcement step (q = 0, no lower bounds): solved exactly through its dual
// (qp_solve_upper_bounded), which takes a fraction of the iterations' time and meets the
// margins without their tolerances; by solve_qp_osqp where that finds no solution.
int solve_step_program(const QpSparse& P, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
                       const Eigen::VectorXd& u, Eigen::VectorXd& x);

// Delays of the elements of a residue array in seconds (n_out x n_in, 0 where the map has
// none), and whether they leave every singular value as it is: so they do when each element
// that is not zero is delayed by one delay of its output plus one of its input, for the model is
// then the rational part between two diagonal unitary factors. Without `entries` every element
// counts, as it does for an enforcement, whose steps may make any element nonzero.
Eigen::MatrixXd delay_matrix(const DelayMap& delays, const ResidueArray& array);
bool delays_keep_singular_values(const Eigen::MatrixXd& delays, const std::vector<ComplexVector>* entries,
                                 std::size_t n_in, std::size_t n_out);

// The passivity test of the model as it is evaluated, each element e^(i 2 pi f d) times its
// rational part, where delays change the singular values and no Hamiltonian matrix bounds them.
// The axis is bounded by the largest distance within which the response can still reach 1 (the
// delayed feedthrough bounded whatever its phases); inside, intervals are split until a
// Lipschitz bound of the largest singular value over each (from the residues, the distance of
// the poles and the delays) keeps it below 1, or a sample reaches 1. `passive` only when every
// interval was closed so. With `collect`, the sweep goes on past violations and `violations`
// receives where the highest ones peak (in the model's frequency unit, ascending, at most 256).
// `largest` is the largest value sampled.
struct DelayedSweep {
    bool passive = false;
    double largest = 0.0;
    std::vector<double> violations;
};
DelayedSweep delayed_passivity_sweep(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                                     const Eigen::MatrixXd& delays, double frequency_scaling, bool collect);

// The enforcement of the model as it is evaluated with its delays: the steps of
// passivity_enforcement_loop, with violations found by the delayed sweep and singular values
// linearised on the delayed response.
template <bool Real, bool Feedthrough>
double delayed_enforcement_loop(ComplexVector& poles, std::vector<ComplexVector>& entries, std::size_t n_in,
                                std::size_t n_out, const Eigen::MatrixXd& delays,
                                const std::vector<double>& frequencies, std::uint64_t max_iterations,
                                double frequency_scaling, double feedthrough_margin, double band_margin,
                                const FitInterrupt& interrupted = {});

template <bool Real, bool Feedthrough>
double passivity_enforcement_loop(ComplexVector& poles, std::vector<ComplexVector>& entries, std::size_t n_in,
                                  std::size_t n_out, const std::vector<double>& frequencies,
                                  std::uint64_t max_iterations, double frequency_scaling, double feedthrough_margin,
                                  double band_margin, const FitInterrupt& interrupted = {}, bool persistent = true);

}  // namespace zolt
