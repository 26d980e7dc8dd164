#pragma once
// Small shared arithmetic of the viewport: placement transforms (six doubles a, b, c, d, tx, ty
// mapping (x, y) to (a x + b y + tx, c x + d y + ty)), boxes (min x, min y, max x, max y),
// inclusive index ranges with {0, -1} as the empty one, bins and pixels, the implicit
// rectangle's corner code, and a bounded little-endian reader for mapped bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "viewport/viewport_scene.h"

namespace zolt {

using ViewportAffine = std::array<double, 6>;

struct ViewportIndexRange {
    std::int64_t first = 0;
    std::int64_t last = -1;
    bool empty() const { return last < first; }
};

std::array<double, 2> cos_sin_degrees(double degrees);
// Reflection in y first, then magnification and rotation; no translation.
ViewportAffine placement_linear_part(const ViewportPlacementRecord& placement);
// P after the child's linear part L = (a, b, c, d) and translation (u, v).
ViewportAffine compose_affine(const ViewportAffine& parent, const std::array<double, 4>& linear, double u, double v);
ViewportRealBox transform_box(const ViewportRealBox& box, const ViewportAffine& m);
// A singular matrix gives a quarter of the largest double on every side.
ViewportRealBox inverse_transform_box(const ViewportAffine& m, const ViewportRealBox& box);
bool inverse_transform_box_checked(const ViewportAffine& m, const ViewportRealBox& box, ViewportRealBox& out);
ViewportRealBox dbu_box_to_um(const ViewportIntBox& box);
// Centre in micrometres, the sums formed exactly before the division.
std::array<double, 2> box_center_um(const ViewportIntBox& box);
std::array<double, 2> cell_bounds_center_um(const ViewportCellRecord& cell);

struct ViewportBoxAccumulator {
    bool any = false;
    ViewportRealBox box{};
};
void extend_box_by_point(ViewportBoxAccumulator& state, double x, double y);

bool is_regular_lattice(const ViewportPlacementRecord& placement);
// Instances k in 0..n-1 whose extent [o + k s + e0, o + k s + e1] meets [lo, hi].
ViewportIndexRange repetition_index_range(std::uint32_t n, double lo, double hi, double origin, double e0, double e1,
                                          double step);

// Bins over [lo, hi] in extended precision; n at least 1.
std::uint32_t bin_index(std::int64_t v, std::int64_t lo, std::int64_t hi, std::uint32_t n);
struct ViewportBinFraction {
    std::uint32_t bin = 0;
    double fraction = 0.0;
};
ViewportBinFraction bin_index_with_fraction(std::uint32_t n, double v, double lo, double hi);
// Pixels k in 0..n-1 whose centre k + 0.5 lies in [lo, hi]; false when there is none.
bool pixel_span(std::int64_t n, double lo, double hi, std::int64_t& first, std::int64_t& last);
// First pixel and end pixel of [a, b] inside [c, d] over n pixels, exact in 64 bits.
std::array<std::uint64_t, 2> long_division_bits(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                                std::uint32_t n);

// Corner numbers: 0 (min x, min y), 1 (max x, min y), 2 (max x, max y), 3 (min x, max y).
bool is_valid_rect_corner_code(std::uint64_t code);
// The code of a rectangle whose ring, mesh and split are the plain ones (0, 1, 2, 3; triangles
// (0, 1, 2) and (0, 2, 3); edges round the ring).
std::uint64_t plain_rect_corner_code();
ViewportIntPoint rect_corner(const ViewportIntBox& box, unsigned corner);

// A layout file at one moment. Size and last-write time can both be carried over by a copy
// ("cp -p", an archive unpacked, a sync that keeps times), so a replaced file is told by what no
// copy carries: the file's device and inode (a file renamed over it) and its change time (a file
// written in place). Where those cannot tell, a digest of the content is taken as well: on file
// systems without a change time (FAT), and while the change time is too recent for a later
// change in the same tick of the file system's clock to show.
struct ViewportSourceIdentity {
    std::string canonical_path;
    std::uint64_t file_size = 0;
    std::int64_t last_write_time = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t change_time = 0;  // nanoseconds since the epoch
    bool content_digest_taken = false;
    std::uint64_t content_digest = 0;
};
// `with_digest`: the content digest is taken whatever the change time says (to compare with an
// identity that has one).
bool read_source_identity(const std::string& path, ViewportSourceIdentity& identity, bool with_digest = false);
// The two identities stand for the same content: every file field equal, and the digests too
// where both were taken.
bool same_source_identity(const ViewportSourceIdentity& a, const ViewportSourceIdentity& b);
// The digest of a file's content (64-bit words mixed one by one); false when it cannot be read.
bool source_content_digest(const std::string& path, std::uint64_t& digest);

// A bounded little-endian cursor; no read passes the end, and a failed read may leave the
// position moved (callers abandon the cursor then).
struct ViewportByteReader {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;

    std::size_t remaining() const { return position <= size ? size - position : 0; }
    bool read_u64(std::uint64_t& value);
    bool read_u64_pair(std::uint64_t& a, std::uint64_t& b);
    bool read_u64x4(std::array<std::uint64_t, 4>& values);
    bool read_count(std::uint64_t& count, std::uint64_t record_size);
    bool read_string(std::string& text);
    bool read_finite_f64_pair(double& a, double& b);
};

}  // namespace zolt
