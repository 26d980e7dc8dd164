// ADMM for convex quadratic programs: scaling, the iteration, adaptive rho and termination.
#include "core/circuit/qp_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/SparseCholesky>

namespace zolt {

namespace {

constexpr double min_scaling = 1e-4;
constexpr double max_scaling = 1e4;
constexpr double rho_min = 1e-6;
constexpr double rho_max = 1e6;
constexpr double rho_equality_factor = 1e3;
constexpr double rho_equality_tolerance = 1e-4;
constexpr double division_tolerance = 1.0 / qp_infinity;
// Bounds beyond this (before scaling) are treated as absent by the certificates.
constexpr double infinite_bound = qp_infinity * min_scaling;
// The tolerances of the last test after the iteration limit, relative to the settings.
constexpr double inaccurate_factor = 10.0;
// The exact methods' answers meet every row to this, relative to 1 + |bound|, in the scaled rows.
constexpr double feasibility_margin = 1e-9;

using Vector = Eigen::VectorXd;

double inf_norm(const Vector& v) { return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff(); }

double limit_scaling(double v) {
    if (v < min_scaling) return 1.0;
    return std::min(v, max_scaling);
}

// Largest magnitude per column of a matrix stored whole.
Vector column_inf_norms(const QpSparse& matrix) {
    Vector norms = Vector::Zero(matrix.cols());
    for (int j = 0; j < matrix.outerSize(); ++j)
        for (QpSparse::InnerIterator it(matrix, j); it; ++it) norms[j] = std::max(norms[j], std::abs(it.value()));
    return norms;
}

Vector row_inf_norms(const QpSparse& matrix) {
    Vector norms = Vector::Zero(matrix.rows());
    for (int j = 0; j < matrix.outerSize(); ++j)
        for (QpSparse::InnerIterator it(matrix, j); it; ++it)
            norms[it.row()] = std::max(norms[it.row()], std::abs(it.value()));
    return norms;
}

bool all_finite(const QpSparse& matrix) {
    for (int j = 0; j < matrix.outerSize(); ++j)
        for (QpSparse::InnerIterator it(matrix, j); it; ++it)
            if (!std::isfinite(it.value())) return false;
    return true;
}

class Solver {
public:
    Solver(const QpSettings& settings) : s_(settings) {}

    int setup(const QpSparse& P_upper, const Vector& q, const QpSparse& A, const Vector& l, const Vector& u) {
        n_ = static_cast<int>(A.cols());
        m_ = static_cast<int>(A.rows());
        // The full symmetric P from its upper triangle.
        QpSparse upper = upper_triangle(P_upper);
        QpSparse strict = upper.triangularView<Eigen::StrictlyUpper>();
        P_ = upper + QpSparse(strict.transpose());
        q_ = q;
        A_ = A;
        l_ = l.cwiseMax(-qp_infinity);
        u_ = u.cwiseMin(qp_infinity);
        upper_finite_.resize(m_);
        lower_finite_.resize(m_);
        for (int i = 0; i < m_; ++i) {
            upper_finite_[i] = u[i] < infinite_bound;
            lower_finite_[i] = l[i] > -infinite_bound;
        }
        scale();
        rho_ = s_.rho;
        set_rho_vector();
        return factor(true);
    }

    QpResult solve() {
        QpResult result;
        x_ = Vector::Zero(n_);
        z_ = Vector::Zero(m_);
        y_ = Vector::Zero(m_);
        Vector rhs(n_ + m_);
        bool done = false;
        std::int64_t iteration = 0;
        for (iteration = 1; iteration <= s_.max_iter; ++iteration) {
            Vector x_prev = x_;
            Vector z_prev = z_;
            rhs.head(n_) = s_.sigma * x_prev - q_;
            rhs.tail(m_) = z_prev - rho_inv_.cwiseProduct(y_);
            Vector solution = ldlt_.solve(rhs);
            Vector x_tilde = solution.head(n_);
            Vector z_tilde = z_prev + rho_inv_.cwiseProduct(solution.tail(m_) - y_);
            x_ = s_.alpha * x_tilde + (1.0 - s_.alpha) * x_prev;
            Vector z_relaxed = s_.alpha * z_tilde + (1.0 - s_.alpha) * z_prev;
            z_ = (z_relaxed + rho_inv_.cwiseProduct(y_)).cwiseMax(l_).cwiseMin(u_);
            delta_y_ = rho_vec_.cwiseProduct(z_relaxed - z_);
            y_ += delta_y_;
            delta_x_ = x_ - x_prev;

            bool check = s_.check_termination > 0 && iteration % s_.check_termination == 0;
            bool adapt = s_.adaptive_rho && s_.adaptive_rho_interval > 0 && iteration % s_.adaptive_rho_interval == 0;
            if (check || adapt) compute_residuals();
            if (check && test_termination(false, result.status)) {
                done = true;
                break;
            }
            if (adapt && !adapt_rho()) {
                result.status = QpStatus::non_convex;
                done = true;
                break;
            }
        }
        result.iterations = std::min(iteration, s_.max_iter);
        if (!done) {
            compute_residuals();
            if (!(s_.check_termination > 0 && test_termination(true, result.status)))
                result.status = QpStatus::max_iterations_reached;
        }
        finish(result);
        return result;
    }

    int rho_updates = 0;

private:
    QpSettings s_;
    int n_ = 0;
    int m_ = 0;
    QpSparse P_, A_, At_;
    Vector q_, l_, u_;
    std::vector<bool> upper_finite_, lower_finite_;
    Vector D_, E_, D_inv_, E_inv_;
    double c_ = 1.0;
    double c_inv_ = 1.0;
    double rho_ = 0.1;
    Vector rho_vec_, rho_inv_;
    std::vector<int> constraint_kind_;  // -1 free, 0 inequality, 1 equality
    Eigen::SimplicialLDLT<QpSparse, Eigen::Upper> ldlt_;
    Vector x_, z_, y_, delta_x_, delta_y_;
    // Scaled products of the current iterate.
    Vector Ax_, Px_, Aty_;
    double prim_res_ = 0.0, dual_res_ = 0.0;

    // Modified Ruiz equilibration of the KKT matrix followed by cost scaling.
    void scale() {
        D_ = Vector::Ones(n_);
        E_ = Vector::Ones(m_);
        c_ = 1.0;
        for (int pass = 0; pass < s_.scaling; ++pass) {
            Vector d = column_inf_norms(P_).cwiseMax(column_inf_norms(A_));
            Vector e = row_inf_norms(A_);
            for (int j = 0; j < n_; ++j) d[j] = 1.0 / std::sqrt(limit_scaling(d[j]));
            for (int i = 0; i < m_; ++i) e[i] = 1.0 / std::sqrt(limit_scaling(e[i]));
            P_ = d.asDiagonal() * P_ * d.asDiagonal();
            A_ = e.asDiagonal() * A_ * d.asDiagonal();
            q_ = d.cwiseProduct(q_);
            D_ = D_.cwiseProduct(d);
            E_ = E_.cwiseProduct(e);
            double c_temp = n_ > 0 ? column_inf_norms(P_).mean() : 0.0;
            c_temp = std::max(c_temp, limit_scaling(inf_norm(q_)));
            c_temp = 1.0 / limit_scaling(c_temp);
            P_ *= c_temp;
            q_ *= c_temp;
            c_ *= c_temp;
        }
        c_inv_ = 1.0 / c_;
        D_inv_ = D_.cwiseInverse();
        E_inv_ = E_.cwiseInverse();
        l_ = E_.cwiseProduct(l_);
        u_ = E_.cwiseProduct(u_);
        At_ = A_.transpose();
    }

    void set_rho_vector() {
        rho_vec_.resize(m_);
        constraint_kind_.resize(m_);
        for (int i = 0; i < m_; ++i) {
            if (!lower_finite_[i] && !upper_finite_[i]) {
                constraint_kind_[i] = -1;
                rho_vec_[i] = rho_min;
            } else if (u_[i] - l_[i] < rho_equality_tolerance) {
                constraint_kind_[i] = 1;
                rho_vec_[i] = rho_equality_factor * rho_;
            } else {
                constraint_kind_[i] = 0;
                rho_vec_[i] = rho_;
            }
        }
        if (!s_.rho_is_vec) rho_vec_.setConstant(rho_);
        rho_inv_ = rho_vec_.cwiseInverse();
    }

    // [P + sigma I, A'; A, -diag(1/rho)], upper triangle. The pattern never changes, so a
    // refactorisation after a rho update reuses the symbolic analysis.
    int factor(bool analyse) {
        std::vector<Eigen::Triplet<double, int>> triplets;
        triplets.reserve(static_cast<std::size_t>(P_.nonZeros() + A_.nonZeros() + n_ + m_));
        for (int j = 0; j < n_; ++j) {
            for (QpSparse::InnerIterator it(P_, j); it; ++it)
                if (it.row() <= j) triplets.emplace_back(it.row(), j, it.value());
            triplets.emplace_back(j, j, s_.sigma);
        }
        for (int j = 0; j < n_; ++j)
            for (QpSparse::InnerIterator it(A_, j); it; ++it) triplets.emplace_back(j, n_ + it.row(), it.value());
        for (int i = 0; i < m_; ++i) triplets.emplace_back(n_ + i, n_ + i, -rho_inv_[i]);
        QpSparse kkt(n_ + m_, n_ + m_);
        kkt.setFromTriplets(triplets.begin(), triplets.end());
        if (analyse) ldlt_.analyzePattern(kkt);
        ldlt_.factorize(kkt);
        if (ldlt_.info() != Eigen::Success) return qp_linear_system_error;
        // A convex problem gives exactly n positive pivots (the quasi-definite inertia).
        const Vector& pivots = ldlt_.vectorD();
        int positive = 0;
        for (Eigen::Index i = 0; i < pivots.size(); ++i) positive += pivots[i] > 0.0;
        if (positive != n_) return qp_nonconvex_error;
        return qp_no_error;
    }

    void compute_residuals() {
        Ax_ = A_ * x_;
        Px_ = P_ * x_;
        Aty_ = At_ * y_;
        if (s_.scaled_termination) {
            prim_res_ = inf_norm(Ax_ - z_);
            dual_res_ = inf_norm(Px_ + q_ + Aty_);
        } else {
            prim_res_ = m_ > 0 ? inf_norm(E_inv_.cwiseProduct(Ax_ - z_)) : 0.0;
            dual_res_ = c_inv_ * inf_norm(D_inv_.cwiseProduct(Px_ + q_ + Aty_));
        }
    }

    double primal_tolerance(double eps_abs, double eps_rel) const {
        if (s_.scaled_termination) return eps_abs + eps_rel * std::max(inf_norm(Ax_), inf_norm(z_));
        return eps_abs + eps_rel * std::max(inf_norm(E_inv_.cwiseProduct(Ax_)), inf_norm(E_inv_.cwiseProduct(z_)));
    }

    double dual_tolerance(double eps_abs, double eps_rel) const {
        if (s_.scaled_termination)
            return eps_abs + eps_rel * std::max({inf_norm(Px_), inf_norm(Aty_), inf_norm(q_)});
        return eps_abs + eps_rel * c_inv_ *
                             std::max({inf_norm(D_inv_.cwiseProduct(Px_)), inf_norm(D_inv_.cwiseProduct(Aty_)),
                                       inf_norm(D_inv_.cwiseProduct(q_))});
    }

    // Primal objective minus dual objective, x'Px + q'x + support(y), in unscaled units.
    // Rows without a finite bound on the side of their multiplier add nothing.
    bool duality_gap_small(double eps_abs, double eps_rel) const {
        double quadratic = x_.dot(Px_);
        double linear = q_.dot(x_);
        double support = 0.0;
        for (int i = 0; i < m_; ++i) {
            if (y_[i] > 0.0 && upper_finite_[i]) support += u_[i] * y_[i];
            else if (y_[i] < 0.0 && lower_finite_[i]) support += l_[i] * y_[i];
        }
        double gap = c_inv_ * std::abs(quadratic + linear + support);
        double size = c_inv_ * std::max({std::abs(quadratic), std::abs(linear), std::abs(support)});
        return gap < eps_abs + eps_rel * size;
    }

    bool primal_infeasible(double eps) {
        if (m_ == 0) return false;
        Vector dy = delta_y_;
        for (int i = 0; i < m_; ++i) {
            if (!upper_finite_[i] && !lower_finite_[i]) dy[i] = 0.0;
            else if (!upper_finite_[i]) dy[i] = std::min(dy[i], 0.0);
            else if (!lower_finite_[i]) dy[i] = std::max(dy[i], 0.0);
        }
        // Unscaled multiplier direction E dy (the cost factor cancels in the ratios).
        Vector unscaled = E_.cwiseProduct(dy);
        double norm = inf_norm(unscaled);
        if (!(norm > division_tolerance)) return false;
        unscaled /= norm;
        double support = 0.0;
        for (int i = 0; i < m_; ++i) {
            if (unscaled[i] > 0.0) support += (u_[i] * E_inv_[i]) * unscaled[i];
            else if (unscaled[i] < 0.0) support += (l_[i] * E_inv_[i]) * unscaled[i];
        }
        if (!(support < 0.0)) return false;
        Vector aty = D_inv_.cwiseProduct(At_ * dy) / norm;
        return inf_norm(aty) < eps;
    }

    bool dual_infeasible(double eps) {
        Vector unscaled = D_.cwiseProduct(delta_x_);
        double norm = inf_norm(unscaled);
        if (!(norm > division_tolerance)) return false;
        if (!(c_inv_ * q_.dot(delta_x_) < -eps * norm)) return false;
        if (!(c_inv_ * inf_norm(D_inv_.cwiseProduct(P_ * delta_x_)) < eps * norm)) return false;
        Vector adx = E_inv_.cwiseProduct(A_ * delta_x_);
        for (int i = 0; i < m_; ++i) {
            if (upper_finite_[i] && adx[i] > eps * norm) return false;
            if (lower_finite_[i] && adx[i] < -eps * norm) return false;
        }
        return true;
    }

    bool test_termination(bool approximate, QpStatus& status) {
        double factor = approximate ? inaccurate_factor : 1.0;
        double eps_abs = s_.eps_abs * factor, eps_rel = s_.eps_rel * factor;
        bool primal_ok = m_ == 0 || prim_res_ < primal_tolerance(eps_abs, eps_rel);
        bool dual_ok = dual_res_ < dual_tolerance(eps_abs, eps_rel);
        bool gap_ok = !s_.check_dualgap || duality_gap_small(eps_abs, eps_rel);
        if (primal_ok && dual_ok && gap_ok) {
            status = approximate ? QpStatus::solved_inaccurate : QpStatus::solved;
            return true;
        }
        if (!primal_ok && primal_infeasible(s_.eps_prim_inf * factor)) {
            status = approximate ? QpStatus::primal_infeasible_inaccurate : QpStatus::primal_infeasible;
            return true;
        }
        if (!dual_ok && dual_infeasible(s_.eps_dual_inf * factor)) {
            status = approximate ? QpStatus::dual_infeasible_inaccurate : QpStatus::dual_infeasible;
            return true;
        }
        return false;
    }

    // New rho from the ratio of the scaled, normalised residuals; refactor only when it moved
    // by more than the tolerance factor.
    bool adapt_rho() {
        double prim = inf_norm(Ax_ - z_) / (std::max(inf_norm(Ax_), inf_norm(z_)) + division_tolerance);
        double dual = inf_norm(Px_ + q_ + Aty_) /
                      (std::max({inf_norm(Px_), inf_norm(Aty_), inf_norm(q_)}) + division_tolerance);
        double estimate = rho_ * std::sqrt(prim / (dual + division_tolerance));
        estimate = std::min(std::max(estimate, rho_min), rho_max);
        if (!(estimate > rho_ * s_.adaptive_rho_tolerance || estimate < rho_ / s_.adaptive_rho_tolerance)) return true;
        rho_ = estimate;
        set_rho_vector();
        ++rho_updates;
        return factor(false) == qp_no_error;
    }

    void finish(QpResult& result) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        bool infeasible = result.status == QpStatus::primal_infeasible ||
                          result.status == QpStatus::primal_infeasible_inaccurate ||
                          result.status == QpStatus::dual_infeasible ||
                          result.status == QpStatus::dual_infeasible_inaccurate || result.status == QpStatus::non_convex;
        if (infeasible) {
            result.x = Vector::Constant(n_, nan);
            result.y = Vector::Constant(m_, nan);
        } else {
            result.x = D_.cwiseProduct(x_);
            result.y = c_inv_ * E_.cwiseProduct(y_);
            result.objective = c_inv_ * (0.5 * x_.dot(P_ * x_) + q_.dot(x_));
        }
        result.primal_residual = prim_res_;
        result.dual_residual = dual_res_;
        result.rho = rho_;
        result.rho_updates = rho_updates;
    }
};

bool settings_valid(const QpSettings& s) {
    return s.rho > 0.0 && s.sigma > 0.0 && s.alpha > 0.0 && s.alpha < 2.0 && s.scaling >= 0 && s.max_iter > 0 &&
           s.eps_abs >= 0.0 && s.eps_rel >= 0.0 && !(s.eps_abs == 0.0 && s.eps_rel == 0.0) && s.eps_prim_inf > 0.0 &&
           s.eps_dual_inf > 0.0 && s.check_termination >= 0 && s.adaptive_rho_tolerance >= 1.0 &&
           s.adaptive_rho_interval >= 0;
}

}  // namespace

QpSparse upper_triangle(const QpSparse& matrix) {
    QpSparse result = matrix.triangularView<Eigen::Upper>();
    result.makeCompressed();
    return result;
}

int qp_solve(const QpSparse& P_upper, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
             const Eigen::VectorXd& u, const QpSettings& settings, QpResult& result) {
    if (!settings_valid(settings)) return qp_settings_validation_error;
    const Eigen::Index n = A.cols(), m = A.rows();
    if (P_upper.rows() != n || P_upper.cols() != n || q.size() != n || l.size() != m || u.size() != m)
        return qp_data_validation_error;
    if (!all_finite(P_upper) || !all_finite(A) || !q.allFinite()) return qp_data_validation_error;
    for (Eigen::Index i = 0; i < m; ++i)
        if (std::isnan(l[i]) || std::isnan(u[i]) || l[i] > u[i]) return qp_data_validation_error;
    try {
        Solver solver(settings);
        int code = solver.setup(P_upper, q, A, l, u);
        if (code != qp_no_error) return code;
        result = solver.solve();
    } catch (const std::bad_alloc&) {
        return qp_memory_error;
    }
    return qp_no_error;
}

namespace {

// The last states (y and its free rows) a method has started its rounds from, to tell a
// cycle: add is false for a state met among them, bit for bit.
class StateHistory {
public:
    bool add(const Vector& y, const std::vector<bool>& is_free) {
        std::uint64_t hash = 1469598103934665603ull;
        auto mix = [&](std::uint64_t word) { hash = (hash ^ word) * 1099511628211ull; };
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &y[i], sizeof bits);
            mix(bits);
        }
        for (bool f : is_free) mix(f ? 1u : 0u);
        for (const State& state : states_)
            if (state.hash == hash && state.is_free == is_free && state.y.size() == y.size() &&
                std::memcmp(state.y.data(), y.data(), sizeof(double) * static_cast<std::size_t>(y.size())) == 0)
                return false;
        if (states_.size() == kept) states_.erase(states_.begin());
        states_.push_back({hash, y, is_free});
        return true;
    }

private:
    static constexpr std::size_t kept = 16;
    struct State {
        std::uint64_t hash;
        Vector y;
        std::vector<bool> is_free;
    };
    std::vector<State> states_;
};

// The active-set methods of the dual below: the problem, and the gradient and thresholds a
// pass reads.
class NonnegativeQuadratic {
public:
    NonnegativeQuadratic(const Eigen::MatrixXd& Q, const Vector& b) : Q_(Q), b_(b), m_(Q.rows()) {
        scale_ = m_ == 0 ? 0.0 : std::max(Q.diagonal().cwiseAbs().maxCoeff(), inf_norm(b));
        tolerance_ = 1e-11 * scale_;
        ridge_ = 1e-13 * scale_;
    }
    double scale() const { return scale_; }

    // Primal-dual active sets: every row whose bound is violated starts free, and a few passes
    // settle the set where the rows are few or independent enough. True with y where they
    // settle at a point where every free value is positive with a zero gradient and every other
    // gradient is at least -tolerance.
    bool active_sets(Vector& y) const {
        std::vector<bool> is_free(static_cast<std::size_t>(m_));
        for (Eigen::Index i = 0; i < m_; ++i) is_free[static_cast<std::size_t>(i)] = b_[i] < 0.0;
        Vector z, g;
        // Each pass depends on its set alone: a set met before starts a cycle that the
        // remaining passes only go round. Where the rows depend on each other (many singular
        // values of one response near 1, each a row), the sets seldom settle at all, and each
        // pass factors most rows: of the step programs of a survey of public networks, four in
        // five ran to thirty passes and failed, and of those still unsettled after six, one in
        // seven settled later. Lawson and Hanson, which answer those, take over after six.
        constexpr int most_passes = 6;
        std::vector<std::vector<bool>> seen;
        for (int pass = 0; pass < most_passes; ++pass) {
            if (std::find(seen.begin(), seen.end(), is_free) != seen.end()) return false;
            seen.push_back(is_free);
            if (!solve_on(free_rows(is_free), {}, z, g)) return false;
            bool changed = false;
            for (Eigen::Index i = 0; i < m_; ++i) {
                const bool next = z[i] - g[i] > 0.0;
                changed = changed || next != is_free[static_cast<std::size_t>(i)];
                is_free[static_cast<std::size_t>(i)] = next;
            }
            if (changed) continue;
            z = z.cwiseMax(0.0);
            g = Q_ * z + b_;
            for (Eigen::Index i = 0; i < m_; ++i)
                if (z[i] > 0.0 ? std::fabs(g[i]) > 1e-7 * scale_ : g[i] < -tolerance_) return false;
            y = z;
            return true;
        }
        return false;
    }

    // Lawson and Hanson from y, whose positive values are the free rows: refine on those, then
    // free one row at a time whose gradient is below -threshold, stepping back to the boundary
    // where a value would turn negative, `most_freed` times at most. `gradient` is the caller's
    // (empty: Q y + b).
    bool lawson_hanson(Vector& y, const QpDualGradient& gradient, const Vector& threshold,
                       Eigen::Index most_freed) const {
        std::vector<bool> is_free(static_cast<std::size_t>(m_));
        for (Eigen::Index i = 0; i < m_; ++i) is_free[static_cast<std::size_t>(i)] = y[i] > 0.0;
        Vector z, g;
        auto settle = [&]() {
            for (Eigen::Index inner = 0; inner <= m_; ++inner) {
                const std::vector<Eigen::Index> free = free_rows(is_free);
                if (!solve_on(free, gradient, z, g)) return false;
                double step = 1.0;
                for (Eigen::Index i : free)
                    if (z[i] <= 0.0) step = std::min(step, y[i] / (y[i] - z[i]));
                if (step >= 1.0) {
                    y = z;
                    return true;
                }
                y += step * (z - y);
                for (Eigen::Index i : free)
                    if (y[i] <= 0.0) {
                        y[i] = 0.0;
                        is_free[static_cast<std::size_t>(i)] = false;
                    }
            }
            return true;
        };
        if ((y.array() > 0.0).any() && !settle()) return false;
        // Each round depends on y and its free rows alone: a round that starts where an earlier
        // one did goes round the same rounds again until `most_freed` (freeing a row whose
        // gradient only rounding makes negative, and dropping it at once, is the usual such
        // cycle), and fails then.
        StateHistory history;
        for (Eigen::Index outer = 0; outer < most_freed; ++outer) {
            if (!history.add(y, is_free)) return false;
            g = gradient_at(y, gradient);
            if (!g.allFinite()) return false;
            Eigen::Index best = -1;
            for (Eigen::Index i = 0; i < m_; ++i)
                if (!is_free[static_cast<std::size_t>(i)] && g[i] < -threshold[i] && (best < 0 || g[i] < g[best]))
                    best = i;
            if (best < 0) return true;
            is_free[static_cast<std::size_t>(best)] = true;
            if (!settle()) return false;
        }
        return false;
    }

private:
    const Eigen::MatrixXd& Q_;
    const Vector& b_;
    Eigen::Index m_;
    double scale_, tolerance_, ridge_;

    Vector gradient_at(const Vector& v, const QpDualGradient& gradient) const {
        return gradient ? gradient(v) : Vector(Q_ * v + b_);
    }

    std::vector<Eigen::Index> free_rows(const std::vector<bool>& is_free) const {
        std::vector<Eigen::Index> free;
        for (Eigen::Index i = 0; i < m_; ++i)
            if (is_free[static_cast<std::size_t>(i)]) free.push_back(i);
        return free;
    }

    // z zero off the free rows with a zero gradient on them, and the gradient g at it. With the
    // caller's gradient, the solve is refined against it while that shrinks the free rows'
    // (rounding sets it apart from Q's by more than the caller's margins where Q is large).
    bool solve_on(const std::vector<Eigen::Index>& free, const QpDualGradient& gradient, Vector& z,
                  Vector& g) const {
        constexpr int refinements = 3;
        const Eigen::Index k = static_cast<Eigen::Index>(free.size());
        Eigen::MatrixXd Qf(k, k);
        Vector bf(k);
        for (Eigen::Index i = 0; i < k; ++i) {
            bf[i] = -b_[free[i]];
            for (Eigen::Index j = 0; j < k; ++j) Qf(i, j) = Q_(free[i], free[j]);
            Qf(i, i) += ridge_;
        }
        Eigen::LDLT<Eigen::MatrixXd> ldlt(Qf);
        if (ldlt.info() != Eigen::Success) return false;
        Vector zf = ldlt.solve(bf);
        if (!zf.allFinite()) return false;
        auto embed = [&](const Vector& values) {
            Vector full = Vector::Zero(m_);
            for (Eigen::Index i = 0; i < k; ++i) full[free[i]] = values[i];
            return full;
        };
        z = embed(zf);
        g = gradient_at(z, gradient);
        if (!g.allFinite()) return false;
        if (!gradient || k == 0) return true;
        auto free_size = [&](const Vector& values) {
            double largest = 0.0;
            for (Eigen::Index i : free) largest = std::max(largest, std::fabs(values[i]));
            return largest;
        };
        double size = free_size(g);
        for (int pass = 0; pass < refinements && size > 0.0; ++pass) {
            Vector gf(k);
            for (Eigen::Index i = 0; i < k; ++i) gf[i] = g[free[i]];
            const Vector refined = zf - ldlt.solve(gf);
            if (!refined.allFinite()) break;
            const Vector z_next = embed(refined);
            const Vector g_next = gradient_at(z_next, gradient);
            if (!g_next.allFinite() || !(free_size(g_next) < size)) break;
            zf = refined;
            z = z_next;
            g = g_next;
            size = free_size(g);
        }
        return true;
    }
};

// min y'Qy/2 + b'y over y >= 0, Q positive semidefinite: active sets, Lawson and Hanson where
// they cycle. With the caller's gradient (Q y + b as its own rows measure it), an answer whose
// gradient is below -slack on some row is refined on that gradient and taken on by Lawson and
// Hanson until no row is, so an answer accepted here meets the caller's check of its rows.
bool nonnegative_quadratic(const Eigen::MatrixXd& Q, const Vector& b, const QpDualGradient& gradient,
                           const Vector& slack, Vector& y) {
    const Eigen::Index m = Q.rows();
    y = Vector::Zero(m);
    if (m == 0) return true;
    const NonnegativeQuadratic problem(Q, b);
    const double scale = problem.scale();
    if (!(scale > 0.0) || !std::isfinite(scale)) return scale == 0.0;
    const Vector tolerance = Vector::Constant(m, 1e-11 * scale);
    // Of a survey's step programs of 20 rows and more, the active sets settled within six passes
    // for one in seven or fewer, and Lawson and Hanson, who answered the others, took a third of
    // the passes' time: those rows go to them at once.
    constexpr Eigen::Index few_rows = 20;
    if (!(m < few_rows && problem.active_sets(y))) {
        y = Vector::Zero(m);
        if (!problem.lawson_hanson(y, {}, tolerance, 3 * m + 10)) return false;
    }
    if (!gradient) return true;
    // An answer the caller's rows accept stands; otherwise the rows it misses are freed.
    const Vector threshold = slack.size() == m ? slack : tolerance;
    const Vector g = gradient(y);
    if (g.allFinite() && (g.array() >= -threshold.array()).all()) return true;
    // Rounding misses a few rows; where many are missed, the iterations answer sooner than a
    // factorisation per freed row.
    constexpr Eigen::Index most_refreed = 16;
    return problem.lawson_hanson(y, gradient, threshold, std::min<Eigen::Index>(3 * m + 10, most_refreed));
}

}  // namespace

bool qp_nonnegative_dual(const Eigen::MatrixXd& Q, const Eigen::VectorXd& u, Eigen::VectorXd& y,
                         const QpDualGradient& gradient, const Eigen::VectorXd& slack) {
    if (Q.rows() != Q.cols() || Q.rows() != u.size() || !Q.allFinite() || !u.allFinite()) return false;
    if (slack.size() != 0 && (slack.size() != u.size() || (slack.array() < 0.0).any())) return false;
    try {
        return nonnegative_quadratic(Q, u, gradient, slack, y);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int qp_solve_upper_bounded(const QpSparse& P, const QpSparse& A, const Eigen::VectorXd& u, Eigen::VectorXd& x) {
    const Eigen::Index n = P.cols(), m = A.rows();
    if (P.rows() != n || A.cols() != n || u.size() != m) return qp_data_validation_error;
    if (!all_finite(P) || !all_finite(A) || !u.allFinite()) return qp_data_validation_error;
    try {
        // Columns of unit cost, rows of unit size: the same problem, evenly scaled.
        Vector d = Vector::Ones(n);
        for (Eigen::Index j = 0; j < n; ++j) {
            const double p = P.coeff(j, j);
            if (p > 0.0) d[j] = 1.0 / std::sqrt(p);
        }
        QpSparse Ps = d.asDiagonal() * P * d.asDiagonal();
        QpSparse ridge(n, n);
        ridge.setIdentity();
        Ps += 1e-10 * ridge;
        QpSparse As = A * d.asDiagonal();
        Vector r = row_inf_norms(As);
        for (Eigen::Index i = 0; i < m; ++i) r[i] = r[i] > 0.0 ? 1.0 / r[i] : 1.0;
        As = r.asDiagonal() * As;
        const Vector us = r.cwiseProduct(u);
        Eigen::SimplicialLDLT<QpSparse> ldlt(Ps);
        if (ldlt.info() != Eigen::Success) return qp_linear_system_error;
        const Eigen::MatrixXd Z = ldlt.solve(Eigen::MatrixXd(QpSparse(As.transpose())));
        if (!Z.allFinite()) return qp_linear_system_error;
        Eigen::MatrixXd Q = As * Z;
        Q = (0.5 * (Q + Q.transpose())).eval();
        // The rows' residual As z - us at z = -Z y is minus the dual's gradient; the dual reads
        // it from z, as the test below does, not from Q, whose symmetric part the rounding of Z
        // sets apart from As Z by more than the test's margin where P is near singular.
        auto gradient = [&](const Vector& v) -> Vector { return As * (Z * v) + us; };
        Vector slack(m);
        for (Eigen::Index i = 0; i < m; ++i) slack[i] = 0.5 * feasibility_margin * (1.0 + std::fabs(us[i]));
        Vector y;
        if (!nonnegative_quadratic(Q, us, gradient, slack, y)) return qp_linear_system_error;
        const Vector z = -(Z * y);
        const Vector residual = As * z - us;
        for (Eigen::Index i = 0; i < m; ++i)
            if (!(residual[i] <= feasibility_margin * (1.0 + std::fabs(us[i])))) return qp_linear_system_error;
        x = d.cwiseProduct(z);
    } catch (const std::bad_alloc&) {
        return qp_memory_error;
    }
    return qp_no_error;
}

}  // namespace zolt
