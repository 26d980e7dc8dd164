#pragma once
// A small convex quadratic-program solver by the alternating direction method of multipliers
// (the operator-splitting method of Stellato et al., "OSQP", 2020): minimise x'Px/2 + q'x
// subject to l <= Ax <= u. The problem is equilibrated by modified Ruiz scaling, the
// quasi-definite KKT system of each iteration is solved by a sparse LDL' factorisation that is
// refactored only when the step size rho is adapted, and termination is tested on unscaled
// residuals, the duality gap and the two infeasibility certificates.
#include <cstdint>
#include <functional>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/Sparse>

namespace zolt {

using QpSparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

enum class QpStatus : int {
    solved = 1,
    solved_inaccurate = 2,
    primal_infeasible = 3,
    primal_infeasible_inaccurate = 4,
    dual_infeasible = 5,
    dual_infeasible_inaccurate = 6,
    max_iterations_reached = 7,
    non_convex = 8,
    interrupted = 9,
};

// Setup and solve failures, returned as the solver's error code.
enum QpError : int {
    qp_no_error = 0,
    qp_data_validation_error = 1,
    qp_settings_validation_error = 2,
    qp_linear_system_error = 3,
    qp_memory_error = 4,
    // P is not positive semidefinite.
    qp_nonconvex_error = 5,
};

// The defaults are the method's published defaults (polishing off, adaptive rho every 50
// iterations, termination tested every 25).
struct QpSettings {
    double rho = 0.1;
    bool rho_is_vec = true;
    double sigma = 1e-6;
    double alpha = 1.6;
    int scaling = 10;
    bool adaptive_rho = true;
    std::int64_t adaptive_rho_interval = 50;
    double adaptive_rho_tolerance = 5.0;
    std::int64_t max_iter = 4000;
    double eps_abs = 1e-3;
    double eps_rel = 1e-3;
    double eps_prim_inf = 1e-4;
    double eps_dual_inf = 1e-4;
    bool scaled_termination = false;
    std::int64_t check_termination = 25;
    bool check_dualgap = true;
};

struct QpResult {
    QpStatus status = QpStatus::max_iterations_reached;
    // Primal and dual solutions; NaN after an infeasibility certificate.
    Eigen::VectorXd x;
    Eigen::VectorXd y;
    std::int64_t iterations = 0;
    double objective = std::numeric_limits<double>::quiet_NaN();
    double primal_residual = std::numeric_limits<double>::infinity();
    double dual_residual = std::numeric_limits<double>::infinity();
    double rho = 0.0;
    std::int64_t rho_updates = 0;
};

// Bounds at or beyond this magnitude count as infinite.
inline constexpr double qp_infinity = 1e30;

// Solves one problem with a fresh solver. `P_upper` holds the upper triangle of the n x n
// symmetric P (entries below the diagonal are ignored); A is m x n (m may be 0); l and u hold
// m values, infinities allowed. Returns a QpError code; on success `result` holds the status
// and the solutions (the status is not an error: a problem found infeasible is solved).
int qp_solve(const QpSparse& P_upper, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
             const Eigen::VectorXd& u, const QpSettings& settings, QpResult& result);

// min x'Px/2 subject to A x <= u, for P symmetric positive semidefinite given whole (both
// triangles) and few rows beside the columns, exactly rather than to the tolerances of the
// iteration above: through its dual, min y'Qy/2 + u'y over y >= 0 with Q = A P^-1 A', by
// primal-dual active sets (Lawson and Hanson's method where those cycle), and x = -P^-1 A'y.
// P gains a ridge of 1e-10 of its own scale, which decides directions P does not weigh. Returns
// qp_no_error with x when x satisfies every row to rounding; qp_linear_system_error when P
// cannot be factored, the rows conflict or the active sets do not settle (x unchanged then).
int qp_solve_upper_bounded(const QpSparse& P, const QpSparse& A, const Eigen::VectorXd& u, Eigen::VectorXd& x);
// The dual of that method alone, for callers that form Q = A P^-1 A' from the structure of
// their rows: min y'Qy/2 + u'y over y >= 0; false where the active sets do not settle.
// `gradient`, where given, is Q y + u as the caller measures it, u - A x at x = -P^-1 A'y from
// its own rows: an answer whose gradient is below -slack on some row (a value per row; none
// given, the method's own tolerance, relative to Q) is refined on it and frees those rows, a
// few at most (false where more are missed). The caller still checks its rows.
using QpDualGradient = std::function<Eigen::VectorXd(const Eigen::VectorXd&)>;
bool qp_nonnegative_dual(const Eigen::MatrixXd& Q, const Eigen::VectorXd& u, Eigen::VectorXd& y,
                         const QpDualGradient& gradient = {}, const Eigen::VectorXd& slack = {});

// The entries of `matrix` with row index <= column index.
QpSparse upper_triangle(const QpSparse& matrix);

}  // namespace zolt
