/*
 * Turns placements into affine maps, carries boxes through them and back, and converts coordinates
 * into repetition, bin and pixel indices. It also packs and checks a rectangle's corner code,
 * tells whether a source file has changed, and decodes values from bounded bytes. The box
 * transforms feed four mapped corners to one accumulator, so their result is the axis-aligned hull
 * of a possibly turned box. Nothing is kept between calls except what the caller holds: the
 * accumulator, and the reader's position. Reading an identity takes the costlier content digest
 * when asked for, or when the change time cannot settle the matter.
 */
#include "viewport/viewport_geometry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <vector>

#include "core/base/interrupt.h"
#include "viewport/viewport_digest_writer.h"

namespace zolt {

namespace {

constexpr double eps = 2.220446049250313e-16;  // 2^-52
// A box reaching this far on both sides of zero is half the largest double wide, so subtracting
// its sides stays finite.
constexpr double quarter_max = 4.4942328371557893e307;

std::array<std::array<double, 2>, 4> box_corners(const ViewportRealBox& b) {
    return {{{b.min.x, b.min.y}, {b.max.x, b.min.y}, {b.max.x, b.max.y}, {b.min.x, b.max.y}}};
}

}  // namespace

std::array<double, 2> cos_sin_degrees(double degrees) {
    const double theta = degrees * M_PI / 180.0;
    return {std::cos(theta), std::sin(theta)};
}

// Reflection negates the second column, which makes it act before the rotation. With rotation 90,
// scaling 2 and reflection the matrix is about (0, 2, 2, 0): the point (0, 1) reflects to (0, -1),
// grows to (0, -2) and turns to (2, 0).
ViewportAffine placement_linear_part(const ViewportPlacementRecord& p) {
    const auto [c, s] = cos_sin_degrees(p.rotation);
    const double m = p.scaling;
    const double f = p.x_reflection ? -m : m;
    return {m * c, -f * s, m * s, f * c, 0.0, 0.0};
}

// The child's translation passes through the parent's linear part before the parent's own
// translation is added, so (u, v) is in parent coordinates.
ViewportAffine compose_affine(const ViewportAffine& p, const std::array<double, 4>& l, double u, double v) {
    return {p[0] * l[0] + p[1] * l[2], p[0] * l[1] + p[1] * l[3], p[2] * l[0] + p[3] * l[2],
            p[2] * l[1] + p[3] * l[3], p[0] * u + p[1] * v + p[4], p[2] * u + p[3] * v + p[5]};
}

ViewportRealBox transform_box(const ViewportRealBox& box, const ViewportAffine& m) {
    ViewportBoxAccumulator acc;
    for (const auto& q : box_corners(box))
        extend_box_by_point(acc, m[0] * q[0] + m[1] * q[1] + m[4], m[2] * q[0] + m[3] * q[1] + m[5]);
    return acc.box;
}

bool inverse_transform_box_checked(const ViewportAffine& m, const ViewportRealBox& box, ViewportRealBox& out) {
    const double det = m[0] * m[3] - m[1] * m[2];
    // Written as a negated comparison so that a NaN determinant is refused too. On either false
    // return, out keeps its former value.
    if (!(std::fabs(det) > eps)) return false;
    ViewportBoxAccumulator acc;
    for (const auto& q : box_corners(box)) {
        const double x = q[0] - m[4], y = q[1] - m[5];
        const double ix = (m[3] * x - m[1] * y) / det;
        const double iy = (-m[2] * x + m[0] * y) / det;
        if (!std::isfinite(ix) || !std::isfinite(iy)) return false;
        extend_box_by_point(acc, ix, iy);
    }
    out = acc.box;
    return true;
}

// Has no failure to report: where the checked variant returns false for a singular matrix, this
// one answers with the huge box, and it does not test the quotients for being finite.
ViewportRealBox inverse_transform_box(const ViewportAffine& m, const ViewportRealBox& box) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!(std::fabs(det) > eps)) return {{-quarter_max, -quarter_max}, {quarter_max, quarter_max}};
    ViewportBoxAccumulator acc;
    for (const auto& q : box_corners(box)) {
        const double x = q[0] - m[4], y = q[1] - m[5];
        extend_box_by_point(acc, (m[3] * x - m[1] * y) / det, (-m[2] * x + m[0] * y) / det);
    }
    return acc.box;
}

ViewportRealBox dbu_box_to_um(const ViewportIntBox& b) {
    return {{static_cast<double>(b.min.x) * 1e-5, static_cast<double>(b.min.y) * 1e-5},
            {static_cast<double>(b.max.x) * 1e-5, static_cast<double>(b.max.y) * 1e-5}};
}

std::array<double, 2> box_center_um(const ViewportIntBox& b) {
    // The sum of two large coordinates can pass 64 bits, hence the wider type. Dividing by 200000
    // halves and converts to micrometres in one rounding: 100000 and 300000 give 2.0.
    const __int128 sx = static_cast<__int128>(b.min.x) + b.max.x;
    const __int128 sy = static_cast<__int128>(b.min.y) + b.max.y;
    return {static_cast<double>(sx) / 200000.0, static_cast<double>(sy) / 200000.0};
}

std::array<double, 2> cell_bounds_center_um(const ViewportCellRecord& cell) { return box_center_um(cell.bounds); }

void extend_box_by_point(ViewportBoxAccumulator& state, double x, double y) {
    // The first point replaces the default box, otherwise the origin would be part of the hull of
    // points that lie far from it.
    if (!state.any) {
        state.box = {{x, y}, {x, y}};
        state.any = true;
        return;
    }
    state.box.min.x = std::min(state.box.min.x, x);
    state.box.min.y = std::min(state.box.min.y, y);
    state.box.max.x = std::max(state.box.max.x, x);
    state.box.max.y = std::max(state.box.max.y, y);
}

// Tells whether the placement's instances can be found by index arithmetic. A single row or column
// needs just the step it uses; a true grid needs two steps that are nonzero and not parallel.
bool is_regular_lattice(const ViewportPlacementRecord& p) {
    if (p.repetition_kind != 0 || p.columns == 0 || p.rows == 0) return false;
    if (p.columns == 1 && p.rows == 1) return true;
    auto usable = [](const ViewportRealPoint& s) {
        const double big = std::max(std::fabs(s[0]), std::fabs(s[1]));
        // The bound grows with the step, so an infinite step fails as well: infinity is not
        // greater than infinity.
        return big > eps * std::max(1.0, big);
    };
    if (p.columns == 1) return usable(p.row_step);
    if (p.rows == 1) return usable(p.column_step);
    const double scale = std::max({1.0, std::fabs(p.column_step[0]), std::fabs(p.column_step[1]),
                                   std::fabs(p.row_step[0]), std::fabs(p.row_step[1])});
    const double t = eps * scale;
    if (std::max(std::fabs(p.column_step[0]), std::fabs(p.column_step[1])) <= t) return false;
    if (std::max(std::fabs(p.row_step[0]), std::fabs(p.row_step[1])) <= t) return false;
    // The cross product is the area of one lattice cell. It grows with the square of the step
    // length, so it is compared with t times scale, not t. Steps (10, 0) and (20, 0) give 0 and
    // are refused; (10, 0) and (0, 5) give 50 and pass.
    const double cross = std::fabs(p.row_step[1] * p.column_step[0] - p.row_step[0] * p.column_step[1]);
    if (!std::isfinite(cross)) return false;
    return cross > t * scale;
}

ViewportIndexRange repetition_index_range(std::uint32_t n, double lo, double hi, double o, double e0, double e1,
                                          double s) {
    const ViewportIndexRange empty{0, -1};
    if (n == 0) return empty;
    // With one instance or no step the instances coincide, so either the whole range meets the
    // interval or none of it does.
    if (n == 1 || s == 0.0) {
        if (o + e1 >= lo && o + e0 <= hi) return {0, static_cast<std::int64_t>(n) - 1};
        return empty;
    }
    // A negative step is solved from the far end with a positive one, then the indices are
    // mirrored. For n = 5, origin 0, step -10, extent 0 to 2 and the interval -25 to -5, the
    // mirrored origin is -40, the inner range is {2, 3}, and the result is {1, 2}.
    if (s < 0) {
        const ViewportIndexRange r = repetition_index_range(n, lo, hi, o + (n - 1) * s, e0, e1, -s);
        if (r.empty()) return empty;
        return {static_cast<std::int64_t>(n) - 1 - r.last, static_cast<std::int64_t>(n) - 1 - r.first};
    }
    const double mf = std::ceil((lo - o - e1) / s);
    const double kf = std::floor((hi - o - e0) / s);
    if (std::isnan(mf) || std::isnan(kf)) return empty;
    const std::int64_t last_index = static_cast<std::int64_t>(n) - 1;
    // The bounds are compared with 0 and n while still doubles, because converting a double
    // outside the integer's range is undefined.
    if (mf <= 0) {
        if (kf < 0) return empty;
        if (kf >= n) return {0, last_index};
        return {0, static_cast<std::int64_t>(kf)};
    }
    if (mf >= n) return empty;
    const std::int64_t first = static_cast<std::int64_t>(mf);
    std::int64_t last;
    if (kf < 0)
        last = -1;
    else if (kf >= n)
        last = last_index;
    else
        last = static_cast<std::int64_t>(kf);
    if (last < first) return empty;
    return {first, last};
}

std::uint32_t bin_index(std::int64_t v, std::int64_t lo, std::int64_t hi, std::uint32_t n) {
    if (n == 0) return 0;
    const long double x = (static_cast<long double>(v) - lo) / (static_cast<long double>(hi) - lo);
    // Catches values at or below lo, and the NaN of 0 / 0 when lo, hi and v coincide. Over 0 to
    // 100 with 4 bins, 60 falls in bin 2, and 100 is held to bin 3 by the next test.
    if (!(x > 0)) return 0;
    if (x >= 1) return n - 1;
    return static_cast<std::uint32_t>(std::min<long double>(std::floor(x * n), n - 1));
}

// The bin is held to 0..n-1 but the fraction is returned as computed, so callers can see how far
// outside v lies: 150 over 0 to 100 with 4 bins gives bin 3 and fraction 1.5.
ViewportBinFraction bin_index_with_fraction(std::uint32_t n, double v, double lo, double hi) {
    const double x = (v - lo) / (hi - lo);
    ViewportBinFraction r{0, x};
    if (n == 0 || !(x > 0)) return r;
    if (x >= 1) {
        r.bin = n - 1;
        return r;
    }
    r.bin = static_cast<std::uint32_t>(std::min<double>(std::floor(n * x), n - 1));
    return r;
}

bool pixel_span(std::int64_t n, double lo, double hi, std::int64_t& first, std::int64_t& last) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi || n <= 0) return false;
    // Subtracting 0.5 turns pixel centres into whole numbers. For lo = 2.2 and hi = 5.0 the first
    // pixel is ceil(1.7) = 2 and the last floor(4.5) = 4.
    const double lf = std::floor(hi - 0.5);
    if (lf < 0) return false;
    const double ff = std::ceil(lo - 0.5);
    if (ff >= static_cast<double>(n)) return false;
    first = std::clamp<std::int64_t>(ff < 0 ? 0 : static_cast<std::int64_t>(ff), 0, n - 1);
    last = lf >= static_cast<double>(n) ? n - 1 : static_cast<std::int64_t>(lf);
    // An interval between two centres ends here: 2.6 to 3.4 gives first 3 and last 2. Both outputs
    // are already written then, so they mean nothing after false.
    return last >= first;
}

namespace {

// floor(x * n / d) and whether the division left a remainder, for x <= d, bit by bit so that
// nothing passes 64 bits.
std::uint64_t scaled_quotient(std::uint64_t x, std::uint32_t n, std::uint64_t d, bool& inexact) {
    // Long division over the bits of n, highest first; r stays below d, and q and r are the
    // quotient and remainder of rx times the bits read so far. For x = 2, n = 5, d = 3 the pair
    // (q, r) goes (0, 2), (1, 1), (3, 1), and 10 / 3 is indeed 3 remainder 1.
    std::uint64_t q = 0, r = 0;
    const std::uint64_t qx = x / d, rx = x % d;  // x = qx d + rx
    // x n / d = qx n + rx n / d; accumulate rx * n / d by doubling.
    for (int bit = 31; bit >= 0; --bit) {
        // (q, r) := 2 (q, r)
        q <<= 1;
        // Asks whether 2r reaches d without forming 2r, which could overflow for a large d. The
        // addition of rx below uses the same rearrangement.
        if (r >= d - r) {
            r = r - (d - r);
            q += 1;
        } else {
            r += r;
        }
        if ((n >> bit) & 1u) {
            if (r >= d - rx) {
                r = r - (d - rx);
                q += 1;
            } else {
                r += rx;
            }
        }
    }
    inexact = r != 0;
    return qx * n + q;
}

}  // namespace

std::array<std::uint64_t, 2> long_division_bits(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                                std::uint32_t n) {
    if (d <= c || n == 0) return {0, 0};
    const std::uint64_t span = d - c;
    // Offsets are clamped to the span, which keeps the quotient at most n and meets the
    // precondition x <= d of scaled_quotient.
    const std::uint64_t da = std::min(a < c ? 0 : a - c, span);
    const std::uint64_t db = std::min(b < c ? 0 : b - c, span);
    bool inexact = false;
    std::uint64_t first = std::min<std::uint64_t>(scaled_quotient(da, n, span, inexact), n - 1);
    std::uint64_t end = scaled_quotient(db, n, span, inexact);
    // The flag now holds the remainder of the second division. Rounding the end up counts a partly
    // covered pixel: over 0 to 100 with 10 pixels, 25 to 60 gives {2, 6}, and 25 to 61 gives {2,
    // 7}.
    if (inexact) ++end;
    end = std::min<std::uint64_t>(end, n);
    if (static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b) && first >= end) end = first + 1;
    return {first, end};
}

// Fields of two bits: the ring's corners from bit 0, the mesh's corners from bit 8, two triangles
// of three mesh indices from bit 16, and four edges of two mesh indices from bit 28. Bits from 44
// up must be zero.
bool is_valid_rect_corner_code(std::uint64_t code) {
    if (code >> 44) return false;
    auto field = [code](unsigned shift) { return static_cast<unsigned>((code >> shift) & 3u); };
    auto adjacent = [](unsigned a, unsigned b) { return ((a + 1) & 3u) == b || ((b + 1) & 3u) == a; };
    unsigned ring[4], mesh[4];
    for (unsigned k = 0; k < 4; ++k) {
        ring[k] = field(2 * k);
        mesh[k] = field(8 + 2 * k);
    }
    unsigned seen = 0;
    for (unsigned k = 0; k < 4; ++k) seen |= 1u << ring[k];
    if (seen != 15u) return false;
    // Being a permutation is not enough: 0, 2, 1, 3 would cross itself. Consecutive entries must
    // be neighbours, the last with the first included.
    for (unsigned k = 0; k < 4; ++k)
        if (!adjacent(ring[k], ring[(k + 1) & 3u])) return false;
    seen = 0;
    for (unsigned k = 0; k < 4; ++k) seen |= 1u << mesh[k];
    if (seen != 15u) return false;
    unsigned sets[2];
    for (unsigned t = 0; t < 2; ++t) {
        unsigned s = 0;
        // Triangles name positions in the mesh, so they are translated to corner numbers before
        // being compared as bit sets.
        for (unsigned j = 0; j < 3; ++j) s |= 1u << mesh[field(16 + 6 * t + 2 * j)];
        if (__builtin_popcount(s) != 3) return false;
        sets[t] = s;
    }
    if (sets[0] == sets[1]) return false;
    const unsigned shared = sets[0] & sets[1];
    // Two different triples of four corners share two, and those must be a diagonal, 0 and 2 or 1
    // and 3. Triangles sharing a side, such as (0, 1, 2) and (0, 1, 3), would overlap and leave
    // part of the rectangle bare.
    if (shared != 0b0101u && shared != 0b1010u) return false;
    unsigned sides = 0;
    for (unsigned e = 0; e < 4; ++e) {
        const unsigned a = mesh[field(28 + 4 * e)], b = mesh[field(30 + 4 * e)];
        if (!adjacent(a, b)) return false;
        // side k joins corners k and k + 1
        const unsigned side = ((a + 1) & 3u) == b ? a : b;
        sides |= 1u << side;
    }
    // Four edges can fill four side bits only if no side is repeated, so this also rules out
    // duplicates.
    return sides == 15u;
}

// Uses the same bit layout as is_valid_rect_corner_code, which accepts the result; a change to one
// layout must be made in both.
std::uint64_t plain_rect_corner_code() {
    std::uint64_t code = 0;
    for (unsigned k = 0; k < 4; ++k) code |= static_cast<std::uint64_t>(k) << (2 * k);
    for (unsigned k = 0; k < 4; ++k) code |= static_cast<std::uint64_t>(k) << (8 + 2 * k);
    const unsigned tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (unsigned t = 0; t < 2; ++t)
        for (unsigned j = 0; j < 3; ++j) code |= static_cast<std::uint64_t>(tri[t][j]) << (16 + 6 * t + 2 * j);
    for (unsigned e = 0; e < 4; ++e) {
        code |= static_cast<std::uint64_t>(e) << (28 + 4 * e);
        code |= static_cast<std::uint64_t>((e + 1) & 3u) << (30 + 4 * e);
    }
    return code;
}

ViewportIntPoint rect_corner(const ViewportIntBox& b, unsigned corner) {
    switch (corner & 3u) {
        case 0: return {b.min.x, b.min.y};
        case 1: return {b.max.x, b.min.y};
        case 2: return {b.max.x, b.max.y};
        default: return {b.min.x, b.max.y};
    }
}

namespace {

// File systems whose "change time" is no change time (FAT keeps the creation time there).
bool change_time_unreliable(const char* path) {
    struct statfs info {};
    // When the file system cannot be queried the answer is true, which leads read_source_identity
    // to take the digest.
    if (::statfs(path, &info) != 0) return true;
    constexpr long msdos_magic = 0x4d44, exfat_magic = 0x2011bab0;
    return info.f_type == msdos_magic || info.f_type == exfat_magic;
}

// A change time this close to now (or later) may still be shared by a change made after the
// identity was read: file-system clocks tick coarsely (a jiffy, a second on some).
constexpr std::int64_t settled_change_ns = 2000000000;

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

bool read_source_identity(const std::string& path, ViewportSourceIdentity& identity, bool with_digest) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return false;
    const std::uintmax_t size = std::filesystem::file_size(canonical, ec);
    if (ec) return false;
    const auto time = std::filesystem::last_write_time(canonical, ec);
    if (ec) return false;
    struct stat info {};
    // Device, inode and change time are not offered by std::filesystem, so a second query is made
    // on the resolved path.
    if (::stat(canonical.c_str(), &info) != 0) return false;
    identity.canonical_path = canonical.string();
    identity.file_size = size;
    identity.last_write_time = static_cast<std::int64_t>(time.time_since_epoch().count());
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.change_time = nanoseconds(info.st_ctim);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A change time in the future makes the difference negative and so also below the limit. A
    // file changed half a second ago gives 500000000, under 2000000000, and is digested.
    identity.content_digest_taken = with_digest || nanoseconds(now) - identity.change_time < settled_change_ns ||
                                    change_time_unreliable(identity.canonical_path.c_str());
    identity.content_digest = 0;
    return !identity.content_digest_taken || source_content_digest(identity.canonical_path, identity.content_digest);
}

// A digest present on one side alone is ignored. To have it count, the second read must ask for
// one, as open_viewport_scene does by passing on the first identity's flag.
bool same_source_identity(const ViewportSourceIdentity& a, const ViewportSourceIdentity& b) {
    return a.canonical_path == b.canonical_path && a.file_size == b.file_size &&
           a.last_write_time == b.last_write_time && a.device == b.device && a.inode == b.inode &&
           a.change_time == b.change_time &&
           (!a.content_digest_taken || !b.content_digest_taken || a.content_digest == b.content_digest);
}

bool source_content_digest(const std::string& path, std::uint64_t& digest) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file test
    // below could refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    constexpr std::size_t block = std::size_t{1} << 20;
    // Up to 7 carried bytes can precede a full block, hence the extra room.
    std::vector<std::uint8_t> bytes(block + 8);
    std::uint64_t state = viewport_fnv_offset_basis, total = 0;
    std::size_t held = 0;  // bytes of an unfinished word carried to the next block
    bool ok = true;
    for (;;) {
        if (interrupt_requested()) {
            ok = false;
            break;
        }
        const ssize_t got = ::read(fd, bytes.data() + held, block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;
            break;
        }
        held += static_cast<std::size_t>(got);
        total += static_cast<std::uint64_t>(got);
        // At the end of the file the leftover bytes are padded with zeros to one last word: 3 held
        // bytes make one word with 5 zeros. With nothing held there is no extra word.
        const std::size_t words = got == 0 ? (held + 7) / 8 : held / 8;
        if (got == 0) std::memset(bytes.data() + held, 0, words * 8 - held);
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t v;
            std::memcpy(&v, bytes.data() + 8 * w, 8);
            state = (state ^ v) * 0x9e3779b97f4a7c15ull;
            state ^= state >> 29;
        }
        if (got == 0) break;
        // Carrying the tail keeps the digest independent of how the reads were split. With 13
        // bytes held, one word is mixed and 5 bytes move to the front.
        std::memmove(bytes.data(), bytes.data() + 8 * words, held - 8 * words);
        held -= 8 * words;
    }
    ::close(fd);
    // The length is mixed in because padding hides it: a 3-byte file and the same file with a zero
    // byte appended give equal words. After an interrupt or read error the digest covers just a
    // part, and the return is false.
    digest = (state ^ total) * 0x9e3779b97f4a7c15ull;
    digest ^= digest >> 32;
    return ok;
}

bool ViewportByteReader::read_u64(std::uint64_t& value) {
    if (remaining() < 8) return false;
    value = 0;
    // Builds the value from the highest byte down, so the result does not depend on the host's
    // byte order or on alignment.
    for (int i = 7; i >= 0; --i) value = (value << 8) | data[position + i];
    position += 8;
    return true;
}

bool ViewportByteReader::read_u64_pair(std::uint64_t& a, std::uint64_t& b) { return read_u64(a) && read_u64(b); }

bool ViewportByteReader::read_u64x4(std::array<std::uint64_t, 4>& v) {
    return read_u64(v[0]) && read_u64(v[1]) && read_u64(v[2]) && read_u64(v[3]);
}

bool ViewportByteReader::read_count(std::uint64_t& count, std::uint64_t record_size) {
    if (!read_u64(count)) return false;
    if (record_size == 0) return true;
    // Dividing avoids the overflow that count * record_size could have. With 100 bytes left and
    // records of 32, a count up to 3 passes, so a damaged count is refused before a caller sizes
    // anything by it.
    return count <= remaining() / record_size;
}

bool ViewportByteReader::read_string(std::string& text) {
    std::uint64_t n = 0;
    if (!read_u64(n)) return false;
    // The length is checked before the text is assigned; on failure the position already stands
    // past the length word.
    if (n > remaining() || n >= (std::uint64_t{1} << 62)) return false;
    text.assign(reinterpret_cast<const char*>(data + position), static_cast<std::size_t>(n));
    position += static_cast<std::size_t>(n);
    return true;
}

bool ViewportByteReader::read_finite_f64_pair(double& a, double& b) {
    std::uint64_t ua = 0, ub = 0;
    if (!read_u64_pair(ua, ub)) return false;
    std::memcpy(&a, &ua, 8);
    std::memcpy(&b, &ub, 8);
    // The doubles are written before this test, so a false return can leave NaN or infinity in
    // them.
    return std::isfinite(a) && std::isfinite(b);
}

}  // namespace zolt
