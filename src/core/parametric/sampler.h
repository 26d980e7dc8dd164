#pragma once
// Latin-hypercube points in the unit cube for Monte-Carlo runs: over one series of N points,
// each coordinate falls once into each of the N strata [k/N, (k+1)/N), in an order drawn
// independently per coordinate. A seed reproduces the same points.
#include <cstdint>
#include <random>
#include <vector>

namespace zolt {

class LatinHypercubeSampler {
public:
    explicit LatinHypercubeSampler(std::uint32_t seed) : engine(seed) {}

    // Starts a series of `count` points over `dimensions` coordinates; the engine continues.
    void reset(std::size_t dimensions, std::size_t count);
    // The next point of the series (unchanged, with no draw, once the series is used up). The
    // reference stays valid until the next call of next or reset.
    const std::vector<double>& next();
    // Uniform integer in lo..hi inclusive (hi - lo below 2^32).
    std::int64_t random_index(std::int64_t lo, std::int64_t hi);
    std::uint64_t remaining_points() const { return remaining; }

    std::mt19937 engine;
    double lower = 0.0;
    double upper = 1.0;

private:
    double unit_draw();

    std::vector<std::vector<std::int32_t>> strata;
    std::vector<double> point;
    std::uint64_t remaining = 0;
};

}  // namespace zolt
