/*
 * Prints, copies, bounds and compares a planar face swept along an axis. Copying goes through the
 * memo shared by one copy operation, so a solid or face reached twice is copied once. Bounds are
 * worked out in the plane of the face first and then placed on the three axes.
 */
#include "core/solids/extruded.h"

#include <algorithm>
#include <sstream>

#include "core/geometry/offset.h"
#include "core/geometry/polygon.h"

namespace zolt {

char axis_letter(std::int32_t axis) { return axis >= 0 && axis <= 2 ? static_cast<char>('x' + axis) : 'x'; }

namespace {

// Scales stored integers by 1e-5 for print, so {150000, 0} gives (1.5, 0).
void write_pair(std::ostream& out, const Vector<long, 2>& pair) {
    out << '(' << static_cast<double>(pair[0]) * 1e-5 << ", " << static_cast<double>(pair[1]) * 1e-5 << ')';
}

// Out-of-range axes (possible only from a damaged file) are treated as z.
std::size_t safe_axis(std::int32_t axis) { return axis >= 0 && axis <= 2 ? static_cast<std::size_t>(axis) : 2; }

}  // namespace

std::string Extruded::to_string(bool full) const {
    std::ostringstream out;
    if (full) {
        out << "Extruded(face=" << (face ? face->to_string(true) : std::string("None")) << ", limits=";
        write_pair(out, limits);
        out << ", dilations=";
        write_pair(out, dilations);
        out << ", axis=" << axis_letter(axis) << ", medium=" << medium_text(medium) << ')';
    } else {
        out << "Extruded " << (face ? face->to_string(false) : std::string("None")) << ", with " << axis_letter(axis)
            << " between " << static_cast<double>(limits[0]) / 100000.0 << " and "
            << static_cast<double>(limits[1]) / 100000.0;
    }
    return out.str();
}

std::shared_ptr<Structure3D> Extruded::deep_copy(bool deep, CopyMemo& memo) const {
    auto found = memo.solids.find(this);
    if (found != memo.solids.end()) return found->second;
    std::shared_ptr<Structure> new_face = face;
    // A shallow copy shares the face with the original; the medium is shared in both cases.
    if (deep && face) new_face = copy_structure_memoized(*face, memo.structures);
    auto copy = std::make_shared<Extruded>(medium, new_face, limits, dilations, axis);
    memo.solids.emplace(this, copy);
    copy->copy_properties(*this);
    return copy;
}

Box3 Extruded::bounds(ErrorHandler& error) const {
    IntBox plane;
    // An inverted box is the neutral start for box_union. It remains as it is when there is no
    // face or the dilated face vanishes.
    plane.min = {std::numeric_limits<long>::max(), std::numeric_limits<long>::max()};
    plane.max = {std::numeric_limits<long>::min(), std::numeric_limits<long>::min()};
    if (face) {
        // The larger dilation gives the widest cross section, so it alone sets the planar bounds.
        // Dilations of -50 and -20 use the face shrunk by 20, and 0 and -50 use the face
        // unchanged.
        long d = std::max(dilations[0], dilations[1]);
        if (d == 0) {
            plane = face->bounds(error);
        } else {
            std::vector<Polygon> polygons{face->to_polygon(error)};
            for (const Polygon& p : offset_polygons(polygons, d, false, error)) {
                plane = box_union(plane, p.bounds(error));
            }
        }
    }
    std::size_t a = safe_axis(axis);
    // For axis 1 the planar x goes to axis 2 and the planar y to axis 0.
    std::size_t u = (a + 1) % 3, v = (a + 2) % 3;
    Box3 box;
    // The limits may be stored in either order.
    box.min[a] = std::min(limits[0], limits[1]);
    box.max[a] = std::max(limits[0], limits[1]);
    box.min[u] = plane.min.x;
    box.max[u] = plane.max.x;
    box.min[v] = plane.min.y;
    box.max[v] = plane.max.y;
    return box;
}

// Faces match if they are the same object, both null, or equal in structure. Limits compare in
// stored order, so swapped limits make two solids unequal even though their bounds agree.
bool Extruded::operator==(const Extruded& other) const {
    if (this == &other) return true;
    if (!media_equal(medium, other.medium)) return false;
    if (face != other.face && (!face || !other.face || !structure_equal(*face, *other.face))) return false;
    return limits == other.limits && dilations == other.dilations && axis == other.axis;
}

}  // namespace zolt
