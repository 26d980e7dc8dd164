// Focusing grating couplers: confocal elliptical teeth around a focal point at the origin,
// each an elliptical annular sector, optionally preceded by an input region that widens
// from a waveguide at x = 0 to the first tooth. The optics run in micrometres.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <cmath>

#include "core/geometry/circle.h"
#include "core/geometry/plane.h"
#include "core/parametric/generators.h"
#include "core/paths/expression.h"

namespace zolt {

namespace {

constexpr double pi = 3.141592653589793;

// A length in micrometres to database units; false (with the error) beyond the range or
// for a value that is not finite.
bool to_units(double value, long& out, ErrorHandler& error) {
    const double scaled = value * 100000.0;
    // The comparison is negated so that NaN, for which every comparison is false, is refused
    // together with infinities and large values, before the rounding to an integer. One micrometre
    // is 100000 units, so 0.62 becomes 62000.
    if (!(std::fabs(scaled) < static_cast<double>(max_database_coordinate))) {
        error.error("Grating dimensions must be finite and within the database coordinate range.");
        return false;
    }
    out = round_to_long(scaled);
    return true;
}

// Semi-axes along x and y and the centre's x, in micrometres; the centre lies on the x axis.
struct Ellipse {
    double a;
    double b;
    double xc;
};

// Ellipse of eccentricity s with one focus at the origin; d is its distance from that focus at
// right angles to the axis. It meets the positive x axis at d / (1 - s): s = 0.5 and d = 3 give a
// = 4, xc = 2 and the crossing at 6. It needs |s| < 1; otherwise b is infinite or NaN, which
// to_units later reports as an error.
Ellipse boundary_ellipse(double s, double d) {
    const double k = 1.0 - s * s;
    Ellipse e;
    e.a = d / k;
    e.b = d / std::sqrt(k);
    e.xc = s * e.a;
    return e;
}

// Half opening in degrees. For a width, h is half of it and the result equals asin(h / b), the
// ellipse parameter at which b * sin reaches h: h = 5 and b = 10 give 30. The test h >= b caps the
// opening at 90 and keeps the square root real.
double half_angle(bool angle_given, double h, double b) {
    if (angle_given) return h;
    if (h >= b) return 90.0;
    return std::atan2(h, b * std::sqrt(1.0 - (h / b) * (h / b))) * 180.0 / pi;
}

std::array<double, 2> sector_of(double t) { return {std::min(-t, t), std::max(-t, t)}; }

void append_tooth(const Ellipse& inner, const Ellipse& outer, bool angle_given, double h, ErrorHandler& error,
                  StructureList& out) {
    long ai, bi, ao, bo, xc;
    // All conversions come before the push, so a failed one leaves the list as it was and only
    // sets the error.
    if (!to_units(inner.a, ai, error) || !to_units(inner.b, bi, error) || !to_units(outer.a, ao, error) ||
        !to_units(outer.b, bo, error) || !to_units((inner.xc + outer.xc) / 2.0, xc, error))
        return;
    const double t = half_angle(angle_given, h, outer.b);
    // Circle takes a single centre, while the two confocal outlines have different ones, so the
    // midpoint computed above serves both.
    out.push_back(std::make_shared<Circle>(IntVector{ao, bo}, IntVector{ai, bi}, IntVector{xc, 0}, sector_of(t), 0.0, 0));
}

// Builds a full elliptical sector and replaces its vertex at the ellipse centre with the waveguide
// edge at x = 0.
void append_input_region(const Ellipse& e, bool angle_given, double h, double input_width, ErrorHandler& error,
                         StructureList& out) {
    long a, b, xc, w;
    if (!to_units(e.a, a, error) || !to_units(e.b, b, error) || !to_units(e.xc, xc, error) ||
        !to_units(input_width, w, error))
        return;
    const double t = half_angle(angle_given, h, e.b);
    const Circle sector({a, b}, {0, 0}, {xc, 0}, sector_of(t), 0.0, 0);
    Polygon polygon = sector.to_polygon(error);
    std::vector<IntVector> ring = std::move(polygon.vertices);
    if (ring.size() <= 2) return;
    auto distance = [xc](const IntVector& p) {
        const double dx = static_cast<double>(p.x) - static_cast<double>(xc);
        const double dy = static_cast<double>(p.y);
        return dx * dx + dy * dy;
    };
    // The sector's tip is found as the vertex closest to the ellipse centre, because rounding may
    // have moved it. The search starts from the last vertex, which also wins a tie.
    std::size_t nearest = ring.size() - 1;
    double best = distance(ring[nearest]);
    for (std::size_t i = 0; i + 1 < ring.size(); i++) {
        const double d = distance(ring[i]);
        if (d < best) {
            best = d;
            nearest = i;
        }
    }
    // The halves are split so that an odd width survives: w = 5 gives y from -2 to 3. For w = 0
    // this single point at the origin is the tip.
    ring[nearest] = {0, -(w / 2)};
    // The upper point goes in before the lower one, which suits a ring that runs along its arc
    // from -t to t; with the opposite direction the outline would cross itself.
    if (w > 0) ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(nearest), IntVector{0, (w + 1) / 2});
    out.push_back(make_snapped_polygon(std::move(ring)));
}

bool finite_all(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

void make_focused_grating(bool angle_given, bool input_width_given, Expression& fill_factor, ErrorHandler& error,
                          double wavelength, double period, double n_sin, double focal_length, double length,
                          double value, double input_width, StructureList& out) {
    // This has to come first, since NaN would slip through the sign checks below.
    if (!finite_all({wavelength, period, n_sin, focal_length, length, value, input_width})) {
        error.error("Grating arguments must be finite.");
        return;
    }
    if (wavelength <= 0) return error.error("'wavelength' must be positive.");
    if (period <= 0) return error.error("'period' must be positive.");
    if (focal_length < 0) return error.error("'focal_length' must be non-negative.");
    if (length < 0) return error.error("'grating_length' must be non-negative.");
    if (value <= 0) return error.error("'width' and 'angle' must be positive.");
    if (input_width < 0) return error.error("'input_width' must be non-negative.");
    if (fill_factor.parameter_count != 1) return error.error("Expression 'fill_factor' must have a single parameter.");

    // These make lambda / (1 - s) equal to the period, so boundary q crosses the positive x axis
    // at q * period. With wavelength 1.55, period 0.62 and n_sin 0.5, n_eff is 3, s is 1/6 and
    // lambda is about 0.5167.
    const double n_eff = wavelength / period + n_sin;
    const double s = n_sin / n_eff;
    const double lambda = wavelength / n_eff;
    const double h = value / 2.0;
    const double r0 = focal_length / period;
    const double r1 = (focal_length + length) / period;
    // Checked on the doubles, before rounding, so that the conversion to long below stays in
    // range.
    if (!(r1 < static_cast<double>(max_database_coordinate)) || r1 - r0 >= static_cast<double>(max_generated_structures)) {
        error.error("Number of grating teeth exceeds the limit of " + std::to_string(max_generated_structures) + ".");
        return;
    }
    // A focal length of 12.4 and a length of 6.2 with period 0.62 give q0 = 20 and q1 = 30, both
    // included, hence 11 teeth.
    const long q0 = round_to_long(r0);
    const long q1 = round_to_long(r1);
    // The pointer is fetched once; each evaluate() call refreshes the value it points to.
    const double* result = fill_factor.value_at(-1);

    if (input_width_given && q0 > 0) {
        fill_factor.evaluate(0.0);
        const double f0 = *result;
        // The region ends where the tooth before the first would end, leaving a gap of 1 - |f0|
        // periods for either sign of f0. With q0 = 20, f0 = 0.4 ends it at 19.4 periods and the
        // first tooth starts at 20. The q0 > 0 condition keeps this distance from going negative.
        const Ellipse e = boundary_ellipse(s, (std::max(f0, 0.0) + static_cast<double>(q0) - 1.0) * lambda);
        append_input_region(e, angle_given, h, input_width, error, out);
        if (error.failed()) return;
    }
    if (q0 > q1) return;
    // The expression's argument runs from 0 at the first tooth to 1 at the last; a lone tooth gets
    // 0, and the branch avoids dividing by zero.
    const double step = q0 < q1 ? 1.0 / static_cast<double>(q1 - q0) : 1.0;
    for (long q = q0; q <= q1; q++) {
        fill_factor.evaluate(static_cast<double>(q - q0) * step);
        const double f = *result;
        const double qd = static_cast<double>(q);
        // A positive fill factor extends the tooth outwards from boundary q, a negative one
        // inwards: at q = 20, 0.4 covers 20 to 20.4 periods on the axis and -0.4 covers 19.6 to
        // 20.
        const Ellipse inner = boundary_ellipse(s, (qd + std::min(f, 0.0)) * lambda);
        const Ellipse outer = boundary_ellipse(s, (qd + std::max(f, 0.0)) * lambda);
        append_tooth(inner, outer, angle_given, h, error, out);
        if (error.failed()) {
            // No partial grating is returned. This also discards whatever the list held on entry.
            out.clear();
            return;
        }
    }
}

void make_apodized_focused_grating(const std::vector<double>& gaps, const std::vector<double>& widths,
                                   const std::vector<double>& n_eff, bool angle_given, bool input_width_given,
                                   double n_sin, double focal_length, double value, double input_width,
                                   ErrorHandler& error, StructureList& out) {
    // Surplus entries in the longer lists are ignored.
    const std::size_t count = std::min({gaps.size(), widths.size(), n_eff.size()});
    for (std::size_t i = 0; i < count; i++)
        if (!(n_eff[i] > 0)) return error.error("'n_eff' must be a positive value.");
    if (focal_length < 0) return error.error("'focal_length' must be non-negative.");
    if (value <= 0) return error.error("'width' and 'angle' must be positive.");
    if (input_width < 0) return error.error("'input_width' must be non-negative.");
    bool finite = finite_all({n_sin, focal_length, value, input_width});
    for (std::size_t i = 0; i < count; i++) finite = finite && std::isfinite(gaps[i]) && std::isfinite(widths[i]) && std::isfinite(n_eff[i]);
    if (!finite) return error.error("Grating arguments must be finite.");
    if (count == 0) return;
    const double h = value / 2.0;

    if (input_width_given) {
        const double n0 = n_eff[0];
        // On the axis the region ends at focal_length - gaps[0], since the factor (n0 - n_sin) /
        // n0 cancels the 1 - s of the crossing.
        const Ellipse e = boundary_ellipse(n_sin / n0, (focal_length - gaps[0]) * (n0 - n_sin) / n0);
        append_input_region(e, angle_given, h, input_width, error, out);
        if (error.failed()) return;
    }
    double x = focal_length;
    for (std::size_t i = 0; i < count; i++) {
        // The first gap is skipped because the first tooth starts exactly at the focal length.
        // With focal length 10, widths 0.3 and a second gap of 0.4, the teeth start at 10 and
        // 10.7.
        if (i > 0) x += gaps[i];
        const double e_end = x + widths[i];
        if (e_end > x) {
            const double n = n_eff[i];
            const double s = n_sin / n;
            // Converts the axis position x to the ellipse's d: n = 2.5, n_sin = 0.5 and x = 10
            // give s = 0.2 and d = 8, and 8 / 0.8 is 10 again.
            const Ellipse inner = boundary_ellipse(s, x * (n - n_sin) / n);
            const Ellipse outer = boundary_ellipse(s, e_end * (n - n_sin) / n);
            append_tooth(inner, outer, angle_given, h, error, out);
            if (error.failed()) {
                out.clear();
                return;
            }
        }
        // The position advances even when a width that is not positive made no tooth, so a
        // negative width moves the following teeth back.
        x = e_end;
    }
}

}  // namespace zolt
