#pragma once
// A closed triangle mesh with outward normals (counter-clockwise index order), in database
// units. Indices are kept as given; they are not checked against the vertex count.
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/solids/structure3d.h"

namespace zolt {

using Vertex3 = std::array<std::int64_t, 3>;
using Triangle3 = std::array<std::uint64_t, 3>;

class Polyhedron : public Structure3D {
public:
    std::vector<Vertex3> vertices;
    std::vector<Triangle3> triangles;

    Polyhedron(std::shared_ptr<Medium> medium, std::vector<Vertex3> vertices, std::vector<Triangle3> triangles)
        : Structure3D(PolyhedronKind, std::move(medium)),
          vertices(std::move(vertices)),
          triangles(std::move(triangles)) {}

    // Every directed edge is matched by exactly one edge running the other way, and no
    // directed edge occurs twice.
    bool is_valid() const;
    std::string to_string(bool full) const override;
    std::shared_ptr<Structure3D> deep_copy(bool deep, CopyMemo& memo) const override;
    // All zero without vertices.
    Box3 bounds() const;
    Box3 bounds(ErrorHandler&) const override { return bounds(); }
    bool operator==(const Polyhedron& other) const;

    // ASCII PLY 1.0; true when the stream is still good afterwards. False, part-way, once the
    // work is asked to stop (`interrupt_requested`).
    bool to_ply(std::ostream& out) const;
};

// Writes the PLY text to a temporary file beside `filename` and renames it into place, so a
// failed or interrupted write never replaces an existing file. An empty name gives
// "polyhedron_0x<address>.ply" in the working directory.
bool polyhedron_write_ply(const Polyhedron& polyhedron, const std::string& filename);

// Real numbers of the text forms: general notation, six significant digits.
std::string format_real(double value);

}  // namespace zolt
