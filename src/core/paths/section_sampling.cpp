// Sampling of one section's lateral line into integer vertices within the configured
// tolerance: an adaptive step search for curves (and for straight pieces whose profiles
// vary), the joins between the pieces of a polyline, and the fixes that make the first and
// last edges of a path leave and arrive along the true gradient.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/transform.h"
#include "core/geometry/plane.h"
#include "core/paths/path_section.h"

namespace zolt {

namespace {

double tolerance_squared() { return static_cast<double>(global_config.tolerance * global_config.tolerance); }

double distance(const IntVector& a, const IntVector& b) {
    return euclidean_length(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y));
}

// v scaled to length w and made integral.
IntVector integral_scaled(const RealVector& v, double w) {
    const double n = euclidean_length(v.x, v.y);
    if (n < 1e-16) return {round_to_long(v.x), round_to_long(v.y)};
    return {round_to_long(v.x * w / n), round_to_long(v.y * w / n)};
}
RealVector real(const IntVector& p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

std::string point_text(const RealVector& p) {
    std::ostringstream out;
    print_point(out, p);
    return out.str();
}
std::string user_point(const IntVector& p) { return point_text({p.x / 100000.0, p.y / 100000.0}); }

void append_sample(std::vector<IntVector>& points, SectionSamples& samples, double u, const IntVector& p) {
    samples.parameters.push_back(u);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(p, points.back()));
    points.push_back(p);
}

bool too_many(const std::vector<IntVector>& points, ErrorHandler& error) {
    if (points.size() <= max_path_points) return false;
    error.error("Path sampling needs more than " + std::to_string(max_path_points) +
                " vertices; increase the tolerance or reduce 'max_evals'.");
    return true;
}

double width_at(const PathSection& section, double u, ErrorHandler& error) {
    double w = 0, slope = 0;
    section.width->value_and_derivative(u, w, slope, error);
    return w;
}

void guarantee_start_gradient(const PathSection& section, std::vector<IntVector>& points, const RealVector& g0,
                              SectionSamples& samples, ErrorHandler& error, double u_q, double b) {
    const long grid = static_cast<long>(global_config.grid);
    const double w0 = width_at(section, 0, error);
    if (error.failed() || points.empty()) return;
    const IntVector g = integral_scaled(g0, w0);
    auto matches = [&](const IntVector& t) {
        const IntVector v = integral_scaled(real(t - points.back()), w0);
        return round_to_long(distance(v, g)) < grid;
    };
    SnappedSectionPoint t;
    if (!section.evaluate_snapped(u_q, 0, b, false, t, error)) return;
    if (matches(t.position)) return;
    double f = 1;
    for (std::uint32_t i = 0; i < section.max_evals / 10; ++i) {
        f /= 2;
        const double u = u_q * f;
        if (!section.evaluate_snapped(u, 0, b, false, t, error)) return;
        if (matches(t.position)) {
            append_sample(points, samples, u, t.position);
            return;
        }
    }
    error.warning("Unable to guarantee starting gradient at " + user_point(points.back()) + ".");
}

void guarantee_end_gradient(const PathSection& section, std::vector<IntVector>& points, SectionSamples& samples,
                            ErrorHandler& error, double u_prev, double b) {
    if (points.empty()) return;
    const long grid = static_cast<long>(global_config.grid);
    const IntVector last = points.back();
    const double w1 = width_at(section, 1, error);
    SnappedSectionPoint end;
    if (error.failed() || !section.evaluate_snapped(section.size, 0, b, false, end, error)) return;
    const IntVector g = integral_scaled(end.gradient, w1);
    auto matches_from = [&](const IntVector& from) {
        const IntVector v = integral_scaled(real(end.position - from), w1);
        return round_to_long(distance(v, g)) < grid;
    };
    if (last == end.position) {
        if (points.size() < 2 || matches_from(points[points.size() - 2])) return;
        const double n = euclidean_length(end.gradient.x, end.gradient.y);
        const double s = n < 1e-16 ? 1.0 : static_cast<double>(global_config.tolerance) * 1.4142135623730951 / n;
        const IntVector before{end.position.x - round_to_long(end.gradient.x * s),
                               end.position.y - round_to_long(end.gradient.y * s)};
        points.insert(points.end() - 1, before);
        return;
    }
    if (matches_from(last)) return;
    double f = 1;
    for (std::uint32_t i = 0; i < section.max_evals / 10; ++i) {
        f /= 2;
        const double c = (1 - f) * section.size + f * u_prev;
        SnappedSectionPoint t;
        if (!section.evaluate_snapped(c, 0, b, false, t, error)) return;
        if (matches_from(t.position)) {
            samples.parameters.push_back(c);
            samples.lengths.push_back(distance(t.position, last));
            points.push_back(t.position);
            return;
        }
    }
    error.warning("Unable to guarantee end gradient at " + user_point(end.position) + ".");
}

// The step search shared by curves and by straight pieces whose profiles vary. `evaluate`
// takes the local parameter; recorded parameters are offset + local. Returns false when the
// sampling stopped (the handler then says why); u_prev receives the start of the last step.
template <class Evaluate>
bool adaptive_sample(const PathSection& section, Evaluate evaluate, std::vector<IntVector>& points,
                     SectionSamples& samples, ErrorHandler& error, double u0, double u1, double a, double b,
                     double dmax, double offset, bool start_fix, bool degenerate_fix, bool user_units,
                     double& u_prev) {
    const double tolerance = tolerance_squared();
    SnappedSectionPoint start;
    if (!evaluate(u0, a, b, start)) return false;
    IntVector p = start.position;
    const RealVector g0 = start.gradient;
    double trial = dmax;
    std::uint64_t budget = section.max_evals;
    double u = u0;
    while (budget > 0 && u < u1) {
        double h = std::min(dmax, trial);
        if (u + h > u1) h = u1 - u;
        SnappedSectionPoint q, m, r;
        if (!evaluate(u + h, a, b, q) || !evaluate(u + h / 2, a, b, m)) return false;
        auto deviation = [&]() -> bool {
            double d = squared_distance_to_line(m.position, p, q.position);
            if (d <= tolerance) {
                if (!evaluate(u + h / 3, a, b, r)) return false;
                d = squared_distance_to_line(r.position, p, q.position);
            }
            // NaN (P equal to Q) counts as accepted.
            return d > tolerance;
        };
        bool wide = deviation();
        if (error.failed()) return false;
        // Halving ends at the latest when the step underflows and both ends coincide.
        for (int halvings = 0; wide && halvings < 1100; ++halvings) {
            q = m;
            h /= 2;
            if (!evaluate(u + h / 2, a, b, m)) return false;
            wide = deviation();
            if (error.failed()) return false;
        }
        append_sample(points, samples, offset + u, p);
        if (too_many(points, error)) return false;
        double next = u + h;
        IntVector next_point = q.position;
        if (start_fix && a == 0 && offset + u == 0 && h > 0) {
            if (degenerate_fix && q.position == p) {
                const double n = euclidean_length(g0.x, g0.y);
                const double s = n < 1e-16 ? 1.0 : static_cast<double>(global_config.tolerance) * 1.4142135623730951 / n;
                const IntVector target{p.x + round_to_long(g0.x * s), p.y + round_to_long(g0.y * s)};
                double best = static_cast<double>(round_to_long(distance(target, p)));
                if (section.max_evals < 10) {
                    next = u + h;
                } else {
                    double cursor = u;
                    bool ended = false;
                    for (std::uint32_t i = 0; i < section.max_evals / 10 && !ended; ++i) {
                        SnappedSectionPoint z;
                        if (!evaluate(cursor + h, 0, b, z)) return false;
                        const double dz = static_cast<double>(round_to_long(distance(z.position, target)));
                        if (dz < best) {
                            best = dz;
                            cursor += h;
                        } else if (cursor + h != cursor) {
                            cursor += h;
                            ended = true;
                        } else {
                            h *= 2;
                        }
                    }
                    if (!ended) cursor += h;
                    next = cursor;
                }
                next_point = target;
            } else {
                guarantee_start_gradient(section, points, g0, samples, error, offset + u + h, b);
                if (error.failed()) return false;
            }
        }
        u_prev = u;
        u = next;
        p = next_point;
        trial = 2 * h;
        --budget;
    }
    if (u < u1) {
        error.error("Maximal number of path evaluations performed around " +
                    (user_units ? user_point(p) : "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")") +
                    " before reaching desired tolerance.");
        return false;
    }
    return true;
}

// Step 6 of the curved sampler: the end of the range is recorded (not appended) on the
// spine and center lines.
void record_range_end(std::vector<IntVector>& points, SectionSamples& samples, double u1, const IntVector& e) {
    const bool have = !samples.parameters.empty() && !points.empty();
    if (have && (u1 <= samples.parameters.back() || e == points.back())) return;
    samples.parameters.push_back(u1);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(e, points.back()));
}

}  // namespace

void PathSection::sample(std::vector<IntVector>& points, bool first, bool last, SectionSamples& samples,
                         ErrorHandler& error, double u0, double u1, double a, double b) const {
    auto evaluate = [&](double u, double wa, double ob, SnappedSectionPoint& p) {
        return evaluate_snapped(u, wa, ob, false, p, error);
    };
    // At most size / (min_evals - 1) per step; a count of 0 or 1 allows the whole range in one
    // step (the bisection below still refines it to the tolerance). Short arcs get a count of
    // 0 from their sweep, so 0 must not mean "2^32 - 1 steps".
    const double dmax = size / static_cast<double>(std::max<std::uint32_t>(min_evals, 1) - 1);
    double u_prev = 1.0;
    if (!adaptive_sample(*this, evaluate, points, samples, error, u0, u1, a, b, dmax, 0.0, first, true, false,
                         u_prev))
        return;
    if (a == 0 && last && u1 == size && size > u_prev) {
        guarantee_end_gradient(*this, points, samples, error, u_prev, b);
        if (error.failed()) return;
    }
    if (a == 0) {
        SnappedSectionPoint e;
        if (!evaluate_snapped(u1, 0, b, false, e, error)) return;
        record_range_end(points, samples, u1, e.position);
    }
}

void SegmentPathSection::sample_piece(std::vector<IntVector>& points, bool first, bool last, SectionSamples& samples,
                                      ErrorHandler& error, std::size_t k, double t0, double t1, double a,
                                      double b) const {
    const double kd = static_cast<double>(k);
    SnappedSectionPoint start;
    if (!evaluate_piece_snapped(k, t0, a, b, false, start, error)) return;
    const bool varies = (a != 0 && width->kind != ConstantInterpolatorKind) ||
                        (b != 0 && offset->kind != ConstantInterpolatorKind);
    if (!varies) {
        if (!points.empty() && [&] {
                const double dx = static_cast<double>(start.position.x - points.back().x);
                const double dy = static_cast<double>(start.position.y - points.back().y);
                return dx * dx + dy * dy < tolerance_squared();
            }()) {
            // The start of the section coincides with the previous section's last vertex,
            // which stands for it. The record still opens at this parameter: otherwise its end
            // would be measured as its first entry, from nothing, and the section would add
            // no length.
            if (samples.parameters.empty()) {
                samples.parameters.push_back(kd + t0);
                samples.lengths.push_back(0.0);
            }
            return;
        }
        append_sample(points, samples, kd + t0, start.position);
        too_many(points, error);
        return;
    }
    auto evaluate = [&](double t, double wa, double ob, SnappedSectionPoint& p) {
        return evaluate_piece_snapped(k, t, wa, ob, false, p, error);
    };
    const double dmax = 1.0 / static_cast<double>(profile_evals(*width, *offset));
    double t_prev = 1.0;
    if (!adaptive_sample(*this, evaluate, points, samples, error, t0, t1, a, b, dmax, kd, first, false, true, t_prev))
        return;
    if (a == 0 && last && kd + t1 == size && kd + t_prev < size)
        guarantee_end_gradient(*this, points, samples, error, kd + t_prev, b);
}

double fold_factor(double width, double offset, double b) {
    const double centre = b * offset, half = std::fabs(width) / 2;
    const double nearest = std::clamp(0.0, centre - half, centre + half);
    return width != 0 ? (nearest - centre) / width : 0.0;
}

bool SegmentPathSection::centre_turn(std::size_t i, double b, double t_start, double end, double& c_in,
                                     double& c_out) const {
    ErrorHandler search;
    double t_in = 1, t_out = 0;
    join_intersection(i, 0, b, t_in, t_out, search);
    if (search.failed() || !(t_in >= t_start && t_out <= end)) return false;
    c_in = t_in;
    c_out = t_out;
    return true;
}

bool SegmentPathSection::crosses_within(std::size_t earlier, std::size_t later, double a, double b, double from,
                                        double end, double& t_in, double& t_out) const {
    ErrorHandler search;
    double u_in = 1, u_out = 0;
    join_intersection(earlier, later, a, b, u_in, u_out, search);
    if (search.failed() || !(u_in >= from && u_in <= 1 && u_out >= 0 && u_out <= end)) return false;
    // Lines that run parallel leave the search where it started: they must meet there.
    SnappedSectionPoint p, q;
    if (!evaluate_piece_snapped(earlier, u_in, a, b, false, p, search) ||
        !evaluate_piece_snapped(later, u_out, a, b, false, q, search))
        return false;
    const double dx = static_cast<double>(p.position.x - q.position.x);
    const double dy = static_cast<double>(p.position.y - q.position.y);
    if (dx * dx + dy * dy > 4 * tolerance_squared()) return false;
    t_in = u_in;
    t_out = u_out;
    return true;
}

bool SegmentPathSection::cuts_join(const std::vector<IntVector>& points, std::size_t count, std::size_t i, double a,
                                   double b, double t_start, std::size_t& keep, IntVector& at, double& t) const {
    if (count == 0 || count > points.size()) return false;
    ErrorHandler search;
    SnappedSectionPoint join_end;
    SectionPoint start;
    if (!evaluate_piece_snapped(i - 1, t_start, a, b, false, join_end, search) ||
        !evaluate_piece(i, 0, a, b, false, start, search))
        return false;
    const RealVector d = real(vertices[i + 1] - vertices[i]);
    // The join's segments from its end back, the last one ending where the line of piece i - 1
    // starts.
    for (std::size_t k = points.size(); k + count > points.size(); --k) {
        const RealVector p = real(points[k - 1]), q = real(k == points.size() ? join_end.position : points[k]);
        const RealVector e = q - p, w = p - start.position;
        const double denominator = d.x * e.y - d.y * e.x;
        if (std::fabs(denominator) < 1e-16) continue;
        const double s = (d.x * w.y - d.y * w.x) / -denominator;
        const double u = (e.x * w.y - e.y * w.x) / -denominator;
        if (!(s >= 0 && s <= 1)) continue;
        SnappedSectionPoint crossing;
        if (!evaluate_piece_snapped(i, u, a, b, false, crossing, search)) return false;
        keep = k;
        at = crossing.position;
        t = u;
        return true;
    }
    return false;
}

bool SegmentPathSection::bridges(std::size_t i, double a, double b, std::size_t k1, double t1,
                                 std::size_t& last) const {
    // The way of the turn at vertex k, 0 for none or for one sharper than a right angle: past
    // that the inner crossing lies so far back that the short piece's line cuts through the
    // body of the piece before.
    auto turn = [this](std::size_t k) {
        const RealVector in = real(vertices[k] - vertices[k - 1]), out = real(vertices[k + 1] - vertices[k]);
        const double cross = in.x * out.y - in.y * out.x, dot = in.x * out.x + in.y * out.y;
        if (dot < -1e-9 * std::fabs(cross)) return 0;
        return cross > 0 ? 1 : cross < 0 ? -1 : 0;
    };
    const double slack = static_cast<double>(global_config.tolerance);
    // The crossing at vertex i lies on piece i - 1 and beyond the end of piece i; each next one
    // may lie beyond the end of its later piece too while the turns keep their way, until one
    // lies on its later piece. Every crossing between lies on the body of piece i - 1 or of that
    // last piece, so the line runs within the run's outer pieces. A few pieces at most.
    std::vector<RealVector> between;
    if (turn(i) == 0) return false;
    // The run must turn the path back on itself: the short pieces' lines cut through the bodies
    // around them, and what lies beyond them is inside the outline only where the lines on the
    // run's other side come back to bound it.
    auto turns_back = [this, i](std::size_t to) {
        double swept = 0;
        for (std::size_t m = i; m <= to; ++m) {
            const RealVector p = real(vertices[m] - vertices[m - 1]), q = real(vertices[m + 1] - vertices[m]);
            swept += std::fabs(std::atan2(p.x * q.y - p.y * q.x, p.x * q.x + p.y * q.y));
        }
        return swept >= M_PI - 1e-3;
    };
    // The halves on this side of pieces i to `to` and the crossings between lie on the bodies of
    // the pieces from `before` to i - 1 or of piece `after`.
    auto on_bodies_around = [&](std::size_t to, std::size_t after, std::size_t before) {
        ErrorHandler search;
        std::vector<RealVector> points = between;
        for (std::size_t m = i; m <= to; ++m)
            for (double t : {0.0, 1.0})
                for (double f : {0.0, a}) {
                    SectionPoint corner;
                    if (!evaluate_piece(m, t, f, b, false, corner, search)) return false;
                    points.push_back(corner.position);
                }
        for (const RealVector& p : points) {
            bool on = on_piece_body(after, b, p);
            for (std::size_t m = before; !on && m < i; ++m) on = on_piece_body(m, b, p);
            if (!on) return false;
        }
        return true;
    };
    for (std::size_t k = i + 1; k <= k1 && k <= i + 4; ++k) {
        // The run may also end at a turn the other way, where this line is the outer one: the
        // line of its last piece then runs back to that join.
        if (turn(k) != 0 && turn(k) == -turn(k - 1) && turns_back(k - 1) &&
            on_bodies_around(k - 1, k, i >= 3 ? i - 3 : 0)) {
            last = k - 1;
            return true;
        }
        if (turn(k) != turn(k - 1)) return false;
        ErrorHandler search;
        double u_in = 1, u_out = 0;
        join_intersection(k, a, b, u_in, u_out, search);
        SectionPoint crossing;
        if (search.failed() || !evaluate_piece(k, u_out, a, b, false, crossing, search)) return false;
        const double end = k == k1 ? t1 : 1.0;
        const double step = slack / vector_length(vertices[k + 1] - vertices[k]);
        if (u_out >= -step && u_out <= end + step) {
            // The short pieces' halves on this side must lie on the outer pieces too: the line
            // no longer bounds them.
            if (!turns_back(k) || !on_bodies_around(k - 1, k, i - 1)) return false;
            last = k;
            return true;
        }
        if (!(u_out > end)) return false;
        between.push_back(crossing.position);
    }
    return false;
}

bool SegmentPathSection::on_piece_body(std::size_t k, double b, const RealVector& p) const {
    double width_value = 0, offset_value = 0;
    width->constant_value(width_value);
    offset->constant_value(offset_value);
    const double slack = static_cast<double>(global_config.tolerance);
    const RealVector d = real(vertices[k + 1] - vertices[k]), q = p - real(vertices[k]);
    const double n = euclidean_length(d.x, d.y);
    if (n < 1e-16) return false;
    const double along = (q.x * d.x + q.y * d.y) / n, lateral = (d.x * q.y - d.y * q.x) / n;
    return along >= -slack && along <= n + slack &&
           std::fabs(lateral - b * offset_value) <= std::fabs(width_value) / 2 + slack;
}

bool SegmentPathSection::inside_joint(std::size_t m, double a, double b) const {
    // Where the width or offset changes along the pieces their bodies are trapezoids.
    const bool slanted = width->kind != ConstantInterpolatorKind || offset->kind != ConstantInterpolatorKind;
    auto on = [&](std::size_t k, const RealVector& p) {
        return slanted ? on_trapezoid(k, b, p) : on_piece_body(k, b, p);
    };
    ErrorHandler search;
    for (double t : {0.0, 1.0})
        for (double f : {0.0, a}) {
            SectionPoint corner;
            if (!evaluate_piece(m, t, f, b, false, corner, search)) return false;
            if (!on(m - 1, corner.position) && !on(m + 1, corner.position)) return false;
        }
    if (!slanted) return true;
    // The line passing piece m by cuts off the end of piece m - 1 and the start of piece m + 1
    // on its side too; a tapered piece that widens or narrows fast may reach out past the
    // bodies around them.
    SectionPoint before_end, after_start;
    if (!evaluate_piece(m - 1, 1, a, b, false, before_end, search) ||
        !evaluate_piece(m + 1, 0, a, b, false, after_start, search))
        return false;
    return (on(m, before_end.position) || on(m + 1, before_end.position)) &&
           (on(m, after_start.position) || on(m - 1, after_start.position));
}

bool SegmentPathSection::passes_by(std::size_t i, double a, double b, double t_start, std::size_t k1, double t1,
                                   double& t_in, double& t_out) const {
    const RealVector in = real(vertices[i + 1] - vertices[i]), out = real(vertices[i + 2] - vertices[i + 1]);
    const double cross = in.x * out.y - in.y * out.x;
    if (cross == 0 || (a > 0 && cross < 0) || (a < 0 && cross > 0)) return false;
    double u_in = t_in, u_out = t_out;
    if (!crosses_within(i - 1, i + 1, a, b, t_start, i + 1 == k1 ? t1 : 1.0, u_in, u_out)) return false;
    if (!inside_joint(i, a, b)) return false;
    t_in = u_in;
    t_out = u_out;
    return true;
}

bool SegmentPathSection::vertex_width_join(std::size_t i, double a, double b, double cut, std::vector<IntVector>& joins,
                                           ErrorHandler& error) const {
    const RealVector in = real(vertices[i] - vertices[i - 1]), out = real(vertices[i + 1] - vertices[i]);
    const double in_length = euclidean_length(in.x, in.y), out_length = euclidean_length(out.x, out.y);
    const double u = static_cast<double>(i) / size;
    const double w = width_at(*this, u, error);
    double o = 0, slope = 0;
    offset->value_and_derivative(u, o, slope, error);
    if (error.failed()) return false;
    const double lateral = a * w + b * o;
    const RealVector d_in{in.x / in_length, in.y / in_length}, d_out{out.x / out_length, out.y / out_length};
    const RealVector n_in{-d_in.y, d_in.x}, n_out{-d_out.y, d_out.x};
    const RealVector v = real(vertices[i]);
    std::vector<RealVector> corners;
    if (cut < 0) {
        const double k = lateral / (1 + n_in.x * n_out.x + n_in.y * n_out.y);
        corners.push_back({v.x + (n_in.x + n_out.x) * k, v.y + (n_in.y + n_out.y) * k});
    } else {
        corners.push_back({v.x + n_in.x * lateral + d_in.x * cut, v.y + n_in.y * lateral + d_in.y * cut});
        corners.push_back({v.x + n_out.x * lateral - d_out.x * cut, v.y + n_out.y * lateral - d_out.y * cut});
    }
    const long grid = static_cast<long>(global_config.grid);
    const double limit = static_cast<double>(max_database_coordinate);
    SnappedSectionPoint pa, pb;
    if (!evaluate_piece_snapped(i - 1, 1, a, b, false, pa, error) ||
        !evaluate_piece_snapped(i, 0, a, b, false, pb, error))
        return false;
    joins = {pa.position};
    for (const RealVector& c : corners) {
        if (!(std::fabs(c.x) < limit) || !(std::fabs(c.y) < limit)) {
            error.error("Path evaluation gave a point that is not finite or lies outside the database range.");
            return false;
        }
        joins.push_back({snap_path_coordinate(c.x, grid), snap_path_coordinate(c.y, grid)});
    }
    joins.push_back(pb.position);
    joins.erase(std::unique(joins.begin(), joins.end()), joins.end());
    return true;
}

bool SegmentPathSection::keeps_next_start(std::size_t i, double a, double b, std::vector<IntVector>& joins,
                                          ErrorHandler& error) const {
    // Only where the next vertex turns the other way, so that this line is on its inner side.
    const RealVector in = real(vertices[i] - vertices[i - 1]), out = real(vertices[i + 1] - vertices[i]),
                     next = real(vertices[i + 2] - vertices[i + 1]);
    const double turn = in.x * out.y - in.y * out.x, next_turn = out.x * next.y - out.y * next.x;
    if (joins.size() < 2 || !((turn > 0 && next_turn < 0) || (turn < 0 && next_turn > 0))) return true;
    SnappedSectionPoint corner;
    if (!evaluate_piece_snapped(i + 1, 0, a, b, false, corner, error)) return false;
    const RealVector p = real(joins[joins.size() - 2]), q = real(joins.back()), c = real(corner.position);
    const RealVector chord = q - p, towards = c - p, vertex = real(vertices[i]) - p;
    const double chord_length = euclidean_length(chord.x, chord.y);
    if (chord_length < 1e-16) return true;
    const double side = (chord.x * towards.y - chord.y * towards.x) / chord_length;
    const double inside = chord.x * vertex.y - chord.y * vertex.x;
    // Beyond the cut, seen from the vertex, and behind where piece i starts on the line: the
    // next piece's corner sticks out past a short piece i and the cut would leave it outside.
    const double slack = static_cast<double>(global_config.tolerance);
    const double behind = (c.x - q.x) * out.x + (c.y - q.y) * out.y;
    if (!(inside > 0 ? side < -slack : side > slack) || !(behind < 0)) return true;
    // Only where the line then crosses into piece i + 1 within both pieces; where it folds at
    // the next vertex it runs through that corner anyway.
    {
        ErrorHandler search;
        double t_in = 1, t_out = 0;
        join_intersection(i + 1, a, b, t_in, t_out, search);
        if (search.failed() || !(t_in >= 0 && t_in <= 1 && t_out >= 0 && t_out <= 1)) return true;
    }
    // A corner that lies on the body of another piece is left to the lines around that one.
    if (width->kind == ConstantInterpolatorKind && offset->kind == ConstantInterpolatorKind)
        for (std::size_t k = 0; k + 1 < vertices.size(); ++k)
            if (k != i + 1 && on_piece_body(k, b, c)) return true;
    joins.insert(joins.end() - 1, corner.position);
    return true;
}

bool SegmentPathSection::on_trapezoid(std::size_t k, double b, const RealVector& p) const {
    ErrorHandler search;
    RealVector corners[4];
    const double sides[4][2] = {{0, -0.5}, {1, -0.5}, {1, 0.5}, {0, 0.5}};
    for (std::size_t m = 0; m < 4; ++m) {
        SectionPoint corner;
        if (!evaluate_piece(k, sides[m][0], sides[m][1], b, false, corner, search)) return false;
        corners[m] = corner.position;
    }
    const double slack = static_cast<double>(global_config.tolerance);
    for (std::size_t m = 0; m < 4; ++m) {
        const RealVector e = corners[(m + 1) % 4] - corners[m], w = p - corners[m];
        const double n = euclidean_length(e.x, e.y);
        if (n > 1e-16 && (e.x * w.y - e.y * w.x) / n < -slack) return false;
    }
    return true;
}

bool SegmentPathSection::edge_join(std::size_t i, double a, double b, double t_start, double end, double& t_in,
                                   double& t_out, std::vector<IntVector>& joins) const {
    ErrorHandler search;
    SectionPoint in0, in1, out0, out1, in_fold, out_fold;
    if (!evaluate_piece(i - 1, 0, a, b, false, in0, search) || !evaluate_piece(i - 1, 1, a, b, false, in1, search) ||
        !evaluate_piece(i, 0, a, b, false, out0, search) || !evaluate_piece(i, 1, a, b, false, out1, search) ||
        !evaluate_piece(i - 1, 1, fold_factor(in1.width, in1.offset, b), b, false, in_fold, search) ||
        !evaluate_piece(i, 0, fold_factor(out0.width, out0.offset, b), b, false, out_fold, search))
        return false;
    // Where the line p + t·d meets the segment from q to q + e: t, and s along the segment.
    auto meet = [](const RealVector& p, const RealVector& d, const RealVector& q, const RealVector& e, double& t,
                   double& s) {
        const double denominator = d.x * e.y - d.y * e.x;
        if (!(std::fabs(denominator) > 1e-16)) return false;
        const RealVector w = q - p;
        t = (w.x * e.y - w.y * e.x) / denominator;
        s = (w.x * d.y - w.y * d.x) / denominator;
        return s >= 0 && s <= 1;
    };
    double t = 0, s = 0;
    SnappedSectionPoint from, to;
    const RealVector in_line = in1.position - in0.position, out_line = out1.position - out0.position;
    if (meet(out0.position, out_line, in1.position, in_fold.position - in1.position, t, s) && t >= 0 && t <= end &&
        on_trapezoid(i - 1, b, out0.position)) {
        // The later piece's line leaves the earlier piece's body through its end.
        if (!evaluate_piece_snapped(i - 1, 1, a, b, false, from, search) ||
            !evaluate_piece_snapped(i, t, a, b, false, to, search))
            return false;
        t_in = 1;
        t_out = t;
    } else if (meet(in0.position, in_line, out0.position, out_fold.position - out0.position, t, s) && t >= t_start &&
               t <= 1 && on_trapezoid(i, b, in1.position)) {
        // The earlier piece's line enters the later piece's body through its start.
        if (!evaluate_piece_snapped(i - 1, t, a, b, false, from, search) ||
            !evaluate_piece_snapped(i, 0, a, b, false, to, search))
            return false;
        t_in = t;
        t_out = 0;
    } else {
        return false;
    }
    joins = {from.position, to.position};
    joins.erase(std::unique(joins.begin(), joins.end()), joins.end());
    return true;
}

bool SegmentPathSection::fold_points(std::size_t i, double a, double b, bool reverses, double t_start, double end,
                                     double& t_in, double& t_out, std::vector<IntVector>& joins,
                                     ErrorHandler& error) const {
    const long grid = static_cast<long>(global_config.grid);
    // The line folds where the centre line turns, when the centre line's own crossing lies
    // within the pieces (the vertex itself without an offset): the outline is then that of
    // the centre line's pieces. Otherwise it folds at the vertex's perpendiculars.
    double c_in = 1, c_out = 0;
    const bool centre = !reverses && centre_turn(i, b, t_start, end, c_in, c_out);
    SnappedSectionPoint in_line, out_line, in_vertex, out_vertex;
    if (centre) {
        if (!evaluate_piece_snapped(i - 1, c_in, a, b, false, in_line, error) ||
            !evaluate_piece_snapped(i, c_out, a, b, false, out_line, error) ||
            !evaluate_piece_snapped(i, c_out, 0, b, false, in_vertex, error))
            return false;
        out_vertex = in_vertex;
        t_in = c_in;
        t_out = c_out;
    } else {
        if (!evaluate_piece_snapped(i - 1, 1, a, b, false, in_line, error) ||
            !evaluate_piece_snapped(i, 0, a, b, false, out_line, error))
            return false;
        const double factor = fold_factor(out_line.width, out_line.offset, b);
        if (!evaluate_piece_snapped(i - 1, 1, factor, b, false, in_vertex, error) ||
            !evaluate_piece_snapped(i, 0, factor, b, false, out_vertex, error))
            return false;
        t_in = 1;
        t_out = 0;
    }
    IntVector in_fold = snap_point(in_vertex.position, grid), out_fold = snap_point(out_vertex.position, grid);
    if (a != 0 && i >= 2 && in_fold == out_fold && in_fold == vertices[i]) {
        // Right angles the opposite ways at both ends of a piece shorter than half the width:
        // the fold at the piece's start on the other side runs back along the piece's centre
        // line, and this one out along it, edge on edge. Rings drawn so fill the same, but
        // meshers that node them may not agree on which way the shared stretch runs; the fold
        // turns a grid step into the later piece instead, off that line.
        const IntVector d0 = vertices[i - 1] - vertices[i - 2], d1 = vertices[i] - vertices[i - 1],
                        d2 = vertices[i + 1] - vertices[i];
        const auto dot = [](const IntVector& u, const IntVector& v) {
            return static_cast<__int128>(u.x) * v.x + static_cast<__int128>(u.y) * v.y;
        };
        const auto cross = [](const IntVector& u, const IntVector& v) {
            return static_cast<__int128>(u.x) * v.y - static_cast<__int128>(u.y) * v.x;
        };
        double width_value = 0, offset_value = 0;
        width->constant_value(width_value);
        offset->constant_value(offset_value);
        const double length = euclidean_length(static_cast<double>(d1.x), static_cast<double>(d1.y));
        const double out_length = euclidean_length(static_cast<double>(d2.x), static_cast<double>(d2.y));
        if (width->kind == ConstantInterpolatorKind && offset->kind == ConstantInterpolatorKind && offset_value == 0 &&
            dot(d0, d1) == 0 && dot(d1, d2) == 0 && cross(d0, d1) != 0 &&
            (cross(d0, d1) > 0) != (cross(d1, d2) > 0) && length < std::fabs(width_value) / 2 &&
            out_length > 2 * grid) {
            const IntVector step = integral_scaled(real(d2), static_cast<double>(grid));
            in_fold = out_fold = snap_point(vertices[i] + step, grid);
        }
    }
    joins = {in_line.position, in_fold, out_fold, out_line.position};
    joins.erase(std::unique(joins.begin(), joins.end()), joins.end());
    return true;
}

void SegmentPathSection::sample(std::vector<IntVector>& points, bool first, bool last, SectionSamples& samples,
                                ErrorHandler& error, double u0, double u1, double a, double b) const {
    if (vertices.size() < 2) {
        error.error("Segment path section without two vertices.");
        return;
    }
    std::size_t k0, k1;
    double t0, t1;
    locate(u0, k0, t0);
    locate(u1, k1, t1);
    const long grid = static_cast<long>(global_config.grid);
    double t_start = t0;
    // The vertex whose iteration last sampled a piece (0: none to go back to), with the start
    // of that piece on the line and the sizes of the output before it.
    std::size_t previous = 0, previous_points = 0, previous_samples = 0;
    double previous_start = 0;
    // The last vertex of a run of short pieces whose line runs back between crossings.
    std::size_t bridged = 0;
    // The points the previous vertex's bevel or round join appended (the join's last point is
    // where the next piece's line starts, at t_start).
    std::size_t outer_points = 0;
    for (std::size_t i = k0 + 1; i <= k1; ++i) {
        const RealVector in = real(vertices[i] - vertices[i - 1]);
        const RealVector out = real(vertices[i + 1] - vertices[i]);
        const double cross = in.x * out.y - in.y * out.x;
        const bool outer = (a > 0 && cross < 0) || (a < 0 && cross > 0);
        const double in_length = euclidean_length(in.x, in.y), out_length = euclidean_length(out.x, out.y);
        std::vector<IntVector> joins;
        double t_in = 1, t_out = 0;
        // Lines whose width or offset changes along the pieces slant.
        const bool varies = width->kind != ConstantInterpolatorKind || offset->kind != ConstantInterpolatorKind;
        const double half_turn_tangent = std::tan(std::fabs(std::atan2(cross, in.x * out.x + in.y * out.y)) / 2);
        bool passed = false, passed_back = false, cut = false;
        IntVector cut_point;
        std::size_t cut_keep = 0;
        double cut_at = 0;
        if (outer && round_joins) {
            join_intersection(i, 0, b, t_in, t_out, error);
            if (error.failed()) return;
            SectionPoint pa, pb, pc;
            if (!evaluate_piece(i - 1, t_in, a, b, false, pa, error) ||
                !evaluate_piece(i, t_out, a, b, false, pb, error) || !evaluate_piece(i, t_out, 0, b, false, pc, error))
                return;
            const RealVector ac = pa.position - pc.position, bc = pb.position - pc.position;
            const double r = euclidean_length(ac.x, ac.y);
            const double theta0 = std::atan2(ac.y, ac.x);
            double theta1 = std::atan2(bc.y, bc.x);
            if (cross > 0 && theta1 < theta0) theta1 += 2 * M_PI;
            if (cross <= 0 && theta1 > theta0) theta1 -= 2 * M_PI;
            joins = arc_points(r, theta0, theta1, pc.position.x, pc.position.y);
            for (auto& p : joins) p = snap_point(p, grid);
            remove_duplicate_points(joins);
        } else if (outer && !round_joins && bevel_join_limit >= 0 && in_length > 1e-16 && out_length > 1e-16 &&
                   half_turn_tangent > bevel_join_limit) {
            const double w = width_at(*this, static_cast<double>(i) / size, error);
            if (error.failed()) return;
            if (varies) {
                // Where the width changes along the pieces their lines slant, and beyond the
                // vertex they run off wider or narrower than the vertex: the bevel is cut on the
                // lines of the vertex's own width, as far beyond the vertex as the step from
                // where those lines cross on the inner side reaches, and the pieces' lines end
                // at the vertex.
                const double cut = std::fabs(a) * w * std::max(0.0, 2 * bevel_join_limit - half_turn_tangent);
                if (!vertex_width_join(i, a, b, cut, joins, error)) return;
                t_in = 1;
                t_out = 0;
            } else {
                join_intersection(i, -a, b, t_in, t_out, error);
                if (error.failed()) return;
                const double o = std::fabs(a) * 2 * bevel_join_limit * w;
                // The bevel cuts the miter's tip, never the pieces themselves: on a sharp turn the
                // inner crossing lies so far back that the step from it would still end inside
                // the pieces' bodies, so the cut stops at the perpendicular where the centre line
                // turns (the vertex's own without an offset).
                double c_in = 1, c_out = 0;
                centre_turn(i, b, t_start, i == k1 ? t1 : 1.0, c_in, c_out);
                // Inner lines that cross ahead of the turn on both pieces would run the cut out
                // along their extensions; it starts where the inner lines of the vertex's own width
                // would cross instead.
                if (t_in > c_in && t_out < c_out) {
                    const double behind = std::fabs(a) * w * half_turn_tangent;
                    t_in = c_in - behind / in_length;
                    t_out = c_out + behind / out_length;
                }
                t_out = std::min(t_out - o / out_length, c_out);
                t_in = std::max(t_in + o / in_length, c_in);
                // Nor beyond the tip; a tip that lies behind the vertex leaves the cut at the
                // perpendicular.
                double m_in = 1, m_out = 0;
                {
                    ErrorHandler search;
                    join_intersection(i, a, b, m_in, m_out, search);
                    if (search.failed() || !(m_in >= c_in && m_out <= c_out)) m_in = c_in, m_out = c_out;
                }
                t_in = std::min(t_in, m_in);
                t_out = std::max(t_out, m_out);
                SnappedSectionPoint pa, pb;
                if (!evaluate_piece_snapped(i - 1, t_in, a, b, false, pa, error) ||
                    !evaluate_piece_snapped(i, t_out, a, b, false, pb, error))
                    return;
                joins = {pa.position, pb.position};
            }
            if (i < k1 && !keeps_next_start(i, a, b, joins, error)) return;
            if (!varies && joins.size() == 2) samples.bevels.push_back({i, joins[0], joins[1]});
        } else {
            // On a boundary line the crossing must lie within both pieces: ahead of where the
            // earlier piece begins on this line and before the later one ends. Past a sharp
            // turn of short pieces it lies behind them, and the line drawn through it would
            // double back across the bodies it bounds; a piece that turns straight back has no
            // crossing at all. The line then folds at the vertex: to the end of the earlier
            // piece, across its end to the vertex, and out along the start of the later piece.
            const bool reverses = cross == 0 && in.x * out.x + in.y * out.y < 0;
            if (!(a != 0 && reverses)) {
                join_intersection(i, a, b, t_in, t_out, error);
                if (error.failed()) return;
            }
            // A crossing within the tolerance of a piece's end counts as on it.
            const double end = i == k1 ? t1 : 1.0;
            const double slack = static_cast<double>(global_config.tolerance);
            const double in_slack = in_length > 0 ? slack / in_length : 0;
            const double out_slack = out_length > 0 ? slack / out_length : 0;
            // Lines whose width or offset changes along the pieces slant, and on the inner side
            // of a turn they may cross ahead of the vertex on either, out along its extension;
            // that runs off narrower or wider than the vertex and cuts into the other piece's
            // body or bulges out beyond it. The crossing must then lie on both pieces.
            bool slanted = varies && a != 0 && cross != 0 && !outer &&
                                 (t_in > 1 + in_slack || t_out < -out_slack);
            bool within = t_in >= t_start - in_slack && t_out <= end + out_slack && !slanted;
            if (within && varies && a != 0 && cross != 0 && !outer) {
                // A crossing on both pieces cuts off the later piece's start behind it and the
                // earlier piece's end ahead of it; each must lie on the other piece's body, which
                // a short or fast-narrowing piece may not reach.
                SectionPoint in_end, out_start;
                ErrorHandler search;
                slanted = !evaluate_piece(i - 1, 1, a, b, false, in_end, search) ||
                          !evaluate_piece(i, 0, a, b, false, out_start, search) ||
                          !on_trapezoid(i, b, in_end.position) || !on_trapezoid(i - 1, b, out_start.position);
                within = !slanted;
            }
            if (slanted && in_length > 1e-16 && out_length > 1e-16)
                within = edge_join(i, a, b, t_start, end, t_in, t_out, joins);
            if (varies && outer && within && in_length > 1e-16 && out_length > 1e-16 &&
                (t_in > 1 + in_slack || t_out < -out_slack)) {
                // On the outer side slanted lines that meet beyond the end of a piece meet on its
                // extension, which runs off wider or narrower than the vertex, as far as the
                // crossing (far beyond the tip of the vertex's own miter when they widen): the
                // join runs from the end of the earlier piece's line through that tip to the
                // start of the later one's.
                if (!vertex_width_join(i, a, b, -1, joins, error)) return;
                t_in = 1;
                t_out = 0;
            }
            if (a != 0 && !reverses && !varies && i <= bridged) {
                // Inside a run that an earlier vertex bridged (see below).
            } else if (a != 0 && (reverses || !within)) {
                // A crossing beyond the end of a middle piece: when the next vertex turns the
                // same way and this line crosses the next piece's line within both, the
                // short piece lies wholly inside the joint and the line passes it by.
                passed = !reverses && t_in >= t_start && i < k1 && passes_by(i, a, b, t_start, k1, t1, t_in, t_out);
                // A crossing behind the start of a short piece that the previous vertex turned
                // the other way: the line passes that piece by from the piece before it, when
                // the two cross within their pieces; what was drawn for the short piece goes.
                if (!passed && !reverses && !(t_in >= t_start) && previous != 0 && previous == i - 1 &&
                    inside_joint(i - 1, a, b) && crosses_within(i - 2, i, a, b, previous_start, end, t_in, t_out)) {
                    passed_back = true;
                } else if (!passed && !reverses && !varies && t_in <= 1 &&
                           (t_in >= t_start ||
                            cuts_join(points, outer_points, i, a, b, t_start, cut_keep, cut_point, cut_at)) &&
                           bridges(i, a, b, k1, t1, bridged)) {
                    // (A crossing behind the end of the previous vertex's bevel or round join:
                    // the run's line starts where it crosses that join instead.)
                    cut = !(t_in >= t_start);
                    // Short pieces between turns the same way, where the neighbours' lines run
                    // too close to parallel to cross (a U-turn tighter than the width): the line
                    // keeps its crossings with the short pieces' lines and runs back along them,
                    // from a crossing on the piece before to one on the piece after; folding at
                    // each vertex would lay the folds over each other.
                } else if (!passed && !fold_points(i, a, b, reverses, t_start, end, t_in, t_out, joins, error)) {
                    return;
                }
            }
        }
        const std::size_t joined = joins.size() >= 2 && outer ? joins.size() - 1 : 0;
        if (cut) {
            points.resize(cut_keep);
            points.push_back(cut_point);
            t_start = cut_at;
            previous = 0;
            outer_points = 0;
            continue;
        }
        outer_points = joined;
        if (passed_back) {
            points.resize(previous_points);
            samples.parameters.resize(previous_samples);
            samples.lengths.resize(previous_samples);
            previous = 0;
        } else {
            previous = i;
            previous_start = t_start;
            previous_points = points.size();
            previous_samples = samples.parameters.size();
        }
        sample_piece(points, first, last, samples, error, passed_back ? i - 2 : i - 1,
                     passed_back ? previous_start : t_start, t_in, a, b);
        if (error.failed()) return;
        if (joins.size() >= 2) points.insert(points.end(), joins.begin(), joins.end() - 1);
        if (too_many(points, error)) return;
        t_start = t_out;
        if (passed) {
            ++i;
            previous = 0;
        }
    }
    sample_piece(points, first, last, samples, error, k1, t_start, t1, a, b);
    if (error.failed()) return;
    if (a == 0) {
        SnappedSectionPoint e;
        if (!evaluate_piece_snapped(k1, t1, 0, b, false, e, error)) return;
        record_range_end(points, samples, static_cast<double>(k1) + t1, e.position);
    }
}

}  // namespace zolt
