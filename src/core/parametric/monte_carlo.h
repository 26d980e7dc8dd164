#pragma once
// The sample plan of a Monte-Carlo run: which vectors of cumulative probabilities, one per
// sampled variable, the run computes, and in which order.
#include <cstdint>
#include <vector>

#include "core/parametric/random_variable.h"
#include "core/parametric/sampler.h"

namespace zolt {

// Most sampled variables of one run: the corners of n variables are 2^n vectors.
inline constexpr std::size_t max_sampled_variables = 62;

// Most samples of one run; every sample is a model computation, so a longer plan is a
// mistake, and refusing it keeps the plan's memory bounded.
inline constexpr std::uint64_t max_samples = 10000000;

struct SampledVariableInfo {
    std::int32_t variant = RandomVariable::fixed;
    // Number of values of a discrete variable.
    std::uint64_t count = 0;
};

struct SamplePlan {
    std::vector<std::vector<double>> samples;
    // A negative random_samples was ignored because some variable is not discrete.
    bool negative_random_samples_ignored = false;
    // The product of the discrete value counts does not fit 64 bits.
    bool combinations_overflow = false;
    // The plan would hold more than max_samples vectors (nothing is built then).
    bool too_many_samples = false;
};

// Corners first (all of them for a negative count or one at least 2^n, else a random subset
// of the sampler's points), or every discrete combination when all variables are discrete
// and the requested counts reach their product; then Latin-hypercube draws.
SamplePlan make_sample_plan(const std::vector<SampledVariableInfo>& variables, std::int64_t corner_samples,
                            std::int64_t random_samples, double corner_coverage, LatinHypercubeSampler& sampler);

}  // namespace zolt
