#pragma once
// Groups of boxes that touch, directly or through others: the independent pieces of a batch of
// polygon work.
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace zolt {

// `box_of(i)` gives box i as {x0, y0, x1, y1} (closed intervals, so touching boxes meet).
// Groups come in the order of their smallest member, each member list ascending.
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
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a][0] < boxes[b][0]; });
    // Sweep along x; boxes still open at the current left edge are the only candidates.
    std::vector<std::size_t> open;
    for (std::size_t i : order) {
        const std::array<Coordinate, 4>& g = boxes[i];
        std::size_t kept = 0;
        for (std::size_t j : open) {
            const std::array<Coordinate, 4>& o = boxes[j];
            if (o[2] < g[0]) continue;
            open[kept++] = j;
            if (o[1] <= g[3] && g[1] <= o[3]) {
                const std::size_t a = find(i), b = find(j);
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
        open.resize(kept);
        open.push_back(i);
    }
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> slot(n, n);
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t root = find(i);
        if (slot[root] == n) {
            slot[root] = groups.size();
            groups.emplace_back();
        }
        groups[slot[root]].push_back(i);
    }
    return groups;
}

}  // namespace zolt
