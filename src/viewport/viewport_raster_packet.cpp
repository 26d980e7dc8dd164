/*
 * Composes the fill and stroke bit planes of a request into averaged pixels and wraps them in
 * bytes ready to send. write_raster_packet drives it: it first settles whether the request was
 * flagged or shows nothing, and only otherwise charges a subsample buffer, has compose paint it
 * and averages it down behind the header. The steps share the context, which carries the planes,
 * the memory account and the flags. When a buffer or packet cannot be had, the answer shrinks to a
 * header alone, and the result is an empty vector only when even that fails.
 */
#include "viewport/viewport_raster_packet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "viewport/viewport_packet.h"

namespace zolt {

namespace {

// Goes through memcpy because reading a double through an integer pointer would break the aliasing
// rules; 1.0 is passed on as 0x3FF0000000000000.
void put_f64(std::vector<std::uint8_t>& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le64(out, bits);
}

std::uint8_t clamp_byte(long v) { return static_cast<std::uint8_t>(std::clamp<long>(v, 0, 255)); }

double line_coverage(double t, double spacing, double width) {
    const double distance = std::fabs(t - std::floor(t) - 0.5) * spacing;
    const double v = std::clamp((distance - (width / 2 - 0.75)) / 1.5, 0.0, 1.0);
    return 1 - v * v * (3 - 2 * v);
}

bool plane_shown(const ViewportRasterContext& context, const ViewportRasterPlane& plane) {
    const std::uint32_t pattern = context.scene.layers[plane.layer].pattern;
    // Fill bits count only where compose would paint them. The same condition stands there as
    // use_fill, and the two must agree, or a visible plane could be answered as empty.
    const bool fill = context.mode == raster_mode_filled || (context.mode == raster_mode_hatched && pattern != 1);
    auto any = [](const std::vector<std::uint32_t>& words) {
        return std::any_of(words.begin(), words.end(), [](std::uint32_t w) { return w != 0; });
    };
    return any(plane.stroke) || (fill && any(plane.fill));
}

using Pixel = std::array<std::uint8_t, 4>;

// Source-over on premultiplied pixels: colour is scaled by a here, while p already is. Adding 127
// before the division rounds to nearest, and as the two terms round separately their sum is capped
// at 255. A channel of 200 at a = 128 over a clear pixel stores (25600 + 127) / 255 = 100.
void blend(Pixel& p, const std::array<std::uint8_t, 4>& colour, unsigned a) {
    for (int k = 0; k < 3; ++k)
        p[k] = static_cast<std::uint8_t>(std::min(255u, (colour[k] * a + 127) / 255 + (p[k] * (255 - a) + 127) / 255));
    p[3] = static_cast<std::uint8_t>(std::min(255u, a + (p[3] * (255 - a) + 127) / 255));
}

void compose(const ViewportRasterContext& context, std::vector<Pixel>& buffer) {
    // Slots are numbered in the order layers first drew, so indices are sorted by layer to fix the
    // painting order without moving the planes themselves.
    std::vector<std::size_t> order(context.planes.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return context.planes[a].layer < context.planes[b].layer; });
    const ViewportRasterView& view = context.view;
    for (const std::size_t slot : order) {
        const ViewportRasterPlane& plane = context.planes[slot];
        const ViewportLayerRecord& layer = context.scene.layers[plane.layer];
        const std::array<std::uint8_t, 4>& colour = layer.color;
        const std::uint32_t pattern = layer.pattern;
        // The power lifts low alphas: a layer alpha of 128 gives q = 0.813, hence 207 for a fill
        // and 135 for hatch lines, while 255 stays 255 for a fill.
        const double q = std::pow(colour[3] / 255.0, 0.3);
        const unsigned fill_alpha = clamp_byte(std::lround(255 * q));
        const double hatch_alpha = pattern == 0 ? 77.0 : static_cast<double>(clamp_byte(std::lround(q * 255 * 0.65)));
        const bool use_fill =
            context.mode == raster_mode_filled || (context.mode == raster_mode_hatched && pattern != 1);
        for (std::uint64_t row = 0; row < context.sub_rows; ++row) {
            const std::size_t base = static_cast<std::size_t>(row * context.words_per_row);
            for (std::uint64_t w = 0; w < context.words_per_row; ++w) {
                const std::uint32_t fill = use_fill ? plane.fill[base + w] : 0;
                const std::uint32_t stroke = plane.stroke[base + w];
                std::uint32_t bits = fill | stroke;
                // Takes the set bits from lowest to highest and clears each in turn, so blank
                // words cost nothing and __builtin_ctz is not called with zero, for which it is
                // undefined.
                while (bits != 0) {
                    const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits));
                    bits &= bits - 1;
                    const std::uint64_t column = 32 * w + bit;
                    // The last word of a row can hold bits past the tile's width. Bits come in
                    // rising order, so the first one beyond the end finishes the word.
                    if (column >= context.sub_columns) break;
                    Pixel& p = buffer[static_cast<std::size_t>(row * context.sub_columns + column)];
                    const std::uint32_t mask = std::uint32_t{1} << bit;
                    if ((fill & mask) != 0) {
                        if (context.mode == raster_mode_filled) {
                            blend(p, colour, fill_alpha);
                        } else {
                            const double coverage =
                                raster_hatch_coverage(pattern, layer.layer[0], layer.layer[1], view.effective_dpr,
                                                      view.pixel_x, view.pixel_y, column, row);
                            const long a = std::lround(hatch_alpha * coverage);
                            // Between hatch lines a is 0 and the pixel keeps what the lower layers
                            // left there.
                            if (a != 0) blend(p, colour, static_cast<unsigned>(std::clamp<long>(a, 0, 255)));
                        }
                    }
                    // Stroke comes last and replaces the pixel at full alpha, hiding this layer's
                    // own fill and the layers painted before it.
                    if ((stroke & mask) != 0) p = {colour[0], colour[1], colour[2], 255};
                }
            }
        }
    }
}

// The header alone with `raster_status`; false when even 80 bytes cannot be had.
bool header_only(ViewportRasterContext& context, std::vector<std::uint8_t>& payload, std::uint32_t raster_status,
                 ErrorHandler& status) {
    // Drops whatever was built so far, so this also serves as the retreat when a payload with
    // pixels could not be framed.
    payload.clear();
    if (!packet_buffer_reserve(context, payload, raster_header_size, raster_header_size)) {
        set_error_status(status, "Unable to allocate the viewport raster section header.");
        return false;
    }
    write_raster_header(payload, context.view, context.mode, raster_status, context.work);
    return true;
}

}  // namespace

double raster_hatch_coverage(std::uint32_t pattern, std::uint32_t layer, std::uint32_t datatype, double dpr,
                             std::uint32_t pixel_x, std::uint32_t pixel_y, std::uint64_t column, std::uint64_t row) {
    // Pattern 0 is solid, while 1 and anything from 16 up leave no hatch. Of the rest, even
    // numbers repeat every 16 * dpr and odd ones every 9.6 * dpr, so 2 and 3 are one hatch at two
    // densities.
    if (pattern == 0) return 1.0;
    if (pattern == 1 || pattern >= 16) return 0.0;
    const double spacing = pattern % 2 == 0 ? 16 * dpr : 16 * dpr * 0.6;
    const double width = std::max(16 * dpr / 10, 1.0);
    const std::uint64_t l = layer, d = datatype;
    // The integer halving gives both subsamples of a pixel the same position, so a hatch varies by
    // pixel and not by subsample. The last term shifts the pattern by part of its period, which
    // keeps many layers from hatching along the same lines: layer 1 with datatype 0 moves x by
    // 7/17 and y by 11/19 of the spacing.
    const double x = static_cast<double>(pixel_x) + static_cast<double>(column / 2) - 0.5 -
                     static_cast<double>((7 * l + 13 * d) % 17) * spacing / 17;
    const double y = static_cast<double>(pixel_y) + static_cast<double>(row / 2) - 0.5 -
                     static_cast<double>((11 * l + 3 * d) % 19) * spacing / 19;
    switch (pattern) {
        case 2:
        case 3:
            return line_coverage((x + y) / spacing, spacing, width);
        case 4:
        case 5:
            return line_coverage((x - y) / spacing, spacing, width);
        case 6:
        case 7:
            return line_coverage(x / spacing, spacing, width);
        case 8:
        case 9:
            return line_coverage(y / spacing, spacing, width);
        case 10:
        case 11:
            // Crossings take the larger coverage, not the sum, so the result stays within 1.
            return std::max(line_coverage((x - y) / spacing, spacing, width),
                            line_coverage((x + y) / spacing, spacing, width));
        case 12:
        case 13:
            return std::max(line_coverage(y / spacing, spacing, width), line_coverage(x / spacing, spacing, width));
        default: {
            const double a = x / spacing, b = y / spacing;
            const double da = a - std::floor(a) - 0.5, db = b - std::floor(b) - 0.5;
            // One round dot in the middle of each grid cell. Full coverage reaches width - 0.75
            // from the centre, so width acts as a radius here, not as the thickness it is for
            // lines.
            const double distance = std::sqrt(da * da + db * db) * spacing;
            const double v = std::clamp((distance - (width - 0.75)) / 1.5, 0.0, 1.0);
            return 1 - v * v * (3 - 2 * v);
        }
    }
}

void write_raster_header(std::vector<std::uint8_t>& payload, const ViewportRasterView& view, std::uint32_t mode,
                         std::uint32_t raster_status, std::uint64_t work) {
    // Four doubles fill bytes 0 to 31, ten 32-bit fields 32 to 71 and work 72 to 79, which adds up
    // to raster_header_size. The status sits at 68, where write_raster_packet may patch it, so a
    // field added before it must move that offset too.
    put_f64(payload, view.padded_min_x);
    put_f64(payload, view.padded_min_y);
    put_f64(payload, view.padded_max_x);
    put_f64(payload, view.padded_max_y);
    put_le32(payload, view.padded_width);
    put_le32(payload, view.padded_height);
    put_le32(payload, 4 * view.padded_width);
    put_le32(payload, 1);
    put_le32(payload, 1);
    put_le32(payload, 1);
    put_le32(payload, view.content_width);
    put_le32(payload, view.content_height);
    put_le32(payload, mode);
    put_le32(payload, raster_status);
    put_le64(payload, work);
}

bool frame_raster_packet(ViewportRasterContext& context, const std::vector<std::uint8_t>& payload,
                         std::uint64_t generation, std::vector<std::uint8_t>& packet) {
    packet.clear();
    // The total counts the frame itself: a payload of 80 bytes gives 136.
    const std::uint64_t total = raster_frame_size + payload.size();
    if (!packet_buffer_reserve(context, packet, total, raster_frame_size + raster_header_size)) return false;
    // The fields up to the total take 32 bytes and the section entry 24, together
    // raster_frame_size. The entry's offset therefore points just past the entry, at the payload.
    packet.insert(packet.end(), {'Q', 'L', 'L', 'V'});
    put_le32(packet, 1);
    put_le16(packet, viewport_packet_raster);
    put_le16(packet, 0);
    put_le32(packet, 1);
    put_le64(packet, generation);
    put_le64(packet, total);
    put_le32(packet, viewport_section_raster);
    put_le32(packet, 0);
    put_le64(packet, raster_frame_size);
    put_le64(packet, payload.size());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return true;
}

std::vector<std::uint8_t> write_raster_packet(ViewportRasterContext& context, std::uint64_t generation,
                                              ErrorHandler& status) {
    std::vector<std::uint8_t> payload;
    const ViewportRasterView& view = context.view;
    bool done = false;
    // Flags come before any look at the planes, which may be only partly drawn by then; the flags
    // themselves become the status.
    if (context.flags != 0) {
        if (!header_only(context, payload, context.flags, status)) return {};
        done = true;
    }
    // none_of also holds for no planes at all, so a request that met no shapes ends here without
    // needing a buffer.
    if (!done && std::none_of(context.planes.begin(), context.planes.end(),
                              [&](const ViewportRasterPlane& p) { return plane_shown(context, p); })) {
        if (!header_only(context, payload, raster_status_empty, status)) return {};
        done = true;
    }
    if (!done) {
        const std::uint64_t samples = context.sub_columns * context.sub_rows;
        const std::uint64_t buffer_bytes = 4 * samples;
        std::vector<Pixel> buffer;
        // A successful charge needs exactly one release, whether assign throws, the payload cannot
        // be reserved or the pixels are finished.
        bool have_buffer = context.charge(buffer_bytes);
        if (have_buffer) {
            try {
                buffer.assign(static_cast<std::size_t>(samples), Pixel{0, 0, 0, 0});
            } catch (const std::bad_alloc&) {
                context.release(buffer_bytes);
                context.fail(raster_flag_storage);
                have_buffer = false;
            }
        }
        const std::uint64_t w = view.padded_width, h = view.padded_height;
        if (have_buffer &&
            !packet_buffer_reserve(context, payload, raster_header_size + 4 * w * h, raster_header_size)) {
            // Swapping with an empty vector gives the storage back at once, which clear would not,
            // so the memory is free before the header is tried.
            std::vector<Pixel>().swap(buffer);
            context.release(buffer_bytes);
            have_buffer = false;
        }
        if (!have_buffer) {
            if (!header_only(context, payload, context.flags, status)) return {};
        } else {
            compose(context, buffer);
            write_raster_header(payload, view, context.mode, raster_status_image, context.work);
            bool any_alpha = false;
            payload.resize(static_cast<std::size_t>(raster_header_size + 4 * w * h));
            // Taken after the resize, which may move the data.
            std::uint8_t* out = payload.data() + raster_header_size;
            for (std::uint64_t y = 0; y < h; ++y) {
                // Each output row reads two buffer rows and each pixel two columns, so sub_columns
                // and sub_rows must be at least twice the padded size.
                const Pixel* low = &buffer[static_cast<std::size_t>(2 * y * context.sub_columns)];
                const Pixel* high = low + context.sub_columns;
                for (std::uint64_t x = 0; x < w; ++x, out += 4) {
                    for (int k = 0; k < 4; ++k) {
                        // Premultiplied values can be averaged directly, clear subsamples
                        // included. The 2 added below rounds to nearest: one opaque subsample of
                        // four gives alpha (255 + 2) / 4 = 64.
                        const unsigned sum = low[2 * x][k] + low[2 * x + 1][k] + high[2 * x][k] + high[2 * x + 1][k];
                        out[k] = static_cast<std::uint8_t>((sum + 2) / 4);
                    }
                    any_alpha = any_alpha || out[3] != 0;
                }
            }
            // Set bits can still leave nothing, for instance when they fall between hatch lines.
            // The header already says image by now, so its status is overwritten, low byte first,
            // and the pixels are cut off.
            if (!any_alpha) {
                payload.resize(raster_header_size);
                const std::uint32_t empty = raster_status_empty;
                for (int k = 0; k < 4; ++k) payload[68 + k] = static_cast<std::uint8_t>(empty >> (8 * k));
            }
            std::vector<Pixel>().swap(buffer);
            context.release(buffer_bytes);
        }
    }
    std::vector<std::uint8_t> packet;
    if (frame_raster_packet(context, payload, generation, packet)) return packet;
    // The pixels are given up and the much smaller packet is tried once before failing.
    if (!header_only(context, payload, context.flags, status)) return {};
    if (frame_raster_packet(context, payload, generation, packet)) return packet;
    set_error_status(status, "Unable to allocate the viewport raster packet.");
    return {};
}

}  // namespace zolt
