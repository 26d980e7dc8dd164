// Scan conversion into coverage planes, the raster walk's flags, and the pick over hand-built
// scenes with explicit lists and general lattices.
#include "viewport/viewport_raster.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <random>
#include <vector>

#include "viewport/viewport_pick.h"
#include "viewport/viewport_raster_context.h"
#include "viewport/viewport_raster_packet.h"
#include "viewport/viewport_raster_scan.h"
#include "viewport/viewport_sidecar.h"
#include "scratch_folder.h"

namespace {

using namespace zolt;

constexpr std::int64_t um = 100000;

// Builds a scene cell by cell: each cell's geometry and placements are laid out contiguously
// when the scene is finished, then bounds, grids and layer lists are derived.
class SceneMaker {
public:
    explicit SceneMaker(std::size_t layers = 2) {
        for (std::size_t i = 0; i < layers; ++i) {
            ViewportLayerRecord l;
            l.layer = {static_cast<std::uint32_t>(i + 1), 0};
            l.color = {200, 100, 50, 255};
            scene.layers.push_back(l);
        }
    }

    std::uint64_t cell() {
        shapes.emplace_back();
        children.emplace_back();
        return shapes.size() - 1;
    }

    // A polygon in micrometres, meshed as a fan (convex outlines only).
    void polygon(std::uint64_t c, std::uint64_t layer, std::vector<ViewportRealPoint> points, bool mesh = true) {
        shapes[c].push_back({layer, std::move(points), mesh, false});
    }
    void rectangle(std::uint64_t c, std::uint64_t layer, double x0, double y0, double x1, double y1,
                   bool implicit = true) {
        shapes[c].push_back({layer, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, true, implicit});
    }
    ViewportPlacementRecord& place(std::uint64_t parent, std::uint64_t child) {
        ViewportPlacementRecord p;
        p.parent_cell = parent;
        p.child_cell = child;
        children[parent].push_back(p);
        return children[parent].back();
    }
    // An explicit list at `origin` (micrometres) with displacements in micrometres.
    void place_list(std::uint64_t parent, std::uint64_t child, ViewportIntPoint origin,
                    const std::vector<ViewportIntPoint>& points) {
        ViewportPlacementRecord& p = place(parent, child);
        p.repetition_kind = 1;
        p.origin = origin;
        p.point_range = {scene.repetition_points.size(), points.size()};
        p.columns = static_cast<std::uint32_t>(points.size());
        scene.repetition_points.insert(scene.repetition_points.end(), points.begin(), points.end());
    }

    ViewportScene finish() {
        for (std::uint64_t c = 0; c < shapes.size(); ++c) {
            ViewportCellRecord cell;
            cell.name = "C" + std::to_string(c);
            cell.geometry_range = {scene.geometries.size(), shapes[c].size()};
            for (const Shape& s : shapes[c]) add_geometry(c, s);
            scene.cells.push_back(cell);
        }
        // Placements in cell order; arrays sit between the lists in the displacement table, and
        // a child lies deeper than each of its parents.
        std::uint64_t points = 0;
        scene.cell_depth.assign(shapes.size(), 0);
        for (std::uint64_t c = 0; c < shapes.size(); ++c) {
            scene.cells[c].placement_range = {scene.placements.size(), children[c].size()};
            for (ViewportPlacementRecord p : children[c]) {
                if (p.repetition_kind == 0) p.point_range = {points, 0};
                points = p.point_range.end();
                scene.cell_depth[p.child_cell] = std::max(scene.cell_depth[p.child_cell], scene.cell_depth[c] + 1);
                scene.placements.push_back(p);
            }
        }
        compute_viewport_cell_bounds(scene, std::vector<ViewportIntBox>(scene.cells.size()),
                                     std::vector<std::uint8_t>(scene.cells.size(), 0));
        finish_viewport_scene_summaries(scene, false);
        return scene;
    }

private:
    struct Shape {
        std::uint64_t layer;
        std::vector<ViewportRealPoint> points;
        bool mesh;
        bool implicit;
    };

    void add_geometry(std::uint64_t c, const Shape& s) {
        ViewportGeometryRecord g;
        g.cell = c;
        g.layer = s.layer;
        g.implicit_rectangle = s.implicit;
        g.bounds = {{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
        const std::uint64_t v0 = scene.mesh_vertices.size();
        for (const auto& q : s.points) {
            const std::int64_t x = static_cast<std::int64_t>(q[0] * um), y = static_cast<std::int64_t>(q[1] * um);
            g.bounds = {{std::min(g.bounds.min.x, x), std::min(g.bounds.min.y, y)},
                        {std::max(g.bounds.max.x, x), std::max(g.bounds.max.y, y)}};
            scene.mesh_vertices.push_back({q[0] * um, q[1] * um});
        }
        const std::uint64_t n = s.points.size();
        g.mesh_vertex_range = {v0, n};
        g.triangle_range = {scene.triangles.size(), s.mesh ? n - 2 : 0};
        if (s.mesh)
            for (std::uint64_t k = 1; k + 1 < n; ++k) scene.triangles.push_back({v0, v0 + k, v0 + k + 1});
        g.edge_range = {scene.edges.size(), n};
        for (std::uint64_t k = 0; k < n; ++k) scene.edges.push_back({v0 + k, v0 + (k + 1) % n});
        scene.geometries.push_back(g);
    }

public:
    ViewportScene scene;

private:
    std::vector<std::vector<Shape>> shapes;
    std::vector<std::vector<ViewportPlacementRecord>> children;
};

// A context over the world window [0, w] x [0, h] at one micrometre per pixel.
struct Canvas {
    Canvas(const ViewportScene& s, std::uint32_t mode, std::uint32_t w = 16, std::uint32_t h = 8)
        : context(s, visibility) {
        EXPECT_EQ(make_raster_view(context.view, 0, 0, w, h, w, h, w, h, 0, 0, 1.0), nullptr);
        context.mode = mode;
        prepare_raster_context(context, hidden);
    }
    bool draw(std::uint64_t g, const ViewportAffine& t = {1, 0, 0, 1, 0, 0}) {
        const ViewportRealBox all{{-1e9, -1e9}, {1e9, 1e9}};
        return raster_scan_convert(context, g, context.scene.geometry_record(g), t, all);
    }
    // Set subsamples of one plane as (column, row) pairs.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bits(std::size_t slot, bool fill) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        const auto& plane = fill ? context.planes[slot].fill : context.planes[slot].stroke;
        for (std::uint64_t i = 0; i < context.sub_rows; ++i)
            for (std::uint64_t j = 0; j < context.sub_columns; ++j)
                if (plane[i * context.words_per_row + j / 32] >> (j % 32) & 1) out.push_back({j, i});
        return out;
    }
    ViewportVisibility visibility;
    std::vector<std::array<std::uint32_t, 2>> hidden;
    ViewportRasterContext context;
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> block(std::uint64_t j0, std::uint64_t j1, std::uint64_t i0,
                                                           std::uint64_t i1) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t i = i0; i < i1; ++i)
        for (std::uint64_t j = j0; j < j1; ++j) out.push_back({j, i});
    return out;
}

TEST(ViewportRasterScan, RectangleOnPixelEdgesCoversExactlyItsSubsamples) {
    SceneMaker m;
    const std::uint64_t c = m.cell();
    m.rectangle(c, 0, 3, 2, 4, 5);         // implicit: filled by word spans
    m.rectangle(c, 1, 3, 2, 4, 5, false);  // the same box through its two triangles
    const ViewportScene scene = m.finish();
    Canvas canvas(scene, raster_mode_filled);
    ASSERT_TRUE(canvas.draw(0));
    ASSERT_TRUE(canvas.draw(1));
    // Pixel 3 of the viewport is column 4 of the padded tile: subsample columns 8 and 9; rows
    // 2..4 are subsample rows 6..11.
    const auto expected = block(8, 10, 6, 12);
    EXPECT_EQ(canvas.bits(0, true), expected);
    EXPECT_EQ(canvas.bits(1, true), expected);

    // A quarter turn about the origin that lands the box on the same world pixels is still
    // filled by spans and gives the same bits.
    SceneMaker turned;
    const std::uint64_t t = turned.cell();
    turned.rectangle(t, 0, 2, -4, 5, -3);
    const ViewportScene turned_scene = turned.finish();
    Canvas rotated(turned_scene, raster_mode_filled);
    ASSERT_TRUE(rotated.draw(0, {0, -1, 1, 0, 0, 0}));
    EXPECT_EQ(rotated.bits(0, true), expected);
}

TEST(ViewportRasterScan, WindingAndSharedEdges) {
    SceneMaker m;
    const std::uint64_t c = m.cell();
    m.polygon(c, 0, {{1, 1}, {7, 1.5}, {4, 6}});
    m.polygon(c, 1, {{1, 1}, {4, 6}, {7, 1.5}});
    const ViewportScene scene = m.finish();
    Canvas canvas(scene, raster_mode_filled);
    ASSERT_TRUE(canvas.draw(0) && canvas.draw(1));
    EXPECT_EQ(canvas.bits(0, true), canvas.bits(1, true));
    EXPECT_FALSE(canvas.bits(0, true).empty());

    // A square split along a diagonal that runs through sample centres (x = y = 0.5 j - 0.75):
    // every sample of the square is set by exactly one of the two triangles.
    SceneMaker halves;
    const std::uint64_t h = halves.cell();
    halves.polygon(h, 0, {{0, 0}, {4, 0}, {4, 4}});
    halves.polygon(h, 1, {{0, 0}, {4, 4}, {0, 4}});
    const ViewportScene halves_scene = halves.finish();
    Canvas split(halves_scene, raster_mode_filled);
    ASSERT_TRUE(split.draw(0) && split.draw(1));
    const auto a = split.bits(0, true), b = split.bits(1, true);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> both = a;
    both.insert(both.end(), b.begin(), b.end());
    std::sort(both.begin(), both.end(),
              [](auto p, auto q) { return std::tie(p.second, p.first) < std::tie(q.second, q.first); });
    EXPECT_EQ(both.size(), 64u);
    EXPECT_TRUE(std::adjacent_find(both.begin(), both.end()) == both.end());
    EXPECT_EQ(both, block(2, 10, 2, 10));
}

TEST(ViewportRasterScan, TinyThinAndHiddenGeometry) {
    SceneMaker m;
    const std::uint64_t c = m.cell();
    m.rectangle(c, 0, 5.1, 3.6, 5.3, 3.8);                          // under a pixel: one dot
    m.rectangle(c, 0, 40.1, 3.6, 40.3, 3.8);                        // a dot outside the padded tile
    m.polygon(c, 1, {{1, 6.3}, {12, 6.3}, {12, 6.45}, {1, 6.45}});  // between sample rows
    const ViewportScene scene = m.finish();
    Canvas outline(scene, raster_mode_outline);
    ASSERT_TRUE(outline.draw(0) && outline.draw(1));
    // (5.2, 3.7): pixel (5, 3), the right and upper subsamples (fractions 0.2 and 0.7).
    EXPECT_EQ(outline.bits(0, false), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{12, 9}}));
    EXPECT_TRUE(outline.bits(0, true).empty());

    Canvas filled(scene, raster_mode_filled);
    ASSERT_TRUE(filled.draw(2));
    // No sample centre lies inside: the fill leaves one dot at the centre (6.5, 6.375).
    EXPECT_EQ(filled.bits(0, true), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{15, 14}}));
    EXPECT_FALSE(filled.bits(0, false).empty());

    Canvas hidden(scene, raster_mode_filled);
    hidden.hidden = {{2, 0}};
    prepare_raster_context(hidden.context, hidden.hidden);
    ASSERT_TRUE(hidden.draw(2));
    EXPECT_TRUE(hidden.context.planes.empty());
    EXPECT_EQ(hidden.context.flags, 0u);
}

// The stroke and fill rules sample by sample, as written: every sample of the candidate box is
// visited. The drawing code skips the distance test where a row cannot reach the shape; its
// bits and every counter must still come out the same.
struct Reference {
    ViewportRasterContext& c;
    std::vector<std::uint32_t>& plane;
    bool bit(std::int64_t j, std::int64_t i) const { return plane[i * c.words_per_row + j / 32] >> (j % 32) & 1; }
    void set(std::int64_t j, std::int64_t i) { plane[i * c.words_per_row + j / 32] |= 1u << (j % 32); }

    bool segment(double x0, double y0, double x1, double y1) {
        const ViewportRasterView& v = c.view;
        double ax = (x0 - v.padded_min_x) * v.inverse_x, ay = (y0 - v.padded_min_y) * v.inverse_y;
        double bx = (x1 - v.padded_min_x) * v.inverse_x, by = (y1 - v.padded_min_y) * v.inverse_y;
        const double h = std::max(0.5, v.effective_dpr);
        const double dx = bx - ax, dy = by - ay;
        double t0 = 0, t1 = 1;
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {ax + h, c.sub_columns + h - ax, ay + h, c.sub_rows + h - ay};
        for (int k = 0; k < 4; ++k) {
            if (p[k] == 0) {
                if (q[k] < 0) return true;
                continue;
            }
            const double r = q[k] / p[k];
            if (p[k] < 0)
                t0 = std::max(t0, r);
            else
                t1 = std::min(t1, r);
        }
        if (t0 > t1) return true;
        const double cax = ax + t0 * dx, cay = ay + t0 * dy, cbx = ax + t1 * dx, cby = ay + t1 * dy;
        std::int64_t j0, j1, i0, i1;
        if (!pixel_span(c.sub_columns, std::min(cax, cbx) - h - 0.375, std::max(cax, cbx) + h + 0.375, j0, j1) ||
            !pixel_span(c.sub_rows, std::min(cay, cby) - h - 0.375, std::max(cay, cby) + h + 0.375, i0, i1))
            return true;
        const double ex = cbx - cax, ey = cby - cay, l2 = ex * ex + ey * ey;
        for (std::int64_t i = i0; i <= i1; ++i)
            for (std::int64_t j = j0; j <= j1; ++j) {
                if (bit(j, i)) {
                    if (!c.count_bit_write()) return false;
                    continue;
                }
                if (!c.count_stroke_test()) return false;
                const double sx = j + 0.5 - cax, sy = i + 0.5 - cay;
                const double t = l2 == 0 ? 0 : std::clamp((sx * ex + sy * ey) / l2, 0.0, 1.0);
                const double rx = sx - t * ex, ry = sy - t * ey;
                if (rx * rx + ry * ry <= h * h) {
                    if (!c.count_bit_write()) return false;
                    set(j, i);
                }
            }
        return true;
    }
};

TEST(ViewportRasterScan, SkippedSamplesAreCountedAsIfTested) {
    SceneMaker m;
    const ViewportScene scene = m.finish();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-8, 72);
    for (int round = 0; round < 40; ++round) {
        Canvas fast(scene, raster_mode_outline, 64, 64), slow(scene, raster_mode_outline, 64, 64);
        ASSERT_EQ(raster_layer_plane(fast.context, 0), 0);
        ASSERT_EQ(raster_layer_plane(slow.context, 0), 0);
        // Near the end of the budgets, so that some rounds run out part-way through a row.
        if (round % 4 == 3) fast.context.stroke_tests = slow.context.stroke_tests = raster_sample_test_limit - 3000;
        Reference reference{slow.context, slow.context.planes[0].stroke};
        for (int k = 0; k < 30; ++k) {
            double x0 = coordinate(random), y0 = coordinate(random), x1 = coordinate(random), y1 = coordinate(random);
            if (k % 7 == 0) y1 = y0;            // horizontal
            if (k % 11 == 0) x1 = x0, y1 = y0;  // a dot
            const bool a = raster_draw_segment(fast.context, 0, x0, y0, x1, y1);
            const bool b = reference.segment(x0, y0, x1, y1);
            ASSERT_EQ(a, b) << round << " " << k;
            if (!a) break;
        }
        EXPECT_EQ(fast.context.planes[0].stroke, slow.context.planes[0].stroke) << round;
        EXPECT_EQ(fast.context.stroke_tests, slow.context.stroke_tests) << round;
        EXPECT_EQ(fast.context.bit_writes, slow.context.bit_writes) << round;
        EXPECT_EQ(fast.context.work, slow.context.work) << round;
        EXPECT_EQ(fast.context.flags, slow.context.flags) << round;
    }

    // Thin slanted triangles: the fill tests of a triangle's whole candidate box are counted.
    SceneMaker slanted;
    const std::uint64_t c = slanted.cell();
    slanted.polygon(c, 0, {{1, 1}, {60, 40}, {60.3, 40.5}});
    slanted.polygon(c, 0, {{50, 2}, {3, 60}, {2.5, 59}});
    const ViewportScene slanted_scene = slanted.finish();
    Canvas canvas(slanted_scene, raster_mode_filled, 64, 64);
    ASSERT_TRUE(canvas.draw(0));
    std::int64_t j0, j1, i0, i1;
    ASSERT_TRUE(pixel_span(canvas.context.sub_columns, 4, 122.6, j0, j1));
    ASSERT_TRUE(pixel_span(canvas.context.sub_rows, 4, 83, i0, i1));
    EXPECT_EQ(canvas.context.fill_tests, static_cast<std::uint64_t>((j1 - j0 + 1) * (i1 - i0 + 1)));
    EXPECT_FALSE(canvas.bits(0, true).empty());
}

TEST(ViewportRasterScan, AtMost128LayerPlanes) {
    SceneMaker m(129);
    const ViewportScene scene = m.finish();
    Canvas canvas(scene, raster_mode_outline);
    for (std::uint64_t l = 0; l < 128; ++l)
        ASSERT_EQ(raster_layer_plane(canvas.context, l), static_cast<std::int64_t>(l));
    EXPECT_EQ(raster_layer_plane(canvas.context, 5), 5);
    EXPECT_EQ(canvas.context.flags, 0u);
    EXPECT_EQ(raster_layer_plane(canvas.context, 128), -1);
    EXPECT_EQ(canvas.context.flags, raster_flag_storage);
    // Every plane pair is charged: 8 bytes a word, 36 rows of one word here.
    EXPECT_EQ(canvas.context.storage, raster_storage_start + 128 * 8 * canvas.context.words_per_plane);
}

TEST(ViewportRasterPacket, HatchLineCoverage) {
    EXPECT_DOUBLE_EQ(raster_hatch_coverage(0, 1, 0, 1.0, 0, 0, 7, 7), 1.0);
    EXPECT_DOUBLE_EQ(raster_hatch_coverage(1, 1, 0, 1.0, 0, 0, 7, 7), 0.0);
    EXPECT_DOUBLE_EQ(raster_hatch_coverage(16, 1, 0, 1.0, 0, 0, 7, 7), 0.0);
    // Vertical lines (pattern 6) of layer (0, 0): no phase, spacing 16 pixels, width 1.6.
    std::vector<double> row;
    for (std::uint64_t c = 0; c < 64; c += 2) row.push_back(raster_hatch_coverage(6, 0, 0, 1.0, 0, 0, c, 0));
    // Pixel centres X = k - 0.5 lie half a pixel either side of the line at X = 8, where the
    // coverage has faded by (0.5 - 0.05) / 1.5 of its ramp.
    EXPECT_DOUBLE_EQ(row[8], row[9]);
    EXPECT_NEAR(row[8], 1 - 0.09 * 2.4, 1e-12);
    EXPECT_GT(row[7], 0.0);
    EXPECT_EQ(row[6], 0.0);
    for (std::size_t k = 0; k + 16 < row.size(); ++k) EXPECT_DOUBLE_EQ(row[k], row[k + 16]);
    EXPECT_EQ(std::count_if(row.begin(), row.end(), [](double v) { return v == 0; }), 24);
}

// Raster of a scene through the whole request, header fields decoded.
struct Answer {
    std::vector<std::uint8_t> packet;
    std::uint32_t status = 0;
    ErrorHandler error;
};

Answer run_raster(const ViewportScene& scene, double x0, double y0, double x1, double y1, std::uint32_t mode = 1,
                  const ViewportVisibilityFilters& filters = {}) {
    Answer a;
    a.packet = viewport_raster(scene, 0, 64, 64, 64, x0, y0, x1, y1, 1.0, 64, 0, 0, mode, 0, {}, filters, a.error);
    if (a.packet.size() >= 136) std::memcpy(&a.status, a.packet.data() + 56 + 68, 4);
    return a;
}

TEST(ViewportRasterWalk, InconsistentArraysStopWithTheStorageFlag) {
    // Parallel lattice vectors: refused as a lattice.
    SceneMaker parallel;
    const std::uint64_t top = parallel.cell(), leaf = parallel.cell();
    parallel.rectangle(leaf, 0, 0, 0, 1, 1);
    ViewportPlacementRecord& p = parallel.place(top, leaf);
    p.columns = 4;
    p.rows = 4;
    p.column_step = {2.0 * um, 0};
    p.row_step = {4.0 * um, 0};
    ViewportScene scene = parallel.finish();
    scene.cells[top].bounds = {{0, 0}, {20 * um, 20 * um}};
    scene.cells[top].bounds_valid = true;
    Answer a = run_raster(scene, 0, 0, 64, 64);
    EXPECT_EQ(a.status, raster_flag_storage);
    EXPECT_EQ(a.packet.size(), 136u);

    // Lattice steps far below the coordinates involved: the index slack is too large to bound
    // the ranges; 4096 instances are enumerated whole, 4097 are refused.
    for (const std::uint32_t columns : {4096u, 4097u}) {
        SceneMaker tiny;
        const std::uint64_t t = tiny.cell(), l = tiny.cell();
        tiny.rectangle(l, 0, 0, 0, 1, 1);
        ViewportPlacementRecord& q = tiny.place(t, l);
        q.columns = columns;
        q.rows = 1;
        q.displacement = {1e15, 0};
        q.column_step = {1e-3, 0};
        ViewportScene s = tiny.finish();
        Answer b = run_raster(s, 1e10, -10, 1e10 + 64, 54);
        EXPECT_EQ(b.status, columns == 4096 ? 1u : raster_flag_storage) << columns;
    }
}

TEST(ViewportRasterWalk, DeepChainsUseNoCallStack) {
    SceneMaker m;
    const std::uint64_t depth = 20000;
    std::vector<std::uint64_t> cells;
    for (std::uint64_t k = 0; k <= depth; ++k) cells.push_back(m.cell());
    for (std::uint64_t k = 0; k < depth; ++k) m.place(cells[k], cells[k + 1]);
    m.rectangle(cells[depth], 0, 0, 0, 10, 10);
    const ViewportScene scene = m.finish();
    EXPECT_EQ(run_raster(scene, 0, 0, 64, 64).status, 1u);
    ViewportVisibilityFilters hide_leaf;
    hide_leaf.hidden_cells = {cells[depth]};
    EXPECT_EQ(run_raster(scene, 0, 0, 64, 64, 1, hide_leaf).status, 3u);
    ViewportPickResult hit;
    ErrorHandler status;
    ASSERT_TRUE(viewport_pick(scene, 0, {}, hit, {}, status, 5, 5));
    EXPECT_EQ(hit.depth, depth);
    EXPECT_EQ(hit.placement_path.size(), depth);
}

bool pick(const ViewportScene& scene, double x, double y, ViewportPickResult& hit, std::uint64_t max_depth = 0) {
    ErrorHandler status;
    hit = {};
    const bool found = viewport_pick(scene, max_depth, {}, hit, {}, status, x, y);
    EXPECT_EQ(status.level, 0) << status.message;
    return found;
}

TEST(ViewportPick, ExplicitListsLatticeShortcutAndGeneralArrays) {
    SceneMaker m;
    const std::uint64_t top = m.cell(), leaf = m.cell(), bare = m.cell();
    m.rectangle(leaf, 0, 0, 0, 10, 10);
    m.polygon(bare, 1, {{0, 0}, {50, 0}, {50, 50}, {0, 50}}, false);  // no triangles: never hit
    // Overlapping displacements: the last one holding the point wins.
    m.place_list(top, leaf, {100 * um, 0}, {{0, 0}, {4 * um, 0}, {8 * um, 0}, {30 * um, 0}});
    // A zero column vector: four coinciding columns.
    ViewportPlacementRecord& shortcut = m.place(top, leaf);
    shortcut.columns = 4;
    shortcut.displacement = {200.0 * um, 0};
    ViewportPlacementRecord& general = m.place(top, leaf);
    general.columns = 4;
    general.displacement = {300.0 * um + 0.5, 0};
    // A skewed lattice of 10^6 x 10^6 instances.
    ViewportPlacementRecord& skew = m.place(top, leaf);
    skew.columns = 1000000;
    skew.rows = 1000000;
    skew.displacement = {0, 1000.0 * um};
    skew.column_step = {20.0 * um, 1.0 * um};
    skew.row_step = {-1.0 * um, 20.0 * um};
    ViewportPlacementRecord& flat = m.place(top, bare);
    flat.displacement = {-100.0 * um, 0};
    flat.columns = 1;
    ViewportPlacementRecord& squashed = m.place(top, leaf);
    squashed.scaling = 0;
    const ViewportScene scene = m.finish();

    ViewportPickResult hit;
    ASSERT_TRUE(pick(scene, 109, 5, hit));
    EXPECT_EQ(hit.placement_path, std::vector<std::uint64_t>{0});
    EXPECT_EQ(hit.repetition_path, std::vector<std::uint64_t>{2});
    EXPECT_EQ(hit.aabb, (std::array<double, 4>{108, 0, 118, 10}));
    ASSERT_TRUE(pick(scene, 201, 1, hit));
    EXPECT_EQ(hit.repetition_path, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(pick(scene, 301, 1, hit));
    EXPECT_EQ(hit.repetition_path, std::vector<std::uint64_t>{3});

    // Instance (i, j) = (123456, 654321) has its origin at (20 i - j, 1000 + i + 20 j); a pick
    // that walked the instances before it would not end within the test run.
    const double ox = 20.0 * 123456 - 654321, oy = 1000.0 + 123456 + 20.0 * 654321;
    ASSERT_TRUE(pick(scene, ox + 0.5, oy + 9.5, hit));
    EXPECT_EQ(hit.placement_path, std::vector<std::uint64_t>{3});
    EXPECT_EQ(hit.repetition_path, std::vector<std::uint64_t>{654321ull * 1000000 + 123456});

    EXPECT_FALSE(pick(scene, -90, 10, hit));  // the geometry without triangles
    EXPECT_FALSE(pick(scene, 0, 0, hit));     // the scaling-0 placement holds nothing
}

TEST(ViewportPick, RefusesUnknownIdsAndPassesHiddenLayers) {
    SceneMaker m;
    const std::uint64_t c = m.cell();
    m.rectangle(c, 0, 0, 0, 10, 10);
    m.rectangle(c, 1, 0, 0, 10, 10);
    const ViewportScene scene = m.finish();
    ViewportPickResult hit;
    ErrorHandler status;
    ASSERT_TRUE(viewport_pick(scene, 0, {}, hit, {}, status, 10, 10));
    EXPECT_EQ(hit.geometry_id, 1u);
    ASSERT_TRUE(viewport_pick(scene, 0, {{2, 0}}, hit, {}, status, 10, 10));
    EXPECT_EQ(hit.geometry_id, 0u);
    ViewportVisibilityFilters unknown;
    unknown.hidden_cells = {5};
    EXPECT_FALSE(viewport_pick(scene, 0, {}, hit, unknown, status, 1, 1));
    EXPECT_EQ(status.message, "Viewport visibility contains an invalid cell ID.");
}

}  // namespace

namespace {

// The same requests on a scene held in memory and on its sidecar read back give the same answers.
TEST(ViewportRasterWalk, FileBackedScenesAnswerAsInMemory) {
    SceneMaker m;
    const std::uint64_t top = m.cell(), leaf = m.cell();
    for (int k = 0; k < 100; ++k) m.rectangle(leaf, k % 2, k % 10, k / 10, k % 10 + 0.8, k / 10 + 0.6, false);
    m.polygon(leaf, 1, {{0, 0}, {10, 0}, {5, 12}});
    ViewportPlacementRecord& array = m.place(top, leaf);
    array.columns = 3;
    array.rows = 2;
    array.column_step = {12.0 * um, 0};
    array.row_step = {0, 15.0 * um};
    m.place_list(top, leaf, {40 * um, 0}, {{0, 0}, {3 * um, 40 * um}});
    const ViewportScene memory = m.finish();

    const zolt::test::ScratchFolder scratch;
    const std::string path = scratch.file("raster.qlvs");
    const ViewportSourceIdentity identity{"/layout.gds", 1, 2};
    ASSERT_TRUE(write_viewport_sidecar(path, memory, identity, std::nullopt, 0));
    const auto mapped = read_viewport_sidecar(path, identity, std::nullopt, 0);
    ASSERT_TRUE(mapped);
    ASSERT_TRUE(mapped->validation);
    for (const std::uint32_t mode : {0u, 1u, 2u}) {
        const Answer a = run_raster(memory, -5, -5, 59, 59, mode), b = run_raster(*mapped, -5, -5, 59, 59, mode);
        EXPECT_EQ(a.status, 1u);
        EXPECT_EQ(a.packet, b.packet) << mode;
    }
    for (const auto& point : {std::array<double, 2>{24.5, 15.3}, {43.2, 40.3}, {5, 11}, {100, 100}}) {
        ViewportPickResult a, b;
        EXPECT_EQ(pick(memory, point[0], point[1], a), pick(*mapped, point[0], point[1], b));
        EXPECT_EQ(a.geometry_id, b.geometry_id);
        EXPECT_EQ(a.placement_path, b.placement_path);
        EXPECT_EQ(a.repetition_path, b.repetition_path);
    }
    EXPECT_TRUE(mapped->is_valid());
    // Once the file has failed a check, every request fails with the validation message.
    mapped->mark_invalid();
    const Answer failed = run_raster(*mapped, -5, -5, 59, 59);
    EXPECT_TRUE(failed.packet.empty());
    EXPECT_EQ(failed.error.message, "Viewport scene sidecar validation failed.");
    ViewportPickResult hit;
    ErrorHandler status;
    EXPECT_FALSE(viewport_pick(*mapped, 0, {}, hit, {}, status, 5, 5));
    EXPECT_EQ(status.message, "Viewport scene sidecar validation failed.");
}

}  // namespace
