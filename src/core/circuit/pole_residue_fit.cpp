// The vector-fit variants over S matrices and the fitting driver.
#include "core/circuit/pole_residue_fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/SVD>

#include "core/circuit/passivity.h"

namespace zolt {

namespace {

constexpr double pi = std::numbers::pi;

std::size_t variant_pole_limit(bool real, bool feedthrough, std::size_t F) {
    if (F < 2) return 0;
    if (real) return F - 2;
    return std::min(F - 2, feedthrough ? (F - 1) / 2 : F / 2);
}

bool finite(Complex v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

constexpr const char* rank_deficient_message =
    "Rank-deficient least-squares system in the vector fit: the poles are not determined by the data alone.";

// A bound of the largest singular value of the model along the whole axis, delays included:
// the Frobenius norms of the feedthrough and of each pole's residue matrix, that one over the
// pole's distance from the axis. Infinite where a pole with residues lies on or right of it.
double axis_bound(const PoleResidueMatrix& m) {
    const std::size_t N = m.poles.size();
    std::vector<double> squares(N + 1, 0.0);
    for (const auto& [key, row] : m.residues)
        for (std::size_t n = 0; n < row.size() && n <= N; ++n) squares[n] += std::norm(row[n]);
    double bound = std::sqrt(squares[N]);
    for (std::size_t n = 0; n < N; ++n) {
        if (squares[n] == 0.0) continue;
        if (!(m.poles[n].real() < 0.0)) return std::numeric_limits<double>::infinity();
        bound += std::sqrt(squares[n]) / -m.poles[n].real();
    }
    return bound;
}

// The largest singular value of the model as it is evaluated at its poles' resonances: a lower
// bound of its peak along the axis that costs one matrix a pole.
double resonance_peak(const PoleResidueMatrix& m) {
    std::vector<double> at;
    for (Complex p : m.poles)
        if (std::isfinite(p.imag())) at.push_back(-p.imag() / m.frequency_scaling);
    if (at.empty() || !(std::fabs(m.frequency_scaling) > 0.0)) return 0.0;
    const std::shared_ptr<SMatrix> values = m.evaluate(at);
    const ResidueArray array = arrange_residues(values->elements);
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    double peak = 0.0;
    Eigen::MatrixXcd S(static_cast<Eigen::Index>(n_out), static_cast<Eigen::Index>(n_in));
    for (std::size_t k = 0; k < at.size(); ++k) {
        for (std::size_t o = 0; o < n_out; ++o)
            for (std::size_t i = 0; i < n_in; ++i) {
                const ComplexVector& row = array.entries[i + n_in * o];
                S(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(i)) = k < row.size() ? row[k] : 0.0;
            }
        if (!S.allFinite()) return std::numeric_limits<double>::infinity();
        peak = std::max(peak, Eigen::JacobiSVD<Eigen::MatrixXcd>(S).singularValues()[0]);
    }
    return peak;
}

// The least RMS error against the data of the model scaled by a factor in [0, ceiling]: the
// error is a convex quadratic of the factor, least at its least-squares value.
double least_scaled_error(const PoleResidueMatrix& m, const SMatrix& s_matrix, double ceiling) {
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const std::size_t F = frequencies.size();
    double model_norm = 0.0, inner = 0.0;
    std::vector<ComplexVector> values;
    values.reserve(s_matrix.elements.size());
    for (const auto& [key, samples] : s_matrix.elements) {
        values.emplace_back();
        auto row = m.residues.find(key);
        if (row == m.residues.end()) continue;
        auto delay = m.delays.find(key);
        m.evaluate_row(row->second, delay == m.delays.end() ? nullptr : &delay->second, frequencies, values.back());
        for (std::size_t k = 0; k < F && k < samples.size(); ++k) {
            model_norm += std::norm(values.back()[k]);
            inner += (std::conj(values.back()[k]) * samples[k]).real();
        }
    }
    const double factor = model_norm > 0.0 ? std::clamp(inner / model_norm, 0.0, ceiling) : 0.0;
    double sum = 0.0;
    std::size_t e = 0;
    for (const auto& [key, samples] : s_matrix.elements) {
        const ComplexVector& model = values[e++];
        for (std::size_t k = 0; k < F; ++k) {
            const Complex a = k < samples.size() ? samples[k] : Complex(0.0, 0.0);
            sum += std::norm(a - (k < model.size() ? factor * model[k] : Complex(0.0, 0.0)));
        }
    }
    return std::sqrt(sum / static_cast<double>(F) / static_cast<double>(s_matrix.elements.size()));
}

}  // namespace

std::vector<double> rank_error_bounds(const SMatrix& s_matrix, const DelayMap& delays, bool real) {
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const Eigen::Index F = static_cast<Eigen::Index>(frequencies.size());
    const Eigen::Index E = static_cast<Eigen::Index>(s_matrix.elements.size());
    Eigen::MatrixXcd M(F, E);
    Eigen::Index e = 0;
    for (const auto& [key, values] : s_matrix.elements) {
        if (static_cast<Eigen::Index>(values.size()) != F) return {};
        const auto delay = delays.find(key);
        for (Eigen::Index k = 0; k < F; ++k) {
            Complex v = values[static_cast<std::size_t>(k)];
            if (delay != delays.end()) {
                const double t = -2.0 * pi * frequencies[static_cast<std::size_t>(k)] * delay->second;
                v *= Complex(std::cos(t), std::sin(t));
            }
            M(k, e) = v;
        }
        ++e;
    }
    if (F == 0 || E == 0 || !M.allFinite()) return {};
    Eigen::VectorXd sigma;
    if (real) {
        Eigen::MatrixXd stacked(2 * F, E);
        stacked.topRows(F) = M.real();
        stacked.bottomRows(F) = M.imag();
        sigma = Eigen::BDCSVD<Eigen::MatrixXd>(stacked).singularValues();
    } else {
        sigma = Eigen::BDCSVD<Eigen::MatrixXcd>(M).singularValues();
    }
    if (sigma.size() == 0 || !sigma.allFinite()) return {};
    constexpr double rounding = 1e-10;
    const double scale = 1.0 / std::sqrt(static_cast<double>(F) * static_cast<double>(E));
    std::vector<double> bounds(static_cast<std::size_t>(sigma.size()) + 1, 0.0);
    double tail = 0.0;
    for (Eigen::Index r = sigma.size() - 1; r >= 0; --r) {
        tail += sigma[r] * sigma[r];
        bounds[static_cast<std::size_t>(r)] = std::max(0.0, std::sqrt(tail) - rounding * sigma[0]) * scale;
    }
    return bounds;
}


// A lower bound of the RMS error against the data of every passive model that keeps the poles
// and delays of `m` and changes only its residues (and, with `constants`, its constant terms):
// every model that enforcement or a scale can make of it. Where the model's largest singular
// value at a frequency is sigma > 1, a passive model differs from it there by at least sigma - 1
// in spectral norm, and so in the Frobenius norm of the change over all its elements. An
// element's change at w is phi(w)^T x (phi the values of the terms 1 / (s - p_n) and 1, the
// delay's phase aside), and its squared size at the data's frequencies x^H G x, with G the sum of
// conj(phi) phi^T over them; by Cauchy and Schwarz the first is at most kappa(w) times the
// second, kappa(w) = phi^T G^-1 conj(phi). So the change at the data is at least
// (sigma - 1) / sqrt(kappa(w)), and the error, by the triangle inequality, that less the model's
// own. Taken at the data's frequencies, the poles' resonances and a grid of both signs; 0 where
// no such bound holds: an element outside the data, which a passive model may change at no cost,
// or terms that the data's frequencies do not pin down.
double passive_error_lower_bound(const PoleResidueMatrix& m, const SMatrix& s_matrix, bool constants, double target) {
    const std::size_t N = m.poles.size(), B = N + (constants ? 1 : 0);
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const std::size_t F = frequencies.size();
    const double h = m.frequency_scaling;
    if (B == 0 || F < B || !(std::fabs(h) > 0.0) || !std::isfinite(h)) return 0.0;
    for (Complex p : m.poles)
        if (!finite(p) || !(p.real() < 0.0)) return 0.0;
    const ResidueArray array = arrange_residues(m.residues);
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    if (n_in == 0 || n_out == 0) return 0.0;
    for (std::size_t o = 0; o < n_out; ++o)
        for (std::size_t i = 0; i < n_in; ++i) {
            if (!s_matrix.elements.count(ElementKey(array.inputs[i], array.outputs[o]))) return 0.0;
            const ComplexVector& row = array.entries[i + n_in * o];
            for (Complex r : row)
                if (!finite(r)) return 0.0;
            // A constant term the bound may not change, which a scale would.
            if (!constants && row.size() > N && row[N] != Complex(0.0, 0.0)) return 0.0;
        }
    for (const auto& [key, values] : s_matrix.elements)
        if (values.size() != F) return 0.0;
    auto terms = [&](double f, Eigen::VectorXcd& phi) {
        const Complex s(0.0, -h * f);
        for (std::size_t n = 0; n < N; ++n) phi[static_cast<Eigen::Index>(n)] = 1.0 / (s - m.poles[n]);
        if (constants) phi[static_cast<Eigen::Index>(N)] = 1.0;
    };

    std::vector<double> at;
    constexpr std::size_t most_data = 512;
    const std::size_t stride = (F + most_data - 1) / most_data;
    for (std::size_t k = 0; k < F; k += stride) at.push_back(frequencies[k]);
    double smallest = std::numeric_limits<double>::infinity(), largest = 0.0;
    for (Complex p : m.poles) {
        const double resonance = -p.imag() / h, width = std::fabs(p.real() / h);
        for (double f : {resonance, resonance - width, resonance + width}) at.push_back(f);
        smallest = std::min(smallest, std::abs(p) / std::fabs(h));
        largest = std::max(largest, std::abs(p) / std::fabs(h));
    }
    if (N > 0) {
        constexpr int per_decade = 8;
        const double low = 1e-2 * smallest, high = 1e2 * largest;
        const int steps = static_cast<int>(std::ceil(std::log10(high / low) * per_decade));
        if (steps > 0 && steps < 4096)
            for (int i = 0; i <= steps; ++i) {
                const double f = low * std::pow(high / low, static_cast<double>(i) / steps);
                at.push_back(f);
                at.push_back(-f);
            }
    }
    at.push_back(0.0);

    // The places over 1 first, with what they are over by: most candidates have few or none,
    // and then the data's terms need not be formed.
    // The rounding of sigma (an eigenvalue problem of H^H H) and of kappa (G's factor, whose
    // condition is bounded above), many times over.
    constexpr double sigma_slack = 1e-12, kappa_slack = 1e-4;
    std::vector<std::pair<double, double>> over;
    Eigen::VectorXcd phi(static_cast<Eigen::Index>(B));
    // The model as it is evaluated, delays included; its elements are every input and output
    // pair (those it lacks are zero).
    const ResidueArray values = arrange_residues(m.evaluate(at)->elements);
    Eigen::MatrixXcd H(static_cast<Eigen::Index>(n_out), static_cast<Eigen::Index>(n_in)), gram;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver;
    for (std::size_t k = 0; k < at.size(); ++k) {
        for (std::size_t o = 0; o < n_out; ++o)
            for (std::size_t i = 0; i < n_in; ++i) {
                const ComplexVector& row = values.entries[i + n_in * o];
                H(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(i)) = k < row.size() ? row[k] : 0.0;
            }
        if (!H.allFinite()) continue;
        if (n_out < n_in) gram.noalias() = H * H.adjoint();
        else gram.noalias() = H.adjoint() * H;
        solver.compute(gram, Eigen::EigenvaluesOnly);
        if (solver.info() != Eigen::Success) continue;
        const double sigma = std::sqrt(std::max(0.0, solver.eigenvalues().maxCoeff())) * (1.0 - sigma_slack);
        if (sigma > 1.0) over.emplace_back(at[k], sigma - 1.0);
    }
    if (over.empty()) return 0.0;

    // G = Phi^H Phi, Phi's rows the terms at the data's frequencies. G is at most its trace,
    // so kappa(w) is at least |phi(w)|^2 over it: where even that leaves the bound short of
    // `target`, G is not formed.
    Eigen::MatrixXcd Phi(static_cast<Eigen::Index>(F), static_cast<Eigen::Index>(B));
    for (std::size_t k = 0; k < F; ++k) {
        terms(frequencies[k], phi);
        Phi.row(static_cast<Eigen::Index>(k)) = phi.transpose();
    }
    const double keys = static_cast<double>(s_matrix.elements.size());
    if (target > 0.0) {
        const double trace = Phi.squaredNorm();
        double most_change = 0.0;
        for (const auto& [f, excess] : over) {
            terms(f, phi);
            most_change = std::max(most_change, excess * std::sqrt(trace) / phi.norm());
        }
        if (!(most_change * (1.0 + 1e-6) / std::sqrt(static_cast<double>(F) * keys) >= target)) return 0.0;
    }
    Eigen::MatrixXcd G = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(B), static_cast<Eigen::Index>(B));
    G.selfadjointView<Eigen::Lower>().rankUpdate(Phi.adjoint());
    G.triangularView<Eigen::StrictlyUpper>() = G.adjoint();
    // Terms near dependence at the data leave kappa to rounding: no bound from them.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> spectrum(G, Eigen::EigenvaluesOnly);
    if (spectrum.info() != Eigen::Success) return 0.0;
    const double least = spectrum.eigenvalues().minCoeff(), most = spectrum.eigenvalues().maxCoeff();
    if (!(least > 1e-9 * most) || !std::isfinite(most)) return 0.0;
    const Eigen::LLT<Eigen::MatrixXcd> factor(G);
    if (factor.info() != Eigen::Success) return 0.0;
    double change = 0.0;
    Eigen::VectorXcd y(static_cast<Eigen::Index>(B));
    for (const auto& [f, excess] : over) {
        terms(f, phi);
        y = phi.conjugate();
        factor.matrixL().solveInPlace(y);
        const double kappa = y.squaredNorm() * (1.0 + kappa_slack);
        if (!(kappa > 0.0) || !std::isfinite(kappa)) continue;
        change = std::max(change, excess / std::sqrt(kappa));
    }
    constexpr double error_slack = 1e-9;
    const double own = m.rms_error(s_matrix) * (1.0 + error_slack);
    const double bound = change / std::sqrt(static_cast<double>(F) * keys) - own;
    return std::isfinite(bound) && bound > 0.0 ? bound : 0.0;
}

std::vector<double> passive_error_floors(const SMatrix& s_matrix, const std::vector<double>& margins) {
    std::vector<double> floors(margins.size(), 0.0);
    const ResidueArray array = arrange_residues(s_matrix.elements);
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    if (n_in == 0 || s_matrix.elements.size() != n_in * n_out) return floors;
    const std::size_t F = s_matrix.frequencies.size();
    std::vector<double> sums(margins.size(), 0.0);
    Eigen::MatrixXcd S(static_cast<Eigen::Index>(n_out), static_cast<Eigen::Index>(n_in));
    for (std::size_t k = 0; k < F; ++k) {
        for (std::size_t o = 0; o < n_out; ++o)
            for (std::size_t i = 0; i < n_in; ++i) {
                const ComplexVector& values = array.entries[i + n_in * o];
                S(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(i)) = k < values.size() ? values[k] : 0.0;
            }
        if (!S.allFinite()) return floors;
        const Eigen::VectorXd sigma = Eigen::JacobiSVD<Eigen::MatrixXcd>(S).singularValues();
        for (std::size_t m = 0; m < margins.size(); ++m)
            for (Eigen::Index j = 0; j < sigma.size(); ++j) {
                const double excess = sigma[j] - (1.0 - margins[m]);
                if (excess > 0.0) sums[m] += excess * excess;
            }
    }
    for (std::size_t m = 0; m < margins.size(); ++m)
        floors[m] = std::sqrt(sums[m] / static_cast<double>(F * n_in * n_out));
    return floors;
}

double passive_error_floor(const SMatrix& s_matrix, double margin) { return passive_error_floors(s_matrix, {margin})[0]; }

template <bool Real, bool Feedthrough, bool Stable>
double vector_fit_variant(const SMatrix& s_matrix, const ComplexVector& initial_poles, std::int64_t max_iterations,
                          std::int64_t max_stale_iterations, double rms_error_tolerance, const DelayMap& delays,
                          PoleResidueMatrix& model, ErrorHandler& error, const FitInterrupt& interrupted) {
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const std::size_t F = frequencies.size(), N = initial_poles.size();
    const std::size_t limit = variant_pole_limit(Real, Feedthrough, F);
    if (F < 2 || N > limit) {
        error.error("The number of poles (" + std::to_string(N) + ") must be at most " + std::to_string(limit) +
                    " for " + std::to_string(F) + " frequencies.");
        return -1.0;
    }
    // Non-finite data would come back as a NaN model, or as poles fitted to garbage.
    for (double f : frequencies) {
        if (!std::isfinite(f)) {
            error.error("Frequencies must be finite to fit a pole-residue model.");
            return -1.0;
        }
    }
    for (const auto& [key, delay] : delays) {
        if (!std::isfinite(delay)) {
            error.error("Delays must be finite to fit a pole-residue model.");
            return -1.0;
        }
    }
    std::vector<ComplexVector> samples;
    std::vector<ElementKey> keys;
    samples.reserve(s_matrix.elements.size());
    for (const auto& [key, values] : s_matrix.elements) {
        const std::string label = "S[('" + key.first + "', '" + key.second + "')]";
        if (values.size() != F) {
            error.error("Number of values for " + label + " (" + std::to_string(values.size()) +
                        ") does not match number of frequencies (" + std::to_string(F) + ").");
            return -1.0;
        }
        if (!std::all_of(values.begin(), values.end(), finite)) {
            error.error("Values for " + label + " must be finite to fit a pole-residue model.");
            return -1.0;
        }
        samples.push_back(values);
        auto delay = delays.find(key);
        if (delay != delays.end()) {
            for (std::size_t k = 0; k < F; ++k) {
                const double t = -2.0 * pi * frequencies[k] * delay->second;
                samples.back()[k] *= Complex(std::cos(t), std::sin(t));
            }
        }
        keys.push_back(key);
    }
    bool stopped = false;
    FitInterrupt check = [&]() { return stopped = interrupted && interrupted(); };
    VectorFitResult result = Real ? vector_fit_real<Feedthrough, Stable>(frequencies, samples, initial_poles,
                                                                         max_iterations, max_stale_iterations,
                                                                         rms_error_tolerance, check)
                                  : vector_fit_complex<Feedthrough, Stable>(frequencies, samples, initial_poles,
                                                                            max_iterations, max_stale_iterations,
                                                                            rms_error_tolerance, check);
    if (result.error < 0.0) {
        error.error(stopped ? "Vector fit interrupted." : "Vector fit failed.");
        return -1.0;
    }
    if (result.rank_deficient) error.warning(rank_deficient_message);
    model.delays = delays;
    model.poles = std::move(result.poles);
    model.frequency_scaling = result.frequency_scaling;
    model.residues.clear();
    for (std::size_t e = 0; e < keys.size(); ++e) model.residues[keys[e]] = std::move(result.residues[e]);
    return result.error;
}

double vector_fit_dispatch(bool real, bool feedthrough, bool stable, const SMatrix& s_matrix,
                           const ComplexVector& initial_poles, std::int64_t max_iterations,
                           std::int64_t max_stale_iterations, const DelayMap& delays, double rms_error_tolerance,
                           PoleResidueMatrix& model, ErrorHandler& error, const FitInterrupt& interrupted) {
    using Variant = double (*)(const SMatrix&, const ComplexVector&, std::int64_t, std::int64_t, double,
                               const DelayMap&, PoleResidueMatrix&, ErrorHandler&, const FitInterrupt&);
    static const Variant variants[8] = {
        vector_fit_variant<false, false, false>, vector_fit_variant<false, false, true>,
        vector_fit_variant<false, true, false>,  vector_fit_variant<false, true, true>,
        vector_fit_variant<true, false, false>,  vector_fit_variant<true, false, true>,
        vector_fit_variant<true, true, false>,   vector_fit_variant<true, true, true>,
    };
    const int index = (real ? 4 : 0) + (feedthrough ? 2 : 0) + (stable ? 1 : 0);
    return variants[index](s_matrix, initial_poles, max_iterations, max_stale_iterations, rms_error_tolerance, delays,
                           model, error, interrupted);
}

void initial_poles_linear(const std::vector<double>& frequencies, ComplexVector& poles, double loss_factor) {
    const std::size_t n = poles.size();
    if (n == 0 || frequencies.empty()) return;
    const auto [low, high] = std::minmax_element(frequencies.begin(), frequencies.end());
    const double fmin = *low, fmax = *high;
    if (n == 1) {
        const double w = pi * (fmin + fmax);
        poles[0] = Complex(-loss_factor * std::fabs(w), -w);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2.0 * pi * (fmin + static_cast<double>(i) * (fmax - fmin) / static_cast<double>(n - 1));
        poles[i] = Complex(-loss_factor * std::fabs(w), -w);
    }
}

void initial_poles_log(const std::vector<double>& frequencies, bool odd, ComplexVector& poles, double loss_factor) {
    const std::size_t n = poles.size();
    if (n == 0) return;
    double gmax = 0.0, gmin = std::numeric_limits<double>::infinity();
    bool zero = false;
    for (double f : frequencies) {
        const double a = std::fabs(f);
        gmax = std::max(gmax, a);
        if (a == 0.0) zero = true;
        else if (a < gmin) gmin = a;
    }
    if (zero) gmin *= 0.1;
    const std::size_t k = n / 2;
    if (k >= 2) {
        const double log_min = std::log(gmin), log_max = std::log(gmax);
        for (std::size_t i = 0; i < k; ++i) {
            const double w = 2.0 * pi *
                             std::exp((static_cast<double>(k - 1 - i) * log_min + static_cast<double>(i) * log_max) /
                                      static_cast<double>(k - 1));
            poles[2 * i] = Complex(-loss_factor * w, -w);
            poles[2 * i + 1] = Complex(-loss_factor * w, w);
        }
    } else if (k == 1) {
        const double w = pi * (gmin + gmax);
        poles[0] = Complex(-loss_factor * w, w);
        poles[1] = Complex(-loss_factor * w, -w);
    }
    if (odd && 2 * k < n) poles[2 * k] = Complex(-pi * (gmin + gmax), 0.0);
}

void initial_poles_dispatch(bool real, const std::vector<double>& frequencies, bool odd, ComplexVector& poles,
                            double loss_factor) {
    if (real) initial_poles_log(frequencies, odd, poles, loss_factor);
    else initial_poles_linear(frequencies, poles, loss_factor);
}

ComplexVector prepare_initial_poles(const ComplexVector& given, bool real, bool stable, bool& reflected,
                                    bool& conjugates_added) {
    ComplexVector remaining = given, result;
    auto reflect = [&](double re) { return stable && re > 0.0 ? -re : re; };
    while (!remaining.empty()) {
        Complex p = remaining.back();
        remaining.pop_back();
        double re = p.real();
        const double im = p.imag();
        if (stable && re > 0.0) {
            re = -re;
            reflected = true;
        }
        result.emplace_back(re, im);
        if (real && !(im == 0.0)) {
            auto partner = std::find_if(remaining.begin(), remaining.end(), [&](Complex g) {
                return reflect(g.real()) == re && g.imag() == -im;
            });
            if (partner != remaining.end()) {
                *partner = remaining.back();
                remaining.pop_back();
            } else {
                conjugates_added = true;
            }
            result.emplace_back(re, -im);
        }
    }
    return result;
}

ComplexVector grown_poles(const SMatrix& s_matrix, const PoleResidueMatrix& below, std::size_t n,
                          double loss_factor) {
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const std::size_t F = frequencies.size();
    if (below.poles.size() + 1 != n || !(below.frequency_scaling > 0.0) || F == 0) return {};
    const double to_hertz_variable = 2.0 * pi / below.frequency_scaling;
    ComplexVector poles;
    poles.reserve(n);
    for (Complex p : below.poles) {
        if (!finite(p)) return {};
        poles.push_back(p * to_hertz_variable);
    }
    // Where the fit misses most, over every element.
    std::vector<double> miss(F, 0.0);
    ComplexVector values;
    for (const auto& [key, samples] : s_matrix.elements) {
        auto row = below.residues.find(key);
        if (row == below.residues.end() || samples.size() != F) return {};
        auto delay = below.delays.find(key);
        below.evaluate_row(row->second, delay == below.delays.end() ? nullptr : &delay->second, frequencies, values);
        for (std::size_t k = 0; k < F; ++k) miss[k] += std::norm(values[k] - samples[k]);
    }
    const std::size_t worst = static_cast<std::size_t>(std::max_element(miss.begin(), miss.end()) - miss.begin());
    const double w = 2.0 * pi * frequencies[worst];
    poles.emplace_back(-loss_factor * std::fabs(w), -w);
    return poles;
}


bool pole_residue_fit(const SMatrix& s_matrix, const PoleResidueFitOptions& options, const DelayMap& delays,
                      std::shared_ptr<PoleResidueMatrix>& model, double& error, PoleResidueFitReport& report,
                      ErrorHandler& handler, const FitInterrupt& interrupted, const FitWarn& warn) {
    constexpr std::uint64_t enforcement_iterations = 20;
    constexpr double feedthrough_margin = 1e-6, band_margin = 1e-4;
    // Where the data sit at the bound (a lossless short, a line), the steps pin the response at
    // 1 - band_margin and the band margin itself becomes the error; the fit scaled into the
    // bound keeps this margin instead, which the passivity test still resolves.
    constexpr double scale_margin = 1e-6, at_bound_ratio = 2.0;
    // What rounding may leave of a scale or an error that a test of the two compares.
    constexpr double scale_rounding = 1e-9;
    const double tolerance = options.rms_error_tolerance;
    const double fit_tolerance = options.passive ? 0.0 : tolerance;
    const std::vector<double>& frequencies = s_matrix.frequencies;
    auto result = std::make_shared<PoleResidueMatrix>();
    // Enforces passivity on `m` and tells whether the model it leaves is passive (the
    // enforcement ends on the passivity test: finite exactly when it passes). Where the steps do
    // not get there, the model nearest to passive that they reached, or the fit itself, scaled
    // into the bound is passive all the same; the one of the two with less error is kept. A
    // model barely over the bound thus costs its scale and no more, and no candidate with poles
    // is lost to an enforcement that stalls.
    // The error the band margin alone costs where the data come within it of the bound.
    // With the floor of the data themselves below (one decomposition of the data for both).
    const std::vector<double> floors = delays.empty() && (options.passive || options.initial_poles.empty())
                                           ? passive_error_floors(s_matrix, {band_margin, 0.0})
                                           : std::vector<double>{0.0, 0.0};
    const double margin_floor = options.passive ? floors[0] : 0.0;
    // Delays that differ between elements change the singular values: the model is tested and
    // enforced on its delayed response.
    const bool delayed_response = [&] {
        if (delays.empty()) return false;
        const ResidueArray array = arrange_residues(s_matrix.elements);
        return !delays_keep_singular_values(delay_matrix(delays, array), nullptr, array.inputs.size(),
                                            array.outputs.size());
    }();
    // A candidate of the search whose delayed response peaks this far above 1 is scaled into the
    // bound without steps: steps that must take away so much change the response by more than
    // its own size, and of the many such candidates of the survey's networks (peaks of 1e4 to
    // 1e8) none came back better than scaled, where those below 1e4 often did. Those enforced
    // between 1e4 and 1e5 (a ring slot's 10 poles, waveguides' 18 to 22, a three-port's 28)
    // all came back at the error of the model without response, at the price of full steps.
    constexpr double hopeless_peak = 1e4;
    auto make_passive = [&](PoleResidueMatrix& m, const FitInterrupt& stop, bool persistent) {
        PoleResidueMatrix fitted(m);
        const bool hopeless = delayed_response && options.stable && !persistent &&
                              !(resonance_peak(m) <= hopeless_peak);
        if (hopeless) {
            // Scaled under a bound of the whole axis instead of a sweep's samples: nothing of
            // such a fit is left at that scale either way, and the bound holds whatever the
            // phases.
            const double bound = axis_bound(m);
            if (std::isfinite(bound) && bound > 0.0) {
                m.scale((1.0 - scale_margin) / bound);
                return true;
            }
        }
        if (!hopeless &&
            std::isfinite(m.enforce_passivity(options.real, options.feedthrough, frequencies, enforcement_iterations,
                                              feedthrough_margin, band_margin, stop, persistent))) {
            if (stop && stop()) return true;
            const double enforced_error = m.rms_error(s_matrix);
            if (!(enforced_error <= at_bound_ratio * margin_floor)) return true;
            fitted.poles = m.poles;
            // The fit scaled into the bound answers only with less error than the enforced
            // model, and a scale that leaves it passive is at most 1 over its value at any
            // frequency, so at most 1 over its largest value at its poles' resonances: where no
            // such scale brings it below the enforced error, the estimate of its largest value
            // (an eigenvalue problem and a sweep) is not worth making.
            const double peak = resonance_peak(fitted);
            const double ceiling = peak > 1.0 ? (1.0 + scale_rounding) / peak : 1.0;
            if (least_scaled_error(fitted, s_matrix, ceiling) > (1.0 + scale_rounding) * enforced_error) return true;
            const double largest = fitted.largest_singular_value_found();
            if (!std::isfinite(largest)) return true;
            if (largest >= 1.0) fitted.scale((1.0 - scale_margin) / largest);
            if (fitted.rms_error(s_matrix) < enforced_error && fitted.scale_into_passivity(scale_margin) &&
                fitted.rms_error(s_matrix) < enforced_error)
                m.assign_model(fitted);
            return true;
        }
        if (stop && stop()) return false;
        fitted.poles = m.poles;  // stabilised by the enforcement
        // Both scaled by their estimates first (an eigenvalue problem each), and tested, which
        // costs another, in the order of their errors.
        PoleResidueMatrix* scaled[2] = {&m, &fitted};
        double errors[2];
        for (int k = 0; k < 2; ++k) {
            const double largest = scaled[k]->largest_singular_value_found();
            if (std::isfinite(largest) && largest >= 1.0) scaled[k]->scale((1.0 - band_margin) / largest);
            errors[k] = scaled[k]->rms_error(s_matrix);
        }
        if (errors[1] < errors[0]) std::swap(scaled[0], scaled[1]);
        for (PoleResidueMatrix* candidate : scaled) {
            if (!candidate->scale_into_passivity(band_margin)) continue;
            if (candidate != &m) m.assign_model(*candidate);
            return true;
        }
        return false;
    };
    auto was_interrupted = [&]() {
        if (interrupted && interrupted()) {
            handler.error("Fit interrupted.");
            return true;
        }
        return false;
    };

    auto tell = [&](FitWarning kind) { return !warn || warn(kind, report); };
    // The search tests its chosen candidate already; the test is an eigenvalue problem of
    // twice the pole count times the ports, too dear to repeat.
    std::optional<bool> known_passive;

    if (!options.initial_poles.empty()) {
        const ComplexVector start = prepare_initial_poles(options.initial_poles, options.real, options.stable,
                                                          report.poles_reflected, report.conjugates_added);
        if (report.poles_reflected && !tell(FitWarning::poles_reflected)) return false;
        if (report.conjugates_added && !tell(FitWarning::conjugates_added)) return false;
        error = vector_fit_dispatch(options.real, options.feedthrough, options.stable, s_matrix, start,
                                    options.max_iterations, options.max_stale_iterations, delays, fit_tolerance,
                                    *result, handler, interrupted);
        if (handler.failed()) return false;
        report.rank_deficient = handler.level == ErrorHandler::warning_level;
        handler = ErrorHandler();
        if (options.passive) {
            known_passive = make_passive(*result, interrupted, true);
            if (was_interrupted()) return false;
            error = result->rms_error(s_matrix);
        }
    } else {
        const std::size_t F = frequencies.size();
        std::int64_t min_poles = options.min_poles, max_poles = options.max_poles;
        const std::size_t limit = variant_pole_limit(options.real, options.feedthrough, F);
        if (static_cast<std::uint64_t>(max_poles) > limit) {
            report.max_poles_lowered = true;
            report.max_poles_limit = limit;
            if (!tell(FitWarning::max_poles_lowered)) return false;
            max_poles = static_cast<std::int64_t>(limit);
            if (min_poles > max_poles) min_poles = max_poles;
        }
        double best = std::numeric_limits<double>::max();
        // With passivity asked for, the fits come first and the enforcement after, and only on
        // the candidates that can still win: enforcement moves the residues away from their
        // least-squares values, so a stable candidate never ends with less error than its fit
        // gave, and once a passive candidate's error after enforcement is below the fitted error
        // of every candidate left, none of those can beat it. Unstable poles are mirrored by
        // the enforcement, which voids that bound, so without `stable` every candidate is tried.
        struct Candidate {
            double fitted = 0.0;
            double enforced = 0.0;
            bool tried = false;
            bool passive = false;
            bool rank_deficient = false;
            PoleResidueMatrix model;
            // Reached by a walk, which used its enforced result.
            bool met = false;
            // The lower bound of its passive error (negative until asked for).
            double bound = -1.0;
            // Enforced only after the conjugate-pair fits (see `choose`).
            bool deferred = false;
        };
        std::vector<Candidate> candidates;
        // Never reallocated, so `chosen` stays valid.
        candidates.reserve(2 * static_cast<std::size_t>(max_poles + 1));
        const Candidate* chosen = nullptr;
        bool stopped = false;
        // The errors of the walk's fits that started from the generated initial poles, by count:
        // a fit of the count above the answer from generated poles is the same fit where the
        // walk made it (every conjugate-pair count, and the first complex one).
        std::vector<std::optional<double>> generated_errors(static_cast<std::size_t>(max_poles) + 1);
        // The fit of n poles from the generated initial poles.
        auto fresh_fit = [&](std::int64_t n, PoleResidueMatrix& candidate, ErrorHandler& candidate_handler) {
            ComplexVector poles(static_cast<std::size_t>(n));
            initial_poles_dispatch(options.real, frequencies, options.real && n % 2 == 1, poles, options.loss_factor);
            return vector_fit_dispatch(options.real, options.feedthrough, options.stable, s_matrix, poles,
                                       options.max_iterations, options.max_stale_iterations, delays, fit_tolerance,
                                       candidate, candidate_handler, interrupted);
        };
        // The passive candidate of least error after enforcement, else the candidate of least
        // error after enforcement; false when interrupted.
        // Enforces the batch's models, in parallel when the pool is free. Workers see an
        // interruption through a flag that the calling thread sets when its own check fires.
        const std::size_t parallel_enforcements = fit_pool_threads();
        auto enforce_batch = [&](const std::vector<Candidate*>& batch) {
            std::atomic<bool> stop{false};
            const std::thread::id caller = std::this_thread::get_id();
            const FitInterrupt shared_interrupt = [&]() {
                if (stop.load()) return true;
                if (std::this_thread::get_id() == caller && interrupted && interrupted()) stop.store(true);
                return stop.load();
            };
            std::vector<char> passive(batch.size(), 0);
            run_fit_tasks(batch.size(), [&](std::size_t k) {
                passive[k] = make_passive(batch[k]->model, shared_interrupt, false);
                batch[k]->enforced = batch[k]->model.rms_error(s_matrix);
            });
            if (stop.load()) {
                handler.error("Fit interrupted.");
                return false;
            }
            if (was_interrupted()) return false;
            for (std::size_t k = 0; k < batch.size(); ++k) {
                batch[k]->passive = passive[k] != 0;
                batch[k]->tried = true;
            }
            return true;
        };
        // A candidate is worth its enforcement only where its fit is well below the best passive
        // error: enforcement adds to a fit's error, and one whose fit comes within a factor of
        // the best seldom ends below it.
        constexpr double worth_ratio = 2.0;
        // A fit is judged by the samples' rank bound of its error only this far past what it
        // must miss: the fit's own error figure is rounded too.
        constexpr double rank_bound_margin = 1.01;
        // With delays the enforced errors stay far above the fitted ones (the steps act on the
        // delayed response out of band, where no data hold the fit), so the bound above ends
        // no walk: it ends after this many candidates in a row that did not better the best
        // passive one. Not fewer: where the delays change the singular values, the enforced
        // errors of neighbouring candidates scatter by twice and more with no order the fits
        // show (a 4-port's 16 candidates, fitted within 8.7e-3 and 1.2e-2, came back passive
        // between 1.4e-1 and 4.4e-1), and a walk ended at its first miss lost up to half the
        // accuracy of one that looks four further.
        constexpr int delayed_walk_misses = 4;
        // No passive model comes closer to the data than this (delays would move it).
        const double floor = floors[1];
        constexpr std::size_t small_samples = 2000;  // frequencies times elements
        const bool small_data = frequencies.size() * s_matrix.elements.size() <= small_samples;
        // A complex search whose passive answer lost most of its fit's accuracy also tries the
        // conjugate-pair fits of the counts up to the chosen one: a real model is a complex model
        // too, and where the complex fit stands a far pole in for a constant, the one half of the
        // axis it leaves alone is the half the enforcement then has to tame (a measured inductor:
        // 2 complex poles fit at 7e-6 and come back passive at 3e-3, 2 real poles fit at 5e-4 and
        // are passive as they are).
        // Where the data are large, only a model with such a pole is tried so: the fits cost
        // about the whole search without passivity, and a 3-port's 21 poles, all near its band,
        // lose most of their accuracy to enforcement for other reasons.
        auto has_far_pole = [&](const PoleResidueMatrix& m) {
            constexpr double far_ratio = 10.0;
            double band = 0.0;
            for (double f : frequencies) band = std::max(band, std::fabs(f));
            for (Complex p : m.poles)
                if (std::abs(p) / m.frequency_scaling > far_ratio * band) return true;
            return false;
        };
        auto pair_fits_wanted = [&](const Candidate& c, double passive_error) {
            return !options.real && options.stable && passive_error > 10.0 * std::max(c.fitted, floor) &&
                   (small_data || has_far_pole(c.model));
        };
        // The counts whose conjugate-pair fits were made, from 1 up.
        std::int64_t pair_fits_made = 0;
        // Fits the conjugate-pair models of the counts up to `last` not made yet, leaving out
        // those whose error the samples' rank bound keeps beyond the worth ratio of `reach`;
        // false on a failed fit.
        auto conjugate_pair_fits = [&](std::int64_t last, double reach) {
            const std::vector<double> bounds = rank_error_bounds(s_matrix, delays, true);
            for (std::int64_t n = std::max<std::int64_t>({min_poles, 1, pair_fits_made + 1}); n <= last; ++n) {
                const std::size_t rank = static_cast<std::size_t>(n) + (options.feedthrough ? 1 : 0);
                if (rank < bounds.size() && worth_ratio * bounds[rank] > rank_bound_margin * reach) continue;
                ComplexVector poles(static_cast<std::size_t>(n));
                initial_poles_dispatch(true, frequencies, n % 2 == 1, poles, options.loss_factor);
                PoleResidueMatrix candidate;
                ErrorHandler candidate_handler;
                const double e = vector_fit_dispatch(true, options.feedthrough, options.stable, s_matrix, poles,
                                                     options.max_iterations, options.max_stale_iterations, delays,
                                                     fit_tolerance, candidate, candidate_handler, interrupted);
                if (candidate_handler.failed()) {
                    handler.error(candidate_handler.message);
                    return false;
                }
                if (!(e < std::numeric_limits<double>::max())) continue;
                candidates.push_back({e, 0.0, false, false, candidate_handler.level == ErrorHandler::warning_level,
                                      std::move(candidate)});
            }
            pair_fits_made = std::max(pair_fits_made, last);
            return true;
        };
        auto pair_fit_limit = [&](const Candidate& c) {
            return std::min<std::int64_t>(
                static_cast<std::int64_t>(c.model.poles.size()),
                static_cast<std::int64_t>(variant_pole_limit(true, options.feedthrough, frequencies.size())));
        };
        // Whether a walk may make the conjugate-pair fits before it enforces a candidate that its
        // bound shows would ask for them: only once no count is left to fit, as the answer of a
        // count steers the search on.
        bool pair_fits_early = false;
        // No passive model of a candidate's poles comes closer to the data than its lower bound:
        // where that is at or above the best passive error the walk holds, the candidate can
        // neither become the best nor change the walk (it counts as one that did not better the
        // best), and its enforcement is not made. Only where the enforcement keeps the poles.
        // `target`: a bound short of it may be answered as 0.
        auto lower_bound = [&](Candidate& c, double target) {
            if (c.bound < 0.0) {
                bool constants = options.feedthrough;
                const std::size_t N = c.model.poles.size();
                for (const auto& [key, row] : c.model.residues)
                    if (row.size() > N && row[N] != Complex(0.0, 0.0)) constants = true;
                c.bound = passive_error_lower_bound(c.model, s_matrix, constants, target);
            }
            return c.bound;
        };
        auto beyond_reach = [&](Candidate& c, double best_passive) {
            return options.stable && std::isfinite(best_passive) && lower_bound(c, best_passive) >= best_passive;
        };
        // A candidate the walk rules out without its enforcement: it counts as one that did not
        // better the best.
        auto rule_out = [](Candidate& c) {
            c.tried = true;
            c.passive = false;
            c.enforced = std::numeric_limits<double>::infinity();
        };
        // A candidate whose bound already loses most of its fit's accuracy would ask for the
        // conjugate-pair fits once it answered; with no count left to fit they are made first,
        // and it waits for what they reach: often enough to rule it out, where its enforcement
        // would cost more than all of theirs (a 32-port of 3 frequencies: its complex pole,
        // bounded at 7.4e-4, came back passive at 1.3e-3 after three steps; its real pole at
        // 6.0e-5 after one).
        auto pair_fits_first = [&](Candidate& c, const Candidate* passive_best) {
            if (!pair_fits_early || c.tried || c.deferred || options.real || !options.stable ||
                pair_fits_made >= pair_fit_limit(c) || !(small_data || has_far_pole(c.model)))
                return false;
            if (passive_best && beyond_reach(c, passive_best->enforced)) return false;
            const double lost = 10.0 * std::max(c.fitted, floor);
            return pair_fits_wanted(c, lower_bound(c, lost));
        };
        // One walk: 1 when it chose, 2 when it must walk again, 0 when interrupted or failed.
        auto walk = [&]() {
            std::vector<Candidate*> order;
            for (Candidate& c : candidates) order.push_back(&c);
            std::stable_sort(order.begin(), order.end(),
                             [](const Candidate* a, const Candidate* b) { return a->fitted < b->fitted; });
            const Candidate* passive_best = nullptr;
            const Candidate* any_best = nullptr;
            int misses = 0;
            auto reachable = [&](const Candidate* c) {
                return !(options.stable && passive_best && !(worth_ratio * c->fitted < passive_best->enforced));
            };
            std::vector<Candidate*> waiting;
            for (std::size_t i = 0; i < order.size(); ++i) {
                Candidate* c = order[i];
                if (!reachable(c)) break;
                if (pair_fits_first(*c, passive_best)) {
                    if (!conjugate_pair_fits(pair_fit_limit(*c), std::numeric_limits<double>::infinity())) return 0;
                    c->deferred = true;
                    return 2;
                }
                if (!c->tried && c->deferred) {
                    waiting.push_back(c);
                    continue;
                }
                if (!c->tried && passive_best && beyond_reach(*c, passive_best->enforced)) rule_out(*c);
                if (!c->tried) {
                    // This candidate and the next ones the walk may reach are enforced side by
                    // side; each enforcement depends on its own model only, so the walk sees the
                    // same results as one enforced after the other.
                    // The candidates already enforced bound the walk as it will meet them: one
                    // that a passive result before it in the order puts out of reach ends the
                    // walk there, and is not worth its work.
                    std::vector<Candidate*> batch{c};
                    double known = passive_best ? passive_best->enforced : std::numeric_limits<double>::infinity();
                    for (std::size_t j = i + 1; j < order.size() && batch.size() < parallel_enforcements; ++j) {
                        if (options.stable && !(worth_ratio * order[j]->fitted < known)) break;
                        if (!order[j]->tried) {
                            if (!order[j]->deferred && !beyond_reach(*order[j], known)) batch.push_back(order[j]);
                        } else if (order[j]->passive) {
                            known = std::min(known, order[j]->enforced);
                        }
                    }
                    if (!enforce_batch(batch)) return 0;
                }
                if (c->passive && (!passive_best || c->enforced < passive_best->enforced)) {
                    passive_best = c;
                    misses = 0;
                } else if (passive_best) {
                    ++misses;
                }
                c->met = true;
                if (!any_best || c->enforced < any_best->enforced) any_best = c;
                if (!delays.empty() && misses >= delayed_walk_misses) break;
            }
            // The waiting candidates, ruled out by what the walk reached, or walked again in turn.
            if (!waiting.empty()) {
                for (Candidate* c : waiting) {
                    c->deferred = false;
                    if (passive_best && beyond_reach(*c, passive_best->enforced)) rule_out(*c);
                }
                return 2;
            }
            // A walk restarts at the least fitted error, and with the delayed response's scattered
            // errors its misses may end it before a passive candidate that an earlier walk met and
            // that beats its own (a waveguide's 3 poles, met when the tolerance was first reached,
            // at 0.048; the 10 poles the last walk chose at 0.049): that one answers. Only
            // candidates some walk met take part, so the answer stays that of one thread.
            if (delayed_response)
                for (const Candidate& c : candidates)
                    if (c.met && c.passive && (!passive_best || c.enforced < passive_best->enforced)) passive_best = &c;
            chosen = passive_best ? passive_best : any_best;
            return 1;
        };
        auto choose = [&]() {
            for (;;) {
                const int walked = walk();
                if (walked != 2) return walked == 1;
            }
        };
        // Each count of free poles starts from the poles of the count below, grown by one where
        // that fit misses most: they are already close to the optimum, so the passes only refine
        // them. Conjugate pairs grow by a real pole or a pair, which lands them in worse optima
        // than their generated poles do, so they keep those.
        PoleResidueMatrix below;
        bool have_below = false;
        bool fit_reached = false;
        std::int64_t tolerance_count = 0;
        double settled_error = std::numeric_limits<double>::infinity();
        int stale_counts = 0;
        // Past the tolerance's count the search goes on while more poles may still bring the
        // passive error down, and stops once that error is within `near_ratio` of what this
        // count's fit or the data's floor leave within reach, or after counts that did not
        // better it by a tenth: three where the data are small (their counts cost little, and a
        // one-port's passive error falls in steps two or three counts apart); where they are
        // large, one count past the tolerance's at most, as each such count of a many-port file
        // costs a good part of what the search without passivity spent in all.
        constexpr double near_ratio = 2.0;
        // Where the delays change the singular values, the enforced errors stand far above the
        // fits and scatter from count to count with no trend: the counts past the tolerance's of
        // small networks came back within a tenth of each other and of the earlier best, each at
        // the price of a full enforcement of the largest model yet. Two counts that do not better
        // the best by a tenth end the search there (a three-port's third count missed, its
        // fourth and fifth bettered it), and where the data are large, the tolerance's count.
        const std::int64_t large_extra_counts = delayed_response ? 0 : 1;
        const int stale_limit = !small_data ? 1 : delayed_response ? 2 : 3;
        // Passive errors do not fall steadily with the count (a waveguide's 7 poles come back at
        // 4.9e-6, its 8 at 3.2e-5, its 9 at 4.1e-6): within the tolerance, small data stop only
        // after two counts that did not better it.
        const int tolerance_stale_limit = small_data ? 2 : 1;
        // The fit of count n, from the poles of the count below grown by one where it has them;
        // false where the fit fails.
        struct CountFit {
            PoleResidueMatrix model;
            double error = 0.0;
            bool rank_deficient = false;
        };
        auto fit_count = [&](std::int64_t n, CountFit& fit) {
            ComplexVector poles;
            if (have_below) poles = grown_poles(s_matrix, below, static_cast<std::size_t>(n), options.loss_factor);
            const bool generated = poles.empty();
            if (generated) {
                poles.resize(static_cast<std::size_t>(n));
                initial_poles_dispatch(options.real, frequencies, options.real && n % 2 == 1, poles,
                                       options.loss_factor);
            }
            ErrorHandler candidate_handler;
            fit.error = vector_fit_dispatch(options.real, options.feedthrough, options.stable, s_matrix, poles,
                                            options.max_iterations, options.max_stale_iterations, delays,
                                            fit_tolerance, fit.model, candidate_handler, interrupted);
            if (candidate_handler.failed()) {
                handler.error(candidate_handler.message);
                return false;
            }
            fit.rank_deficient = candidate_handler.level == ErrorHandler::warning_level;
            if (generated) generated_errors[static_cast<std::size_t>(n)] = fit.error;
            have_below = !options.real && std::isfinite(fit.error);
            if (have_below) below.assign_model(fit.model);
            return true;
        };
        // The last count's fit, where it was made before the walk of the count below.
        std::optional<CountFit> ahead;
        for (std::int64_t n = min_poles; n <= max_poles && !stopped; ++n) {
            if (best <= tolerance || std::isnan(tolerance)) break;
            const bool fitted_ahead = ahead.has_value();
            CountFit fit;
            if (fitted_ahead) {
                fit.model.assign_model(ahead->model);
                fit.error = ahead->error;
                fit.rank_deficient = ahead->rank_deficient;
                ahead.reset();
            } else if (!fit_count(n, fit)) {
                return false;
            }
            const double e = fit.error;
            const bool rank_deficient = fit.rank_deficient;
            PoleResidueMatrix& candidate = fit.model;
            if (!options.passive) {
                if (!(e < best)) continue;
                result->assign_model(candidate);
                best = e;
                report.rank_deficient = rank_deficient;
                continue;
            }
            if (!(e < std::numeric_limits<double>::max())) continue;  // nor is a NaN or infinite fit
            if (!fitted_ahead) candidates.push_back({e, 0.0, false, false, rank_deficient, std::move(candidate)});
            // Enforcement starts at the first count whose fit reaches the tolerance, where the
            // search without passivity ends: below it no fit is good enough, and each count costs
            // a fit and an enforcement. From there each count's candidates are enforced as the
            // walk above reaches them, and the search goes on while the best passive error stays
            // far above what the fits reach: a count more often leaves enforcement less to take
            // away (a one-port fitted to 2e-5 by 4 poles comes back passive at 3e-3, by 12 poles
            // at 2e-5; a two-port's 6 poles are passive as fitted where its 5 need a correction
            // of 2e-5).
            if (e <= tolerance && !fit_reached) {
                fit_reached = true;
                tolerance_count = n;
            }
            if (fit_reached && options.stable && n + 1 == max_poles) {
                // One count is left: its fit joins this count's walk, which may then enforce it
                // first and leave this count's candidate out of reach, where the walk of the
                // last count would have met this one's enforcement only to pass it by.
                CountFit next;
                if (!fit_count(n + 1, next)) return false;
                if (next.error < std::numeric_limits<double>::max())
                    candidates.push_back({next.error, 0.0, false, false, next.rank_deficient, PoleResidueMatrix(next.model)});
                ahead.emplace();
                ahead->model.assign_model(next.model);
                ahead->error = next.error;
                ahead->rank_deficient = next.rank_deficient;
            }
            if (fit_reached) {
                pair_fits_early = n == max_poles || ahead.has_value();
                if (!choose()) return false;
                pair_fits_early = false;
                if (chosen && chosen->passive) {
                    if (chosen->enforced < 0.9 * settled_error) {
                        settled_error = chosen->enforced;
                        stale_counts = 0;
                    } else {
                        ++stale_counts;
                    }
                    // A passive error at the tolerance ends the search once a count (two where
                    // the data are small) has not bettered it; one far above what the fit
                    // reaches looks further.
                    if (chosen->enforced <= near_ratio * std::max(e, floor) || stale_counts >= stale_limit ||
                        (chosen->enforced <= tolerance && stale_counts >= tolerance_stale_limit) ||
                        (!small_data && n >= tolerance_count + large_extra_counts))
                        stopped = true;
                }
            } else if (!options.stable) {
                if (!choose()) return false;
                if (chosen && chosen->enforced <= tolerance) stopped = true;
            }
        }
        if (options.passive && !candidates.empty()) {
            if (!chosen || !stopped) {
                pair_fits_early = true;
                if (!choose()) return false;
                pair_fits_early = false;
            }
            if (chosen && chosen->passive && pair_fits_wanted(*chosen, chosen->enforced) &&
                pair_fits_made < pair_fit_limit(*chosen)) {
                // A walk that met the chosen candidate holds a passive error at most the chosen
                // one's when it passes it, and these fits come after it in the walk's order, so a
                // fit whose error cannot come within the worth ratio of that is never enforced,
                // nor chosen: where the samples' rank bound says so, it is not made (a 10-port of
                // 11 frequencies, its 1 to 5 conjugate-pair poles bounded at 7e-2 to 8e-4 where
                // the passive error is 5e-5).
                if (!conjugate_pair_fits(pair_fit_limit(*chosen), chosen->enforced)) return false;
                if (!choose()) return false;
            }
            // A search that ends below its largest count without the tolerance has tried the count
            // above its answer from generated poles too: the walk's grown poles settle in other
            // optima, and one count more from the generated ones may reach what the walk missed.
            for (std::size_t guard = 0; chosen && chosen->enforced > tolerance && guard <= static_cast<std::size_t>(max_poles); ++guard) {
                const Candidate* before = chosen;
                const std::int64_t next = static_cast<std::int64_t>(chosen->model.poles.size()) + 1;
                if (next > max_poles || next < min_poles) break;
                // A stable fit leaves the enforcement nothing to win back: one that misses the
                // tolerance as fitted misses it passive too, and is not worth its enforcement.
                auto ends_here = [&](double e) {
                    return !(e < std::numeric_limits<double>::max()) || (options.stable && e > tolerance);
                };
                const std::optional<double>& known = generated_errors[static_cast<std::size_t>(next)];
                if (known && ends_here(*known)) break;
                PoleResidueMatrix candidate;
                ErrorHandler candidate_handler;
                const double e = fresh_fit(next, candidate, candidate_handler);
                if (candidate_handler.failed()) {
                    handler.error(candidate_handler.message);
                    return false;
                }
                if (ends_here(e)) break;
                candidates.push_back({e, 0.0, false, false, candidate_handler.level == ErrorHandler::warning_level,
                                      std::move(candidate)});
                if (!choose()) return false;
                if (chosen == before) break;
            }
            if (chosen) {
                result->assign_model(chosen->model);
                best = chosen->enforced;
                report.rank_deficient = chosen->rank_deficient;
                known_passive = chosen->passive;
                // The model without poles (all zeros) is passive by itself; it answers only when no
                // candidate with poles could be made passive, and then says so.
                if (chosen->passive && chosen->model.poles.empty()) {
                    double with_poles = std::numeric_limits<double>::infinity();
                    for (const Candidate& c : candidates)
                        if (!c.model.poles.empty()) with_poles = std::min(with_poles, c.fitted);
                    if (std::isfinite(with_poles)) {
                        report.no_passive_poles = true;
                        report.best_error_with_poles = with_poles;
                    }
                }
            }
        }
        if (!options.passive && best > tolerance && !(interrupted && interrupted())) {
            // As above: the count above the answer, from generated poles.
            for (std::int64_t next = static_cast<std::int64_t>(result->poles.size()) + 1;
                 best > tolerance && next <= max_poles && next >= min_poles; ++next) {
                PoleResidueMatrix candidate;
                ErrorHandler candidate_handler;
                const double e = fresh_fit(next, candidate, candidate_handler);
                if (candidate_handler.failed()) {
                    handler.error(candidate_handler.message);
                    return false;
                }
                if (!(e < best)) break;
                result->assign_model(candidate);
                best = e;
                report.rank_deficient = candidate_handler.level == ErrorHandler::warning_level;
            }
        }
        error = best;
    }
    // The model answers for the S matrix's ports: without them its evaluation would be an S
    // matrix of no ports, and a Touchstone file written from it would hold no data.
    result->ports = s_matrix.ports;
    result->ports_3d = s_matrix.ports3d;
    for (const auto& [key, row] : result->residues)
        for (const std::string* name : {&key.first, &key.second}) {
            std::string port = element_port_name(*name);
            if (!result->ports.count(port) && !result->ports_3d.count(port)) result->ports_3d.emplace(port, nullptr);
        }
    if (report.rank_deficient && !tell(FitWarning::rank_deficient)) return false;
    report.not_passive = options.passive && !(known_passive ? *known_passive : result->is_passive());
    if (report.not_passive && !tell(FitWarning::not_passive)) return false;
    if (report.no_passive_poles && !tell(FitWarning::no_passive_poles)) return false;
    report.tolerance_missed = error > tolerance;
    if (report.tolerance_missed && !tell(FitWarning::tolerance_missed)) return false;
    model = std::move(result);
    return true;
}

#define QUARVANE_VARIANT(RE, FT, ST)                                                                              \
    template double vector_fit_variant<RE, FT, ST>(const SMatrix&, const ComplexVector&, std::int64_t,            \
                                                   std::int64_t, double, const DelayMap&, PoleResidueMatrix&,     \
                                                   ErrorHandler&, const FitInterrupt&);
QUARVANE_VARIANT(false, false, false)
QUARVANE_VARIANT(false, false, true)
QUARVANE_VARIANT(false, true, false)
QUARVANE_VARIANT(false, true, true)
QUARVANE_VARIANT(true, false, false)
QUARVANE_VARIANT(true, false, true)
QUARVANE_VARIANT(true, true, false)
QUARVANE_VARIANT(true, true, true)
#undef QUARVANE_VARIANT

}  // namespace zolt
