#pragma once
// A planar face swept along a coordinate axis between two limits, grown or shrunk by the
// dilations at the lower and upper limit. The face's first planar coordinate runs along
// (axis + 1) mod 3 and its second along (axis + 2) mod 3.
#include <memory>
#include <string>

#include "core/geometry/structure.h"
#include "core/geometry/vector.h"
#include "core/solids/structure3d.h"

namespace zolt {

class Extruded : public Structure3D {
public:
    std::shared_ptr<Structure> face;
    Vector<long, 2> limits;
    Vector<long, 2> dilations;
    std::int32_t axis;

    Extruded(std::shared_ptr<Medium> medium, std::shared_ptr<Structure> face, Vector<long, 2> limits,
             Vector<long, 2> dilations, std::int32_t axis)
        : Structure3D(ExtrudedKind, std::move(medium)),
          face(std::move(face)),
          limits(limits),
          dilations(dilations),
          axis(axis) {}

    std::string to_string(bool full) const override;
    std::shared_ptr<Structure3D> deep_copy(bool deep, CopyMemo& memo) const override;
    Box3 bounds(ErrorHandler& error) const override;
    bool operator==(const Extruded& other) const;
};

// "x", "y" or "z"; an axis out of range prints as "x".
char axis_letter(std::int32_t axis);

}  // namespace zolt
