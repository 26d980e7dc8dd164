/*
 * Turns a position along a path section into a point, a gradient, a width and an offset, for five
 * shapes: straight segments, elliptical arcs, Euler bends, Bezier curves and parametric
 * expressions. Each shape supplies its bare spine through position_and_gradient; the common
 * evaluate then samples the width and offset profiles, moves the point sideways and, when asked,
 * derives a curvature from two nearby gradients. The snapped variants put that result on the grid,
 * and the join searches work on snapped points to find where two sides cross. Values derived from
 * a shape's parameters are stored beside them, so whatever changes a parameter must also renew
 * what depends on it.
 */
#include "core/paths/path_section.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"

namespace zolt {

namespace {

constexpr double degrees = M_PI / 180.0;

// The tolerance is absolute. From a magnitude of 0.5 upward neighbouring doubles lie further apart
// than 1e-16, so there the test amounts to exact equality. NaN is close to nothing, itself
// included.
bool close(double a, double b) { return std::fabs(a - b) < 1e-16; }

// The result is the larger of the caller's minimum and evals times factor: given 10, with 3
// evaluations for the profiles and a factor of 5, yields 15. If either profile is null the
// profiles count as a single evaluation.
std::uint32_t derived_min_evals(std::uint32_t given, const PathInterpolator* width, const PathInterpolator* offset,
                                std::uint64_t factor) {
    const std::uint64_t evals = width && offset ? profile_evals(*width, *offset) : 1;
    // Saturating: a huge arc asks for more than 32 bits can count.
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    // Both factors are held to 32 bits before they are multiplied, so their product fits in 64
    // bits and the next line can still compare it with the limit.
    std::uint64_t product = factor > limit || evals > limit ? limit : evals * factor;
    if (product > limit) product = limit;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(given, product));
}

// Turns v counter-clockwise by the angle whose cosine is c and sine is s. Passing -s turns it
// back, which the Euler bend uses to enter and leave its mirror frame.
RealVector rotate_by(const RealVector& v, double c, double s) { return {c * v.x - s * v.y, s * v.x + c * v.y}; }
RealVector times(const RealVector& v, double k) { return {v.x * k, v.y * k}; }
RealVector real(const IntVector& p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }
double norm(const RealVector& v) { return euclidean_length(v.x, v.y); }
RealVector rotate_degrees(const RealVector& v, double angle) {
    return transform_double_point(v, {0.0, 0.0}, false, angle, 1.0);
}

void print_int_points(std::ostream& out, const std::vector<IntVector>& points) {
    out << '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i) out << ", ";
        out << '(' << points[i].x << ", " << points[i].y << ')';
    }
    out << ']';
}

// The sweep is signed and in radians: from 90 to 0 degrees it is about -1.57, which stands for a
// clockwise arc.
double arc_sweep(double initial, double final_) { return (final_ - initial) * degrees; }

bool points_equal(const std::vector<IntVector>& a, const std::vector<IntVector>& b) { return a == b; }

// The step of lateral snapping: half the grid for the spine and center, the grid for edges.
long snap_step(double a) {
    const long grid = static_cast<long>(global_config.grid);
    // A grid of 10 gives 5 for the spine and center and 10 for edges. The division is integral, so
    // a grid of 1 gives 0 here, which snap_path_coordinate takes as rounding to whole units.
    return a == 0 ? grid / 2 : grid;
}

// Every snapped evaluation passes through here. On failure it reports the error and leaves out
// untouched, and a selects the grid step through snap_step.
bool snap_point_checked(const RealVector& p, double a, IntVector& out, ErrorHandler& error) {
    const double limit = static_cast<double>(max_database_coordinate);
    // The comparisons are negated so that NaN fails them too. The test has to come before the
    // rounding, because a double outside the range of long has no valid conversion.
    if (!(std::fabs(p.x) < limit) || !(std::fabs(p.y) < limit)) {
        error.error("Path evaluation gave a point that is not finite or lies outside the database range.");
        return false;
    }
    const long step = snap_step(a);
    out = {snap_path_coordinate(p.x, step), snap_path_coordinate(p.y, step)};
    return true;
}

std::string point_text(const IntVector& p) {
    std::ostringstream out;
    // Dividing by 100000 undoes the factor with which parametric sections turn expression values
    // into coordinates, so messages show the larger unit.
    print_point(out, {static_cast<double>(p.x) / 100000.0, static_cast<double>(p.y) / 100000.0});
    return out.str();
}

// The steps along two tangent lines that bring their points to the lines' crossing.
void crossing_steps(const SnappedSectionPoint& p1, const SnappedSectionPoint& p2, double& d1, double& d2) {
    // Solves p1 + d1 * gradient1 = p2 + d2 * gradient2, with both steps in units of the curve
    // parameters rather than lengths. For p1 = (0, 0) with gradient (10, 0) and p2 = (20, 5) with
    // gradient (0, 10), d1 is 2 and d2 is -0.5, and both lines meet at (20, 0).
    const double n1 = norm(p1.gradient), n2 = norm(p2.gradient);
    d1 = d2 = 0;
    // A vanishing gradient has no direction, and below a vanishing cross product means parallel
    // tangents. Both steps then stay 0: a straight join keeps its parameters, and the iterative
    // search gains nothing and ends with its error.
    if (n1 < 1e-16 || n2 < 1e-16) return;
    const RealVector g1 = times(p1.gradient, 1 / n1), g2 = times(p2.gradient, 1 / n2);
    const double w = g1.x * g2.y - g1.y * g2.x;
    if (std::fabs(w) < 1e-16) return;
    const RealVector delta = real(p2.position - p1.position);
    // The division by w gives a distance along the unit tangent; the one by n1 turns that distance
    // into a parameter step.
    d1 = (g2.y * delta.x - g2.x * delta.y) / w / n1;
    d2 = (g1.y * delta.x - g1.x * delta.y) / w / n2;
}

double squared(const IntVector& a, const IntVector& b) {
    const double dx = static_cast<double>(a.x - b.x), dy = static_cast<double>(a.y - b.y);
    return dx * dx + dy * dy;
}

// Newton steps toward the crossing of two sides, damped when a step does not bring the
// points closer. The budget is the sections' max_evals; the search also ends after a fixed
// multiple of it, so that it cannot run on while each step gains a little.
template <class First, class Second>
void join_search(First evaluate1, Second evaluate2, bool straight, std::uint32_t budget, double& t1, double& t2,
                 const char* what, ErrorHandler& error) {
    // t1 and t2 hold the starting guesses on entry and the best parameters found on return. The
    // tolerance is squared because distances are compared as squares.
    const double tolerance = static_cast<double>(global_config.tolerance * global_config.tolerance);
    SnappedSectionPoint p1, p2;
    // A failed evaluation has already reported its own error, so the search just stops and leaves
    // the parameters as they are.
    if (!evaluate1(t1, p1) || !evaluate2(t2, p2)) return;
    double distance = squared(p2.position, p1.position);
    if (distance <= tolerance) return;
    double d1, d2;
    crossing_steps(p1, p2, d1, d2);
    // For straight sides the tangents are the sides themselves, so one step reaches the crossing.
    // It may leave the range of a piece, since evaluation continues along the gradient beyond the
    // ends.
    if (straight) {
        t1 += d1;
        t2 += d2;
        return;
    }
    const double n = static_cast<double>(budget);
    const std::uint64_t hard_limit = 4 * static_cast<std::uint64_t>(budget) + 64;
    // lambda is halved at each try that brings no gain and is not raised again, so after a setback
    // the later Newton steps stay damped as well.
    double lambda = 1;
    for (std::uint64_t i = 0;; ++i) {
        // The search goes on past the budget while a damped step is still longer than 1 / budget.
        // With a budget of 100 it fails from try 100 on once both steps are at most 0.01, and at
        // try 464 whatever their length.
        if ((i >= budget && std::fabs(lambda * d1) <= 1 / n && std::fabs(lambda * d2) <= 1 / n) || i >= hard_limit) {
            error.error(std::string("Unable to find intersection between ") + what + " around " +
                        point_text(p1.position) + " and " + point_text(p2.position) + ".");
            return;
        }
        SnappedSectionPoint q1, q2;
        if (!evaluate1(t1 + lambda * d1, q1) || !evaluate2(t2 + lambda * d2, q2)) return;
        const double next = squared(q2.position, q1.position);
        // The points are taken over even from a rejected try, so that an error message names the
        // places last looked at.
        p1 = q1;
        p2 = q2;
        // t1, t2 and the directions d1 and d2 stay as they were, so the next try starts from the
        // same parameters and goes half as far.
        if (next >= distance) {
            lambda *= 0.5;
            continue;
        }
        t1 += lambda * d1;
        t2 += lambda * d2;
        if (next < tolerance) return;
        distance = next;
        crossing_steps(q1, q2, d1, d2);
    }
}

// Steps 4 and 5 of an evaluation: the lateral point at (a, b) beside P with gradient g.
void lateral(const RealVector& p, const RealVector& g, double w, double w_slope, double o, double e, double a,
             double b, double size, SectionPoint& out) {
    // b weighs the offset and a weighs the width, both along the normal to the left of the
    // gradient; a = b = 0 gives the spine itself. With p = (0, 0), g = (100, 0), w = 5, o = 20, a
    // = b = 1, a constant width and e = 0 the point is (0, 25); e = 0.5 carries it on to (50, 25).
    const double length = norm(g);
    RealVector normal{-g.y, g.x};
    // Without a usable direction the normal stays practically zero, so the point is not moved
    // sideways and no division by zero takes place.
    if (length >= 1e-16) normal = times(normal, 1 / length);
    // The width slope is taken over the profile's own 0 to 1 range; dividing by size converts it
    // to a slope per unit of the section parameter. It tilts the edge's gradient wherever the
    // width changes.
    out.gradient = g + times(normal, a * w_slope / size);
    out.position = p + times(normal, b * o) + times(normal, a * w) + times(out.gradient, e);
    out.width = w;
    out.offset = o;
    out.curvature = 0;
}

// Computes cross(g, g') / |g|^3, with g' taken as the difference of two gradients over du. The
// sign is positive for a left turn. A circle of radius 100 with g = (100, 0) and g' = (0, 100)
// gives 10000 / 1000000 = 0.01, one over the radius.
double curvature_of(const RealVector& g, const RealVector& g1, const RealVector& g2, double du) {
    const double length = norm(g);
    if (length <= 1e-16) return 0;
    return (g.x * (g2.y - g1.y) - g.y * (g2.x - g1.x)) / du / (length * length * length);
}

}  // namespace

long snap_path_coordinate(double value, long step) {
    const long rounded = round_to_long(value);
    // A step of 0 or 1 needs no more than the rounding, and this return keeps a zero step away
    // from snap_coordinate.
    if (step <= 1) return rounded;
    return snap_coordinate(rounded, step);
}

// Drops vertices equal to the one kept just before them, compacting the list in place: A, A, B, B,
// A becomes A, B, A. A repeated vertex would make a piece of zero length, whose gradient gives no
// normal to move sideways along.
void clean_vertices(std::vector<IntVector>& points) {
    if (points.size() < 2) return;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i] != points[kept - 1]) points[kept++] = points[i];
    }
    // A spine is not a ring: a last point equal to the first closes a loop and stays.
    points.resize(kept);
}

// Measures to the endless line through b and c, not to the stretch between them, and leaves the
// result squared to spare a root. b and c must differ, since their squared distance is the
// divisor. For p = (3, 4), b = (0, 0) and c = (10, 0) the cross product is -40, giving 1600 / 100
// = 16.
double squared_distance_to_line(const IntVector& p, const IntVector& b, const IntVector& c) {
    const double px = static_cast<double>(p.x - b.x), py = static_cast<double>(p.y - b.y);
    const double cx = static_cast<double>(c.x - b.x), cy = static_cast<double>(c.y - b.y);
    const double cross = px * cy - py * cx;
    return cross * cross / (cx * cx + cy * cy);
}

RealVector scaled_to_length(const RealVector& v, double length) {
    const double n = norm(v);
    // A vector with no direction cannot be stretched, so it comes back unchanged and its length is
    // then not the one asked for.
    if (n < 1e-16) return v;
    return times(v, length / n);
}

// ---------------------------------------------------------------------------------------------
// Common section operations

PathSection::PathSection(std::int32_t kind_, double size_, std::uint32_t min_evals_, std::uint32_t max_evals_,
                         std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                         std::uint64_t factor)
    : kind(kind_),
      size(size_),
      min_evals(derived_min_evals(min_evals_, width_.get(), offset_.get(), factor)),
      max_evals(max_evals_),
      width(std::move(width_)),
      offset(std::move(offset_)) {
    // A missing profile becomes a constant 0, so the other methods can use both pointers without a
    // check. The minimum evaluation count was computed from the arguments before they were moved
    // into the members, which relies on min_evals being initialized ahead of width and offset.
    if (!width) width = make_constant_interpolator(0);
    if (!offset) offset = make_constant_interpolator(0);
}

// Accepts u outside 0 to size: the curve is evaluated at the nearest end, and the excess e runs on
// in a straight line along the gradient found there. With size 1, u = 1.2 gives the end point plus
// 0.2 times its gradient.
bool PathSection::evaluate(double u, double a, double b, bool want_curvature, SectionPoint& out,
                           ErrorHandler& error) const {
    const double uc = std::clamp(u, 0.0, size);
    // NaN is passed on instead of being clamped, so a bad parameter is not mistaken for a place on
    // the section; only the excess is set to 0.
    const double e = std::isnan(u) ? 0.0 : u - uc;
    RealVector p, g;
    if (!position_and_gradient(std::isnan(u) ? u : uc, p, g, error)) return false;
    double w = 0, w_slope = 0, o = 0, o_slope = 0;
    // The profiles span the whole section from 0 to 1, whatever its size.
    const double v = (std::isnan(u) ? u : uc) / size;
    if (!width->value_and_derivative(v, w, w_slope, error) || !offset->value_and_derivative(v, o, o_slope, error))
        return false;
    lateral(p, g, w, w_slope, o, e, a, b, size, out);
    if (want_curvature) {
        const double delta = 1e-6 * size;
        // The samples are held inside the section, so at an end the difference becomes one-sided:
        // at u = 0 with size 1 it runs from 0 to 0.000001. The true distance u2 - u1 is therefore
        // the divisor, not twice delta.
        const double u1 = std::max(uc - delta, 0.0), u2 = std::min(uc + delta, size);
        SectionPoint s1, s2;
        // These inner calls ask for no curvature, which ends the recursion after one level.
        if (!evaluate(u1, a, b, false, s1, error) || !evaluate(u2, a, b, false, s2, error)) return false;
        out.curvature = curvature_of(out.gradient, s1.gradient, s2.gradient, u2 - u1);
    }
    return true;
}

// Only the position is snapped; gradient, width, offset and curvature keep full precision. When
// this returns false, out has not been written to.
bool PathSection::evaluate_snapped(double u, double a, double b, bool want_curvature, SnappedSectionPoint& out,
                                   ErrorHandler& error) const {
    SectionPoint point;
    if (!evaluate(u, a, b, want_curvature, point, error)) return false;
    if (!snap_point_checked(point.position, a, out.position, error)) return false;
    out.gradient = point.gradient;
    out.width = point.width;
    out.offset = point.offset;
    out.curvature = point.curvature;
    return true;
}

// Writes the fields shared by all shapes together with the closing parenthesis, so a shape's repr
// must open one and append this last.
std::string PathSection::repr_tail() const {
    std::ostringstream out;
    out << ", size=" << size << ", min_evals=" << min_evals << ", max_evals=" << max_evals
        << ", width=" << width->repr() << ", offset=" << offset->repr() << ")";
    return out.str();
}

bool PathSection::operator==(const PathSection& other) const {
    // Identity comes first, so a section equals itself even when it holds NaN or a kind that the
    // switch does not list.
    if (this == &other) return true;
    // The kinds must agree before the switch, because the casts below rely on both objects being
    // of the same class. The profiles are compared by content, and the evaluation limits play no
    // part in equality.
    if (kind != other.kind || !(size == other.size) || *width != *other.width || *offset != *other.offset) return false;
    switch (kind) {
        case SegmentSectionKind: {
            auto& x = static_cast<const SegmentPathSection&>(*this);
            auto& y = static_cast<const SegmentPathSection&>(other);
            return points_equal(x.vertices, y.vertices) && x.round_joins == y.round_joins &&
                   close(x.bevel_join_limit, y.bevel_join_limit);
        }
        case ArcSectionKind: {
            auto& x = static_cast<const ArcPathSection&>(*this);
            auto& y = static_cast<const ArcPathSection&>(other);
            return close(x.radius.x, y.radius.x) && close(x.radius.y, y.radius.y) && close(x.center.x, y.center.x) &&
                   close(x.center.y, y.center.y) && close(x.endpoint_delta.x, y.endpoint_delta.x) &&
                   close(x.endpoint_delta.y, y.endpoint_delta.y) && close(x.initial_angle, y.initial_angle) &&
                   close(x.final_angle, y.final_angle) && angle_is_multiple(x.rotation, y.rotation, 360);
        }
        case EulerSectionKind: {
            auto& x = static_cast<const EulerPathSection&>(*this);
            auto& y = static_cast<const EulerPathSection&>(other);
            return close(x.endpoint_delta.x, y.endpoint_delta.x) && close(x.endpoint_delta.y, y.endpoint_delta.y) &&
                   close(x.origin.x, y.origin.x) && close(x.origin.y, y.origin.y) && x.radius_eff == y.radius_eff &&
                   close(x.initial_angle, y.initial_angle) && close(x.final_angle, y.final_angle) &&
                   close(x.euler_fraction, y.euler_fraction);
        }
        case BezierSectionKind: {
            auto& x = static_cast<const BezierPathSection&>(*this);
            auto& y = static_cast<const BezierPathSection&>(other);
            return points_equal(x.controls, y.controls) && points_equal(x.derivative_controls, y.derivative_controls);
        }
        case ParametricSectionKind: {
            auto& x = static_cast<const ParametricPathSection&>(*this);
            auto& y = static_cast<const ParametricPathSection&>(other);
            return x.x_reflection == y.x_reflection && x.expression == y.expression && close(x.origin.x, y.origin.x) &&
                   close(x.origin.y, y.origin.y) && close(x.scaling, y.scaling) &&
                   angle_is_multiple(x.rotation, y.rotation, 360);
        }
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Segment

SegmentPathSection::SegmentPathSection(std::vector<IntVector> vertices_, double bevel_join_limit_, bool round_joins_,
                                       std::uint32_t min_evals_, std::uint32_t max_evals_,
                                       std::shared_ptr<PathInterpolator> width_,
                                       std::shared_ptr<PathInterpolator> offset_)
    : PathSection(SegmentSectionKind, vertices_.empty() ? 0.0 : static_cast<double>(vertices_.size() - 1), min_evals_,
                  max_evals_, std::move(width_), std::move(offset_), vertices_.size()),
      vertices(std::move(vertices_)),
      bevel_join_limit(bevel_join_limit_),
      round_joins(round_joins_) {}

// The copy gets its own profiles, so changing one section's width does not reach the other.
// Passing the stored min_evals keeps a raised minimum, as the constructor takes the larger of it
// and the derived one.
std::shared_ptr<PathSection> SegmentPathSection::clone() const {
    return std::make_shared<SegmentPathSection>(vertices, bevel_join_limit, round_joins, min_evals, max_evals,
                                                width->clone(), offset->clone());
}

// Only the vertices change. Here, as in the other shapes' transforms, the width and offset
// profiles are left alone even under magnification.
void SegmentPathSection::transform(const IntVector& translation, bool x_reflection, double rotation,
                                   double magnification, ErrorHandler&) {
    transform_points_in_place(vertices, translation, x_reflection, rotation, magnification);
}

void SegmentPathSection::locate(double u, std::size_t& piece, double& t) const {
    const std::size_t last = vertices.size() >= 2 ? vertices.size() - 2 : 0;
    // Written as a negation so that NaN lands here with the negative values and is not converted
    // to an index below.
    if (!(u >= 0)) {
        piece = 0;
        t = u;
    } else if (u >= size) {
        piece = last;
        t = u - static_cast<double>(last);
    } else {
        piece = std::min(static_cast<std::size_t>(u), last);
        t = u - static_cast<double>(piece);
    }
}

bool SegmentPathSection::position_and_gradient(double u, RealVector& position, RealVector& gradient,
                                               ErrorHandler& error) const {
    // locate reports piece 0 even when there is no piece, so the vertex count must be checked
    // before indexing.
    if (vertices.size() < 2) {
        error.error("Segment path section without two vertices.");
        return false;
    }
    std::size_t piece;
    double t;
    locate(u, piece, t);
    const RealVector p0 = real(vertices[piece]), p1 = real(vertices[piece + 1]);
    gradient = p1 - p0;
    position = p0 + times(gradient, t);
    return true;
}

// Evaluates on a fixed piece instead of letting u choose one, so that a side can be followed
// beyond its vertex, for t below 0 or above 1, while a join is being sought.
bool SegmentPathSection::evaluate_piece(std::size_t piece, double t, double a, double b, bool want_curvature,
                                        SectionPoint& out, ErrorHandler& error) const {
    if (vertices.size() < 2 || piece + 1 >= vertices.size()) {
        error.error("Segment path section without two vertices.");
        return false;
    }
    const double tc = std::clamp(t, 0.0, 1.0);
    const double e = std::isnan(t) ? 0.0 : t - tc;
    double w = 0, w_slope = 0, o = 0, o_slope = 0;
    // The profiles still run over the whole section: piece 1 at t = 0.5 of three pieces samples
    // them at 1.5 / 3 = 0.5. During an extension they keep their value at the vertex.
    const double v = (static_cast<double>(piece) + (std::isnan(t) ? t : tc)) / size;
    if (!width->value_and_derivative(v, w, w_slope, error) || !offset->value_and_derivative(v, o, o_slope, error))
        return false;
    const RealVector p0 = real(vertices[piece]), p1 = real(vertices[piece + 1]);
    const RealVector g = p1 - p0;
    // The weighted sum yields the vertices exactly at t = 0 and t = 1, so neighbouring pieces
    // share the same spine point at their joint.
    const RealVector p = times(p1, tc) + times(p0, 1 - tc);
    lateral(p, g, w, w_slope, o, e, a, b, size, out);
    if (want_curvature) {
        double mean;
        // A straight piece whose relevant profiles are constant has no curvature, and lateral has
        // already stored 0. A profile with weight 0 has no influence, so it need not be constant;
        // mean only receives a value that is not used.
        const bool width_fixed = a == 0 || width->constant_value(mean);
        const bool offset_fixed = b == 0 || offset->constant_value(mean);
        if (width_fixed && offset_fixed) return true;
        const double delta = 1e-6 * size;
        // Clamping to 0 and 1 keeps both samples on this piece. Across a vertex the difference
        // would pick up the corner itself.
        const double t1 = std::max(tc - delta, 0.0), t2 = std::min(tc + delta, 1.0);
        SectionPoint s1, s2;
        if (!evaluate_piece(piece, t1, a, b, false, s1, error) || !evaluate_piece(piece, t2, a, b, false, s2, error))
            return false;
        out.curvature = curvature_of(out.gradient, s1.gradient, s2.gradient, t2 - t1);
    }
    return true;
}

bool SegmentPathSection::evaluate_piece_snapped(std::size_t piece, double t, double a, double b, bool want_curvature,
                                                SnappedSectionPoint& out, ErrorHandler& error) const {
    SectionPoint point;
    if (!evaluate_piece(piece, t, a, b, want_curvature, point, error)) return false;
    if (!snap_point_checked(point.position, a, out.position, error)) return false;
    out.gradient = point.gradient;
    out.width = point.width;
    out.offset = point.offset;
    out.curvature = point.curvature;
    return true;
}

bool SegmentPathSection::evaluate(double u, double a, double b, bool want_curvature, SectionPoint& out,
                                  ErrorHandler& error) const {
    std::size_t piece;
    double t;
    // Splitting u first means an inner vertex uses the direction of the later piece, and positions
    // beyond the ends extend the first or last piece.
    locate(u, piece, t);
    return evaluate_piece(piece, t, a, b, want_curvature, out, error);
}

bool SegmentPathSection::evaluate_snapped(double u, double a, double b, bool want_curvature,
                                          SnappedSectionPoint& out, ErrorHandler& error) const {
    std::size_t piece;
    double t;
    locate(u, piece, t);
    return evaluate_piece_snapped(piece, t, a, b, want_curvature, out, error);
}

// Joins a piece to the one before it, so piece must be at least 1: the index is unsigned and 0 - 1
// would wrap around. t_in is a parameter on the earlier piece and t_out on this one.
void SegmentPathSection::join_intersection(std::size_t piece, double a, double b, double& t_in, double& t_out,
                                           ErrorHandler& error) const {
    join_intersection(piece - 1, piece, a, b, t_in, t_out, error);
}

// The two pieces need not be neighbours. Both parameters are local to their pieces and may end up
// outside 0 to 1 when the sides meet beyond their vertices.
void SegmentPathSection::join_intersection(std::size_t earlier, std::size_t later, double a, double b, double& t_in,
                                           double& t_out, ErrorHandler& error) const {
    auto first = [&](double t, SnappedSectionPoint& p) {
        return evaluate_piece_snapped(earlier, t, a, b, false, p, error);
    };
    auto second = [&](double t, SnappedSectionPoint& p) { return evaluate_piece_snapped(later, t, a, b, false, p, error); };
    // A side is straight if each profile that acts on it is constant; a weight of 0 takes a
    // profile out of the question. The search then needs a single step.
    const bool straight = (a == 0 || width->kind == ConstantInterpolatorKind) &&
                          (b == 0 || offset->kind == ConstantInterpolatorKind);
    join_search(first, second, straight, max_evals, t_in, t_out, "segments", error);
}

std::string SegmentPathSection::repr() const {
    std::ostringstream out;
    out << "SegmentPathSection(";
    print_int_points(out, vertices);
    out << ", " << bevel_join_limit << ", " << (round_joins ? 1 : 0);
    return out.str() + repr_tail();
}

// Each parameter is in its own section's range, 0 to size. The sides may be curved, so this
// iterates in all cases, with the larger of the two evaluation budgets.
void section_join_intersection(const PathSection& first, const PathSection& second, double a, double b, double& t1,
                               double& t2, ErrorHandler& error) {
    auto one = [&](double t, SnappedSectionPoint& p) { return first.evaluate_snapped(t, a, b, false, p, error); };
    auto two = [&](double t, SnappedSectionPoint& p) { return second.evaluate_snapped(t, a, b, false, p, error); };
    join_search(one, two, false, std::max(first.max_evals, second.max_evals), t1, t2, "path sections", error);
}

// ---------------------------------------------------------------------------------------------
// Arc

ArcPathSection::ArcPathSection(const RealVector& endpoint_delta_, const RealVector& radius_, const RealVector& center_,
                               double initial_angle_, double final_angle_, double rotation_, std::uint32_t min_evals_,
                               std::uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                               std::shared_ptr<PathInterpolator> offset_)
    : PathSection(ArcSectionKind, 1.0, min_evals_, max_evals_, std::move(width_), std::move(offset_),
                  arc_num_points(arc_sweep(initial_angle_, final_angle_), std::max(radius_.x, radius_.y))),
      endpoint_delta(endpoint_delta_),
      radius(radius_),
      center(center_),
      initial_angle(initial_angle_),
      final_angle(final_angle_),
      rotation(rotation_) {
    derive();
}

// Must run after each change to the angles, the rotation or the ratio of the radii, since
// evaluation reads only these stored results. Subtracting the rotation brings the angles into the
// ellipse's own frame: an initial angle of 90 with a rotation of 30 starts at 60 degrees.
void ArcPathSection::derive() {
    start_parameter = (initial_angle - rotation) * degrees;
    end_parameter = (final_angle - rotation) * degrees;
    // On a circle the angle is already the parameter of (r cos t, r sin t). With unequal radii the
    // two differ, hence the conversion.
    if (radius.x != radius.y) {
        start_parameter = ellipse_angle(start_parameter, radius.x, radius.y);
        end_parameter = ellipse_angle(end_parameter, radius.x, radius.y);
    }
    rotation_cos = std::cos(rotation * degrees);
    rotation_sin = std::sin(rotation * degrees);
}

// Builds an arc that begins at a given point. It is first made around (0, 0), so that the
// constructor works out the start parameter, and is then moved into place; moving the center
// leaves the derived values valid.
std::shared_ptr<ArcPathSection> ArcPathSection::from_start(const IntVector& start, long rx, long ry,
                                                           double initial_angle, double final_angle, double rotation,
                                                           std::uint32_t min_evals, std::uint32_t max_evals,
                                                           std::shared_ptr<PathInterpolator> width,
                                                           std::shared_ptr<PathInterpolator> offset,
                                                           const IntVector* forced_end) {
    const RealVector r{static_cast<double>(rx), static_cast<double>(ry)};
    auto arc = std::make_shared<ArcPathSection>(RealVector{0, 0}, r, RealVector{0, 0}, initial_angle, final_angle,
                                                rotation, min_evals, max_evals, std::move(width), std::move(offset));
    const double t0 = arc->start_parameter;
    // Subtracting the start point's position relative to the center makes u = 0 land on start. For
    // start (0, 0), radii of 10 and angles beginning at 0 the center becomes (-10, 0).
    arc->center = real(start) -
                  rotate_by({r.x * std::cos(t0), r.y * std::sin(t0)}, arc->rotation_cos, arc->rotation_sin);
    if (forced_end) {
        const double t1 = arc->end_parameter;
        const RealVector ideal =
            arc->center + rotate_by({r.x * std::cos(t1), r.y * std::sin(t1)}, arc->rotation_cos, arc->rotation_sin);
        // What the ideal arc misses at its end is kept as endpoint_delta, which evaluation spreads
        // linearly along u, so that u = 1 meets the forced point while u = 0 stays put.
        arc->endpoint_delta = real(*forced_end) - ideal;
    }
    return arc;
}

std::shared_ptr<PathSection> ArcPathSection::clone() const {
    return std::make_shared<ArcPathSection>(endpoint_delta, radius, center, initial_angle, final_angle, rotation,
                                            min_evals, max_evals, width->clone(), offset->clone());
}

bool ArcPathSection::position_and_gradient(double u, RealVector& position, RealVector& gradient,
                                           ErrorHandler&) const {
    // phi runs linearly between the derived parameters and may run downward. The factor
    // end_parameter - start_parameter in the gradient comes from the chain rule and reverses it
    // for clockwise arcs. The gradient is that of the ideal arc, without the endpoint_delta term.
    const double phi = (1 - u) * start_parameter + u * end_parameter;
    const double c = std::cos(phi), s = std::sin(phi);
    position = center + rotate_by({radius.x * c, radius.y * s}, rotation_cos, rotation_sin) + times(endpoint_delta, u);
    gradient = times(rotate_by({-radius.x * s, radius.y * c}, rotation_cos, rotation_sin), end_parameter - start_parameter);
    return true;
}

// Applies reflection, magnification, rotation and translation in that order. The end point is
// carried through the same steps separately, so that the transformed arc still ends where the old
// end was mapped to.
void ArcPathSection::transform(const IntVector& translation, bool x_reflection, double r, double m,
                               ErrorHandler& error) {
    RealVector end, g;
    // The end has to be read before any member changes, because it depends on the center, the
    // radii and the derived values.
    position_and_gradient(1.0, end, g, error);
    if (x_reflection) {
        center.y = -center.y;
        // Mirroring in the x axis negates the angles: an arc from 0 to 90 becomes one from 0 to
        // -90 and so turns the other way.
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        rotation = -rotation;
        end.y = -end.y;
    }
    if (m != 1) {
        radius = times(radius, m);
        center = times(center, m);
        end = times(end, m);
        const std::uint64_t n = arc_num_points(arc_sweep(initial_angle, final_angle), std::max(radius.x, radius.y));
        // The minimum is only raised. An arc that is shrunk keeps its finer count, and a count
        // beyond 32 bits is cut to the largest value.
        if (n > min_evals) min_evals = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu));
    }
    if (r != 0) {
        initial_angle += r;
        final_angle += r;
        rotation += r;
        center = rotate_degrees(center, r);
        end = rotate_degrees(end, r);
    }
    if (translation.x != 0 || translation.y != 0) {
        center = center + real(translation);
        end = end + real(translation);
    }
    // The ideal end below uses end_parameter and the stored rotation, so they must be renewed
    // first.
    derive();
    const RealVector ideal = center + rotate_by({radius.x * std::cos(end_parameter), radius.y * std::sin(end_parameter)},
                                                rotation_cos, rotation_sin);
    endpoint_delta = end - ideal;
}

std::string ArcPathSection::repr() const {
    std::ostringstream out;
    out << "ArcPathSection(";
    print_point(out, endpoint_delta) << ", ";
    print_point(out, radius) << ", ";
    print_point(out, center) << ", " << initial_angle << ", " << final_angle << ", " << rotation;
    return out.str() + repr_tail();
}

// ---------------------------------------------------------------------------------------------
// Euler bend

void fresnel_integrals(double x, double& c, double& s, double& sine, double& cosine) {
    // Twelve coefficients for each polynomial, lowest power first. p and q serve small arguments
    // as polynomials in x^4, while f and g serve larger ones as polynomials in 1 / x^2.
    static const double p[12] = {1.0,           -0.24674011,     0.02818550088,   -0.001604883136,
                                 5.407413381e-5, -1.200097256e-6, 1.884349912e-8,  -2.202276925e-10,
                                 1.989685792e-12, -1.430918973e-14, 8.384729705e-17, -4.079981449e-19};
    static const double q[12] = {0.5235987756,    -0.09228058536,  0.007244784204,  -0.0003121169424,
                                 8.444272884e-6,  -1.56471445e-7,  2.108212193e-9,  -2.157430681e-11,
                                 1.733410209e-13, -1.122324479e-15, 5.980053239e-18, -2.667871363e-20};
    static const double f[12] = {0.318309844,  9.34626e-8,   -0.09676631,  0.000606222,
                                 0.325539361,  0.325206461,  -7.450551455, 32.20380908,
                                 -78.8035274,  118.5343352,  -102.4339798, 39.06207702};
    static const double g[12] = {0,            0.101321519,  -4.07292e-5,  -0.152068115,
                                 -0.046292605, 1.622793598,  -5.199186089, 7.477942354,
                                 -0.695291507, -15.10996796, 22.28401942,  -10.89968491};
    auto horner = [](const double* k, double t) {
        double v = k[11];
        for (int i = 10; i >= 0; --i) v = v * t + k[i];
        return v;
    };
    // The integrals are those of cos and sin of pi x^2 / 2. That sine and cosine are also handed
    // back, as they form the unit tangent of the spiral at x, which saves the caller from
    // computing them again.
    const double angle = M_PI * x * x / 2;
    sine = std::sin(angle);
    cosine = std::cos(angle);
    // Zero falls into this branch, so the reciprocal in the other one is not taken of 0.
    if (std::fabs(x) <= 1.6) {
        const double t = x * x * x * x;
        c = x * horner(p, t);
        s = x * x * x * horner(q, t);
    } else {
        const double inv = 1 / x, d = inv * inv;
        const double ff = inv * horner(f, d), gg = inv * horner(g, d);
        // Both integrals are odd and tend to 0.5 or -0.5, with corrections that shrink as x grows.
        const double half = x > 0 ? 0.5 : -0.5;
        c = half + ff * sine - gg * cosine;
        s = half - ff * cosine - gg * sine;
    }
}

EulerPathSection::EulerPathSection(const RealVector& endpoint_delta_, const RealVector& origin_, long radius_eff_,
                                   double initial_angle_, double final_angle_, double euler_fraction_,
                                   std::uint32_t min_evals_, std::uint32_t max_evals_,
                                   std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                                   ErrorHandler& error)
    : PathSection(EulerSectionKind, 1.0, min_evals_, max_evals_, std::move(width_), std::move(offset_), 5),
      endpoint_delta(endpoint_delta_),
      origin(origin_),
      radius_eff(radius_eff_),
      initial_angle(initial_angle_),
      final_angle(final_angle_),
      euler_fraction(euler_fraction_) {
    setup(error);
}

// Prepares half of the bend in a local frame that starts at (0, 0), heads along +x and turns left:
// a spiral, then a circular arc up to the midpoint. For a 90 degree bend with a fraction of 0.5,
// theta is pi/4, the spiral turns pi/8 over a length of 0.5, the circle's radius is 2/pi and
// total_length is 2 * (0.25 + 0.5) = 1.5.
void EulerPathSection::setup(ErrorHandler& error) {
    // Runs at most twice: a refused fraction is retried once as a circular arc.
    for (int attempt = 0; attempt < 2; ++attempt) {
        double p = euler_fraction;
        // The negated test also turns NaN into 0. The limited fraction is stored back, so a copy
        // starts from the value really used.
        if (!(p >= 0)) p = 0;
        if (p > 1) p = 1;
        euler_fraction = p;
        clockwise = initial_angle > final_angle;
        // The start heading is perpendicular to the radius at the initial angle: a left turn from
        // 0 heads toward 90 degrees, a right turn from 90 heads toward 0.
        const double direction = (clockwise ? initial_angle - 90 : initial_angle + 90) * degrees;
        start_direction_sin = std::sin(direction);
        start_direction_cos = std::cos(direction);
        const double half = std::fabs(final_angle - initial_angle) * 0.5;
        const double theta = half * degrees;
        // The axis is perpendicular to the tangent at the midpoint, which has turned by half the
        // bend.
        mirror_axis_angle = half - 90;
        spiral_angle = theta * p;
        // This radius equals the spiral's own radius of curvature at its end, so the curvature
        // does not jump where the circle takes over. Without a spiral the local frame is already
        // in real units, which is why scale is 1 further down.
        const double a = p > 0 ? 1 / std::sqrt(2 * M_PI * theta * p) : static_cast<double>(radius_eff);
        circle_radius = a;
        spiral_length = p > 0 ? std::sqrt((2 / M_PI) * theta * p) : 0;
        total_length = 2 * ((1 - p) * a * theta + spiral_length);
        double c, s, sine, cosine;
        fresnel_integrals(spiral_length, c, s, sine, cosine);
        // This is the point where the circle would have left the x direction had it begun at angle
        // 0. Adding a * (sin phi, 1 - cos phi) for phi = theta * p leads back to the end of the
        // spiral.
        circle_start = {c - a * std::sin(theta * p), s - a * (1 - std::cos(theta * p))};
        bend_midpoint = circle_start + times({std::sin(theta), 1 - std::cos(theta)}, a);
        // l is the height at which the mirror axis crosses the normal at the start. Both ends of
        // the bend lie at that distance from the crossing, so scaling by radius_eff / l gives it
        // the end points of a plain arc of radius_eff. For a pure circle l is just a.
        const double l = bend_midpoint.y + bend_midpoint.x / std::tan(theta);
        if (l <= 0 && p > 0 && attempt == 0) {
            error.error(
                "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
            euler_fraction = 0;
            continue;
        }
        scale = p > 0 ? static_cast<double>(radius_eff) / l : 1;
        return;
    }
}

bool EulerPathSection::position_and_gradient(double u, RealVector& position, RealVector& gradient,
                                             ErrorHandler&) const {
    // The length is measured from the nearer end, so u = 0.75 uses the same point as u = 0.25,
    // which is mirrored further down.
    const double s = u <= 0.5 ? u * total_length : (1 - u) * total_length;
    RealVector point, tangent;
    if (s <= spiral_length) {
        double c, sn, sine, cosine;
        fresnel_integrals(s, c, sn, sine, cosine);
        point = {c, sn};
        tangent = {cosine, sine};
    } else {
        // phi grows from the angle reached by the spiral to half the bend at the midpoint. For the
        // 90 degree bend with fraction 0.5, s = 0.75 gives 0.25 / (2/pi) + pi/8 = pi/4.
        const double phi = (s - spiral_length) / circle_radius + spiral_angle;
        point = circle_start + times({std::sin(phi), 1 - std::cos(phi)}, circle_radius);
        tangent = {std::cos(phi), std::sin(phi)};
    }
    // Second half: turn the mirror axis onto x, flip y and turn back, all around the midpoint. The
    // tangent is negated as well, because the mirrored half is run through from its end toward the
    // middle.
    if (u > 0.5) {
        const double c = std::cos(mirror_axis_angle * degrees), sn = std::sin(mirror_axis_angle * degrees);
        RealVector d = rotate_by(point - bend_midpoint, c, -sn);
        d.y = -d.y;
        point = rotate_by(d, c, sn) + bend_midpoint;
        RealVector t = rotate_by(tangent, c, -sn);
        t.y = -t.y;
        tangent = -rotate_by(t, c, sn);
    }
    // The local bend turns left by construction, so a right turn is its flip in y. This must come
    // before the turn into the start direction.
    if (clockwise) {
        point.y = -point.y;
        tangent.y = -tangent.y;
    }
    position = origin + rotate_by(times(point, scale), start_direction_cos, start_direction_sin) +
               times(endpoint_delta, u);
    // The tangent has unit length and u covers the full length evenly, so the gradient's length is
    // the same all along the bend.
    gradient = times(rotate_by(tangent, start_direction_cos, start_direction_sin), total_length * scale);
    return true;
}

std::shared_ptr<PathSection> EulerPathSection::clone() const {
    // The constructor runs setup again. A fraction it once refused has been stored as 0, so the
    // copy does not meet that refusal anew and the handler here can be discarded.
    ErrorHandler dropped;
    return std::make_shared<EulerPathSection>(endpoint_delta, origin, radius_eff, initial_angle, final_angle,
                                              euler_fraction, min_evals, max_evals, width->clone(), offset->clone(),
                                              dropped);
}

// Adjusts the derived values directly instead of calling setup again. As with the arc, the end
// point is read first and carried through each step to give the new endpoint_delta.
void EulerPathSection::transform(const IntVector& translation, bool x_reflection, double r, double m,
                                 ErrorHandler& error) {
    RealVector end, g;
    position_and_gradient(1.0, end, g, error);
    if (x_reflection) {
        clockwise = !clockwise;
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        origin.y = -origin.y;
        start_direction_sin = -start_direction_sin;
        end.y = -end.y;
    }
    if (m != 1) {
        end = times(end, m);
        origin = times(origin, m);
        scale *= m;
        const double scaled = static_cast<double>(radius_eff) * m;
        const double limit = static_cast<double>(max_database_coordinate);
        // A value beyond the database range is held at its limit, because converting a double that
        // does not fit into a long is undefined.
        radius_eff = std::fabs(scaled) < limit ? static_cast<long>(scaled) : (scaled > 0 ? max_database_coordinate
                                                                                        : -max_database_coordinate);
    }
    if (r != 0) {
        initial_angle += r;
        final_angle += r;
        origin = rotate_degrees(origin, r);
        end = rotate_degrees(end, r);
        const double direction = std::atan2(start_direction_sin, start_direction_cos) + r * degrees;
        start_direction_sin = std::sin(direction);
        start_direction_cos = std::cos(direction);
    }
    if (translation.x != 0 || translation.y != 0) {
        origin = origin + real(translation);
        end = end + real(translation);
    }
    // The old correction must be cleared before evaluating, so that now is the ideal end and the
    // difference is the whole new correction.
    endpoint_delta = {0, 0};
    RealVector now;
    position_and_gradient(1.0, now, g, error);
    endpoint_delta = end - now;
}

std::string EulerPathSection::repr() const {
    std::ostringstream out;
    out << "EulerPathSection(";
    print_point(out, endpoint_delta) << ", ";
    print_point(out, origin) << ", ";
    print_point(out, circle_start) << ", ";
    print_point(out, bend_midpoint) << ", " << scale << ", " << circle_radius << ", (" << total_length << ", "
                                    << spiral_length << "), " << spiral_angle / degrees << ", "
                                    << std::atan2(start_direction_sin, start_direction_cos) / degrees << ", "
                                    << mirror_axis_angle << ", " << (clockwise ? 1 : 0);
    return out.str() + repr_tail();
}

// ---------------------------------------------------------------------------------------------
// Bezier

BezierPathSection::BezierPathSection(std::vector<IntVector> controls_, std::uint32_t min_evals_,
                                     std::uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                                     std::shared_ptr<PathInterpolator> offset_)
    : PathSection(BezierSectionKind, 1.0, min_evals_, max_evals_, std::move(width_), std::move(offset_),
                  controls_.size()),
      controls(std::move(controls_)) {
    derive();
}

// Builds the control points of the derivative, (n - 1) times the difference of neighbours: (0, 0),
// (10, 0), (10, 20) gives (20, 0), (0, 40). It has to run after each change to controls, since
// evaluation indexes both lists together.
void BezierPathSection::derive() {
    derivative_controls.clear();
    const std::size_t n = controls.size();
    if (n < 2) return;
    derivative_controls.reserve(n - 1);
    // Stored control points can be anything a file holds: the differences are formed in 128 bits
    // and saturate instead of overflowing (such a curve is refused later by the coordinate checks).
    const __int128 k = static_cast<__int128>(n - 1);
    const auto scaled = [k](long a, long b) {
        const __int128 v = k * (static_cast<__int128>(a) - static_cast<__int128>(b));
        if (v > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
        if (v < std::numeric_limits<long>::min()) return std::numeric_limits<long>::min();
        return static_cast<long>(v);
    };
    for (std::size_t i = 0; i + 1 < n; ++i)
        derivative_controls.emplace_back(scaled(controls[i + 1].x, controls[i].x),
                                         scaled(controls[i + 1].y, controls[i].y));
}

std::shared_ptr<PathSection> BezierPathSection::clone() const {
    return std::make_shared<BezierPathSection>(controls, min_evals, max_evals, width->clone(), offset->clone());
}

void BezierPathSection::transform(const IntVector& translation, bool x_reflection, double rotation,
                                  double magnification, ErrorHandler&) {
    transform_points_in_place(controls, translation, x_reflection, rotation, magnification);
    derive();
}

namespace {

// Repeatedly blends neighbouring points until one is left. The blending is done in place and
// relies on i going upward, so that scratch[i + 1] still holds the previous level when it is read.
// An empty list gives (0, 0).
RealVector de_casteljau(const std::vector<IntVector>& points, double t) {
    std::vector<RealVector> scratch;
    scratch.reserve(points.size());
    for (const auto& p : points) scratch.push_back(real(p));
    for (std::size_t level = scratch.size(); level > 1; --level)
        for (std::size_t i = 0; i + 1 < level; ++i) scratch[i] = times(scratch[i], 1 - t) + times(scratch[i + 1], t);
    return scratch.empty() ? RealVector{0, 0} : scratch[0];
}

}  // namespace

bool BezierPathSection::position_and_gradient(double t, RealVector& position, RealVector& gradient,
                                              ErrorHandler& error) const {
    const std::size_t n = controls.size();
    if (n < 2) {
        error.error("Bezier path section without control points.");
        return false;
    }
    const double s = 1 - t;
    // Three and four control points are written out to avoid the scratch vector of the general
    // method. With controls (0, 0), (10, 0), (10, 20) and t = 0.5 the position is (7.5, 5) and the
    // gradient (10, 20); the degree is already part of derivative_controls.
    if (n == 3) {
        position = times(real(controls[0]), s * s) + times(real(controls[1]), 2 * s * t) + times(real(controls[2]), t * t);
        gradient = times(real(derivative_controls[0]), s) + times(real(derivative_controls[1]), t);
    } else if (n == 4) {
        position = times(real(controls[0]), s * s * s) + times(real(controls[1]), 3 * s * s * t) +
                   times(real(controls[2]), 3 * s * t * t) + times(real(controls[3]), t * t * t);
        gradient = times(real(derivative_controls[0]), s * s) + times(real(derivative_controls[1]), 2 * s * t) +
                   times(real(derivative_controls[2]), t * t);
    } else {
        position = de_casteljau(controls, t);
        gradient = de_casteljau(derivative_controls, t);
    }
    return true;
}

std::string BezierPathSection::repr() const {
    std::ostringstream out;
    out << "BezierPathSection(";
    print_int_points(out, controls);
    out << ", ";
    print_int_points(out, derivative_controls);
    return out.str() + repr_tail();
}

// ---------------------------------------------------------------------------------------------
// Parametric

ParametricPathSection::ParametricPathSection(const Expression& expression_, bool x_reflection_,
                                             std::uint32_t min_evals_, std::uint32_t max_evals_,
                                             std::shared_ptr<PathInterpolator> width_, const RealVector& origin_,
                                             double rotation_, double scaling_,
                                             std::shared_ptr<PathInterpolator> offset_)
    : PathSection(ParametricSectionKind, 1.0, min_evals_, max_evals_, std::move(width_), std::move(offset_), 5),
      expression(expression_),
      origin(origin_),
      rotation(rotation_),
      scaling(scaling_),
      x_reflection(x_reflection_) {
    // The expression must take one parameter and hold at least five variables, the last four being
    // read as x, y and their derivatives. An unfit one is only marked here; the error is raised
    // when the section is evaluated.
    valid = expression.parameter_count == 1 && expression.variables.size() >= 5;
    if (valid)
        for (int i = 0; i < 4; ++i) value_refs[static_cast<std::size_t>(i)] = expression.value_at(i - 4);
}

// Going through the constructor binds the copy's value_refs to its own expression rather than to
// this one's.
std::shared_ptr<PathSection> ParametricPathSection::clone() const {
    return std::make_shared<ParametricPathSection>(expression, x_reflection, min_evals, max_evals, width->clone(),
                                                   origin, rotation, scaling, offset->clone());
}

bool ParametricPathSection::position_and_gradient(double u, RealVector& position, RealVector& gradient,
                                                  ErrorHandler& error) const {
    if (!valid) {
        error.error("Invalid parametric expression.");
        return false;
    }
    // The results are left in the expression's variables and read through value_refs, so each
    // evaluation overwrites the last. One section must therefore not be evaluated from two threads
    // at once.
    expression.evaluate(u);
    const RealVector p{*value_refs[0] * 100000.0, *value_refs[1] * 100000.0};
    const RealVector d{*value_refs[2] * 100000.0, *value_refs[3] * 100000.0};
    position = transform_double_point(p, origin, x_reflection, rotation, scaling);
    // The derivative is turned, mirrored and scaled like the position but around (0, 0), since
    // shifting a curve does not change its direction.
    gradient = transform_double_point(d, {0, 0}, x_reflection, rotation, scaling);
    return true;
}

// Folds the new transformation into the stored one; the expression itself is not touched. A
// reflection reverses the rotation already present: 30 degrees, reflected and then turned by 90,
// becomes -30 + 90 = 60.
void ParametricPathSection::transform(const IntVector& translation, bool reflection, double r, double m,
                                      ErrorHandler&) {
    const double k = reflection ? -1 : 1;
    if (reflection) x_reflection = !x_reflection;
    rotation = k * rotation + r;
    RealVector o{origin.x, origin.y * k};
    const double n = std::round(r / 90);
    // Quarter turns without magnification swap and negate the coordinates, which is exact, whereas
    // sines and cosines would bring rounding into the origin.
    if (m == 1 && std::fabs(r - n * 90) < 1e-16) {
        // The double remainder brings negative turns into 0 to 3: -90 degrees gives n = -1 and q =
        // 3, which maps (x, y) to (y, -x).
        const long q = ((static_cast<long>(n) % 4) + 4) % 4;
        if (q == 1) o = {-o.y, o.x};
        else if (q == 2) o = {-o.x, -o.y};
        else if (q == 3) o = {o.y, -o.x};
        origin = o + real(translation);
    } else {
        scaling *= m;
        origin = times(rotate_degrees(o, r), m) + real(translation);
    }
}

std::string ParametricPathSection::repr() const {
    std::ostringstream out;
    out << "ParametricPathSection(" << expression.repr(false) << ", ";
    print_point(out, origin) << ", " << rotation << ", " << scaling << ", " << (x_reflection ? 1 : 0);
    return out.str() + repr_tail();
}

}  // namespace zolt
