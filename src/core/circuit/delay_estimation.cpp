/*
 * Estimates a delay for each S-matrix element from how its phase changes over frequency, and can
 * rebuild phases from amplitudes. Sides splits the samples into positive and negative frequencies,
 * both running away from zero, and the other helpers work on one side at a time. The general
 * estimate divides the unwrapped phase change by the frequency span; the lossless one also takes
 * off the part that the amplitudes explain through the minimum-phase relation.
 * smatrix_estimate_phase uses the same relation to overwrite element values in place.
 */
#include "core/circuit/delay_estimation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zolt {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double half_pi = 1.5707963267948966;
constexpr double inv_pi = 0.3183098861837907;

// Sample order shared by every element of one call.
struct Sides {
    std::vector<std::size_t> positive;  // positions, ascending frequency
    std::vector<std::size_t> negative;  // positions, from nearest zero downwards
    std::vector<double> positive_frequencies, negative_frequencies;
    double span = std::numeric_limits<double>::quiet_NaN();

    // For f = {3, -1, 0, -2, 1} the positions by frequency are 3, 1, 2, 4, 0, so positive is {4,
    // 0}, negative is {1, 3} and span is 5. Zero belongs to neither side. Without samples span
    // stays NaN.
    explicit Sides(const std::vector<double>& f) {
        std::vector<std::size_t> sorted(f.size());
        std::iota(sorted.begin(), sorted.end(), std::size_t(0));
        std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return f[a] < f[b]; });
        if (!sorted.empty()) span = f[sorted.back()] - f[sorted.front()];
        for (std::size_t p : sorted)
            if (f[p] > 0.0) positive.push_back(p);
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
            if (f[*it] < 0.0) negative.push_back(*it);
        for (std::size_t p : positive) positive_frequencies.push_back(f[p]);
        for (std::size_t p : negative) negative_frequencies.push_back(f[p]);
    }
};

double unwrapped_change(const ComplexVector& values, const std::vector<std::size_t>& side) {
    if (side.size() < 2) return 0.0;
    double first = std::arg(values[side[0]]);
    double u = first;
    for (std::size_t k = 1; k < side.size(); ++k) {
        double theta = std::arg(values[side[k]]);
        // Rounds to the nearest whole turn: from u = 3.0 to theta = -3.0 the quotient is 0.95, so
        // one turn is added and u becomes 3.28. The true phase must move less than half a turn
        // between neighbouring samples, or the count comes out wrong.
        double turns = std::floor((u - theta) / two_pi + 0.5);
        // The turn count is a 32-bit integer; NaN and out-of-range counts give 0 turns
        // instead of an undefined conversion.
        int n = std::isfinite(turns) && std::fabs(turns) < 2147483647.0 ? static_cast<int>(turns) : 0;
        u = theta + two_pi * n;
    }
    return u - first;
}

void amplitudes_of(const ComplexVector& values, const std::vector<std::size_t>& side, std::vector<double>& out) {
    out.resize(side.size());
    for (std::size_t k = 0; k < side.size(); ++k) out[k] = std::abs(values[side[k]]);
}

// Slopes of ln A over ln w per interval.
void interval_slopes(const std::vector<double>& w, const std::vector<double>& a, std::vector<double>& slopes) {
    slopes.resize(w.size() - 1);
    for (std::size_t j = 0; j + 1 < w.size(); ++j) slopes[j] = std::log(a[j + 1] / a[j]) / std::log(w[j + 1] / w[j]);
}

// Bode's gain-phase relation as a sum over intervals: the local slope sets the phase at w[c], and
// the other intervals correct it by how far their slopes differ, weighted by ln coth h, which
// grows as an interval nears w[c]. For w = 1, 2, 4 and a = 1, 0.5, 0.25 both slopes are -1, the
// sum is 0 and the phase is half_pi.
double centre_phase(const std::vector<double>& w, const std::vector<double>& slopes, std::size_t c) {
    double sum = 0.0;
    for (std::size_t j = 0; j < slopes.size(); ++j) {
        if (j == c) continue;
        double h = 0.5 * std::fabs(std::log((w[j] + w[j + 1]) / (2.0 * w[c])));
        sum += (slopes[j] - slopes[c]) * std::log(std::cosh(h) / std::sinh(h)) * std::log(w[j + 1] / w[j]);
    }
    return -half_pi * slopes[c] - inv_pi * sum;
}

}  // namespace

void minimum_phase_from_amplitude(const std::vector<double>& frequencies, const std::vector<double>& amplitudes,
                                  std::vector<double>& phases) {
    const std::size_t k = frequencies.size();
    phases.assign(k, 0.0);
    if (k < 2) return;
    std::vector<double> slopes;
    interval_slopes(frequencies, amplitudes, slopes);
    for (std::size_t c = 0; c + 1 < k; ++c) phases[c] = centre_phase(frequencies, slopes, c);
    // The last sample starts no interval, so it takes its neighbour's phase.
    phases[k - 1] = phases[k - 2];
}

double minimum_phase_change(const std::vector<double>& frequencies, const std::vector<double>& amplitudes) {
    const std::size_t k = frequencies.size();
    if (k < 2) return 0.0;
    // A zero amplitude has no finite logarithm, so the change is then taken as 0.
    for (double a : amplitudes)
        if (a == 0.0) return 0.0;
    std::vector<double> slopes;
    interval_slopes(frequencies, amplitudes, slopes);
    return centre_phase(frequencies, slopes, k - 2) - centre_phase(frequencies, slopes, 0);
}

void estimate_delays_general(const SMatrix& s, DelayMap& delays) {
    Sides sides(s.frequencies);
    for (const auto& [key, values] : s.elements) {
        // The helpers index values by sample position, so a shorter element would be read past its
        // end; it gets NaN instead.
        if (values.size() < s.frequencies.size()) {
            delays[key] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        // The negative side runs away from zero, so a phase that rises with frequency falls along
        // it, and subtracting makes both sides add up. With f = 1, 2 and phases 0, 0.628 the
        // result is 0.628 / 6.283 = 0.1.
        double tau = (unwrapped_change(values, sides.positive) - unwrapped_change(values, sides.negative)) /
                     (two_pi * sides.span);
        // Negative delays become 0, while NaN fails the comparison and survives, as when a single
        // frequency gives 0 / 0.
        delays[key] = tau < 0.0 ? 0.0 : tau;
    }
}

void estimate_delays_lossless(const SMatrix& s, DelayMap& delays) {
    Sides sides(s.frequencies);
    std::vector<double> amplitudes;
    for (const auto& [key, values] : s.elements) {
        if (values.size() < s.frequencies.size()) {
            delays[key] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        double tau_phase = (unwrapped_change(values, sides.positive) - unwrapped_change(values, sides.negative)) /
                           (two_pi * sides.span);
        amplitudes_of(values, sides.positive, amplitudes);
        double psi_positive = minimum_phase_change(sides.positive_frequencies, amplitudes);
        amplitudes_of(values, sides.negative, amplitudes);
        double psi_negative = minimum_phase_change(sides.negative_frequencies, amplitudes);
        // Added, not subtracted: the amplitudes give the phase by distance from zero, and on the
        // negative side the phase is its mirror image.
        double tau_min = (psi_positive + psi_negative) / (two_pi * sides.span);
        if (tau_min < 0.0) tau_min = 0.0;
        double tau = tau_phase - tau_min;
        delays[key] = tau < 0.0 ? 0.0 : tau;
    }
}

void smatrix_estimate_delays(const SMatrix& s, bool lossless, DelayMap& delays) {
    if (lossless)
        estimate_delays_lossless(s, delays);
    else
        estimate_delays_general(s, delays);
}

void smatrix_estimate_phase(SMatrix& s) {
    Sides sides(s.frequencies);
    std::vector<double> amplitudes, phases;
    for (auto& [key, values] : s.elements) {
        if (values.size() < s.frequencies.size()) continue;
        for (int side = 0; side < 2; ++side) {
            const auto& positions = side == 0 ? sides.positive : sides.negative;
            const auto& frequencies = side == 0 ? sides.positive_frequencies : sides.negative_frequencies;
            if (positions.empty()) continue;
            amplitudes_of(values, positions, amplitudes);
            minimum_phase_from_amplitude(frequencies, amplitudes, phases);
            double theta0 = std::arg(values[positions[0]]);
            // Anchors the curve so that the sample nearest zero keeps its phase. With theta0 = 0.2
            // and phases 1.5, 1.4 the positive side gets 0.2, 0.1 and the mirrored negative side
            // 0.2, 0.3.
            double offset = side == 0 ? theta0 - phases[0] : theta0 + phases[0];
            for (std::size_t k = 0; k < positions.size(); ++k) {
                double angle = side == 0 ? offset + phases[k] : offset - phases[k];
                values[positions[k]] = {amplitudes[k] * std::cos(angle), amplitudes[k] * std::sin(angle)};
            }
        }
    }
}

const char* frequency_classification(const std::vector<double>& frequencies) {
    // One frequency below the limit decides for the whole list; an empty list is optical.
    for (double f : frequencies)
        if (f < electrical_frequency_limit) return "electrical";
    return "optical";
}

}  // namespace zolt
