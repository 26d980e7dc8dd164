// The lateral lines of a whole path, its measures along the spine or center line, and its
// outline polygon (right boundary, end cap, left boundary back, start cap).
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

#include "core/base/config.h"
#include "core/base/error_handler.h"
#include "core/geometry/boolean.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"
#include "core/paths/outline_rings.h"
#include "core/paths/path.h"

namespace zolt {

namespace {

IntVector nearest(const RealVector& p) { return {round_to_long(p.x), round_to_long(p.y)}; }

RealVector real(const IntVector& p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

RealVector unit(const RealVector& v) {
    const double n = euclidean_length(v.x, v.y);
    return n < 1e-16 ? v : RealVector{v.x / n, v.y / n};
}

bool fits(const RealVector& p) {
    const double limit = static_cast<double>(max_database_coordinate);
    return std::fabs(p.x) < limit && std::fabs(p.y) < limit;
}

// One cap: the two corners (first is where the cap starts), joined around the back for a
// round cap or through an extension for a square one.
bool cap_points(const RealVector& first, const RealVector& second, const RealVector& g_first,
                const RealVector& g_second, bool round, double extension, double sign, std::vector<IntVector>& out,
                ErrorHandler& error) {
    if (!fits(first) || !fits(second)) {
        error.error("Path outline corner outside the database range.");
        return false;
    }
    const RealVector d = first - second;
    const double w = euclidean_length(d.x, d.y);
    out.clear();
    if (round) {
        const double angle = std::atan2(d.y, d.x);
        out = arc_points(w / 2, angle, angle + M_PI, (first.x + second.x) / 2, (first.y + second.y) / 2);
    } else if (extension != 0 && w > 0) {
        const RealVector e = scaled_to_length(g_first + g_second, sign * extension * w);
        if (!fits(first + e) || !fits(second + e)) {
            error.error("Path outline corner outside the database range.");
            return false;
        }
        out = {nearest(first), nearest(first + e), nearest(second + e), nearest(second)};
    } else {
        out = {nearest(first), nearest(second)};
    }
    const long grid = static_cast<long>(global_config.grid);
    for (auto& p : out) p = snap_point(p, grid);
    remove_duplicate_points(out);
    return true;
}

RealVector times(double s, const RealVector& v) { return {s * v.x, s * v.y}; }

// A flush cap of a constant-width segment path whose own piece (`own`) is short may leave
// another piece's corner outside: the pieces' lines cross ahead of that corner, which sticks
// out past the cap's line. The cap (`cap`, from its first corner to its second) then runs out
// around the part of that piece beyond its line, where that part's corners lie on no other
// piece's body, it leaves the line between the cap's corners and its way round meets no line of
// the rest of the outline (`rest`, an open chain of the ring's other points). An outer bevel's
// cut at vertex `own` runs out so too (`bevel`): away from the vertex, around the pieces other
// than the two it joins and only around parts no other loop of the ring covers; pieces beyond
// its line but wholly off the cut are left alone.
void run_out_around(const SegmentPathSection& section, std::size_t own, std::vector<IntVector>& cap,
                    const std::function<const std::vector<IntVector>&()>& rest_of, bool bevel = false) {
    double width = 0, offset = 0;
    if (cap.size() != 2 || !section.width->constant_value(width) || !section.offset->constant_value(offset)) return;
    const std::vector<IntVector>& vertices = section.vertices;
    const std::size_t pieces = vertices.size() - 1;
    const double half = std::fabs(width) / 2, slack = static_cast<double>(global_config.tolerance);
    const RealVector first = real(cap[0]), second = real(cap[1]), chord = second - first;
    const double chord_length = euclidean_length(chord.x, chord.y);
    const RealVector along_own = bevel ? real(vertices[own]) - first : real(vertices[own + 1] - vertices[own]);
    if (chord_length < 1e-16 || euclidean_length(along_own.x, along_own.y) < 1e-16) return;
    // Away from the cap's piece (the bevel's vertex), across the cap's line.
    RealVector outward{chord.y / chord_length, -chord.x / chord_length};
    const RealVector towards_own = own == 0 || bevel ? along_own : -along_own;
    if (outward.x * towards_own.x + outward.y * towards_own.y > 0) outward = -outward;
    auto beyond = [&](const RealVector& p) { return (p - first).x * outward.x + (p - first).y * outward.y; };
    auto on_body = [&](std::size_t k, const RealVector& p) {
        const RealVector d = real(vertices[k + 1] - vertices[k]), q = p - real(vertices[k]);
        const double n = euclidean_length(d.x, d.y);
        if (n < 1e-16) return false;
        const double s = (q.x * d.x + q.y * d.y) / n, lateral = (d.x * q.y - d.y * q.x) / n;
        return s >= -slack && s <= n + slack && std::fabs(lateral - offset) <= half + slack;
    };
    struct Way {
        double from, to;
        std::vector<RealVector> points;
        std::size_t piece;
    };
    std::vector<Way> ways;
    // A bevel looks at the few pieces around its vertex only.
    const std::size_t from_piece = bevel && own > 4 ? own - 4 : 0;
    const std::size_t to_piece = bevel ? std::min(pieces, own + 4) : pieces;
    for (std::size_t m = from_piece; m < to_piece; ++m) {
        if (m == own || (bevel && m + 1 == own)) continue;
        const RealVector p = real(vertices[m]), d = real(vertices[m + 1] - vertices[m]);
        const double n = euclidean_length(d.x, d.y);
        if (n < 1e-16) continue;
        const RealVector normal{-d.y / n, d.x / n};
        const RealVector corners[4] = {p + times(offset - half, normal), p + d + times(offset - half, normal),
                                       p + d + times(offset + half, normal), p + times(offset + half, normal)};
        std::size_t out_count = 0;
        for (const RealVector& c : corners) out_count += beyond(c) > slack;
        if (out_count == 0) continue;
        // Around the body from the corner after the last one inside to the line's next crossing.
        std::size_t start = 4;
        for (std::size_t k = 0; k < 4; ++k)
            if (!(beyond(corners[k]) > slack) && beyond(corners[(k + 1) % 4]) > slack) start = k;
        if (start == 4) {
            if (bevel) continue;
            return;  // The whole piece lies beyond the line.
        }
        auto crossing = [&](const RealVector& a, const RealVector& b) {
            const double fa = beyond(a), fb = beyond(b);
            return a + times(fa / (fa - fb), b - a);
        };
        Way way;
        way.points.push_back(crossing(corners[start], corners[(start + 1) % 4]));
        std::size_t k = (start + 1) % 4;
        for (; beyond(corners[k]) > slack; k = (k + 1) % 4) way.points.push_back(corners[k]);
        if (way.points.size() != out_count + 1) return;  // Not one stretch beyond the line.
        way.points.push_back(crossing(corners[(k + 3) % 4], corners[k]));
        auto at = [&](const RealVector& q) {
            return ((q - first).x * chord.x + (q - first).y * chord.y) / chord_length;
        };
        way.from = at(way.points.front());
        way.to = at(way.points.back());
        if (way.from > way.to) {
            std::reverse(way.points.begin(), way.points.end());
            std::swap(way.from, way.to);
        }
        if (bevel && (way.to < slack || way.from > chord_length - slack)) continue;
        if (!(way.from > -slack) || !(way.to < chord_length + slack)) return;
        way.piece = m;
        ways.push_back(std::move(way));
    }
    if (ways.empty()) return;
    const std::vector<IntVector>& rest = rest_of();
    for (const Way& way : ways)
        for (std::size_t c = 1; c + 1 < way.points.size(); ++c)
            for (std::size_t j = 0; j < pieces; ++j)
                if (j != way.piece && on_body(j, way.points[c])) return;
    std::sort(ways.begin(), ways.end(), [](const Way& x, const Way& y) { return x.from < y.from; });
    const long grid = static_cast<long>(global_config.grid);
    // The way round may start or end at a corner of the cap, where the line it continues ends.
    auto meets_elsewhere = [&](const IntVector& e0, const IntVector& e1, const IntVector& r0, const IntVector& r1) {
        if (!segments_meet(e0, e1, r0, r1)) return false;
        for (const IntVector& corner : cap) {
            if ((e0 != corner && e1 != corner) || (r0 != corner && r1 != corner)) continue;
            const RealVector e = real(e0 == corner ? e1 : e0) - real(corner);
            const RealVector r = real(r0 == corner ? r1 : r0) - real(corner);
            if (e.x * r.y - e.y * r.x != 0) return false;
            return e.x * r.x + e.y * r.y > 0;
        }
        return true;
    };
    // Whether the ring (`rest`, closed by the cap) already winds around p.
    auto wound = [&](const RealVector& p) {
        int winding = 0;
        for (std::size_t j = 0; j < rest.size(); ++j) {
            const RealVector a = real(rest[j]), b = real(rest[(j + 1) % rest.size()]);
            const double side = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
            if (a.y <= p.y && p.y < b.y && side > 0) ++winding;
            else if (b.y <= p.y && p.y < a.y && side < 0) --winding;
        }
        return winding != 0;
    };
    // A bevel's way round a part that other loops of the ring already cover is left out (its
    // lines are still checked, so that the other ways stay as they would be).
    std::vector<IntVector> result{cap[0]}, kept{cap[0]};
    for (std::size_t w = 0; w < ways.size(); ++w) {
        if (w > 0 && !(ways[w].from > ways[w - 1].to + slack)) return;
        std::vector<IntVector> points;
        for (const RealVector& p : ways[w].points) points.push_back(snap_point(nearest(p), grid));
        // Where the way leaves the cap's line its points round onto the grid beyond that line,
        // never into the cap's own piece.
        for (std::size_t end : {std::size_t{0}, ways[w].points.size() - 1}) {
            const RealVector& p = ways[w].points[end];
            const double g = static_cast<double>(grid);
            const double x0 = std::floor(p.x / g) * g, y0 = std::floor(p.y / g) * g;
            double best = -1;
            for (double x : {x0, x0 + g})
                for (double y : {y0, y0 + g}) {
                    const RealVector c{x, y};
                    const double distance = euclidean_length(c.x - p.x, c.y - p.y);
                    if (beyond(c) >= 0 && (best < 0 || distance < best)) {
                        best = distance;
                        points[end] = nearest(c);
                    }
                }
        }
        remove_duplicate_points(points);
        // Nor the ways round other pieces before it.
        for (std::size_t k = 0; k + 1 < points.size(); ++k) {
            for (std::size_t j = 0; j + 1 < rest.size(); ++j)
                if (meets_elsewhere(points[k], points[k + 1], rest[j], rest[j + 1])) return;
            for (std::size_t j = 0; j + 1 < result.size(); ++j)
                if (segments_meet(points[k], points[k + 1], result[j], result[j + 1])) return;
        }
        result.insert(result.end(), points.begin(), points.end());
        RealVector centre{0, 0};
        const double share = 1.0 / static_cast<double>(ways[w].points.size());
        for (const RealVector& q : ways[w].points) centre = centre + times(share, q);
        if (!bevel || !wound(centre)) kept.insert(kept.end(), points.begin(), points.end());
    }
    if (bevel) result = std::move(kept);
    result.push_back(cap[1]);
    remove_duplicate_points(result);
    cap = std::move(result);
}

// The outer bevels of a constant-width segment path (`bevels`, as the sampling of its lines
// drew them) whose cut leaves out the corner of a piece beyond the two it joins (a short piece
// between them that the line passes by lets that corner stick out past the cut) run out around
// that piece's part beyond the cut, as flat caps do. Only without an offset: the vertex then
// lies behind each cut.
void run_bevels_out(const SegmentPathSection& section, const std::vector<SectionSamples::Cut>& bevels,
                    std::vector<IntVector>& ring) {
    double width = 0, offset = 0;
    if (bevels.empty() || ring.size() < 3 || section.vertices.size() < 3 ||
        section.size != static_cast<double>(section.vertices.size() - 1) || !section.width->constant_value(width) ||
        !section.offset->constant_value(offset) || offset != 0)
        return;
    // The bevels by their points, in either direction (the left line runs backwards in the ring).
    using Key = std::array<decltype(IntVector::x), 4>;
    auto key = [](const IntVector& p, const IntVector& q) { return Key{p.x, p.y, q.x, q.y}; };
    std::map<Key, std::size_t> by_points;
    for (const SectionSamples::Cut& cut : bevels) {
        by_points.emplace(key(cut.from, cut.to), cut.vertex);
        by_points.emplace(key(cut.to, cut.from), cut.vertex);
    }
    // Each way round is checked against the whole ring: on a path of very many bevels whose
    // cuts leave corners out the later ones stay cut.
    const std::size_t budget = std::size_t{1} << 22;
    std::size_t work = 0;
    for (std::size_t j = 0; j < ring.size() && work < budget; ++j) {
        const std::size_t next = (j + 1) % ring.size();
        const auto found = by_points.find(key(ring[j], ring[next]));
        if (found == by_points.end()) continue;
        std::vector<IntVector> cut{ring[j], ring[next]}, rest;
        auto rest_of = [&]() -> const std::vector<IntVector>& {
            work += ring.size() + 4 * section.vertices.size();
            rest.assign(ring.begin() + static_cast<std::ptrdiff_t>(next), ring.end());
            if (next != 0) rest.insert(rest.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(j) + 1);
            return rest;
        };
        run_out_around(section, found->second, cut, rest_of, true);
        if (cut.size() <= 2) continue;
        ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(j) + 1, cut.begin() + 1, cut.end() - 1);
        j += cut.size() - 2;
    }
}

// The end of `first` on the line (a, b) at t_end, then the fold points at the join: the
// centre line's crossing when it is given (t_next on `second`), else the points that
// fold_factor gives at the end of `first` and the start of `second`. The start of `second` on
// the line follows when it is sampled.
bool append_fold(const PathSection& first, const PathSection& second, double a, double b, bool centre, double t_end,
                 double t_next, std::vector<IntVector>& points, ErrorHandler& error) {
    const long grid = static_cast<long>(global_config.grid);
    SnappedSectionPoint end, in_vertex, out_vertex;
    if (centre) {
        if (!first.evaluate_snapped(t_end, a, b, false, end, error) ||
            !second.evaluate_snapped(t_next, 0, b, false, in_vertex, error))
            return false;
        out_vertex = in_vertex;
    } else {
        SnappedSectionPoint start;
        if (!first.evaluate_snapped(first.size, a, b, false, end, error) ||
            !second.evaluate_snapped(0, a, b, false, start, error) ||
            !first.evaluate_snapped(first.size, fold_factor(end.width, end.offset, b), b, false, in_vertex, error) ||
            !second.evaluate_snapped(0, fold_factor(start.width, start.offset, b), b, false, out_vertex, error))
            return false;
    }
    for (const IntVector& p : {end.position, snap_point(in_vertex.position, grid), snap_point(out_vertex.position, grid)})
        if (points.empty() || points.back() != p) points.push_back(p);
    return true;
}

enum class Slant { none, inner, outer };

// Whether the crossing (t_end on `first`, t_next on `second`) of slanted boundary lines at a
// section joint lies ahead of the joint on both on its inner side, or, on its outer side,
// farther from the joint than the tip of a miter of the joint's own width, which `tip` then
// receives. Lines of constant profiles never slant.
Slant slanted_join(const PathSection& first, const PathSection& second, double a, double b, double t_end,
                   double t_next, IntVector& tip, ErrorHandler& error) {
    double value = 0;
    const bool constant = first.width->constant_value(value) && second.width->constant_value(value) &&
                          first.offset->constant_value(value) && second.offset->constant_value(value);
    if (constant || !(t_end > first.size) || !(t_next < 0)) return Slant::none;
    SectionPoint centre, next, crossing;
    if (!first.evaluate(first.size, 0, b, false, centre, error) || !second.evaluate(0, 0, b, false, next, error) ||
        !first.evaluate(t_end, a, b, false, crossing, error))
        return Slant::none;
    const RealVector g = unit(centre.gradient), h = unit(next.gradient);
    const double cross = g.x * h.y - g.y * h.x, dot = g.x * h.x + g.y * h.y;
    if (cross == 0) return Slant::none;
    const bool outer = (a > 0 && cross < 0) || (a < 0 && cross > 0);
    if (!outer) return Slant::inner;
    const double lateral = a * centre.width;
    const double k = lateral / (1 + dot);
    const RealVector corner{centre.position.x - (g.y + h.y) * k, centre.position.y + (g.x + h.x) * k};
    const double reach = std::fabs(lateral) * std::sqrt(2 / (1 + dot));
    const RealVector d = crossing.position - centre.position;
    if (!(euclidean_length(d.x, d.y) > reach + static_cast<double>(global_config.tolerance))) return Slant::none;
    if (!fits(corner)) {
        error.error("Path outline corner outside the database range.");
        return Slant::none;
    }
    tip = snap_point(nearest(corner), static_cast<long>(global_config.grid));
    return Slant::outer;
}

// Whether p lies outside the ring (by the nonzero rule) farther than a grid step from it, so
// that more than rounding leaves it out.
bool beyond_ring(const IntVector& p, const std::vector<IntVector>& ring) {
    if (point_in_polygon(p, ring)) return false;
    const double step = static_cast<double>(global_config.grid);
    const RealVector x = real(p);
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const RealVector a = real(ring[k]), d = real(ring[(k + 1) % ring.size()]) - a, e = x - a;
        const double length = d.x * d.x + d.y * d.y;
        const double t = length > 0 ? std::clamp((e.x * d.x + e.y * d.y) / length, 0.0, 1.0) : 0.0;
        const RealVector off = e - times(t, d);
        if (off.x * off.x + off.y * off.y <= step * step) return false;
    }
    return true;
}

// Whether the ring leaves part of a piece's quadrilateral out: a corner or the middle of a side
// beyond it, or a point a little inside a corner (at least three grid steps in) outside it,
// where a cap or a fold cuts the corner's wedge off.
bool leaves_out(const std::vector<IntVector>& ring, const std::array<IntVector, 4>& corners) {
    const double grid = static_cast<double>(global_config.grid);
    const RealVector centre =
        times(0.25, real(corners[0]) + real(corners[1]) + real(corners[2]) + real(corners[3]));
    for (std::size_t c = 0; c < 4; ++c) {
        const IntVector &p = corners[c], &q = corners[(c + 1) % 4];
        const RealVector in = centre - real(p);
        const double reach = euclidean_length(in.x, in.y);
        const double f = reach > 0 ? std::min(0.5, std::max(0.02, 3 * grid / reach)) : 0;
        if (beyond_ring(p, ring) || beyond_ring({p.x + (q.x - p.x) / 2, p.y + (q.y - p.y) / 2}, ring) ||
            !point_in_polygon(nearest(real(p) + times(f, in)), ring))
            return true;
    }
    return false;
}

// A ring that crosses or touches itself is redrawn as the union of what it winds around and
// the bodies of its segment sections' pieces that it leaves partly out (leaves_out: a line
// folding at a vertex or passing a short piece by, or a cap, may cut a piece's corner off),
// where that union is one polygon without holes whose ring is simple: a path whose pieces unite
// into a simple polygon gets a simple outline covering them. Elsewhere (a path looping round a
// hole, joins closing round a gap, a union the grid pinches, a failure of the boolean, a ring
// too tangled to test within ring_is_simple's budget) the ring stays as it was drawn. The
// ring's own crossings are walked first; rings touching themselves and rings beside pieces go
// through the snap-rounded union, and what that cannot settle through the boolean engine. The
// new ring starts where the old one did when that point is one of its corners.
void redraw_crossing_ring(const std::vector<std::shared_ptr<PathSection>>& sections, std::vector<IntVector>& ring) {
    // The pieces' bodies that the ring leaves partly out, after the ring itself.
    std::vector<std::vector<IntVector>> parts(1);
    ErrorHandler error;
    for (const auto& section : sections) {
        if (section->kind != SegmentSectionKind) continue;
        const auto& segment = static_cast<const SegmentPathSection&>(*section);
        for (std::size_t k = 0; k + 1 < segment.vertices.size(); ++k) {
            std::array<IntVector, 4> corners;
            std::size_t c = 0;
            for (const auto& [t, a] : {std::pair{0.0, -0.5}, {1.0, -0.5}, {1.0, 0.5}, {0.0, 0.5}}) {
                SnappedSectionPoint p;
                if (!segment.evaluate_piece_snapped(k, t, a, 1, false, p, error)) return;
                corners[c++] = p.position;
            }
            if (!leaves_out(ring, corners)) continue;
            std::vector<IntVector> body(corners.begin(), corners.end());
            remove_duplicate_points(body);
            if (body.size() >= 3 && ring_area_exact(body) != 0) parts.push_back(std::move(body));
        }
    }
    std::vector<IntVector> outline;
    RingUnion united = parts.size() == 1 ? unite_ring(ring, outline) : RingUnion::undecided;
    if (united == RingUnion::undecided) {
        parts[0] = ring;
        united = unite_rings(parts, outline);
    }
    if (united == RingUnion::not_simple) return;
    if (united == RingUnion::undecided) {
        std::vector<Polygon> polygons;
        polygons.reserve(parts.size());
        for (auto& part : parts)
            polygons.emplace_back(std::move(part), std::vector<std::vector<IntVector>>{}, normalized_rings);
        std::vector<Polygon> result = merge_polygons(polygons, {}, BooleanUnion, error);
        if (error.failed() || result.size() != 1 || !result[0].holes.empty() || !ring_is_simple(result[0].vertices))
            return;
        outline = std::move(result[0].vertices);
    }
    const auto start = std::find(outline.begin(), outline.end(), ring.front());
    if (start != outline.end()) std::rotate(outline.begin(), start, outline.end());
    ring = std::move(outline);
}

}  // namespace

void Path::sample_vertices(std::vector<IntVector>& points, bool add_end, ErrorHandler& error, double a, double b,
                           std::vector<SectionSamples::Cut>* bevels) const {
    const bool spine = a == 0 && b == 0, center = a == 0 && b == 1;
    std::vector<SectionSamples> scratch;
    std::vector<SectionSamples>& records =
        spine ? filled_caches().spine_samples : center ? filled_caches().center_samples : scratch;
    records.assign(path_sections.size(), SectionSamples{});
    const std::size_t n = path_sections.size();
    if (n == 0) {
        if (add_end) {
            const double lateral = static_cast<double>(end_width) * a + static_cast<double>(end_offset) * b;
            points.emplace_back(end_position.x, end_position.y + static_cast<long>(lateral));
        }
        return;
    }
    auto fail = [&]() { records.clear(); };
    IntVector tip;
    std::size_t e = 0;
    double s = 0;
    // The crossing of the line on sections j and k. On a boundary line a search that finds no
    // crossing (the lines run parallel, as when the path turns straight back) answers false
    // instead of failing.
    auto crossing = [&](std::size_t j, std::size_t k, double& t_end, double& t_next) {
        t_end = path_sections[j]->size;
        t_next = 0;
        if (a == 0) {
            section_join_intersection(*path_sections[j], *path_sections[k], a, b, t_end, t_next, error);
            return true;
        }
        ErrorHandler search;
        section_join_intersection(*path_sections[j], *path_sections[k], a, b, t_end, t_next, search);
        if (!search.failed()) return true;
        if (search.message.rfind("Unable to find intersection", 0) != 0) error.error(search.message);
        return false;
    };
    for (std::size_t i = 1; i < n; ++i) {
        double t_end, t_next;
        const bool found = crossing(e, i, t_end, t_next);
        if (error.failed()) return fail();
        // A boundary line folds at the join, as the pieces of a segment section do, where it
        // has no crossing, where the crossing lies behind where section e begins on it or
        // beyond the end of the last section (a crossing at the very end of the last section
        // is its end corner), and where it lies beyond the end of section i but the line finds
        // no crossing within the section after it either, so that section i is not swallowed
        // by the joint.
        const double size = path_sections[i]->size;
        const bool closing = a != 0 && i == n - 1;
        bool fold = a != 0 && (!found || !(t_end >= s) || (closing && !(t_next <= size)));
        // Where widths change along the sections the lines slant: on the inner side of the
        // joint they may cross ahead of it on both, far out along their extensions (the line
        // folds), and on the outer side far beyond the tip a miter of the joint's own width has
        // (the join runs through that tip).
        Slant slant = Slant::none;
        if (a != 0 && found && !fold) {
            slant = slanted_join(*path_sections[e], *path_sections[i], a, b, t_end, t_next, tip, error);
            if (error.failed()) return fail();
            fold = slant == Slant::inner;
        }
        if (slant == Slant::outer) {
            const PathSection& before = *path_sections[e];
            if (before.size > s) {
                before.sample(points, e == 0, false, records[e], error, s, before.size, a, b);
                if (error.failed()) return fail();
            }
            SnappedSectionPoint end, start;
            if (!before.evaluate_snapped(before.size, a, b, false, end, error) ||
                !path_sections[i]->evaluate_snapped(0, a, b, false, start, error))
                return fail();
            for (const IntVector& p : {end.position, tip})
                if (points.empty() || points.back() != p) points.push_back(p);
            s = 0;
            e = i;
            continue;
        }
        if (!fold && a != 0 && !closing && !(t_next < size)) {
            double u_end, u_next;
            const bool ahead = crossing(e, i + 1, u_end, u_next);
            if (error.failed()) return fail();
            fold = !(ahead && u_end >= s && u_next <= path_sections[i + 1]->size);
        }
        if (fold) {
            // As for pieces, the fold follows the centre line's crossing where that lies within
            // the two sections.
            double c_end = path_sections[e]->size, c_next = 0;
            bool centre = false;
            if (found) {
                ErrorHandler search;
                section_join_intersection(*path_sections[e], *path_sections[i], 0, b, c_end, c_next, search);
                centre = !search.failed() && c_end >= s && c_next <= size;
            }
            const double stop = centre ? c_end : path_sections[e]->size;
            if (stop > s) {
                path_sections[e]->sample(points, e == 0, false, records[e], error, s, stop, a, b);
                if (error.failed()) return fail();
            }
            if (!append_fold(*path_sections[e], *path_sections[i], a, b, centre, c_end, c_next, points, error))
                return fail();
            s = centre ? c_next : 0;
            e = i;
            continue;
        }
        if (t_next < size || closing) {
            if (t_end > s) {
                path_sections[e]->sample(points, e == 0, e == n - 1, records[e], error, s, t_end, a, b);
                if (error.failed()) return fail();
            }
            s = t_next;
            e = i;
        }
    }
    path_sections[e]->sample(points, e == 0, e == n - 1, records[e], error, s, path_sections[e]->size, a, b);
    if (error.failed()) return fail();
    if (bevels)
        for (const SectionSamples& record : records)
            bevels->insert(bevels->end(), record.bevels.begin(), record.bevels.end());
    if (spine || center) {
        double sum = 0;
        for (auto& record : records)
            for (double& length : record.lengths) {
                sum += length;
                length = sum;
            }
    }
    if (add_end) {
        SnappedSectionPoint last;
        if (path_sections[e]->evaluate_snapped(path_sections[e]->size, a, b, false, last, error))
            points.push_back(last.position);
    }
}

bool Path::straight_center_line(std::vector<IntVector>& points) const {
    // What sampling the center line gives for one segment section with a constant zero
    // offset: every join of centre lines meets at its vertex, so each vertex is evaluated
    // exactly, snapped to the half grid and kept unless it lies within the tolerance of the
    // point kept before it; the end is always appended.
    if (path_sections.size() != 1 || path_sections[0]->kind != SegmentSectionKind || has_offset()) return false;
    const auto& section = static_cast<const SegmentPathSection&>(*path_sections[0]);
    double width = 0;
    if (!section.width->constant_value(width) || !std::isfinite(width)) return false;
    const std::vector<IntVector>& vertices = section.vertices;
    if (vertices.size() < 2 || vertices.size() > max_path_points ||
        section.size != static_cast<double>(vertices.size() - 1))
        return false;
    const double limit = static_cast<double>(max_database_coordinate);
    for (const IntVector& v : vertices)
        if (!(std::fabs(static_cast<double>(v.x)) < limit) || !(std::fabs(static_cast<double>(v.y)) < limit))
            return false;
    const long step = static_cast<long>(global_config.grid) / 2;
    const double tolerance = static_cast<double>(global_config.tolerance * global_config.tolerance);
    auto snapped = [step](const IntVector& v) {
        return IntVector{snap_path_coordinate(static_cast<double>(v.x), step),
                         snap_path_coordinate(static_cast<double>(v.y), step)};
    };
    points.clear();
    points.reserve(vertices.size());
    for (std::size_t k = 0; k + 1 < vertices.size(); ++k) {
        const IntVector p = snapped(vertices[k]);
        if (!points.empty()) {
            const double dx = static_cast<double>(p.x - points.back().x);
            const double dy = static_cast<double>(p.y - points.back().y);
            if (dx * dx + dy * dy < tolerance) continue;
        }
        points.push_back(p);
    }
    points.push_back(snapped(vertices.back()));
    return true;
}

double Path::length(bool include_offset, ErrorHandler& error) const {
    if (path_sections.empty()) return 0;
    Caches& kept = filled_caches();
    std::vector<SectionSamples>& records = include_offset ? kept.center_samples : kept.spine_samples;
    if (records.empty()) {
        std::vector<IntVector> scratch;
        sample_vertices(scratch, true, error, 0, include_offset ? 1 : 0);
        if (error.failed()) return -1;
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (!it->lengths.empty()) return it->lengths.back();
    return 0;
}

void Path::interpolate(const std::vector<double>& distances, bool include_offset, ErrorHandler& error,
                       std::vector<IntVector>& positions, std::vector<RealVector>& gradients,
                       std::vector<long>& widths, std::vector<long>& offsets) const {
    const double total = length(include_offset, error);
    if (error.failed()) return;
    const std::size_t count = distances.size();
    positions.resize(count);
    gradients.resize(count);
    widths.resize(count);
    offsets.resize(count);
    if (total == 0) {
        std::fill(positions.begin(), positions.end(), end_position);
        std::fill(gradients.begin(), gradients.end(), RealVector{1, 0});
        std::fill(widths.begin(), widths.end(), end_width);
        std::fill(offsets.begin(), offsets.end(), end_offset);
        return;
    }
    const double b = include_offset ? 1 : 0;
    const Caches& kept = filled_caches();
    const std::vector<SectionSamples>& records = include_offset ? kept.center_samples : kept.spine_samples;
    for (std::size_t k = 0; k < count; ++k) {
        const double d = distances[k];
        const double m = d < 0 ? 0 : std::min(total, d);
        std::size_t index = records.size();
        for (std::size_t r = 0; r < records.size(); ++r) {
            if (records[r].lengths.size() >= 2 && records[r].lengths.back() >= m) {
                index = r;
                break;
            }
        }
        if (index == records.size()) {
            error.error("Unexpected error in distance parametrization.");
            return;
        }
        const auto& lengths = records[index].lengths;
        const auto& parameters = records[index].parameters;
        // First entry not below m; the bracket is the pair ending there.
        std::size_t j = static_cast<std::size_t>(std::lower_bound(lengths.begin(), lengths.end(), m) - lengths.begin());
        if (j == 0) j = 1;
        if (j >= lengths.size()) j = lengths.size() - 1;
        const double s0 = lengths[j - 1], s1 = lengths[j];
        const double u = s0 == s1 ? parameters[j - 1]
                                  : ((m - s0) * parameters[j] + (s1 - m) * parameters[j - 1]) / (s1 - s0);
        SnappedSectionPoint point;
        if (!path_sections[index]->evaluate_snapped(u, 0, b, false, point, error)) return;
        positions[k] = point.position;
        gradients[k] = unit(point.gradient);
        if (!(std::fabs(point.width) < 9e18) || !(std::fabs(point.offset) < 9e18)) {
            error.error("Path width and offset must be finite and inside the database range.");
            return;
        }
        widths[k] = round_to_long(point.width);
        offsets[k] = round_to_long(point.offset);
    }
}

std::vector<IntegrationPoint> Path::integration_points(bool include_offset, ErrorHandler& error, double width_rtol,
                                                       double offset_rtol, double curvature_rtol) const {
    std::vector<IntegrationPoint> result;
    const double total = length(include_offset, error);
    if (error.failed()) return result;
    if (total <= 0) {
        result.push_back({end_position, {1, 0}, 0, static_cast<double>(end_width), static_cast<double>(end_offset), 0});
        return result;
    }
    const double b = include_offset ? 1 : 0;
    const Caches& kept = filled_caches();
    const std::vector<SectionSamples>& records = include_offset ? kept.center_samples : kept.spine_samples;
    auto point_at = [&](const PathSection& section, double u, double s, bool curvature, IntegrationPoint& out) {
        SnappedSectionPoint p;
        if (!section.evaluate_snapped(u, 0, b, curvature, p, error)) return false;
        out = {p.position, unit(p.gradient), s, p.width, p.offset, p.curvature};
        return true;
    };
    auto changed = [](double old, double now, double tolerance) {
        return tolerance > 0 && std::fabs(now - old) > std::max(std::fabs(old), std::fabs(now)) * tolerance;
    };
    for (std::size_t i = 0; i < records.size() && i < path_sections.size(); ++i) {
        const auto& record = records[i];
        if (record.parameters.empty()) continue;
        const PathSection& section = *path_sections[i];
        double wc = 0, oc = 0;
        const bool constant = section.width->constant_value(wc) && section.offset->constant_value(oc);
        const auto* arc = section.kind == ArcSectionKind ? static_cast<const ArcPathSection*>(&section) : nullptr;
        const bool circular = arc && std::fabs(arc->radius.x - arc->radius.y) < 1e-16 &&
                              std::fabs(arc->endpoint_delta.x) < 1e-16 && std::fabs(arc->endpoint_delta.y) < 1e-16;
        if (constant && (section.kind == SegmentSectionKind || circular)) {
            double curvature = 0;
            if (circular) {
                const double r = arc->end_parameter > arc->start_parameter ? arc->radius.x : -arc->radius.x;
                curvature = 1 / (r - b * oc);
            }
            for (std::size_t k = 0; k < record.parameters.size(); ++k) {
                IntegrationPoint p;
                if (!point_at(section, record.parameters[k], record.lengths[k], false, p)) return {};
                p.width = wc;
                p.offset = oc;
                p.curvature = curvature;
                result.push_back(p);
            }
            continue;
        }
        IntegrationPoint last;
        if (!point_at(section, record.parameters[0], record.lengths[0], true, last)) return {};
        result.push_back(last);
        double u_last = record.parameters[0];
        for (std::size_t k = 1; k < record.parameters.size(); ++k) {
            std::vector<std::pair<double, double>> stack{{record.parameters[k], record.lengths[k]}};
            while (!stack.empty()) {
                const auto [u, s] = stack.back();
                IntegrationPoint p;
                if (!point_at(section, u, s, true, p)) return {};
                const bool fails = changed(last.width, p.width, width_rtol) ||
                                   changed(last.offset, p.offset, offset_rtol) ||
                                   changed(last.curvature, p.curvature, curvature_rtol);
                if (fails && static_cast<double>(section.max_evals) * (u - u_last) > section.size) {
                    stack.emplace_back((u + u_last) / 2, (s + last.arc_length) / 2);
                    continue;
                }
                stack.pop_back();
                result.push_back(p);
                last = p;
                u_last = u;
                if (result.size() > max_path_points) {
                    error.error("Path integration needs more than " + std::to_string(max_path_points) + " points.");
                    return {};
                }
            }
        }
    }
    return result;
}

Polygon Path::to_polygon(ErrorHandler& error) const {
    if (caches && !caches->polygon_cache.vertices.empty()) {
        caches->polygon_cache.copy_properties(*this);
        return Polygon(caches->polygon_cache);
    }
    // A failure answers with what the cache holds; without a block that is an empty polygon.
    auto unchanged = [this]() { return caches ? Polygon(caches->polygon_cache) : Polygon(); };
    RealVector u, t, gu{1, 0}, gt{1, 0}, w, v, gw{1, 0}, gv{1, 0};
    if (path_sections.empty()) {
        const double x = static_cast<double>(end_position.x), y = static_cast<double>(end_position.y);
        const double half = static_cast<double>(end_width) / 2, o = static_cast<double>(end_offset);
        u = w = {x, y + half + o};
        t = v = {x, y - half + o};
    } else {
        const PathSection& first = *path_sections.front();
        const PathSection& last = *path_sections.back();
        SectionPoint p;
        if (!first.evaluate(0, 0.5, 1, false, p, error)) return unchanged();
        u = p.position;
        gu = p.gradient;
        if (!first.evaluate(0, -0.5, 1, false, p, error)) return unchanged();
        t = p.position;
        gt = p.gradient;
        if (!last.evaluate(last.size, 0.5, 1, false, p, error)) return unchanged();
        w = p.position;
        gw = p.gradient;
        if (!last.evaluate(last.size, -0.5, 1, false, p, error)) return unchanged();
        v = p.position;
        gv = p.gradient;
    }
    std::vector<IntVector> start_cap, end_cap;
    if (!cap_points(u, t, gu, gt, round_caps[0], cap_extensions[0], -1.0, start_cap, error) ||
        !cap_points(v, w, gv, gw, round_caps[1], cap_extensions[1], 1.0, end_cap, error))
        return unchanged();
    std::vector<IntVector> left, right;
    std::vector<SectionSamples::Cut> bevels;
    sample_vertices(left, false, error, 0.5, 1, &bevels);
    if (error.failed()) return unchanged();
    sample_vertices(right, false, error, -0.5, 1, &bevels);
    if (error.failed()) return unchanged();

    if (path_sections.size() == 1 && path_sections[0]->kind == SegmentSectionKind) {
        const auto& section = static_cast<const SegmentPathSection&>(*path_sections[0]);
        const std::size_t pieces = section.vertices.size() - 1;
        if (section.vertices.size() >= 3 && section.size == static_cast<double>(pieces)) {
            std::vector<IntVector> rest;
            if (!round_caps[0] && cap_extensions[0] == 0) {
                rest = right;
                rest.insert(rest.end(), end_cap.begin(), end_cap.end());
                rest.insert(rest.end(), left.rbegin(), left.rend());
                run_out_around(section, 0, start_cap, [&]() -> const std::vector<IntVector>& { return rest; });
            }
            if (!round_caps[1] && cap_extensions[1] == 0) {
                rest.assign(left.rbegin(), left.rend());
                rest.insert(rest.end(), start_cap.begin(), start_cap.end());
                rest.insert(rest.end(), right.begin(), right.end());
                run_out_around(section, pieces - 1, end_cap,
                               [&]() -> const std::vector<IntVector>& { return rest; });
            }
        }
    }
    std::vector<IntVector> ring;
    ring.reserve(right.size() + end_cap.size() + left.size() + start_cap.size());
    ring.insert(ring.end(), right.begin(), right.end());
    ring.insert(ring.end(), end_cap.begin(), end_cap.end());
    for (std::size_t i = left.size(); i-- > 1;) ring.push_back(left[i]);
    if (!start_cap.empty()) ring.insert(ring.end(), start_cap.begin(), start_cap.end() - 1);
    if (path_sections.size() == 1 && path_sections[0]->kind == SegmentSectionKind)
        run_bevels_out(static_cast<const SegmentPathSection&>(*path_sections[0]), bevels, ring);
    snap_and_clean_ring(ring, static_cast<long>(global_config.grid));
    bool decided = true;
    if (!ring_proven_simple(ring) && !ring_is_simple(ring, &decided) && decided)
        redraw_crossing_ring(path_sections, ring);

    Polygon outline(std::move(ring), {}, normalized_rings);
    Polygon& cache = filled_caches().polygon_cache;
    if (outline.validate()) cache = std::move(outline);
    else cache = Polygon();
    cache.copy_properties(*this);
    return Polygon(cache);
}

bool Path::is_empty(ErrorHandler& error) const {
    const Polygon outline = to_polygon(error);
    return outline.vertices.empty() || outline.area(error) == 0;
}

bool Path::is_empty() const {
    ErrorHandler error;
    return is_empty(error);
}

Int128 Path::area(ErrorHandler& error) const { return to_polygon(error).area(error); }

std::int64_t Path::perimeter(ErrorHandler& error) const { return to_polygon(error).perimeter(error); }

IntBox Path::bounds(ErrorHandler& error) const { return to_polygon(error).bounds(error); }

std::vector<Interval> Path::cross_section(int axis, long position, ErrorHandler& error) {
    Polygon outline = to_polygon(error);
    return outline.cross_section(axis, position, error);
}

std::string Path::to_svg(const std::string& class_name, bool element_only, ErrorHandler& error) const {
    return to_polygon(error).to_svg(class_name, element_only, error);
}

}  // namespace zolt
