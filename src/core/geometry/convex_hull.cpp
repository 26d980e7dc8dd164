// The only unit that calls the hull library. It reports errors by long-jumping inside its
// own entry point, so the frame that calls it holds nothing with a destructor: it reads
// plain arrays and writes the hull's point indices into a plain buffer.
#include "core/geometry/convex_hull.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

namespace zolt {

namespace {

constexpr std::size_t largest_hull_input = 2147483631;

// Hull point indices into `ids` (room for `count`); the number written goes to `written`.
// Returns the library's exit code.
int run_qhull(double* coordinates, int count, long* ids, long* written) {
    qhT context;
    qhT* qh = &context;
    QHULL_LIB_CHECK
    qh_zero(qh, stderr);
    char command[] = "qhull";
    int exit_code = qh_new_qhull(qh, 2, count, coordinates, False, command, nullptr, stderr);
    *written = 0;
    if (exit_code == 0) {
        facetT* facet = qh->facet_list;
        vertexT* vertex = nullptr;
        const int vertices = qh->num_vertices;
        for (int i = 0; i < vertices && facet && *written < count; i++) {
            facet = qh_nextfacet2d(facet, &vertex);
            if (!vertex) break;
            ids[(*written)++] = qh_pointid(qh, vertex->point);
        }
    }
    qh_freeqhull(qh, !qh_ALL);
    int current_long = 0, total_long = 0;
    qh_memfreeshort(qh, &current_long, &total_long);
    if (current_long || total_long)
        std::fprintf(stderr, "Qhull internal warning: did not free %d bytes of long memory (%d pieces)\n",
                     total_long, current_long);
    return exit_code;
}

// Exactly, in integers: qhull reports a line of points with one x as an input error rather
// than as singular input, so the line is recognised before qhull is asked.
bool all_on_one_line(const IntVector* first, const IntVector* last) {
    const IntVector* other = std::find_if(first, last, [&](const IntVector& p) { return !(p == *first); });
    if (other == last) return true;
    const __int128 dx = static_cast<__int128>(other->x) - first->x;
    const __int128 dy = static_cast<__int128>(other->y) - first->y;
    return std::all_of(first, last, [&](const IntVector& p) {
        return dx * (static_cast<__int128>(p.y) - first->y) == dy * (static_cast<__int128>(p.x) - first->x);
    });
}

// The two ends of a line of points, by the extremes of their coordinates.
std::vector<IntVector> line_ends(const IntVector* first, const IntVector* last) {
    IntVector lo = *first, hi = *first;
    for (const IntVector* p = first; p != last; ++p) {
        lo = {std::min(lo.x, p->x), std::min(lo.y, p->y)};
        hi = {std::max(hi.x, p->x), std::max(hi.y, p->y)};
    }
    const bool rising = std::any_of(first, last, [&](const IntVector& p) { return p == lo || p == hi; });
    if (rising) return {lo, hi};
    return {IntVector{lo.x, hi.y}, IntVector{hi.x, lo.y}};
}

}  // namespace

std::vector<IntVector> convex_hull_points(const IntVector* first, const IntVector* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= 3) return std::vector<IntVector>(first, last);
    if (n > largest_hull_input) {
        const IntVector* middle = first + n / 2;
        std::vector<IntVector> combined = convex_hull_points(first, middle);
        std::vector<IntVector> second = convex_hull_points(middle, last);
        combined.insert(combined.end(), second.begin(), second.end());
        return convex_hull_points(combined.data(), combined.data() + combined.size());
    }
    if (all_on_one_line(first, last)) return line_ends(first, last);
    std::vector<double> coordinates(2 * n);
    for (std::size_t i = 0; i < n; i++) {
        coordinates[2 * i] = static_cast<double>(first[i].x) * 1e-5;
        coordinates[2 * i + 1] = static_cast<double>(first[i].y) * 1e-5;
    }
    std::vector<long> ids(n);
    long written = 0;
    const int exit_code = run_qhull(coordinates.data(), static_cast<int>(n), ids.data(), &written);
    if (exit_code == 0) {
        // The input points themselves, by index: exact whatever their magnitude.
        std::vector<IntVector> hull;
        hull.reserve(static_cast<std::size_t>(written));
        for (long i = 0; i < written; i++)
            if (ids[i] >= 0 && static_cast<std::size_t>(ids[i]) < n) hull.push_back(first[ids[i]]);
        return hull;
    }
    if (exit_code == qh_ERRsingular) return line_ends(first, last);
    return std::vector<IntVector>(first, last);
}

std::vector<IntVector> convex_hull(const std::vector<IntVector>& points) {
    return convex_hull_points(points.data(), points.data() + points.size());
}

Polygon convex_hull_polygon(const std::vector<std::shared_ptr<Polygon>>& polygons) {
    std::vector<IntVector> points;
    for (const auto& p : polygons)
        if (p) points.insert(points.end(), p->vertices.begin(), p->vertices.end());
    return Polygon(convex_hull(points), {});
}

}  // namespace zolt
