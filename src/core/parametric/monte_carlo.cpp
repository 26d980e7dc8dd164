/*
 * Turns the requested corner and random counts into a list of vectors with one value in the range
 * 0 to 1 per variable. Corners are built first, either all of them by counting in binary or as
 * sampler draws, and are then snapped to a low or high level. If all variables are discrete and
 * the counts reach the number of combinations, an enumeration replaces the corners; otherwise
 * random draws are appended. A plan that is too large comes back with a flag set and no samples.
 */
#include "core/parametric/monte_carlo.h"

#include <algorithm>

namespace zolt {

namespace {

void append_draws(std::size_t dimensions, std::uint64_t count, LatinHypercubeSampler& sampler,
                  std::vector<std::vector<double>>& out) {
    sampler.reset(dimensions, static_cast<std::size_t>(count));
    while (sampler.remaining_points() > 0) out.push_back(sampler.next());
}

}  // namespace

SamplePlan make_sample_plan(const std::vector<SampledVariableInfo>& variables, std::int64_t corner_samples,
                            std::int64_t random_samples, double corner_coverage, LatinHypercubeSampler& sampler) {
    SamplePlan plan;
    const std::size_t n = variables.size();
    // The shift is defined only for n below 64, so callers must respect max_sampled_variables.
    const std::uint64_t corners = std::uint64_t{1} << n;
    std::uint64_t cs = 0;
    const bool all_corners = corner_samples < 0 || static_cast<std::uint64_t>(corner_samples) >= corners;
    bool all_discrete = true;
    for (const auto& v : variables) all_discrete = all_discrete && v.variant == RandomVariable::discrete;
    // Too many corners or draws, unless the discrete enumeration replaces them below.
    const std::uint64_t corner_count = all_corners ? corners : static_cast<std::uint64_t>(std::max<std::int64_t>(corner_samples, 0));
    if (!all_discrete && (corner_count > max_samples ||
                          (random_samples > 0 && corner_count + static_cast<std::uint64_t>(random_samples) > max_samples))) {
        plan.too_many_samples = true;
        return plan;
    }
    if (all_discrete && corner_count > max_samples) {
        // Only the count matters for an enumeration that replaces the corners.
        cs = corner_count;
    } else if (all_corners) {
        cs = corners;
        plan.samples.reserve(static_cast<std::size_t>(corners));
        for (std::uint64_t i = 0; i < corners; i++) {
            std::vector<double> vector(n);
            // Bit k of i selects the side of variable k, so two variables give (0,0), (1,0),
            // (0,1), (1,1).
            for (std::size_t k = 0; k < n; k++) vector[k] = static_cast<double>((i >> k) & 1u);
            plan.samples.push_back(std::move(vector));
        }
    } else if (corner_samples > 0) {
        cs = static_cast<std::uint64_t>(corner_samples);
        append_draws(n, cs, sampler, plan.samples);
    }
    // Normal variables stop short of 0 and 1, where the normal quantile is infinite: a coverage of
    // 0.9 gives 0.05 and 0.95.
    const double low_normal = (1.0 - corner_coverage) / 2.0;
    const double high_normal = corner_coverage + (1.0 - corner_coverage) / 2.0;
    // Must run before the random draws are appended, or those would be snapped too. A drawn corner
    // (0.7, 0.2) becomes (high, low); repeated corners are kept.
    for (auto& vector : plan.samples)
        for (std::size_t k = 0; k < n; k++) {
            const bool high = vector[k] >= 0.5;
            if (variables[k].variant == RandomVariable::normal)
                vector[k] = high ? high_normal : low_normal;
            else
                vector[k] = high ? 1.0 : 0.0;
        }

    std::int64_t rs = random_samples;
    if (all_discrete) {
        std::uint64_t product = 1;
        for (const auto& v : variables) {
            // Dividing first detects the overflow before the multiplication can wrap. A count of
            // zero makes the product zero, and the enumeration below is then empty.
            if (v.count != 0 && product > UINT64_MAX / v.count) {
                plan.combinations_overflow = true;
                plan.samples.clear();
                return plan;
            }
            product *= v.count;
        }
        // Counts of 3 and 4 give a product of 12, so 4 corners and 8 random samples already switch
        // to the enumeration.
        const bool reach = rs < 0 || static_cast<std::uint64_t>(rs) + cs >= product ||
                           static_cast<std::uint64_t>(rs) + cs < cs;  // the sum wrapped: beyond any product
        if (reach && product > max_samples) {
            plan.too_many_samples = true;
            plan.samples.clear();
            return plan;
        }
        if (!reach && (cs > max_samples || static_cast<std::uint64_t>(rs) + cs > max_samples)) {
            plan.too_many_samples = true;
            plan.samples.clear();
            return plan;
        }
        if (reach) {
            plan.samples.clear();
            plan.samples.reserve(static_cast<std::size_t>(product));
            for (std::uint64_t i = 0; i < product; i++) {
                std::vector<double> vector(n);
                std::uint64_t j = i;
                for (std::size_t k = 0; k < n; k++) {
                    const std::uint64_t count = variables[k].count;
                    // Reads i as a mixed-radix number with the first variable changing fastest,
                    // and takes the middle of each value's equal share. With counts 3 and 4, i = 7
                    // gives digits 1 and 2, hence 0.5 and 0.625.
                    const std::uint64_t d = j % count;
                    vector[k] = (static_cast<double>(d) + 0.5) / static_cast<double>(count);
                    j /= count;
                }
                plan.samples.push_back(std::move(vector));
            }
            // Every combination is already present, so the final draw step is turned off.
            rs = -1;
        }
    } else if (rs < 0) {
        plan.negative_random_samples_ignored = true;
    }
    if (rs > 0) append_draws(n, static_cast<std::uint64_t>(rs), sampler, plan.samples);
    return plan;
}

}  // namespace zolt
