#pragma once
// Converters between Python arguments and core values, shared by the bindings of every type.
// A converter that fails leaves a Python exception set; its result then means nothing, so
// callers test PyErr_Occurred() before they use it.
//
// Lengths cross the boundary in user units (micrometres) and live in the core as 64-bit
// database units, 100000 per user unit. Every length goes through to_database_units, which
// refuses NaN, infinities and values beyond the database range instead of letting llround
// produce an undefined integer.
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/geometry/transform.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "python/base/python.h"

namespace zolt {
class Expression;
class Polygon;
class Technology;
}

namespace quarvane {

inline constexpr double database_units_per_unit = 100000.0;

// Raises the ValueError of to_database_units; always false.
bool refuse_length(const char* name);

// An angle or other real that feeds sines, cosines or reductions: NaN and infinities are
// refused with a ValueError naming `name`.
bool finite_number(double value, const char* name);

// llround without the library call: the truncation and the fraction x - trunc(x) are exact in
// doubles, so halves go away from zero exactly as llround sends them. |scaled| < 2^62.
inline long round_half_away(double scaled) {
    long i = static_cast<long>(scaled);
    double fraction = scaled - static_cast<double>(i);
    // Sums of comparisons, not branches: fractions of arbitrary data are not predictable.
    return i + static_cast<long>(fraction >= 0.5) - static_cast<long>(fraction <= -0.5);
}

// Database units beyond which a length is refused.
inline constexpr double max_length_units = static_cast<double>(zolt::max_database_coordinate);

// llround(value * 100000) when finite and within the database range (|v| < 2^62 database
// units); otherwise ValueError naming `name` and false.
inline bool to_database_units(double value, long& out, const char* name) {
    double scaled = value * database_units_per_unit;
    // Also false for NaN.
    if (!(std::fabs(scaled) < max_length_units)) return refuse_length(name);
    out = round_half_away(scaled);
    return true;
}

bool to_database_point(const zolt::RealVector& point, zolt::IntVector& out, const char* name);
// Converts a whole list before anything is stored; on failure `out` is left unchanged.
bool to_database_points(const std::vector<zolt::RealVector>& points, std::vector<zolt::IntVector>& out,
                        const char* name);
// A single length back to Python: a division, as opposed to the multiplication by 1e-5 used
// for lengths inside returned arrays.
inline double from_database_units(double value) { return value / database_units_per_unit; }

// One database unit in user units. x * 1e-5 and x / 100000 differ in the last bit for some x,
// and the returned arrays, pairs and solver arguments are defined by the multiplication, so
// those sites keep it through this helper rather than the division above.
inline constexpr double unit_per_database_unit = 1e-5;
inline double from_database_units_mul(double value) { return value * unit_per_database_unit; }

// A length scaled to database units and not yet rounded, for the few lengths whose rounding
// (or lack of it) is their own: widths truncated after adding a half, real-valued beam radii.
inline double in_database_units(double value) { return value * database_units_per_unit; }

// A complex number (real, imaginary) or any sequence of exactly two numbers.
zolt::RealVector parse_vector2(PyObject* object, const char* name, bool required);
// parse_vector2 converted to database units; false with a Python error on failure, and then
// `out` is unchanged.
bool parse_database_point(PyObject* object, const char* name, bool required, zolt::IntVector& out);
// A number that is not a NumPy array gives (v, v); anything else as parse_vector2.
zolt::RealVector parse_scalar_or_pair(PyObject* object, const char* name, bool required);
// A number gives one value; anything else through parse_real_sequence.
std::vector<double> parse_scalar_sequence(PyObject* object, const char* name, bool required);
std::vector<std::complex<double>> parse_complex_sequence(PyObject* object, const char* name, bool required);
// A sequence of points, each as parse_vector2. Real (N, 2) NumPy arrays are read directly,
// with the same results as the item protocol.
std::vector<zolt::RealVector> parse_sequence(PyObject* object, const char* name, bool required);
// parse_sequence converted to database units; a real (N, 2) NumPy array is converted straight
// from its data. False with a Python error; `out` is unchanged then.
bool parse_database_points(PyObject* object, const char* name, bool required, std::vector<zolt::IntVector>& out);
// parse_database_points for the rings of a polygon. A real (N, 2) NumPy array within the
// exact range is converted, snapped to the configured grid and cleaned of repeated points at
// once, and `normalized` is set; anything else is only converted. Either way the results and
// errors are those of parse_database_points followed by zolt::Polygon::normalize_ring.
bool parse_database_ring(PyObject* object, const char* name, bool required, std::vector<zolt::IntVector>& out,
                         bool& normalized);
// A sequence of real numbers. Real one-dimensional NumPy arrays are read directly.
std::vector<double> parse_real_sequence(PyObject* object, const char* name, bool required);
// A sequence of point sequences (the holes of a polygon).
std::vector<std::vector<zolt::RealVector>> parse_ring_sequence(PyObject* object, const char* name,
                                                               bool required);

// Permittivity per frequency from a number, a sequence of numbers or a solver medium with
// `eps_comp`. A null object (argument omitted) gives 1.0 per frequency.
std::vector<double> parse_medium_permittivity(PyObject* object, const std::vector<double>& frequencies);

// (array([min x, min y]), array([max x, max y])) from values already in user units.
PyObject* bounds_to_arrays(double min_x, double min_y, double max_x, double max_y);
// A new (N, 2) float64 array of the points times `factor`; MemoryError when it cannot be made.
PyObject* points_to_array(const std::vector<zolt::IntVector>& points, double factor);
// A new one-dimensional float64 array of two values.
PyObject* pair_to_array(double a, double b);

// A layer from a layer name of `technology` or a sequence of two integers (low 32 bits kept).
// None or a missing value gives layer (0, 0), or TypeError "'<name>' cannot be 'None'." when
// `refuse_none`. False with a Python error on failure.
bool parse_layer_arg(PyObject* object, const zolt::Technology* technology, const char* name, bool refuse_none,
                     zolt::Layer& layer);
// The quiet form: true and the layer for a known layer name or a pair of two integers, false
// otherwise without an error of its own (a failed item conversion may leave one pending).
bool try_parse_layer(PyObject* object, const zolt::Technology* technology, zolt::Layer& layer);

// Drops one reference when the object is present and not immortal.
void py_xdecref(PyObject* object);

}  // namespace quarvane
