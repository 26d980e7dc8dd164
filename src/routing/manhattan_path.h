#pragma once
// Corner points of an axis-parallel path from one point to another through waypoints, in
// exact integer arithmetic (database units).
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

struct ManhattanPathInput {
    IntVector start;
    IntVector end;
    // Axis of the first and of the last segment as given: negative leaves it free, 0 is x,
    // anything positive is y.
    long start_axis = -1;
    long end_axis = -1;
    // Alternating coordinates (coordinate form) or corner points (point form).
    bool coordinate_form = true;
    std::vector<long> values;
    std::vector<IntVector> points;
};

struct ManhattanPathResult {
    // From start to end, both included.
    std::vector<IntVector> corners;
    // Corners dropped because a later target lay behind them on the same line, in the order
    // they were dropped (each is worth a warning to the caller).
    std::vector<IntVector> skipped;
};

ManhattanPathResult manhattan_path(const ManhattanPathInput& input);

}  // namespace zolt
