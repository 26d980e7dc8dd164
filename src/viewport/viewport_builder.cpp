/*
 * Gathers the cells, shapes, labels and placements a layout reader hands over and turns them into
 * one scene for the viewer. Each shape is scaled on arrival, converted to a meshed record (in
 * batches on a pool, or at once with one thread) and written to temporary files in arrival order,
 * while its cell notes where the records lie. Finishing flushes that work, picks a top cell,
 * refuses cycles, renumbers cells and layers, reads the records back and derives bounds from the
 * children upward. The scale must be set before shapes are added, and finishing empties the cells'
 * labels and placements, so it works once.
 */
#include "viewport/viewport_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>

#include "core/base/config.h"
#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "core/base/text.h"
#include "core/geometry/circle.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"
#include "core/geometry/ring.h"
#include "core/paths/path.h"
#include "layout/builder/compact_builder.h"
#include "layout/cell_keys.h"
#include "layout/values.h"
#include "viewport/viewport_cache_files.h"
#include "viewport/viewport_from_component.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_overlay_payload.h"
#include "viewport/viewport_triangulation.h"

namespace zolt {

namespace {

// All ones stands for "no cell". It lies above any index into the cell table, so child_of can
// return it for a name nobody defined, and the scene numbering can hold it for cells the top cell
// does not reach.
constexpr std::uint64_t none_index = ~std::uint64_t{0};

// The argument is 128 bits wide so that a sum or difference of two 64-bit coordinates can be
// formed first and tested afterwards. Doing the arithmetic in 64 bits would already have
// overflowed before the test.
bool fits(__int128 v) {
    return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// The nearest multiple of g, halves toward positive infinity, exactly.
bool snap_exact(std::int64_t v, std::int64_t g, std::int64_t& out) {
    // Needs g > 0; add_polygon passes at least 1. C++ division truncates toward zero, so a
    // negative value that is no multiple needs its quotient lowered by one. For v = -7 and g = 5
    // the quotient goes from -1 to -2, the remainder is 3, and since 2 * 3 >= 5 the result is -10
    // + 5 = -5.
    const __int128 q = static_cast<__int128>(v);
    __int128 floor_div = q / g;
    if ((q % g != 0) && (q < 0)) --floor_div;
    const __int128 remainder = q - floor_div * g;
    __int128 snapped = floor_div * g;
    if (2 * remainder >= g) snapped += g;
    if (!fits(snapped)) return false;
    out = static_cast<std::int64_t>(snapped);
    return true;
}

double round_half_away(double v) { return std::round(v); }

bool rounds_into_int64(double v) {
    if (!std::isfinite(v)) return false;
    const double r = round_half_away(v);
    // The upper bound is exclusive because 2^63 is a double while the largest int64 is not:
    // written as a double it would round up to 2^63 and let a value through that does not fit. The
    // lower bound, -2^63, is exact and may be reached.
    return r >= -9223372036854775808.0 && r < 9223372036854775808.0;
}

// Which corner of the box a point is, or 4.
unsigned corner_of(const ViewportIntBox& b, std::int64_t x, std::int64_t y) {
    // The number returned is the k that rect_corner takes, so the two functions must agree on the
    // numbering. Corners are distinct only in a box with width and height above zero;
    // ring_is_rectangle checks that before it asks.
    for (unsigned k = 0; k < 4; ++k) {
        const ViewportIntPoint c = rect_corner(b, k);
        if (c[0] == x && c[1] == y) return k;
    }
    return 4;
}

// Accepts four points that are the four different corners of their own bounding box, visited
// around the perimeter in either direction and from any starting corner. The box is written before
// the corners are checked, so its content means something only when the result is true.
bool ring_is_rectangle(const std::vector<IntVector>& ring, ViewportIntBox& box) {
    if (ring.size() != 4) return false;
    std::int64_t x0 = ring[0].x, x1 = ring[0].x, y0 = ring[0].y, y1 = ring[0].y;
    for (const IntVector& p : ring) {
        x0 = std::min<std::int64_t>(x0, p.x);
        x1 = std::max<std::int64_t>(x1, p.x);
        y0 = std::min<std::int64_t>(y0, p.y);
        y1 = std::max<std::int64_t>(y1, p.y);
    }
    if (!(x0 < x1 && y0 < y1)) return false;
    box = {{x0, y0}, {x1, y1}};
    unsigned seen = 0, corners[4];
    for (unsigned k = 0; k < 4; ++k) {
        corners[k] = corner_of(box, ring[k].x, ring[k].y);
        if (corners[k] == 4) return false;
        seen |= 1u << corners[k];
    }
    // One bit per corner: 15 says all four were met, so a repeated point fails here. The loop
    // after it asks that neighbours in the ring be one step apart modulo 4, either way round. The
    // order 0, 2, 1, 3 also meets every corner but crosses itself, and fails at its first pair.
    if (seen != 15u) return false;
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned a = corners[k], b = corners[(k + 1) & 3u];
        if (((a + 1) & 3u) != b && ((b + 1) & 3u) != a) return false;
    }
    return true;
}

// The corner code of a record that meshed into exactly its box's corners.
bool encode_rectangle(const ViewportScene& rows, ViewportGeometryRecord& record) {
    // The code packs two bits per entry: bits 0 to 7 the corner of each ring point, 8 to 15 the
    // corner of each mesh vertex, 16 to 27 the six triangle indices, 28 to 43 the eight edge ends.
    // A ring visiting corners 0, 1, 2, 3 gives 0 + 4 + 32 + 192 = 228 in the low byte.
    // read_staged_cell unpacks with the same shifts, so both must change together.
    if (record.coordinate_range.count != 4 || record.mesh_vertex_range.count != 4 ||
        record.triangle_range.count != 2 || record.edge_range.count != 4 || record.ring_range.count != 1)
        return false;
    if (rows.ring_ends[record.ring_range.first] != record.coordinate_range.first + 4) return false;
    const ViewportIntBox& b = record.bounds;
    std::uint64_t code = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const ViewportIntPoint& p = rows.coordinates[record.coordinate_range.first + k];
        const unsigned c = corner_of(b, p[0], p[1]);
        if (c == 4) return false;
        code |= std::uint64_t{c} << (2 * k);
    }
    for (unsigned k = 0; k < 4; ++k) {
        const ViewportRealPoint& v = rows.mesh_vertices[record.mesh_vertex_range.first + k];
        unsigned c = 4;
        for (unsigned q = 0; q < 4; ++q) {
            const ViewportIntPoint corner = rect_corner(b, q);
            // The exact comparison of doubles works because both sides are 64-bit integers cast
            // the same way, the vertices in build_staged_geometry and the corner here. Where a
            // large coordinate is rounded by the cast, both are rounded alike.
            if (v[0] == static_cast<double>(corner[0]) && v[1] == static_cast<double>(corner[1])) c = q;
        }
        if (c == 4) return false;
        code |= std::uint64_t{c} << (8 + 2 * k);
    }
    const std::uint64_t first = record.mesh_vertex_range.first;
    // Triangles and edges hold indices into the whole vertex table, while the code has room only
    // for 0 to 3. The test against `first` comes before the subtraction, which would otherwise
    // wrap around for a smaller index.
    auto local = [first](std::uint64_t index, std::uint64_t& out) {
        if (index < first || index - first >= 4) return false;
        out = index - first;
        return true;
    };
    for (unsigned t = 0; t < 2; ++t) {
        const ViewportTriangle& tri = rows.triangles[record.triangle_range.first + t];
        for (unsigned j = 0; j < 3; ++j) {
            std::uint64_t i = 0;
            if (!local(tri[j], i)) return false;
            code |= i << (16 + 6 * t + 2 * j);
        }
    }
    for (unsigned e = 0; e < 4; ++e) {
        const ViewportEdge& edge = rows.edges[record.edge_range.first + e];
        std::uint64_t a = 0, c = 0;
        if (!local(edge[0], a) || !local(edge[1], c)) return false;
        code |= a << (28 + 4 * e);
        code |= c << (30 + 4 * e);
    }
    if (!is_valid_rect_corner_code(code)) return false;
    // The record is changed only after every check has passed, so a failed attempt leaves it as an
    // ordinary explicit record.
    record.corner_code = code;
    record.implicit_rectangle = true;
    return true;
}

}  // namespace

// Appends one shape to the tables of `rows` and its record last, once the mesh exists. A failure
// can leave coordinates or vertices behind without a record; convert_staged_shape passes a new
// scene for each shape, so such leftovers vanish with it. A false result may come without an error
// set, which the caller has to make up for.
bool build_staged_geometry(ErrorHandler& error, ViewportScene& rows, std::uint64_t cell, std::uint64_t layer,
                           ViewportStagedShape&& shape) {
    const long grid = std::max<long>(1, global_config.grid);
    std::vector<IntVector> ring = std::move(shape.points);
    for (IntVector& p : ring) p = snap_point(p, grid);
    normalize_ring(ring);
    ViewportGeometryRecord record;
    record.cell = cell;
    record.layer = layer;
    record.source_type = shape.source_type;
    record.source_tag = shape.source_tag;
    bool rectangle = false;
    // The box of a circle comes from its centre and radius, not from the ring, whose points need
    // not touch the extremes. The additions are plain 64-bit ones, which is why add_circle checks
    // beforehand that centre plus and minus radius fit.
    if (shape.circle) {
        record.bounds = {{shape.center.x - shape.radius, shape.center.y - shape.radius},
                         {shape.center.x + shape.radius, shape.center.y + shape.radius}};
    } else {
        ViewportIntBox box{};
        rectangle = ring_is_rectangle(ring, box);
        if (!ring.empty()) {
            std::int64_t x0 = ring[0].x, x1 = ring[0].x, y0 = ring[0].y, y1 = ring[0].y;
            for (const IntVector& p : ring) {
                x0 = std::min<std::int64_t>(x0, p.x);
                x1 = std::max<std::int64_t>(x1, p.x);
                y0 = std::min<std::int64_t>(y0, p.y);
                y1 = std::max<std::int64_t>(y1, p.y);
            }
            record.bounds = {{x0, y0}, {x1, y1}};
        }
    }
    if (error.failed()) return false;
    record.coordinate_range = {rows.coordinates.size(), ring.size()};
    for (const IntVector& p : ring) rows.coordinates.push_back({p.x, p.y});
    // Each record has one ring, and ring_ends holds the end as a position in the whole coordinate
    // table, not as a length. encode_rectangle relies on this when it expects the first coordinate
    // plus 4.
    record.ring_range = {rows.ring_ends.size(), 1};
    rows.ring_ends.push_back(rows.coordinates.size());
    // The table sizes before meshing are kept because the mesher appends to the shared tables. The
    // ranges of the record are the differences afterwards, so nothing else may append to these
    // tables in between.
    const std::uint64_t vertices = rows.mesh_vertices.size(), triangles = rows.triangles.size(),
                        edges = rows.edges.size();
    ViewportMeshTables mesh{rows.mesh_vertices, rows.triangles, rows.edges};
    bool meshed = false;
    // The mesh of a circle is made from a new Circle, while the ring stored above stays the
    // shape's own points. The two can therefore differ in their number of vertices. For a polygon
    // recognised as a circle, min_evals carries the number of points it had.
    if (shape.circle) {
        Circle circle(IntVector{shape.radius, shape.radius}, IntVector{0, 0}, shape.center, {0.0, 0.0}, 0.0,
                      shape.min_evals);
        const Polygon polygon = circle.to_polygon(error);
        if (error.failed()) return false;
        meshed = triangulate_viewport_ring_set(polygon, mesh, error);
    } else if (rectangle) {
        // An axis-parallel rectangle needs no mesher: its corners split along one diagonal,
        // counter-clockwise like the mesher's triangles.
        const std::uint64_t base = rows.mesh_vertices.size();
        for (const IntVector& p : ring) rows.mesh_vertices.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
        // Twice the signed area of the first three corners, positive when the ring runs
        // counter-clockwise. The ring (0,0), (4,0), (4,2), (0,2) gives 4 * 2 - 4 * 0 = 8 and the
        // triangles 0 1 2 and 0 2 3. Walked the other way round it gives -8, and two indices of
        // each triangle change places so that both still turn counter-clockwise.
        const __int128 turn = (static_cast<__int128>(ring[1].x) - ring[0].x) * (static_cast<__int128>(ring[2].y) - ring[0].y) -
                              (static_cast<__int128>(ring[2].x) - ring[0].x) * (static_cast<__int128>(ring[1].y) - ring[0].y);
        if (turn > 0) {
            rows.triangles.push_back({base, base + 1, base + 2});
            rows.triangles.push_back({base, base + 2, base + 3});
        } else {
            rows.triangles.push_back({base, base + 2, base + 1});
            rows.triangles.push_back({base, base + 3, base + 2});
        }
        // The outline follows the ring in its own direction whichever way it turns; the remainder
        // joins the last corner back to the first.
        for (std::uint64_t k = 0; k < 4; ++k) rows.edges.push_back({base + k, base + (k + 1) % 4});
        meshed = true;
    } else {
        meshed = triangulate_viewport_polygon(Polygon(ring, {}, normalized_rings), mesh, error);
    }
    if (!meshed) return false;
    record.mesh_vertex_range = {vertices, rows.mesh_vertices.size() - vertices};
    record.triangle_range = {triangles, rows.triangles.size() - triangles};
    record.edge_range = {edges, rows.edges.size() - edges};
    if (rectangle && !encode_rectangle(rows, record)) {
        error.error("Unable to encode implicit viewport rectangle.");
        return false;
    }
    rows.geometries.push_back(record);
    return true;
}

// Only the address of the handler is kept. It must outlive the builder, since even the destructor
// may write the final error message to it.
ViewportSceneBuilder::ViewportSceneBuilder(std::shared_ptr<Technology> technology,
                                           std::optional<std::string> top_cell, ErrorHandler& error)
    : technology(std::move(technology)), top_cell(std::move(top_cell)), error_handler(&error) {}

// The wait comes first because the workers still point into `in_flight`. That batch is then
// searched before `pending`, since its shapes arrived earlier and the first failure in arrival
// order is the one to report. Shapes already converted are not converted again. Everything sits in
// a try block because an exception must not leave a destructor.
ViewportSceneBuilder::~ViewportSceneBuilder() {
    try {
        // The workers may still be reading the batch in flight.
        if (pool && !in_flight.empty()) pool->wait();
        // A reader that stopped on an error leaves its last shapes unconverted. The error came
        // after them, so the first of them that cannot be converted holds the error to report.
        if (error_handler->failed()) {
            bool settled = false;
            for (std::vector<ViewportPendingShape>* batch : {&in_flight, &pending}) {
                for (ViewportPendingShape& item : *batch) {
                    if (!item.converted) convert_staged_shape(item);
                    // A stored exception also ends the search, but it leaves the handler's message
                    // as it was: there is no status text to take over, and a later shape must not
                    // answer for an earlier one.
                    if (item.exception) settled = true;
                    if (item.status.failed()) {
                        if (!item.status.message.empty()) error_handler->message = item.status.message;
                        describe_failure(item);
                        settled = true;
                    }
                    if (settled) break;
                }
                if (settled) break;
            }
        }
    } catch (...) {
    }
    // A staging file of tens of megabytes takes a while to give back: the files close aside.
    for (auto& list : staging)
        for (ViewportStagingFile& f : list) close_aside(f.file);
}

namespace {

// 64 MiB for one staging file. The limit is tested only when the current file already holds
// something, so a single record above it still gets written, in a file to itself, and the next
// record opens another.
constexpr std::uint64_t staging_file_limit = 67108864;
// Records of one list are written in pieces of about this size.
constexpr std::size_t staging_buffer_size = std::size_t{1} << 20;
// A batch is converted once it holds this many shapes or points.
constexpr std::size_t batch_shapes = 512;
// 262144 points. Counting points as well as shapes launches a batch early when a few polygons are
// very large, which keeps the memory held by waiting shapes bounded by more than their number.
constexpr std::size_t batch_points = std::size_t{1} << 18;

// Writes the low byte first whatever the machine's own byte order, matching StagedReader. There is
// no bounds check: the buffer must have been sized for everything that follows. Doubles travel as
// their bit pattern, so a vertex comes back exactly as it was.
struct RecordWriter {
    std::uint8_t* p;
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p += 8;
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p += 4;
    }
    void f64(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        u64(bits);
    }
};

// The staged record of the only geometry of `scratch`, length word first.
void serialize_staged_record(const ViewportScene& scratch, const Layer& key, std::vector<std::uint8_t>& bytes) {
    // The header takes 88 bytes: four 32-bit words, four box coordinates and five more 64-bit
    // words. The length word counts the header and payload but not its own 8 bytes. A rectangle
    // thus takes 96 bytes in the file; a triangle with 3 coordinates, 3 vertices, 3 edges and 1
    // triangle has 16 * 9 + 24 = 168 bytes of payload and takes 264.
    const ViewportGeometryRecord& g = scratch.geometries.back();
    const bool implicit = g.implicit_rectangle;
    // Counts of one shape are bounded by memory already held, so the size cannot wrap.
    const std::uint64_t payload = implicit ? 0
                                           : 16 * (g.coordinate_range.count + g.mesh_vertex_range.count +
                                                   g.edge_range.count) +
                                                 24 * g.triangle_range.count;
    const std::uint64_t length = 88 + payload;
    bytes.resize(static_cast<std::size_t>(length + 8));
    RecordWriter out{bytes.data()};
    out.u64(length);
    out.u32(key.layer);
    out.u32(key.datatype);
    out.u32(g.source_type);
    out.u32(implicit ? 1u : 0u);
    for (std::int64_t b : box_coordinates(g.bounds)) out.u64(static_cast<std::uint64_t>(b));
    // This word has two meanings: the corner code of an implicit rectangle, or the number of
    // coordinates. The flag written before the box tells read_staged_cell which one it is.
    out.u64(implicit ? g.corner_code : g.coordinate_range.count);
    out.u64(g.mesh_vertex_range.count);
    out.u64(g.triangle_range.count);
    out.u64(g.edge_range.count);
    out.u64(g.source_tag);
    if (implicit) return;
    for (const auto& p : scratch.coordinates) {
        out.u64(static_cast<std::uint64_t>(p[0]));
        out.u64(static_cast<std::uint64_t>(p[1]));
    }
    for (const auto& v : scratch.mesh_vertices) {
        out.f64(v[0]);
        out.f64(v[1]);
    }
    // The scratch scene started empty, so these indices count from the shape's own first vertex.
    // That lets a record be read into any scene; read_staged_cell adds the position where its
    // vertices land.
    for (const auto& t : scratch.triangles)
        for (std::uint64_t i : t) out.u64(i);
    for (const auto& e : scratch.edges)
        for (std::uint64_t i : e) out.u64(i);
}

}  // namespace

// On entry `points` is the centre line and must hold at least one point, which add_path ensures.
// On success it holds the outline, or nothing when the path covers no area. Callers must therefore
// test for empty points as well as for false.
bool make_staged_path_outline(const ViewportStagedPath& spec, std::vector<IntVector>& points, ErrorHandler& error) {
    Path path(points[0], spec.width, 0, spec.caps, spec.round, spec.width_scales);
    points.erase(points.begin());
    path.segment(std::move(points), false, false, 0, 10000, 1.0, nullptr, nullptr, error);
    // The points were moved from, which leaves their content unspecified. Clearing them is what
    // makes an empty list a dependable sign of "no area" on the early return below.
    points.clear();
    if (error.failed()) return false;
    Polygon outline = path.to_polygon(error);
    if (error.failed()) return false;
    // A path of width 0, or one so thin that its outline collapses onto the grid, covers no
    // area: it has nothing to mesh or draw, and it must not fail the whole scene.
    if (outline.vertices.size() < 3 || ring_area_exact(outline.vertices) == 0) return true;
    points = std::move(outline.vertices);
    return true;
}

// The circle test comes first, and a shape that was a box record in the file skips it. A shape
// that is neither circle nor rectangle keeps the type 2 that add_polygon gave it. False means a
// circle was recognised but its bounds were refused, and the shape then fails instead of falling
// back to a polygon.
bool classify_staged_polygon(ViewportStagedShape& shape, ErrorHandler& error) {
    shape.classify = false;
    long radius = 0;
    IntVector center{0, 0};
    IntBox box{};
    if (!shape.box_record && fit_circle(shape.points, radius, center)) {
        if (!layout::check_circle_bounds(center.x, center.y, radius, error)) return false;
        shape.source_type = 1;
        shape.circle = true;
        shape.center = center;
        shape.radius = radius;
        shape.min_evals = static_cast<std::uint32_t>(std::min<std::size_t>(shape.points.size(), UINT32_MAX));
    } else if (is_rectangle_ring(shape.points, box)) {
        const __int128 w = static_cast<__int128>(box.max.x) - box.min.x;
        const __int128 h = static_cast<__int128>(box.max.y) - box.min.y;
        // Type 0 is kept for rectangles whose width and height are both even, so that the centre
        // lies on whole coordinates. A box of 10 by 4 at the origin has its centre at (5, 2) and
        // becomes type 0; one of 10 by 5 would have it at 2.5 and stays type 2.
        shape.source_type = (w % 2 == 0 && h % 2 == 0) ? 0 : 2;
    }
    return true;
}

// Runs on the pool's threads, so it writes to nothing but its own item: record, status and
// exception all stay there until commit_staged handles them on the builder's thread. `converted`
// is set first, so a failed item is not tried a second time by the destructor, which would find
// its shape already moved away.
void convert_staged_shape(ViewportPendingShape& item) {
    item.converted = true;
    try {
        if (item.shape.classify && !classify_staged_polygon(item.shape, item.status)) {
            // Some steps return false without reporting anything. Raising the level here makes
            // commit_staged see a failure anyway, and the empty message tells it to leave the
            // handler's own message alone.
            if (!item.status.failed()) item.status.level = ErrorHandler::error_level;
            return;
        }
        if (item.shape.path) {
            if (!make_staged_path_outline(*item.shape.path, item.shape.points, item.status)) {
                if (!item.status.failed()) item.status.level = ErrorHandler::error_level;
                return;
            }
            item.shape.path.reset();
            if (item.shape.points.empty()) {
                // A path without area counts as a success. commit_staged writes no record for it
                // and does not register its layer.
                item.empty = true;
                return;
            }
        }
        const Layer key = item.layer;
        ViewportScene scratch;
        // The layer index is 0 here because layers are numbered only in build_scene, when all of
        // them are known. The record therefore carries the layer key itself, which
        // read_staged_cell looks up later.
        if (build_staged_geometry(item.status, scratch, item.cell, 0, std::move(item.shape))) {
            serialize_staged_record(scratch, key, item.record);
            item.geometry = scratch.geometries.back();
        } else if (!item.status.failed()) {
            item.status.level = ErrorHandler::error_level;
        }
    } catch (...) {
        // An exception cannot cross from a worker to the reader by itself. It is held here, and
        // commit_staged throws it again on the builder's thread when this item's turn comes.
        item.exception = std::current_exception();
    }
}

unsigned ViewportSceneBuilder::staging_thread_count() {
    if (staging_threads != 0) return staging_threads;
    // Found once for the builder's life: asked for every shape, it cost a system call each.
    if (default_staging_threads == 0) default_staging_threads = default_pool_threads(16);
    return default_staging_threads;
}

// With one thread the shape is converted and written before this returns. With more, true only
// means that it was queued: its failure can surface in a later call for another shape, or in
// flush_staging. `list` picks the staging files: add_shape uses 0 for shapes kept in their own
// cell and 1 for those in an internal cell.
bool ViewportSceneBuilder::stage_geometry(std::uint64_t cell, ViewportStagedShape&& shape, std::uint8_t list) {
    if (error_handler->failed()) return false;
    const unsigned threads = staging_thread_count();
    ViewportPendingShape item;
    item.cell = cell;
    item.list = list;
    item.layer = shape.layer;
    item.shape = std::move(shape);
    // The origin is copied now because the reader will have moved on by the time a batch is
    // committed. describe_failure hands this copy to the callback, so the message is about the
    // right element.
    item.origin = element_origin;
    if (threads <= 1) {
        // Shapes still waiting from a larger thread count go first.
        if ((!pending.empty() || !in_flight.empty()) && !flush_staging()) return false;
        convert_staged_shape(item);
        return commit_staged(item, false);
    }
    pending_points += item.shape.points.size();
    pending.push_back(std::move(item));
    if (pending.size() < batch_shapes && pending_points < batch_points) return true;
    return launch_batch();
}

// The workers convert a full batch while the reader goes on filling the next one.
bool ViewportSceneBuilder::launch_batch() {
    // At most one batch is in flight, and it is written before the next starts. This keeps the
    // records in arrival order however the workers were scheduled, and makes it possible to
    // replace the pool below without cutting off running work.
    if (!settle_in_flight()) return false;
    const unsigned threads = staging_thread_count();
    if (!pool || pool->threads() != threads) pool = std::make_unique<TaskPool>(threads);
    in_flight = std::move(pending);
    pending.clear();
    pending_points = 0;
    // The task goes on reading `in_flight` after this function has returned. Neither that vector
    // nor the builder may move or change until settle_in_flight or the destructor has waited for
    // the pool.
    in_flight_task = [this](std::size_t i) { convert_staged_shape(in_flight[i]); };
    pool->start(in_flight.size(), in_flight_task);
    return true;
}

// Waits for the batch in flight and writes its records. After a failure nothing still waiting
// is converted: every later shape arrived after the error.
bool ViewportSceneBuilder::settle_in_flight() {
    if (in_flight.empty()) return true;
    pool->wait();
    // The batch is moved to a local before anything is committed. If commit_staged throws,
    // `in_flight` is already empty and the destructor does not look at these items again.
    std::vector<ViewportPendingShape> batch = std::move(in_flight);
    in_flight.clear();
    for (ViewportPendingShape& item : batch) {
        if (!commit_staged(item, true)) {
            pending.clear();
            pending_points = 0;
            return false;
        }
    }
    return true;
}

// Turns a Ctrl-C request into an error, but keeps an error that was there first. Long loops call
// it once per step, and their callers only have to pass the false on.
bool ViewportSceneBuilder::interrupted() {
    if (!interrupt_requested()) return false;
    if (!error_handler->failed()) error_handler->error(interrupted_message);
    return true;
}

void ViewportSceneBuilder::release_tables_aside() {
    // Hands all large tables over in one object to be freed elsewhere. Containers that were moved
    // from are valid but have no defined content, so they are cleared to leave the builder plainly
    // empty.
    release_aside(std::make_tuple(std::move(cells), std::move(layers), std::move(first_cell_by_source_name),
                                  std::move(cell_by_name), std::move(duplicate_counters), std::move(used_names),
                                  std::move(output_order), std::move(layer_key_map), std::move(room)));
    cells.clear();
    layers.clear();
    first_cell_by_source_name.clear();
    cell_by_name.clear();
    duplicate_counters.clear();
    used_names.clear();
    output_order.clear();
    layer_key_map.clear();
}

namespace {

// The C library keeps small freed blocks aside and merges them all at the next large request or
// free: after the millions of small frees below, that one call would take a tenth of a second,
// with nothing asking Ctrl-C. A large block taken and given back every few thousand frees makes
// it merge them a few at a time.
constexpr std::size_t frees_between_merges = 4096;

void merge_freed_blocks() {
    // Through a volatile pointer, or the compiler drops the pair.
    void* volatile block = std::malloc(std::size_t{1} << 16);
    std::free(block);
}

// Erases entry by entry so that Ctrl-C is noticed between two of them; a plain clear of a large
// table would not return until done. False means that entries remain and the caller has to dispose
// of them.
template <class Table>
bool erase_asking(Table& table) {
    for (std::size_t erased = 1; !table.empty(); ++erased) {
        if (interrupt_requested()) return false;
        table.erase(table.begin());
        if (erased % frees_between_merges == 0) merge_freed_blocks();
    }
    merge_freed_blocks();
    return true;
}

}  // namespace

// Frees from the back, so each cell is dropped without moving the others. As soon as Ctrl-C is
// noticed, whatever is left of every table goes to release_tables_aside; a cell or table that is
// only partly emptied at that moment is no problem.
void ViewportSceneBuilder::free_tables() {
    for (std::size_t popped = 1; !cells.empty(); ++popped) {
        if (interrupt_requested() || !cells.back().placements.clear_asking() || !cells.back().labels.clear_asking())
            return release_tables_aside();
        cells.pop_back();
        if (popped % frees_between_merges == 0) merge_freed_blocks();
    }
    if (!erase_asking(first_cell_by_source_name) || !erase_asking(cell_by_name) ||
        !erase_asking(duplicate_counters) || !erase_asking(used_names) || !erase_asking(layer_key_map))
        return release_tables_aside();
    cells.clear();
}

// After success every record handed in so far is in its file: the batch in flight, then the shapes
// still waiting, then the buffered ends of both lists. build_scene depends on this before it reads
// anything back. Unlike launch_batch it waits for its own batch, which can therefore live in a
// local variable.
bool ViewportSceneBuilder::flush_staging() {
    if (!settle_in_flight()) return false;
    if (pending.empty()) return write_staging_tail(0) && write_staging_tail(1);
    std::vector<ViewportPendingShape> batch = std::move(pending);
    pending.clear();
    pending_points = 0;
    const unsigned threads = staging_thread_count();
    if (!pool || pool->threads() != threads) pool = std::make_unique<TaskPool>(threads);
    pool->run(batch.size(), [&batch](std::size_t i) { convert_staged_shape(batch[i]); });
    for (ViewportPendingShape& item : batch)
        if (!commit_staged(item, true)) return false;
    return write_staging_tail(0) && write_staging_tail(1);
}

// Hands the outcome of one conversion to the builder as if the shape had been converted when it
// arrived: the handler held no error then, so an error it holds now came later and gives way.
bool ViewportSceneBuilder::commit_staged(ViewportPendingShape& item, bool deferred) {
    if (item.exception) std::rethrow_exception(item.exception);
    ErrorHandler& error = *error_handler;
    // An empty message means that the step failed without a word, and the handler then keeps its
    // text. The description is added only for deferred shapes: an inline conversion still fails
    // inside the call that brought the shape.
    if (item.status.failed()) {
        if (!item.status.message.empty()) {
            error.level = ErrorHandler::error_level;
            error.message = item.status.message;
        }
        if (deferred) describe_failure(item);
        return false;
    }
    if (item.status.level == ErrorHandler::warning_level) error.warning(item.status.message);
    if (error.failed()) return false;
    // The layer is registered only after this test, so a single path that covers no area leaves no
    // empty layer in the scene.
    if (item.empty) return true;
    layers.insert(item.layer);
    return write_staged_record(item);
}

void ViewportSceneBuilder::describe_failure(const ViewportPendingShape& item) {
    if (!describe_element_failure) return;
    error_handler->level = ErrorHandler::error_level;
    describe_element_failure(*error_handler, item.origin);
    failure_described = true;
}

// The tail belongs to the last file of its list, so it has to be written before another file is
// opened. An empty tail succeeds at once, which lets flush_staging call this for a list that was
// never used. After a short write the tail is kept and the builder fails.
bool ViewportSceneBuilder::write_staging_tail(std::uint8_t list) {
    std::vector<std::uint8_t>& tail = staging_tail[list];
    if (tail.empty()) return true;
    std::FILE* file = staging[list].empty() ? nullptr : staging[list].back().file;
    if (!file || std::fwrite(tail.data(), 1, tail.size(), file) != tail.size())
        return fail("Unable to write viewport geometry staging data.");
    tail.clear();
    return true;
}

bool ViewportSceneBuilder::write_staged_record(const ViewportPendingShape& item) {
    const std::uint64_t cell = item.cell;
    const std::uint8_t list = item.list;
    const std::vector<std::uint8_t>& bytes = item.record;
    const ViewportGeometryRecord& g = item.geometry;
    const Layer key = item.layer;
    const bool implicit = g.implicit_rectangle;
    const std::uint64_t length = bytes.size() - 8;
    std::vector<ViewportStagingFile>& files = staging[list];
    // Opens a new file when there is none, or when the record does not fit in what is left. At a
    // size of 67108800 there are 64 bytes left, so even a 96-byte rectangle moves on. The min
    // keeps the unsigned subtraction from wrapping when a single huge record has taken the file
    // past the limit.
    if (files.empty() || (files.back().size > 0 &&
                          staging_file_limit - std::min(files.back().size, staging_file_limit) < length + 8)) {
        if (!write_staging_tail(list)) return false;
        prepare_close_aside();
        std::FILE* file = std::tmpfile();
        if (!file) return fail("Unable to create viewport geometry staging file.");
        // The explicit seek gives the stream a known offset, so that the position checks below
        // need no system call.
        if (std::fseek(file, 0, SEEK_SET) != 0) {
            std::fclose(file);
            return fail("Unable to create viewport geometry staging file.");
        }
        files.push_back({file, 0});
    }
    ViewportStagingFile& target = files.back();
    std::vector<std::uint8_t>& tail = staging_tail[list];
    const long position = std::ftell(target.file);
    // `size` counts every byte accepted, including those still waiting in the tail. The stream's
    // position plus the tail must equal it; otherwise the offsets noted in the runs would point at
    // the wrong records.
    if (position < 0 || static_cast<std::uint64_t>(position) + tail.size() != target.size)
        return fail("Viewport geometry staging lost chunk contiguity.");
    tail.insert(tail.end(), bytes.begin(), bytes.end());
    if (tail.size() >= staging_buffer_size && !write_staging_tail(list)) return false;
    const std::uint64_t start = target.size;
    target.size += bytes.size();
    ViewportStagingSummary& summary = cells[cell].staged;
    const std::uint64_t file_index = files.size() - 1;
    // A run is a stretch of records of one cell that lie one after another in one file, and it
    // grows while the next record starts where it ended. Two rectangles at 0 to 96 and 96 to 192
    // make one run of 2. If another cell writes in between, the next record of this cell starts a
    // new run.
    if (!summary.runs.empty() && summary.runs.back().list == list && summary.runs.back().file_index == file_index &&
        summary.runs.back().end == start) {
        ViewportStagingRun& run = summary.runs.back();
        ++run.count;
        run.end = target.size;
        if (!implicit) ++run.explicit_count;
    } else {
        summary.runs.push_back({list, file_index, start, target.size, 1, implicit ? 0u : 1u});
    }
    // Counts how often the layer changes in arrival order, not how many layers there are: A, A, B,
    // A gives 3. Before the first record last_layer means nothing, hence the test of the count.
    if (summary.geometry_count == 0 || summary.last_layer != key) ++summary.layer_runs;
    ++summary.geometry_count;
    if (implicit) ++summary.implicit_count;
    summary.coordinate_count += implicit ? 4 : g.coordinate_range.count;
    summary.mesh_vertex_count += g.mesh_vertex_range.count;
    summary.triangle_count += g.triangle_range.count;
    summary.edge_count += g.edge_range.count;
    if (summary.bounds_valid) {
        summary.bounds = box_union(summary.bounds, g.bounds);
    } else {
        summary.bounds = g.bounds;
        summary.bounds_valid = true;
    }
    summary.layer_keys.insert(key);
    summary.last_layer = key;
    StagedTotals& totals = staged_totals;
    ++totals.geometries;
    totals.coordinates += implicit ? 4 : g.coordinate_range.count;
    totals.mesh_vertices += g.mesh_vertex_range.count;
    totals.triangles += g.triangle_range.count;
    totals.edges += g.edge_range.count;
    // When the scene is to stay in memory, its tables are enlarged while shapes arrive, so that
    // reading them back needs no regrowth. ring_ends is not asked about because each geometry has
    // one ring and make_room sizes it by the same count. The totals cover all cells, also those
    // the top cell turns out not to reach.
    if (scene_in_memory &&
        (!room || totals.geometries > room->geometries.capacity() ||
         totals.coordinates > room->coordinates.capacity() || totals.mesh_vertices > room->mesh_vertices.capacity() ||
         totals.triangles > room->triangles.capacity() || totals.edges > room->edges.capacity()))
        make_room();
    return true;
}

namespace {

// Room for `count` entries and an eighth more; what the table held before (nothing) is let go
// first, so that the old and the new room are never held together.
template <class T>
void room_for(std::vector<T>& table, std::uint64_t count) {
    // The content is thrown away, so this is only for tables that are still empty. The slack
    // spares a new allocation for every record: a request for 80000 entries reserves 80000 + 10000
    // + 4096 = 94096.
    if (count <= table.capacity()) return;
    std::vector<T>().swap(table);
    table.reserve(static_cast<std::size_t>(count + count / 8 + 4096));
}

}  // namespace

void ViewportSceneBuilder::make_room() {
    if (!room) room = std::make_shared<ViewportScene>();
    const StagedTotals& totals = staged_totals;
    room_for(room->geometries, totals.geometries);
    room_for(room->ring_ends, totals.geometries);
    room_for(room->coordinates, totals.coordinates);
    room_for(room->mesh_vertices, totals.mesh_vertices);
    room_for(room->triangles, totals.triangles);
    room_for(room->edges, totals.edges);
}

namespace {

// A read past the end sets `ok` to false for good, returns 0 and leaves the position where it was.
// The caller can thus read a whole header and test once. Because the position never passes the
// end, the subtraction in the bounds tests cannot wrap.
struct StagedReader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t position = 0;
    bool ok = true;
    std::uint64_t u64() {
        if (bytes.size() - position < 8) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[position + i];
        position += 8;
        return v;
    }
    std::uint32_t u32() {
        if (bytes.size() - position < 4) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[position + i];
        position += 4;
        return v;
    }
    double f64() {
        const std::uint64_t bits = u64();
        double v = 0;
        std::memcpy(&v, &bits, 8);
        return v;
    }
};

}  // namespace

// Appends the staged geometry of builder cell `c` to the scene as cell `scene_cell`. It needs
// flush_staging to have run, so that the files are complete, and layer_key_map to be filled. Every
// field is checked before it is used. On false the scene's tables can be partly extended, and
// build_scene gives the scene up.
bool ViewportSceneBuilder::read_staged_cell(std::uint64_t c, std::uint64_t scene_cell, ViewportScene& scene) {
    std::vector<std::uint8_t> buffer;
    for (const ViewportStagingRun& run : cells[c].staged.runs) {
        if (run.list > 1 || run.file_index >= staging[run.list].size()) return false;
        ViewportStagingFile& file = staging[run.list][run.file_index];
        if (!file.file) {
            if (run.count == 0) continue;
            return false;
        }
        // A stream that was last written to needs a flush or a seek before it may be read. A run
        // starts where its first record was accepted, which is below the 64 MiB limit, so the cast
        // to long loses nothing.
        if (std::fflush(file.file) != 0 || std::fseek(file.file, static_cast<long>(run.start), SEEK_SET) != 0)
            return false;
        for (std::uint64_t k = 0; k < run.count; ++k) {
            if (interrupted()) return false;
            std::uint8_t word[8];
            if (std::fread(word, 1, 8, file.file) != 8) return false;
            std::uint64_t length = 0;
            for (int i = 7; i >= 0; --i) length = (length << 8) | word[i];
            // The length is checked before it sizes the buffer. It must cover at least the 88-byte
            // header and cannot exceed the run it was read from, so a damaged word cannot cause a
            // huge allocation.
            if (length < 88 || length > run.end - run.start) return false;
            buffer.assign(static_cast<std::size_t>(length), 0);
            if (std::fread(buffer.data(), 1, buffer.size(), file.file) != buffer.size()) return false;
            StagedReader in{buffer};
            Layer key;
            key.layer = in.u32();
            key.datatype = in.u32();
            ViewportGeometryRecord g;
            g.cell = scene_cell;
            g.source_type = in.u32();
            const std::uint32_t flag = in.u32();
            for (int k = 0; k < 4; ++k) box_coordinate(g.bounds, k) = static_cast<std::int64_t>(in.u64());
            const std::uint64_t first_field = in.u64();
            const std::uint64_t vertices = in.u64(), triangles = in.u64(), edges = in.u64();
            g.source_tag = in.u64();
            const auto layer = layer_key_map.find(key);
            // All header reads are tested together, since a short read leaves `ok` false. Types
            // run from 0 to 3 and the flag is 0 or 1. The layer must be one that build_scene has
            // numbered from the registered keys.
            if (!in.ok || g.source_type > 3 || flag > 1 || layer == layer_key_map.end()) return false;
            g.layer = layer->second;
            const std::uint64_t c0 = scene.coordinates.size(), v0 = scene.mesh_vertices.size();
            if (flag == 1) {
                // An implicit rectangle has no payload: its points, vertices, triangles and edges
                // are rebuilt from the box and the corner code. The counts in the header are still
                // compared with the only ones a rectangle can have, because the ranges below are
                // computed from them.
                if (vertices != 4 || triangles != 2 || edges != 4 || !is_valid_rect_corner_code(first_field) ||
                    length != 88)
                    return false;
                g.implicit_rectangle = true;
                g.corner_code = first_field;
                // Takes two bits per ring point, lowest first. The low byte 228 gives 228 & 3 = 0,
                // then 1, 2 and 3, so the ring starts at the same corner and runs the same way as
                // when it was staged.
                for (unsigned i = 0; i < 4; ++i) scene.coordinates.push_back(rect_corner(g.bounds, (first_field >> (2 * i)) & 3u));
                for (unsigned i = 0; i < 4; ++i) {
                    const ViewportIntPoint q = rect_corner(g.bounds, (first_field >> (8 + 2 * i)) & 3u);
                    scene.mesh_vertices.push_back({static_cast<double>(q[0]), static_cast<double>(q[1])});
                }
                for (unsigned t = 0; t < 2; ++t) {
                    ViewportTriangle tri;
                    for (unsigned j = 0; j < 3; ++j) tri[j] = v0 + ((first_field >> (16 + 6 * t + 2 * j)) & 3u);
                    scene.triangles.push_back(tri);
                }
                for (unsigned e = 0; e < 4; ++e)
                    scene.edges.push_back({v0 + ((first_field >> (28 + 4 * e)) & 3u), v0 + ((first_field >> (30 + 4 * e)) & 3u)});
                g.coordinate_range = {c0, 4};
            } else {
                const std::uint64_t coordinates = first_field;
                // Each count is bounded by the record's own length before anything is sized by it.
                const std::uint64_t room = length - 88;
                // Each count is compared by division first, so the products in the second line
                // stay small enough not to wrap. The payload must then match to the byte: with 168
                // bytes, counts of 3 coordinates, 3 vertices, 3 edges and 1 triangle pass as 16 *
                // 9 + 24.
                if (coordinates > room / 16 || vertices > room / 16 || edges > room / 16 || triangles > room / 24 ||
                    16 * (coordinates + vertices + edges) + 24 * triangles != room)
                    return false;
                for (std::uint64_t i = 0; i < coordinates; ++i) {
                    const std::int64_t x = static_cast<std::int64_t>(in.u64());
                    scene.coordinates.push_back({x, static_cast<std::int64_t>(in.u64())});
                }
                for (std::uint64_t i = 0; i < vertices; ++i) {
                    const double x = in.f64();
                    scene.mesh_vertices.push_back({x, in.f64()});
                }
                for (std::uint64_t i = 0; i < triangles; ++i) {
                    ViewportTriangle tri;
                    for (std::uint64_t& index : tri) {
                        index = in.u64();
                        // The stored index counts from the record's own first vertex, so it is
                        // tested against the record's count before it is shifted. With 10 vertices
                        // already in the scene, index 2 becomes 12. Testing after the shift would
                        // let an index reach into another shape.
                        if (index >= vertices) return false;
                        index += v0;
                    }
                    scene.triangles.push_back(tri);
                }
                for (std::uint64_t i = 0; i < edges; ++i) {
                    ViewportEdge edge;
                    for (std::uint64_t& index : edge) {
                        index = in.u64();
                        if (index >= vertices) return false;
                        index += v0;
                    }
                    scene.edges.push_back(edge);
                }
                if (!in.ok) return false;
                g.coordinate_range = {c0, coordinates};
            }
            g.ring_range = {scene.ring_ends.size(), 1};
            scene.ring_ends.push_back(scene.coordinates.size());
            g.mesh_vertex_range = {v0, scene.mesh_vertices.size() - v0};
            // The entries were just appended, so the range starts at the table's end less the
            // count. For both kinds of record the count from the header has by now been shown to
            // match what was appended.
            g.triangle_range = {scene.triangles.size() - triangles, triangles};
            g.edge_range = {scene.edges.size() - edges, edges};
            scene.geometries.push_back(g);
        }
        // After the last record the stream must stand exactly at the end of the run. This catches
        // records whose own lengths were plausible but did not add up to what was written.
        const long position = std::ftell(file.file);
        if (position < 0 || static_cast<std::uint64_t>(position) != run.end) return false;
    }
    return true;
}

bool ViewportSceneBuilder::fail(const char* message) {
    error_handler->error(message);
    return false;
}

// Keeps the scale in three forms: the exact ratio, a double for grid steps and displacements, and,
// where possible, a whole multiplier with the range in which it gives the same rounded result. The
// fields are set even when the result is false, which happens for a factor that is zero, negative
// or not finite.
bool ViewportSceneBuilder::set_scale(const layout::Rational& value) {
    scale = value;
    const long double n = static_cast<long double>(value.numerator);
    const long double d = static_cast<long double>(value.denominator);
    scale_factor = static_cast<double>(n / d);
    integer_scale = 0;
    integer_scale_bound = 0;
    if (value.numerator > 0 && value.denominator > 0) {
        // value * n / d rounds to value * q while |value * (n - q * d)| < d / 2: a GDSII unit that
        // is a whole number only up to the rounding of its real still scales by multiplication.
        const layout::BigInt q = (2 * value.numerator + value.denominator) / (2 * value.denominator);
        // q is the ratio rounded to the nearest whole number; 0 leaves the fast way switched off.
        // For 1000001 / 1000, q is 1000 and r is 1, so the bound is 999 / 2 = 499. 499 scales to
        // 499000.499, which still rounds to 499 * 1000, while 500 would land on 500000.5 and needs
        // the exact way. With r = 0 every value qualifies.
        if (q > 0 && q <= layout::int64_max) {
            const layout::BigInt r = abs(value.numerator - q * value.denominator);
            layout::BigInt bound = layout::int64_max;
            if (r != 0) bound = (value.denominator - 1) / (2 * r);
            if (bound > layout::int64_max) bound = layout::int64_max;
            integer_scale = static_cast<std::int64_t>(q);
            integer_scale_bound = static_cast<std::int64_t>(bound);
        }
    }
    return std::isfinite(scale_factor) && scale_factor > 0;
}

// The first cell of a name keeps it; later ones get a number. The loop goes on past suffixed names
// that the file itself uses: cells A, A_DUPLICATE_1 and A become A, A_DUPLICATE_1 and
// A_DUPLICATE_2. The counter is kept per base name, so many duplicates do not start counting from
// 1 each time.
std::string ViewportSceneBuilder::unique_cell_name(const std::string& base) {
    std::uint64_t& counter = duplicate_counters[base];
    std::string result = base;
    if (counter != 0 || used_names.count(base)) {
        do {
            ++counter;
            result = base + "_DUPLICATE_" + std::to_string(counter);
        } while (used_names.count(result));
    }
    used_names.insert(result);
    return result;
}

std::uint64_t ViewportSceneBuilder::begin_cell(std::string name) {
    const std::string unique = unique_cell_name(name);
    const std::uint64_t index = cells.size();
    cells.push_back({});
    cells.back().source_name = name;
    cells.back().name = unique;
    // emplace keeps an entry that is already there, so a placement that names a repeated cell
    // reaches the first one. The other table is keyed by the unique name and finds each of them.
    first_cell_by_source_name.emplace(std::move(name), index);
    cell_by_name[unique] = index;
    return index;
}

void ViewportSceneBuilder::expect_cells(std::uint64_t count) {
    // A file that claims more than this many is let grow as it goes.
    constexpr std::uint64_t most = std::uint64_t{1} << 22;
    const std::size_t n = static_cast<std::size_t>(std::min(count, most)) + cells.size();
    first_cell_by_source_name.reserve(n);
    cell_by_name.reserve(n);
    duplicate_counters.reserve(n);
    used_names.reserve(n);
}

// Makes a cell for one repeated shape or label. It is left out of first_cell_by_source_name, so
// placements of the file cannot reach it by name; the builder's own placements use its index. The
// flag also keeps it from being renamed or chosen as the top cell.
std::uint64_t ViewportSceneBuilder::make_internal_cell(const char* prefix) {
    const std::string name = prefix + std::to_string(internal_cell_counter++);
    const std::uint64_t index = cells.size();
    cells.push_back({});
    cells.back().source_name = name;
    cells.back().name = name;
    cells.back().internal = true;
    used_names.insert(name);
    cell_by_name[name] = index;
    return index;
}

// Each name is looked up once, so with A to B and B to C an A becomes B, not C. Placements must
// change along with the cells, or they would no longer find their targets. Label text that equals
// a renamed name changes too.
void ViewportSceneBuilder::rename_cells(const std::unordered_map<std::string, std::string>& renames) {
    for (ViewportBuilderCell& cell : cells) {
        if (!cell.internal) {
            const auto it = renames.find(cell.source_name);
            if (it != renames.end()) cell.source_name = it->second;
        }
        for (ViewportBuilderLabel& label : cell.labels) {
            const auto it = renames.find(label.record.text);
            if (it != renames.end()) label.record.text = it->second;
        }
        for (ViewportBuilderPlacement& placement : cell.placements) {
            const auto it = renames.find(placement.target_name);
            if (it != renames.end()) placement.target_name = it->second;
        }
    }
    // All name tables are rebuilt in index order instead of being patched. Two cells that end up
    // with the same new name thus get their suffixes just as if the file had brought them that
    // way.
    first_cell_by_source_name.clear();
    cell_by_name.clear();
    duplicate_counters.clear();
    used_names.clear();
    for (std::uint64_t i = 0; i < cells.size(); ++i) {
        ViewportBuilderCell& cell = cells[i];
        if (cell.internal) {
            used_names.insert(cell.name);
        } else {
            cell.name = unique_cell_name(cell.source_name);
            first_cell_by_source_name.emplace(cell.source_name, i);
        }
        cell_by_name[cell.name] = i;
    }
}

// A valid index wins; it is set for internal cells. Otherwise the name is resolved at the time of
// asking, so a placement may name a cell that comes later in the file, and renaming still takes
// effect. All ones means that no such cell exists.
std::uint64_t ViewportSceneBuilder::child_of(const ViewportBuilderPlacement& placement) const {
    if (placement.child_index < cells.size()) return placement.child_index;
    const auto it = first_cell_by_source_name.find(placement.target_name);
    return it == first_cell_by_source_name.end() ? none_index : it->second;
}

bool ViewportSceneBuilder::has_dependency_cycle() const {
    // Every cell a root and every cell selected.
    std::vector<std::uint64_t> all(cells.size());
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    // A search that Ctrl-C stopped found no cycle; what comes next stops too.
    return selected_cycle(all, all) && !interrupt_requested();
}

bool ViewportSceneBuilder::scale_value(std::int64_t value, std::int64_t& out, const char* context) {
    // Within the bound the rounded ratio needs no rational arithmetic unless the product
    // overflows (the exact path then reports it).
    if (integer_scale != 0 && value <= integer_scale_bound && value >= -integer_scale_bound &&
        !__builtin_mul_overflow(value, integer_scale, &out))
        return true;
    return layout::scale_exact(value, scale, layout::int64_min, layout::int64_max, out, *error_handler, context);
}

bool ViewportSceneBuilder::add_shape(std::uint64_t cell, ViewportStagedShape&& shape,
                                     const layout::Repetition& repetition) {
    layers.insert(shape.layer);
    std::uint64_t target = cell;
    // A repeated shape is stored and meshed once, in an internal cell of its own that is placed
    // with the repetition. It keeps its absolute coordinates, so that placement sits at (0, 0).
    // Making the cell grows the cell table, which is why only indices are held across this call.
    if (repetition.kind != layout::Repetition::None) target = make_internal_cell("_QUARVANE_VIEWPORT_");
    const std::uint64_t tag = shape.source_tag;
    if (!stage_geometry(target, std::move(shape), target == cell ? 0 : 1)) return false;
    if (target == cell) return true;
    ViewportBuilderPlacement placement;
    placement.child_index = target;
    placement.record.parent_cell = cell;
    placement.record.source_tag = tag;
    if (!fill_placement(0, 0, repetition, placement)) return false;
    cells[cell].placements.push_back(std::move(placement));
    return true;
}

bool ViewportSceneBuilder::add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                                       const layout::Repetition& repetition, const std::shared_ptr<Properties>&,
                                       std::uint64_t source) {
    const std::int64_t g = std::max<std::int64_t>(1, global_config.grid);
    std::vector<IntVector> ring;
    // Scaling comes first and snapping second, since the grid is measured in scaled units. The
    // points of the caller are only read, and the result is collected in a new ring.
    ring.reserve(points.size());
    for (const IntVector& p : points) {
        std::int64_t x = 0, y = 0;
        if (!scale_value(p.x, x, "layout area coordinate") || !scale_value(p.y, y, "layout area coordinate"))
            return false;
        if (!snap_exact(x, g, x) || !snap_exact(y, g, y))
            return fail("layout area snapping exceeds the coordinate range");
        ring.push_back({x, y});
    }
    normalize_ring(ring);
    // Snapping can merge the points of a small polygon until no area is left. Here that is an
    // error, unlike a path without area, which convert_staged_shape drops in silence.
    if (ring.size() < 3) return fail("layout area is degenerate after snapping to config.grid");
    ViewportStagedShape shape;
    shape.layer = layer;
    shape.source_tag = source;
    shape.source_type = 2;
    // Whether it is a circle or a rectangle is found with its mesh, on the pool.
    shape.classify = true;
    shape.box_record = is_box;
    shape.points = std::move(ring);
    return add_shape(cell, std::move(shape), repetition);
}

bool ViewportSceneBuilder::add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y,
                                      std::int64_t radius, const layout::Repetition& repetition,
                                      const std::shared_ptr<Properties>&, std::uint64_t source) {
    std::int64_t cx = 0, cy = 0, r = 0;
    if (!scale_value(x, cx, "OASIS circle center") || !scale_value(y, cy, "OASIS circle center")) return false;
    if (radius < 0) return fail("OASIS circle radius exceeds the supported range");
    if (!scale_value(radius, r, "OASIS circle radius")) return false;
    // A positive radius can still round to 0 when scaled down, and a circle without size has
    // nothing to mesh.
    if (r < 1) return fail("OASIS circle is degenerate after coordinate conversion");
    if (!fits(static_cast<__int128>(cx) - r) || !fits(static_cast<__int128>(cx) + r) ||
        !fits(static_cast<__int128>(cy) - r) || !fits(static_cast<__int128>(cy) + r))
        return fail("layout circle bounds exceed the coordinate range");
    // This polygon only supplies the ring of coordinates. build_staged_geometry makes the mesh
    // from the centre and radius, which is why both are passed on as well.
    Circle circle(IntVector{r, r}, IntVector{0, 0}, IntVector{cx, cy}, {0.0, 0.0}, 0.0, 0);
    const Polygon polygon = circle.to_polygon(*error_handler);
    if (error_handler->failed()) return false;
    ViewportStagedShape shape;
    shape.layer = layer;
    shape.source_type = 1;
    shape.circle = true;
    shape.center = {cx, cy};
    shape.radius = r;
    shape.source_tag = source;
    shape.points = polygon.vertices;
    return add_shape(cell, std::move(shape), repetition);
}

bool ViewportSceneBuilder::add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points,
                                    std::int64_t width, bool width_scales, std::int32_t path_type,
                                    std::int64_t begin_extension, std::int64_t end_extension,
                                    const layout::Repetition& repetition, const std::shared_ptr<Properties>&,
                                    std::uint64_t source) {
    std::int64_t w = 0;
    if (!scale_value(width, w, "layout path width")) return false;
    std::vector<IntVector> scaled;
    scaled.reserve(points.size());
    for (const IntVector& p : points) {
        std::int64_t x = 0, y = 0;
        if (!scale_value(p.x, x, "layout path coordinate") || !scale_value(p.y, y, "layout path coordinate"))
            return false;
        scaled.push_back({x, y});
    }
    if (scaled.empty()) return fail("layout path has no coordinates");
    std::int64_t begin = 0, end = 0;
    if (path_type == 4 && (!scale_value(begin_extension, begin, "layout path begin extension") ||
                           !scale_value(end_extension, end, "layout path end extension")))
        return false;
    // A generous reach of the outline around the centre line: the full width plus the larger
    // extension without its sign. A width of 10 with extensions -3 and 5 gives 15. The signs are
    // turned in 128 bits because the smallest int64 has no positive counterpart. The loop below
    // adds this margin to the extremes of each axis.
    const __int128 margin = static_cast<__int128>(w) + std::max(begin < 0 ? -static_cast<__int128>(begin) : begin,
                                                                end < 0 ? -static_cast<__int128>(end) : end);
    for (int axis = 0; axis < 2; ++axis) {
        __int128 lo = scaled[0][axis], hi = lo;
        for (const IntVector& p : scaled) {
            lo = std::min<__int128>(lo, p[axis]);
            hi = std::max<__int128>(hi, p[axis]);
        }
        if (!fits(lo - margin) || !fits(hi + margin)) return fail("layout path geometry exceeds the coordinate range");
    }
    const std::int64_t g = std::max<std::int64_t>(1, global_config.grid);
    const std::int64_t h = std::max<std::int64_t>(1, g / 2);
    // Widths must be multiples of the grid, extensions and coordinates only of half of it, with a
    // step of at least 1. On a grid of 10 a width of 20 and a coordinate of 15 pass, while a
    // coordinate of 12 is refused. Nothing is rounded here: a path that does not fit fails.
    if (w % g != 0 || (path_type == 4 && (begin % h != 0 || end % h != 0)))
        return fail("layout path width or extension is not representable on the configured Path grid");
    for (const IntVector& p : scaled)
        if (p.x % h != 0 || p.y % h != 0)
            return fail("layout path coordinate is not representable on the configured Path grid");
    // Cap lengths are fractions of the width: type 2 extends each end by half a width, and type 4
    // converts its own lengths, so an extension of 5 on a width of 20 becomes 0.25. With width 0
    // the caps stay at 0, which avoids dividing by it.
    std::array<double, 2> caps{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    if (path_type == 1)
        round = {true, true};
    else if (path_type == 2)
        caps = {0.5, 0.5};
    else if (path_type == 4 && w != 0)
        caps = {static_cast<double>(begin) / static_cast<double>(w), static_cast<double>(end) / static_cast<double>(w)};
    ViewportStagedShape shape;
    shape.layer = layer;
    shape.source_type = 3;
    shape.source_tag = source;
    shape.points = std::move(scaled);
    const ViewportStagedPath spec{w, caps, round, width_scales};
    // A single path's outline is made with its mesh, on the pool. A repeated one is made here:
    // whether it covers any area decides whether its internal cell exists at all.
    if (repetition.kind == layout::Repetition::None) {
        // A single path does not go through add_shape, which would register the layer at once.
        // commit_staged does so later, and only if the outline turns out to cover an area.
        shape.path = spec;
        if (error_handler->failed()) return false;
        return stage_geometry(cell, std::move(shape), 0);
    }
    if (!make_staged_path_outline(spec, shape.points, *error_handler)) return false;
    if (shape.points.empty()) return true;
    return add_shape(cell, std::move(shape), repetition);
}

bool ViewportSceneBuilder::add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points,
                                     std::string text, std::int32_t anchor, double rotation, double magnification,
                                     bool x_reflection, const layout::Repetition& repetition,
                                     const std::shared_ptr<Properties>&, std::uint64_t source) {
    layers.insert(layer);
    auto make_label = [&](std::uint64_t owner, std::int64_t x, std::int64_t y) {
        ViewportBuilderLabel label;
        label.layer = layer;
        label.record.cell = owner;
        label.record.text = text;
        label.record.origin = {x, y};
        label.record.rotation = rotation;
        label.record.scaling = magnification;
        label.record.anchor = static_cast<std::uint32_t>(anchor);
        label.record.x_reflection = x_reflection;
        label.record.source_tag = source;
        return label;
    };
    // Without a repetition every point simply gets a label of its own in the cell, with its
    // coordinates scaled.
    if (repetition.kind == layout::Repetition::None) {
        for (const IntVector& p : points) {
            std::int64_t x = 0, y = 0;
            if (!scale_value(p.x, x, "layout label coordinate") || !scale_value(p.y, y, "layout label coordinate"))
                return false;
            cells[cell].labels.push_back(make_label(cell, x, y));
        }
        return true;
    }
    if (points.empty()) return true;
    // The label is stored once, at (0, 0) of an internal cell, and each point becomes a placement
    // of that cell carrying the whole repetition. Rotation and magnification stay with the label,
    // so the placements only move it. The test for empty points comes first, so that no unused
    // internal cell is made.
    const std::uint64_t internal = make_internal_cell("_QUARVANE_VIEWPORT_LABEL_");
    cells[internal].labels.push_back(make_label(internal, 0, 0));
    for (const IntVector& p : points) {
        ViewportBuilderPlacement placement;
        placement.child_index = internal;
        placement.record.parent_cell = cell;
        placement.record.source_tag = source;
        if (!fill_placement(p.x, p.y, repetition, placement)) return false;
        cells[cell].placements.push_back(std::move(placement));
    }
    return true;
}

// Fills in the position and repetition of a placement from unscaled file coordinates. The origin
// is scaled and rounded to whole units, while the displacement keeps the unrounded product for the
// grid arithmetic. Parent, target and orientation are left to the caller.
bool ViewportSceneBuilder::fill_placement(std::int64_t x, std::int64_t y, const layout::Repetition& repetition,
                                          ViewportBuilderPlacement& placement) {
    ViewportPlacementRecord& r = placement.record;
    std::int64_t ox = 0, oy = 0;
    if (!scale_value(x, ox, "layout placement coordinate") || !scale_value(y, oy, "layout placement coordinate"))
        return false;
    r.origin = {ox, oy};
    const long double f = scale_factor;
    r.displacement = {static_cast<double>(f * x), static_cast<double>(f * y)};
    if (repetition.kind == layout::Repetition::Explicit) {
        r.repetition_kind = 1;
        // The column count of an explicit list is capped to 32 bits. The number of instances that
        // counts is the size of `points`, from which build_scene makes the point range.
        r.columns = static_cast<std::uint32_t>(std::min<std::size_t>(repetition.displacements.size(), UINT32_MAX));
        r.rows = 1;
        placement.points.reserve(repetition.displacements.size());
        for (const IntVector& d : repetition.displacements) {
            // Each instance is scaled at its absolute position and the origin is subtracted
            // afterwards, so it is rounded once. At a scale of 2/5 with x = 1 and a displacement
            // of 1, the origin 0.4 becomes 0 and the instance 0.8 becomes 1, an offset of 1.
            // Scaling the displacement alone would give 0.4 and so 0.
            const __int128 ax = static_cast<__int128>(x) + d.x, ay = static_cast<__int128>(y) + d.y;
            if (!fits(ax) || !fits(ay)) return false;
            std::int64_t sx = 0, sy = 0;
            if (!scale_value(static_cast<std::int64_t>(ax), sx, "layout repeated placement coordinate") ||
                !scale_value(static_cast<std::int64_t>(ay), sy, "layout repeated placement coordinate"))
                return false;
            const __int128 px = static_cast<__int128>(sx) - ox, py = static_cast<__int128>(sy) - oy;
            if (!fits(px) || !fits(py)) return false;
            placement.points.push_back({static_cast<std::int64_t>(px), static_cast<std::int64_t>(py)});
        }
        return true;
    }
    r.repetition_kind = 0;
    // A placement without repetition is treated as a grid of one by one, so the code after it
    // needs no separate case.
    r.columns = repetition.kind == layout::Repetition::None ? 1 : repetition.columns;
    r.rows = repetition.kind == layout::Repetition::None ? 1 : repetition.rows;
    const double cd = repetition.step_divisors[0], rd = repetition.step_divisors[1];
    r.column_step = {static_cast<double>(repetition.column_step.x * f) / cd,
                     static_cast<double>(repetition.column_step.y * f) / cd};
    r.row_step = {static_cast<double>(repetition.row_step.x * f) / rd,
                  static_cast<double>(repetition.row_step.y * f) / rd};
    const double last_column = r.columns == 0 ? 0.0 : r.columns - 1.0;
    const double last_row = r.rows == 0 ? 0.0 : r.rows - 1.0;
    // Positions are linear in column and row, so if the four corner instances can be rounded to 64
    // bits, those between them can too. That makes the cost independent of the grid's size. An
    // empty axis uses 0 as its last index instead of -1.
    const double is[2] = {0.0, last_column}, js[2] = {0.0, last_row};
    for (double i : is) {
        for (double j : js) {
            const double cx = r.displacement[0] + i * r.column_step[0] + j * r.row_step[0];
            const double cy = r.displacement[1] + i * r.column_step[1] + j * r.row_step[1];
            if (!rounds_into_int64(cx) || !rounds_into_int64(cy))
                return fail("layout repetition endpoint exceeds the coordinate range");
        }
    }
    // A whole-number spacing is noted only for a grid whose columns run along x and whose rows run
    // along y. For slanted or transposed steps the field keeps its default, and column_step and
    // row_step remain the full description.
    if (r.row_step[0] == 0.0 && r.column_step[1] == 0.0 && rounds_into_int64(r.column_step[0]) &&
        rounds_into_int64(r.row_step[1]))
        r.spacing = {static_cast<std::int64_t>(round_half_away(r.column_step[0])),
                     static_cast<std::int64_t>(round_half_away(r.row_step[1]))};
    return true;
}

namespace {

using layout::BigInt;

// n / d (d > 0) rounded once, halves away from zero, as load_layout places its references.
bool rounded_quotient(const BigInt& n, const BigInt& d, std::int64_t& out) {
    // Works on the absolute value so that halves go away from zero on both sides: -7 / 2 takes 7 /
    // 2 = 3 with remainder 1, goes up to 4 and returns -4. `out` is written only if the result
    // fits in 64 bits.
    const BigInt a = n < 0 ? BigInt(-n) : n;
    BigInt q = a / d;
    if (2 * (a - q * d) >= d) ++q;
    if (n < 0) q = -q;
    if (q < layout::int64_min || q > layout::int64_max) return false;
    out = static_cast<std::int64_t>(q);
    return true;
}

BigInt floor_quotient(const BigInt& a, const BigInt& b) {
    BigInt q = a / b;
    // Division truncates toward zero, so an inexact quotient with unlike signs is one too high: -7
    // / 2 gives -3 and is lowered to -4.
    if (q * b != a && ((a < 0) != (b < 0))) --q;
    return q;
}

// One coordinate of the instances along one axis of a grid: instance k lies at (a + k b) / d,
// rounded. The repetition's steps may be fractions of a file unit, so a, b and d carry the step
// divisors and the scale exactly.
struct ScaledAxis {
    BigInt a, b, d;
    bool at(std::uint64_t k, std::int64_t& out) const { return rounded_quotient(a + BigInt(k) * b, d, out); }
};

// Whether instances 0 .. n-1 of `along` lie at start + k step while those of `across` exist,
// which is what layout::grid_spacing asks of every instance. Rounding is monotone, so when the
// ends exist all do; and on either side of zero it shifts with whole steps, so the distance of an
// instance from the lattice moves one way only there, and it is nought throughout when it is
// nought at both ends of each side. The few instances asked make a grid of 2 copies and one of
// 2^64 cost the same.
bool axis_on_lattice(const ScaledAxis& along, const ScaledAxis& across, std::uint32_t n, std::int64_t start,
                     __int128 step) {
    if (n == 0) return true;
    // The array has room for the first and last instance and up to four around the change of sign.
    // With n = 1 the first two are the same instance, which does no harm.
    std::uint64_t asked[6] = {0, std::uint64_t{n} - 1};
    int count = 2;
    if (along.b != 0) {
        // The exact position (a + k b) / d changes sign next to instance t.
        const BigInt t = floor_quotient(-along.a, along.b);
        for (int delta = -1; delta <= 2; ++delta) {
            const BigInt k = t + delta;
            if (k >= 0 && k < n) asked[count++] = static_cast<std::uint64_t>(k);
        }
    }
    for (int i = 0; i < count; ++i) {
        std::int64_t v = 0, w = 0;
        if (!along.at(asked[i], v) || !across.at(asked[i], w)) return false;
        if (v != start + static_cast<__int128>(asked[i]) * step) return false;
    }
    return true;
}

}  // namespace

// Whether load_layout keeps the grid as one arrayed reference: steps along the axes (or across
// them) that stay evenly spaced once every instance is scaled. Any other grid it expands.
bool ViewportSceneBuilder::grid_stays_array(const layout::Placement& p) const {
    const layout::Repetition& r = p.repetition;
    bool transposed = false;
    if (!layout::lattice_axes(r, transposed)) return false;
    // Instance (i, j) lies at (origin d1 d2 + i column_step d2 + j row_step d1) scale / (d1 d2).
    const BigInt d1 = r.step_divisors[0], d2 = r.step_divisors[1];
    const BigInt d = d1 * d2 * scale.denominator;
    // rounded_quotient needs a positive denominator, so a scale or a divisor that would break this
    // ends the test here.
    if (d <= 0) return false;
    const BigInt& s = scale.numerator;
    const BigInt ox = BigInt(p.origin.x) * d1 * d2 * s, oy = BigInt(p.origin.y) * d1 * d2 * s;
    const ScaledAxis columns_x{ox, BigInt(r.column_step.x) * d2 * s, d};
    const ScaledAxis columns_y{oy, BigInt(r.column_step.y) * d2 * s, d};
    const ScaledAxis rows_x{ox, BigInt(r.row_step.x) * d1 * s, d};
    const ScaledAxis rows_y{oy, BigInt(r.row_step.y) * d1 * s, d};
    // Instances along x are the columns, or the rows when the grid stands across the axes.
    const std::uint32_t along_x = transposed ? r.rows : r.columns;
    const std::uint32_t along_y = transposed ? r.columns : r.rows;
    const ScaledAxis& x_of_x = transposed ? rows_x : columns_x;
    const ScaledAxis& y_of_x = transposed ? rows_y : columns_y;
    const ScaledAxis& x_of_y = transposed ? columns_x : rows_x;
    const ScaledAxis& y_of_y = transposed ? columns_y : rows_y;
    std::int64_t x0 = 0, y0 = 0, x = 0, y = 0;
    if (!x_of_x.at(0, x0) || !y_of_x.at(0, y0)) return false;
    // The step is the distance between the first two instances after rounding; an axis with fewer
    // than two keeps 0. Three columns 3 units apart at a scale of 1/2 land on 0, 2 and 3: the step
    // is 2, the last should be at 4, and the grid is not an array.
    __int128 sx = 0, sy = 0;
    if (along_x >= 2) {
        if (!x_of_x.at(1, x) || !y_of_x.at(1, y)) return false;
        sx = static_cast<__int128>(x) - x0;
    }
    if (along_y >= 2) {
        if (!x_of_y.at(1, x) || !y_of_y.at(1, y)) return false;
        sy = static_cast<__int128>(y) - y0;
    }
    if (!fits(sx) || !fits(sy)) return false;
    if (!axis_on_lattice(x_of_x, y_of_x, along_x, x0, sx) || !axis_on_lattice(y_of_y, x_of_y, along_y, y0, sy))
        return false;
    // The distance to the last instance must fit as well. If an axis has no copies, the unsigned
    // subtraction wraps to a large number, but its step is 0 and so is the product.
    return fits(static_cast<__int128>(along_x - 1) * sx) && fits(static_cast<__int128>(along_y - 1) * sy);
}

bool ViewportSceneBuilder::add_placement(layout::Placement& event) {
    // A file gets one verdict on every road: what load_layout would expand into single references
    // counts against its bounds here too (one repetition, and the whole file), although the
    // scene itself keeps every repetition whole.
    const layout::Repetition& repetition = event.repetition;
    std::uint64_t expanded = 0;
    if (repetition.kind == layout::Repetition::Explicit)
        expanded = repetition.displacements.size();
    else if (repetition.kind == layout::Repetition::Grid && !grid_stays_array(event))
        expanded = std::uint64_t{repetition.columns} * repetition.rows;
    // The budget is tested by subtraction: the running count does not exceed it, because it grows
    // only after this test, while adding first could wrap. Grids that stay arrays and single
    // placements count as 0 here.
    if (expanded > layout::CompactZoltBuilder::expansion_bound ||
        layout::CompactZoltBuilder::file_instance_budget - expanded_instances < expanded)
        return fail("layout expanded instance count exceeds configured bound");
    expanded_instances += expanded;
    ViewportBuilderPlacement placement;
    placement.target_name = event.target;
    placement.record.parent_cell = event.cell;
    placement.record.rotation = event.rotation;
    placement.record.scaling = event.magnification;
    placement.record.x_reflection = event.x_reflection != 0;
    placement.record.source_tag = event.source;
    // Only the parent has to exist already, since the placement is stored in it. The target is
    // kept as a name and resolved by child_of later, so cells may refer to others that are still
    // to come.
    if (event.cell >= cells.size()) return fail("layout placement names an unknown parent cell");
    if (!fill_placement(event.origin.x, event.origin.y, event.repetition, placement)) return false;
    cells[event.cell].placements.push_back(std::move(placement));
    return true;
}

std::optional<std::uint64_t> ViewportSceneBuilder::layer_key_map_find(const Layer& key) const {
    // The map is filled by build_scene, so before that this finds nothing.
    const auto it = layer_key_map.find(key);
    if (it == layer_key_map.end()) return std::nullopt;
    return it->second;
}

std::uint64_t ViewportSceneBuilder::select_viewport_top_cell() {
    // The number of cells, one past the last index, means that no top cell was found; build_scene
    // compares with it. A requested name is looked up among the unique names first, then among the
    // keys of names that are not UTF-8, and internal cells are not accepted either way.
    const std::uint64_t none = cells.size();
    if (top_cell) {
        const auto it = cell_by_name.find(*top_cell);
        if (it != cell_by_name.end() && !cells[it->second].internal) return it->second;
        // A name that is not UTF-8 is asked for by its key, as load_layout keys it.
        if (utf8_valid(*top_cell)) {
            std::vector<const std::string*> escaped;
            for (const ViewportBuilderCell& cell : cells)
                if (!cell.internal && !utf8_valid(cell.name)) escaped.push_back(&cell.name);
            if (interrupted()) return none;
            const layout::CellKeys keys = layout::escaped_cell_keys(
                std::move(escaped), [this](const std::string& text) { return cell_by_name.count(text) != 0; });
            for (std::uint64_t c = 0; c < cells.size() && !keys.empty(); ++c)
                if (!cells[c].internal && layout::cell_key(keys, cells[c].name) == *top_cell) return c;
        }
        error_handler->error("Viewport top cell '" + *top_cell + "' was not found in the layout.");
        return none;
    }
    // Marks every cell that some placement reaches, including placements inside internal cells.
    // What remains unmarked is a possible top of the hierarchy.
    std::vector<std::uint8_t> referenced(cells.size(), 0);
    for (const ViewportBuilderCell& cell : cells)
        for (const ViewportBuilderPlacement& placement : cell.placements) {
            if (interrupted()) return none;
            const std::uint64_t child = child_of(placement);
            if (child != none_index) referenced[child] = 1;
        }
    // Smallest name as bytes; the earlier cell wins a tie. A layout whose every cell is
    // referenced (a cycle) still gets a top cell, which the cycle check then refuses.
    for (const bool skip_referenced : {true, false}) {
        std::uint64_t best = none;
        for (std::uint64_t c = 0; c < cells.size(); ++c) {
            if (cells[c].internal || (skip_referenced && referenced[c])) continue;
            if (best == none || cells[c].name < cells[best].name) best = c;
        }
        if (best != none) return best;
    }
    return none;
}

// Iterative depth-first search from each root in `order`, through the cells that `scene_index`
// selects: a hostile file may nest cells arbitrarily deep.
bool ViewportSceneBuilder::selected_cycle(const std::vector<std::uint64_t>& order,
                                          const std::vector<std::uint64_t>& scene_index) const {
    // Marks are 0 for unseen, 1 for on the current path and 2 for finished. Only reaching a 1 is a
    // cycle. A cell shared by two parents is none: if A places B and C and both place D, then D is
    // already 2 when C gets to it.
    std::vector<std::uint8_t> mark(cells.size(), 0);
    struct Frame {
        std::uint64_t cell;
        std::size_t next;
    };
    std::vector<Frame> stack;
    for (const std::uint64_t root : order) {
        if (mark[root] != 0) continue;
        mark[root] = 1;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const auto& placements = cells[top.cell].placements;
            if (top.next < placements.size()) {
                // Stopping reads as a cycle; the caller tells the two apart.
                if (interrupt_requested()) return true;
                // The position is advanced before a child is pushed, because growing the stack may
                // move its frames and make `top` invalid. When the child is done, the frame
                // continues with its next placement.
                const std::uint64_t child = child_of(placements[top.next++]);
                if (child == none_index || scene_index[child] == none_index) continue;
                if (mark[child] == 1) return true;
                if (mark[child] == 0) {
                    mark[child] = 1;
                    stack.push_back({child, 0});
                }
                continue;
            }
            mark[top.cell] = 2;
            stack.pop_back();
        }
    }
    return false;
}

namespace {

std::int64_t saturate_to_int64(double v) {
    // Casting a double that is out of range is undefined, so values beyond either end are clamped
    // first. The comparisons are negated so that a NaN, for which each comparison is false, ends
    // in the first branch and not in the cast.
    if (!(v > -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
    if (!(v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

void unite_box(ViewportCellRecord& cell, const ViewportIntBox& box) {
    if (!cell.bounds_valid) {
        cell.bounds = box;
        cell.bounds_valid = true;
        return;
    }
    cell.bounds = box_union(cell.bounds, box);
}

// The extreme instance origins of a placement, in database units; false when one does not exist.
bool extreme_instance_origins(const ViewportScene& scene, const ViewportPlacementRecord& p, double out[4]) {
    // An explicit list is searched in full. For a grid the four corner instances are enough, as
    // its positions change evenly along each axis. The caller must rule out a placement without
    // instances: with 0 columns, `columns - 1` would wrap around.
    ViewportIntPoint lo{0, 0}, hi{0, 0};
    bool any = false;
    auto add = [&](const ViewportIntPoint& o) {
        if (!any) {
            lo = hi = o;
            any = true;
            return;
        }
        lo = {std::min(lo[0], o[0]), std::min(lo[1], o[1])};
        hi = {std::max(hi[0], o[0]), std::max(hi[1], o[1])};
    };
    ViewportIntPoint origin;
    if (p.repetition_kind == 1) {
        for (std::uint64_t i = 0; i < p.point_range.count; ++i) {
            if (!scene.instance_origin(p, 0, 0, i, origin)) return false;
            add(origin);
        }
    } else {
        for (const std::uint32_t column : {0u, p.columns - 1})
            for (const std::uint32_t row : {0u, p.rows - 1}) {
                if (!scene.instance_origin(p, column, row, 0, origin)) return false;
                add(origin);
            }
    }
    out[0] = static_cast<double>(lo[0]);
    out[1] = static_cast<double>(lo[1]);
    out[2] = static_cast<double>(hi[0]);
    out[3] = static_cast<double>(hi[1]);
    return true;
}

}  // namespace

// Walks the hierarchy children first without recursion, so deep nesting costs heap and not call
// stack. It expects each cell to hold the box of its own geometry and labels already, and widens
// it by the boxes of its children. False can mean a cycle, Ctrl-C, a child index out of range or
// an instance that has no valid origin.
bool ViewportSceneBuilder::finish_bounds(ViewportScene& scene) const {
    const std::uint64_t n = scene.cells.size();
    std::vector<std::uint8_t> mark(n, 0);
    std::vector<std::uint64_t> depth(n, 0);
    struct Frame {
        std::uint64_t cell;
        std::uint64_t next;
        // The placement whose child is being finished, or all ones.
        std::uint64_t pending;
    };
    std::vector<Frame> stack;
    // The child's contribution once it is finished.
    auto contribute = [&](std::uint64_t parent, const ViewportPlacementRecord& p) {
        const ViewportCellRecord child = scene.cells[p.child_cell];
        // The depth is raised before the early return, so a child counts as a level even if it is
        // empty or has no instances. A cell without placements has depth 0.
        depth[parent] = std::max(depth[parent], depth[p.child_cell] + 1);
        if (!child.bounds_valid || p.instance_count() == 0) return true;
        // The child's box is rotated and scaled about its own origin, then shifted by the smallest
        // and largest instance origins. A child reaching from 0 to 10, with origins from 0 to 90,
        // gives 0 to 100. Rounding goes outward, so the whole-number box still covers a rotated
        // child.
        const ViewportRealBox local =
            transform_box({{static_cast<double>(child.bounds.min.x), static_cast<double>(child.bounds.min.y)},
                           {static_cast<double>(child.bounds.max.x), static_cast<double>(child.bounds.max.y)}},
                          placement_linear_part(p));
        double o[4];
        if (!extreme_instance_origins(scene, p, o)) return false;
        unite_box(
            scene.cells[parent],
            {{saturate_to_int64(std::floor(o[0] + local.min.x)), saturate_to_int64(std::floor(o[1] + local.min.y))},
             {saturate_to_int64(std::ceil(o[2] + local.max.x)), saturate_to_int64(std::ceil(o[3] + local.max.y))}});
        return true;
    };
    for (std::uint64_t root = 0; root < n; ++root) {
        if (mark[root] == 2) continue;
        mark[root] = 1;
        stack.push_back({root, 0, none_index});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::uint64_t c = top.cell;
            const ViewportRecordRange range = scene.cells[c].placement_range;
            if (top.pending != none_index) {
                // The frame has come back to the top, so the child it was waiting for is finished
                // and its box is final. `pending` is cleared first, so the child is counted once
                // for this placement.
                const ViewportPlacementRecord p = scene.placement_record(top.pending);
                top.pending = none_index;
                if (!contribute(c, p)) return false;
            }
            if (top.next < range.count) {
                // Stopping reads as a cycle; the caller tells the two apart.
                if (interrupt_requested()) return false;
                const std::uint64_t index = range.first + top.next++;
                const ViewportPlacementRecord p = scene.placement_record(index);
                if (p.child_cell >= n) return false;
                if (mark[p.child_cell] == 1) return false;
                if (mark[p.child_cell] == 2) {
                    if (!contribute(c, p)) return false;
                    continue;
                }
                // Remembers the placement in the parent's frame before the child is pushed. The
                // parent takes in the child's box only when it is on top again.
                top.pending = index;
                mark[p.child_cell] = 1;
                stack.push_back({p.child_cell, 0, none_index});  // `top` is not used after this
                continue;
            }
            mark[c] = 2;
            stack.pop_back();
        }
    }
    scene.hierarchy_depth = n == 0 ? 0 : depth[scene.top_cell];
    return true;
}

bool ViewportSceneBuilder::build_scene(bool load_geometry, std::shared_ptr<ViewportScene>& scene) {
    ErrorHandler& error = *error_handler;
    if (!flush_staging() || cells.empty()) return false;
    const std::uint64_t top = select_viewport_top_cell();
    if (top == cells.size()) return false;

    // Breadth-first from the top cell; the builder cell behind each scene cell.
    std::vector<std::uint64_t> order{top};
    std::vector<std::uint64_t> scene_index(cells.size(), none_index);
    scene_index[top] = 0;
    // `order` grows while it is walked, which is why the loop goes by index. The top cell comes
    // first, so it is scene cell 0, and each cell gets its number when it is first met, however
    // often it is placed.
    for (std::uint64_t k = 0; k < order.size(); ++k) {
        for (const ViewportBuilderPlacement& placement : cells[order[k]].placements) {
            if (interrupted()) return false;
            const std::uint64_t child = child_of(placement);
            if (child == none_index) {
                // A placement without a target gives a warning and not an error. The loop that
                // copies the placements below skips it by the same test.
                warnings.push_back("cell '" + placement.target_name + "' missing in layout");
                continue;
            }
            if (scene_index[child] == none_index) {
                scene_index[child] = order.size();
                order.push_back(child);
            }
        }
    }
    if (selected_cycle(order, scene_index)) {
        if (interrupted()) return false;
        error.error("Viewport scene component hierarchy contains a cycle.");
        return false;
    }
    // The tables made room for while the shapes arrived.
    scene = load_geometry && room ? std::move(room) : std::make_shared<ViewportScene>();
    // If the scene is built without geometry, the prepared tables are not needed and are given
    // back here.
    room.reset();
    output_order = order;

    // Numbers every layer registered so far, including those used only by cells outside the chosen
    // hierarchy. It must come before the cells are read, since both read_staged_cell and the
    // labels look their layer up in this map.
    layer_key_map.clear();
    for (const Layer& key : layers) {
        layer_key_map.emplace(key, scene->layers.size());
        scene->layers.push_back(make_viewport_layer(key, technology.get()));
    }

    // Cells that the top cell does not reach give nothing to the scene, so their labels and
    // placements are released before the large scene tables are sized.
    for (std::uint64_t b = 0; b < cells.size(); ++b) {
        if (scene_index[b] != none_index) continue;
        if (!cells[b].labels.clear_asking() || !cells[b].placements.clear_asking()) {
            interrupted();
            return false;
        }
    }
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    scene->cells.resize(order.size());
    // Room for every placement at once: a table of millions grown by doubling would move them
    // all now and then, with nothing asking Ctrl-C meanwhile.
    std::uint64_t placement_total = 0;
    for (const std::uint64_t b : order) placement_total += cells[b].placements.size();
    scene->placements.reserve(scene->placements.size() + placement_total);
    std::uint64_t geometry_total = 0;
    for (std::uint64_t k = 0; k < order.size(); ++k) {
        if (interrupted()) return false;
        ViewportBuilderCell& source = cells[order[k]];
        ViewportCellRecord& cell = scene->cells[k];
        cell.name = source.name;
        if (load_geometry) {
            const std::uint64_t g0 = scene->geometries.size();
            if (!read_staged_cell(order[k], k, *scene)) return false;
            cell.geometry_range = {g0, scene->geometries.size() - g0};
        } else {
            // Without geometry the ranges are still numbered as if all records had been loaded one
            // cell after another, so counts and positions stay the same although the geometry
            // tables are empty.
            cell.geometry_range = {geometry_total, source.staged.geometry_count};
            geometry_total += source.staged.geometry_count;
        }
        if (source.staged.bounds_valid) {
            cell.bounds = source.staged.bounds;
            cell.bounds_valid = true;
        }

        const std::uint64_t p0 = scene->placements.size();
        for (ViewportBuilderPlacement& placement : source.placements) {
            if (interrupted()) return false;
            const std::uint64_t child = child_of(placement);
            if (child == none_index) continue;
            ViewportPlacementRecord record = placement.record;
            // The builder's cell numbers are replaced by scene numbers on a copy of the record. A
            // cell's placements are appended in one go, which allows a first index and a count to
            // describe them.
            record.parent_cell = k;
            record.child_cell = scene_index[child];
            if (record.repetition_kind == 1) {
                record.point_range = {scene->repetition_points.size(), placement.points.size()};
                scene->repetition_points.insert(scene->repetition_points.end(), placement.points.begin(),
                                                placement.points.end());
            } else {
                record.point_range = {scene->repetition_points.size(), 0};
            }
            const std::uint64_t count = record.instance_count();
            // The count stops at the largest 64-bit value instead of wrapping. The test is written
            // as a subtraction because the sum itself could already overflow.
            scene->instance_count =
                scene->instance_count > saturated - count ? saturated : scene->instance_count + count;
            scene->placements.push_back(record);
        }
        cell.placement_range = {p0, scene->placements.size() - p0};

        const std::uint64_t l0 = scene->labels.size();
        for (ViewportBuilderLabel& label : source.labels) {
            label.record.cell = k;
            label.record.layer = layer_key_map.at(label.layer);
            // A label adds only its origin to the box, as a rectangle without size; the extent of
            // its text is not considered. This has to happen before finish_bounds passes the box
            // on to the parents.
            unite_box(cell, {{label.record.origin[0], label.record.origin[1]},
                             {label.record.origin[0], label.record.origin[1]}});
            scene->labels.push_back(std::move(label.record));
        }
        cell.label_range = {l0, scene->labels.size() - l0};
        cell.port_range = {0, 0};
        cell.connection_range = {0, 0};
        // The builder's copies are released cell by cell while the scene fills up, so both are not
        // held in full at once. The labels have been moved out already, which is one reason a
        // second build would not find them.
        if (!source.labels.clear_asking() || !source.placements.clear_asking()) {
            interrupted();
            return false;
        }
    }

    if (!finish_bounds(*scene)) {
        if (interrupted()) return false;
        error.error("Viewport scene component hierarchy contains a cycle.");
        return false;
    }

    if (load_geometry) {
        scene->assign_resident_slots();
        if (interrupted()) return false;
        scene->build_cell_grids();
        if (interrupted()) return false;
        scene->build_cell_layer_lists();
        if (interrupted()) return false;
    } else {
        // The same rule as assign_resident_slots, from the staged totals.
        std::uint64_t budget = 0x17ffff0;
        std::int64_t next_slot = 0;
        for (std::uint64_t k = 0; k < order.size(); ++k) {
            const ViewportStagingSummary& t = cells[order[k]].staged;
            const std::uint64_t g = t.geometry_count, r = t.layer_runs, tri = t.triangle_count, e = t.edge_count;
            // Skips cells without geometry or beyond the limits. The test on triangles must come
            // before the one on edges: 60 * 139810 is 8388600, so 8388608 - 60 * tri cannot go
            // below zero.
            if (g < 1 || g > 4096 || r < 1 || r > g || tri > 139810 || e > (8388608 - 60 * tri) / 40) continue;
            // The cost of one rectangle is 60 * 2 + 40 * 4 + 16 + 68 = 364. Cells are taken in
            // scene order; one that costs more than what is left is passed over, and a smaller one
            // after it can still get a slot.
            const std::uint64_t cost = 60 * tri + 40 * e + 16 * r + 68;
            if (cost > budget) continue;
            budget -= cost;
            scene->cells[k].geometry_slot = next_slot++;
        }
    }
    std::vector<std::uint8_t> marks(order.size(), 0);
    for (std::uint64_t k = 0; k < order.size(); ++k) {
        const bool whole = accumulate_cell_totals(k, scene->cells, scene->placements, marks, true);
        if (interrupted() || !whole) return false;
    }
    return true;
}

// Returns null on failure. build_scene fills a pointer owned here and does not return the scene
// itself, so a half-built scene can still be reached after an interruption and released aside.
std::shared_ptr<ViewportScene> ViewportSceneBuilder::finish_scene(bool load_geometry) {
    std::shared_ptr<ViewportScene> scene;
    if (build_scene(load_geometry, scene)) return scene;
    // The tables made so far can be large; after Ctrl-C they are freed aside.
    if (scene && interrupt_requested()) release_aside(std::move(scene));
    return nullptr;
}

}  // namespace zolt
