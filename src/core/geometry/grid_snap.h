#pragma once
// Whole-array forms of the grid rules, four values at a time where the processor allows. Every
// function computes in doubles only while that is exact (integers below 2^51) and answers false,
// having written nothing it promises, when a value or the grid lies outside that range; the
// caller then applies the scalar rules. Where they answer true, the results are bit for bit
// those of llround and snap_coordinate (plane.h).
#include <cstddef>

namespace zolt {

// Largest magnitude, and largest grid, that the array forms accept.
inline constexpr double exact_array_limit = 2251799813685248.0;  // 2^51
inline constexpr long exact_array_grid_limit = 1L << 50;

// out[i] = llround(in[i] * scale) for every i; false when some |in[i] * scale| >= 2^51 or is NaN
// (out may then be partly written).
bool round_reals_exact(const double* in, long* out, std::size_t count, double scale);

// values[i] = snap_coordinate(values[i], g) for every i (g > 0); false, with every value left
// as it was, when g > 2^50 or (on the four-lane path) some |value| >= 2^51.
bool snap_longs_exact(long* values, std::size_t count, long g);

// out[i] = snap_coordinate(llround(in[i] * scale), g) for every i (g > 0): real coordinates
// brought onto the grid as a polygon's rings are. False when g > 2^50 or some
// |in[i] * scale| >= 2^51 or is NaN (out may then be partly written).
bool round_snap_reals_exact(const double* in, long* out, std::size_t count, double scale, long g);

// The rule of snap_to_grid: c = llround(in[i] * 100000), snapped to the step (left as it is for a
// step of 1), then out[i] = snapped * 1e-5 when `multiply`, else snapped / 100000. False when
// some |in[i] * 100000| >= 2^51 or is NaN, or the step exceeds 2^50 (out may be partly written).
bool snap_reals_exact(const double* in, double* out, std::size_t count, long step, bool multiply);

// The rule of grid_floor (`up` false) and grid_ceil (`up` true), in doubles throughout:
// t = (in[i] * 100000) / step; when |t| < 2^52, t becomes the nearest integer where it lies
// within 4 * 2^-52 * |that integer| of it (a value on the grid that the doubles put just off it),
// else it is rounded down or up; larger magnitudes, NaN and infinities are kept as they are.
// out[i] = (t * step) / 100000. Always applicable; `in` and `out`
// may be the same buffer.
void round_reals_to_step(const double* in, double* out, std::size_t count, double step, bool up);

}  // namespace zolt
