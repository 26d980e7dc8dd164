#pragma once
// Groups of boxes that touch, directly or through others: the independent pieces of a batch of
// polygon work.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zolt {

namespace detail {

// Joins the touching boxes among `members` by a sweep along x: boxes still open at the current
// left edge are the only candidates.
template <class Coordinate, class Join>
void sweep_touching(const std::vector<std::array<Coordinate, 4>>& boxes, std::vector<std::size_t>& members,
                    std::vector<std::size_t>& open, Join join) {
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return boxes[a][0] < boxes[b][0]; });
    open.clear();
    for (std::size_t i : members) {
        const std::array<Coordinate, 4>& g = boxes[i];
        std::size_t kept = 0;
        for (std::size_t j : open) {
            const std::array<Coordinate, 4>& o = boxes[j];
            if (o[2] < g[0]) continue;
            open[kept++] = j;
            if (o[1] <= g[3] && g[1] <= o[3]) join(i, j);
        }
        open.resize(kept);
        open.push_back(i);
    }
}

// The members of each set of a union-find, sets in the order of their least member and members
// ascending; `find(i)` gives member i's root, `involved(i)` whether it is grouped at all.
template <class Find, class Involved>
std::vector<std::vector<std::size_t>> groups_by_root(std::size_t n, Find find, Involved involved) {
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> slot(n, n);
    for (std::size_t i = 0; i < n; i++) {
        if (!involved(i)) continue;
        const std::size_t root = find(i);
        if (slot[root] == n) {
            slot[root] = groups.size();
            groups.emplace_back();
        }
        groups[slot[root]].push_back(i);
    }
    return groups;
}

}  // namespace detail

// `box_of(i)` gives box i as {x0, y0, x1, y1} (closed intervals, so touching boxes meet).
// Groups come in the order of their smallest member, each member list ascending.
//
// Boxes are dropped into square cells about twice their usual size and only boxes sharing a
// cell are compared, so rows and columns of boxes cost their count, not the count times a row
// (as the sweep alone does); the few boxes spanning many cells are compared with every box.
template <class Coordinate, class BoxOf>
std::vector<std::vector<std::size_t>> touching_box_groups(std::size_t n, BoxOf box_of) {
    std::vector<std::array<Coordinate, 4>> boxes(n);
    for (std::size_t i = 0; i < n; i++) boxes[i] = box_of(i);
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; i++) parent[i] = i;
    auto find = [&parent](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    auto join = [&](std::size_t i, std::size_t j) {
        const std::size_t a = find(i), b = find(j);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    };
    auto meet = [&](std::size_t i, std::size_t j) {
        const std::array<Coordinate, 4>& g = boxes[i];
        const std::array<Coordinate, 4>& o = boxes[j];
        return o[0] <= g[2] && g[0] <= o[2] && o[1] <= g[3] && g[1] <= o[3];
    };
    std::vector<std::size_t> members, open;
    // Cells of at most this many boxes are compared pair by pair, larger ones swept.
    constexpr std::size_t pairwise_up_to = 24;
    // A box spanning more cells than this is compared with every box.
    constexpr double cells_per_box = 16;
    constexpr std::size_t large_boxes_at_most = 64;
    bool bucketed = false;
    if (n > 2 * pairwise_up_to) {
        std::vector<double> sizes(n);
        double x_low = static_cast<double>(boxes[0][0]), y_low = static_cast<double>(boxes[0][1]);
        for (std::size_t i = 0; i < n; i++) {
            sizes[i] = std::max(static_cast<double>(boxes[i][2]) - static_cast<double>(boxes[i][0]),
                                static_cast<double>(boxes[i][3]) - static_cast<double>(boxes[i][1]));
            x_low = std::min(x_low, static_cast<double>(boxes[i][0]));
            y_low = std::min(y_low, static_cast<double>(boxes[i][1]));
        }
        std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n / 2), sizes.end());
        const double cell = 2 * sizes[n / 2];
        // The cell of a coordinate never decreases with it, so boxes that meet share a cell.
        auto cell_of = [&](Coordinate c, double low) {
            return static_cast<std::int64_t>(std::floor((static_cast<double>(c) - low) / cell));
        };
        std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> entries;
        std::vector<std::size_t> large;
        bool usable = cell > 0 && std::isfinite(cell);
        for (std::size_t i = 0; usable && i < n; i++) {
            const std::int64_t cx0 = cell_of(boxes[i][0], x_low), cx1 = cell_of(boxes[i][2], x_low);
            const std::int64_t cy0 = cell_of(boxes[i][1], y_low), cy1 = cell_of(boxes[i][3], y_low);
            if (static_cast<double>(cx1 - cx0 + 1) * static_cast<double>(cy1 - cy0 + 1) > cells_per_box) {
                large.push_back(i);
                usable = large.size() <= large_boxes_at_most;
                continue;
            }
            for (std::int64_t cx = cx0; cx <= cx1; cx++)
                for (std::int64_t cy = cy0; cy <= cy1; cy++) entries.push_back({{cx, cy}, i});
        }
        if (usable) {
            bucketed = true;
            std::sort(entries.begin(), entries.end());
            for (std::size_t k = 0; k < entries.size();) {
                std::size_t end = k;
                while (end < entries.size() && entries[end].first == entries[k].first) end++;
                if (end - k <= pairwise_up_to) {
                    for (std::size_t a = k; a < end; a++)
                        for (std::size_t b = a + 1; b < end; b++)
                            if (meet(entries[a].second, entries[b].second)) join(entries[a].second, entries[b].second);
                } else {
                    members.clear();
                    for (std::size_t a = k; a < end; a++) members.push_back(entries[a].second);
                    detail::sweep_touching(boxes, members, open, join);
                }
                k = end;
            }
            for (std::size_t i : large)
                for (std::size_t j = 0; j < n; j++)
                    if (j != i && meet(i, j)) join(i, j);
        }
    }
    if (!bucketed) {
        members.resize(n);
        for (std::size_t i = 0; i < n; i++) members[i] = i;
        detail::sweep_touching(boxes, members, open, join);
    }
    return detail::groups_by_root(n, find, [](std::size_t) { return true; });
}

}  // namespace zolt
