#pragma once
// Rings whose edges run over one another along a stretch of line: a slit or a spike of no
// width, the folds of a tight path outline running back along a piece's centre line, a stretch
// a ring goes along and back, a hole lying on its outline. Under the even-odd rule such a
// stretch bounds nothing, yet a triangulator takes it for one boundary and the union may put it
// where it does not belong. The rings without every stretch covered an even number of times
// fill the same region and give both engines edges that overlap nowhere.
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

// The edges of all rings, every stretch of line that edges cover an even number of times taken
// out, chained into closed loops of at least 3 points each (a loop may pass a point twice).
// False, with `loops` untouched, when no two edges overlap along a stretch, or when a coordinate
// lies beyond +-(2^61 - 1). True with no loops when every edge went.
bool cancel_doubled_stretches(const std::vector<const std::vector<IntVector>*>& rings,
                              std::vector<std::vector<IntVector>>& loops);

}  // namespace zolt
