/*
 * Paints instances too small to send one by one as translucent coverage into the query's RGBA
 * image of the window. The two splat functions take either a list of boxes or a regular lattice of
 * one cell. Each makes the image if needed, checks the pixel budget, gets a colour from
 * subtree_layer and a fill ratio from cell_fill_ratio, and only then blends, so a false return
 * leaves the pixels untouched. The image, the budget used and both memos live in the query state,
 * and the memos must be sized to the cell count beforehand.
 */
#include "viewport/viewport_density.h"

#include <algorithm>
#include <cmath>

#include "viewport/viewport_query_walk.h"
#include "viewport/viewport_repetition.h"

namespace zolt {

namespace {

std::uint8_t channel_byte(double v) {
    const double r = std::round(v);  // halves away from zero
    return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

// The cast comes last because converting NaN or an out-of-range double is undefined; NaN fails v >
// 0 and gives 0. The result can equal `limit`, so callers clamp it to the last pixel.
std::uint32_t pixel_index(double v, std::uint32_t limit) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(limit)) return limit;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

bool ensure_density_image(ViewportQueryState& state) {
    if (!state.density_image.empty()) return true;
    const ViewportRealBox& w = state.window;
    const double vw = state.viewport_size[0];
    const double vh = state.viewport_size[1];
    if (state.layers_hidden || !(w.max.x - w.min.x > 0) || !(w.max.y - w.min.y > 0) || !(vw > 0) || !(vh > 0))
        return false;
    // The longer side shrinks to 256 pixels and smaller viewports keep their size: 1024 x 512
    // gives s = 0.25 and an image of 256 x 128. Rounding up keeps thin viewports: 4096 x 10 gives
    // 256 x 1.
    const double largest = std::max(vw, vh);
    const double s = largest > 256 ? 256 / largest : 1.0;
    const double width = std::clamp(std::ceil(vw * s), 1.0, 256.0);
    const double height = std::clamp(std::ceil(vh * s), 1.0, 256.0);
    state.density_width = static_cast<std::uint32_t>(width);
    state.density_height = static_cast<std::uint32_t>(height);
    state.density_image.assign(std::size_t{state.density_width} * state.density_height * 4, 0);
    return true;
}

// Paints the colour over what the pixel holds. Colours are stored already multiplied by alpha: 200
// at a = 0.5 on an empty pixel stores 100 with alpha 128.
void blend_pixel_rgba(ViewportQueryState& state, std::uint32_t x, std::uint32_t y,
                      const std::array<std::uint8_t, 4>& color, double opacity) {
    double a = std::clamp(color[3] / 255.0 * opacity, 0.0, 1.0);
    if (!(a > 0)) return;
    // At least one byte step, so that a faint instance on an empty pixel does not round away to
    // nothing.
    a = std::max(a, 1.0 / 255.0);
    if (x >= state.density_width || y >= state.density_height) return;
    std::uint8_t* p = state.density_image.data() + (std::size_t{y} * state.density_width + x) * 4;
    for (int k = 0; k < 3; ++k) p[k] = channel_byte(255.0 * (color[k] / 255.0 * a + p[k] / 255.0 * (1 - a)));
    p[3] = channel_byte(255.0 * (p[3] / 255.0 * (1 - a) + a));
    state.density_written = true;
}

// Depth-first search on its own stack, so a deep hierarchy cannot exhaust the call stack. In the
// memo -2 means not searched yet and -1 no visible layer. The mask is not part of the memo, so one
// memo serves one mask only.
std::int64_t subtree_layer(const ViewportScene& scene, std::uint64_t cell, const ViewportLayerMask& layer_mask,
                           std::vector<std::int64_t>& memo) {
    const std::uint64_t cell_count = scene.cells.size();
    if (!scene.is_valid() || cell >= cell_count || cell >= memo.size()) return -1;
    if (memo[cell] != -2) return memo[cell];
    struct Frame {
        std::uint64_t cell;
        std::uint64_t next;
        bool started;
    };
    std::vector<Frame> stack{{cell, 0, false}};
    // Marks the cells on the current path; a placement leading back to one of them is skipped,
    // which ends cycles.
    std::vector<std::uint8_t> on_stack(cell_count, 0);
    on_stack[cell] = 1;
    std::int64_t result = -1;
    // Set when the top frame has finished with `result`.
    bool finished = false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (finished) {
            // The child just finished: a layer ends the parent too, else the parent goes on.
            if (result >= 0) {
                // `finished` stays set, so the layer passes up through every open parent until the
                // stack is empty.
                memo[f.cell] = result;
                on_stack[f.cell] = 0;
                stack.pop_back();
                continue;
            }
            finished = false;
            ++f.next;
            continue;
        }
        const ViewportCellRecord& record = scene.cells[f.cell];
        if (!f.started) {
            f.started = true;
            f.next = 0;
            if (f.cell < scene.cell_layer_lists.size())
                for (const std::uint64_t layer : scene.cell_layer_lists[f.cell])
                    if (layer < layer_mask.size() && !layer_hidden(layer_mask, layer)) {
                        result = static_cast<std::int64_t>(layer);
                        break;
                    }
            if (result >= 0) {
                memo[f.cell] = result;
                on_stack[f.cell] = 0;
                stack.pop_back();
                finished = true;
                continue;
            }
        }
        if (f.next >= record.placement_range.count) {
            memo[f.cell] = -1;
            on_stack[f.cell] = 0;
            stack.pop_back();
            result = -1;
            finished = true;
            continue;
        }
        const ViewportPlacementRecord p = scene.placement_record(record.placement_range.first + f.next);
        // The cells still open keep -2 here, so no answer is recorded for a search that was cut
        // short.
        if (!scene.is_valid()) return -1;
        const std::uint64_t child = p.child_cell;
        if (p.instance_count() == 0 || child >= cell_count || child >= memo.size() || on_stack[child]) {
            ++f.next;
            continue;
        }
        if (memo[child] != -2) {
            result = memo[child];
            finished = true;
            continue;
        }
        on_stack[child] = 1;
        // The push may move the stack's storage, so `f` must not be used after it.
        stack.push_back({child, 0, false});
    }
    return result;
}

// Estimates by area: the dominant layer's share plus each child's box times its own ratio and
// instance count. A 10 x 10 box with coverage 0.1 starts at 10; 20 instances of a half-full 2 x 2
// child add 40, giving 0.5. Overlaps are not subtracted, so the result is capped at 1. A negative
// memo entry means not computed yet.
double cell_fill_ratio(ViewportQueryState& state, std::uint64_t cell) {
    const ViewportScene& scene = *state.scene;
    const std::uint64_t cell_count = scene.cells.size();
    std::vector<double>& memo = state.fill_ratio_memo;
    if (!scene.is_valid() || cell >= cell_count || cell >= memo.size()) return 0;
    if (memo[cell] >= 0) return memo[cell];
    struct Frame {
        std::uint64_t cell;
        std::uint64_t next;
        long double area;
        long double covered;
    };
    std::vector<Frame> stack;
    // Starts a cell; false when its ratio is known at once (then it is in the memo, or the scene
    // has turned invalid).
    auto begin = [&](std::uint64_t c) {
        memo[c] = 0;  // a cell met again through a cycle counts as empty
        const ViewportCellRecord& record = scene.cells[c];
        if (!record.bounds_valid) return false;
        const long double w = std::max(0.0, record.bounds.max.x * 1e-5 - record.bounds.min.x * 1e-5);
        const long double h = std::max(0.0, record.bounds.max.y * 1e-5 - record.bounds.min.y * 1e-5);
        const long double area = w * h;
        // A box without area would be a division by zero later, so it counts as full.
        if (area <= 0) {
            memo[c] = 1;
            return false;
        }
        const ViewportDominantLayer dominant = scene.dominant_layer(record);
        if (!scene.is_valid()) return false;
        stack.push_back({c, 0, area, area * static_cast<long double>(dominant.coverage)});
        return true;
    };
    begin(cell);
    while (!stack.empty()) {
        if (!scene.is_valid()) return 0;
        Frame& f = stack.back();
        const ViewportCellRecord& record = scene.cells[f.cell];
        if (f.next >= record.placement_range.count) {
            memo[f.cell] = static_cast<double>(std::clamp<long double>(f.covered / f.area, 0, 1));
            stack.pop_back();
            continue;
        }
        const ViewportPlacementRecord p = scene.placement_record(record.placement_range.first + f.next);
        if (!scene.is_valid() || p.child_cell >= cell_count) {
            // The ratio of this cell stays 0; its parents go on with it.
            stack.pop_back();
            continue;
        }
        const ViewportCellRecord& child = scene.cells[p.child_cell];
        if (!child.bounds_valid) {
            ++f.next;
            continue;
        }
        // f.next has not moved, so this placement is read again once the child is done. begin()
        // sets the child's memo to 0 or more at once, which keeps this from repeating for ever.
        if (memo[p.child_cell] < 0) {
            begin(p.child_cell);
            continue;
        }
        const ViewportRealBox box = transform_box(dbu_box_to_um(child.bounds), placement_linear_part(p));
        const long double a =
            static_cast<long double>(std::max(0.0, box.max.x - box.min.x)) * std::max(0.0, box.max.y - box.min.y);
        f.covered = a * memo[p.child_cell] * static_cast<long double>(p.instance_count()) + f.covered;
        ++f.next;
        if (f.covered >= f.area) {
            memo[f.cell] = 1;
            stack.pop_back();
        }
    }
    if (!scene.is_valid()) return 0;
    return memo[cell];
}

// The first pass measures pixel spans and the second paints, since the total must be held against
// the budget before any pixel changes.
bool splat_density_boxes(ViewportQueryState& state, std::uint64_t cell, const std::vector<ViewportRealBox>& boxes) {
    if (!ensure_density_image(state)) return false;
    const ViewportRealBox& w = state.window;
    const double pw = (w.max.x - w.min.x) / state.density_width;
    const double ph = (w.max.y - w.min.y) / state.density_height;
    struct Span {
        std::uint32_t x0, x1, y0, y1;
        std::uint64_t count;
    };
    std::vector<Span> spans(boxes.size(), Span{0, 0, 0, 0, 0});
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const ViewportRealBox& b = boxes[i];
        const double x0 = std::max(w.min.x, b.min.x), x1 = std::min(w.max.x, b.max.x);
        if (!(x0 < x1)) continue;
        const double y0 = std::max(w.min.y, b.min.y), y1 = std::min(w.max.y, b.max.y);
        if (!(y0 < y1)) continue;
        Span s;
        // The last pixel is ceil - 1, so a box ending on a pixel border does not touch the next
        // one: with 10-unit pixels and the window starting at 0, a box from 20 to 40 covers pixels
        // 2 and 3.
        s.x0 = std::min(pixel_index(std::floor((x0 - w.min.x) / pw), state.density_width), state.density_width - 1);
        s.x1 = std::min(pixel_index(std::ceil((x1 - w.min.x) / pw) - 1, state.density_width), state.density_width - 1);
        s.y0 = std::min(pixel_index(std::floor((y0 - w.min.y) / ph), state.density_height), state.density_height - 1);
        s.y1 =
            std::min(pixel_index(std::ceil((y1 - w.min.y) / ph) - 1, state.density_height), state.density_height - 1);
        if (s.x1 < s.x0 || s.y1 < s.y0) continue;
        s.count = std::uint64_t{s.x1 - s.x0 + 1} * (s.y1 - s.y0 + 1);
        if (s.count > viewport_density_pixel_budget - total) return false;
        total += s.count;
        spans[i] = s;
    }
    // The min keeps the unsigned difference from wrapping if more than the budget has been used.
    if (total > viewport_density_pixel_budget - std::min(state.density_pixels_used, viewport_density_pixel_budget))
        return false;
    const ViewportScene& scene = *state.scene;
    const std::int64_t layer = subtree_layer(scene, cell, state.layer_mask, state.subtree_layer_memo);
    if (!scene.is_valid() || layer < 0 || static_cast<std::uint64_t>(layer) >= scene.layers.size()) return false;
    const std::array<std::uint8_t, 4> color = scene.layers[static_cast<std::size_t>(layer)].color;
    const double f = cell_fill_ratio(state, cell);
    if (!scene.is_valid()) return false;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Span& s = spans[i];
        if (s.count == 0) continue;
        const ViewportRealBox& b = boxes[i];
        for (std::uint32_t y = s.y0; y <= s.y1; ++y) {
            const double py = w.min.y + y * ph;
            const double oy = std::max(0.0, std::min(py + ph, b.max.y) - std::max(py, b.min.y));
            for (std::uint32_t x = s.x0; x <= s.x1; ++x) {
                const double px = w.min.x + x * pw;
                const double ox = std::max(0.0, std::min(px + pw, b.max.x) - std::max(px, b.min.x));
                // Opacity is the covered share of the pixel times the fill ratio: a quarter of a
                // pixel with f = 0.5 gives 0.125.
                if (ox > 0 && oy > 0)
                    blend_pixel_rgba(state, x, y, color, std::clamp(ox * oy * f / (ph * pw), 1.0 / 255.0, 1.0));
            }
        }
    }
    state.density_pixels_used += total;
    return true;
}

// Takes constant time whatever n is, by summing arithmetic series over just the intervals that
// touch [g, h]. With g = 0, h = 10, s = 1, d = 2, step = 4 and n = 5, intervals 0 to 2 overlap by
// 2, 2 and 1, so the result is 5.
long double lattice_coverage(long double g, long double h, long double s, long double d, long double step,
                             std::uint64_t n) {
    if (d <= 0 || g >= h || n == 0) return 0;
    // A falling lattice is counted from its other end: s = 9, step = -4, n = 3 becomes s = 1, step
    // = 4.
    if (step < 0) {
        s += static_cast<long double>(n - 1) * step;
        step = -step;
    }
    if (step == 0) return static_cast<long double>(n) * std::max<long double>(0, std::min(h, s + d) - std::max(g, s));
    // jf is the last interval starting before h and kf the first ending after g, 2 and 0 in the
    // example; both can lie outside 0 to n - 1 and are clamped below.
    const long double jf = std::ceil((h - s) / step) - 1;
    const long double kf = std::floor((g - d - s) / step) + 1;
    const long double nf = static_cast<long double>(n);
    if (kf >= nf || jf < kf) return 0;
    const long double first = std::max<long double>(kf, 0);
    const long double last = std::min<long double>(jf, nf - 1);
    const long double m = last - first + 1;
    const long double s1 = s + first * step;
    // Sum of max(0, x - k step) for k from 0 to m - 1, of which the first q terms are positive: x
    // = 9 gives 9 + 5 + 1 = 15.
    auto ramp = [&](long double x) -> long double {
        long double q = std::ceil(x / step);
        if (q <= 0) return 0;
        q = std::min(q, m);
        return x * q - (q - 1) * step * q / 2;
    };
    // Each interval's overlap is the difference of four ramps, its start and end against h and g;
    // the example gives 15 - 0 - 10 + 0 = 5.
    const long double c = ramp(h - s1) - ramp(g - s1) - ramp(h - s1 - d) + ramp(g - s1 - d);
    return c > 0 ? c : 0;
}

// Covers columns c0 to c1 and rows r0 to r1, ends included. Along the axes, the overlap area
// summed over all instances in a pixel is the summed x overlap times the summed y overlap, so the
// painting work depends on the image size, not the instance count.
bool splat_density_lattice(ViewportQueryState& state, std::uint64_t cell, const ViewportPlacementRecord& placement,
                           const ViewportAffine& linear, const ViewportTransform& m,
                           const ViewportCellSummary& summary, std::uint32_t c0, std::uint32_t c1, std::uint32_t r0,
                           std::uint32_t r1) {
    if (!ensure_density_image(state)) return false;
    const std::uint64_t pixels = std::uint64_t{state.density_width} * state.density_height;
    if (state.density_pixels_used > viewport_density_pixel_budget ||
        pixels > viewport_density_pixel_budget - state.density_pixels_used)
        return false;
    const ViewportScene& scene = *state.scene;
    const std::int64_t layer = subtree_layer(scene, cell, state.layer_mask, state.subtree_layer_memo);
    if (!scene.is_valid() || layer < 0 || static_cast<std::uint64_t>(layer) >= scene.layers.size()) return false;
    const std::array<std::uint8_t, 4> color = scene.layers[static_cast<std::size_t>(layer)].color;
    ViewportIntPoint origin{0, 0};
    if (!scene.instance_origin(placement, c0, r0, 0, origin)) return false;
    const ViewportTransform t = compose_affine(m, linear_of(linear), origin[0] / 100000.0, origin[1] / 100000.0);
    const ViewportRealBox first = transform_box(summary.content_bounds, t);
    const double cx = placement.column_step[0] / 100000.0, cy = placement.column_step[1] / 100000.0;
    const double rx = placement.row_step[0] / 100000.0, ry = placement.row_step[1] / 100000.0;
    const double csx = m[0] * cx + m[1] * cy, csy = m[2] * cx + m[3] * cy;
    const double rsx = m[0] * rx + m[1] * ry, rsy = m[2] * rx + m[3] * ry;
    const double tol =
        std::max({1.0, std::fabs(csx), std::fabs(csy), std::fabs(rsx), std::fabs(rsy)}) * 3.552713678800501e-15;
    // Widened to 64 bits first, as the inclusive count of a full 32-bit range does not fit in 32.
    const std::uint64_t columns = std::uint64_t{c1} - c0 + 1, rows = std::uint64_t{r1} - r0 + 1;
    std::uint64_t nx = 0, ny = 0;
    double step_x = 0, step_y = 0;
    // Columns run along x and rows along y, or the other way round as after a quarter turn. A
    // slanted lattice has no separate x and y sums and is refused.
    if (std::fabs(csy) <= tol && std::fabs(rsx) <= tol) {
        nx = columns, step_x = csx, ny = rows, step_y = rsy;
    } else if (std::fabs(csx) <= tol && std::fabs(rsy) <= tol) {
        nx = rows, step_x = rsx, ny = columns, step_y = csy;
    } else {
        return false;
    }
    const double f = cell_fill_ratio(state, cell);
    if (!scene.is_valid()) return false;
    const ViewportRealBox& w = state.window;
    const double pw = (w.max.x - w.min.x) / state.density_width;
    const double ph = (w.max.y - w.min.y) / state.density_height;
    std::vector<long double> ex(state.density_width);
    for (std::uint32_t x = 0; x < state.density_width; ++x) {
        const long double g = w.min.x + x * pw;
        ex[x] = lattice_coverage(g, g + pw, first.min.x, std::max(0.0, first.max.x - first.min.x), step_x, nx);
    }
    for (std::uint32_t y = 0; y < state.density_height; ++y) {
        const long double g = w.min.y + y * ph;
        const long double ey =
            lattice_coverage(g, g + ph, first.min.y, std::max(0.0, first.max.y - first.min.y), step_y, ny);
        if (!(ey > 0)) continue;
        for (std::uint32_t x = 0; x < state.density_width; ++x) {
            if (!(ex[x] > 0)) continue;
            // With 2 x 2 pixels, ex = 1, ey = 1.5 and f = 0.5 give 0.75 / 4 = 0.1875. All
            // instances on a pixel go into this one blend.
            const double alpha = static_cast<double>(ey * ex[x] * f / (pw * ph));
            blend_pixel_rgba(state, x, y, color, std::clamp(alpha, 1.0 / 255.0, 1.0));
        }
    }
    state.density_pixels_used += pixels;
    return true;
}

}  // namespace zolt
