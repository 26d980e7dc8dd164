#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/circuit/qp_solver.h"

namespace {

using zolt::QpResult;
using zolt::QpSettings;
using zolt::QpSparse;
using zolt::QpStatus;

constexpr double inf = std::numeric_limits<double>::infinity();

QpSparse dense_to_sparse(const Eigen::MatrixXd& dense) {
    QpSparse result = dense.sparseView();
    result.makeCompressed();
    return result;
}

struct Problem {
    Eigen::MatrixXd P;
    Eigen::VectorXd q;
    Eigen::MatrixXd A;
    Eigen::VectorXd l, u;
};

QpResult solve(const Problem& p, int expected_code = zolt::qp_no_error) {
    QpResult result;
    int code = zolt::qp_solve(zolt::upper_triangle(dense_to_sparse(p.P)), p.q, dense_to_sparse(p.A), p.l, p.u,
                              QpSettings(), result);
    EXPECT_EQ(code, expected_code);
    return result;
}

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// Problems with known optima; the default tolerances (1e-3 absolute and relative) bound the
// distance to them.
TEST(QpSolver, SolvesSmallProblemsToTheirKnownOptima) {
    struct Case {
        const char* name;
        Problem problem;
        Eigen::VectorXd optimum;
    };
    Eigen::MatrixXd P2(2, 2), A3(3, 2), A1(1, 2), none(0, 2);
    P2 << 4, 1, 1, 2;
    A3 << 1, 1, 1, 0, 0, 1;
    A1 << 1, 1;
    std::vector<Case> cases = {
        // The worked example of the method's documentation.
        {"box and sum", {P2, vec({1, 1}), A3, vec({1, 0, 0}), vec({1, 0.7, 0.7})}, vec({0.3, 0.7})},
        // Unconstrained: x = -P^-1 q.
        {"no rows", {P2, vec({1, -2}), none, Eigen::VectorXd(0), Eigen::VectorXd(0)}, vec({-4.0 / 7, 9.0 / 7})},
        // Projection of (2, 2) onto the half-plane x + y <= 1.
        {"one-sided rows", {Eigen::MatrixXd::Identity(2, 2), vec({-2, -2}), A1, vec({-inf}), vec({1})},
         vec({0.5, 0.5})},
        // An inactive constraint leaves the unconstrained minimum.
        {"inactive row", {Eigen::MatrixXd::Identity(2, 2), vec({-0.1, -0.2}), A1, vec({-inf}), vec({10})},
         vec({0.1, 0.2})},
        // Linear objective over a box: the corner.
        {"linear program", {Eigen::MatrixXd::Zero(2, 2), vec({1, -1}), Eigen::MatrixXd::Identity(2, 2),
                            vec({-1, -1}), vec({1, 1})},
         vec({-1, 1})},
    };
    for (const auto& c : cases) {
        QpResult result = solve(c.problem);
        EXPECT_EQ(result.status, QpStatus::solved) << c.name;
        ASSERT_EQ(result.x.size(), c.optimum.size()) << c.name;
        EXPECT_LT((result.x - c.optimum).cwiseAbs().maxCoeff(), 5e-3) << c.name << ": " << result.x.transpose();
        Eigen::VectorXd ax = c.problem.A * result.x;
        for (Eigen::Index i = 0; i < ax.size(); ++i) {
            EXPECT_LT(ax[i], c.problem.u[i] + 5e-3) << c.name;
            EXPECT_GT(ax[i], c.problem.l[i] - 5e-3) << c.name;
        }
    }
}

TEST(QpSolver, BadlyScaledProblemMeetsTheOptimalityConditions) {
    // Variables of very different magnitude: x0 ~ 1e3, x1 ~ 1e-3.
    Problem p{Eigen::MatrixXd::Zero(2, 2), vec({0, 0}), Eigen::MatrixXd::Identity(2, 2), vec({-inf, -inf}),
              vec({inf, inf})};
    p.P(0, 0) = 1e-4;
    p.P(1, 1) = 1e4;
    p.q = vec({-0.1, -10});
    p.A = Eigen::MatrixXd(1, 2);
    p.A << 1e-3, 1e3;
    p.l = vec({-inf});
    p.u = vec({0.5});
    QpResult result = solve(p);
    EXPECT_EQ(result.status, QpStatus::solved);
    // KKT conditions of the exact optimum: x = P^-1 (-q - A'y), A x = 0.5 with y >= 0.
    // Unconstrained optimum (1000, 1e-3) has A x = 2 > 0.5, so the row is active.
    Eigen::VectorXd ax = p.A * result.x;
    EXPECT_NEAR(ax[0], 0.5, 5e-3);
    EXPECT_GT(result.y[0], 0.0);
    Eigen::VectorXd stationarity = p.P * result.x + p.q + p.A.transpose() * result.y;
    EXPECT_LT(stationarity.cwiseAbs().maxCoeff(), 1e-2);
}

TEST(QpSolver, ReportsAPrimalInfeasibleProblem) {
    // x <= -1 and x >= 1 at once.
    Eigen::MatrixXd A(2, 1);
    A << 1, 1;
    Problem p{Eigen::MatrixXd::Identity(1, 1), vec({0}), A, vec({-inf, 1}), vec({-1, inf})};
    QpResult result = solve(p);
    EXPECT_EQ(result.status, QpStatus::primal_infeasible);
    EXPECT_TRUE(std::isnan(result.x[0]));
}

TEST(QpSolver, ReportsADualInfeasibleProblem) {
    // Minimise -x with x unbounded above.
    Eigen::MatrixXd A(1, 1);
    A << 1;
    Problem p{Eigen::MatrixXd::Zero(1, 1), vec({-1}), A, vec({0}), vec({inf})};
    QpResult result = solve(p);
    EXPECT_EQ(result.status, QpStatus::dual_infeasible);
    EXPECT_TRUE(std::isnan(result.x[0]));
}

TEST(QpSolver, RefusesInvalidDataAndSettingsWithoutTouchingTheResult) {
    Eigen::MatrixXd A(1, 2);
    A << 1, 1;
    Problem base{Eigen::MatrixXd::Identity(2, 2), vec({0, 0}), A, vec({0}), vec({1})};
    struct Case {
        const char* name;
        Problem problem;
        int code;
    };
    Problem crossed = base;
    crossed.l = vec({2});
    Problem nan_q = base;
    nan_q.q[1] = std::nan("");
    Problem short_q = base;
    short_q.q = vec({0});
    Problem non_convex = base;
    non_convex.P(1, 1) = -1;
    std::vector<Case> cases = {
        {"l above u", crossed, zolt::qp_data_validation_error},
        {"NaN in q", nan_q, zolt::qp_data_validation_error},
        {"size mismatch", short_q, zolt::qp_data_validation_error},
        {"indefinite P", non_convex, zolt::qp_nonconvex_error},
    };
    for (const auto& c : cases) {
        QpResult result;
        result.x = vec({7, 7});
        int code = zolt::qp_solve(zolt::upper_triangle(dense_to_sparse(c.problem.P)), c.problem.q,
                                  dense_to_sparse(c.problem.A), c.problem.l, c.problem.u, QpSettings(), result);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(result.x, vec({7, 7})) << c.name;
    }
    QpSettings bad;
    bad.alpha = 2.5;
    QpResult result;
    EXPECT_EQ(zolt::qp_solve(zolt::upper_triangle(dense_to_sparse(base.P)), base.q, dense_to_sparse(base.A), base.l,
                             base.u, bad, result),
              zolt::qp_settings_validation_error);
}

TEST(QpSolver, OnlyTheUpperTriangleOfPIsRead) {
    Eigen::MatrixXd P(2, 2);
    P << 2, 0, 99, 2;  // garbage below the diagonal
    Eigen::MatrixXd none(0, 2);
    QpResult result;
    ASSERT_EQ(zolt::qp_solve(dense_to_sparse(P), vec({-2, -4}), dense_to_sparse(none), Eigen::VectorXd(0),
                             Eigen::VectorXd(0), QpSettings(), result),
              zolt::qp_no_error);
    EXPECT_NEAR(result.x[0], 1.0, 1e-3);
    EXPECT_NEAR(result.x[1], 2.0, 1e-3);
}

}  // namespace

namespace {

// The optimality conditions of min x'Px/2 subject to Ax <= u: x = -P^-1 A'y for some y >= 0,
// every row met, and y zero on every row not at its bound.
void expect_upper_bounded_optimum(const Eigen::MatrixXd& P, const Eigen::MatrixXd& A, const Eigen::VectorXd& u,
                                  const Eigen::VectorXd& x) {
    const Eigen::VectorXd slack = u - A * x;
    for (Eigen::Index i = 0; i < slack.size(); ++i) EXPECT_GE(slack[i], -1e-9 * (1 + std::abs(u[i]))) << i;
    // y from the rows at their bounds, by least squares on P x + A' y = 0.
    std::vector<Eigen::Index> active;
    for (Eigen::Index i = 0; i < slack.size(); ++i)
        if (slack[i] < 1e-7 * (1 + std::abs(u[i]))) active.push_back(i);
    Eigen::MatrixXd At(A.cols(), static_cast<Eigen::Index>(active.size()));
    for (std::size_t k = 0; k < active.size(); ++k) At.col(static_cast<Eigen::Index>(k)) = A.row(active[k]).transpose();
    const Eigen::VectorXd y = At.colPivHouseholderQr().solve(-(P * x));
    EXPECT_LT((P * x + At * y).norm(), 1e-6 * (1 + (P * x).norm()));
    for (Eigen::Index k = 0; k < y.size(); ++k) EXPECT_GE(y[k], -1e-6 * (1 + y.cwiseAbs().maxCoeff()));
}

TEST(QpUpperBounded, MeetsTheOptimalityConditionsOfSmallAndBadlyScaledProblems) {
    // Every row violated at x = 0 (as in the enforcement's steps), some of them implied by
    // others, and columns whose costs differ by 1e8.
    const Eigen::MatrixXd P = (Eigen::MatrixXd(3, 3) << 4, 1, 0, 1, 2, 0, 0, 0, 1e-8).finished();
    const Eigen::MatrixXd A = (Eigen::MatrixXd(4, 3) << 1, 1, 0, 1, 0, 0, 2, 2, 0, 0, 0, 1e-4).finished();
    const Eigen::VectorXd u = vec({-1, -0.2, -1, -1e-6});
    Eigen::VectorXd x;
    ASSERT_EQ(zolt::qp_solve_upper_bounded(dense_to_sparse(P), dense_to_sparse(A), u, x), zolt::qp_no_error);
    expect_upper_bounded_optimum(P, A, u, x);
    // The same problem through the iterations agrees to their tolerance.
    QpResult iterated = solve({P, Eigen::VectorXd::Zero(3), A, Eigen::VectorXd::Constant(4, -inf), u});
    EXPECT_LT((iterated.x.head(2) - x.head(2)).norm(), 1e-2);
}

TEST(QpUpperBounded, RefusesConflictingRowsAndLeavesX) {
    // x0 <= -1 and -x0 <= -1 cannot both hold.
    const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(2, 2);
    const Eigen::MatrixXd A = (Eigen::MatrixXd(2, 2) << 1, 0, -1, 0).finished();
    Eigen::VectorXd x = vec({7, 7});
    EXPECT_NE(zolt::qp_solve_upper_bounded(dense_to_sparse(P), dense_to_sparse(A), vec({-1, -1}), x),
              zolt::qp_no_error);
    EXPECT_EQ(x, vec({7, 7}));
    // Rows already met give x = 0.
    ASSERT_EQ(zolt::qp_solve_upper_bounded(dense_to_sparse(P), dense_to_sparse(A), vec({1, 1}), x),
              zolt::qp_no_error);
    EXPECT_EQ(x, vec({0, 0}));
}


TEST(QpUpperBounded, MeetsEveryRowOfANearlySingularCostAtItsClosedForm) {
    // A Hilbert cost of order 7 (condition 5e8) with seven independent rows, each violated at 0
    // and each at its bound at the optimum: x = -P^-1 A'y with A P^-1 A' y = -u, P carrying the
    // method's ridge of 1e-10 of its diagonal, computed in extended precision. The dual's
    // matrix stands orders of magnitude above the bounds, and the rounding of its symmetric
    // part alone misses rows of size 1e-3 by more than their margin of 1e-9: the answer is
    // checked against the rows themselves.
    constexpr int n = 7;
    Eigen::MatrixXd P(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) P(i, j) = 1.0 / (i + j + 1);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd u(n);
    for (int r = 0; r < n; ++r) {
        A(r, r) = 1.0;
        A(r, (r + 1) % n) = r % 2 ? -0.5 : 0.5;
        u[r] = -1e-3 * (r + 1);
    }
    using Extended = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    Extended Pe = P.cast<long double>();
    for (int j = 0; j < n; ++j) Pe(j, j) += 1e-10L * Pe(j, j);
    const Extended Ae = A.cast<long double>();
    const Extended PinvAt = Pe.ldlt().solve(Extended(Ae.transpose()));
    const Extended Qe = Ae * PinvAt;
    const Eigen::Matrix<long double, Eigen::Dynamic, 1> y = -Qe.ldlt().solve(u.cast<long double>());
    ASSERT_GT(y.minCoeff(), 0.0L);  // every row at its bound
    const Eigen::VectorXd exact = (-(PinvAt * y)).cast<double>();

    Eigen::VectorXd x;
    ASSERT_EQ(zolt::qp_solve_upper_bounded(dense_to_sparse(P), dense_to_sparse(A), u, x), zolt::qp_no_error);
    const Eigen::VectorXd slack = u - A * x;
    for (int r = 0; r < n; ++r) EXPECT_GE(slack[r], -1e-9 * (1 + std::abs(u[r]))) << r;
    EXPECT_LT((x - exact).norm(), 1e-5 * exact.norm());
    const double cost = 0.5 * x.dot(P * x), exact_cost = 0.5 * exact.dot(P * exact);
    EXPECT_LT(std::abs(cost - exact_cost), 1e-6 * exact_cost);
}

TEST(QpNonnegativeDual, AnswersToTheCallersGradient) {
    // The caller's gradient is Q y + u plus an asymmetric part of 1e-6 (as the rounding of a
    // near-singular P^-1 leaves in Q): the answer meets that gradient, not Q's, to the slack,
    // on the rows it frees and on the rest. Without the gradient it meets Q's.
    const Eigen::MatrixXd Q = (Eigen::MatrixXd(3, 3) << 2, 1, 0, 1, 2, 1, 0, 1, 2).finished();
    const Eigen::MatrixXd E = (Eigen::MatrixXd(3, 3) << 0, 1e-6, -2e-6, -1e-6, 0, 3e-6, 2e-6, -3e-6, 0).finished();
    const Eigen::VectorXd u = vec({-1, -1, 0.5});
    const Eigen::VectorXd slack = Eigen::VectorXd::Constant(3, 1e-12);
    auto gradient = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd { return (Q + E) * v + u; };
    struct Case {
        bool with_gradient;
        Eigen::MatrixXd measured;
    };
    for (const Case& c : {Case{true, Q + E}, Case{false, Q}}) {
        Eigen::VectorXd y;
        ASSERT_TRUE(c.with_gradient ? zolt::qp_nonnegative_dual(Q, u, y, gradient, slack)
                                    : zolt::qp_nonnegative_dual(Q, u, y));
        const Eigen::VectorXd g = c.measured * y + u;
        // The first two rows are at their bounds, the third is not.
        EXPECT_GT(y[0], 0.0);
        EXPECT_GT(y[1], 0.0);
        EXPECT_EQ(y[2], 0.0);
        EXPECT_LT(std::abs(g[0]), 1e-12) << c.with_gradient;
        EXPECT_LT(std::abs(g[1]), 1e-12) << c.with_gradient;
        EXPECT_GT(g[2], 0.0);
    }
    // A slack of the wrong size is refused.
    Eigen::VectorXd y;
    EXPECT_FALSE(zolt::qp_nonnegative_dual(Q, u, y, gradient, Eigen::VectorXd::Constant(2, 1e-12)));
}

TEST(QpNonnegativeDual, AProgramTheActiveSetsGoRoundIsSolvedAllTheSame) {
    // On this program the primal-dual active sets cycle through three sets from the first one:
    // the method leaves them for Lawson and Hanson, and the answer is the minimiser found by
    // trying every set of free rows.
    const Eigen::MatrixXd R = (Eigen::MatrixXd(3, 3) << 1.4, 0.9, 0.7, 0.7, 2.2, 0.7, -0.3, -2.4, -0.9).finished();
    const Eigen::MatrixXd Q = R * R.transpose() + 0.1 * Eigen::MatrixXd::Identity(3, 3);
    const Eigen::VectorXd u = vec({0.1, 1.6, -1.8});
    Eigen::VectorXd best;
    double best_cost = std::numeric_limits<double>::infinity();
    for (int set = 0; set < 8; ++set) {
        std::vector<Eigen::Index> free;
        for (Eigen::Index i = 0; i < 3; ++i)
            if (set & (1 << i)) free.push_back(i);
        Eigen::VectorXd z = Eigen::VectorXd::Zero(3);
        if (!free.empty()) {
            Eigen::MatrixXd Qf(free.size(), free.size());
            Eigen::VectorXd uf(free.size());
            for (std::size_t i = 0; i < free.size(); ++i) {
                uf[static_cast<Eigen::Index>(i)] = -u[free[i]];
                for (std::size_t j = 0; j < free.size(); ++j)
                    Qf(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = Q(free[i], free[j]);
            }
            const Eigen::VectorXd zf = Qf.ldlt().solve(uf);
            for (std::size_t i = 0; i < free.size(); ++i) z[free[i]] = zf[static_cast<Eigen::Index>(i)];
        }
        if (z.minCoeff() < 0.0) continue;
        const double cost = 0.5 * z.dot(Q * z) + u.dot(z);
        if (cost < best_cost) best_cost = cost, best = z;
    }
    ASSERT_EQ(best.size(), 3);
    Eigen::VectorXd y;
    ASSERT_TRUE(zolt::qp_nonnegative_dual(Q, u, y));
    EXPECT_GE(y.minCoeff(), 0.0);
    EXPECT_LT((y - best).norm(), 1e-9 * (1.0 + best.norm()));
    const Eigen::VectorXd g = Q * y + u;
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_GE(g[i], -1e-9) << i;
}

}  // namespace
