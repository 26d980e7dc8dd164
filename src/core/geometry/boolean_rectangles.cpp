#include "core/geometry/boolean_rectangles.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/geometry/boolean.h"

namespace zolt {

namespace {

// The sides of both rectangles along one axis, distinct and ascending: they cut the plane into
// at most three by three cells, each wholly inside or outside either rectangle.
struct Cuts {
    std::array<long, 4> at{};
    int count = 0;
};

Cuts cuts(long a0, long a1, long b0, long b1) {
    Cuts c;
    c.at = {a0, a1, b0, b1};
    std::sort(c.at.begin(), c.at.end());
    c.count = static_cast<int>(std::unique(c.at.begin(), c.at.end()) - c.at.begin());
    return c;
}

// Corners of the cells are numbered column * 4 + row.
constexpr int corner(int column, int row) { return column * 4 + row; }
constexpr int corners = 16;

constexpr int empty = -1, unlabelled = -2;

struct Cells {
    int columns = 0, rows = 0;
    int label[3][3] = {};
    bool filled(int c, int r) const { return c >= 0 && r >= 0 && c < columns && r < rows && label[c][r] != empty; }
};

bool covers(const IntBox& box, const Cuts& xs, const Cuts& ys, int c, int r) {
    return xs.at[c] >= box.min.x && xs.at[c + 1] <= box.max.x && ys.at[r] >= box.min.y && ys.at[r + 1] <= box.max.y;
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

// Labels the pieces (cells joined along a side) 0, 1, ...; returns how many there are.
int label_pieces(Cells& cells) {
    int pieces = 0;
    std::array<std::pair<int, int>, 9> stack;
    for (int c = 0; c < cells.columns; c++)
        for (int r = 0; r < cells.rows; r++) {
            if (cells.label[c][r] != unlabelled) continue;
            std::size_t top = 0;
            cells.label[c][r] = pieces;
            stack[top++] = {c, r};
            while (top) {
                const auto [x, y] = stack[--top];
                const std::pair<int, int> sides[] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
                for (const auto& [u, v] : sides)
                    if (cells.filled(u, v) && cells.label[u][v] == unlabelled) {
                        cells.label[u][v] = pieces;
                        stack[top++] = {u, v};
                    }
            }
            pieces++;
        }
    return pieces;
}

// Where two cells of one piece meet at a corner only, its ring passes that corner twice; the
// engine reads such a piece out in a way of its own.
bool touches_itself(const Cells& cells) {
    for (int c = 1; c < cells.columns; c++)
        for (int r = 1; r < cells.rows; r++) {
            const bool ll = cells.filled(c - 1, r - 1), lr = cells.filled(c, r - 1);
            const bool ul = cells.filled(c - 1, r), ur = cells.filled(c, r);
            if (ll && ur && !lr && !ul && cells.label[c - 1][r - 1] == cells.label[c][r]) return true;
            if (lr && ul && !ll && !ur && cells.label[c][r - 1] == cells.label[c - 1][r]) return true;
        }
    return false;
}

// One ring of a piece in corner numbers, before it is placed: only the points where it turns.
struct CornerRing {
    std::array<int, 4 * 9> at{};
    int count = 0;
    int doubled_area = 0;  // in cell steps; positive counter-clockwise
};

// The rings of one piece: the sides of its cells that face no cell of it, each run with the
// piece on its left, so the outer ring turns counter-clockwise and a hole clockwise.
// More than two rings (which two rectangles never make) give 3.
int piece_rings(const Cells& cells, int piece, std::array<CornerRing, 2>& rings) {
    std::array<int, corners> next;
    next.fill(-1);
    for (int c = 0; c < cells.columns; c++)
        for (int r = 0; r < cells.rows; r++) {
            if (cells.label[c][r] != piece) continue;
            if (!cells.filled(c, r - 1)) next[corner(c, r)] = corner(c + 1, r);
            if (!cells.filled(c + 1, r)) next[corner(c + 1, r)] = corner(c + 1, r + 1);
            if (!cells.filled(c, r + 1)) next[corner(c + 1, r + 1)] = corner(c, r + 1);
            if (!cells.filled(c - 1, r)) next[corner(c, r + 1)] = corner(c, r);
        }
    int count = 0;
    for (int start = 0; start < corners; start++) {
        if (next[start] < 0) continue;
        if (count == 2) return 3;
        CornerRing& ring = rings[count++];
        // Along the run from `start`, keeping the corners where the direction changes.
        std::array<int, 4 * 9> path;
        int length = 0;
        for (int v = start; next[v] >= 0;) {
            path[length++] = v;
            const int w = next[v];
            next[v] = -1;
            v = w;
        }
        for (int k = 0; k < length; k++) {
            const int p = path[k == 0 ? length - 1 : k - 1], v = path[k], q = path[k + 1 == length ? 0 : k + 1];
            if ((q - v) != (v - p)) ring.at[ring.count++] = v;
        }
        for (int k = 0; k < ring.count; k++) {
            const int p = ring.at[k], q = ring.at[k + 1 == ring.count ? 0 : k + 1];
            ring.doubled_area += (p / 4) * (q % 4) - (q / 4) * (p % 4);
        }
    }
    return count;
}

// The ring placed on the cuts and moved by the offset, starting after its greatest corner (by
// x, then y, which corner numbers order alike).
std::vector<IntVector> place(const CornerRing& ring, const Cuts& xs, const Cuts& ys, const IntVector& offset) {
    int top = 0;
    for (int k = 1; k < ring.count; k++)
        if (ring.at[k] > ring.at[top]) top = k;
    std::vector<IntVector> out;
    out.reserve(static_cast<std::size_t>(ring.count));
    for (int k = 1; k <= ring.count; k++) {
        const int v = ring.at[(top + k) % ring.count];
        out.push_back({xs.at[v / 4] + offset.x, ys.at[v % 4] + offset.y});
    }
    return out;
}

}  // namespace

bool boolean_of_rectangles(const IntBox& a, const IntBox& b, int operation, const IntVector& offset, long grid,
                           std::vector<RectanglePiece>& out) {
    if (grid <= 0) return false;
    for (const long v : {a.min.x, a.min.y, a.max.x, a.max.y, b.min.x, b.min.y, b.max.x, b.max.y})
        if (v % grid != 0) return false;
    const Cuts xs = cuts(a.min.x, a.max.x, b.min.x, b.max.x), ys = cuts(a.min.y, a.max.y, b.min.y, b.max.y);
    Cells cells;
    cells.columns = xs.count - 1;
    cells.rows = ys.count - 1;
    for (int c = 0; c < cells.columns; c++)
        for (int r = 0; r < cells.rows; r++)
            cells.label[c][r] =
                in_result(covers(a, xs, ys, c, r), covers(b, xs, ys, c, r), operation) ? unlabelled : empty;
    const int pieces = label_pieces(cells);
    if (pieces > 4 || touches_itself(cells)) return false;
    struct Piece {
        std::array<CornerRing, 2> rings;
        int outer = 0, count = 0, greatest = 0;
    };
    std::array<Piece, 4> made;
    std::array<int, 4> order{};
    for (int piece = 0; piece < pieces; piece++) {
        Piece& p = made[piece];
        p.count = piece_rings(cells, piece, p.rings);
        if (p.count < 1 || p.count > 2) return false;
        p.outer = p.rings[0].doubled_area > 0 ? 0 : 1;
        const CornerRing& outer = p.rings[p.outer];
        p.greatest = *std::max_element(outer.at.begin(), outer.at.begin() + outer.count);
        order[piece] = piece;
    }
    // Corner numbers order the corners by x, then y, as the engine's sweep does.
    std::sort(order.begin(), order.begin() + pieces, [&](int p, int q) { return made[p].greatest < made[q].greatest; });
    for (int k = 0; k < pieces; k++) {
        const Piece& p = made[order[k]];
        std::vector<std::vector<IntVector>> holes;
        if (p.count == 2) holes.push_back(place(p.rings[1 - p.outer], xs, ys, offset));
        out.push_back({{xs.at[p.greatest / 4], ys.at[p.greatest % 4]},
                       Polygon(place(p.rings[p.outer], xs, ys, offset), std::move(holes), normalized_rings)});
    }
    return true;
}

}  // namespace zolt
