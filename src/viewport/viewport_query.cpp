/*
 * Answers one viewport query with a byte packet. The request is checked, a ViewportQueryState is
 * filled from it, and the walk from the top cell collects instances, proxies, inline geometry,
 * atlas and density data into that state, with overlays expanded into a state of their own.
 * Section writers then turn these lists into little-endian buffers, each sized exactly before it
 * is filled. The direct field image is made last, because its size depends on what the other
 * sections leave of the packet. If it cannot be made, a proxy box is added and the instance
 * section is written a second time.
 */
#include "viewport/viewport_query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "core/base/task_pool.h"
#include "viewport/viewport_direct_field.h"
#include "viewport/viewport_packet.h"
#include "viewport/viewport_query_walk.h"

namespace zolt {

namespace {

// Largest count a 32-bit packet field can hold. Counts are kept in 64 bits and compared with this
// before they are narrowed.
constexpr std::uint64_t u32_max = 0xffffffffull;

// Fills a buffer sized up front with little-endian values.
class SectionWriter {
public:
    // The size must be the exact byte total of the writes that follow: the methods do not compare
    // pos_ with the end of the buffer, and bytes left unwritten stay zero.
    SectionWriter(std::vector<std::uint8_t>& out, std::size_t size) : out_(out) {
        out_.clear();
        out_.resize(size);
    }
    void u32(std::uint32_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }
    // On a little-endian host the floats already have the packet's byte order, so one copy does.
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes,
    // hence the early return.
    void f32s(const std::vector<float>& values) {
        if (values.empty()) return;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out_.data() + pos_, values.data(), values.size() * 4);
            pos_ += values.size() * 4;
        } else {
            for (const float v : values) put(v);
        }
    }
    void bytes(const std::vector<std::uint8_t>& values) {
        if (values.empty()) return;
        std::memcpy(out_.data() + pos_, values.data(), values.size());
        pos_ += values.size();
    }
    // A transform maps x to m[0]*x + m[1]*y + m[4] and y to m[2]*x + m[3]*y + m[5]; it is stored
    // column by column, so m[2] precedes m[1]. The origin is subtracted in double before
    // narrowing: near 100000 a float moves in steps of about 0.008, while a small offset from the
    // origin keeps its fine digits.
    void transform(const ViewportTransform& m, const std::array<double, 2>& o) {
        f32(static_cast<float>(m[0]));
        f32(static_cast<float>(m[2]));
        f32(static_cast<float>(m[1]));
        f32(static_cast<float>(m[3]));
        f32(static_cast<float>(m[4] - o[0]));
        f32(static_cast<float>(m[5] - o[1]));
    }
private:
    // Works for 4-byte and 8-byte values. A host of the other byte order shifts out the low byte
    // first, so 0x11223344 is stored as 44 33 22 11 on either kind.
    template <typename T>
    void put(T v) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out_.data() + pos_, &v, sizeof(T));
        } else {
            using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
            U bits;
            std::memcpy(&bits, &v, sizeof(T));
            for (std::size_t i = 0; i < sizeof(T); ++i) out_[pos_ + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        pos_ += sizeof(T);
    }

    // Held by reference: the buffer must outlive the writer and must not be resized while it is in
    // use.
    std::vector<std::uint8_t>& out_;
    std::size_t pos_ = 0;
};

// A double beyond the float range turns into infinity when narrowed and a NaN stays NaN, so both
// give false: 1e38 passes, 1e39 does not.
bool fits_f32(double v) { return std::isfinite(static_cast<float>(v)); }
// The translation is tested after the origin is taken off, since that difference is what
// SectionWriter::transform stores.
bool transform_fits_f32(const ViewportTransform& m, const std::array<double, 2>& o) {
    return fits_f32(m[0]) && fits_f32(m[1]) && fits_f32(m[2]) && fits_f32(m[3]) && fits_f32(m[4] - o[0]) &&
           fits_f32(m[5] - o[1]);
}

// Returns false so that a writer can record the message and leave in one statement.
bool fail(ErrorHandler& status, const char* message) {
    status.error(message);
    return false;
}

// Layout: a 32-byte header, fill positions, fill colours, line positions, line colours, then one
// 40-byte record per run. A vertex costs 20 bytes, two floats of position and three of colour, so
// 3 fill vertices, 2 line vertices and 1 run take 32 + 100 + 40 = 172 bytes.
bool write_inline_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    const ViewportScene& scene = *state.scene;
    const std::uint64_t f = state.inline_fill_vertices.size() / 2, l = state.inline_line_vertices.size() / 2;
    const std::uint64_t r = state.inline_runs.size();
    if (f > u32_max || l > u32_max || r > u32_max)
        return fail(status, "Viewport inline geometry exceeds the packet limit.");
    // Runs own every vertex; lists longer than their runs come only from a failed emission.
    std::uint64_t run_fill = 0, run_line = 0;
    for (const ViewportInlineRun& run : state.inline_runs) {
        run_fill += run.fill_vertex_count;
        run_line += run.line_vertex_count;
    }
    // Positions are copied from the vertex lists but colours are produced run by run, so unequal
    // totals would make the bytes written differ from the size computed below.
    if (run_fill != f || run_line != l) return fail(status, "Viewport inline geometry exceeds the packet limit.");
    for (const ViewportInlineRun& run : state.inline_runs) {
        // This must come before anything is written, because the colour and record loops index
        // scene.layers by run.layer without a further test.
        if (run.layer >= scene.layers.size()) return fail(status, "Viewport inline layer exceeds the packet limit.");
        const auto& key = scene.layers[run.layer].layer;
        // Below 2^31 a key number reads the same as a signed or an unsigned 32-bit integer.
        if (key[0] >= 0x80000000u || key[1] >= 0x80000000u)
            return fail(status, "Viewport inline layer exceeds the packet limit.");
    }
    SectionWriter w(out, 32 + 20 * (f + l) + 40 * r);
    w.u32(static_cast<std::uint32_t>(f));
    w.u32(static_cast<std::uint32_t>(l));
    w.u32(static_cast<std::uint32_t>(r));
    // Fills the header's fourth word, which puts the two doubles at offset 16, a multiple of
    // eight.
    w.u32(0);
    w.f64(state.origin[0]);
    w.f64(state.origin[1]);
    // Repeats a run's layer colour once per vertex it owns. Colours pair with positions by place
    // alone, so the runs must stand in the same order as their vertices.
    auto colours = [&](bool fill) {
        for (const ViewportInlineRun& run : state.inline_runs) {
            const auto& c = scene.layers[run.layer].color;
            const float rgb[3] = {static_cast<float>(c[0] / 255.0), static_cast<float>(c[1] / 255.0),
                                  static_cast<float>(c[2] / 255.0)};
            const std::uint32_t n = fill ? run.fill_vertex_count : run.line_vertex_count;
            for (std::uint32_t k = 0; k < n; ++k)
                for (const float v : rgb) w.f32(v);
        }
    };
    w.f32s(state.inline_fill_vertices);
    colours(true);
    w.f32s(state.inline_line_vertices);
    colours(false);
    for (const ViewportInlineRun& run : state.inline_runs) {
        const auto& key = scene.layers[run.layer].layer;
        w.u32(run.cell);
        w.u32(key[0]);
        w.u32(key[1]);
        w.u32(run.fill_vertex_count);
        w.u32(run.line_vertex_count);
        w.u32(0);
        w.f32(static_cast<float>(run.bounds.min.x - state.origin[0]));
        w.f32(static_cast<float>(run.bounds.min.y - state.origin[1]));
        w.f32(static_cast<float>(run.bounds.max.x - state.origin[0]));
        w.f32(static_cast<float>(run.bounds.max.y - state.origin[1]));
    }
    return true;
}

// Layout: a 32-byte header, a 12-byte record (cell, first transform, count) for each cell with
// instances, then the transforms at 24 bytes each. Lists of 2, 0 and 3 transforms give the records
// (0, 0, 2) and (2, 2, 3), and 32 + 24 + 120 = 176 bytes.
bool write_overlay_section(const ViewportQueryState& state, const ViewportOverlayState& overlay,
                           std::vector<std::uint8_t>& out, ErrorHandler& status) {
    std::uint64_t k = 0, t = 0;
    for (const auto& list : overlay.overlay_instances)
        if (!list.empty()) {
            ++k;
            t += list.size();
        }
    if (k > u32_max || t > u32_max) return fail(status, "Viewport overlay query result exceeds the packet limit.");
    SectionWriter w(out, 32 + 12 * k + 24 * t);
    w.f64(state.origin[0]);
    w.f64(state.origin[1]);
    w.u32(static_cast<std::uint32_t>(k));
    w.u32(static_cast<std::uint32_t>(t));
    w.u32(0);
    w.u32(0);
    // Running index into the transform array. It stays within 32 bits because the total t was
    // checked above.
    std::uint64_t first = 0;
    for (std::size_t c = 0; c < overlay.overlay_instances.size(); ++c) {
        const auto& list = overlay.overlay_instances[c];
        if (list.empty()) continue;
        w.u32(static_cast<std::uint32_t>(c));
        w.u32(static_cast<std::uint32_t>(first));
        w.u32(static_cast<std::uint32_t>(list.size()));
        first += list.size();
    }
    // Has to visit the cells in the same order as the record loop, or the first indices would
    // point at another cell's transforms.
    for (const auto& list : overlay.overlay_instances)
        for (const ViewportTransform& m : list) w.transform(m, state.origin);
    return true;
}

// Both lists are range-checked in full before the writer touches the buffer, so a failure here
// leaves `out` as it was.
bool write_atlas_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    const std::uint64_t i = state.atlas_instances.size(), b = state.atlas_blocks.size();
    if (i > u32_max || b > u32_max) return fail(status, "Viewport atlas proxy section exceeds the packet limit.");
    const auto& o = state.origin;
    for (const ViewportAtlasInstance& a : state.atlas_instances)
        if (!transform_fits_f32(a.transform, o)) return fail(status, "Viewport atlas proxy exceeds the float32 range.");
    // The column and row steps are differences between positions, so they are tested and stored
    // without subtracting the origin.
    for (const ViewportAtlasBlock& a : state.atlas_blocks)
        if (!transform_fits_f32(a.transform, o) || !fits_f32(a.column_step[0]) || !fits_f32(a.column_step[1]) ||
            !fits_f32(a.row_step[0]) || !fits_f32(a.row_step[1]))
            return fail(status, "Viewport atlas block exceeds the float32 range.");
    SectionWriter w(out, 40 + 40 * i + 64 * b);
    w.f64(o[0]);
    w.f64(o[1]);
    w.u32(static_cast<std::uint32_t>(i));
    w.u32(static_cast<std::uint32_t>(b));
    // The record sizes travel in the header. An instance is four integers and a transform, 16 + 24
    // = 40 bytes; a block adds two integers and four floats, giving 64. A change to either record
    // must change these words and the size above together.
    w.u32(40);
    w.u32(64);
    w.u32(0);
    w.u32(0);
    for (const ViewportAtlasInstance& a : state.atlas_instances) {
        w.u32(a.cell);
        w.u32(a.detail_class);
        w.u32(a.geometry_slot);
        w.u32(a.slot_detail);
        w.transform(a.transform, o);
    }
    for (const ViewportAtlasBlock& a : state.atlas_blocks) {
        w.u32(a.cell);
        w.u32(a.detail_class);
        w.u32(a.geometry_slot);
        w.u32(a.slot_detail);
        w.u32(a.columns);
        w.u32(a.rows);
        w.transform(a.transform, o);
        w.f32(static_cast<float>(a.column_step[0]));
        w.f32(static_cast<float>(a.column_step[1]));
        w.f32(static_cast<float>(a.row_step[0]));
        w.f32(static_cast<float>(a.row_step[1]));
    }
    return true;
}

bool write_density_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    out.clear();
    // No density image is a normal outcome: the section stays empty and the call succeeds.
    if (!state.density_written) return true;
    const std::uint32_t w = state.density_width, h = state.density_height;
    // Sides run from 1 to 256 with four bytes a pixel, so the image is at most 262144 bytes. The
    // size must match exactly because the header describes it through width, height and row
    // length.
    if (w < 1 || w > 256 || h < 1 || h > 256 || state.density_image.size() != std::size_t{w} * h * 4)
        return fail(status, "Viewport density image exceeds the packet limit.");
    SectionWriter out_writer(out, 48 + state.density_image.size());
    for (const double v : box_coordinates(state.window)) out_writer.f64(v);
    out_writer.u32(w);
    out_writer.u32(h);
    out_writer.u32(1);
    out_writer.u32(w * 4);
    out_writer.bytes(state.density_image);
    return true;
}

// The direct field's image of the window, within what is left of the packet; false when it
// cannot be made (the caller sends one proxy box instead).
bool write_direct_field_image(const ViewportQueryState& state, std::uint64_t other_sections,
                              std::vector<std::uint8_t>& out) {
    // Clips the field to the window, expresses the clipped part in field pixels, picks an output
    // size, averages the painted field pixels over each output pixel by area, and converts the
    // means to bytes. Clearing first means an early return leaves an empty section.
    out.clear();
    constexpr std::uint64_t packet_limit = 4194304;
    const std::uint64_t total = other_sections + 176;
    const ViewportDirectField* field = state.direct_field.get();
    // The 48 is the header written in front of the pixels, so the image needs strictly more room
    // than that.
    if (total > 4194303 || field == nullptr || packet_limit - total <= 48) return false;
    // Fields are checked when attached, so this only fails for a field that never got values.
    if (!field->load_values()) return false;
    const std::uint32_t fw = field->width, fh = field->height;
    if (fw == 0 || fh == 0 || field->value_count() == 0) return false;
    const ViewportIntBox& fb = field->bounds;
    // The bounds are integers in steps of 1e-5 of the window's unit; to_field multiplies by 100000
    // to get back to them.
    const double fx0 = fb.min.x * 1e-5, fy0 = fb.min.y * 1e-5, fx1 = fb.max.x * 1e-5, fy1 = fb.max.y * 1e-5;
    const ViewportRealBox& w = state.window;
    const double ix0 = std::max(fx0, w.min.x), ix1 = std::min(fx1, w.max.x);
    const double iy0 = std::max(fy0, w.min.y), iy1 = std::min(fy1, w.max.y);
    const double ww = w.max.x - w.min.x, wh = w.max.y - w.min.y;
    const double vw = state.viewport_size[0], vh = state.viewport_size[1];
    // Phrased as a negated conjunction so that a NaN, which fails each comparison, is refused
    // along with empty overlaps and zero sizes.
    if (!(ww > 0 && wh > 0 && ix1 - ix0 > 0 && iy1 - iy0 > 0 && vw > 0 && vh > 0)) return false;
    if (!(fb.min.x < fb.max.x && fb.min.y < fb.max.y)) return false;
    // Maps a window coordinate to a position along n field pixels. With n = 100 over bounds 0 to
    // 1000000, v = 2.5 becomes 250000 and lands at 25. The clamp absorbs rounding just outside the
    // field.
    auto to_field = [](long double v, long double lo, long double hi, std::uint32_t n) {
        const long double g = n * (v * 100000.0L - lo) / (hi - lo);
        return std::clamp<long double>(g, 0, n);
    };
    // Where the window reaches past a field edge the exact end is used, so rounding cannot shave a
    // sliver off the first or last field pixel.
    const long double gx0 = w.min.x <= fx0 ? 0 : to_field(ix0, fb.min.x, fb.max.x, fw);
    const long double gx1 = w.max.x >= fx1 ? fw : to_field(ix1, fb.min.x, fb.max.x, fw);
    const long double gy0 = w.min.y <= fy0 ? 0 : to_field(iy0, fb.min.y, fb.max.y, fh);
    const long double gy1 = w.max.y >= fy1 ? fh : to_field(iy1, fb.min.y, fb.max.y, fh);
    if (!(gx0 < gx1 && gy0 < gy1)) return false;
    // Fits the view into 1024 by 768 without ever enlarging it: a view of 2048 by 768 has scale
    // 0.5 and becomes 1024 by 384.
    const double scale = std::min({1.0, 1024 / vw, 768 / vh});
    const long long w0 = std::llround(vw * scale), h0 = std::llround(vh * scale);
    // Takes the smaller of the field pixels touched and the view pixels covered, at least 1, since
    // more would add no detail. From 2.3 to 7.1 touches 8 - 2 = 6 field pixels; half of a 400
    // pixel view is 200; the result is 6.
    auto out_size = [](long double g0, long double g1, long long v0, double part, double whole) {
        const long double field_pixels = std::max<long double>(1, std::ceil(g1) - std::floor(g0));
        const long double view_pixels = std::max<long double>(1, std::llround(std::max<long long>(1, v0) * part / whole));
        return static_cast<std::uint64_t>(std::min(field_pixels, view_pixels));
    };
    std::uint64_t out_w = out_size(gx0, gx1, w0, ix1 - ix0, ww);
    std::uint64_t out_h = out_size(gy0, gy1, h0, iy1 - iy0, wh);
    // The packet limit of 4194304 less the 48-byte header and what is already spoken for.
    const std::uint64_t room = 4194256 - total;
    if (room <= 3) return false;
    const std::uint64_t maxpix = room / 4;
    if (out_w * out_h > maxpix) {
        // Scaling both sides by the square root of the ratio keeps the proportions: 1000 by 500
        // with room for 125000 pixels gives 0.5, hence 500 by 250.
        const double f = std::sqrt(static_cast<double>(maxpix) / static_cast<double>(out_w * out_h));
        std::uint64_t k = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(out_w * f)));
        std::uint64_t l = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(out_h * f)));
        // Needed when a side was lifted to 1. An image of 1000 by 1 with room for 100 pixels
        // scales to 316 by 1, and the loop then lowers the longer side to 100.
        while (k * l > maxpix) {
            if (k >= l && k >= 2)
                --k;
            else if (l >= 2)
                --l;
            else
                return false;
        }
        out_w = k;
        out_h = l;
    }
    // Field pixels per output pixel along each axis, usually not whole, which is why overlaps are
    // weighted by length below.
    const long double sx = (gx1 - gx0) / out_w, sy = (gy1 - gy0) / out_h;
    // Four running sums per output pixel: colour already multiplied by opacity, then opacity.
    std::vector<double> acc(out_w * out_h * 4, 0.0);
    const ViewportScene& scene = *state.scene;
    // The range of field pixels that the clipped area touches, ends exclusive. The lower ends are
    // held to the last row and column so they remain valid indices.
    const std::uint64_t rows_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(gy1)), fh);
    const std::uint64_t cols_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(gx1)), fw);
    const std::uint64_t row_first = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(gy0)), fh - 1);
    const std::uint64_t col_first = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(gx0)), fw - 1);
    // The visible planes with their colour and opacity; a plane that paints nothing is left out.
    struct Plane {
        const float* values;
        double rgb[3];
        double alpha;
        // The logarithm of 1 - alpha, the share of light one layer of paint lets through.
        double log_clear;
        // The opacity of the small whole coverages (a field counts the shapes over each pixel),
        // worked out once.
        std::array<double, 64> opacity_of_count;
        // Opacity of v stacked layers, 1 - (1 - alpha)^v: alpha 0.5 and v = 2 give 0.75. The
        // caller must pass v > 0, as paint does, because v becomes a table index. Opaque planes
        // return first, since their log_clear is a placeholder 0; expm1 keeps precision when alpha
        // is tiny.
        double opacity(double v) const {
            if (alpha >= 1) return 1.0;
            if (v < 64 && v == std::floor(v)) return opacity_of_count[static_cast<std::size_t>(v)];
            return -std::expm1(v * log_clear);
        }
    };
    std::vector<Plane> planes;
    // Values are stored plane after plane and row by row, so this product is the distance from one
    // plane's start to the next.
    const std::uint64_t plane_size = std::uint64_t{fw} * fh;
    // Field plane k paints through planes[plane_entry[k]], or not at all (-1).
    std::vector<int> plane_entry(field->planes.size(), -1);
    std::uint32_t shown_planes = 0;
    for (std::size_t plane = 0; plane < field->planes.size(); ++plane) {
        const std::uint64_t layer = field->planes[plane];
        // A plane whose layer index lies outside the scene is skipped like a hidden one.
        if (layer >= scene.layers.size() || layer_hidden(state.layer_mask, layer)) continue;
        const auto& rgba = scene.layers[layer].color;
        const double alpha = rgba[3] / 255.0;
        if (alpha <= 0) continue;
        Plane p{field->values() + plane * plane_size,
                {rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0},
                alpha,
                alpha < 1 ? std::log1p(-alpha) : 0.0,
                {}};
        // For an opaque plane this fills the table with zeros, which opacity never reads.
        for (std::size_t k = 0; k < p.opacity_of_count.size(); ++k)
            p.opacity_of_count[k] = -std::expm1(static_cast<double>(k) * p.log_clear);
        plane_entry[plane] = static_cast<int>(planes.size());
        // Shifting a 32-bit value by 32 or more is undefined, hence the bound. The mask is
        // consulted only when a coverage exists.
        if (plane < 32) shown_planes |= std::uint32_t{1} << plane;
        planes.push_back(p);
    }
    // The coverage gives a bit mask of planes for each field pixel, which lets the loop below skip
    // pixels and planes. Without it each shown plane's value is read.
    const std::shared_ptr<const ViewportDirectCoverage> coverage =
        state.index ? viewport_direct_coverage(*state.index, *field) : nullptr;
    // Which output pixels each field column (row) reaches, with the overlap lengths: the same
    // for every row (column), so worked out once.
    struct Overlap {
        std::uint64_t pixel;
        double length;
    };
    // The overlaps of field pixel k lie between starts[k - first] and the following entry. With g0
    // = 0, step 1.5 and two output pixels, field pixel 0 gives 1 to pixel 0, field pixel 1 gives
    // 0.5 to each, and field pixel 2 gives 1 to pixel 1.
    auto spans = [](std::uint64_t first, std::uint64_t end, long double g0, long double g1, long double step,
                    std::uint64_t count, std::vector<std::uint64_t>& starts, std::vector<Overlap>& overlaps) {
        starts.push_back(0);
        for (std::uint64_t k = first; k < end; ++k) {
            const long double lo = std::max<long double>(k, g0), hi = std::min<long double>(k + 1, g1);
            // Rounding in the division can reach `count` at the far edge, so the index is held to
            // the last output pixel.
            const std::uint64_t m0 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor((lo - g0) / step)), count - 1);
            // Taking the ceiling less one keeps a right edge that falls exactly on a pixel border
            // out of the next pixel.
            const std::uint64_t m1 = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(std::max<long double>(0, std::ceil((hi - g0) / step) - 1)), count - 1);
            for (std::uint64_t m = m0; m <= m1; ++m) {
                const long double p0 = g0 + m * step, p1 = p0 + step;
                const double length = static_cast<double>(std::max<long double>(0, std::min(p1, hi) - std::max(p0, lo)));
                if (length > 0) overlaps.push_back({m, length});
            }
            // Pushed even when nothing overlapped, so that the entry after k is there to be read.
            starts.push_back(overlaps.size());
        }
    };
    std::vector<std::uint64_t> col_spans, row_spans;
    std::vector<Overlap> col_overlaps, row_overlaps;
    spans(col_first, cols_end, gx0, gx1, sx, out_w, col_spans, col_overlaps);
    spans(row_first, rows_end, gy0, gy1, sy, out_h, row_spans, row_overlaps);
    // Output rows [band_first, band_end) only. Every output pixel takes its field pixels in
    // the same order (rows, then columns) whichever band draws it, so bands give the same sums.
    auto draw_band = [&](std::uint64_t band_first, std::uint64_t band_end) {
        for (std::uint64_t r = row_first; r < rows_end; ++r) {
            // Overlaps are in rising pixel order, so trimming both ends leaves exactly those
            // inside the band. This also keeps threads apart: each adds to its own output rows of
            // `acc`, without a lock.
            std::uint64_t i0 = row_spans[r - row_first], i1 = row_spans[r - row_first + 1];
            while (i0 < i1 && row_overlaps[i0].pixel < band_first) ++i0;
            while (i1 > i0 && row_overlaps[i1 - 1].pixel >= band_end) --i1;
            if (i0 == i1) continue;
            for (std::uint64_t c = col_first; c < cols_end; ++c) {
                double colour[3] = {0, 0, 0};
                double a = 0;
                // Later planes lie over earlier ones; a coverage of v stacks v layers of paint.
                auto paint = [&](const Plane& plane) {
                    const double v = plane.values[r * fw + c];
                    // Zero, negative and NaN values paint nothing.
                    if (!(v > 0)) return;
                    const double t = plane.opacity(v);
                    // Puts the new plane over what is there. Colour stays multiplied by opacity,
                    // so the area sums are not tinted by clear pixels; opacity 0.5 over 0.5 gives
                    // 0.75.
                    for (int k = 0; k < 3; ++k) colour[k] = plane.rgb[k] * t + colour[k] * (1 - t);
                    a = t + (1 - t) * a;
                };
                if (coverage) {
                    std::uint32_t bits = coverage->planes_at[r * fw + c] & shown_planes;
                    if (bits == 0) continue;
                    // Takes the lowest set bit first and then clears it, which keeps the plane
                    // order that painting depends on. A bit is in shown_planes only if its
                    // plane_entry was set, so the index cannot be -1.
                    while (bits != 0) {
                        paint(planes[static_cast<std::size_t>(plane_entry[static_cast<std::size_t>(__builtin_ctz(bits))])]);
                        bits &= bits - 1;
                    }
                } else {
                    for (const Plane& plane : planes) paint(plane);
                }
                if (a == 0 && colour[0] == 0 && colour[1] == 0 && colour[2] == 0) continue;
                for (std::uint64_t i = i0; i < i1; ++i) {
                    const Overlap& ro = row_overlaps[i];
                    for (std::uint64_t j = col_spans[c - col_first]; j < col_spans[c - col_first + 1]; ++j) {
                        const Overlap& co = col_overlaps[j];
                        // The shared area of the field pixel and the output pixel, measured in
                        // field pixels.
                        const double weight = co.length * ro.length;
                        double* p = &acc[(ro.pixel * out_w + co.pixel) * 4];
                        p[0] += colour[0] * weight;
                        p[1] += colour[1] * weight;
                        p[2] += colour[2] * weight;
                        p[3] += a * weight;
                    }
                }
            }
        }
    };
    // A large image is drawn in bands of output rows on a few threads of its own; without
    // threads (or when one cannot start) the calling thread draws it all.
    const std::uint64_t field_pixels = (rows_end - row_first) * (cols_end - col_first);
    // Below 262144 field pixels, or with fewer than 8 output rows, the work stays on the calling
    // thread.
    const unsigned bands = field_pixels < 262144 || out_h < 8 ? 1u : default_pool_threads(4);
    std::vector<std::thread> helpers;
    // Output rows from `rest` on are drawn here too when a helper cannot start.
    std::uint64_t rest = out_h;
    for (unsigned k = 1; k < bands; ++k) {
        // A band ends where the next begins, so rows are neither skipped nor drawn twice: 10 rows
        // in 4 bands split at 2, 5 and 7. Band 0 belongs to the calling thread.
        const std::uint64_t first = out_h * k / bands, end = out_h * (k + 1) / bands;
        try {
            helpers.emplace_back(draw_band, first, end);
        } catch (const std::system_error&) {
            rest = first;
            break;
        }
    }
    draw_band(0, out_h / bands);
    if (rest < out_h) draw_band(rest, out_h);
    // The helpers use this function's locals by reference and write to `acc`, so they must finish
    // before the sums are read. Destroying a thread that is still joinable would end the program.
    for (std::thread& t : helpers) t.join();
    SectionWriter writer(out, 48 + 4 * out_w * out_h);
    // The box sent is the clipped overlap, not the whole window, because the pixels cover just
    // that part.
    writer.f64(ix0);
    writer.f64(iy0);
    writer.f64(ix1);
    writer.f64(iy1);
    writer.u32(static_cast<std::uint32_t>(out_w));
    writer.u32(static_cast<std::uint32_t>(out_h));
    writer.u32(1);
    writer.u32(static_cast<std::uint32_t>(out_w * 4));
    // Area of one output pixel in field pixels. Dividing a sum by it gives the mean, in which
    // unpainted field pixels count as clear.
    const double norm = static_cast<double>(sx * sy);
    std::vector<std::uint8_t> pixels(out_w * out_h * 4);
    // lround clamped to 0..255 (halves away from zero), without the library call per byte: the
    // fraction x - floor(x) is exact below 2^52.
    auto to_byte = [](double x) -> std::uint8_t {
        if (!(x > 0)) return 0;
        if (x >= 255) return 255;
        const double f = std::floor(x);
        return static_cast<std::uint8_t>(static_cast<int>(f) + (x - f >= 0.5 ? 1 : 0));
    };
    for (std::size_t i = 0; i < acc.size(); ++i) pixels[i] = to_byte(acc[i] / norm * 255);
    writer.bytes(pixels);
    return out.size() == 48 + 4 * out_w * out_h;
}

}  // namespace

// Layout: a 32-byte header, 8 bytes per used slot, 24 per instance and 40 per proxy. Two slots
// with 3 and 1 instances and one proxy take 32 + 16 + 96 + 40 = 184 bytes. It rebuilds `out` from
// scratch, so it can be called again after a proxy is added.
bool write_query_payload(const ViewportQueryState& state, const std::array<double, 2>& origin,
                         std::vector<std::uint8_t>& out, ErrorHandler& status) {
    out.clear();
    std::uint64_t slots = 0, instances = 0;
    for (const auto& list : state.slot_instances)
        if (!list.empty()) {
            ++slots;
            instances += list.size();
        }
    if (slots > u32_max || state.proxies.size() > u32_max) {
        status.error("Viewport query result exceeds the packet limit.");
        return false;
    }
    SectionWriter w(out, 32 + 8 * slots + 24 * instances + 40 * state.proxies.size());
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(slots));
    w.u32(static_cast<std::uint32_t>(state.proxies.size()));
    // Saturates instead of failing; viewport_query sets a flag when the true total was larger.
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(state.occurrences_total, u32_max)));
    w.f64(origin[0]);
    w.f64(origin[1]);
    for (std::size_t s = 0; s < state.slot_instances.size(); ++s) {
        if (state.slot_instances[s].empty()) continue;
        w.u32(static_cast<std::uint32_t>(s));
        w.u32(static_cast<std::uint32_t>(state.slot_instances[s].size()));
    }
    // The slot table stores counts but no offsets, so transforms must follow in table order for a
    // reader to find a slot's first one by adding up the counts before it.
    for (std::size_t s = 0; s < state.slot_instances.size(); ++s) {
        const std::array<double, 2> c = s < state.slot_centres.size() ? state.slot_centres[s] : std::array<double, 2>{0, 0};
        for (const ViewportTransform& m : state.slot_instances[s]) {
            // The viewer holds resident geometry around the centre of its cell's bounds.
            const ViewportTransform shifted{m[0], m[1], m[2], m[3], m[0] * c[0] + m[1] * c[1] + m[4],
                                            m[2] * c[0] + m[3] * c[1] + m[5]};
            w.transform(shifted, origin);
        }
    }
    for (const ViewportProxy& p : state.proxies) {
        w.u32(p.cell);
        w.u32(p.kind);
        w.f32(static_cast<float>(p.box.min.x - origin[0]));
        w.f32(static_cast<float>(p.box.min.y - origin[1]));
        // A proxy is sent as its lower corner and its size, not as two corners.
        w.f32(static_cast<float>(p.box.max.x - p.box.min.x));
        w.f32(static_cast<float>(p.box.max.y - p.box.min.y));
        for (int k = 0; k < 4; ++k) w.f32(static_cast<float>(p.color[k] / 255.0));
    }
    return true;
}

// Returns an empty vector when a check or a section writer fails, with the reason in status.
std::vector<std::uint8_t> viewport_query(const ViewportScene& scene, const ViewportQueryRequest& request,
                                         ErrorHandler& status) {
    // Binds the request's members by position, so adding or reordering members there means
    // changing this list too.
    const auto& [generation, max_instances, max_depth, x0, y0, x1, y1, viewport_width, viewport_height,
                 min_cell_pixels, hidden_layers, filters] = request;
    if (!scene.require_valid(status)) return {};
    ViewportVisibility visibility;
    if (!resolve_visibility(scene, filters, visibility, status)) return {};
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        status.error("Viewport query bounds must be finite.");
        return {};
    }
    // Zero is allowed here and leads to a scale of 0 further down.
    if (!std::isfinite(viewport_width) || !std::isfinite(viewport_height) || !std::isfinite(min_cell_pixels) ||
        viewport_width < 0 || viewport_height < 0 || min_cell_pixels < 0) {
        status.error("Viewport dimensions and minimum cell pixels must be finite and non-negative.");
        return {};
    }
    if (max_instances > u32_max) {
        status.error("Viewport query instance budget exceeds the packet limit.");
        return {};
    }
    if (scene.cells.size() > u32_max) {
        status.error("Viewport query cell count exceeds the packet limit.");
        return {};
    }

    ViewportQueryState state;
    // The state borrows the scene and the local visibility, so it must not outlive this call.
    state.scene = &scene;
    state.visibility = &visibility;
    // The request may name any two opposite corners; sorting them gives a window whose min is
    // never above its max.
    state.window = {{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
    state.max_instances = max_instances;
    state.max_depth = max_depth;
    const double ww = state.window.max.x - state.window.min.x, wh = state.window.max.y - state.window.min.y;
    // A window or view without extent gets scale 0 instead of a division by zero. A view 800
    // pixels wide over 200 units gives 4.
    state.pixels_per_unit_x = viewport_width > 0 && ww > 0 ? viewport_width / ww : 0.0;
    state.pixels_per_unit_y = viewport_height > 0 && wh > 0 ? viewport_height / wh : 0.0;
    state.min_cell_pixels = min_cell_pixels;
    state.layers_hidden = !hidden_layers.empty();
    state.index = viewport_query_index(scene);
    // The plan is offered to the walk only with a size threshold set and no hidden layers
    // requested. It points into the index that state.index refers to.
    if (min_cell_pixels > 0 && hidden_layers.empty()) state.atlas_plan = &state.index->atlas_plan;
    state.layer_mask = hidden_layer_mask(scene, hidden_layers);
    const std::size_t cell_count = scene.cells.size();
    state.subtree_layer_memo.assign(cell_count, -2);
    state.fill_ratio_memo.assign(cell_count, -1.0);
    std::size_t slot_count = 0;
    for (const ViewportCellRecord& cell : scene.cells)
        if (cell.geometry_slot >= 0) ++slot_count;
    state.slot_instances.assign(slot_count, {});
    state.slot_centres.assign(slot_count, {0.0, 0.0});
    // Centres are stored for slots below the count and cells with valid bounds. Other slots keep
    // (0, 0), which leaves their transforms unshifted in write_query_payload.
    for (const ViewportCellRecord& cell : scene.cells)
        if (cell.geometry_slot >= 0 && static_cast<std::uint64_t>(cell.geometry_slot) < slot_count && cell.bounds_valid)
            state.slot_centres[static_cast<std::size_t>(cell.geometry_slot)] = cell_bounds_center_um(cell);
    // Positions are sent relative to the window's lower corner, which keeps the floats small
    // however far out the window lies.
    state.origin = {state.window.min.x, state.window.min.y};
    state.viewport_size = {viewport_width, viewport_height};
    state.filtered = visibility.filtered;
    if (!visibility.filtered) state.direct_field = scene.direct_field;

    // Fills the lists that the section writers read, so it has to run before them.
    viewport_query_traverse(state, scene.top_cell, 0, identity_transform(), 0);

    ViewportOverlayState overlay;
    make_overlay_state(overlay, state);
    // Without labels, ports or connections the expansion is skipped; the overlay section is still
    // written, with whatever the lists hold.
    if (!scene.labels.empty() || !scene.ports.empty() || !scene.connections.empty())
        expand_overlays(overlay, scene.top_cell, 0, identity_transform(), 0);
    // The scene is tested again after the walk and once more after the sections, so no packet is
    // returned if it has become invalid in between.
    if (!scene.require_valid(status)) return {};

    std::vector<std::uint8_t> instances, inline_geometry, overlays, atlas, density, direct;
    if (!write_query_payload(state, state.origin, instances, status)) return {};
    if (!write_inline_section(state, inline_geometry, status)) return {};
    if (!write_overlay_section(state, overlay, overlays, status)) return {};
    if (!write_atlas_section(state, atlas, status)) return {};
    if (!write_density_section(state, density, status)) return {};
    if (state.direct_path_used &&
        !write_direct_field_image(state,
                                  instances.size() + inline_geometry.size() + overlays.size() + atlas.size() +
                                      density.size(),
                                  direct)) {
        // One box of the top cell's own colour stands for the field.
        state.direct_path_used = false;
        // From here the packet must look as if the direct path had not been taken: the section is
        // emptied and, with direct_path_used reset above, its flag stays off.
        direct.clear();
        const ViewportCellSummary top = cell_summary(state, scene.top_cell, 0, 0);
        if (state.direct_field) add_proxy(state, scene.top_cell, top.own_layer, 0, dbu_box_to_um(state.direct_field->bounds));
        // The instance section built earlier lacks the proxy just added, so it is written anew.
        if (!write_query_payload(state, state.origin, instances, status)) return {};
    }
    if (!scene.require_valid(status)) return {};

    // Set after the fallback, which can add a proxy and turn the direct path off.
    std::uint16_t flags = 0;
    if (!state.proxies.empty()) flags |= viewport_query_has_proxies;
    if (state.occurrences_total > u32_max) flags |= viewport_query_occurrences_saturated;
    if (overlay.truncated) flags |= viewport_query_overlays_truncated;
    if (state.direct_path_used) flags |= viewport_query_direct_field;
    if (state.stopped) flags |= viewport_query_stopped;
    if (state.visits_exhausted) flags |= viewport_query_visits_exhausted;
    return write_viewport_packet(viewport_packet_query, flags, generation,
                                 {{viewport_section_instances, instances},
                                  {viewport_section_inline_geometry, inline_geometry},
                                  {viewport_section_overlay_instances, overlays},
                                  {viewport_section_atlas_proxies, atlas},
                                  {viewport_section_density, density},
                                  {viewport_section_direct_field, direct}},
                                 status);
}

}  // namespace zolt
