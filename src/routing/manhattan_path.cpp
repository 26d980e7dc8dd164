/*
 * Builds an axis-parallel corner list by turning the input into targets and walking through them.
 * Coordinates are expanded into corner points first, so both input forms share one walk. When only
 * the end axis is given, the walk runs from end to start and the corners are reversed last. When
 * both axes are given, an extra target half way sets up the arrival.
 */
#include "routing/manhattan_path.h"

#include <algorithm>

namespace zolt {

namespace {

long clamp_axis(long axis) { return axis < 0 ? -1 : (axis == 0 ? 0 : 1); }

// Runs the alternating coordinates from `from`, starting along axis k, and closes on the
// coordinate of `to` along the axis reached last.
void alternate(std::vector<IntVector>& corners, IntVector from, const IntVector& to, int k,
               const std::vector<long>& values) {
    // With from (0,0), to (10,10), k 0 and values 5 and 7 this gives (5,0), (5,7) and (10,7); the
    // walk in manhattan_path adds the last leg.
    for (long w : values) {
        from[k] = w;
        corners.push_back(from);
        k = 1 - k;
    }
    from[k] = to[k];
    corners.push_back(from);
}

}  // namespace

ManhattanPathResult manhattan_path(const ManhattanPathInput& input) {
    const IntVector& c1 = input.start;
    const IntVector& c2 = input.end;
    const long a = clamp_axis(input.start_axis);
    const long b = clamp_axis(input.end_axis);
    const bool a_free = input.start_axis < 0;
    const bool b_free = input.end_axis < 0;

    std::vector<IntVector> targets;
    int free_start_axis = 0;  // the axis the coordinate form starts on when both ends are free
    if (!input.coordinate_form) {
        targets = input.points;
    } else if (!a_free) {
        alternate(targets, c1, c2, static_cast<int>(a), input.values);
    } else if (b_free) {
        // A first value equal to the start's y is read as a y coordinate. That step has no length,
        // so the path can leave along x.
        if (!input.values.empty())
            free_start_axis = input.values.front() == c1.y ? 1 : 0;
        else
            free_start_axis = c1.x == c2.x ? 1 : 0;
        alternate(targets, c1, c2, free_start_axis, input.values);
    } else {
        std::vector<long> reversed(input.values.rbegin(), input.values.rend());
        alternate(targets, c2, c1, static_cast<int>(b), reversed);
        std::reverse(targets.begin(), targets.end());
    }

    ManhattanPathResult result;
    std::vector<IntVector>& corners = result.corners;
    const bool backward = a_free && !b_free;
    int k;
    if (backward) {
        corners.reserve(2 * (targets.size() + 2));
        corners.push_back(c2);
        std::reverse(targets.begin(), targets.end());
        targets.push_back(c1);
        k = static_cast<int>(b);
    } else {
        if (!b_free) {
            const IntVector& source = targets.empty() ? c1 : targets.back();
            // From (0,0) to (10,4) with b 0 this becomes (5,4), and the last segment runs along x.
            IntVector arrival = c2;
            // Arrive along axis b: the turn onto it happens half way.
            arrival[b] = (source[b] + c2[b]) / 2;
            targets.push_back(arrival);
        }
        targets.push_back(c2);
        corners.reserve(2 * (targets.size() + 2));
        corners.push_back(c1);
        if (!a_free)
            k = static_cast<int>(a);
        else if (input.coordinate_form)
            k = free_start_axis;
        else
            k = targets.front().x == c1.x ? 1 : 0;
    }

    // q is the corner reached, k the axis of the current segment and s its direction, 0 before the
    // first move.
    IntVector q = corners.front();
    int s = 0;
    for (const IntVector& t : targets) {
        int j = 1 - k;
        if (q[k] != t[k]) {
            int d = t[k] > q[k] ? 1 : -1;
            if (s + d != 0) {
                q[k] = t[k];
                // The first corner is the fixed starting point and must stay; a later one slides
                // along its segment instead of leaving a corner in mid-line.
                if (corners.size() == 1)
                    corners.push_back(q);
                else
                    corners.back() = q;
                s = d;
            } else if (q[j] != t[j]) {
                // Behind and off the line: a detour of two corners.
                q[j] = t[j];
                // From (5,0) heading towards larger x, the target (2,3) adds (5,3) and (2,3), so
                // the path does not run back over its own segment.
                corners.push_back(q);
                q[k] = t[k];
                corners.push_back(q);
                s = d;
            } else {
                // Behind on the same line: the last corner gives way to the target.
                result.skipped.push_back(corners.back());
                q[k] = t[k];
                corners.back() = q;
                // The direction is taken again from the corner before. After (0,0) and (5,0),
                // target (2,0) keeps s at 1, (-3,0) makes it -1, and (0,0) makes it 0, which
                // allows either way next.
                long before = corners[corners.size() - 2][k];
                s = t[k] > before ? 1 : (t[k] < before ? -1 : 0);
            }
        }
        if (q[j] != t[j]) {
            s = t[j] > q[j] ? 1 : -1;
            q[j] = t[j];
            corners.push_back(q);
            k = j;
        }
    }
    if (backward) std::reverse(corners.begin(), corners.end());
    return result;
}

}  // namespace zolt
