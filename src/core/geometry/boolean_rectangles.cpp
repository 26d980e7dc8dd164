#include "core/geometry/boolean_rectangles.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "core/geometry/boolean.h"
#include "core/geometry/grid_snap.h"
#include "core/geometry/plane.h"

namespace zolt {

namespace {

// The sides of both rectangles along one axis, distinct and ascending: they cut the plane into
// at most three by three cells, each wholly inside or outside either rectangle.
struct Cuts {
    std::array<long, 4> at;
    int count;
};

Cuts cuts(long a0, long a1, long b0, long b1) {
    // a0 < a1 and b0 < b1: a merge of two sorted pairs.
    Cuts c{};
    const long low = std::min(a0, b0), high = std::max(a1, b1);
    long mid0 = std::max(a0, b0), mid1 = std::min(a1, b1);
    if (mid0 > mid1) std::swap(mid0, mid1);
    for (const long v : {low, mid0, mid1, high})
        if (c.count == 0 || c.at[c.count - 1] != v) c.at[c.count++] = v;
    return c;
}

// Whether snapping, as the read-out snaps every ring it gives, leaves the sides of both
// rectangles (moved back by the offset) where they are: then it leaves every ring made of them.
bool kept_by_snapping(const IntBox& a, const IntBox& b, const IntVector& offset, long grid) {
    const std::array<long, 8> sides = {a.min.x + offset.x, a.min.y + offset.y, a.max.x + offset.x, a.max.y + offset.y,
                                       b.min.x + offset.x, b.min.y + offset.y, b.max.x + offset.x, b.max.y + offset.y};
    std::array<long, 8> snapped = sides;
    if (!snap_longs_exact(snapped.data(), snapped.size(), grid)) {
        const GridSnapper snap(grid);
        for (long& v : snapped) v = snap(v);
    }
    return snapped == sides;
}

// Cells as bits, column * 3 + row; corners of the cells numbered column * 4 + row, which orders
// them by x, then y, as the engine's sweep does.
using CellBits = std::uint16_t;
constexpr int cell(int column, int row) { return column * 3 + row; }
constexpr int corner(int column, int row) { return column * 4 + row; }
constexpr int corner_count = 16;

// The cells joined along a side to those of `piece`, within `cells`.
CellBits grown(CellBits piece, CellBits cells) {
    constexpr CellBits not_bottom = 0b110110110, not_top = 0b011011011;
    for (;;) {
        const CellBits next = static_cast<CellBits>(
            (piece | piece << 3 | piece >> 3 | (piece & not_top) << 1 | (piece & not_bottom) >> 1) & cells);
        if (next == piece) return piece;
        piece = next;
    }
}

bool in_result(bool in_a, bool in_b, int operation) {
    switch (operation) {
        case BooleanUnion:
            return in_a || in_b;
        case BooleanIntersection:
            return in_a && in_b;
        case BooleanDifference:
            return in_a && !in_b;
        default:
            return in_a != in_b;
    }
}

// Where two cells of one piece meet at a corner only, its ring passes that corner twice; the
// engine reads such a piece out in a way of its own.
bool touches_itself(CellBits piece, CellBits cells) {
    auto has = [](CellBits bits, int c, int r) { return (bits >> cell(c, r) & 1) != 0; };
    for (int c = 1; c < 3; c++)
        for (int r = 1; r < 3; r++) {
            const bool ll = has(cells, c - 1, r - 1), lr = has(cells, c, r - 1);
            const bool ul = has(cells, c - 1, r), ur = has(cells, c, r);
            if (ll && ur && !lr && !ul && has(piece, c - 1, r - 1) && has(piece, c, r)) return true;
            if (lr && ul && !ll && !ur && has(piece, c, r - 1) && has(piece, c - 1, r)) return true;
        }
    return false;
}

// One ring in corner numbers: the points where it turns, starting after its greatest corner,
// which comes last.
struct CornerRing {
    std::array<std::int8_t, 4 * 9> at;
    int count = 0;
};

// The sides of the piece's cells that face no cell of the result, each from corner to corner
// with the piece on its left, so that the outer ring turns counter-clockwise and a hole
// clockwise.
struct Sides {
    std::array<std::int8_t, corner_count> next;
    std::uint32_t starts = 0;  // the corners some side leaves

    Sides(CellBits piece, CellBits cells, int columns, int rows) {
        next.fill(-1);
        auto filled = [&](int c, int r) { return c >= 0 && r >= 0 && c < columns && r < rows && (cells >> cell(c, r) & 1); };
        auto side = [&](int from, int to) {
            next[from] = static_cast<std::int8_t>(to);
            starts |= 1u << from;
        };
        for (CellBits rest = piece; rest; rest &= static_cast<CellBits>(rest - 1)) {
            const int k = __builtin_ctz(rest), c = k / 3, r = k % 3;
            if (!filled(c, r - 1)) side(corner(c, r), corner(c + 1, r));
            if (!filled(c + 1, r)) side(corner(c + 1, r), corner(c + 1, r + 1));
            if (!filled(c, r + 1)) side(corner(c + 1, r + 1), corner(c, r + 1));
            if (!filled(c - 1, r)) side(corner(c, r + 1), corner(c, r));
        }
    }

    // The ring through the greatest corner left, taken out of the sides.
    CornerRing ring() {
        CornerRing ring;
        const int greatest = 31 - __builtin_clz(starts);
        int previous = greatest, v = next[greatest];
        starts &= ~(1u << greatest);
        while (v != greatest) {
            const int w = next[v];
            starts &= ~(1u << v);
            if (w - v != v - previous) ring.at[ring.count++] = static_cast<std::int8_t>(v);
            previous = v;
            v = w;
        }
        ring.at[ring.count++] = static_cast<std::int8_t>(greatest);
        return ring;
    }
};

std::vector<IntVector> place(const CornerRing& ring, const Cuts& xs, const Cuts& ys, const IntVector& offset) {
    std::vector<IntVector> out(static_cast<std::size_t>(ring.count));
    for (int k = 0; k < ring.count; k++) out[k] = {xs.at[ring.at[k] / 4] + offset.x, ys.at[ring.at[k] % 4] + offset.y};
    return out;
}

}  // namespace

bool boolean_of_rectangles(const IntBox& a, const IntBox& b, int operation, const IntVector& offset, long grid,
                           std::vector<RectanglePiece>& out) {
    if (grid <= 0) return false;
    if (!kept_by_snapping(a, b, offset, grid)) return false;
    const Cuts xs = cuts(a.min.x, a.max.x, b.min.x, b.max.x), ys = cuts(a.min.y, a.max.y, b.min.y, b.max.y);
    const int columns = xs.count - 1, rows = ys.count - 1;
    CellBits cells = 0;
    for (int c = 0; c < columns; c++)
        for (int r = 0; r < rows; r++) {
            const bool in_a = xs.at[c] >= a.min.x && xs.at[c + 1] <= a.max.x && ys.at[r] >= a.min.y && ys.at[r + 1] <= a.max.y;
            const bool in_b = xs.at[c] >= b.min.x && xs.at[c + 1] <= b.max.x && ys.at[r] >= b.min.y && ys.at[r + 1] <= b.max.y;
            if (in_result(in_a, in_b, operation)) cells |= static_cast<CellBits>(1u << cell(c, r));
        }
    // The pieces, cells joined along their sides.
    std::array<CellBits, 4> pieces;
    int count = 0;
    for (CellBits rest = cells; rest; count++) {
        if (count == 4) return false;
        pieces[count] = grown(static_cast<CellBits>(rest & -rest), cells);
        rest &= static_cast<CellBits>(~pieces[count]);
        if (touches_itself(pieces[count], cells)) return false;
    }
    struct Piece {
        CornerRing outer, hole;
        bool has_hole = false;
    };
    std::array<Piece, 4> made;
    std::array<int, 4> order;
    for (int k = 0; k < count; k++) {
        Sides sides(pieces[k], cells, columns, rows);
        made[k].outer = sides.ring();
        if (sides.starts) {
            made[k].hole = sides.ring();
            made[k].has_hole = true;
            // No piece of two rectangles has more than one hole.
            if (sides.starts) return false;
        }
        order[k] = k;
    }
    std::sort(order.begin(), order.begin() + count, [&](int p, int q) {
        return made[p].outer.at[made[p].outer.count - 1] < made[q].outer.at[made[q].outer.count - 1];
    });
    out.reserve(out.size() + static_cast<std::size_t>(count));
    for (int k = 0; k < count; k++) {
        const Piece& p = made[order[k]];
        const int greatest = p.outer.at[p.outer.count - 1];
        std::vector<std::vector<IntVector>> holes;
        if (p.has_hole) holes.push_back(place(p.hole, xs, ys, offset));
        out.push_back({{xs.at[greatest / 4], ys.at[greatest % 4]},
                       Polygon(place(p.outer, xs, ys, offset), std::move(holes), normalized_rings)});
    }
    return true;
}

}  // namespace zolt
