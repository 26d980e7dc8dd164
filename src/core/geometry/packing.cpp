/*
 * Packs rectangles by keeping a list of free rectangles that may overlap one another and together
 * cover the unused part of the bin. pack_rectangles picks a starting bin and builds a fresh packer
 * for each attempt, enlarging the bin until every size is placed or it can grow no more. Within an
 * attempt, score_rectangle chooses a position from the free list, and place_rectangle then cuts
 * that position out of every free rectangle it overlaps. A position therefore holds only for the
 * free list it was scored against and must be scored again after another placement. The list
 * new_free is scratch space, empty between placements.
 */
#include "core/geometry/packing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolt {

namespace {

// Serves both as the score of a rectangle that does not fit and as the length of an unlimited bin
// side.
constexpr std::int64_t worst = std::numeric_limits<std::int64_t>::max();
constexpr int max_pack_attempts = 2000;

// Sums and differences of positions and sizes saturate: sizes come from users and bins may
// be unlimited.
std::int64_t add(std::int64_t a, std::int64_t b) { return saturate_long(static_cast<Int128>(a) + b); }
std::int64_t sub(std::int64_t a, std::int64_t b) { return saturate_long(static_cast<Int128>(a) - b); }

// True when a lies within b, shared edges included, so a rectangle is inside itself and exact
// duplicates are dropped by the tests below.
bool inside(const PackRect& a, const PackRect& b) {
    return a.x >= b.x && a.y >= b.y && add(a.x, a.width) <= add(b.x, b.width) &&
           add(a.y, a.height) <= add(b.y, b.height);
}

// Lower is better, and the secondary value only breaks ties. Equal scores are not better, which
// keeps the earlier candidate.
bool better(const PackScore& a, const PackScore& b) {
    return a.primary < b.primary || (a.primary == b.primary && a.secondary < b.secondary);
}

// One scan over the free rectangles, upright before turned in each; a trial must beat the
// best strictly, so the earliest of equals wins.
template <class Score>
PackRect find_position(const RectanglePacker& packer, std::int64_t w, std::int64_t h, Score&& score) {
    // Stays all zero when nothing fits; callers read a height of 0 as no position.
    PackRect best;
    for (const PackRect& f : packer.free) {
        if (f.width >= w && f.height >= h) score(f, w, h, best);
        // A square is tried twice with the same score, and the strict comparison keeps the upright
        // trial.
        if (packer.allow_rotation && f.width >= h && f.height >= w) score(f, h, w, best);
    }
    return best;
}

// Runs one of the stateless rules below over every fitting position. The best score so far lives
// in out, so it must start at the worst value and holds the winner's score on return.
PackRect find_by_score(const RectanglePacker& packer, std::int64_t w, std::int64_t h, PackScore& out,
                       PackScore (*rule)(const PackRect&, std::int64_t, std::int64_t)) {
    out = {worst, worst};
    return find_position(packer, w, h, [&](const PackRect& f, std::int64_t pw, std::int64_t ph, PackRect& best) {
        const PackScore s = rule(f, pw, ph);
        if (better(s, out)) {
            out = s;
            best = {f.x, f.y, pw, ph};
        }
    });
}

// Ranks by the smaller leftover side, then the larger. A 20 x 25 rectangle in a free 50 x 30
// leaves 30 and 5, giving {5, 30}. Neither difference is negative, because find_position calls a
// rule only when the rectangle fits.
PackScore short_side(const PackRect& f, std::int64_t w, std::int64_t h) {
    const std::int64_t dx = f.width - w, dy = f.height - h;
    return {std::min(dx, dy), std::max(dx, dy)};
}

// The same leftovers in the opposite order: the example of short_side gives {30, 5} here.
PackScore long_side(const PackRect& f, std::int64_t w, std::int64_t h) {
    const std::int64_t dx = f.width - w, dy = f.height - h;
    return {std::max(dx, dy), std::min(dx, dy)};
}

// Ranks by the top edge the placed rectangle would reach, then by the smaller x.
PackScore bottom_left(const PackRect& f, std::int64_t, std::int64_t h) { return {add(f.y, h), f.x}; }

// Ranks by the free area left over, then by the smaller leftover side: 20 x 25 in 50 x 30 leaves
// 1500 - 500 = 1000, with 5 as tie-breaker. Areas are compared in 128 bits inside the scan, since
// a PackScore holds only 64.
PackRect find_best_area(const RectanglePacker& packer, std::int64_t w, std::int64_t h, PackScore& out) {
    out = {worst, worst};
    // Above any leftover area of 64-bit sizes.
    Int128 best_area = static_cast<Int128>(1) << 126;
    PackRect best = find_position(packer, w, h, [&](const PackRect& f, std::int64_t pw, std::int64_t ph, PackRect& b) {
        const Int128 area = static_cast<Int128>(f.width) * f.height - static_cast<Int128>(pw) * ph;
        const std::int64_t secondary = std::min(f.width - pw, f.height - ph);
        if (area < best_area || (area == best_area && secondary < out.secondary)) {
            best_area = area;
            out.secondary = secondary;
            b = {f.x, f.y, pw, ph};
        }
    });
    // Only the reported score is clamped. When nothing fitted, best_area still has its starting
    // value, so this yields the worst score.
    out.primary = best_area <= worst ? static_cast<std::int64_t>(best_area) : worst;
    return best;
}

// Prefers the position that touches the most edge length. The search starts at -1 so that a
// fitting position with no contact at all, which scores 0, is still accepted.
PackRect find_contact_point(const RectanglePacker& packer, std::int64_t w, std::int64_t h, PackScore& out) {
    std::int64_t best_contact = -1;
    PackRect best = find_position(packer, w, h, [&](const PackRect& f, std::int64_t pw, std::int64_t ph, PackRect& b) {
        const std::int64_t contact = contact_point_score(packer, f.x, f.y, pw, ph);
        if (contact > best_contact) {
            best_contact = contact;
            b = {f.x, f.y, pw, ph};
        }
    });
    // More contact is better but lower scores win, so the length is negated: a contact of 30
    // becomes -30.
    out = {best_contact < 0 ? worst : -best_contact, worst};
    return best;
}

// Adds a piece to new_free while keeping pieces of earlier splits from containing it or being
// contained in it. Only the first new_free_count entries are compared; those after them come from
// the split in progress.
void insert_new_free_rectangle(RectanglePacker& packer, const PackRect& r) {
    auto& nf = packer.new_free;
    for (std::size_t i = 0; i < packer.new_free_count;) {
        if (inside(r, nf[i])) return;
        if (inside(nf[i], r)) {
            packer.new_free_count--;
            // The last earlier piece fills the hole and the last piece of all fills the slot that
            // frees. This keeps the earlier pieces as an unbroken prefix, which new_free_count
            // relies on.
            nf[i] = nf[packer.new_free_count];
            nf[packer.new_free_count] = nf.back();
            nf.pop_back();
        } else {
            i++;
        }
    }
    nf.push_back(r);
}

// Replaces f by up to four pieces around u, each spanning the full width or height of f, so pieces
// overlap at the corners. Cutting {0, 0, 4, 3} from {0, 0, 10, 10} leaves {0, 3, 10, 7} and {4, 0,
// 6, 10}. Returns false, with nothing added, when the two merely touch or lie apart.
bool split_free_rectangle(RectanglePacker& packer, const PackRect& f, const PackRect& u) {
    const std::int64_t fr = add(f.x, f.width), ft = add(f.y, f.height);
    const std::int64_t ur = add(u.x, u.width), ut = add(u.y, u.height);
    if (u.x >= fr || ur <= f.x || u.y >= ft || ut <= f.y) return false;
    // Must be set before the first insertion, as it marks where the pieces of this split begin.
    packer.new_free_count = packer.new_free.size();
    if (u.x < fr && ur > f.x) {
        if (u.y > f.y && u.y < ft) insert_new_free_rectangle(packer, {f.x, f.y, f.width, u.y - f.y});
        if (ut < ft) insert_new_free_rectangle(packer, {f.x, ut, f.width, ft - ut});
    }
    if (u.y < ft && ut > f.y) {
        if (u.x > f.x && u.x < fr) insert_new_free_rectangle(packer, {f.x, f.y, u.x - f.x, f.height});
        if (ur < fr) insert_new_free_rectangle(packer, {ur, f.y, fr - ur, f.height});
    }
    return true;
}

// Drops new pieces that lie within a surviving free rectangle, then moves the rest into the free
// list. The reverse test is not needed: a new piece is part of a rectangle that was in the list,
// and listed rectangles do not contain one another.
void prune_free_list(RectanglePacker& packer) {
    auto& nf = packer.new_free;
    for (const PackRect& old : packer.free) {
        for (std::size_t j = 0; j < nf.size();) {
            if (inside(nf[j], old)) {
                nf[j] = nf.back();
                nf.pop_back();
            } else {
                j++;
            }
        }
    }
    packer.free.insert(packer.free.end(), nf.begin(), nf.end());
    nf.clear();
}

}  // namespace

// The whole bin is the first free rectangle, with its origin at (0, 0).
RectanglePacker::RectanglePacker(std::int64_t width, std::int64_t height, bool rotation)
    : bin_width(width), bin_height(height), allow_rotation(rotation) {
    free.push_back({0, 0, width, height});
}

// Length shared by the intervals [a, b] and [c, d]: 0..10 and 4..20 share 6. Intervals that are
// apart or meet in a point give 0, so rectangles touching only at a corner add no contact.
std::int64_t common_interval_length(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    if (d < a || b < c) return 0;
    return sub(std::min(b, d), std::max(a, c));
}

// Sums the edge length a rectangle at (x, y) would share with the bin walls and the placed
// rectangles. In an empty 100 x 100 bin, 10 x 20 at the origin scores 20 + 10 = 30. A rectangle
// spanning the bin from wall to wall counts that side once. Contact needs exactly equal
// coordinates.
std::int64_t contact_point_score(const RectanglePacker& packer, std::int64_t x, std::int64_t y, std::int64_t w,
                                 std::int64_t h) {
    std::int64_t score = 0;
    const std::int64_t right = add(x, w), top = add(y, h);
    if (x == 0 || right == packer.bin_width) score = add(score, h);
    if (y == 0 || top == packer.bin_height) score = add(score, w);
    for (const PackRect& u : packer.used) {
        const std::int64_t ur = add(u.x, u.width), ut = add(u.y, u.height);
        if (right == u.x || x == ur) score = add(score, common_interval_length(u.y, ut, y, top));
        if (top == u.y || y == ut) score = add(score, common_interval_length(u.x, ur, x, right));
    }
    return score;
}

// Finds the best position without changing the packer, so many sizes can be compared before one is
// placed. No fit, or an unknown method, gives an empty rectangle and the worst score.
PackRect score_rectangle(const RectanglePacker& packer, std::int64_t w, std::int64_t h, int method, PackScore& score) {
    score = {worst, worst};
    PackRect r;
    switch (method) {
        case PackBestShortSideFit:
            r = find_by_score(packer, w, h, score, short_side);
            break;
        case PackBestLongSideFit:
            r = find_by_score(packer, w, h, score, long_side);
            break;
        case PackBestAreaFit:
            r = find_best_area(packer, w, h, score);
            break;
        case PackBottomLeft:
            r = find_by_score(packer, w, h, score, bottom_left);
            break;
        case PackContactPoint:
            r = find_contact_point(packer, w, h, score);
            break;
        default:
            return PackRect();
    }
    if (r.height == 0) score = {worst, worst};
    return r;
}

void place_rectangle(RectanglePacker& packer, const PackRect& node) {
    for (std::size_t i = 0; i < packer.free.size();) {
        if (split_free_rectangle(packer, packer.free[i], node)) {
            // The last rectangle moves into slot i, so i must not advance before that one has been
            // tested too.
            packer.free[i] = packer.free.back();
            packer.free.pop_back();
        } else {
            i++;
        }
    }
    prune_free_list(packer);
    packer.used.push_back(node);
}

PackRect insert_rectangle(RectanglePacker& packer, std::int64_t w, std::int64_t h, int method) {
    PackScore score;
    PackRect r = score_rectangle(packer, w, h, method, score);
    if (r.height != 0) place_rectangle(packer, r);
    return r;
}

// Places the best-scoring size of all that remain, then scores the rest again, because each
// placement changes the free list. Placed sizes are removed from the caller's vector and its order
// changes; those that never fit stay in it.
std::vector<PackRect> insert_rectangles(RectanglePacker& packer, std::vector<IntVector>& sizes, int method) {
    std::vector<PackRect> out;
    while (!sizes.empty()) {
        PackScore best{worst, worst};
        std::size_t best_index = sizes.size();
        PackRect best_rect;
        for (std::size_t i = 0; i < sizes.size(); i++) {
            PackScore s;
            PackRect r = score_rectangle(packer, sizes[i].x, sizes[i].y, method, s);
            if (better(s, best)) {
                best = s;
                best_index = i;
                best_rect = r;
            }
        }
        // No remaining size has a usable position, and further placements would only shrink the
        // free space.
        if (best_index == sizes.size()) break;
        place_rectangle(packer, best_rect);
        out.push_back(best_rect);
        sizes[best_index] = sizes.back();
        sizes.pop_back();
    }
    return out;
}

std::vector<PackPlacement> pack_rectangles(const std::vector<IntVector>& sizes, int method, std::int64_t max_width,
                                           std::int64_t max_height, double aspect_ratio, double growth_factor,
                                           bool in_order, bool allow_rotation, ErrorHandler& error) {
    std::vector<PackPlacement> result;
    if (max_width < 1) max_width = worst;
    if (max_height < 1) max_height = worst;
    // Written as a negated test so that NaN also takes the default.
    if (!(aspect_ratio > 0)) aspect_ratio = static_cast<double>(max_width) / static_cast<double>(max_height);
    if (!(growth_factor > 1.0)) growth_factor = 1.1;
    if (sizes.empty()) return result;
    unsigned __int128 total = 0;
    for (const IntVector& s : sizes) {
        if (s.x < 1 || s.y < 1) {
            error.error("Sizes must all be positive for packing.");
            return result;
        }
        total += static_cast<unsigned __int128>(s.x) * static_cast<unsigned __int128>(s.y);
    }
    const double area = static_cast<double>(total);
    // The starting bin has the total area at the wanted ratio: area 200 with ratio 2 gives 20 x
    // 10.
    double w = std::sqrt(aspect_ratio * area), h = std::sqrt(area / aspect_ratio);
    // Raises a side below 1 to 1 and scales the other by the same factor, which keeps the ratio:
    // 0.1 x 1000 becomes 1 x 10000.
    if (w < 1) {
        h = h / w;
        w = 1;
    } else if (h < 1) {
        w = w / h;
        h = 1;
    }
    // Truncation to 64 bits of a value that may exceed them (or be NaN, for an infinite
    // aspect ratio) saturates instead of being undefined.
    auto truncate = [](double v) -> std::int64_t {
        if (!(v > 0)) return 0;
        if (v >= 9.2e18) return worst;
        return static_cast<std::int64_t>(v);
    };
    // Growth factors just above 1 with an unlimited side would need billions of attempts to
    // reach the end of the range; the attempts are capped (1.1 needs fewer than 500).
    for (int attempt = 0;; attempt++) {
        const std::int64_t bin_w = std::min(max_width, truncate(w + 0.5));
        const std::int64_t bin_h = std::min(max_height, truncate(h + 0.5));
        result.clear();
        RectanglePacker packer(bin_w, bin_h, allow_rotation);
        if (in_order) {
            for (std::size_t i = 0; i < sizes.size(); i++) {
                const PackRect r = insert_rectangle(packer, sizes[i].x, sizes[i].y, method);
                // Sizes are positive, so the empty rectangle of a failed insertion matches neither
                // branch and the size is left out. A square counts as not rotated.
                if (r.width == sizes[i].x && r.height == sizes[i].y)
                    result.push_back({i, r.x, r.y, false});
                else if (allow_rotation && r.width == sizes[i].y && r.height == sizes[i].x)
                    result.push_back({i, r.x, r.y, true});
            }
        } else {
            // insert_rectangles reorders its list and returns only rectangles, so each is traced
            // back to an input by its dimensions. Equal sizes are interchangeable, and the lowest
            // unused index is taken.
            std::vector<IntVector> work(sizes), lookup(sizes);
            for (const PackRect& r : insert_rectangles(packer, work, method)) {
                for (std::size_t i = 0; i < lookup.size(); i++) {
                    const bool upright = lookup[i].x == r.width && lookup[i].y == r.height;
                    const bool turned = allow_rotation && lookup[i].x == r.height && lookup[i].y == r.width;
                    if (upright || turned) {
                        result.push_back({i, r.x, r.y, !upright});
                        // Marks this input as used; no placed rectangle has zero sides, so it
                        // cannot match again.
                        lookup[i] = {0, 0};
                        break;
                    }
                }
            }
        }
        if (result.size() == sizes.size()) return result;
        w *= growth_factor;
        h *= growth_factor;
        // Growth goes on while at least one side is still within its maximum. Otherwise the
        // placements of the last attempt are returned, incomplete.
        if (!(static_cast<double>(max_width) >= w || static_cast<double>(max_height) >= h)) return result;
        // A bin already at both maxima cannot grow any further.
        if ((bin_w == max_width && bin_h == max_height) || attempt >= max_pack_attempts) return result;
    }
}

}  // namespace zolt
