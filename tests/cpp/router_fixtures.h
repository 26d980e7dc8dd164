#pragma once
// Route components shared by the router tests: a 90-degree bend drawn as an L of waveguide
// through its corner, and a four-port crossing drawn as two bars.
#include <memory>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"

namespace zolt::test {

inline Polygon box_polygon(long x0, long y0, long x1, long y1) {
    return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {});
}

// Ports at (-radius, 0) facing +x and (0, radius) facing -y; the waveguide is 2 * half_width wide.
inline std::shared_ptr<Component> l_bend(long radius, long half_width) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    c->ports["P0"] = std::make_shared<Port>(IntVector{-radius, 0}, 0, spec);
    c->ports["P1"] = std::make_shared<Port>(IntVector{0, radius}, 270, spec);
    const long h = half_width;
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(
        std::vector<IntVector>{{-radius, -h}, {h, -h}, {h, radius}, {-h, radius}, {-h, h}, {-radius, h}},
        std::vector<std::vector<IntVector>>{}));
    return c;
}

// Ports W, E, S, N at distance `half` from the centre, facing inwards.
inline std::shared_ptr<Component> bar_crossing(long half, long half_width) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    c->ports["W"] = std::make_shared<Port>(IntVector{-half, 0}, 0, spec);
    c->ports["E"] = std::make_shared<Port>(IntVector{half, 0}, 180, spec);
    c->ports["S"] = std::make_shared<Port>(IntVector{0, -half}, 90, spec);
    c->ports["N"] = std::make_shared<Port>(IntVector{0, half}, 270, spec);
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(box_polygon(-half, -half_width, half, half_width)));
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(box_polygon(-half_width, -half, half_width, half)));
    return c;
}

}  // namespace zolt::test
