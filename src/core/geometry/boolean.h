#pragma once
// Polygon-set booleans on database units (Boost.Polygon arbitrary-angle sets). Within one
// operand the polygons are joined first; results are new polygons with holes, snapped to
// the configured grid, outer rings counter-clockwise and holes clockwise. Where the rounding to
// the grid leaves rings crossing, touching the wrong way or nested wrongly (snapped_faults.h),
// the polygons concerned are bent through the grid and united again, so that every ring is
// simple, every hole lies inside its own outer ring and the polygons' solid parts stay apart.
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"

namespace zolt {

class TaskPool;

enum BooleanOperation : int {
    BooleanUnion = 0,         // '+'
    BooleanIntersection = 1,  // '*'
    BooleanDifference = 2,    // '-'
    BooleanXor = 3,           // '^'
};

// The boolean engine's scanline fails (crashes or gives wrong results) once coordinates
// pass about 2^31 in magnitude. Operands lying farther out are moved next to the origin
// for the computation (by a multiple of the grid) and moved back; operands whose extent
// exceeds the limit are refused through the handler.
inline constexpr long boolean_coordinate_limit = 1L << 31;

// Any other operation code gives an empty result. The library's failures (memory, or
// coordinates it cannot handle) are reported on the handler and give an empty result.
std::vector<Polygon> boolean_operation(const Polygon& a, const Polygon& b, int operation,
                                       ErrorHandler& error);
// Large operands are split into groups of polygons that cannot interact, run on a task pool
// and merged back into the order of one run; `Grouping::single_run` computes them in one run,
// which gives the same result (for comparison).
enum class Grouping { automatic, single_run };
// Operands whose edges all run along the axes go through the engine's rectilinear sets, which
// give the same polygons in the same order without the points where the general sweep cut a
// straight edge (a ring may start at another of its corners, holes may come in another order);
// `Engine::general` keeps them in the general sweep, and every call in one sweep of both operands
// (no shortcut for operands lying apart, a lone simple ring or two rectangles), for comparison.
enum class Engine { automatic, general };
std::vector<Polygon> merge_polygons(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                    int operation, ErrorHandler& error, Grouping grouping = Grouping::automatic,
                                    Engine engine = Engine::automatic);
// The union read out as the engine gives it, neither snapped to the grid nor measured against
// it (only repeated points removed), for callers that edit the rings before they snap them.
std::vector<Polygon> unite_unsnapped(const std::vector<Polygon>& polygons, ErrorHandler& error);
// Rings rounded to the grid may cross where edges ran within a step of each other: where the
// polygons' rings cross, the crossings become points of the grid and the polygons they join are
// united again (in the place of the first). Polygons without crossings stay as they are. With a
// pool (one the caller holds, not running a batch) the search and the unions share its threads.
void repair_snapped_crossings(std::vector<Polygon>& polygons, TaskPool* pool = nullptr);
// Every element must be a Polygon (kind 2); other kinds are converted with to_polygon.
std::vector<Polygon> merge_structures(const std::vector<std::shared_ptr<Structure>>& a,
                                      const std::vector<std::shared_ptr<Structure>>& b,
                                      int operation, ErrorHandler& error);

}  // namespace zolt
