// The shared polygon construction of the generators, the linear taper and the cross.
#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/parametric/generators.h"

namespace zolt {

std::shared_ptr<Polygon> make_snapped_polygon(std::vector<IntVector> ring) {
    // The polygon constructor snaps to the configured grid and removes repeated points.
    return std::make_shared<Polygon>(std::move(ring), std::vector<std::vector<IntVector>>{});
}

std::shared_ptr<Polygon> make_linear_taper(std::int64_t length, std::int64_t w0, std::int64_t w1) {
    if (length <= 0 || w0 < 0 || w1 < 0 || (w0 == 0 && w1 == 0)) return nullptr;
    std::vector<IntVector> ring{{0, -(w0 / 2)}, {length, -(w1 / 2)}, {length, w1 / 2}, {0, w0 / 2}};
    remove_repeated_points(ring);
    return make_snapped_polygon(std::move(ring));
}

std::shared_ptr<Polygon> make_cross(std::int64_t a, std::int64_t b) {
    const std::int64_t hw = b / 2;
    if (a <= 0 || b <= 1 || hw >= a) return nullptr;
    std::vector<IntVector> ring{{-a, -hw}, {-hw, -hw}, {-hw, -a}, {hw, -a}, {hw, -hw}, {a, -hw},
                                {a, hw},   {hw, hw},   {hw, a},   {-hw, a}, {-hw, hw}, {-a, hw}};
    return make_snapped_polygon(std::move(ring));
}

}  // namespace zolt
