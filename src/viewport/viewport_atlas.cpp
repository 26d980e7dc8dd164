/*
 * Chooses the cells that can be drawn from a list of child placements, their recipe, and writes
 * cells, placements and point lists as one byte payload. The planning step walks the cell graph
 * depth first with its own stack, under two budgets shared by the whole scene. The payload step
 * then decides which point lists fit and writes header, cell records, placement records and
 * displacements. The order of plan.placements ties these parts together: recipe offsets, inclusion
 * flags and displacement offsets all follow it, so the loops over it must keep the same order.
 */
#include "viewport/viewport_atlas.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/viewport_geometry.h"
#include "viewport/viewport_packet.h"

namespace zolt {

namespace {

// Accepted and rejected are final. A cell that is in progress is on the walk's stack, so meeting
// it again as a child means a cycle.
enum : std::uint8_t { unvisited = 0, in_progress = 1, accepted = 2, rejected = 3 };

// One level of the walk: `next` is the placement to look at next, and `pending` is the child whose
// outcome the cell waits for, or -1 for none.
struct PlanFrame {
    std::uint64_t cell;
    std::uint64_t next;
    std::int64_t pending;
};

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

void put_f64(std::vector<std::uint8_t>& out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le64(out, bits);
}

void put_f32(std::vector<std::uint8_t>& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le32(out, bits);
}

}  // namespace

// A cell becomes a recipe when its children are all accepted and its placements fit the budgets.
// If the scene turns invalid during the walk, the plan comes back early with some flags set and no
// placements, so the caller has to test the scene before using it.
AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene) {
    AtlasRecipePlan plan;
    const std::uint64_t cell_count = scene.cells.size();
    plan.cells.assign(cell_count, AtlasPlanCell{});
    std::vector<std::uint8_t> state(cell_count, unvisited);
    auto accept = [&](std::uint64_t c) {
        state[c] = accepted;
        plan.cells[c].is_recipe = plan.cells[c].proxy_allowed = true;
    };
    // Settles the cases that need no walk. A cell without placements is accepted at no cost, even
    // if it is the top cell; otherwise the top cell and cells with too many placements are
    // rejected and never entered.
    for (std::uint64_t c = 0; c < cell_count; ++c) {
        const std::uint64_t n = scene.cells[c].placement_range.count;
        if (n == 0)
            accept(c);
        else if (c == scene.top_cell || n > atlas_recipe_placement_limit)
            state[c] = rejected;
    }

    // `budget` counts placements of accepted recipes, while `visits` counts placements examined,
    // including those of cells rejected later. Neither is reset between roots, so cells earlier in
    // the table have first claim.
    std::uint64_t budget = atlas_placement_budget;
    std::uint64_t visits = atlas_visit_budget;
    std::vector<PlanFrame> stack;
    // Starts a cell only if both budgets could still cover its own placements. Otherwise it is
    // rejected without being pushed, and a waiting parent finds that out through its pending
    // child.
    auto enter = [&](std::uint64_t c) {
        const std::uint64_t n = scene.cells[c].placement_range.count;
        if (budget < n || visits < n) {
            state[c] = rejected;
            return;
        }
        state[c] = in_progress;
        stack.push_back({c, 0, -1});
    };

    bool invalid = false;
    for (std::uint64_t root = 0; root < cell_count && !invalid; ++root) {
        if (state[root] != unvisited) continue;
        enter(root);
        while (!stack.empty()) {
            PlanFrame& frame = stack.back();
            const std::uint64_t c = frame.cell;
            const ViewportCellRecord& cell = scene.cells[c];
            const std::uint64_t n = cell.placement_range.count;
            // A descendant that closed a cycle can reject a cell still on the stack. This test has
            // to come before the others so that such a cell is not accepted later.
            if (state[c] == rejected) {
                stack.pop_back();
                continue;
            }
            // The child's subtree is finished when its parent is on top again, so its state is
            // final here. One child that was not accepted rejects the parent.
            if (frame.pending >= 0) {
                if (state[static_cast<std::uint64_t>(frame.pending)] != accepted) {
                    state[c] = rejected;
                    stack.pop_back();
                    continue;
                }
                frame.pending = -1;
            }
            if (frame.next == n) {
                // Placements are charged on acceptance, and children accepted in the meantime have
                // drawn on the same budget, so it is tested again. With 10 left, a cell of 6
                // placements may start, but if its last child takes 5 only 5 remain and the cell
                // is rejected.
                if (budget < n) {
                    state[c] = rejected;
                } else {
                    budget -= n;
                    accept(c);
                }
                stack.pop_back();
                continue;
            }
            // Gives up as soon as the remaining visits cannot cover the rest of the list, instead
            // of spending them on a cell that cannot be finished.
            if (budget < n || visits < n - frame.next) {
                state[c] = rejected;
                stack.pop_back();
                continue;
            }
            --visits;
            const ViewportPlacementRecord placement = scene.placement_record(cell.placement_range.first + frame.next);
            // The error goes to a throwaway handler because this function has none to report to;
            // the caller tests the scene again with its own.
            ErrorHandler ignored;
            if (!scene.require_valid(ignored)) {
                invalid = true;
                break;
            }
            // Advancing before the child is handled lets the frame go on with the following
            // placement when the walk returns to it.
            ++frame.next;
            const std::uint64_t t = placement.child_cell;
            if (t >= cell_count) {
                // A child outside the cell table cannot be drawn from the atlas.
                state[c] = rejected;
                stack.pop_back();
                continue;
            }
            switch (state[t]) {
                case unvisited:
                    frame.pending = static_cast<std::int64_t>(t);
                    enter(t);  // may reallocate the stack: `frame` is not used after this
                    break;
                case in_progress:
                    // Rejects both ends of the cycle at once; cells between them follow through
                    // their pending child. For A to B to C to A, C and A are rejected here and B
                    // when it sees C. A cell that places itself is the case where both ends are
                    // the same.
                    state[t] = rejected;
                    state[c] = rejected;
                    stack.pop_back();
                    break;
                case accepted:
                    break;
                default:
                    state[c] = rejected;
                    stack.pop_back();
                    break;
            }
        }
    }
    if (invalid) return plan;

    // The budget spent is exactly the number of placements in accepted recipes, so this reserve
    // fits the list built below.
    plan.placements.reserve(atlas_placement_budget - budget);
    for (std::uint64_t c = 0; c < cell_count; ++c) {
        AtlasPlanCell& entry = plan.cells[c];
        // The offset is set for cells without a recipe too. The list holds indices into the
        // scene's placement table, not copies of the placements.
        entry.recipe_first = plan.placements.size();
        const ViewportRecordRange range = scene.cells[c].placement_range;
        if (entry.is_recipe && range.count > 0) {
            entry.recipe_count = range.count;
            for (std::uint64_t k = 0; k < range.count; ++k) plan.placements.push_back(range.first + k);
        }
    }
    return plan;
}

// Fills and returns the caller's buffer, which is left empty on failure. The `fail` helper takes a
// null message where require_valid has already had its chance to report.
std::vector<std::uint8_t>& viewport_atlas_payload(std::vector<std::uint8_t>& out, const ViewportScene& scene,
                                                  ErrorHandler& status) {
    out.clear();
    auto fail = [&](const char* message) -> std::vector<std::uint8_t>& {
        if (message != nullptr) status.error(message);
        out.clear();
        return out;
    };
    const std::uint64_t cell_count = scene.cells.size();
    if (cell_count > u32_limit) return fail("Viewport atlas recipe count exceeds the packet limit.");
    const AtlasRecipePlan plan = atlas_recipe_plan(scene);
    if (!scene.require_valid(status)) return fail(nullptr);

    const std::uint64_t planned = plan.placements.size();
    std::vector<bool> included(planned, false);
    std::uint64_t total = 0;
    for (std::uint64_t k = 0; k < planned; ++k) {
        const ViewportPlacementRecord p = scene.placement_record(plan.placements[k]);
        if (!scene.require_valid(status)) return fail(nullptr);
        if (p.child_cell > u32_limit || p.point_range.count > u32_limit)
            return fail("Viewport atlas placement exceeds the packet limit.");
        const std::uint64_t n = p.point_range.count;
        // Point lists are taken first come, first served in plan order. One that does not fit is
        // skipped and a later, shorter one may still go in: with room for 10, a list of 12 is left
        // out and a following list of 4 is kept. `total` never passes the budget, so the
        // subtraction cannot wrap.
        if (p.repetition_kind == 1 && n <= atlas_displacement_limit && atlas_displacement_budget - total >= n) {
            included[k] = true;
            total += n;
        }
    }

    out.reserve(40 + 72 * cell_count + 112 * planned + 16 * total);
    // The header is ten 32-bit words, the 40 bytes reserved above. It names the record sizes 72,
    // 112 and 16, so a change to a record below has to change both its number here and the
    // reserve.
    for (std::uint64_t v : {cell_count, planned, total, std::uint64_t{72}, std::uint64_t{112}, std::uint64_t{16},
                            atlas_recipe_placement_limit, atlas_placement_budget, atlas_displacement_limit,
                            atlas_displacement_budget})
        put_le32(out, static_cast<std::uint32_t>(v));

    for (std::uint64_t c = 0; c < cell_count; ++c) {
        const ViewportCellRecord& cell = scene.cells[c];
        // The largest 32-bit value is kept free because it marks a cell without a slot in the
        // record below.
        if (cell.geometry_slot > static_cast<std::int64_t>(u32_limit - 1))
            return fail("Viewport atlas cell range exceeds the packet limit.");
        const ViewportRealBox box = cell.bounds_valid ? dbu_box_to_um(cell.bounds) : ViewportRealBox{};
        const ViewportDominantLayer dominant = scene.dominant_layer(cell);
        if (!scene.require_valid(status)) return fail(nullptr);
        const bool resident = cell.geometry_slot >= 0;
        const bool has_geometry = cell.geometry_range.count > 0;
        // The bits add up: valid bounds, geometry and a slot give 1 + 2 + 4 = 7, and a recipe on
        // top makes 23.
        const std::uint32_t flags = (cell.bounds_valid ? 1u : 0u) | (has_geometry ? 2u : 0u) |
                                    (resident ? 4u : 0u) | (dominant.sampled ? 8u : 0u) |
                                    (plan.cells[c].is_recipe ? 16u : 0u);
        for (double v : box_coordinates(box)) put_f64(out, v);
        put_le32(out, resident ? static_cast<std::uint32_t>(cell.geometry_slot) : 0xffffffffu);
        put_le32(out, dominant.layer);
        put_le32(out, dominant.datatype);
        put_le32(out, flags);
        put_le32(out, static_cast<std::uint32_t>(plan.cells[c].recipe_first));
        put_le32(out, static_cast<std::uint32_t>(plan.cells[c].recipe_count));
        put_le64(out, cell.geometry_range.count);
        put_f32(out, dominant.coverage);
        // This zero word brings the record to its 72 bytes.
        put_le32(out, 0);
    }

    std::uint64_t first = 0;
    for (std::uint64_t k = 0; k < planned; ++k) {
        const ViewportPlacementRecord p = scene.placement_record(plan.placements[k]);
        if (!scene.require_valid(status)) return fail(nullptr);
        const bool explicit_points = p.repetition_kind == 1;
        const std::uint64_t count = included[k] ? p.point_range.count : 0;
        // Status 2 marks an explicit point list that was left out. Its count is then 0, but the
        // real number of points still goes into the record, so the two cases can be told apart.
        const std::uint32_t displacement_status = explicit_points && !included[k] ? 2 : 1;
        // The matrix goes out column by column. Reflection negates y before the rotation and so
        // flips the second column. With scaling 2 and rotation 90 the columns are (0, 2) and (-2,
        // 0), or (0, 2) and (2, 0) when reflected, up to rounding.
        const double theta = M_PI * p.rotation / 180.0;
        const double m = p.scaling;
        const double m00 = m * std::cos(theta), m10 = m * std::sin(theta);
        const double m01 = p.x_reflection ? m * std::sin(theta) : -(m * std::sin(theta));
        const double m11 = p.x_reflection ? -(m * std::cos(theta)) : m * std::cos(theta);
        // Multiplying by 1e-5 and dividing by 100000 can differ in the last bit, since 1e-5 has no
        // exact double, so merging the two branches could change the bytes.
        const double tx = explicit_points ? static_cast<double>(p.origin[0]) * 1e-5 : p.displacement[0] / 100000.0;
        const double ty = explicit_points ? static_cast<double>(p.origin[1]) * 1e-5 : p.displacement[1] / 100000.0;
        put_le32(out, static_cast<std::uint32_t>(p.child_cell));
        put_le32(out, p.repetition_kind);
        put_le32(out, displacement_status);
        put_le32(out, static_cast<std::uint32_t>(first));
        put_le32(out, static_cast<std::uint32_t>(count));
        put_le32(out, explicit_points ? static_cast<std::uint32_t>(p.point_range.count) : 0u);
        put_le32(out, p.columns);
        put_le32(out, p.rows);
        for (double v : {m00, m10, m01, m11, tx, ty, p.column_step[0] / 100000.0, p.column_step[1] / 100000.0,
                         p.row_step[0] / 100000.0, p.row_step[1] / 100000.0})
            put_f64(out, v);
        // A list that was left out adds nothing, so its offset equals that of the next placement.
        first += count;
    }

    for (std::uint64_t k = 0; k < planned; ++k) {
        if (!included[k]) continue;
        const ViewportPlacementRecord p = scene.placement_record(plan.placements[k]);
        if (!scene.require_valid(status)) return fail(nullptr);
        for (std::uint64_t i = 0; i < p.point_range.count; ++i) {
            // Only a displacement whose absolute origin exists is sent.
            ViewportIntPoint origin;
            // The origin itself is not written; the call serves as a check, and one refusal
            // empties the whole payload.
            if (!scene.instance_origin(p, 0, 0, i, origin)) {
                scene.require_valid(status);
                return fail(nullptr);
            }
            const ViewportIntPoint point = scene.repetition_point(p.point_range.first + i);
            if (!scene.require_valid(status)) return fail(nullptr);
            put_f64(out, static_cast<double>(point[0]) / 100000.0);
            put_f64(out, static_cast<double>(point[1]) / 100000.0);
        }
    }
    return out;
}

}  // namespace zolt
