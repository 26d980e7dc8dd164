#pragma once
// Growing and shrinking polygon sets, healing away features below a size, and the even-odd
// union of rings. Results are new polygons on the configured grid, with holes.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"

namespace zolt {

// distance > 0 grows every polygon as given (no union first), < 0 shrinks the union of the
// polygons, 0 gives the union. Mitred joins (limit 5 distances), or round joins within the
// configured tolerance. Polygons too narrow to survive a shrink drop out before the
// offsetter runs; operands beyond its range are refused through the handler.
std::vector<Polygon> offset_polygons(const std::vector<Polygon>& polygons, std::int64_t distance, bool round_joins,
                                     ErrorHandler& error);
// The same on shared structures (polygons; other kinds are converted).
std::vector<Polygon> offset_structures(const std::vector<std::shared_ptr<Structure>>& structures,
                                       std::int64_t distance, bool round_joins, ErrorHandler& error);

// Opening then closing by feature_size of the region the polygons cover (overlaps count once):
// parts narrower than it vanish and gaps narrower than it close. A negative size closes first.
// Mitred joins throughout.
std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, std::int64_t feature_size,
                                   ErrorHandler& error);
std::vector<Polygon> heal_structures(const std::vector<std::shared_ptr<Structure>>& structures,
                                     std::int64_t feature_size, ErrorHandler& error);

// Union of every ring with the even-odd rule (overlaps of an even count are outside).
std::vector<Polygon> union_polytree(const std::vector<Polygon>& polygons, ErrorHandler& error);

}  // namespace zolt
