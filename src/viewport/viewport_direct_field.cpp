#include "viewport/viewport_direct_field.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "viewport/viewport_cache_files.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_geometry.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "field values are stored as little-endian floats");

namespace zolt {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t header_size = 112;

std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }
std::uint64_t mul_saturated(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? saturated : r;
}

// The size of the searched side's partner: max(1, round(s x minor / major)).
std::uint64_t partner_side(std::uint64_t s, long double minor, long double major) {
    const long double v = std::round(static_cast<long double>(s) * minor / major);
    return v < 1 ? 1 : static_cast<std::uint64_t>(v);
}

// Pixel span [first, end) of [a, b] on an axis [lo, hi] of n pixels; a and b lie inside.
std::array<std::uint64_t, 2> pixel_columns(std::int64_t a, std::int64_t b, std::int64_t lo, std::int64_t hi,
                                           std::uint32_t n) {
    const std::uint64_t da = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(lo);
    const std::uint64_t db = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(lo);
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    std::array<std::uint64_t, 2> r = long_division_bits(da, db, 0, span, n);
    if (a < b && r[1] <= r[0]) r[1] = r[0] + 1;
    return r;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool read_all(int fd, std::uint64_t offset, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

using Span = std::array<std::uint32_t, 5>;

// The pixel span of one record as (plane, first row, end row, first column, end column); false
// when it adds nothing to the field.
bool record_span(std::uint64_t layer, const ViewportIntBox& bounds, const ViewportDirectField& field,
                 const std::vector<std::int64_t>& plane_of_layer, Span& span) {
    const ViewportIntBox& box = field.bounds;
    if (layer >= plane_of_layer.size() || plane_of_layer[layer] < 0) return false;
    // Records lie inside the field box by construction; clamp anyway so a damaged record
    // cannot index outside its plane.
    const std::int64_t x0 = std::clamp(bounds.min.x, box.min.x, box.max.x),
                       x1 = std::clamp(bounds.max.x, box.min.x, box.max.x);
    const std::int64_t y0 = std::clamp(bounds.min.y, box.min.y, box.max.y),
                       y1 = std::clamp(bounds.max.y, box.min.y, box.max.y);
    const auto [c0, c1] = pixel_columns(x0, x1, box.min.x, box.max.x, field.width);
    const auto [r0, r1] = pixel_columns(y0, y1, box.min.y, box.max.y, field.height);
    if (c0 >= c1 || r0 >= r1) return false;
    span = {static_cast<std::uint32_t>(plane_of_layer[layer]), static_cast<std::uint32_t>(r0),
            static_cast<std::uint32_t>(r1), static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1)};
    return true;
}

std::vector<std::int64_t> planes_of_layers(const ViewportDirectField& field, std::uint64_t layer_count) {
    std::vector<std::int64_t> plane_of_layer(layer_count, -1);
    for (std::uint64_t p = 0; p < field.planes.size(); ++p) plane_of_layer[field.planes[p]] = static_cast<std::int64_t>(p);
    return plane_of_layer;
}

// The pixel spans of every counted record, in record order; false when the scene turned out
// damaged.
bool record_spans(const ViewportScene& scene, const ViewportCellRecord& top, const ViewportDirectField& field,
                  const std::vector<std::int64_t>& plane_of_layer, std::vector<Span>& spans) {
    for (std::uint64_t i = 0; i < top.geometry_range.count; ++i) {
        if (interrupt_requested()) return false;
        const ViewportGeometryRecord g = scene.geometry_record(top.geometry_range.first + i);
        if (!scene.is_valid()) return false;
        Span span;
        if (record_span(g.layer, g.bounds, field, plane_of_layer, span)) spans.push_back(span);
    }
    return true;
}

// One plane's counts: the corners of every span marked in a difference table, then summed. The
// table lives in the plane's own float values (as integers of the same width) and each row is
// turned into its floats once summed, so a plane needs no second buffer but one row. Sums are
// exact: no partial sum exceeds the record count in magnitude.
// `column` holds w counts; the wide form allocates its table here, so only the narrow one may run
// on a pool.
template <class Count>
void fill_plane(const std::vector<Span>& spans, std::uint32_t plane, std::uint64_t w,
                std::uint64_t h, float* out, Count* column) {
    static_assert(sizeof(Count) == sizeof(float) || sizeof(Count) == 8, "counts are held as floats or in a table");
    std::vector<Count> table;
    auto at = [&](std::uint64_t r, std::uint64_t c) -> Count {
        if constexpr (sizeof(Count) == sizeof(float)) {
            Count v;
            std::memcpy(&v, out + r * w + c, sizeof v);
            return v;
        } else {
            return table[r * w + c];
        }
    };
    auto add = [&](std::uint64_t r, std::uint64_t c, Count d) {
        if constexpr (sizeof(Count) == sizeof(float)) {
            const Count v = at(r, c) + d;
            std::memcpy(out + r * w + c, &v, sizeof v);
        } else {
            table[r * w + c] += d;
        }
    };
    // The plane arrives zeroed, and zero bits are the integer 0.
    if constexpr (sizeof(Count) != sizeof(float)) table.assign(w * h, 0);
    for (const auto& s : spans) {
        if (s[0] != plane) continue;
        const std::uint64_t r0 = s[1], r1 = s[2], c0 = s[3], c1 = s[4];
        add(r0, c0, 1);
        if (c1 < w) add(r0, c1, -1);
        if (r1 < h) add(r1, c0, -1);
        if (c1 < w && r1 < h) add(r1, c1, 1);
    }
    // column[c] holds the finished count of the row above; `run` sums the current row's marks.
    std::fill(column, column + w, Count{0});
    for (std::uint64_t r = 0; r < h; ++r) {
        Count run = 0;
        for (std::uint64_t c = 0; c < w; ++c) {
            run += at(r, c);
            column[c] += run;
            out[r * w + c] = static_cast<float>(column[c]);
        }
    }
}

}  // namespace

namespace {

// The plan from a top cell's mesh weight and size, its geometry box and the layers it uses.
bool plan_field(std::uint64_t weight, std::uint64_t bytes, const ViewportIntBox& b, bool box_valid,
                const std::vector<std::uint32_t>& list, ViewportIntBox& box, std::vector<std::uint32_t>& planes,
                std::uint32_t& width, std::uint32_t& height) {
    if (!box_valid || !(weight > 1000000 || bytes > 33554432) || !(b.min.x < b.max.x) || !(b.min.y < b.max.y) ||
        list.empty())
        return false;

    const long double extent_x = static_cast<long double>(b.max.x) - static_cast<long double>(b.min.x);
    const long double extent_y = static_cast<long double>(b.max.y) - static_cast<long double>(b.min.y);
    const long double t = std::ceil(std::sqrt(static_cast<long double>(weight)));
    const std::uint64_t upper = t <= 1024 ? 1024 : t >= 2560 ? 2560 : static_cast<std::uint64_t>(t);
    const bool search_width = extent_y <= extent_x;
    const long double minor = search_width ? extent_y : extent_x, major = search_width ? extent_x : extent_y;
    const std::uint64_t n = list.size();
    auto feasible = [&](std::uint64_t s) {
        return static_cast<unsigned __int128>(n) * s * partner_side(s, minor, major) <= viewport_direct_field_value_limit;
    };
    std::uint64_t a = 1, e = upper + 1, s = 1;
    for (;;) {
        const std::uint64_t m = a + (e - a) / 2;
        if (feasible(m)) {
            if (m >= e - 1) {
                s = m;
                break;
            }
            a = m;
        } else {
            if (a >= m - 1) {
                s = a;
                break;
            }
            e = m;
        }
    }
    const std::uint64_t other = partner_side(s, minor, major);
    box = b;
    width = static_cast<std::uint32_t>(search_width ? s : other);
    height = static_cast<std::uint32_t>(search_width ? other : s);
    planes.insert(planes.end(), list.begin(), list.end());
    return static_cast<unsigned __int128>(n) * width * height <= viewport_direct_field_value_limit;
}

// The values of a planned field from its records' spans, plane by plane.
void fill_field(ViewportDirectField& field, const std::vector<Span>& spans, std::uint64_t record_count) {
    const std::uint64_t w = field.width, h = field.height;
    field.cells.resize(field.value_count());
    // Planes are independent, so they are filled side by side; each is the same however they are
    // spread over the threads.
    const std::size_t planes = field.planes.size();
    if (record_count < (std::uint64_t{1} << 31)) {
        std::vector<std::int32_t> columns(planes * w);
        auto fill = [&](std::size_t p) {
            fill_plane<std::int32_t>(spans, static_cast<std::uint32_t>(p), w, h, field.cells.data() + p * w * h,
                                     columns.data() + p * w);
        };
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(planes, default_pool_threads(8)));
        if (threads <= 1) {
            for (std::size_t p = 0; p < planes; ++p) fill(p);
        } else {
            TaskPool pool(threads);
            pool.run(planes, fill);
        }
    } else {
        std::vector<std::int64_t> column(w);
        for (std::size_t p = 0; p < planes; ++p)
            fill_plane<std::int64_t>(spans, static_cast<std::uint32_t>(p), w, h, field.cells.data() + p * w * h,
                                     column.data());
    }
}

}  // namespace

bool ViewportScene::plan_direct_field(ViewportIntBox& box, std::vector<std::uint32_t>& planes, std::uint32_t& width,
                                      std::uint32_t& height) const {
    if (top_cell >= cells.size()) return false;
    const ViewportCellRecord& top = cells[top_cell];
    if (top.geometry_range.count == 0 || top.placement_range.count != 0) return false;
    std::uint64_t weight = 0, bytes = 0;
    ViewportIntBox b{};
    bool box_valid = false;
    std::vector<std::uint32_t> list;
    if (cell_triangle_count.empty()) {
        std::vector<bool> used(layers.size(), false);
        for (std::uint64_t i = 0; i < top.geometry_range.count; ++i) {
            const ViewportGeometryRecord g = geometry_record(top.geometry_range.first + i);
            if (!is_valid()) return false;
            const std::uint64_t w = add_saturated(mul_saturated(3, g.triangle_range.count),
                                                  mul_saturated(2, g.edge_range.count));
            weight = add_saturated(weight, w);
            bytes = add_saturated(bytes, add_saturated(mul_saturated(20, w), 40));
            if (i == 0) {
                b = g.bounds;
            } else {
                b = box_union(b, g.bounds);
            }
            if (g.layer >= layers.size() || g.layer > std::numeric_limits<std::uint32_t>::max()) return false;
            used[g.layer] = true;
        }
        box_valid = true;
        for (std::uint64_t l = 0; l < used.size(); ++l)
            if (used[l]) list.push_back(static_cast<std::uint32_t>(l));
    } else {
        if (top_cell >= cell_triangle_count.size() || top_cell >= cell_edge_count.size() ||
            top_cell >= cell_geometry_box.size() || top_cell >= cell_geometry_box_valid.size() ||
            top_cell >= cell_layer_lists.size())
            return false;
        weight = add_saturated(mul_saturated(3, cell_triangle_count[top_cell]),
                               mul_saturated(2, cell_edge_count[top_cell]));
        bytes = add_saturated(mul_saturated(40, top.geometry_range.count), mul_saturated(20, weight));
        b = cell_geometry_box[top_cell];
        box_valid = cell_geometry_box_valid[top_cell] != 0;
        for (const std::uint64_t l : cell_layer_lists[top_cell]) {
            if (l > std::numeric_limits<std::uint32_t>::max()) return false;
            list.push_back(static_cast<std::uint32_t>(l));
        }
    }
    return plan_field(weight, bytes, b, box_valid, list, box, planes, width, height);
}

void ViewportScene::build_direct_field() {
    direct_field.reset();
    direct_field_path.clear();
    direct_field_cache_hit = false;
    auto field = std::make_shared<ViewportDirectField>();
    if (!plan_direct_field(field->bounds, field->planes, field->width, field->height)) return;
    field->top_cell = top_cell;
    const std::vector<std::int64_t> plane_of_layer = planes_of_layers(*field, layers.size());
    const ViewportCellRecord& top = cells[top_cell];
    std::vector<Span> spans;
    if (!record_spans(*this, top, *field, plane_of_layer, spans) || !is_valid()) return;
    fill_field(*field, spans, top.geometry_range.count);
    direct_field = std::move(field);
}

std::string direct_field_path_for(const std::string& sidecar_path) {
    return std::filesystem::path(sidecar_path).replace_extension(".qlvl").string();
}

namespace {

// The whole field file, written into a new temporary file beside `entry` and left there, open;
// false (and no file) when the field is inconsistent, holds a value a reader would refuse, or a
// write fails. `file_digest` gets the file digest.
bool write_field_temporary(const ViewportCacheEntry& entry, std::uint64_t sidecar_digest,
                           const ViewportDirectField& field, ViewportTemporaryFile& temporary,
                           std::uint64_t& file_digest) {
    const std::uint64_t p = field.planes.size();
    const std::uint64_t plane_values = static_cast<std::uint64_t>(field.width) * field.height;
    if (p == 0 || p > std::numeric_limits<std::uint32_t>::max() || field.mapped_cells != nullptr ||
        field.cells.size() != plane_values * p)
        return false;
    const std::uint64_t values_offset = header_size + 16 * p;
    const std::uint64_t total = values_offset + 4 * plane_values * p;

    std::vector<std::uint8_t> head;
    head.reserve(static_cast<std::size_t>(values_offset));
    head.insert(head.end(), {'Q', 'L', 'V', 'L', 1, 0, 1, 0});
    put32(head, 0x01020304);
    put32(head, static_cast<std::uint32_t>(header_size));
    put64(head, total);
    put64(head, sidecar_digest);
    put64(head, 0);  // the file digest, filled in below
    put64(head, field.top_cell);
    for (const std::int64_t v : box_coordinates(field.bounds)) put64(head, static_cast<std::uint64_t>(v));
    put32(head, field.width);
    put32(head, field.height);
    put32(head, static_cast<std::uint32_t>(p));
    put32(head, 1);
    put64(head, header_size);
    put64(head, values_offset);
    for (std::uint64_t i = 0; i < p; ++i) {
        put32(head, field.planes[i]);
        put32(head, 0);
        put64(head, values_offset + i * plane_values * 4);
    }
    const std::uint64_t head_digest = viewport_fnv1a(head.data() + 40, head.size() - 40);

    if (!create_temporary_beside(entry, temporary)) return false;
    // The digest of the values is taken beside the write of the same values: both only read
    // them, and the digest word goes in once both are done.
    const std::uint8_t* values = reinterpret_cast<const std::uint8_t*>(field.cells.data());
    const std::size_t value_bytes = field.cells.size() * sizeof(float);
    std::uint64_t digest = head_digest;
    bool sound = true;
    const auto digest_values = [&] {
        digest = viewport_fnv1a(values, value_bytes, head_digest);
        for (const float v : field.cells)
            if (!std::isfinite(v) || v < 0) sound = false;
    };
    // The values go out in a few pieces side by side: the page cache takes them faster from
    // several threads than from one.
    constexpr std::size_t pieces = 4;
    const std::size_t piece = (value_bytes / pieces + 4095) & ~std::size_t{4095};
    std::atomic<bool> piece_failed{false};
    const auto write_piece = [&](std::size_t k) {
        const std::size_t from = std::min(value_bytes, k * piece), to = std::min(value_bytes, from + piece);
        if (!write_all_at(temporary.fd, values_offset + from, values + from, to - from)) piece_failed = true;
    };
    std::vector<std::thread> helpers;
    helpers.reserve(pieces);
    bool digesting = false;
    std::size_t handed = 0;  // pieces 1 to `handed` are on threads of their own
    try {
        helpers.emplace_back(digest_values);
        digesting = true;
        for (std::size_t k = 1; k < pieces; ++k) {
            helpers.emplace_back(write_piece, k);
            handed = k;
        }
    } catch (...) {
        // What could not be handed to a thread is done here.
    }
    const bool head_written = write_all_at(temporary.fd, 0, head.data(), head.size());
    write_piece(0);
    for (std::size_t k = handed + 1; k < pieces; ++k) write_piece(k);
    if (!digesting) digest_values();
    for (std::thread& t : helpers) t.join();
    const bool written = head_written && !piece_failed;
    std::uint8_t word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(digest >> (8 * i));
    // A value no reader would accept is never published.
    if (!written || !sound || ::pwrite(temporary.fd, word, 8, 32) != 8) {
        discard_temporary(temporary);
        return false;
    }
    file_digest = digest;
    return true;
}

}  // namespace

namespace {

bool write_direct_field_entry(const ViewportCacheEntry& entry, std::uint64_t sidecar_digest,
                              const ViewportDirectField& field, std::uint64_t* file_digest) {
    ViewportTemporaryFile temporary;
    std::uint64_t digest = 0;
    if (!write_field_temporary(entry, sidecar_digest, field, temporary, digest)) return false;
    if (file_digest != nullptr) *file_digest = digest;
    return publish_temporary(temporary, entry);
}

}  // namespace

bool write_direct_field_file(const std::string& path, std::uint64_t sidecar_digest, const ViewportDirectField& field,
                             std::uint64_t* file_digest) {
    return write_direct_field_entry(ViewportCacheEntry::at_path(path), sidecar_digest, field, file_digest);
}

ViewportDirectFieldSource::~ViewportDirectFieldSource() {
    if (fd >= 0) ::close(fd);
}

namespace {

// The header and plane table of a field file, checked; its values are left to `load_values`.
std::shared_ptr<ViewportDirectField> open_direct_field_file(const ViewportCacheEntry& entry,
                                                            std::uint64_t sidecar_digest, const ViewportScene& scene) {
    auto source = std::make_unique<ViewportDirectFieldSource>();
    // Without blocking: a FIFO planted under the name must not hold the open.
    source->fd = open_cache_file(entry);
    if (source->fd < 0) return nullptr;
    struct stat info;
    if (::fstat(source->fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(header_size) ||
        !trusted_cache_file(source->fd))
        return nullptr;
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    std::uint8_t h[header_size];
    if (!read_all(source->fd, 0, h, header_size)) return nullptr;
    if (std::memcmp(h, "QLVL", 4) != 0 || h[4] != 1 || h[5] != 0 || h[6] != 1 || h[7] != 0 ||
        get32(h + 8) != 0x01020304 || get32(h + 12) != header_size)
        return nullptr;
    if (get64(h + 16) != size || get64(h + 24) != sidecar_digest) return nullptr;
    const std::uint64_t top = get64(h + 40);
    const std::uint32_t width = get32(h + 80), height = get32(h + 84), p = get32(h + 88);
    const std::uint64_t values_offset = get64(h + 104);
    if (get32(h + 92) != 1 || get64(h + 96) != header_size || values_offset != header_size + 16 * std::uint64_t{p})
        return nullptr;
    if (top != scene.top_cell || p == 0 || width < 1 || width > 2560 || height < 1 || height > 2560 ||
        p > scene.layers.size())
        return nullptr;
    const std::uint64_t plane_values = std::uint64_t{width} * height;
    if (plane_values * p > viewport_direct_field_value_limit || values_offset + 4 * plane_values * p != size)
        return nullptr;

    auto field = std::make_shared<ViewportDirectField>();
    std::vector<std::uint8_t> table(16 * std::uint64_t{p});
    if (!read_all(source->fd, header_size, table.data(), table.size())) return nullptr;
    if (!scene.plan_direct_field(field->bounds, field->planes, field->width, field->height)) return nullptr;
    for (int i = 0; i < 4; ++i)
        if (static_cast<std::int64_t>(get64(h + 48 + 8 * i)) != box_coordinate(field->bounds, i)) return nullptr;
    if (field->width != width || field->height != height || field->planes.size() != p) return nullptr;
    for (std::uint64_t i = 0; i < p; ++i) {
        const std::uint8_t* entry = table.data() + 16 * i;
        if (get32(entry) != field->planes[i] || get32(entry + 4) != 0 ||
            get64(entry + 8) != values_offset + i * plane_values * 4)
            return nullptr;
    }
    source->values_offset = values_offset;
    source->partial_digest = viewport_fnv1a(table.data(), table.size(), viewport_fnv1a(h + 40, header_size - 40));
    source->file_digest = get64(h + 32);
    field->top_cell = top;
    field->source = std::move(source);
    field->load_state.store(0, std::memory_order_relaxed);
    return field;
}

bool stored_size_matches(const ViewportDirectFieldSource& source, std::uint64_t count) {
    struct stat info;
    return ::fstat(source.fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == source.values_offset + 4 * count;
}

}  // namespace

namespace {

std::shared_ptr<ViewportDirectField> read_direct_field_entry(const ViewportCacheEntry& entry,
                                                             std::uint64_t sidecar_digest, const ViewportScene& scene) {
    std::shared_ptr<ViewportDirectField> field = open_direct_field_file(entry, sidecar_digest, scene);
    if (!field || !field->load_values()) return nullptr;
    // The values are held now; the file is not needed again.
    field->source.reset();
    return field;
}

}  // namespace

std::shared_ptr<ViewportDirectField> read_direct_field_file(const std::string& path, std::uint64_t sidecar_digest,
                                                            const ViewportScene& scene) {
    return read_direct_field_entry(ViewportCacheEntry::at_path(path), sidecar_digest, scene);
}

namespace {

constexpr std::uint64_t failed_read = std::numeric_limits<std::uint64_t>::max();

// Reads `size` bytes at `offset` into `out` slice by slice, publishing the end of what is read in
// `progress` (`failed_read` when a read fails).
void read_slices(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t size,
                 std::atomic<std::uint64_t>& progress) {
    constexpr std::uint64_t slice = 1 << 19;
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t n = std::min(slice, size - done);
        if (!read_all(fd, offset + done, out + done, static_cast<std::size_t>(n))) {
            progress.store(failed_read, std::memory_order_release);
            progress.notify_one();
            return;
        }
        done += n;
        progress.store(done, std::memory_order_release);
        progress.notify_one();
    }
}

// Reads the values of a stored field and checks them against the file digest; every value must be
// finite and not negative. A second thread reads while this one digests and checks what has been
// read, slice by slice (read alone when no thread can be started).
bool read_field_values(const ViewportDirectFieldSource& source, std::unique_ptr<float[]>& out, std::uint64_t count) {
    std::unique_ptr<float[]> values(new float[count]);
    auto* bytes = reinterpret_cast<std::uint8_t*>(values.get());
    const std::uint64_t size = count * sizeof(float);
    std::atomic<std::uint64_t> progress{0};
    std::thread reader;
    try {
        reader = std::thread(read_slices, source.fd, source.values_offset, bytes, size, std::ref(progress));
    } catch (const std::system_error&) {
        read_slices(source.fd, source.values_offset, bytes, size, progress);
    }
    std::uint64_t digest = source.partial_digest, checked = 0;
    bool sound = true;
    while (checked < size) {
        const std::uint64_t end = progress.load(std::memory_order_acquire);
        if (end == failed_read) {
            sound = false;
            break;
        }
        if (end == checked) {
            progress.wait(checked, std::memory_order_acquire);
            continue;
        }
        digest = viewport_fnv1a(bytes + checked, static_cast<std::size_t>(end - checked), digest);
        // Slices end on value boundaries: the size is a whole number of values, and so is a slice.
        for (std::uint64_t i = checked / sizeof(float); i < end / sizeof(float); ++i)
            if (!std::isfinite(values[i]) || values[i] < 0) sound = false;
        checked = end;
    }
    if (reader.joinable()) reader.join();
    if (!sound || digest != source.file_digest) return false;
    // The file must not have changed size since its header was checked.
    struct stat info;
    if (::fstat(source.fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != source.values_offset + size)
        return false;
    out = std::move(values);
    return true;
}

}  // namespace

bool ViewportDirectField::load_values() const {
    for (;;) {
        std::uint8_t state = load_state.load(std::memory_order_acquire);
        if (state == 2) return true;
        if (state == 3) return false;
        if (state == 1) {
            std::this_thread::yield();
            continue;
        }
        if (!load_state.compare_exchange_weak(state, 1, std::memory_order_acquire)) continue;
        bool ok = false;
        try {
            ok = source && read_field_values(*source, stored_cells, value_count());
        } catch (...) {
            load_state.store(0, std::memory_order_release);
            throw;
        }
        load_state.store(ok ? 2 : 3, std::memory_order_release);
        return ok;
    }
}

std::uint64_t ViewportDirectField::retained_bytes() const {
    if (load_state.load(std::memory_order_acquire) != 2) return 0;
    return 4 * (std::uint64_t{cells.capacity()} + (stored_cells ? value_count() : 0));
}

void ViewportScene::attach_direct_field(const std::string& sidecar_path, std::uint64_t sidecar_digest) {
    ViewportCacheEntry sidecar = ViewportCacheEntry::at_path(sidecar_path);
    if (!sidecar.valid()) {
        // No folder to keep the field in: it stays in memory.
        try {
            build_direct_field();
        } catch (...) {
        }
        direct_field_path.clear();
        direct_field_cache_hit = false;
        return;
    }
    attach_direct_field(sidecar, sidecar_digest);
}

void ViewportScene::attach_direct_field(const ViewportCacheEntry& sidecar, std::uint64_t sidecar_digest) {
    try {
        const ViewportCacheEntry entry = sidecar.with_extension(".qlvl");
        const std::string path = entry.path();
        // Every value is read and checked here, so that a damaged file is never taken as a hit: a
        // scene holding one could not draw its field.
        if (auto stored = read_direct_field_entry(entry, sidecar_digest, *this)) {
            direct_field = std::move(stored);
            direct_field_path = path;
            direct_field_cache_hit = true;
            return;
        }
        build_direct_field();
        if (!direct_field) return;
        std::uint64_t written = 0;
        if (!write_direct_field_entry(entry, sidecar_digest, *direct_field, &written)) return;
        // The values were digested and checked from the bytes that went out, so the file standing
        // under the name is read back only as far as its header, plane table and size: when those
        // agree and it carries the digest just written, it holds exactly the field in memory.
        const std::shared_ptr<ViewportDirectField> stored = open_direct_field_file(entry, sidecar_digest, *this);
        if (stored && stored->source->file_digest == written && stored_size_matches(*stored->source, direct_field->value_count()))
            direct_field_path = path;
    } catch (...) {
        direct_field_path.clear();
        direct_field_cache_hit = false;
    }
}

struct ViewportDirectFieldBeside::Work {
    struct Item {
        std::uint64_t layer;
        ViewportIntBox bounds;
    };
    ViewportCacheEntry entry;
    std::vector<Item> items;
    std::uint64_t weight = 0;
    std::uint64_t top_cell = 0, layer_count = 0;
    bool flat = false;
    // Set by the thread.
    bool built = false;
    std::shared_ptr<ViewportDirectField> field;
    std::uint64_t file_digest = 0;
    ViewportTemporaryFile temporary;
    // Under `mutex`: the thread has ended, or its caller has left (which the thread's own
    // questions to Ctrl-C answer, so that it stops early and writes no file).
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> left{false};
};

ViewportDirectFieldBeside::ViewportDirectFieldBeside(ViewportCacheEntry entry)
    : entry_(std::move(entry)), work_(std::make_shared<Work>()) {
    work_->entry = entry_;
}

ViewportDirectFieldBeside::ViewportDirectFieldBeside(const std::string& path)
    : ViewportDirectFieldBeside(ViewportCacheEntry::at_path(path)) {}

ViewportDirectFieldBeside::~ViewportDirectFieldBeside() {
    if (!wait()) return;
    ViewportTemporaryFile& temporary = work_->temporary;
    if (temporary.fd >= 0 || !temporary.path.empty()) discard_temporary(temporary);
}

bool ViewportDirectFieldBeside::wait() {
    if (!running_) return true;
    Work& work = *work_;
    std::unique_lock<std::mutex> lock(work.mutex);
    while (!work.done) {
        work.finished.wait_for(lock, std::chrono::milliseconds(2));
        if (work.done) break;
        lock.unlock();
        const bool stop = interrupt_requested_coarse();
        lock.lock();
        if (stop && !work.done) {
            work.left = true;
            running_ = false;
            return false;
        }
    }
    running_ = false;
    return true;
}

void ViewportDirectFieldBeside::add(std::uint64_t layer, const ViewportIntBox& bounds, std::uint64_t triangles,
                                    std::uint64_t edges) {
    if (started_) return;
    Work& work = *work_;
    work.items.push_back({layer, bounds});
    work.weight = add_saturated(work.weight, add_saturated(mul_saturated(3, triangles), mul_saturated(2, edges)));
}

void ViewportDirectFieldBeside::start(const ViewportScene& scene) {
    if (started_) return;
    started_ = true;
    if (scene.top_cell >= scene.cells.size()) return;
    Work& work = *work_;
    const ViewportCellRecord& top = scene.cells[scene.top_cell];
    work.top_cell = scene.top_cell;
    work.layer_count = scene.layers.size();
    work.flat = top.placement_range.count == 0 && top.geometry_range.count == work.items.size();
    if (!work.flat || work.items.empty()) return;
    try {
        std::thread(&ViewportDirectFieldBeside::run, work_).detach();
        running_ = true;
    } catch (...) {
        build(work);
    }
}

void ViewportDirectFieldBeside::run(const std::shared_ptr<Work>& work) {
    {
        const InterruptCheckScope scope(
            [](void* context) { return static_cast<Work*>(context)->left.load(std::memory_order_relaxed); },
            work.get());
        build(*work);
    }
    ViewportTemporaryFile left_behind;
    {
        std::lock_guard<std::mutex> lock(work->mutex);
        work->done = true;
        if (work->left) left_behind = std::move(work->temporary);
    }
    work->finished.notify_all();
    if (left_behind.fd >= 0 || !left_behind.path.empty()) discard_temporary(left_behind);
}

// The plan as the published scene will make it from its stored tables: the union of the records'
// boxes, their layers ascending, and the mesh weight.
void ViewportDirectFieldBeside::build(Work& work) {
    try {
        if (!work.flat || work.items.empty()) return;
        auto field = std::make_shared<ViewportDirectField>();
        ViewportIntBox b = work.items[0].bounds;
        std::vector<bool> used(work.layer_count, false);
        for (const Work::Item& item : work.items) {
            b = box_union(b, item.bounds);
            if (item.layer >= work.layer_count || item.layer > std::numeric_limits<std::uint32_t>::max()) return;
            used[item.layer] = true;
        }
        std::vector<std::uint32_t> list;
        for (std::uint64_t l = 0; l < used.size(); ++l)
            if (used[l]) list.push_back(static_cast<std::uint32_t>(l));
        const std::uint64_t bytes =
            add_saturated(mul_saturated(40, work.items.size()), mul_saturated(20, work.weight));
        if (!plan_field(work.weight, bytes, b, true, list, field->bounds, field->planes, field->width, field->height))
            return;
        field->top_cell = work.top_cell;
        const std::vector<std::int64_t> plane_of_layer = planes_of_layers(*field, work.layer_count);
        std::vector<Span> spans;
        spans.reserve(work.items.size());
        for (const Work::Item& item : work.items) {
            Span span;
            if (record_span(item.layer, item.bounds, *field, plane_of_layer, span)) spans.push_back(span);
        }
        std::vector<Work::Item>().swap(work.items);
        fill_field(*field, spans, spans.size());
        std::vector<Span>().swap(spans);
        if (interrupt_requested()) return;
        work.field = std::move(field);
        // The sidecar's digest is not known yet; it lies outside the file digest and is written
        // over the zero once the sidecar is published.
        ViewportTemporaryFile temporary;
        if (work.entry.valid() && write_field_temporary(work.entry, 0, *work.field, temporary, work.file_digest))
            work.temporary = std::move(temporary);
        work.built = true;
    } catch (...) {
        work.field.reset();
        work.built = false;
    }
}

bool ViewportDirectFieldBeside::finish(ViewportScene& published, std::uint64_t sidecar_digest) {
    if (!wait()) return false;
    Work& work = *work_;
    if (!work.built || !work.field) return false;
    const std::shared_ptr<ViewportDirectField>& field_ = work.field;
    const std::uint64_t file_digest_ = work.file_digest;
    ViewportTemporaryFile temporary = std::move(work.temporary);
    work.temporary = ViewportTemporaryFile{};
    try {
        // The published scene must plan the very field made here from its own tables.
        ViewportIntBox box{};
        std::vector<std::uint32_t> planes;
        std::uint32_t width = 0, height = 0;
        if (published.top_cell != field_->top_cell ||
            !published.plan_direct_field(box, planes, width, height) || box != field_->bounds ||
            planes != field_->planes || width != field_->width || height != field_->height) {
            if (temporary.fd >= 0) discard_temporary(temporary);
            return false;
        }
        published.direct_field.reset();
        published.direct_field_path.clear();
        published.direct_field_cache_hit = false;
        // A field file already stored for this very sidecar is taken, as the usual road would.
        if (auto stored = read_direct_field_entry(entry_, sidecar_digest, published)) {
            if (temporary.fd >= 0) discard_temporary(temporary);
            published.direct_field = std::move(stored);
            published.direct_field_path = entry_.path();
            published.direct_field_cache_hit = true;
            return true;
        }
        published.direct_field = field_;
        if (temporary.fd < 0) return true;
        std::uint8_t word[8];
        for (int i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(sidecar_digest >> (8 * i));
        if (!write_all_at(temporary.fd, 24, word, 8)) {
            discard_temporary(temporary);
            return true;
        }
        if (!publish_temporary(temporary, entry_)) return true;
        // As after the usual write: the file standing under the name is read back as far as its
        // header, plane table and size, and must carry the digest just written.
        const std::shared_ptr<ViewportDirectField> check = open_direct_field_file(entry_, sidecar_digest, published);
        if (check && check->source->file_digest == file_digest_ &&
            stored_size_matches(*check->source, field_->value_count()))
            published.direct_field_path = entry_.path();
    } catch (...) {
        if (temporary.fd >= 0 || !temporary.path.empty()) discard_temporary(temporary);
        published.direct_field_path.clear();
        published.direct_field_cache_hit = false;
    }
    return true;
}

}  // namespace zolt
