#pragma once
// Groups of touching boxes found on a task pool: the same groups, in the same order, as
// touching_box_groups gives on one thread.
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "core/base/task_pool.h"
#include "core/geometry/box_groups.h"

namespace zolt {

// touching_box_groups over [0, n) with the work shared by the pool's threads: the boxes are
// dealt into strips along x (cut where the boxes' left sides divide into runs of about equal
// count), each box into every strip its x span reaches, and each strip's boxes are grouped on
// their own. Two boxes that meet both reach the strip holding the left side of their overlap,
// so they are joined there; the groups of all strips are joined through their shared boxes.
// Groups are connected sets, which any order of joining gives alike: they come in the order of
// their smallest member, each ascending. Without a pool (or one the caller cannot use), for a
// few boxes, or where a box is upside down or not a number, this is touching_box_groups itself.
template <class Coordinate, class BoxOf>
std::vector<std::vector<std::size_t>> touching_box_groups_on(TaskPool* pool, std::size_t n, BoxOf box_of) {
    constexpr std::size_t alone_below = 4096, strip_boxes = 1024;
    if (!pool || pool->threads() < 2 || n < alone_below)
        return touching_box_groups<Coordinate>(n, box_of);
    std::vector<std::array<Coordinate, 4>> boxes(n);
    std::vector<char> odd((n + strip_boxes - 1) / strip_boxes, 0);
    run_in_pieces(pool, n, strip_boxes, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i++) {
            boxes[i] = box_of(i);
            // Every comparison of a NaN fails, and an upside-down box lies in no strip.
            if (!(boxes[i][0] <= boxes[i][2] && boxes[i][1] <= boxes[i][3])) odd[from / strip_boxes] = 1;
        }
    });
    if (std::find(odd.begin(), odd.end(), 1) != odd.end())
        return touching_box_groups<Coordinate>(n, [&boxes](std::size_t i) { return boxes[i]; });
    const std::size_t strips = std::min<std::size_t>(4 * pool->threads(), n / strip_boxes);
    // Cuts at left sides of a sample of boxes, ascending: strip s holds x in [cut[s - 1], cut[s]).
    std::vector<Coordinate> cuts;
    {
        std::vector<Coordinate> lefts;
        const std::size_t stride = std::max<std::size_t>(1, n / (strips * 64));
        for (std::size_t i = 0; i < n; i += stride) lefts.push_back(boxes[i][0]);
        std::sort(lefts.begin(), lefts.end());
        for (std::size_t s = 1; s < strips; s++) cuts.push_back(lefts[s * lefts.size() / strips]);
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    }
    const std::size_t count = cuts.size() + 1;
    auto strip_of = [&cuts](Coordinate x) {
        return static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), x) - cuts.begin());
    };
    // The members of every strip, ascending; each strip's groups as indices into them.
    std::vector<std::vector<std::size_t>> members(count);
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t last = strip_of(boxes[i][2]);
        for (std::size_t s = strip_of(boxes[i][0]); s <= last; s++) members[s].push_back(i);
    }
    std::vector<std::vector<std::vector<std::size_t>>> local(count);
    run_in_pieces(pool, count, 1, [&](std::size_t from, std::size_t to) {
        for (std::size_t s = from; s < to; s++)
            local[s] = touching_box_groups<Coordinate>(members[s].size(),
                                                       [&](std::size_t k) { return boxes[members[s][k]]; });
    });
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; i++) parent[i] = i;
    auto find = [&parent](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t s = 0; s < count; s++)
        for (const auto& group : local[s]) {
            const std::size_t first = members[s][group.front()];
            for (std::size_t k = 1; k < group.size(); k++) {
                const std::size_t a = find(first), b = find(members[s][group[k]]);
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
    return detail::groups_by_root(n, find, [](std::size_t) { return true; });
}

}  // namespace zolt
