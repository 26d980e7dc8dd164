/*
 * Builds a path section by section, evaluates it at a path parameter, compares it, and copies and
 * transforms it. A building operation passes through begin_section, which drops the caches and
 * settles the width and offset profiles; it then appends a section starting at end_position, or
 * lengthens the last straight one, and moves end_position to the new end. The curved builders read
 * that end back from the section itself through end_update. Transforms test the stored points
 * against the database range before changing anything, then move the sections and the end values
 * in step. Failures go to the ErrorHandler, so callers must look at it after a void operation.
 */
#include "core/paths/path.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"

namespace zolt {

namespace {

// Radians in one degree. The atan2 results below are divided by it to get degrees.
constexpr double degrees = M_PI / 180.0;

RealVector real(const IntVector& p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

// The downcasts hold because this comparison is registered for PathKind alone.
bool path_structure_equal(const Structure& a, const Structure& b) {
    return static_cast<const Path&>(a) == static_cast<const Path&>(b);
}

// The constructor of the one global instance registers the comparison during static
// initialization, so no explicit setup call is needed.
struct EqualRegistration {
    EqualRegistration() { register_structure_equal(PathKind, path_structure_equal); }
} equal_registration;

// A profile value brought to whole database units.
bool round_profile_value(double value, long& out, ErrorHandler& error) {
    // The test is negated so that NaN, which fails every comparison, is rejected together with
    // infinities and large values. It must come before the conversion to long, and out keeps its
    // old value on failure.
    if (!(std::fabs(value) < static_cast<double>(max_database_coordinate))) {
        error.error("Path width and offset must be finite and inside the database range.");
        return false;
    }
    out = round_to_long(value);
    return true;
}

}  // namespace

Path::Path() : Structure(PathKind, PathType) {}

// With no sections yet, the end values are also the start values: at(0) returns them until a
// section is added.
Path::Path(const IntVector& origin, long width, long offset, std::array<double, 2> cap_extensions_,
           std::array<bool, 2> round_caps_, bool scale_profile_)
    : Structure(PathKind, PathType),
      end_position(origin),
      end_width(width),
      end_offset(offset),
      cap_extensions(cap_extensions_),
      round_caps(round_caps_),
      scale_profile(scale_profile_) {}

IntVector Path::snap_half_grid(const IntVector& point) {
    const long half = static_cast<long>(global_config.grid) / 2;
    // Grids below 4 give a half of 0 or 1. Integers are already multiples of 1, and 0 cannot serve
    // as a snapping step, so the point is returned unchanged.
    if (half <= 1) return point;
    return {snap_coordinate(point.x, half), snap_coordinate(point.y, half)};
}

void Path::clear_caches() const { caches.reset(); }

// The returned reference is valid until the next clear_caches, which frees the block; do not hold
// it across a change to the path.
Path::Caches& Path::filled_caches() const {
    if (!caches) caches = std::make_unique<Caches>();
    return *caches;
}

// ---------------------------------------------------------------------------------------------
// Queries

std::uint64_t Path::total_size() const {
    std::uint64_t total = 0;
    for (const auto& section : path_sections) {
        const double sum = static_cast<double>(total) + section->size;
        // A double outside the range of the target integer must not be converted, so a sum that is
        // NaN, not positive or near 2^64 leaves the total as it was. The fraction of each partial
        // sum is dropped.
        total = sum > 0 && sum < 1.8e19 ? static_cast<std::uint64_t>(sum) : total;
    }
    return total;
}

// Walks the sections, taking each size off u until the rest falls inside one. With sizes 3 and 1,
// u = 3.5 leaves 0.5 for the second section.
bool Path::at(double u, PathPoint& out, ErrorHandler& error) const {
    if (u >= 0 && !path_sections.empty()) {
        double rest = u;
        for (const auto& section : path_sections) {
            // The strict comparison gives a joint to the earlier section: with sizes 3 and 1, u =
            // 3 is the end of the first, not the start of the second.
            if (rest > section->size) {
                rest -= section->size;
                continue;
            }
            SnappedSectionPoint point;
            if (!section->evaluate_snapped(rest, 0, 0, false, point, error)) return false;
            // Both values are rounded into locals first, so out is written only when everything
            // has succeeded.
            long w = 0, o = 0;
            if (!round_profile_value(point.width, w, error) || !round_profile_value(point.offset, o, error))
                return false;
            out.position = point.position;
            out.gradient = point.gradient;
            out.width = w;
            out.offset = o;
            return true;
        }
    } else if (path_sections.empty() && u == 0) {
        // A path without sections has a single valid parameter, 0, and no direction there, hence
        // the zero gradient.
        out.position = end_position;
        out.gradient = {0, 0};
        out.width = end_width;
        out.offset = end_offset;
        return true;
    }
    // Reached by a negative or NaN u, by a u beyond the last section, and by a nonzero u on a path
    // without sections.
    error.error("Invalid path position: outside range [0, " + std::to_string(total_size()) + "].");
    return false;
}

bool Path::has_uniform_constant_width() const {
    if (path_sections.empty()) return true;
    double first = 0;
    if (!path_sections[0]->width->constant_value(first)) return false;
    for (const auto& section : path_sections) {
        double value = 0;
        // Each section is compared with the first one. Doubles of size 1 and above lie further
        // apart than 1e-16, so for ordinary widths this asks for equality; NaN counts as
        // different.
        if (!section->width->constant_value(value) || !(std::fabs(value - first) < 1e-16)) return false;
    }
    return true;
}

// A varying offset profile counts as an offset even if it passes through zero. Only sections are
// examined, so a path without sections has none, whatever end_offset holds.
bool Path::has_offset() const {
    for (const auto& section : path_sections) {
        double value = 0;
        if (!section->offset->constant_value(value) || !(std::fabs(value) < 1e-16)) return true;
    }
    return false;
}

bool Path::is_plain_polyline() const {
    for (const auto& section : path_sections) {
        // Sections of other kinds are passed over, so a true result speaks only for the straight
        // segments.
        if (section->kind != SegmentSectionKind) continue;
        const auto& segment = static_cast<const SegmentPathSection&>(*section);
        // Joins occur at inner vertices, so a segment with just two vertices passes whatever its
        // join settings are. A negative bevel_join_limit does not count as a special join.
        if (segment.vertices.size() > 2 && (segment.round_joins || segment.bevel_join_limit >= 0)) return false;
    }
    return true;
}

bool Path::operator==(const Path& other) const {
    if (this == &other) return true;
    // The cheap members and the section count come first; the equal count also lets the loop below
    // index both lists together.
    if (end_position != other.end_position || end_width != other.end_width || end_offset != other.end_offset ||
        round_caps != other.round_caps || scale_profile != other.scale_profile ||
        path_sections.size() != other.path_sections.size())
        return false;
    for (int i = 0; i < 2; ++i)
        if (!(std::fabs(cap_extensions[i] - other.cap_extensions[i]) <= 1e-16)) return false;
    // Sections are matched one to one in order, so two paths with the same outline but differently
    // split sections compare unequal.
    for (std::size_t i = 0; i < path_sections.size(); ++i)
        if (*path_sections[i] != *other.path_sections[i]) return false;
    return true;
}

std::string Path::to_string(bool full) const {
    // A local handler keeps an evaluation failure from reaching the caller; it shows up only as
    // the text "Path(invalid)".
    ErrorHandler error;
    PathPoint start;
    if (!at(0, start, error)) return "Path(invalid)";
    std::ostringstream out;
    // Lengths are printed as database units divided by 100000, so a width of 50000 appears as 0.5.
    // The full form gives the width and offset at the start of the path, not at its end.
    const RealVector origin{start.position.x / 100000.0, start.position.y / 100000.0};
    if (full) {
        out << "Path(origin=";
        print_point(out, origin) << ", width=" << start.width / 100000.0 << ", offset=" << start.offset / 100000.0
                                 << ", scale_profile=" << (scale_profile ? "True" : "False") << ")";
    } else {
        out << "Path with size " << total_size() << " from ";
        print_point(out, origin) << " to ";
        print_point(out, {end_position.x / 100000.0, end_position.y / 100000.0});
    }
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Building

void Path::begin_section(std::shared_ptr<PathInterpolator>& width, std::shared_ptr<PathInterpolator>& offset,
                         ErrorHandler& error) {
    // Dropped before anything can fail, so an operation that stops halfway leaves no outline or
    // samples of the former state behind.
    clear_caches();
    for (int i = 0; i < 2; ++i) {
        // The first pass handles the width, the second the offset. A given profile sets the
        // running value from its end, at 1.0: after a taper from 500 to 800, end_width is 800 and
        // the next section without a width profile gets a constant 800.
        std::shared_ptr<PathInterpolator>& profile = i == 0 ? width : offset;
        long& current = i == 0 ? end_width : end_offset;
        if (profile) {
            double value = 0, slope = 0;
            if (!profile->value_and_derivative(1.0, value, slope, error)) return;
            long rounded = 0;
            if (!round_profile_value(value, rounded, error)) return;
            current = rounded;
        } else {
            // Written through the caller's own pointer, so after a success both profiles exist.
            // s_bend depends on this when it clones them.
            profile = make_constant_interpolator(static_cast<double>(current));
        }
    }
}

// Tells whether new points can extend the last section instead of opening another. Join settings
// must match exactly and both existing profiles must be constant, since a varying one is laid out
// over its section as it stands. A null profile means "keep the current value" and matches; a
// constant 600 after a constant 500 does not.
bool Path::merges_with_last(double join_limit, bool round_joins, const PathInterpolator* width,
                            const PathInterpolator* offset) const {
    if (path_sections.empty() || path_sections.back()->kind != SegmentSectionKind) return false;
    const auto& last = static_cast<const SegmentPathSection&>(*path_sections.back());
    return last.bevel_join_limit == join_limit && last.round_joins == round_joins &&
           last.width->kind == ConstantInterpolatorKind && last.offset->kind == ConstantInterpolatorKind &&
           (!width || *width == *last.width) && (!offset || *offset == *last.offset);
}

void Path::segment(std::vector<IntVector> points, bool relative, bool round_joins, std::uint32_t min_evals,
                   std::uint32_t max_evals, double join_limit, std::shared_ptr<PathInterpolator> width,
                   std::shared_ptr<PathInterpolator> offset, ErrorHandler& error) {
    // Every relative point is measured from the current end, not from the point before it: from
    // (10, 0), the points (5, 0) and (5, 5) become (15, 0) and (15, 5).
    if (relative)
        for (auto& p : points) p += end_position;
    if (merges_with_last(join_limit, round_joins, width.get(), offset.get())) {
        auto& last = static_cast<SegmentPathSection&>(*path_sections.back());
        // The last section's own profiles go through begin_section, so the caches are cleared and
        // the end values are taken from them while the section keeps its profiles.
        std::shared_ptr<PathInterpolator> w = last.width, o = last.offset;
        begin_section(w, o, error);
        if (error.failed()) return;
        // Counted before cleaning, because min_evals below grows by at least one for each point
        // handed in, whether or not it survives clean_vertices.
        const std::size_t given = points.size();
        last.vertices.insert(last.vertices.end(), points.begin(), points.end());
        clean_vertices(last.vertices);
        // End and size are read back after cleaning, which can change the vertex list. The size is
        // the number of edges, so four vertices span the parameters 0 to 3.
        end_position = last.vertices.back();
        last.size = static_cast<double>(last.vertices.size() - 1);
        last.min_evals += static_cast<std::uint32_t>(std::max<std::uint64_t>(given, min_evals));
        last.max_evals = std::max(last.max_evals, max_evals);
        return;
    }
    begin_section(width, offset, error);
    if (error.failed()) return;
    // The current end becomes the first vertex, which ties the new section to the one before it.
    points.insert(points.begin(), end_position);
    clean_vertices(points);
    // Fewer than two vertices make no edge, so no section is added and end_position stays;
    // end_width and end_offset have already taken the profiles' end values.
    if (points.size() < 2) return;
    end_position = points.back();
    path_sections.push_back(std::make_shared<SegmentPathSection>(std::move(points), join_limit, round_joins, min_evals,
                                                                 max_evals, std::move(width), std::move(offset)));
}

void Path::add_segment_point(const IntVector& given, bool relative, bool round_joins, std::uint32_t min_evals,
                             double join_limit, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                             std::shared_ptr<PathInterpolator> offset, ErrorHandler& error) {
    const IntVector point = relative ? given + end_position : given;
    // A step of zero length returns before begin_section, so the caches and end values stay
    // untouched.
    if (point == end_position) return;
    if (merges_with_last(join_limit, round_joins, width.get(), offset.get())) {
        auto& last = static_cast<SegmentPathSection&>(*path_sections.back());
        std::shared_ptr<PathInterpolator> w = last.width, o = last.offset;
        begin_section(w, o, error);
        if (error.failed()) return;
        // The new edge gets at least one evaluation even when min_evals is 0.
        last.min_evals += std::max<std::uint32_t>(min_evals, 1);
        // One more edge is one more unit of path parameter. The vertex is appended without
        // cleaning, so size and vertex count stay in step.
        last.size += 1;
        last.max_evals = std::max(last.max_evals, max_evals);
        last.vertices.push_back(point);
        end_position = point;
        return;
    }
    begin_section(width, offset, error);
    if (error.failed()) return;
    std::vector<IntVector> vertices{end_position, point};
    path_sections.push_back(std::make_shared<SegmentPathSection>(std::move(vertices), join_limit, round_joins,
                                                                 min_evals, max_evals, std::move(width),
                                                                 std::move(offset)));
    end_position = point;
}

// A path without sections heads along +x. The gradient is returned with whatever length it has:
// turn uses just its angle, and s_bend scales it to length 1.
bool Path::end_direction(RealVector& direction, ErrorHandler& error) const {
    if (path_sections.empty()) {
        direction = {1, 0};
        return true;
    }
    const PathSection& last = *path_sections.back();
    SnappedSectionPoint point;
    if (!last.evaluate_snapped(last.size, 0, 1, false, point, error)) return false;
    direction = point.gradient;
    return true;
}

// Takes the end from the snapped evaluation of the last section, so the next one starts at the
// point this one really reaches. Call it after the section has been appended; if the evaluation
// fails, end_position keeps its old value.
void Path::end_update(ErrorHandler& error) {
    if (path_sections.empty()) return;
    const PathSection& last = *path_sections.back();
    SnappedSectionPoint point;
    if (last.evaluate_snapped(last.size, 0, 0, false, point, error)) end_position = point.position;
}

void Path::arc(long rx, long ry, std::uint32_t min_evals, std::uint32_t max_evals,
               std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset, double initial_angle,
               double final_angle, double rotation, ErrorHandler& error, const IntVector* forced_end) {
    begin_section(width, offset, error);
    if (error.failed()) return;
    // The section starts at the old end_position, which end_update replaces only afterwards.
    path_sections.push_back(ArcPathSection::from_start(end_position, rx, ry, initial_angle, final_angle, rotation,
                                                       min_evals, max_evals, std::move(width), std::move(offset),
                                                       forced_end));
    end_update(error);
}

namespace {

std::shared_ptr<EulerPathSection> make_euler(const IntVector& start, long radius, std::uint32_t min_evals,
                                             std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                                             std::shared_ptr<PathInterpolator> offset, double initial_angle,
                                             double final_angle, double fraction, const IntVector* forced_end,
                                             ErrorHandler& error) {
    // The section is always returned, even when construction reported a failure, so callers must
    // check the handler before appending it.
    auto euler = std::make_shared<EulerPathSection>(RealVector{0, 0}, real(start), radius, initial_angle, final_angle,
                                                    fraction, min_evals, max_evals, std::move(width),
                                                    std::move(offset), error);
    if (forced_end) {
        // The curve is first evaluated at its end without correction, and the gap to the forced
        // end is then stored. An end at (99.6, 50.2) forced to (100, 50) gives a delta of (0.4,
        // -0.2).
        RealVector end, gradient;
        euler->position_and_gradient(1.0, end, gradient, error);
        euler->endpoint_delta = real(*forced_end) - end;
    }
    return euler;
}

}  // namespace

void Path::euler_arc(long radius, std::uint32_t min_evals, std::uint32_t max_evals,
                     std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                     double initial_angle, double final_angle, double euler_fraction, ErrorHandler& error,
                     const IntVector* forced_end) {
    begin_section(width, offset, error);
    if (error.failed()) return;
    auto euler = make_euler(end_position, radius, min_evals, max_evals, std::move(width), std::move(offset),
                            initial_angle, final_angle, euler_fraction, forced_end, error);
    // Checked before appending, so a section that failed to build never joins the path.
    if (error.failed()) return;
    path_sections.push_back(std::move(euler));
    end_update(error);
}

void Path::turn(long radius, std::uint32_t min_evals, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                std::shared_ptr<PathInterpolator> offset, double angle, double euler_fraction, ErrorHandler& error,
                const IntVector* forced_end) {
    begin_section(width, offset, error);
    if (error.failed()) return;
    // The heading must be read before the new section is appended, because end_direction looks at
    // the last section.
    RealVector direction;
    if (!end_direction(direction, error)) return;
    const double phi = std::atan2(direction.y, direction.x) / degrees;
    // Angles are measured from the arc's center, which lies to the left of the heading for a
    // positive turn and to the right for a negative one. Heading 0 with angle 90 sweeps from -90
    // to 0; with angle -90 it sweeps from 90 to 0.
    const double initial = angle < 0 ? phi + 90 : phi - 90;
    const double final_ = initial + angle;
    if (euler_fraction > 0) {
        auto euler = make_euler(end_position, radius, min_evals, max_evals, std::move(width), std::move(offset),
                                initial, final_, euler_fraction, forced_end, error);
        if (error.failed()) return;
        path_sections.push_back(std::move(euler));
    } else {
        path_sections.push_back(ArcPathSection::from_start(end_position, radius, radius, initial, final_, 0.0,
                                                           min_evals, max_evals, std::move(width), std::move(offset),
                                                           forced_end));
    }
    end_update(error);
}

void Path::s_bend(const IntVector& end, bool relative, const RealVector* direction, std::uint32_t min_evals,
                  double euler_fraction, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                  std::shared_ptr<PathInterpolator> offset, ErrorHandler& error) {
    begin_section(width, offset, error);
    if (error.failed()) return;
    // From here on the end is a displacement from end_position, whichever way the caller gave it.
    const IntVector d = relative ? end : end - end_position;
    if (d.x == 0 && d.y == 0) return;
    RealVector u;
    if (direction) {
        u = scaled_to_length(*direction, 1.0);
    } else {
        RealVector current;
        if (!end_direction(current, error)) return;
        u = scaled_to_length(current, 1.0);
    }
    const RealVector dr = real(d);
    // Splits the displacement into parts along and across the heading, with positive across to the
    // left. For heading (0, 1) and displacement (-20, 100), along is 100 and across is 20.
    const double along = dr.x * u.x + dr.y * u.y, across = u.x * dr.y - u.y * dr.x;
    const double limit = static_cast<double>(max_database_coordinate);
    // Negated so that NaN is refused too, before the values are rounded to long.
    if (!(std::fabs(along) < limit) || !(std::fabs(across) < limit)) {
        error.error("Invalid S bend endpoint.");
        return;
    }
    const double l = static_cast<double>(round_to_long(along)), h = static_cast<double>(round_to_long(across));
    // The bend leaves and arrives with the same heading, so its end must lie ahead of its start.
    if (l <= 0) {
        error.error("Invalid S bend endpoint.");
        return;
    }
    // The bend is two equal arcs turning opposite ways. With a the angle of the chord to the
    // heading, each arc turns by 2a, and its radius is l / (2 sin 2a). For l = h = 100, a is 45
    // degrees, so each half is a quarter circle of radius 50, covering 50 ahead and 50 across.
    const double a = std::atan2(h, l);
    const double beta = 2 * a / degrees;
    const double radius_real = l * 0.5 / std::fabs(std::sin(2 * a));
    // A bend too flat for a radius inside the database range is drawn straight as well.
    if (std::fabs(beta) < 1e-16 || std::fabs(std::sin(2 * a)) < 1e-16 || !(radius_real < limit)) {
        // d is a displacement, hence relative is true. The profiles are already filled in, so the
        // second begin_section inside this call arrives at the same end values.
        add_segment_point(d, true, false, min_evals, -1.0, max_evals, width, offset, error);
        return;
    }
    const long radius = round_to_long(radius_real);
    // Same center-based angles as in turn. With heading 0 and beta 90 the first half sweeps from
    // -90 to 0; the second, seen from a center on the other side, sweeps back from 180 to 90,
    // which restores the heading.
    const double theta0 = std::atan2(u.y, u.x) / degrees + (beta < 0 ? 90 : -90);
    const double theta1 = theta0 + beta;
    // Integer halving drops the odd unit: for d.x = 101 the middle is 50 along and the second half
    // covers 51. Both halves use this same point as their joint, so no gap opens.
    const IntVector middle{end_position.x + d.x / 2, end_position.y + d.y / 2};
    const IntVector final_point = end_position + d;
    // Each half gets its part of the profile, so that it runs once over the whole bend: a linear
    // width from 500 to 700 becomes 500 to 600, then 600 to 700. Each slice has its own clone
    // because transforms and updates edit profiles in place.
    auto w1 = std::make_shared<SlicePathInterpolator>(width->clone(), 0.0, 0.5);
    auto w2 = std::make_shared<SlicePathInterpolator>(width->clone(), 0.5, 1.0);
    auto o1 = std::make_shared<SlicePathInterpolator>(offset->clone(), 0.0, 0.5);
    auto o2 = std::make_shared<SlicePathInterpolator>(offset->clone(), 0.5, 1.0);
    // Halved rounding up, so 5 evaluations become 3 for each half. The sum is made in 64 bits
    // because adding 1 to the largest 32-bit value would wrap to 0.
    const auto half_min = static_cast<std::uint32_t>((static_cast<std::uint64_t>(min_evals) + 1) / 2);
    const auto half_max = static_cast<std::uint32_t>((static_cast<std::uint64_t>(max_evals) + 1) / 2);
    if (euler_fraction > 0) {
        auto first = make_euler(end_position, radius, half_min, half_max, w1, o1, theta0, theta1, euler_fraction,
                                &middle, error);
        auto second = make_euler(middle, radius, half_min, half_max, w2, o2, theta1 + 180, theta0 + 180,
                                 euler_fraction, &final_point, error);
        // Checked once both halves exist, so the path never receives just one of them.
        if (error.failed()) return;
        path_sections.push_back(std::move(first));
        path_sections.push_back(std::move(second));
    } else {
        path_sections.push_back(ArcPathSection::from_start(end_position, radius, radius, theta0, theta1, 0.0, half_min,
                                                           half_max, w1, o1, &middle));
        path_sections.push_back(ArcPathSection::from_start(middle, radius, radius, theta1 + 180, theta0 + 180, 0.0,
                                                           half_min, half_max, w2, o2, &final_point));
    }
    end_update(error);
}

void Path::bezier(std::vector<IntVector> controls, bool relative, std::uint32_t min_evals, std::uint32_t max_evals,
                  std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                  ErrorHandler& error) {
    begin_section(width, offset, error);
    if (error.failed()) return;
    if (relative)
        for (auto& p : controls) p += end_position;
    // Inserted after the relative shift; otherwise the start point would be moved by end_position
    // as well.
    controls.insert(controls.begin(), end_position);
    path_sections.push_back(
        std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width), std::move(offset)));
    end_update(error);
}

void Path::parametric(const Expression& expression, bool relative, std::uint32_t min_evals, std::uint32_t max_evals,
                      std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                      ErrorHandler& error) {
    begin_section(width, offset, error);
    if (error.failed()) return;
    // A relative expression is measured from the current end, an absolute one from the database
    // origin. In the absolute case nothing here ties the start of the section to end_position.
    const RealVector origin = relative ? real(end_position) : RealVector{0, 0};
    path_sections.push_back(std::make_shared<ParametricPathSection>(expression, false, min_evals, max_evals,
                                                                    std::move(width), origin, 0.0, 1.0,
                                                                    std::move(offset)));
    end_update(error);
}

// ---------------------------------------------------------------------------------------------
// Copies and transforms

std::shared_ptr<Path> Path::copy_path() const {
    auto result = std::make_shared<Path>(snap_half_grid(end_position), end_width, end_offset, cap_extensions,
                                         round_caps, scale_profile);
    result->path_sections.reserve(path_sections.size());
    // Transforms change sections in place, so a shared section would move with both paths.
    for (const auto& section : path_sections) result->path_sections.push_back(section->clone());
    result->copy_properties(*this);
    return result;
}

std::shared_ptr<Structure> Path::copy() const { return copy_path(); }

std::shared_ptr<Path> Path::updated_copy(long width, long offset, bool constant_width, bool constant_offset,
                                         bool relative, ErrorHandler& error) const {
    PathPoint start;
    if (!at(0, start, error)) return nullptr;
    auto result = std::make_shared<Path>(snap_half_grid(end_position), end_width, end_offset, cap_extensions,
                                         round_caps, scale_profile);
    // The start values are the reference for the change. With a start width of 500, an absolute
    // 800 gives w = 800 and dw = 300, while a relative 800 gives w = 1300 and dw = 800.
    const double w0 = static_cast<double>(start.width), o0 = static_cast<double>(start.offset);
    const double w = relative ? static_cast<double>(width) + w0 : static_cast<double>(width);
    const double o = relative ? static_cast<double>(offset) + o0 : static_cast<double>(offset);
    const double dw = relative ? static_cast<double>(width) : static_cast<double>(width) - w0;
    const double dof = relative ? static_cast<double>(offset) : static_cast<double>(offset) - o0;
    for (const auto& section : path_sections) {
        auto clone = section->clone();
        // A constant replaces the profile; otherwise the profile keeps its shape and is shifted.
        // With dw = 300, a taper from 500 to 700 becomes one from 800 to 1000.
        if (constant_width) clone->width = make_constant_interpolator(w);
        else clone->width->add(dw, true);
        if (constant_offset) clone->offset = make_constant_interpolator(o);
        else clone->offset->add(dof, false);
        result->path_sections.push_back(std::move(clone));
    }
    long rounded = 0;
    if (constant_width) {
        if (!round_profile_value(w, rounded, error)) return nullptr;
        result->end_width = rounded;
    } else {
        const double shifted = static_cast<double>(end_width) + dw;
        if (!round_profile_value(shifted, rounded, error)) return nullptr;
        // An end width shifted across zero is held at 0: 300 moved by -500 gives 0, not -200. The
        // offset below has no such stop, since its sign is the side of the spine it lies on.
        result->end_width = end_width != 0 && rounded != 0 && ((end_width > 0) != (rounded > 0)) ? 0 : rounded;
    }
    if (!round_profile_value(constant_offset ? o : static_cast<double>(end_offset) + dof, rounded, error))
        return nullptr;
    result->end_offset = rounded;
    return result;
}

IntBox Path::stored_point_bounds() const {
    // Starting from end_position gives a valid box even without sections. Arcs, Euler bends and
    // parametric sections add nothing of their own to it.
    IntBox box{end_position, end_position};
    auto include = [&box](const IntVector& p) {
        box.min = {std::min(box.min.x, p.x), std::min(box.min.y, p.y)};
        box.max = {std::max(box.max.x, p.x), std::max(box.max.y, p.y)};
    };
    for (const auto& section : path_sections) {
        if (section->kind == SegmentSectionKind)
            for (const auto& p : static_cast<const SegmentPathSection&>(*section).vertices) include(p);
        else if (section->kind == BezierSectionKind)
            for (const auto& p : static_cast<const BezierPathSection&>(*section).controls) include(p);
    }
    return box;
}

void Path::translate(const IntVector& translation, ErrorHandler& error) {
    // Tested before the first change, so a refused move leaves the path and its caches as they
    // were.
    if (!check_translation(stored_point_bounds(), translation, error)) return;
    clear_caches();
    for (auto& section : path_sections) section->transform(translation, false, 0.0, 1.0, error);
    end_position += translation;
}

void Path::rotate(double rotation, const IntVector& center, ErrorHandler& error) {
    if (!check_centered_transform(stored_point_bounds(), center, rotation, 1.0, error)) return;
    clear_caches();
    const bool centered = center.x != 0 || center.y != 0;
    for (auto& section : path_sections) {
        if (centered) {
            // Turning about a center takes two steps: shift the center to the origin, then rotate
            // and shift back in one transform. About (10, 10) by 90 degrees, (30, 10) becomes (20,
            // 0), then (0, 20), then (10, 30).
            section->transform(-center, false, 0.0, 1.0, error);
            section->transform(center, false, rotation, 1.0, error);
        } else {
            section->transform({0, 0}, false, rotation, 1.0, error);
        }
    }
    // The end point goes through the same steps as the sections, so that the next section still
    // starts where the last one ends.
    end_position = transform_point(end_position - center, center, false, rotation, 1.0);
}

void Path::scale(double factor, const IntVector& center, ErrorHandler& error) {
    if (!check_centered_transform(stored_point_bounds(), center, 0.0, factor, error)) return;
    clear_caches();
    const bool centered = center.x != 0 || center.y != 0;
    for (auto& section : path_sections) {
        // Without scale_profile the spine grows or shrinks while widths and offsets keep their
        // size.
        if (scale_profile) {
            section->width->scale(factor);
            section->offset->scale(factor);
        }
        if (centered) {
            section->transform(-center, false, 0.0, 1.0, error);
            section->transform(center, false, 0.0, factor, error);
        } else {
            section->transform({0, 0}, false, 0.0, factor, error);
        }
    }
    end_position = transform_point(end_position - center, center, false, 0.0, factor);
    if (scale_profile) {
        long w = end_width, o = end_offset;
        // Both values must round successfully before either is stored, so end_width and end_offset
        // change together or not at all.
        if (round_profile_value(static_cast<double>(end_width) * factor, w, error) &&
            round_profile_value(static_cast<double>(end_offset) * factor, o, error)) {
            end_width = w;
            end_offset = o;
        }
    }
}

void Path::transform(const IntVector& translation, double rotation, double magnification, bool x_reflection,
                     ErrorHandler& error) {
    if (!check_transform(stored_point_bounds(), translation, rotation, magnification, error)) return;
    clear_caches();
    const bool scaled = !(magnification == 1);
    for (auto& section : path_sections) {
        // A reflection swaps the left and right of the path, so the offset changes sign to stay
        // with the reflected shape.
        if (x_reflection) section->offset->scale(-1);
        if (scale_profile && scaled) {
            section->width->scale(magnification);
            section->offset->scale(magnification);
        }
        section->transform(translation, x_reflection, rotation, magnification, error);
    }
    end_position = transform_point(end_position, translation, x_reflection, rotation, magnification);
    if (scale_profile && scaled) {
        long w = end_width, o = end_offset;
        if (round_profile_value(static_cast<double>(end_width) * magnification, w, error) &&
            round_profile_value(static_cast<double>(end_offset) * magnification, o, error)) {
            end_width = w;
            end_offset = o;
        }
    }
    // Follows the scaling above, so the sign change applies to the scaled value, matching what was
    // done to the section profiles.
    if (x_reflection) end_offset = -end_offset;
}

void Path::mirror(const IntVector& end, const IntVector& origin, ErrorHandler& error) {
    if (!check_centered_transform(stored_point_bounds(), origin, 0.0, 1.0, error)) return;
    clear_caches();
    const IntVector v = end - origin;
    if (v.x == 0 && v.y == 0) {
        for (auto& section : path_sections) section->offset->scale(-1);
        end_offset = -end_offset;
        return;
    }
    // The angle of the mirror line to the x axis, in degrees.
    const double alpha = std::atan2(static_cast<double>(v.y), static_cast<double>(v.x)) / degrees;
    for (auto& section : path_sections) {
        section->offset->scale(-1);
        section->transform(-origin, false, 0.0, 1.0, error);
        // A horizontal mirror line needs just the reflection, which spares the points two
        // rotations and their rounding.
        if (v.y == 0) {
            section->transform(origin, true, 0.0, 1.0, error);
        } else {
            // Turns the mirror line onto the x axis, reflects, and turns it back. For a vertical
            // line, the point (3, 0) relative to origin goes to (0, -3), then (0, 3), then (-3,
            // 0).
            section->transform({0, 0}, false, -alpha, 1.0, error);
            section->transform(origin, true, alpha, 1.0, error);
        }
    }
    if (v.y == 0) {
        end_position = transform_point(end_position - origin, origin, true, 0.0, 1.0);
    } else {
        // The same sequence as for the sections, including the choice for a horizontal line, keeps
        // the end point on the mirrored last section.
        const IntVector p = transform_point(end_position - origin, {0, 0}, false, -alpha, 1.0);
        end_position = transform_point(p, origin, true, alpha, 1.0);
    }
    end_offset = -end_offset;
}

}  // namespace zolt
