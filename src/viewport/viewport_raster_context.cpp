/*
 * Turns a raster request into a tile view and bit planes, draws dots and stroke segments into
 * those planes, and keeps the summary memo and the storage account. make_raster_view must succeed
 * before prepare_raster_context, which sizes the planes from the padded tile; the drawing
 * functions then map world coordinates to subsamples and set bits in a plane slot whose words must
 * already be allocated. Work is metered through the context's counters: a step that would pass a
 * limit sets a flag and returns false, which is handed up to the caller. A true result from a
 * drawing function can also mean that nothing fell inside the tile.
 */
#include "viewport/viewport_raster_context.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace zolt {

namespace {

// Lets a whole chain of derived values be tested at once: an infinity or NaN from an earlier step
// is caught before any comparison or integer conversion uses it.
bool all_finite(std::initializer_list<double> values) {
    for (const double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

std::uint32_t* bit_word(std::vector<std::uint32_t>& plane, const ViewportRasterContext& context, std::uint64_t column,
                        std::uint64_t row) {
    // With 5 words per row, column 70 of row 3 is in word 3 * 5 + 2 = 17, at bit 6. There is no
    // bounds check, so column and row must already lie inside the padded tile.
    return &plane[static_cast<std::size_t>(row * context.words_per_row + column / 32)];
}

// Sets one subsample bit that was clear, counting the write; true when it was set already.
bool set_bit(ViewportRasterContext& context, std::vector<std::uint32_t>& plane, std::uint64_t column,
             std::uint64_t row) {
    std::uint32_t* word = bit_word(plane, context, column, row);
    const std::uint32_t mask = std::uint32_t{1} << (column % 32);
    // A bit that is already set costs nothing here, whereas raster_draw_segment counts a bit write
    // for it.
    if ((*word & mask) != 0) return true;
    // Counted before the bit changes, so a spent budget leaves the plane as it was.
    if (!context.count_bit_write()) return false;
    *word |= mask;
    return true;
}

}  // namespace

// Masks the first and last word and adds up the population counts; `from` must not exceed `to`.
// For columns 5 to 34 it counts bits 5 to 31 of word 0 and bits 0 to 2 of word 1.
std::uint64_t count_set_bits(const std::uint32_t* row, std::uint64_t from, std::uint64_t to) {
    std::uint64_t total = 0;
    for (std::uint64_t w = from / 32; w <= to / 32; ++w) {
        const std::uint64_t lo = w == from / 32 ? from % 32 : 0, hi = w == to / 32 ? to % 32 : 31;
        // Built in 64 bits so that a full word needs no shift by 32: hi = 31 gives 32 ones, and lo
        // = 5 then clears the lowest five, leaving 0xFFFFFFE0.
        const std::uint32_t mask =
            static_cast<std::uint32_t>((~std::uint64_t{0} >> (63 - hi)) & ~((std::uint64_t{1} << lo) - 1));
        total += static_cast<std::uint64_t>(__builtin_popcount(row[w] & mask));
    }
    return total;
}

namespace {

// floor and ceil of values well inside the 64-bit range.
std::int64_t small_floor(double v) {
    // The cast truncates toward zero, which is too high for negative fractions: -1.5 becomes -1,
    // and the correction makes it -2.
    const std::int64_t t = static_cast<std::int64_t>(v);
    return t - (static_cast<double>(t) > v ? 1 : 0);
}
std::int64_t small_ceil(double v) {
    // Truncation is too low only for positive fractions: 1.2 becomes 1 and is corrected to 2,
    // while -1.5 becomes -1 and stays.
    const std::int64_t t = static_cast<std::int64_t>(v);
    return t + (static_cast<double>(t) < v ? 1 : 0);
}

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ull;

// The three key parts are mixed in sequence, so equal values in different places hash differently.
// Collisions cost extra probes but no wrong answers, since memo_probe compares the full key.
std::uint64_t memo_hash(std::uint64_t cell, std::uint64_t path_node, std::uint64_t depth_budget) {
    std::uint64_t h = cell * 0x9e3779b185ebca87ull;
    h ^= path_node + golden + (h << 6) + (h >> 2);
    h ^= depth_budget + golden + (h << 6) + (h >> 2);
    return h;
}

// The slot of the key, or the empty slot where it would go; false when the probes run out.
bool memo_probe(ViewportRasterContext& context, std::vector<ViewportRasterMemoEntry>& table, std::uint64_t cell,
                std::uint64_t path_node, std::uint64_t depth_budget, std::size_t& slot) {
    // The mask works as a modulus only because table sizes are powers of two, starting at 16 and
    // doubling. The table must not be empty, or the mask would be all ones.
    const std::uint64_t mask = table.size() - 1;
    std::uint64_t at = memo_hash(cell, path_node, depth_budget) & mask;
    for (std::uint64_t probes = 0; probes <= mask; ++probes, at = (at + 1) & mask) {
        // Each probe is paid for as an instance visit, so even a lookup can end the request with
        // the instance visit flag.
        if (!context.count_instance_visit()) return false;
        const ViewportRasterMemoEntry& e = table[static_cast<std::size_t>(at)];
        // Entries are never removed singly, so the first empty slot on the probe path proves that
        // the key is absent.
        if (e.cell == ~std::uint64_t{0} ||
            (e.cell == cell && e.path_node == path_node && e.depth_budget == depth_budget)) {
            slot = static_cast<std::size_t>(at);
            return true;
        }
    }
    // A table is never more than half full, so this is not reached.
    return context.fail(raster_flag_storage);
}

}  // namespace

// The level is set first so that the error stands even if storing the message throws.
void set_error_status(ErrorHandler& status, const char* message) {
    status.level = ErrorHandler::error_level;
    try {
        status.message = message;
    } catch (...) {
        status.message.clear();
    }
}

// All values are computed into locals and checked before the first write to `view`, so a failed
// call leaves it unchanged. For a world range of 0 to 100 over 200 pixels, a tile at pixel 50 that
// is 64 wide has sx = 0.5, spans 25 to 57, is padded to 24.5 to 57.5, and has 4 subsamples per
// unit.
const char* make_raster_view(ViewportRasterView& view, double x0, double y0, double x1, double y1,
                             std::uint64_t content_width, std::uint64_t content_height, std::uint64_t viewport_width,
                             std::uint64_t viewport_height, std::uint64_t pixel_x, std::uint64_t pixel_y,
                             double effective_dpr) {
    const double ex = x1 - x0, ey = y1 - y0;
    // A zero viewport size gives an infinity or NaN here, which the finite check below turns into
    // an error.
    const double sx = ex / static_cast<double>(viewport_width), sy = ey / static_cast<double>(viewport_height);
    const double px = static_cast<double>(pixel_x), py = static_cast<double>(pixel_y);
    const double cw = static_cast<double>(content_width), ch = static_cast<double>(content_height);
    const double off_x0 = px * sx, off_y0 = py * sy;
    const double off_x1 = (px + cw) * sx, off_y1 = (py + ch) * sy;
    const double tile_x0 = x0 + off_x0, tile_y0 = y0 + off_y0, tile_x1 = x0 + off_x1, tile_y1 = y0 + off_y1;
    const double pad_x0 = x0 + (px - 1.0) * sx, pad_y0 = y0 + (py - 1.0) * sy;
    const double pad_x1 = x0 + (px + cw + 1.0) * sx, pad_y1 = y0 + (py + ch + 1.0) * sy;
    const double inv_x = 2.0 / sx, inv_y = 2.0 / sy;
    // Half a stroke plus the reach of a sample, in pixels.
    const double h = std::max(0.5, effective_dpr) * 0.5 + 0.1875;
    // The same reach as in raster_draw_segment, which works in subsamples: its half width max(0.5,
    // dpr) plus 0.375 is halved to give pixels. At a dpr of 2 this is 1.1875 pixels.
    const double margin_x = h * sx, margin_y = h * sy;
    if (!all_finite({ex,      ey,      sx,     sy,     off_x0, off_y0, off_x1, off_y1, tile_x0,  tile_y0,
                     tile_x1, tile_y1, pad_x0, pad_y0, pad_x1, pad_y1, inv_x,  inv_y,  margin_x, margin_y}))
        return "Viewport raster transform exceeds the finite range.";
    // A positive pixel size is not enough: far from the origin, a tile narrower than the spacing
    // of doubles rounds to equal edges. An empty tile also fails here, and the negated form would
    // reject NaN too.
    if (!(sx > 0) || !(sy > 0) || !(tile_x0 < tile_x1) || !(tile_y0 < tile_y1) || !(pad_x0 < pad_x1) ||
        !(pad_y0 < pad_y1) || !(inv_x > 0) || !(inv_y > 0))
        return "Viewport raster transform is not ordered.";
    const ViewportRealBox stroke{{pad_x0 - margin_x, pad_y0 - margin_y}, {pad_x1 + margin_x, pad_y1 + margin_y}};
    // Checked again because adding the margins can overflow although both terms were finite.
    if (!all_finite({stroke.min.x, stroke.min.y, stroke.max.x, stroke.max.y}) || !(stroke.min.x < stroke.max.x) ||
        !(stroke.min.y < stroke.max.y))
        return "Viewport raster stroke transform exceeds the finite range.";
    view.x0 = x0;
    view.y0 = y0;
    view.x1 = x1;
    view.y1 = y1;
    view.padded_min_x = pad_x0;
    view.padded_min_y = pad_y0;
    view.padded_max_x = pad_x1;
    view.padded_max_y = pad_y1;
    view.stroke_window = stroke;
    view.sx = sx;
    view.sy = sy;
    view.inverse_x = inv_x;
    view.inverse_y = inv_y;
    view.effective_dpr = effective_dpr;
    view.content_width = static_cast<std::uint32_t>(content_width);
    view.content_height = static_cast<std::uint32_t>(content_height);
    view.padded_width = view.content_width + 2;
    view.padded_height = view.content_height + 2;
    view.pixel_x = static_cast<std::uint32_t>(pixel_x);
    view.pixel_y = static_cast<std::uint32_t>(pixel_y);
    return nullptr;
}

// Needs context.view filled in, and planes must be allocated after it, since their dimensions are
// set here. The layer tables are rebuilt from the scene's layer list and are indexed like it.
void prepare_raster_context(ViewportRasterContext& context, const std::vector<std::array<std::uint32_t, 2>>& hidden) {
    context.sub_columns = 2 * static_cast<std::uint64_t>(context.view.padded_width);
    context.sub_rows = 2 * static_cast<std::uint64_t>(context.view.padded_height);
    // Rounded up so that each row starts on a word boundary: 66 padded pixels make 132 subsamples
    // and take 5 words. Row pointers can then be handed to count_set_bits directly.
    context.words_per_row = (context.sub_columns + 31) / 32;
    context.words_per_plane = context.sub_rows * context.words_per_row;
    context.hidden_keys = hidden;
    // Sorting has to come first, as both the removal of repeats and the binary search below depend
    // on the order.
    std::sort(context.hidden_keys.begin(), context.hidden_keys.end());
    context.hidden_keys.erase(std::unique(context.hidden_keys.begin(), context.hidden_keys.end()),
                              context.hidden_keys.end());
    const std::vector<ViewportLayerRecord>& layers = context.scene.layers;
    context.layer_hidden.assign(layers.size(), 0);
    context.layer_slot.assign(layers.size(), -1);
    context.any_layer_hidden = false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (std::binary_search(context.hidden_keys.begin(), context.hidden_keys.end(), layers[i].layer)) {
            context.layer_hidden[i] = 1;
            context.any_layer_hidden = true;
        }
    }
    // With this capacity taken up front, adding planes up to raster_max_planes does not move the
    // existing ones, so references to them stay valid.
    context.planes.reserve(raster_max_planes);
}

// With origin 0, scale 0.5, pixel 50 and content 64, the value 25.3 lies at pixel 50.6; the padded
// tile starts at pixel 49, so this is its pixel 1, second half, and `sub` is 3. When the position
// is not finite, `sub` is not written.
bool raster_dot_axis(double value, double origin, double scale, std::uint32_t pixel, std::uint32_t content,
                     std::int64_t& sub) {
    const double u = (value - origin) / scale;
    if (!std::isfinite(u)) return false;
    const double fu = std::floor(u);
    // Relative to the padded tile, compared as doubles before any conversion.
    const double cell = fu - (static_cast<double>(pixel) - 1.0);
    // Cells 0 and content + 1 are the border pixels and still count as inside. Comparing as
    // doubles keeps far-away positions from overflowing the integer conversion below.
    if (cell < 0 || cell > static_cast<double>(content) + 1.0) {
        sub = -1;
        return true;
    }
    sub = 2 * static_cast<std::int64_t>(cell) + (u - fu >= 0.5 ? 1 : 0);
    return true;
}

// Walks row by row, fill before stroke at each subsample. When the budget runs out midway, the
// bits set so far remain.
bool raster_plot_subsamples(ViewportRasterContext& context, std::size_t slot, bool fill, bool stroke,
                            const std::vector<std::int64_t>& columns, const std::vector<std::int64_t>& rows) {
    ViewportRasterPlane& plane = context.planes[slot];
    for (const std::int64_t i : rows)
        for (const std::int64_t j : columns) {
            const auto jj = static_cast<std::uint64_t>(j), ii = static_cast<std::uint64_t>(i);
            if (fill && !set_bit(context, plane.fill, jj, ii)) return false;
            if (stroke && !set_bit(context, plane.stroke, jj, ii)) return false;
        }
    return true;
}

bool raster_world_to_pixel(ViewportRasterContext& context, std::size_t slot, bool fill, bool stroke, double x,
                           double y) {
    const ViewportRasterView& view = context.view;
    std::int64_t j = -1, i = -1;
    // Both axes are tested for finite positions before either is tested for being outside, so a
    // bad y is reported only if x was finite, and a bad value is never skipped as merely off the
    // tile.
    if (!raster_dot_axis(x, view.x0, view.sx, view.pixel_x, view.content_width, j) ||
        !raster_dot_axis(y, view.y0, view.sy, view.pixel_y, view.content_height, i))
        return context.fail(raster_flag_storage);
    // A point outside the padded tile is a success that spends no budget.
    if (j < 0 || i < 0) return true;
    ViewportRasterPlane& plane = context.planes[slot];
    if (fill && !set_bit(context, plane.fill, static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)))
        return false;
    if (stroke && !set_bit(context, plane.stroke, static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)))
        return false;
    return true;
}

// Works in subsample units relative to the padded tile. The segment is clipped, its box limits the
// rows and columns, and each row then tests only the samples near the line, while the rest of the
// box is counted in bulk. A sample is set when its centre lies within the half width of the
// segment.
bool raster_draw_segment(ViewportRasterContext& context, std::size_t slot, double x0, double y0, double x1, double y1) {
    const ViewportRasterView& view = context.view;
    double ax = (x0 - view.padded_min_x) * view.inverse_x, ay = (y0 - view.padded_min_y) * view.inverse_y;
    double bx = (x1 - view.padded_min_x) * view.inverse_x, by = (y1 - view.padded_min_y) * view.inverse_y;
    if (!all_finite({ax, ay, bx, by})) return context.fail(raster_flag_storage);
    // Half width in subsamples: a dpr of 2 gives 2 subsamples, or one pixel, on either side of the
    // line.
    const double h = std::max(0.5, view.effective_dpr);
    const double w = static_cast<double>(context.sub_columns), hgt = static_cast<double>(context.sub_rows);

    // Parametric clip against the subsample area widened by the half width.
    const double dx = bx - ax, dy = by - ay;
    double t0 = 0.0, t1 = 1.0;
    // Each p and q pair is one edge, and a negative p means that the segment enters across it.
    // With ax = -10, dx = 20 and h = 1, the left edge gives r = -9 / -20 = 0.45, so the clipped
    // start is at -1, exactly the half width outside.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {ax + h, w + h - ax, ay + h, hgt + h - ay};
    for (int k = 0; k < 4; ++k) {
        // Parallel to this edge, so it is either wholly outside or not limited by it. A segment of
        // zero length takes this path four times and survives as a dot.
        if (p[k] == 0.0) {
            if (q[k] < 0.0) return true;
            continue;
        }
        const double r = q[k] / p[k];
        if (!std::isfinite(r)) return context.fail(raster_flag_storage);
        if (p[k] < 0.0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
    }
    if (t0 > t1) return true;
    const double cax = ax + t0 * dx, cay = ay + t0 * dy;
    const double cbx = ax + t1 * dx, cby = ay + t1 * dy;
    if (!all_finite({cax, cay, cbx, cby})) return context.fail(raster_flag_storage);

    std::int64_t j0 = 0, j1 = -1, i0 = 0, i1 = -1;
    // The extra 0.375 is the largest inward shift computed below, so the box still covers a
    // shifted outline.
    const double reach = h + 0.375;
    if (!pixel_span(static_cast<std::int64_t>(context.sub_columns), std::min(cax, cbx) - reach,
                    std::max(cax, cbx) + reach, j0, j1) ||
        !pixel_span(static_cast<std::int64_t>(context.sub_rows), std::min(cay, cby) - reach, std::max(cay, cby) + reach,
                    i0, i1))
        return true;

    // Filled and hatched layers draw their outline a little inside (to the right of the
    // direction of travel) so that it sits on the fill.
    double ox = 0.0, oy = 0.0;
    const std::uint64_t layer = context.planes[slot].layer;
    const bool shifted = context.mode == raster_mode_filled ||
                         (context.mode == raster_mode_hatched && context.scene.layers[layer].pattern != 1);
    // A segment without length has no direction to shift along and would divide by zero.
    if (shifted && (dx != 0.0 || dy != 0.0)) {
        const double length = std::hypot(dx, dy);
        // The shift grows from 0 at a dpr of 1 to 0.25 subsample at 2 and above. Segments running
        // exactly along +x or +y get half of that plus 0.25, that is 0.25 to 0.375.
        double g = std::min(1.0, std::max(view.effective_dpr - 1.0, 0.0)) * 0.25;
        if ((dy == 0.0 && dx > 0.0) || (dx == 0.0 && dy > 0.0)) g = g * 0.5 + 0.25;
        // The offset is added to the samples and not to the segment, so the stroke itself moves
        // the opposite way: for travel along +x, oy is positive and the line sits at a slightly
        // smaller y.
        ox = -dy * g / length;
        oy = dx * g / length;
        if (!std::isfinite(ox) || !std::isfinite(oy)) return context.fail(raster_flag_storage);
    }

    const double ex = cbx - cax, ey = cby - cay;
    const double l2 = ex * ex + ey * ey;
    const double h2 = h * h;
    std::vector<std::uint32_t>& plane = context.planes[slot].stroke;
    // Samples of a row that lie clearly outside the stroke are counted as the per-sample loop
    // would count them (a set bit is a bit write, a clear one a stroke test), without their
    // distance; near the limits the loop itself counts them, so a budget runs out exactly where
    // it would.
    auto pass_over = [&](std::int64_t i, std::int64_t from, std::int64_t to) {
        if (from > to) return true;
        const std::uint32_t* row =
            &plane[static_cast<std::size_t>(static_cast<std::uint64_t>(i) * context.words_per_row)];
        const std::uint64_t set = count_set_bits(row, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
        const std::uint64_t n = static_cast<std::uint64_t>(to - from) + 1;
        // When the whole run fits under both limits it is booked in one go, with the same totals
        // as single steps. Counters may reach their limits exactly, hence the inclusive
        // comparisons.
        if (context.bit_writes + set <= raster_bit_write_limit &&
            context.stroke_tests + (n - set) <= raster_sample_test_limit) {
            context.bit_writes += set;
            context.stroke_tests += n - set;
            context.add_work(n);
            return true;
        }
        // The run does not fit, so it is replayed sample by sample to leave the counters as the
        // plain loop would at the point of failure.
        for (std::int64_t j = from; j <= to; ++j) {
            const bool on = (row[j / 32] >> (j % 32) & 1) != 0;
            if (!(on ? context.count_bit_write() : context.count_stroke_test())) return false;
        }
        return true;
    };
    for (std::int64_t i = i0; i <= i1; ++i) {
        // The columns whose samples can reach the segment: those within h of its part that lies
        // within h of the row, widened by a sample for rounding.
        const double ys = static_cast<double>(i) + 0.5 + oy;
        // lo above hi stands for a row that the stroke does not reach.
        double lo = 0, hi = -1;
        // A horizontal segment has no slope to divide by; it is either within reach of the row
        // over its whole length or not at all.
        if (ey == 0.0) {
            if (std::fabs(cay - ys) <= h) {
                lo = std::min(cax, cbx);
                hi = std::max(cax, cbx);
            }
        } else {
            // The stretch of the segment whose y lies within h of the row. With cay = 0, ey = 10,
            // ys = 4.5 and h = 1 it runs from t = 0.35 to 0.55. For a falling segment the two ends
            // come out reversed, hence the swap.
            double ta = (ys - h - cay) / ey, tb = (ys + h - cay) / ey;
            if (ta > tb) std::swap(ta, tb);
            ta = std::max(ta, 0.0);
            tb = std::min(tb, 1.0);
            if (ta <= tb) {
                lo = std::min(cax + ta * ex, cax + tb * ex);
                hi = std::max(cax + ta * ex, cax + tb * ex);
            }
        }
        // Starts as an empty range, which sends the whole row to pass_over.
        std::int64_t a = j1 + 1, b = j1;
        // Solves for j in j + 0.5 + ox, the position of a sample. With lo = 10, hi = 12, h = 1 and
        // no shift, the range is 8 to 13, one column more on each side than the exact 9 to 12.
        if (lo <= hi) {
            // Clipped coordinates are small, so the integer parts are exact.
            a = std::max(j0, small_ceil(lo - h - 0.5 - ox - 1.0));
            b = std::min(j1, small_floor(hi + h - 0.5 - ox + 1.0));
        }
        if (a > b) {
            if (!pass_over(i, j0, j1)) return false;
            continue;
        }
        // Left part, middle and right part are counted in column order, as one loop over j0 to j1
        // would do it.
        if (!pass_over(i, j0, a - 1)) return false;
        for (std::int64_t j = a; j <= b; ++j) {
            std::uint32_t* word =
                bit_word(plane, context, static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i));
            const std::uint32_t mask = std::uint32_t{1} << (j % 32);
            // Set by an earlier segment: charged as a bit write without a distance test, the same
            // price that pass_over uses.
            if ((*word & mask) != 0) {
                if (!context.count_bit_write()) return false;
                continue;
            }
            // A clear sample that turns out to be covered pays twice, for this test and for the
            // bit write below. Pass_over charges the test alone, so it may be given only samples
            // outside the stroke.
            if (!context.count_stroke_test()) return false;
            const double sx = static_cast<double>(j) + 0.5 + ox - cax;
            const double sy = ys - cay;
            double d2;
            if (l2 == 0.0) {
                d2 = sx * sx + sy * sy;
            } else {
                // Clamping to the segment measures samples beyond an end from the end point
                // itself, which rounds the caps.
                const double t = std::clamp((sx * ex + sy * ey) / l2, 0.0, 1.0);
                const double rx = sx - t * ex, ry = sy - t * ey;
                d2 = rx * rx + ry * ry;
            }
            if (!std::isfinite(d2)) return context.fail(raster_flag_storage);
            // Squared distances avoid a root per sample, and a sample exactly on the limit belongs
            // to the stroke.
            if (d2 <= h2) {
                if (!context.count_bit_write()) return false;
                *word |= mask;
            }
        }
        if (!pass_over(i, b + 1, j1)) return false;
    }
    return true;
}

// `entry` is a slot index into context.memo. It holds only until the next raster_memo_store, which
// may rebuild the table and move the entries.
bool raster_memo_find(ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                      std::uint64_t depth_budget, std::int64_t& entry) {
    entry = -1;
    if (context.memo.empty()) return true;
    std::size_t slot = 0;
    if (!memo_probe(context, context.memo, cell, path_node, depth_budget, slot)) return false;
    if (context.memo[slot].cell != ~std::uint64_t{0}) entry = static_cast<std::int64_t>(slot);
    return true;
}

// Follows the same path as memo_probe, so the two must change together. The matching slot is
// included: a hit on the third slot gives 3. After a false result `probes` is not a usable cost.
bool raster_memo_hit_probes(const ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                            std::uint64_t depth_budget, std::uint64_t& probes) {
    const std::vector<ViewportRasterMemoEntry>& table = context.memo;
    if (table.empty()) return false;
    const std::uint64_t mask = table.size() - 1;
    std::uint64_t at = memo_hash(cell, path_node, depth_budget) & mask;
    for (probes = 1; probes <= mask + 1; ++probes, at = (at + 1) & mask) {
        const ViewportRasterMemoEntry& e = table[static_cast<std::size_t>(at)];
        if (e.cell == ~std::uint64_t{0}) return false;
        if (e.cell == cell && e.path_node == path_node && e.depth_budget == depth_budget) return true;
    }
    return false;
}

// A table of 16 takes 8 entries, and the next store doubles it to 32. The size is checked before
// the key is looked up, so replacing an existing entry can also trigger growth.
bool raster_memo_store(ViewportRasterContext& context, const ViewportRasterMemoEntry& value) {
    std::vector<ViewportRasterMemoEntry>& memo = context.memo;
    if (context.memo_count + 1 > memo.size() / 2) {
        const std::uint64_t size = memo.empty() ? 16 : 2 * static_cast<std::uint64_t>(memo.size());
        // The division keeps the product from overflowing. The old table stays charged during the
        // rebuild, since both exist at once.
        if (size > raster_storage_limit / raster_memo_entry_charge || !context.charge(size * raster_memo_entry_charge))
            return context.fail(raster_flag_storage);
        std::vector<ViewportRasterMemoEntry> grown;
        try {
            grown.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            context.release(size * raster_memo_entry_charge);
            return context.fail(raster_flag_storage);
        }
        // Slots depend on the table size, so each entry is probed anew, again at the price of
        // instance visits. If they run out, the old table is still intact.
        for (const ViewportRasterMemoEntry& e : memo) {
            if (e.cell == ~std::uint64_t{0}) continue;
            std::size_t slot = 0;
            if (!memo_probe(context, grown, e.cell, e.path_node, e.depth_budget, slot)) {
                context.release(size * raster_memo_entry_charge);
                return false;
            }
            grown[slot] = e;
        }
        // Must precede the swap, because afterwards memo.size() would be the size of the new
        // table.
        context.release(static_cast<std::uint64_t>(memo.size()) * raster_memo_entry_charge);
        memo.swap(grown);
    }
    std::size_t slot = 0;
    if (!memo_probe(context, memo, value.cell, value.path_node, value.depth_budget, slot)) return false;
    // Only a new key raises the count; storing a known key overwrites its summary in place.
    if (memo[slot].cell == ~std::uint64_t{0}) ++context.memo_count;
    memo[slot] = value;
    return true;
}

// On success the charge remains on the account. With an allowance of 1000, an empty buffer and
// 1500 wanted, only 500 bytes are charged.
bool packet_buffer_reserve(ViewportRasterContext& context, std::vector<std::uint8_t>& buffer, std::uint64_t wanted,
                           std::uint64_t allowance) {
    // The larger of the two, not the sum, since the allowance and the buffer's capacity cover the
    // same bytes.
    const std::uint64_t held = std::max<std::uint64_t>(allowance, buffer.capacity());
    const std::uint64_t extra = wanted > held ? wanted - held : 0;
    if (!context.charge(extra)) return false;
    try {
        buffer.reserve(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
        context.release(extra);
        return context.fail(raster_flag_storage);
    } catch (const std::length_error&) {
        // A request beyond the vector's maximum size throws length_error instead of bad_alloc;
        // either way the charge is returned and the storage flag set.
        context.release(extra);
        return context.fail(raster_flag_storage);
    }
    return true;
}

namespace {

// Charges the new capacity before reserving and releases the old one afterwards, because both
// blocks exist while the elements move. Growth invalidates references and iterators into the
// vector. `per_entry` is the price on the account and must be the same on every call for a given
// vector, or charges and releases would not balance.
template <class T>
bool grow_charged(ViewportRasterContext& context, std::vector<T>& v, std::uint64_t wanted, std::uint64_t per_entry) {
    const std::uint64_t capacity = v.capacity();
    if (wanted <= capacity) return true;
    const std::uint64_t step = capacity == 0 ? 1 : capacity + capacity / 2;
    // Growing by half keeps repeated single additions cheap: a capacity of 8 with 9 wanted becomes
    // 12. Small capacities gain nothing from the half, so from 1 to 2 it is `wanted` that decides.
    const std::uint64_t grown = std::max(wanted, step);
    if (grown > raster_storage_limit / per_entry || !context.charge(grown * per_entry))
        return context.fail(raster_flag_storage);
    try {
        v.reserve(static_cast<std::size_t>(grown));
    } catch (const std::bad_alloc&) {
        context.release(grown * per_entry);
        return context.fail(raster_flag_storage);
    }
    context.release(capacity * per_entry);
    return true;
}

}  // namespace

// The frame list is a parameter, but its storage is charged to the context passed with it.
bool reserve_raster_frames(ViewportRasterContext& context, std::vector<ViewportRasterSummaryFrame>& frames,
                           std::uint64_t wanted) {
    return grow_charged(context, frames, wanted, sizeof(ViewportRasterSummaryFrame));
}

// Items are charged at the fixed raster_item_charge rather than their sizeof. A reference to a
// stack item must be fetched again after this call, since growth moves the items.
bool reserve_raster_items(ViewportRasterContext& context, std::uint64_t wanted) {
    return grow_charged(context, context.stack, wanted, raster_item_charge);
}

}  // namespace zolt
