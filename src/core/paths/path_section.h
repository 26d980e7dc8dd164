#pragma once
// The links of a path: straight polylines, circular or elliptical arcs, Euler bends, Bezier
// curves and parametric curves. Each is a curve over [0, size] with a width and an offset
// profile; a lateral line of a section lies at a·width + b·offset to the left of the curve
// (spine (0, 0), center (0, 1), left edge (0.5, 1), right edge (-0.5, 1)). Lengths are
// database units, angles degrees unless named radians.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/vector.h"
#include "core/paths/expression.h"
#include "core/paths/path_interpolator.h"

namespace zolt {

// Stored codes: never renumber.
enum PathSectionKind : std::int32_t {
    SegmentSectionKind = 0,
    ArcSectionKind = 1,
    EulerSectionKind = 2,
    BezierSectionKind = 3,
    ParametricSectionKind = 4,
};

// Per section: the section parameters of the sampled vertices and the distance of each from
// the vertex before it (running sums over the whole path once the path has sampled them).
// On a boundary line of a constant-width segment section, also the cuts of its outer bevels:
// the vertex, and the end of the earlier piece's line and the start of the later one's.
struct SectionSamples {
    struct Cut {
        std::size_t vertex;
        IntVector from, to;
    };
    std::vector<double> parameters;
    std::vector<double> lengths;
    std::vector<Cut> bevels;
};

// One evaluation of a lateral line.
struct SectionPoint {
    RealVector position;
    RealVector gradient;
    double width = 0;
    double offset = 0;
    double curvature = 0;
};
struct SnappedSectionPoint {
    IntVector position;
    RealVector gradient;
    double width = 0;
    double offset = 0;
    double curvature = 0;
};

// Most vertices one sampling run may produce; beyond it the sampling is refused.
inline constexpr std::size_t max_path_points = 4u << 20;

class PathSection {
public:
    std::int32_t kind;
    double size;
    std::uint32_t min_evals;
    std::uint32_t max_evals;
    std::shared_ptr<PathInterpolator> width;
    std::shared_ptr<PathInterpolator> offset;

    // min_evals becomes at least the profiles' count times `factor`.
    PathSection(std::int32_t kind, double size, std::uint32_t min_evals, std::uint32_t max_evals,
                std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                std::uint64_t factor);
    virtual ~PathSection() = default;
    PathSection(const PathSection&) = delete;
    PathSection& operator=(const PathSection&) = delete;

    // A new section equal to this one, with cloned profiles and recomputed derived fields.
    virtual std::shared_ptr<PathSection> clone() const = 0;
    // In place: x reflection, then magnification, then rotation, then translation; the
    // profiles are left to the caller. The section's end goes exactly where the old end goes.
    virtual void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                           ErrorHandler& error) = 0;
    // The point at factors (a, b); u beyond [0, size] extrapolates along the end gradient.
    virtual bool evaluate(double u, double a, double b, bool want_curvature, SectionPoint& out,
                          ErrorHandler& error) const;
    // As evaluate, the position rounded and snapped: half the grid for a = 0, else the grid.
    virtual bool evaluate_snapped(double u, double a, double b, bool want_curvature, SnappedSectionPoint& out,
                                  ErrorHandler& error) const;
    // Appends the vertices of the lateral line (a, b) over [u0, u1] within the tolerance.
    virtual void sample(std::vector<IntVector>& points, bool first, bool last, SectionSamples& samples,
                        ErrorHandler& error, double u0, double u1, double a, double b) const;
    virtual std::string repr() const = 0;
    // Raw curve point and derivative at u in [0, size].
    virtual bool position_and_gradient(double u, RealVector& position, RealVector& gradient,
                                       ErrorHandler& error) const = 0;

    bool operator==(const PathSection& other) const;
    bool operator!=(const PathSection& other) const { return !(*this == other); }

protected:
    // ", size=..., min_evals=..., max_evals=..., width=..., offset=...)"
    std::string repr_tail() const;
};

class SegmentPathSection : public PathSection {
public:
    std::vector<IntVector> vertices;
    // A join whose corner lies beyond this fraction of the width is beveled; negative: never.
    double bevel_join_limit;
    bool round_joins;

    SegmentPathSection(std::vector<IntVector> vertices, double bevel_join_limit, bool round_joins,
                       std::uint32_t min_evals, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                       std::shared_ptr<PathInterpolator> offset);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error) override;
    bool evaluate(double u, double a, double b, bool want_curvature, SectionPoint& out,
                  ErrorHandler& error) const override;
    bool evaluate_snapped(double u, double a, double b, bool want_curvature, SnappedSectionPoint& out,
                          ErrorHandler& error) const override;
    void sample(std::vector<IntVector>& points, bool first, bool last, SectionSamples& samples, ErrorHandler& error,
                double u0, double u1, double a, double b) const override;
    std::string repr() const override;
    bool position_and_gradient(double u, RealVector& position, RealVector& gradient,
                               ErrorHandler& error) const override;

    // Piece index and local parameter of a section parameter.
    void locate(double u, std::size_t& piece, double& t) const;
    bool evaluate_piece(std::size_t piece, double t, double a, double b, bool want_curvature, SectionPoint& out,
                        ErrorHandler& error) const;
    bool evaluate_piece_snapped(std::size_t piece, double t, double a, double b, bool want_curvature,
                                SnappedSectionPoint& out, ErrorHandler& error) const;
    // Crossing of the lateral lines of pieces `piece` - 1 and `piece` near their shared vertex;
    // t_in (on the earlier piece) starts at 1 and t_out at 0.
    void join_intersection(std::size_t piece, double a, double b, double& t_in, double& t_out,
                           ErrorHandler& error) const;
    // The same for the lines of any two pieces, t_in on `earlier` and t_out on `later`
    // starting from the values passed in.
    void join_intersection(std::size_t earlier, std::size_t later, double a, double b, double& t_in, double& t_out,
                           ErrorHandler& error) const;

private:
    void sample_piece(std::vector<IntVector>& points, bool first, bool last, SectionSamples& samples,
                      ErrorHandler& error, std::size_t piece, double t0, double t1, double a, double b) const;
    // Where the centre line turns at vertex i: the parameters of its crossing on the two
    // pieces, when it finds one within them (t_start on the earlier, end on the later);
    // otherwise false and the parameters are left alone.
    bool centre_turn(std::size_t i, double b, double t_start, double end, double& c_in, double& c_out) const;
    // Whether the lines of two pieces cross within them: at or after `from` on the earlier and
    // by `end` on the later; the parameters then receive the crossing.
    bool crosses_within(std::size_t earlier, std::size_t later, double a, double b, double from, double end,
                        double& t_in, double& t_out) const;
    // Whether a point lies on the body of piece k (its rectangle at the constant width and
    // offset, grown by the tolerance).
    bool on_piece_body(std::size_t k, double b, const RealVector& p) const;
    // Whether the half of piece m on the side of the line (a, b) lies on the bodies of the
    // pieces on either side of it, so that a line passing it by leaves none of it uncovered;
    // where the pieces' bodies are trapezoids, the corners of those pieces at its ends on that
    // side must lie on piece m or on the piece beyond it as well.
    bool inside_joint(std::size_t m, double a, double b) const;
    // Whether a boundary line whose crossing at vertex i lies beyond the end of piece i passes
    // that piece by, crossing straight into the line of piece i + 1 (see sample); the
    // parameters then receive that crossing.
    bool passes_by(std::size_t i, double a, double b, double t_start, std::size_t k1, double t1, double& t_in,
                   double& t_out) const;
    // Whether a boundary line whose crossing at vertex i lies on piece i - 1 but beyond the end
    // of piece i keeps its crossings up to a vertex `last` whose crossing lies on its later
    // piece, every turn from i to `last` going the same way and each crossing between lying
    // beyond the end of its later piece (see sample).
    bool bridges(std::size_t i, double a, double b, std::size_t k1, double t1, std::size_t& last) const;
    // Whether the line of piece i crosses the join that the last `count` points and the start
    // of piece i - 1's line at t_start make (the previous vertex's bevel or round join); `keep`
    // receives how many points come before the crossing, `at` and `t` the crossing and its
    // parameter on piece i.
    bool cuts_join(const std::vector<IntVector>& points, std::size_t count, std::size_t i, double a, double b,
                   double t_start, std::size_t& keep, IntVector& at, double& t) const;
    // The outer join at vertex i of slanted lines, drawn on the lines of the vertex's own width:
    // from the end of piece i - 1's line through the tip of their miter, or, for cut >= 0, through
    // the points that far (in database units) beyond the vertex along each line, to the start of
    // piece i's line.
    bool vertex_width_join(std::size_t i, double a, double b, double cut, std::vector<IntVector>& joins,
                           ErrorHandler& error) const;
    // After the outer bevel `joins` at vertex i: where piece i is so short that the start corner
    // of piece i + 1 on this line sticks out beyond the bevel's cut, the join runs out to that
    // corner before it comes back to the start of piece i's line.
    bool keeps_next_start(std::size_t i, double a, double b, std::vector<IntVector>& joins,
                          ErrorHandler& error) const;
    // Whether p lies on the body of piece k: between its boundary lines (which slant where the
    // width or offset changes along it) and its ends, grown by the tolerance.
    bool on_trapezoid(std::size_t k, double b, const RealVector& p) const;
    // The inner join at vertex i of slanted lines whose crossing lies off one of the pieces:
    // where the later piece's line leaves the earlier piece's body through the end of that
    // piece, the line runs to the earlier piece's end and along that end to the later line;
    // where the earlier piece's line enters the later piece's body through its start, along that
    // start to the later line. False when neither crosses.
    bool edge_join(std::size_t i, double a, double b, double t_start, double end, double& t_in, double& t_out,
                   std::vector<IntVector>& joins) const;
    // The join points of a boundary line folded at vertex i, and the parameters at which the
    // two pieces end and start on the line (see sample).
    bool fold_points(std::size_t i, double a, double b, bool reverses, double t_start, double end, double& t_in,
                     double& t_out, std::vector<IntVector>& joins, ErrorHandler& error) const;
};

class ArcPathSection : public PathSection {
public:
    RealVector endpoint_delta;
    RealVector radius;
    RealVector center;
    double initial_angle;
    double final_angle;
    double rotation;
    double start_parameter = 0;
    double end_parameter = 0;
    double rotation_cos = 1;
    double rotation_sin = 0;

    // From every stored field (the readers).
    ArcPathSection(const RealVector& endpoint_delta, const RealVector& radius, const RealVector& center,
                   double initial_angle, double final_angle, double rotation, std::uint32_t min_evals,
                   std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                   std::shared_ptr<PathInterpolator> offset);
    // Starting at `start`; with `forced_end`, corrected to end exactly there.
    static std::shared_ptr<ArcPathSection> from_start(const IntVector& start, long rx, long ry, double initial_angle,
                                                      double final_angle, double rotation, std::uint32_t min_evals,
                                                      std::uint32_t max_evals,
                                                      std::shared_ptr<PathInterpolator> width,
                                                      std::shared_ptr<PathInterpolator> offset,
                                                      const IntVector* forced_end);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error) override;
    std::string repr() const override;
    bool position_and_gradient(double u, RealVector& position, RealVector& gradient,
                               ErrorHandler& error) const override;

    void derive();
};

class EulerPathSection : public PathSection {
public:
    RealVector endpoint_delta;
    RealVector origin;
    RealVector circle_start;
    RealVector bend_midpoint;
    long radius_eff;
    double initial_angle;
    double final_angle;
    double euler_fraction;
    double scale = 1;
    double circle_radius = 0;
    double total_length = 0;
    double spiral_length = 0;
    double spiral_angle = 0;
    double start_direction_sin = 0;
    double start_direction_cos = 1;
    double mirror_axis_angle = 0;
    bool clockwise = false;

    // From every stored field; runs the setup with the handler.
    EulerPathSection(const RealVector& endpoint_delta, const RealVector& origin, long radius_eff,
                     double initial_angle, double final_angle, double euler_fraction, std::uint32_t min_evals,
                     std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                     std::shared_ptr<PathInterpolator> offset, ErrorHandler& error);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error) override;
    std::string repr() const override;
    bool position_and_gradient(double u, RealVector& position, RealVector& gradient,
                               ErrorHandler& error) const override;

    // Derives the normalized bend; a sweep too large for the fraction is reported and the
    // bend set up again as a circular arc (once).
    void setup(ErrorHandler& error);
};

class BezierPathSection : public PathSection {
public:
    std::vector<IntVector> controls;
    std::vector<IntVector> derivative_controls;

    BezierPathSection(std::vector<IntVector> controls, std::uint32_t min_evals, std::uint32_t max_evals,
                      std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error) override;
    std::string repr() const override;
    bool position_and_gradient(double u, RealVector& position, RealVector& gradient,
                               ErrorHandler& error) const override;

    void derive();
};

class ParametricPathSection : public PathSection {
public:
    // One parameter u; its last four variables are x, y, dx/du and dy/du in user units.
    // Evaluation stores the parameter and results in the expression, which the section owns.
    mutable Expression expression;
    RealVector origin;
    double rotation;
    double scaling;
    bool x_reflection;
    std::array<double*, 4> value_refs{};
    bool valid = false;

    ParametricPathSection(const Expression& expression, bool x_reflection, std::uint32_t min_evals,
                          std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width, const RealVector& origin,
                          double rotation, double scaling, std::shared_ptr<PathInterpolator> offset);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error) override;
    std::string repr() const override;
    bool position_and_gradient(double u, RealVector& position, RealVector& gradient,
                               ErrorHandler& error) const override;
};

// C(x), S(x) of the Fresnel clothoid, with sin and cos of π·x²/2.
void fresnel_integrals(double x, double& c, double& s, double& sine, double& cosine);

// Crossing of the lateral lines of two neighbouring sections; t1 on the first (from its
// end), t2 on the second (from its start).
// The lateral factor, at (factor, b), of the point where a boundary line folds at a join:
// the vertex itself, or, where the body lies wholly to one side of it (an offset beyond half
// the width), the body's edge nearest to it. The fold then stays within the cross-sections
// of the two bodies at the vertex.
double fold_factor(double width, double offset, double b);

void section_join_intersection(const PathSection& first, const PathSection& second, double a, double b,
                               double& t1, double& t2, ErrorHandler& error);

double squared_distance_to_line(const IntVector& p, const IntVector& b, const IntVector& c);
RealVector scaled_to_length(const RealVector& v, double length);
inline double vector_length(const IntVector& v) {
    return euclidean_length(static_cast<double>(v.x), static_cast<double>(v.y));
}

// Drops points equal to the one kept before them; a closing point equal to the first stays.
void clean_vertices(std::vector<IntVector>& points);

// The grid snapping of path points: a real coordinate rounded, then snapped to `step`.
long snap_path_coordinate(double value, long step);

}  // namespace zolt
