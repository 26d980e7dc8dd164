/*
 * Turns polygons, circles, paths, labels and placements read from a file into the contents of the
 * builder's cells. Repetitions of shapes and labels are expanded in file units, and the copies are
 * scaled afterwards. Polygons and paths take two steps: a const prepare step that keeps its errors
 * in a token, then a commit into a cell or a move into a draft. In compact mode equal polygons,
 * circles and unrepeated placements normally share an entry of shape_groups and add an origin to
 * it; otherwise they are stored one by one.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/config.h"
#include "core/geometry/circle.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/paths/path.h"
#include "layout/builder/compact_builder.h"

namespace zolt::layout {

namespace {

using Int128 = __int128;

bool filtered_out(const std::unordered_set<Layer, LayerHash>& filter, Layer layer) {
    // An empty filter lets every layer through.
    return !filter.empty() && filter.count(layer) == 0;
}

bool fits(Int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// The grid rule of snap_coordinate, in wide arithmetic so that no intermediate wraps.
bool snap_wide(std::int64_t c, std::int64_t g, std::int64_t& out) {
    // Halves go towards the larger value. With a grid of 10, 15 becomes 20, while -15 becomes -19
    // after the shift and then -10 once its remainder of -9 is taken off. A result outside 64 bits
    // leaves `out` untouched.
    const Int128 h = g / 2;
    const Int128 w = static_cast<Int128>(c) + (c > 0 ? h : 1 - h);
    const Int128 r = w - w % g;
    if (!fits(r)) return false;
    out = static_cast<std::int64_t>(r);
    return true;
}

// Smallest vertex first, in the direction that reads smaller, relative to that vertex.
bool canonical_ring(const std::vector<IntVector>& ring, std::vector<IntVector>& out, IntVector& origin) {
    // Needs at least one vertex. The ring (5,5), (8,5), (8,9), (5,9) starts at (5,5); its backward
    // neighbour (5,9) is smaller than (8,5), so it is read backward as (0,0), (0,4), (3,4), (3,0)
    // with origin (5,5). Translated copies, other starting vertices and the opposite direction
    // give the same list, which is what lets them share a group. The original direction is not
    // kept.
    const std::size_t n = ring.size();
    std::size_t k = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (ring[i].x < ring[k].x || (ring[i].x == ring[k].x && ring[i].y < ring[k].y)) k = i;
    bool backward = false;
    for (std::size_t step = 1; step < n; ++step) {
        const IntVector& f = ring[(k + step) % n];
        const IntVector& b = ring[(k + n - step) % n];
        // Equal neighbours on both sides say nothing about the direction, so the next pair outward
        // decides. If no pair differs, both directions read the same and forward is kept.
        if (f == b) continue;
        backward = b.x < f.x || (b.x == f.x && b.y < f.y);
        break;
    }
    origin = ring[k];
    out.resize(n);
    for (std::size_t step = 0; step < n; ++step) {
        const IntVector& p = ring[backward ? (k + n - step) % n : (k + step) % n];
        const Int128 dx = static_cast<Int128>(p.x) - origin.x;
        const Int128 dy = static_cast<Int128>(p.y) - origin.y;
        // Two 64-bit coordinates can lie further apart than 64 bits hold. The caller then keeps
        // the ring in absolute coordinates, and `out` is left partly filled.
        if (!fits(dx) || !fits(dy)) return false;
        out[step] = {static_cast<long>(dx), static_cast<long>(dy)};
    }
    return true;
}

// A cheap necessary condition of fit_circle: every vertex of a recognised circle lies within
// the tolerance of its radius, so the radius is at least half the larger span less the
// tolerance, and a circle of that radius needs at least arc_num_points of a full turn.
//
// Its box is also nearly square. The ring of a recognised circle turns once round the centre,
// every edge in the same sense, so each ray from the centre meets an edge whose ends lie at
// least rho = radius - tolerance from the centre and which is at most 2 e = 2 (grid + radius
// sin(pi / n)) long: the box reaches sqrt(rho^2 - e^2) beyond the centre on all four sides,
// and its smaller span is at least twice that. rho^2 - e^2 grows with the radius beyond
// (tolerance + s grid) / (1 - s^2), s = sin(pi / n), so the lower bound of the radius gives a
// bound that every larger radius meets as well.
bool may_be_circle(const std::vector<IntVector>& ring) {
    // True merely leaves the decision to fit_circle, whereas false turns the ring into a polygon
    // without asking it. Each doubtful case below therefore answers true.
    if (ring.size() < 5) return false;
    const IntBox box = points_bounds(ring);
    const double span_x = static_cast<double>(box.max.x) - static_cast<double>(box.min.x);
    const double span_y = static_cast<double>(box.max.y) - static_cast<double>(box.min.y);
    const double span = std::max(span_x, span_y);
    const double tolerance = static_cast<double>(global_config.tolerance);
    const double radius = span / 2 - tolerance - 2;
    // For a radius this small the bounds derived from it say too little, so the fit decides.
    if (!(radius > 2 * tolerance)) return true;
    if (ring.size() < arc_num_points(2 * M_PI, radius)) return false;
    const double s = std::sin(M_PI / static_cast<double>(ring.size()));
    const double grid = static_cast<double>(global_config.grid);
    if (!(radius >= (tolerance + s * grid) / (1 - s * s))) return true;
    const double rho = radius - tolerance;
    const double e = grid + radius * s;
    const double reach = rho * rho - e * e;
    const double smaller = std::min(span_x, span_y);
    // The margins stand for the rounding of these sums beside the fit's extended precision.
    return !(reach > 0 && smaller * smaller < 4 * reach * (1 - 1e-9) - 16);
}

// A label read from a file: both the reader's thread and the drafts on other threads make them.
std::shared_ptr<Label> read_label(const std::string& text, IntVector origin, std::int32_t anchor, double rotation,
                                  double magnification, bool x_reflection,
                                  const std::shared_ptr<Properties>& properties) {
    auto label = std::make_shared<Label>();
    label->text = text;
    label->origin = origin;
    label->anchor = anchor;
    label->rotation = rotation;
    label->scaling = magnification;
    label->x_reflection = x_reflection;
    // The properties object is shared by the labels made from one element, not copied.
    label->properties = properties;
    return label;
}

}  // namespace

bool to_coordinate(ErrorHandler& error, const BigInt& value, std::int64_t& out, std::string_view what) {
    if (!fits_int64(value)) {
        error.error(std::string(what) + " exceeds the supported coordinate range");
        return false;
    }
    out = static_cast<std::int64_t>(value);
    return true;
}

void remove_repeated_vertices(std::vector<IntVector>& ring) { remove_duplicate_points(ring); }

// Returns the index of the group with this content, making the group if the cell has none. Groups
// are separate for each cell, because the index searched is the cell's own. `shape` is moved from
// when a new group is made and left intact otherwise.
std::uint64_t CompactZoltBuilder::find_geometry_group(CompactCell& cell, ShapeGroup&& shape) {
    // A shape without properties that equals the cell's last group is recognised without building
    // a key. The size test keeps an index with no group behind it from being read.
    if (!shape.properties && cell.last_group < shape_groups.size()) {
        const ShapeGroup& last = shape_groups[cell.last_group];
        // Placements share shape_groups and last_group with shapes, so the last group may be of
        // the other kind.
        if (!last.placement && !last.properties && last.kind == shape.kind && last.circle == shape.circle &&
            last.layer == shape.layer && last.data == shape.data)
            return cell.last_group;
    }
    std::string key = geometry_group_key(shape.kind, shape.circle, shape.layer, shape.data, shape.properties);
    const auto entry = cell.group_index.find(key);
    std::uint64_t index = 0;
    if (entry != cell.group_index.end()) {
        index = entry->second;
    } else {
        // shape_groups, group_counts and group_cells run in parallel, so a new group adds one
        // entry to each of them.
        index = shape_groups.size();
        shape.origins.clear();
        shape_groups.push_back(std::move(shape));
        group_counts.push_back(0);
        // The cell's number is its position in `cells`, so `cell` has to be a reference into that
        // vector and not to a copy.
        group_cells.push_back(static_cast<std::uint64_t>(&cell - cells.data()));
        // The key is moved into the index here, so it cannot be used after this line.
        cell.group_index.emplace(std::move(key), index);
        cell.groups.push_back(index);
    }
    cell.last_group = index;
    return index;
}

namespace {

// A polygon converted as far as it goes without the builder's cells and groups.
struct PreparedPolygon {
    // Set when the layer filter drops the polygon; committing or drafting it then succeeds without
    // adding anything.
    bool skipped = false;
    bool failed = false;
    std::string message;
    // Tells which result is filled in: `structure` when set, otherwise `shape` and `origin` for
    // the grouping.
    bool direct = false;
    ShapeGroup shape;
    IntVector origin{0, 0};
    std::shared_ptr<Structure> structure;
};

}  // namespace

// Writes nothing to the builder. Errors go to a local handler and travel in the token, so they are
// reported when the polygon is committed and not when it is converted. The passes depend on their
// order: scaling, snapping, removing repeated vertices, recognising circles, and then the
// canonical form.
std::shared_ptr<void> CompactZoltBuilder::prepare_polygon(bool is_box, Layer layer, std::vector<IntVector>& points,
                                                          const std::shared_ptr<Properties>& properties) const {
    auto prepared = std::make_shared<PreparedPolygon>();
    PreparedPolygon& out = *prepared;
    if (filtered_out(layer_filter, layer)) {
        out.skipped = true;
        return prepared;
    }
    ErrorHandler local;
    auto fail = [&]() {
        out.failed = true;
        out.message = std::move(local.message);
        return prepared;
    };
    std::vector<IntVector> ring(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::int64_t x = 0;
        std::int64_t y = 0;
        if (!scale_coordinate_into(points[i].x, x, "GDSII area coordinate", local) ||
            !scale_coordinate_into(points[i].y, y, "GDSII area coordinate", local))
            return fail();
        ring[i] = {x, y};
    }
    const std::int64_t g = global_config.grid;
    for (IntVector& p : ring) {
        std::int64_t x = p.x;
        std::int64_t y = p.y;
        // Coordinates already on the grid skip the snapping, so just the others can fail here.
        if ((x % g != 0 && !snap_wide(x, g, x)) || (y % g != 0 && !snap_wide(y, g, y))) {
            local.error("layout area snapping exceeds the coordinate range");
            return fail();
        }
        p = {x, y};
    }
    // Snapping can bring neighbours together, so this has to follow it: on a grid of 10, x = 0 and
    // x = 4 both end at 0. The vertex count is meaningful after this step.
    remove_repeated_vertices(ring);
    if (ring.size() <= 2) {
        local.error("GDSII area is degenerate after snapping to config.grid");
        return fail();
    }
    ShapeGroup& shape = out.shape;
    // The kind is part of the group key, so a box and a polygon with the same vertices stay in
    // separate groups.
    shape.kind = is_box ? 1 : 0;
    shape.layer = layer;
    shape.properties = properties;
    IntVector origin{0, 0};
    long radius = 0;
    IntVector center;
    if (!is_box && may_be_circle(ring) && fit_circle(ring, radius, center)) {
        // A circle that would leave the coordinate range is no error, because the ring can still
        // be kept as a polygon. The scratch handler takes the message and is dropped.
        ErrorHandler scratch;
        if (check_circle_bounds(center.x, center.y, radius, scratch)) {
            shape.circle = 1;
            // With the vertex count in the data, circles of equal radius recognised from 32 and
            // from 64 vertices form two groups.
            shape.data = {{radius, static_cast<long>(ring.size())}};
            origin = center;
        }
    }
    // Without compact mode the structure is built at once. In compact mode that happens just for a
    // ring whose relative coordinates do not fit in 64 bits.
    bool direct = !compact;
    if (!shape.circle) {
        if (compact) {
            std::vector<IntVector> canonical;
            if (canonical_ring(ring, canonical, origin))
                shape.data = std::move(canonical);
            else
                direct = true;
        }
        // canonical_ring may have set the origin before it failed, so the origin is put back to
        // zero to match the absolute vertices.
        if (direct) {
            shape.data = std::move(ring);
            origin = {0, 0};
        }
    }
    out.direct = direct;
    out.origin = origin;
    if (direct) {
        // A circle is placed by its centre, while a ring already holds absolute coordinates and
        // gives up its vertices. The layer in `shape` survives either call and is needed when the
        // token is used.
        const bool placed = shape.circle ? materialize_shape(shape, origin.x, origin.y, out.structure, false, local)
                                         : materialize_shape(std::move(shape), out.structure, false, local);
        if (!placed) return fail();
    }
    return prepared;
}

// Second step for a polygon from prepare_polygon, whose token must be passed: the cast from void
// is not checked. The structure or shape is moved out, so a token can be committed once.
bool CompactZoltBuilder::commit_polygon(std::uint64_t cell_handle, std::shared_ptr<void>& token) {
    auto& prepared = *static_cast<PreparedPolygon*>(token.get());
    if (prepared.skipped) return true;
    if (prepared.failed) {
        // The message stored during conversion reaches the builder's handler here, which keeps
        // errors in the order of the commits.
        error.error(prepared.message);
        return false;
    }
    CompactCell& cell = cells[cell_handle];
    if (prepared.direct) {
        cell.component->structures[prepared.shape.layer].push_back(std::move(prepared.structure));
        return true;
    }
    const std::uint64_t group = find_geometry_group(cell, std::move(prepared.shape));
    // A group that already existed gains just this origin; its vertices are not stored again.
    return append_origin(group, prepared.origin.x, prepared.origin.y);
}

bool CompactZoltBuilder::add_single_polygon(std::uint64_t cell_handle, bool is_box, Layer layer,
                                            std::vector<IntVector>& points,
                                            const std::shared_ptr<Properties>& properties) {
    // Uses the same two steps as a polygon prepared ahead, so both routes give the same result.
    std::shared_ptr<void> prepared = prepare_polygon(is_box, layer, points, properties);
    return commit_polygon(cell_handle, prepared);
}

bool CompactZoltBuilder::add_single_circle(std::uint64_t cell_handle, Layer layer, std::int64_t cx, std::int64_t cy,
                                           std::int64_t radius, const std::shared_ptr<Properties>& properties) {
    // The filter comes first, so a circle on a dropped layer is accepted whatever its centre or
    // radius.
    if (filtered_out(layer_filter, layer)) return true;
    std::int64_t x = 0;
    std::int64_t y = 0;
    if (!scale_coordinate(cx, x, "OASIS circle center") || !scale_coordinate(cy, y, "OASIS circle center"))
        return false;
    if (radius < 0) {
        error.error("OASIS circle radius exceeds the supported range");
        return false;
    }
    std::int64_t r = 0;
    if (!scale_coordinate(radius, r, "OASIS circle radius")) return false;
    // A positive radius can still round to zero: 1 at a scale of 1/10 becomes 0.
    if (r <= 0) {
        error.error("OASIS circle is degenerate after coordinate conversion");
        return false;
    }
    if (!check_circle_bounds(x, y, r, error)) return false;
    CompactCell& cell = cells[cell_handle];
    if (compact) {
        ShapeGroup shape;
        shape.circle = 1;
        shape.layer = layer;
        // The vertex count 0 marks a circle given as one. It therefore does not share a group with
        // a circle recognised from a polygon, whose count is the size of its ring.
        shape.data = {{r, 0}};
        shape.properties = properties;
        const std::uint64_t group = find_geometry_group(cell, std::move(shape));
        return append_origin(group, x, y);
    }
    auto circle = std::make_shared<Circle>(IntVector{r, r}, IntVector{0, 0}, IntVector{x, y},
                                           std::array<double, 2>{0.0, 0.0}, 0.0, 0);
    circle->properties = properties;
    cell.component->structures[layer].push_back(std::move(circle));
    return true;
}

// Builds a path from unscaled points and hands it out in `out` once everything has held. The
// parameter `error` hides the builder's own handler, so a const caller can collect the messages
// itself. The handler should come without a failure, because error.failed() is asked near the end.
bool CompactZoltBuilder::make_path(Layer, std::vector<IntVector>& points, std::int64_t width, bool width_scales,
                                   std::int32_t path_type, std::int64_t begin_extension, std::int64_t end_extension,
                                   const std::shared_ptr<Properties>& properties, std::shared_ptr<Structure>& out,
                                   ErrorHandler& error) const {
    std::int64_t w = 0;
    if (!scale_coordinate_into(width, w, "GDSII path width", error)) return false;
    std::vector<IntVector> scaled(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::int64_t x = 0;
        std::int64_t y = 0;
        if (!scale_coordinate_into(points[i].x, x, "GDSII path coordinate", error) ||
            !scale_coordinate_into(points[i].y, y, "GDSII path coordinate", error))
            return false;
        scaled[i] = {x, y};
    }
    std::int64_t begin = 0;
    std::int64_t end = 0;
    // The extensions are converted for PathExtended alone, so for other types their values can
    // neither fail nor change the result.
    if (path_type == PathExtended && (!scale_coordinate_into(begin_extension, begin, "GDSII path begin extension", error) ||
                           !scale_coordinate_into(end_extension, end, "GDSII path end extension", error)))
        return false;
    std::array<double, 2> caps{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    if (path_type == PathRound) {
        round = {true, true};
    } else if (path_type == PathHalfWidth) {
        caps = {0.5, 0.5};
    } else if (path_type == PathExtended && w != 0) {
        // Caps are given as fractions of the width: an extension of 5 on a width of 10 gives 0.5,
        // the same as PathHalfWidth. A width of zero has no such fraction, so its caps stay 0.
        caps = {static_cast<double>(begin) / static_cast<double>(w), static_cast<double>(end) / static_cast<double>(w)};
    }
    if (scaled.empty()) {
        error.error("GDSII path geometry exceeds the coordinate range");
        return false;
    }
    // The outline reaches the width plus the larger extension beyond the points.
    Int128 margin = w < 0 ? -static_cast<Int128>(w) : static_cast<Int128>(w);
    if (path_type == PathExtended) {
        const Int128 b = begin < 0 ? -static_cast<Int128>(begin) : static_cast<Int128>(begin);
        const Int128 e = end < 0 ? -static_cast<Int128>(end) : static_cast<Int128>(end);
        margin += std::max(b, e);
    }
    for (int axis = 0; axis < 2; ++axis) {
        Int128 lo = scaled[0][axis];
        Int128 hi = lo;
        for (const IntVector& p : scaled) {
            lo = std::min<Int128>(lo, p[axis]);
            hi = std::max<Int128>(hi, p[axis]);
        }
        // Three things must fit in 64 bits on each axis: the extent of the points and both of its
        // ends moved out by the margin.
        if (!fits(hi - lo) || !fits(lo - margin) || !fits(hi + margin)) {
            error.error("GDSII path geometry exceeds the coordinate range");
            return false;
        }
    }
    const std::int64_t g = global_config.grid;
    const std::int64_t h = g / 2;
    // The width must be a whole multiple of the grid so that half of it, the distance from the
    // centre line to an edge, is a multiple of half the grid. Points and extensions just need
    // multiples of half the grid. Polygons are snapped instead, but a path off its grid is
    // refused.
    if (w % g != 0 || (path_type == PathExtended && (begin % h != 0 || end % h != 0))) {
        error.error("GDSII path width or extension is not representable on the configured Path grid");
        return false;
    }
    for (const IntVector& p : scaled) {
        if (p.x % h != 0 || p.y % h != 0) {
            error.error("GDSII path coordinate is not representable on the configured Path grid");
            return false;
        }
    }
    auto path = std::make_shared<Path>(scaled[0], w, 0, caps, round, width_scales);
    // The path was constructed with its first point, so that point is removed before the others
    // are passed on as the segment.
    scaled.erase(scaled.begin());
    // Mitred joins without bevelling, as a GDSII path is drawn: a join limit would make the path
    // an outline on the next export, so a read and written file would lose its paths.
    path->segment(std::move(scaled), false, false, 0, 10000, -1.0, nullptr, nullptr, error);
    if (error.failed()) return false;
    path->properties = properties;
    out = std::move(path);
    return true;
}

namespace {

// A path converted on any thread, waiting to join its cell.
struct PreparedPath {
    bool skipped = false;
    // The level is kept beside the message because a warning and an error are handled differently:
    // a path with a warning still joins its cell.
    int level = ErrorHandler::ok_level;
    std::string message;
    Layer layer;
    std::shared_ptr<Structure> structure;
};

}  // namespace

std::shared_ptr<void> CompactZoltBuilder::prepare_path(Layer layer, std::vector<IntVector>& points,
                                                       std::int64_t width, bool width_scales, std::int32_t path_type,
                                                       std::int64_t begin_extension, std::int64_t end_extension,
                                                       const std::shared_ptr<Properties>& properties) const {
    auto prepared = std::make_shared<PreparedPath>();
    prepared->layer = layer;
    if (filtered_out(layer_filter, layer)) {
        prepared->skipped = true;
        return prepared;
    }
    ErrorHandler local;
    // The result of make_path need not be tested, since a refusal leaves an error level in the
    // local handler and the level goes into the token.
    make_path(layer, points, width, width_scales, path_type, begin_extension, end_extension, properties,
              prepared->structure, local);
    prepared->level = local.level;
    prepared->message = std::move(local.message);
    return prepared;
}

bool CompactZoltBuilder::commit_path(std::uint64_t cell_handle, std::shared_ptr<void>& token) {
    auto& prepared = *static_cast<PreparedPath*>(token.get());
    if (prepared.skipped) return true;
    // A warning is passed on and the path is added all the same; an error level ends the commit
    // with nothing added.
    if (prepared.level == ErrorHandler::warning_level) error.warning(prepared.message);
    if (prepared.level >= ErrorHandler::error_level) {
        error.error(std::move(prepared.message));
        return false;
    }
    cells[cell_handle].component->structures[prepared.layer].push_back(std::move(prepared.structure));
    return true;
}

bool CompactZoltBuilder::add_single_path(std::uint64_t cell_handle, Layer layer, std::vector<IntVector>& points,
                                         std::int64_t width, bool width_scales, std::int32_t path_type,
                                         std::int64_t begin_extension, std::int64_t end_extension,
                                         const std::shared_ptr<Properties>& properties) {
    std::shared_ptr<void> prepared =
        prepare_path(layer, points, width, width_scales, path_type, begin_extension, end_extension, properties);
    return commit_path(cell_handle, prepared);
}


// Computes i * column_step / step_divisors[0] + j * row_step / step_divisors[1] over the common
// denominator d1 * d2. A result that is not an integer is refused instead of rounded. With a
// column step of 5, a row step of 3 and both divisors 2, i = j = 1 gives (10 + 6) / 4 = 4, while i
// = 1, j = 0 gives 10 / 4 and fails.
bool CompactZoltBuilder::repetition_offset(const Repetition& repetition, std::uint32_t i, std::uint32_t j,
                                           IntVector& offset) {
    const Int128 d1 = repetition.step_divisors[0];
    const Int128 d2 = repetition.step_divisors[1];
    // Machine integers whenever nothing overflows (every repetition of a sane file): big
    // integers per instance dominate the expansion of a large repetition otherwise.
    {
        Int128 xi = 0, xj = 0, yi = 0, yj = 0, x = 0, y = 0;
        const Int128 d = d1 * d2;
        // i and j are widened before the first multiplication, so that product cannot wrap. A zero
        // divisor or an overflow in the later steps skips this block, and the big integers below
        // decide.
        if (d != 0 && !__builtin_mul_overflow(static_cast<Int128>(i) * repetition.column_step.x, d2, &xi) &&
            !__builtin_mul_overflow(static_cast<Int128>(j) * repetition.row_step.x, d1, &xj) &&
            !__builtin_mul_overflow(static_cast<Int128>(i) * repetition.column_step.y, d2, &yi) &&
            !__builtin_mul_overflow(static_cast<Int128>(j) * repetition.row_step.y, d1, &yj) &&
            !__builtin_add_overflow(xi, xj, &x) && !__builtin_add_overflow(yi, yj, &y)) {
            if (x % d != 0 || y % d != 0 || x / d < INT64_MIN || x / d > INT64_MAX || y / d < INT64_MIN ||
                y / d > INT64_MAX) {
                error.error("layout repetition offset exceeds the supported coordinate range");
                return false;
            }
            offset = {static_cast<long>(x / d), static_cast<long>(y / d)};
            return true;
        }
    }
    const BigInt D = BigInt(repetition.step_divisors[0]) * repetition.step_divisors[1];
    const BigInt X = BigInt(i) * repetition.column_step.x * BigInt(static_cast<long long>(d2)) +
                     BigInt(j) * repetition.row_step.x * BigInt(static_cast<long long>(d1));
    const BigInt Y = BigInt(i) * repetition.column_step.y * BigInt(static_cast<long long>(d2)) +
                     BigInt(j) * repetition.row_step.y * BigInt(static_cast<long long>(d1));
    // The zero test has to come first, because the tests after it divide by D.
    if (D == 0 || X % D != 0 || Y % D != 0 || !fits_int64(X / D) || !fits_int64(Y / D)) {
        error.error("layout repetition offset exceeds the supported coordinate range");
        return false;
    }
    offset = {static_cast<long>(X / D), static_cast<long>(Y / D)};
    return true;
}

// Hands the displacement of every instance, in order, to `copy` once the bounds hold; one at a
// time, so a huge repetition never holds its offsets. False with the error recorded; the copies
// made before a failing one stay.
bool CompactZoltBuilder::repetition_instances(const Repetition& repetition, std::uint64_t point_count, bool circle,
                                              const std::function<bool(const IntVector&)>& copy) {
    // One factor is widened to 64 bits first, since the product of two 32-bit counts may need
    // them. An explicit repetition counts its list as it stands, so an undisplaced instance has to
    // be listed to be made.
    const std::uint64_t m = repetition.kind == Repetition::Explicit
                                ? repetition.displacements.size()
                                : std::uint64_t{repetition.columns} * repetition.rows;
    if (circle) {
        if (m > expansion_bound || file_point_budget - expanded_points < m) {
            error.error("layout repetition count exceeds the configured bound");
            return false;
        }
        expanded_points += m;
    } else {
        // The order matters: the zero test protects the division, and the division shows that
        // point_count * m stays within the bound before the product is formed. With a bound of
        // 1000 and 4 points, 250 instances pass and 251 do not, as 1000 / 4 = 250.
        if (point_count == 0 || expansion_bound / point_count < m ||
            file_point_budget - expanded_points < point_count * m) {
            error.error("layout expanded point count exceeds the configured bound");
            return false;
        }
        // The whole repetition is charged before the first copy and is not given back if a copy
        // fails. Charging after the check keeps expanded_points within file_point_budget, on which
        // the unsigned subtraction above relies.
        expanded_points += point_count * m;
    }
    if (repetition.kind == Repetition::Explicit) {
        if (repetition.displacements.empty()) {
            error.error("layout repetition has no origin");
            return false;
        }
        for (const IntVector& offset : repetition.displacements)
            if (!copy(offset)) return false;
        return true;
    }
    // Rows run fastest: (0,0), (0,1) and so on, then (1,0). This order decides the order of the
    // copies in the cell.
    for (std::uint32_t i = 0; i < repetition.columns; ++i) {
        for (std::uint32_t j = 0; j < repetition.rows; ++j) {
            IntVector offset;
            if (!repetition_offset(repetition, i, j, offset) || !copy(offset)) return false;
        }
    }
    return true;
}

namespace {

// Works in file units, before scaling, so that an offset is not rounded by itself. At a scale of
// 1/10 a step of 4 puts copies at 0, 4, 8 and 12, which become 0, 0, 1 and 1; a step rounded first
// would be 0 for all of them. `out` is overwritten and can be reused from copy to copy.
bool translate_points(const std::vector<IntVector>& points, const IntVector& offset, std::vector<IntVector>& out,
                      ErrorHandler& error, const char* what_x, const char* what_y) {
    out.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Int128 x = static_cast<Int128>(points[i].x) + offset.x;
        if (!fits(x)) {
            error.error(std::string(what_x) + " exceeds the supported coordinate range");
            return false;
        }
        const Int128 y = static_cast<Int128>(points[i].y) + offset.y;
        if (!fits(y)) {
            error.error(std::string(what_y) + " exceeds the supported coordinate range");
            return false;
        }
        out[i] = {static_cast<long>(x), static_cast<long>(y)};
    }
    return true;
}

}  // namespace

bool CompactZoltBuilder::add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                                     const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                                     std::uint64_t) {
    if (repetition.kind == Repetition::None) return add_single_polygon(cell, is_box, layer, points, properties);
    std::vector<IntVector> copy;
    // Each copy goes through the complete conversion, so it is scaled and snapped from its own
    // position, and two copies can differ slightly in shape. `copy` lives outside the lambda so
    // that its storage is reused.
    return repetition_instances(repetition, points.size(), false, [&](const IntVector& offset) {
        return translate_points(points, offset, copy, error, "layout translated x coordinate",
                                "layout translated y coordinate") &&
               add_single_polygon(cell, is_box, layer, copy, properties);
    });
}

bool CompactZoltBuilder::add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y,
                                    std::int64_t radius, const Repetition& repetition,
                                    const std::shared_ptr<Properties>& properties, std::uint64_t) {
    if (repetition.kind == Repetition::None) return add_single_circle(cell, layer, x, y, radius, properties);
    const std::vector<IntVector> origin{{x, y}};
    std::vector<IntVector> center;
    // Just the centre is displaced, as a list of one point, and each instance counts as 1 against
    // the bound. The radius is converted again for every copy.
    return repetition_instances(repetition, 1, true, [&](const IntVector& offset) {
        return translate_points(origin, offset, center, error, "layout repeated x coordinate",
                                "layout repeated y coordinate") &&
               add_single_circle(cell, layer, center[0].x, center[0].y, radius, properties);
    });
}

bool CompactZoltBuilder::add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                                  bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                                  std::int64_t end_extension, const Repetition& repetition,
                                  const std::shared_ptr<Properties>& properties, std::uint64_t) {
    if (repetition.kind == Repetition::None)
        return add_single_path(cell, layer, points, width, width_scales, path_type, begin_extension, end_extension,
                               properties);
    // The displaced points pass through the path checks one copy at a time. A step that moves a
    // copy off the path grid therefore fails at that copy, and the earlier ones remain in the
    // cell.
    std::vector<IntVector> copy;
    return repetition_instances(repetition, points.size(), false, [&](const IntVector& offset) {
        return translate_points(points, offset, copy, error, "layout translated x coordinate",
                                "layout translated y coordinate") &&
               add_single_path(cell, layer, copy, width, width_scales, path_type, begin_extension, end_extension,
                               properties);
    });
}

bool CompactZoltBuilder::add_label(std::uint64_t cell_handle, Layer layer, std::vector<IntVector>& points,
                                   std::string text, std::int32_t anchor, double rotation, double magnification,
                                   bool x_reflection, const Repetition& repetition,
                                   const std::shared_ptr<Properties>& properties, std::uint64_t) {
    // Testing the layer before the expansion means that a repeated label on a dropped layer spends
    // none of the point budget.
    if (filtered_out(layer_filter, layer)) return true;
    std::vector<IntVector> positions;
    if (repetition.kind != Repetition::None) {
        std::vector<IntVector> copy;
        // The positions are gathered before any label is made, so a repetition that fails adds no
        // label at all. A label is made for every point of every instance, in instance order.
        const bool expanded = repetition_instances(repetition, points.size(), false, [&](const IntVector& offset) {
            if (!translate_points(points, offset, copy, error, "layout translated x coordinate",
                                  "layout translated y coordinate"))
                return false;
            positions.insert(positions.end(), copy.begin(), copy.end());
            return true;
        });
        if (!expanded) return false;
    } else {
        // Without a repetition the caller's points are taken over, and the vector should not be
        // read after the call.
        positions = std::move(points);
    }
    auto& labels = cells[cell_handle].component->labels[layer];
    for (const IntVector& p : positions) {
        std::int64_t x = 0;
        std::int64_t y = 0;
        // Scaling is done point by point, so labels before a failing one stay in the cell.
        if (!scale_coordinate(p.x, x, "GDSII label coordinate") || !scale_coordinate(p.y, y, "GDSII label coordinate"))
            return false;
        labels.push_back(read_label(text, {x, y}, anchor, rotation, magnification, x_reflection, properties));
    }
    return true;
}

// Takes the placement's contents apart, so the caller should not use it afterwards. Its origin is
// passed on as it comes and is not scaled here.
bool CompactZoltBuilder::add_placement(Placement& placement) {
    CompactCell& cell = cells[placement.cell];
    // A placement with a repetition is stored whole even in compact mode, with the repetition kept
    // unexpanded.
    if (!compact || placement.repetition.kind != Repetition::None) {
        const std::uint32_t target = intern_target(placement.target);
        // The target is known by its number from here on. Swapping with a new string gives up the
        // name's storage, which clear() need not do.
        std::string().swap(placement.target);
        store_placement(cell, std::move(placement), target);
        return true;
    }
    // Comparing bytes gives the same answer as the group key: 0.0 and -0.0 differ, and identical
    // NaN patterns match. The operator == would decide both the other way.
    auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    std::uint64_t index = UINT64_MAX;
    // The same shortcut as in find_geometry_group: a run of equal placements without properties
    // reaches its group without building a key.
    if (!placement.properties && cell.last_group < shape_groups.size()) {
        const ShapeGroup& last = shape_groups[cell.last_group];
        if (last.placement && !last.properties && last.target == placement.target &&
            same_bits(last.rotation, placement.rotation) && same_bits(last.magnification, placement.magnification) &&
            last.x_reflection == placement.x_reflection)
            index = cell.last_group;
    }
    if (index == UINT64_MAX) {
        std::string key = placement_group_key(placement.target, placement.x_reflection, placement.properties,
                                              placement.rotation, placement.magnification);
        const auto entry = cell.group_index.find(key);
        if (entry != cell.group_index.end()) {
            index = entry->second;
        } else {
            index = shape_groups.size();
            ShapeGroup group;
            group.placement = true;
            group.target = placement.target;
            group.target_id = intern_target(placement.target);
            // The properties can be moved because the key, which reads them, has already been
            // built.
            group.properties = std::move(placement.properties);
            group.rotation = placement.rotation;
            group.magnification = placement.magnification;
            group.x_reflection = placement.x_reflection;
            shape_groups.push_back(std::move(group));
            group_counts.push_back(0);
            group_cells.push_back(placement.cell);
            cell.group_index.emplace(std::move(key), index);
            cell.groups.push_back(index);
        }
    }
    cell.last_group = index;
    return append_origin(index, placement.origin.x, placement.origin.y);
}

}  // namespace zolt::layout

namespace zolt::layout {

// Keeps placement_targets parallel to the placements: the entry at a placement's index is the
// number of its target. The cell records the index, not the placement itself.
void CompactZoltBuilder::store_placement(CompactCell& cell, Placement&& placement, std::uint32_t target) {
    const std::size_t index = placements.push_back(std::move(placement));
    // After a batch the next chunk may begin past the end of the last one.
    if (placement_targets.size() < index) placement_targets.resize(index, PlacementBatch::no_number);
    placement_targets.push_back(target);
    cell.placement_indices.push_back(index);
}

void CompactZoltBuilder::intern_batch_names(PlacementBatch& batch) {
    // The batch numbers its names in the order its placements name them first, which is the
    // order they arrive in: taken all at once they are numbered as one at a time. Each lookup
    // misses the cache (the table, and the name made on another core): the slots and names of
    // a few lookups ahead are fetched meanwhile.
    const std::size_t n = batch.names.size();
    // Hashes that came with the batch are used as they are, so they have to be std::hash values of
    // the names, as computed here. Otherwise the same name could be looked up under two hashes.
    if (batch.hashes.size() != n) {
        batch.hashes.resize(n);
        for (std::size_t i = 0; i < n; ++i) batch.hashes[i] = std::hash<std::string>{}(batch.names[i]);
    }
    // sink_numbers runs parallel to the batch's names and translates a name's number within the
    // batch into the builder's number for that target.
    batch.sink_numbers.resize(n);
    // The names and hashes were written on another core too: their own lines are fetched twice
    // as far ahead, so that reading where a name's slot and bytes are does not wait either.
    constexpr std::size_t ahead = 8;
    constexpr std::size_t further = 2 * ahead;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + further < n) {
            __builtin_prefetch(&batch.names[i + further]);
            __builtin_prefetch(&batch.hashes[i + further]);
        }
        if (i + ahead < n) {
            // The table may grow on the way: a slot of the size it has now is only a hint.
            if (!target_slots.empty())
                __builtin_prefetch(target_slots.data() +
                                   (static_cast<std::uint32_t>(batch.hashes[i + ahead]) & (target_slots.size() - 1)));
            __builtin_prefetch(batch.names[i + ahead].data());
        }
        // This call does the work, strictly in the order of the names; the prefetches around it
        // have no effect on the result.
        batch.sink_numbers[i] = intern_target_slot(batch.names[i], batch.hashes[i]);
    }
}

namespace {

// The sink_base of a batch whose placements are moved one by one: a batch taken whole leaves
// the rest of a chunk unused, which costs the index space (the targets' numbers, the build's
// tables), so small ones are not.
constexpr std::uint64_t batch_moved = UINT64_MAX - 1;

}  // namespace

// The first call for a batch decides how the whole batch is taken and records it in sink_base:
// UINT64_MAX means undecided, batch_moved means one by one, and any other value is the index of
// its first placement. Later calls just follow that decision.
bool CompactZoltBuilder::add_batch_placement(std::uint64_t cell_handle, PlacementBatch& batch, std::size_t k) {
    if (compact) return EventSink::add_batch_placement(cell_handle, batch, k);
    constexpr std::uint64_t moved = batch_moved;
    if (batch.sink_base == UINT64_MAX) {
        const std::size_t n = batch.size();
        const bool whole = batch.held() >= PlacementChunks::chunk_size / 4;
        // Room first (doubling, as the vector would): a failing allocation leaves the batch
        // unmoved.
        const std::size_t room = placements.size() + PlacementChunks::chunk_size + n;
        if (whole && placement_targets.capacity() < room)
            placement_targets.reserve(std::max(room, 2 * placement_targets.capacity()));
        intern_batch_names(batch);
        if (whole) {
            // The batch's placements are given away here. The code after this uses the count taken
            // earlier and the batch's numbers, not the placements.
            const std::size_t base = placements.append(std::move(batch.placements));
            // The batch may start beyond the last index in use. The gap is filled with no_number
            // so that the targets pushed next line up with their placements.
            placement_targets.resize(base, PlacementBatch::no_number);
            // Every target of the batch in one pass over its numbers, in the order they were
            // written: each placement then only joins its cell. A placement the reader never
            // gives (it stopped at an error) belongs to no cell, so its target is never read.
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t number = batch.number(k);
                placement_targets.push_back(number != PlacementBatch::no_number ? batch.sink_numbers[number]
                                                                               : PlacementBatch::no_number);
            }
            // Set after everything else has worked, so a batch whose taking was cut short by an
            // exception still counts as undecided.
            batch.sink_base = base;
        } else {
            batch.sink_base = moved;
        }
    }
    CompactCell& cell = cells[cell_handle];
    if (batch.sink_base == moved) {
        Placement& placement = batch[k];
        placement.cell = cell_handle;
        store_placement(cell, std::move(placement), batch.sink_numbers[batch.number(k)]);
        return true;
    }
    // The placement and its target are already stored; k counts from the start of the batch, so
    // adding the base gives the index.
    cell.placement_indices.push_back(batch.sink_base + k);
    return true;
}

bool CompactZoltBuilder::add_batch_placements(std::uint64_t cell_handle, PlacementBatch& batch, std::size_t first,
                                              std::size_t count, const std::vector<ElementOrigin>& origins) {
    if (count == 0) return true;
    // The first takes the batch, whole or not.
    element_origin = origins[first];
    // Has the same effect as giving the placements one by one, but this first call has to run
    // before sink_base can be tested.
    if (!add_batch_placement(cell_handle, batch, first)) return false;
    if (compact || batch.sink_base == batch_moved)
        return EventSink::add_batch_placements(cell_handle, batch, first + 1, count - 1, origins);
    // A batch taken whole only gives each placement its cell, which cannot fail: the row joins
    // at once.
    const std::size_t last = first + count - 1;
    // Leaves the same element origin behind as handling the row singly would, namely that of its
    // last placement.
    element_origin = origins[last];
    std::vector<std::uint64_t>& indices = cells[cell_handle].placement_indices;
    const std::size_t wanted = indices.size() + (count - 1);
    // Rows of one cell come one after another: the room doubles, as one at a time it would.
    if (indices.capacity() < wanted) indices.reserve(std::max(wanted, 2 * indices.capacity()));
    // With sink_base 1000, first 2 and count 3, index 1002 was added by the call above and this
    // loop adds 1003 and 1004.
    for (std::size_t k = first + 1; k <= last; ++k) indices.push_back(batch.sink_base + k);
    return true;
}

namespace {

// Structures and labels of a cell by layer, each layer's in order: its own, or those of the
// component made ahead for the cell, which then holds them when the cell begins.
class BuilderDraft : public detail::EventSink::CellDraft {
public:
    BuilderDraft() = default;
    // The component is declared before the two references, so it is already set when they are
    // bound to its maps. Elements drafted this way land in the component directly.
    explicit BuilderDraft(std::shared_ptr<Component> cell)
        : component(std::move(cell)), structures(component->structures), labels(component->labels) {}
    bool empty() const override { return structures.empty() && labels.empty(); }
    // True when the draft writes into a component made for the cell and not into maps of its own.
    bool fills_cell() const override { return component != nullptr; }

    std::vector<std::shared_ptr<Structure>>& structures_of(Layer layer) {
        // The iterator remembers the last layer used, so a run of elements on one layer needs a
        // single lookup. Layers should be added through this method, or the remembered iterator
        // may no longer hold.
        if (last_structures == structures.end() || last_structures->first != layer)
            last_structures = structures.try_emplace(layer).first;
        return last_structures->second;
    }
    std::vector<std::shared_ptr<Label>>& labels_of(Layer layer) {
        if (last_labels == labels.end() || last_labels->first != layer) last_labels = labels.try_emplace(layer).first;
        return last_labels->second;
    }

    // Null for a draft of its own.
    std::shared_ptr<Component> component;

private:
    LayerMap<Structure> own_structures;
    LayerMap<Label> own_labels;

public:
    // The default binds to the draft's own maps. The order of declaration matters: those maps come
    // before the references, and the iterators below are initialised through the references.
    LayerMap<Structure>& structures = own_structures;
    LayerMap<Label>& labels = own_labels;

private:
    LayerMap<Structure>::iterator last_structures = structures.end();
    LayerMap<Label>::iterator last_labels = labels.end();
};

template <class T>
void splice_layers(LayerMap<T>& into, LayerMap<T>& from) {
    // An empty target takes the whole map at once. Otherwise each layer's items are appended
    // behind those already there, so the order within a layer is what the target had and then what
    // the draft had. `from` is left without useful content.
    if (into.empty()) {
        into.swap(from);
        return;
    }
    for (auto& [layer, items] : from) {
        auto& to = into[layer];
        if (to.empty())
            to.swap(items);
        else
            to.insert(to.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
}

}  // namespace

std::unique_ptr<detail::EventSink::CellDraft> CompactZoltBuilder::make_draft() const {
    // Compact imports group what they keep; their shapes are not drafted.
    if (compact) return nullptr;
    return std::make_unique<BuilderDraft>();
}

std::unique_ptr<detail::EventSink::CellDraft> CompactZoltBuilder::make_cell_draft(
    const std::shared_ptr<void>& prepared_cell) const {
    if (compact) return nullptr;
    if (!prepared_cell) return make_draft();
    // The draft shares ownership of the prepared component and fills it directly, so add_draft has
    // nothing to move if that component has become the cell's.
    return std::make_unique<BuilderDraft>(prepared_component(prepared_cell));
}

bool CompactZoltBuilder::draft_polygon(CellDraft& draft, std::shared_ptr<void>& token) const {
    auto& prepared = *static_cast<PreparedPolygon*>(token.get());
    if (prepared.skipped) return true;
    // Returns before anything is moved, so the token is still whole and can go to commit_polygon,
    // which reports the failure or does the grouping.
    if (prepared.failed || !prepared.direct) return false;
    static_cast<BuilderDraft&>(draft).structures_of(prepared.shape.layer).push_back(std::move(prepared.structure));
    return true;
}

bool CompactZoltBuilder::draft_path(CellDraft& draft, std::shared_ptr<void>& token) const {
    auto& prepared = *static_cast<PreparedPath*>(token.get());
    if (prepared.skipped) return true;
    // A path with a warning is refused here as well, because a draft has no way to pass the
    // message on; commit_path reports it and then adds the path.
    if (prepared.level != ErrorHandler::ok_level) return false;
    static_cast<BuilderDraft&>(draft).structures_of(prepared.layer).push_back(std::move(prepared.structure));
    return true;
}

bool CompactZoltBuilder::draft_circle(CellDraft& draft, Layer layer, std::int64_t cx, std::int64_t cy,
                                      std::int64_t radius, const std::shared_ptr<Properties>& properties) const {
    if (filtered_out(layer_filter, layer)) return true;
    // Only a conversion with nothing to say is drafted: a refusal or a warning is left to
    // add_circle at the circle's turn, which then says it there.
    ErrorHandler local;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t r = 0;
    // The radius is tested for a negative sign before scaling and for zero after it, as in
    // add_single_circle. The draft is touched after every test has passed, so a refusal leaves it
    // as it was.
    if (radius < 0 || !scale_coordinate_into(cx, x, "OASIS circle center", local) ||
        !scale_coordinate_into(cy, y, "OASIS circle center", local) ||
        !scale_coordinate_into(radius, r, "OASIS circle radius", local) || r <= 0 ||
        local.level != ErrorHandler::ok_level || !check_circle_bounds(x, y, r, local))
        return false;
    auto circle = std::make_shared<Circle>(IntVector{r, r}, IntVector{0, 0}, IntVector{x, y},
                                           std::array<double, 2>{0.0, 0.0}, 0.0, 0);
    circle->properties = properties;
    static_cast<BuilderDraft&>(draft).structures_of(layer).push_back(std::move(circle));
    return true;
}

bool CompactZoltBuilder::draft_label(CellDraft& draft, Layer layer, std::vector<IntVector>& points, std::string& text,
                                     std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                                     const std::shared_ptr<Properties>& properties) const {
    if (filtered_out(layer_filter, layer)) return true;
    // Without points there is nothing to draft, and the element is left to add_label.
    if (points.empty()) return false;
    ErrorHandler local;
    std::vector<IntVector> scaled(points.size());
    // The points are all scaled before the first label is made, so a failure leaves the draft
    // unchanged and add_label can start over without doubling labels. add_label itself keeps the
    // labels made before a failing point.
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!scale_coordinate_into(points[i].x, scaled[i].x, "GDSII label coordinate", local) ||
            !scale_coordinate_into(points[i].y, scaled[i].y, "GDSII label coordinate", local))
            return false;
    auto& labels = static_cast<BuilderDraft&>(draft).labels_of(layer);
    for (const IntVector& p : scaled) {
        labels.push_back(read_label(text, p, anchor, rotation, magnification, x_reflection, properties));
    }
    return true;
}

// Joins a draft to its cell. Its elements go behind those the cell already holds on each layer, so
// the order of these calls among the other additions decides the order in the cell. The draft's
// own maps are emptied or moved from, and it should not be filled again.
void CompactZoltBuilder::add_draft(std::uint64_t cell, CellDraft& draft) {
    auto& from = static_cast<BuilderDraft&>(draft);
    // A draft into the cell's own component is there already.
    if (from.component && from.component == cells[cell].component) return;
    Component& component = *cells[cell].component;
    splice_layers(component.structures, from.structures);
    splice_layers(component.labels, from.labels);
}

}  // namespace zolt::layout
