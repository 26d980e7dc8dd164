/*
 * Draws stratified points by an incremental shuffle: each coordinate owns a list of unused strata,
 * and each new point removes one at random and places the coordinate at random inside it. All
 * draws share one engine, so the sequence of calls determines the values.
 */
#include "core/parametric/sampler.h"

#include <cmath>

namespace zolt {

void LatinHypercubeSampler::reset(std::size_t dimensions, std::size_t count) {
    strata.assign(dimensions, std::vector<std::int32_t>(count));
    for (auto& list : strata)
        for (std::size_t k = 0; k < count; k++) list[k] = static_cast<std::int32_t>(k);
    remaining = count;
    point.assign(dimensions, 0.0);
}

std::int64_t LatinHypercubeSampler::random_index(std::int64_t lo, std::int64_t hi) {
    // Lemire's nearly divisionless bounded draw on 32-bit outputs.
    const std::uint64_t m = static_cast<std::uint64_t>(hi - lo) + 1;
    // The result is the high half of the product. The low half detects biased draws: for m = 3, t
    // is 1, so only a low half of 0 is redrawn.
    std::uint64_t product = static_cast<std::uint64_t>(engine()) * m;
    std::uint32_t low = static_cast<std::uint32_t>(product);
    if (low < m) {
        const std::uint64_t t = ((std::uint64_t{1} << 32) - m) % m;
        while (low < t) {
            product = static_cast<std::uint64_t>(engine()) * m;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return lo + static_cast<std::int64_t>(product >> 32);
}

double LatinHypercubeSampler::unit_draw() {
    const double x1 = static_cast<double>(engine());
    const double x2 = static_cast<double>(engine());
    double u = (x1 + x2 * 4294967296.0) * 0x1p-64;
    // The largest sums round up to exactly 1, which would fall into the next stratum.
    if (u >= 1.0) u = 0x1.fffffffffffffp-1;
    return u;
}

const std::vector<double>& LatinHypercubeSampler::next() {
    if (remaining == 0) return point;
    const std::uint64_t i = --remaining;
    if (strata.empty()) return point;
    const double inv = 1.0 / static_cast<double>(strata[0].size());
    for (std::size_t j = 0; j < strata.size(); j++) {
        std::vector<std::int32_t>& list = strata[j];
        std::int32_t s;
        if (i >= 1) {
            const std::int64_t k = random_index(0, static_cast<std::int64_t>(i));
            s = list[static_cast<std::size_t>(k)];
            // The last unused stratum fills the hole, keeping entries 0 to i - 1 unused. With four
            // strata and k = 1, the list 0, 1, 2, 3 becomes 0, 3, 2.
            list[static_cast<std::size_t>(k)] = list[i];
        } else {
            s = list[0];
        }
        const double u = unit_draw();
        // With the default bounds, stratum 2 of 4 and u = 0.5 give 0.625.
        point[j] = ((upper - lower) * u + lower + s) * inv;
    }
    return point;
}

}  // namespace zolt
