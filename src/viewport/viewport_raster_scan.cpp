/*
 * Draws the shapes of a cell into per-layer bit planes of fill and stroke samples. raster_draw_bin
 * walks a linked list of grid nodes and hands each geometry not yet seen to raster_scan_convert,
 * which discards what is hidden or outside the window, finds the layer's plane, then fills and
 * outlines the shape. Rectangles that stay upright are filled a word at a time, other shapes
 * sample by sample from their triangles. Counters on the shared context meter the work. A false
 * return ends the walk and leaves the bits drawn so far in place, while a shape that is merely
 * skipped returns true.
 */
#include "viewport/viewport_raster_scan.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolt {

namespace {

// Mesh vertices are divided by this before the transform is applied, so 250000 becomes 2.5.
constexpr double dbu_per_um = 100000.0;

// Boxes that only touch count as meeting, so a shape on the very border of the window, or one of
// zero width, is kept.
bool boxes_meet(const ViewportRealBox& a, const ViewportRealBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// An infinite box could pass the ordering tests, so finiteness is asked for separately.
bool finite_ordered(const ViewportRealBox& b) {
    return std::isfinite(b.min.x) && std::isfinite(b.min.y) && std::isfinite(b.max.x) && std::isfinite(b.max.y) &&
           b.min.x <= b.max.x && b.min.y <= b.max.y;
}

// A file-backed scene checks its node reads itself (and turns invalid on a bad index).
bool grid_node_exists(const ViewportScene& scene, std::uint64_t node) {
    return scene.validation || node < scene.grid_nodes.size();
}

struct SubPoint {
    double x, y;
};

// Reads a geometry's triangles, edges and mesh vertices through the scene's accessors, holding
// every index to the geometry's own windows so that damaged data cannot reach other records.
class MeshReader {
public:
    // Only references are kept, so the context, its scene and the record must outlive the reader.
    MeshReader(ViewportRasterContext& context, const ViewportGeometryRecord& record)
        : context_(context), scene_(context.scene), record_(record) {}

    bool triangle(std::uint64_t index, ViewportTriangle& out) {
        if (!inside(record_.triangle_range, scene_.triangle_count(), index)) return context_.fail(raster_flag_storage);
        out = scene_.triangle(index);
        // Validity is asked after the read, because the read is what can turn the scene invalid;
        // the vertex indices are looked at only if it held.
        return scene_.is_valid() && vertices_inside(out.data(), 3);
    }
    bool edge(std::uint64_t index, ViewportEdge& out) {
        if (!inside(record_.edge_range, scene_.edge_count(), index)) return context_.fail(raster_flag_storage);
        out = scene_.edge(index);
        return scene_.is_valid() && vertices_inside(out.data(), 2);
    }
    // Makes no range check of its own: pass only indices from a triangle or edge that the methods
    // above accepted.
    bool vertex(std::uint64_t index, ViewportRealPoint& out) {
        out = scene_.mesh_vertex(index);
        return scene_.is_valid();
    }

private:
    static bool inside(const ViewportRecordRange& range, std::uint64_t count, std::uint64_t index) {
        // Subtracting once index is known to be no smaller than first avoids the overflow that
        // first + count could have. With first 10 and count 5, index 14 passes and 15 does not.
        return index >= range.first && index - range.first < range.count && index < count;
    }
    bool vertices_inside(const std::uint64_t* v, int n) {
        for (int k = 0; k < n; ++k)
            if (!inside(record_.mesh_vertex_range, scene_.mesh_vertex_count(), v[k]))
                return context_.fail(raster_flag_storage);
        return true;
    }

    ViewportRasterContext& context_;
    const ViewportScene& scene_;
    const ViewportGeometryRecord& record_;
};

// Applies the transform, whose shift is t[4] and t[5], then measures from the padded corner in
// samples. Sample j spans j to j + 1 and is judged at its centre, j + 0.5.
SubPoint to_subsample(const ViewportRasterContext& context, const ViewportAffine& t, double x, double y) {
    const ViewportRasterView& v = context.view;
    const double wx = t[0] * x + t[1] * y + t[4], wy = t[2] * x + t[3] * y + t[5];
    return {(wx - v.padded_min_x) * v.inverse_x, (wy - v.padded_min_y) * v.inverse_y};
}

// Columns j with lo <= j + 0.5 < hi, as a half-open range clamped to [0, n).
void half_open_span(double lo, double hi, std::uint64_t n, std::uint64_t& first, std::uint64_t& end) {
    // With lo 1.2 and hi 3.5 this gives 1 and 3: centres 1.5 and 2.5 are in, while 3.5 is left to
    // a neighbour that starts there. The limits are compared as doubles before the cast, since
    // converting an out-of-range double to an integer is undefined.
    const double a = std::ceil(lo - 0.5), b = std::ceil(hi - 0.5);
    const double top = static_cast<double>(n);
    first = a <= 0 ? 0 : (a >= top ? n : static_cast<std::uint64_t>(a));
    end = b <= 0 ? 0 : (b >= top ? n : static_cast<std::uint64_t>(b));
}

bool fill_rectangle(ViewportRasterContext& context, std::size_t slot, const ViewportRealBox& world, bool& covered) {
    const ViewportRasterView& v = context.view;
    const double xa = (world.min.x - v.padded_min_x) * v.inverse_x, xb = (world.max.x - v.padded_min_x) * v.inverse_x;
    const double ya = (world.min.y - v.padded_min_y) * v.inverse_y, yb = (world.max.y - v.padded_min_y) * v.inverse_y;
    if (!std::isfinite(xa) || !std::isfinite(xb) || !std::isfinite(ya) || !std::isfinite(yb))
        return context.fail(raster_flag_storage);
    std::uint64_t j0, j1, i0, i1;
    half_open_span(xa, xb, context.sub_columns, j0, j1);
    half_open_span(ya, yb, context.sub_rows, i0, i1);
    // Holding no sample centre is not an error; covered stays false so that raster_scan_convert
    // can leave a mark instead.
    covered = j0 < j1 && i0 < i1;
    if (!covered) return true;
    std::vector<std::uint32_t>& plane = context.planes[slot].fill;
    const std::uint64_t w0 = j0 / 32, w1 = (j1 - 1) / 32;
    for (std::uint64_t i = i0; i < i1; ++i) {
        std::uint32_t* row = &plane[static_cast<std::size_t>(i * context.words_per_row)];
        for (std::uint64_t w = w0; w <= w1; ++w) {
            // One write is counted per word here, whereas fill_triangles counts one per newly set
            // sample.
            if (!context.count_bit_write()) return false;
            const std::uint64_t lo = w == w0 ? j0 % 32 : 0;
            const std::uint64_t hi = w == w1 ? (j1 - 1) % 32 : 31;
            // Selects bits lo to hi, both included. Columns 5 to 39 become bits 5 to 31 of word 0
            // and bits 0 to 7 of word 1.
            const std::uint32_t mask =
                static_cast<std::uint32_t>((~std::uint64_t{0} >> (63 - hi)) & ~((std::uint64_t{1} << lo) - 1));
            row[w] |= mask;
        }
    }
    return true;
}

// Inside an edge from a to b: w > 0, or w = 0 on an edge that owns its zero line (one running
// toward smaller y, or toward smaller x when horizontal), so shared edges are drawn once.
struct EdgeTest {
    double ax, ay, dx, dy;
    // Must stay declared after dx and dy: its initialiser reads them, and members are initialised
    // in declaration order. Two triangles on opposite sides of an edge run it in opposite
    // directions, so just one of them owns it.
    bool owns;
    EdgeTest(const SubPoint& a, const SubPoint& b)
        : ax(a.x), ay(a.y), dx(b.x - a.x), dy(b.y - a.y), owns(dy < 0 || (dy == 0 && dx < 0)) {}
    // The cross product of the edge with the vector from a to the sample, positive to the left of
    // the edge when y points up.
    double value(double sx, double sy) const { return (sy - ay) * dx - (sx - ax) * dy; }
};

bool fill_triangles(ViewportRasterContext& context, std::size_t slot, MeshReader& reader,
                    const ViewportGeometryRecord& record, const ViewportAffine& t, bool& covered) {
    // No plane may be added while this reference is held, since growing the list of planes could
    // move them.
    std::vector<std::uint32_t>& plane = context.planes[slot].fill;
    const ViewportRecordRange range = record.triangle_range;
    for (std::uint64_t k = range.first; k < range.end(); ++k) {
        ViewportTriangle tri;
        if (!reader.triangle(k, tri)) return false;
        SubPoint p[3];
        for (int n = 0; n < 3; ++n) {
            ViewportRealPoint q;
            if (!reader.vertex(tri[n], q)) return false;
            p[n] = to_subsample(context, t, q[0] / dbu_per_um, q[1] / dbu_per_um);
            if (!std::isfinite(p[n].x) || !std::isfinite(p[n].y)) return context.fail(raster_flag_storage);
        }
        const double cross = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
        if (!std::isfinite(cross)) return context.fail(raster_flag_storage);
        // A flat triangle covers no area and is passed over. If the whole shape is like that,
        // covered stays false and the caller makes the mark.
        if (cross == 0) continue;
        // Brings the corners into one turning order, so that the edges listed below have the
        // inside on their positive side. Corners (0,0), (4,0), (0,4) have cross 16 and are
        // swapped; the sample at (0.5, 0.5) then gives 2, 12 and 2, all positive.
        if (cross > 0) std::swap(p[1], p[2]);
        std::int64_t j0, j1, i0, i1;
        // Both spans are used as closed ranges, j1 and i1 included. A triangle with no span in the
        // tile is skipped, not failed.
        if (!pixel_span(static_cast<std::int64_t>(context.sub_columns), std::min({p[0].x, p[1].x, p[2].x}),
                        std::max({p[0].x, p[1].x, p[2].x}), j0, j1) ||
            !pixel_span(static_cast<std::int64_t>(context.sub_rows), std::min({p[0].y, p[1].y, p[2].y}),
                        std::max({p[0].y, p[1].y, p[2].y}), i0, i1))
            continue;
        const EdgeTest e[3] = {EdgeTest(p[0], p[2]), EdgeTest(p[2], p[1]), EdgeTest(p[1], p[0])};
        for (std::int64_t i = i0; i <= i1; ++i) {
            const double sy = static_cast<double>(i) + 0.5;
            std::uint32_t* row =
                &plane[static_cast<std::size_t>(static_cast<std::uint64_t>(i) * context.words_per_row)];
            // Only the columns where the row crosses the triangle (widened by a sample for
            // rounding) are tested one by one; the others are counted as tests that fail.
            std::int64_t a = j0, b = j1;
            double lo = 0, hi = -1;
            bool crossed = false;
            for (int k = 0; k < 3; ++k) {
                const SubPoint& u = p[k];
                const SubPoint& v = p[(k + 1) % 3];
                // An edge counts if the row's centre line touches it, ends included. A level edge
                // contributes both its ends, which also avoids a division by zero.
                if (!(std::min(u.y, v.y) <= sy && sy <= std::max(u.y, v.y))) continue;
                const double x0 = u.y == v.y ? std::min(u.x, v.x) : u.x + (sy - u.y) * (v.x - u.x) / (v.y - u.y);
                const double x1 = u.y == v.y ? std::max(u.x, v.x) : x0;
                lo = crossed ? std::min(lo, x0) : x0;
                hi = crossed ? std::max(hi, x1) : x1;
                crossed = true;
            }
            if (!crossed) {
                // Leaving a greater than b marks a row with no column worth testing.
                a = j1 + 1;
                b = j1;
            } else if (std::isfinite(lo) && std::isfinite(hi)) {
                // A crossing from 3.2 to 6.7 holds the centres of columns 3 to 6, and this yields
                // 2 to 7, one more on either side. If lo or hi is not finite, the full range j0 to
                // j1 is tested.
                const double first = std::ceil(lo - 1.5), last = std::floor(hi + 0.5);
                if (first > static_cast<double>(j0))
                    a = first > static_cast<double>(j1) ? j1 + 1 : static_cast<std::int64_t>(first);
                if (last < static_cast<double>(j1))
                    b = last < static_cast<double>(j0) ? j0 - 1 : static_cast<std::int64_t>(last);
            }
            // Adds skipped columns to the test count in one step while they fit under the limit,
            // so columns 10 to 19 add 10. Otherwise they are counted singly, which lets
            // count_fill_test decide where the budget runs out.
            auto pass_over = [&](std::int64_t from, std::int64_t to) {
                if (from > to) return true;
                const std::uint64_t n = static_cast<std::uint64_t>(to - from) + 1;
                if (context.fill_tests + n <= raster_sample_test_limit) {
                    context.fill_tests += n;
                    context.add_work(n);
                    return true;
                }
                for (std::int64_t j = from; j <= to; ++j)
                    if (!context.count_fill_test()) return false;
                return true;
            };
            if (a > b) {
                if (!pass_over(j0, j1)) return false;
                continue;
            }
            if (!pass_over(j0, a - 1)) return false;
            for (std::int64_t j = a; j <= b; ++j) {
                if (!context.count_fill_test()) return false;
                const double sx = static_cast<double>(j) + 0.5;
                bool inside = true;
                for (const EdgeTest& edge : e) {
                    const double w = edge.value(sx, sy);
                    if (!std::isfinite(w)) return context.fail(raster_flag_storage);
                    // There is no early exit, because a later edge may still give a value that is
                    // not finite, and that has to fail the request.
                    if (!(w > 0 || (w == 0 && edge.owns))) inside = false;
                }
                if (!inside) continue;
                covered = true;
                const std::uint32_t mask = std::uint32_t{1} << (j % 32);
                // A sample already set by an overlapping shape costs no write, yet it has counted
                // as covered above.
                if ((row[j / 32] & mask) == 0) {
                    if (!context.count_bit_write()) return false;
                    row[j / 32] |= mask;
                }
            }
            if (!pass_over(b + 1, j1)) return false;
        }
    }
    return true;
}

bool draw_outline(ViewportRasterContext& context, std::size_t slot, MeshReader& reader,
                  const ViewportGeometryRecord& record, const ViewportRealBox& local, const ViewportAffine& t) {
    auto world = [&](double x, double y) {
        return std::array<double, 2>{t[0] * x + t[1] * y + t[4], t[2] * x + t[3] * y + t[5]};
    };
    if (record.implicit_rectangle) {
        // Corners are transformed one by one, so a turned rectangle keeps its true outline instead
        // of that of its bounding box.
        const std::array<double, 2> c[4] = {world(local.min.x, local.min.y), world(local.max.x, local.min.y),
                                            world(local.max.x, local.max.y), world(local.min.x, local.max.y)};
        for (int k = 0; k < 4; ++k) {
            const auto& a = c[k];
            // The remainder joins the last corner back to the first.
            const auto& b = c[(k + 1) % 4];
            if (!raster_draw_segment(context, slot, a[0], a[1], b[0], b[1])) return false;
        }
        return true;
    }
    const ViewportRecordRange range = record.edge_range;
    for (std::uint64_t k = range.first; k < range.end(); ++k) {
        ViewportEdge edge;
        ViewportRealPoint a, b;
        // The order matters: reader.edge checks both vertex indices before reader.vertex reads
        // them.
        if (!reader.edge(k, edge) || !reader.vertex(edge[0], a) || !reader.vertex(edge[1], b)) return false;
        const auto wa = world(a[0] / dbu_per_um, a[1] / dbu_per_um);
        const auto wb = world(b[0] / dbu_per_um, b[1] / dbu_per_um);
        if (!raster_draw_segment(context, slot, wa[0], wa[1], wb[0], wb[1])) return false;
    }
    return true;
}

}  // namespace

// Makes a layer's plane on first use and returns the same slot from then on, or -1 on failure.
// Callers should keep the slot number and not a pointer, because adding a plane can move the
// others.
std::int64_t raster_layer_plane(ViewportRasterContext& context, std::uint64_t layer) {
    if (layer >= context.layer_slot.size()) {
        context.fail(raster_flag_storage);
        return -1;
    }
    if (context.layer_slot[layer] >= 0) return context.layer_slot[layer];
    if (context.planes.size() >= raster_max_planes) {
        context.fail(raster_flag_storage);
        return -1;
    }
    // Two bitmaps, fill and stroke, at four bytes a word: 1000 words cost 8000 bytes. The charge
    // precedes the allocation and is given back if that throws.
    const std::uint64_t bytes = 8 * context.words_per_plane;
    if (!context.charge(bytes)) return -1;
    try {
        ViewportRasterPlane plane;
        plane.layer = layer;
        plane.fill.assign(static_cast<std::size_t>(context.words_per_plane), 0);
        plane.stroke.assign(static_cast<std::size_t>(context.words_per_plane), 0);
        context.planes.push_back(std::move(plane));
    } catch (const std::bad_alloc&) {
        context.release(bytes);
        context.fail(raster_flag_storage);
        return -1;
    }
    // Recorded only once the plane is in place, so a failed attempt leaves no slot number pointing
    // at nothing.
    context.layer_slot[layer] = static_cast<std::int32_t>(context.planes.size() - 1);
    return context.layer_slot[layer];
}

bool raster_scan_convert(ViewportRasterContext& context, std::uint64_t, const ViewportGeometryRecord& record,
                         const ViewportAffine& t, const ViewportRealBox& window) {
    const ViewportScene& scene = context.scene;
    if (record.layer >= scene.layers.size()) return context.fail(raster_flag_storage);
    if (context.is_layer_hidden(record.layer)) return true;
    const ViewportRealBox local = dbu_box_to_um(record.bounds);
    // Compared before the transform, so window must be in the same untransformed coordinates as
    // the shape. Leaving before raster_layer_plane means that a layer with nothing in the window
    // takes no plane.
    if (!boxes_meet(local, window)) return true;
    const ViewportRealBox world = transform_box(local, t);
    if (!finite_ordered(world)) return context.fail(raster_flag_storage);
    const std::int64_t slot_index = raster_layer_plane(context, record.layer);
    if (slot_index < 0) return false;
    const std::size_t slot = static_cast<std::size_t>(slot_index);

    const ViewportRasterView& v = context.view;
    double width, height;
    // Under the identity the size comes from the raw bounds, subtracted before scaling, so a small
    // shape far from the origin loses less to rounding. That matters because a size near 1 decides
    // the branch below. A width of 250 units at sx = 0.01 gives 0.25.
    if (t[0] == 1 && t[1] == 0 && t[2] == 0 && t[3] == 1 && t[4] == 0 && t[5] == 0) {
        const long double w = static_cast<long double>(record.bounds.max.x) - record.bounds.min.x;
        const long double h = static_cast<long double>(record.bounds.max.y) - record.bounds.min.y;
        width = static_cast<double>(w / 100000.0L / v.sx);
        height = static_cast<double>(h / 100000.0L / v.sy);
    } else {
        width = (world.max.x - world.min.x) / v.sx;
        height = (world.max.y - world.min.y) / v.sy;
    }
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0)
        return context.fail(raster_flag_storage);
    const bool filled_mode = context.mode == raster_mode_filled;
    const auto centre = box_center_um(record.bounds);
    const double cx = t[0] * centre[0] + t[1] * centre[1] + t[4];
    const double cy = t[2] * centre[0] + t[3] * centre[1] + t[5];
    // Only a shape under 1 both ways shrinks to a single point at its centre, without its mesh
    // being read; one of 0.2 by 50 goes on to the full drawing.
    if (width < 1 && height < 1) return raster_world_to_pixel(context, slot, filled_mode, true, cx, cy);

    MeshReader reader(context, record);
    const bool fill = filled_mode || (context.mode == raster_mode_hatched && scene.layers[record.layer].pattern != 1);
    if (fill) {
        bool covered = false;
        // Quarter turns, where t[0] and t[3] are 0, qualify too: the world box is then the
        // rectangle itself. At other angles the box is larger than the shape, so the triangles are
        // used.
        const bool axis_aligned = (t[1] == 0 && t[2] == 0) || (t[0] == 0 && t[3] == 0);
        if (record.implicit_rectangle && axis_aligned) {
            if (!fill_rectangle(context, slot, world, covered)) return false;
        } else if (!fill_triangles(context, slot, reader, record, t, covered)) {
            return false;
        }
        // A shape thinner than a sample still leaves a mark.
        if (!covered && !raster_world_to_pixel(context, slot, true, false, cx, cy)) return false;
    }
    // Runs after any fill, and also when the mode or pattern calls for none.
    return draw_outline(context, slot, reader, record, local, t);
}

bool raster_draw_bin(ViewportRasterContext& context, const ViewportCellRecord& cell, const ViewportAffine& transform,
                     const ViewportRealBox& window, std::vector<std::uint64_t>& seen, std::int64_t head) {
    // The caller's seen needs a bit for each geometry of the cell, so a range of 70 takes two
    // words. As long as the caller keeps it, a shape listed by several nodes is drawn once.
    const ViewportScene& scene = context.scene;
    ErrorHandler ignored;
    std::int64_t node = head;
    while (node != -1) {
        // Only -1 ends the list; another negative number is treated as damaged data.
        if (node < 0 || !grid_node_exists(scene, static_cast<std::uint64_t>(node)))
            return context.fail(raster_flag_storage);
        const ViewportGridNode item = scene.grid_bin(static_cast<std::uint64_t>(node));
        // The item is not used before this check, since a failed read leaves nothing to rely on.
        // The message is dropped, and false alone reports the failure.
        if (!scene.require_valid(ignored)) return false;
        const ViewportRecordRange& range = cell.geometry_range;
        // The sign is tested before the cast, which would turn a negative number into a huge
        // index.
        if (item.geometry < 0 || static_cast<std::uint64_t>(item.geometry) < range.first ||
            static_cast<std::uint64_t>(item.geometry) - range.first >= range.count)
            return context.fail(raster_flag_storage);
        const std::uint64_t g = static_cast<std::uint64_t>(item.geometry);
        const std::uint64_t bit = g - range.first;
        // Geometry range.first + 70 falls in word 1, bit 6.
        std::uint64_t& word = seen[static_cast<std::size_t>(bit / 64)];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        // A node list that loops comes back to a geometry already drawn; the visit budget ends it.
        if ((word & mask) == 0) {
            word |= mask;
            if (!context.count_geometry_visit()) return false;
            const ViewportGeometryRecord record = scene.geometry_record(g);
            if (!scene.require_valid(ignored)) return false;
            if (!raster_scan_convert(context, g, record, transform, window)) return false;
        } else if (!context.count_instance_visit()) {
            return false;
        }
        node = item.next;
    }
    return true;
}

}  // namespace zolt
