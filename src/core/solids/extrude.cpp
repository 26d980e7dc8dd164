// Extrusion of outlines through an extrusion specification. Vertical walls give prisms;
// leaning walls give meshes built slab by slab between levels, with nesting changes located
// by bisection and slabs split until their faces follow the slope within tolerance.
#include <cmath>
#include <list>
#include <sstream>

#include "core/base/config.h"
#include "core/base/error_handler.h"
#include "core/geometry/offset.h"
#include "core/solids/outline_solids.h"
#include "core/technology/extrusion_spec.h"

namespace zolt {

namespace {

// A height in the extrusion with the outlines found there. `d` is the offset the tree was built
// with; next to a nesting change it may come from a height slightly off `z`. `triangulations`
// stays null until a mesh needs it, so levels used only for prisms skip that work.
struct Level {
    std::int64_t z;
    std::int64_t d;
    std::shared_ptr<NestingNode> tree;
    std::shared_ptr<std::vector<Triangulation>> triangulations;
};

// One outline's mesh within a slab, with the marks that separate its parts. Vertices run lower
// level first, then upper; triangles run lower cap, upper cap up to `cap_end`, then walls.
// merge_run depends on this order, which outline_solid produces.
struct SlabEntry {
    std::shared_ptr<Polyhedron> solid;
    std::size_t lower_vertices;
    std::size_t lower_triangles;
    std::size_t cap_end;
};

// Working state of one extrude call. It keeps references to the caller's polygons and status, so
// it must not outlive them. Finished solids gather in `result`, while meshed slabs that may still
// be joined wait in `run_` until close_run.
class Extrusion {
public:
    Extrusion(const ExtrusionSpec& spec, const std::vector<Polygon>& polygons, std::int64_t tolerance,
              std::shared_ptr<Medium> medium, ErrorHandler& status)
        : polygons_(polygons),
          tolerance_(tolerance),
          medium_(std::move(medium)),
          status_(status),
          reference_(spec.reference),
          slope_(std::tan(spec.sidewall_angle / 180.0 * M_PI)),
          grid_(global_config.grid) {}

    // Outline offset at height z, zero at the reference. A positive sidewall angle shrinks the
    // outlines above the reference and grows them below it: with slope 0.5 and reference 0, z =
    // 100 gives -50 and z = -100 gives 50.
    std::int64_t offset_at(std::int64_t z) const {
        return std::llround(static_cast<double>(reference_ - z) * slope_);
    }

    // Offsets start from the original polygons, not from a neighbouring level, so rounding does
    // not build up from slab to slab. Messages go to a local handler and never reach the caller's
    // status.
    std::vector<Polygon> outlines(std::int64_t d) {
        ErrorHandler ignored;
        return offset_polygons(polygons_, d, false, ignored);
    }

    std::shared_ptr<NestingNode> tree(std::int64_t d) {
        auto root = std::make_shared<NestingNode>();
        polygon_nesting_tree(*root, outlines(d));
        return root;
    }

    Level level(std::int64_t z) {
        std::int64_t d = offset_at(z);
        return {z, d, tree(d), nullptr};
    }

    // The faces are the outlines of the lower level, so the dilation is 0 at z0 and `d1`, the
    // remaining offset difference, at z1.
    void prisms(const NestingNode& node, std::int64_t z0, std::int64_t z1, std::int64_t d1) {
        std::vector<std::shared_ptr<Extruded>> made;
        extruded_from_nesting_tree(node, z0, z1, 0, d1, 2, medium_, made);
        result.insert(result.end(), made.begin(), made.end());
    }

    // Moves the pending slabs to `result` and starts afresh. It must run before anything else is
    // appended to `result`, to keep the solids in level order, and wherever the next slab cannot
    // share vertices with the last one.
    void close_run() {
        if (run_.size() == 1) {
            for (auto& entry : run_[0]) result.push_back(entry.solid);
        } else if (run_.size() > 1) {
            merge_run();
        }
        run_.clear();
        run_triangulations_.reset();
    }

    void run(std::int64_t z0, std::int64_t z1);

    std::vector<std::shared_ptr<Structure3D>> result;

private:
    const std::vector<Polygon>& polygons_;
    std::int64_t tolerance_;
    std::shared_ptr<Medium> medium_;
    ErrorHandler& status_;
    std::int64_t reference_;
    double slope_;
    std::int64_t grid_;
    // Consecutive meshed slabs, each with one entry per outline in the same order.
    std::vector<std::vector<SlabEntry>> run_;
    // Triangulations at the top of the last slab in `run_`; a new slab joins the run only if it
    // starts from this same object.
    std::shared_ptr<std::vector<Triangulation>> run_triangulations_;

    void merge_run();
    bool slopes_follow(const std::vector<std::shared_ptr<Polyhedron>>& solids, std::int64_t span, double slope) const;
};

// Joins the slabs of a run into one polyhedron per outline, dropping the caps between slabs. The
// result is taken whole or not at all: if one joined solid is invalid, the slabs go out as
// separate solids.
void Extrusion::merge_run() {
    std::size_t outlines = run_[0].size();
    std::vector<std::shared_ptr<Polyhedron>> merged;
    bool ok = true;
    for (std::size_t i = 0; i < outlines && ok; ++i) {
        const auto& first = run_[0][i].solid;
        auto solid = std::make_shared<Polyhedron>(medium_, first->vertices, std::vector<Triangle3>{});
        solid->copy_properties(*first);
        for (std::size_t s = 0; s < run_.size(); ++s) {
            if (run_[s].size() != outlines) {
                ok = false;
                break;
            }
            const SlabEntry& entry = run_[s][i];
            std::uint64_t shift = 0;
            if (s > 0) {
                // The lower vertices of this slab repeat the upper ones of the slab before, which
                // are the last in the merged list. With 4 vertices per level, the second slab gets
                // shift 8 - 4 = 4: its lower indices 0 to 3 land on 4 to 7, and its upper vertices
                // are appended as 8 to 11.
                shift = solid->vertices.size() - entry.lower_vertices;
                solid->vertices.insert(solid->vertices.end(),
                                       entry.solid->vertices.begin() + static_cast<std::ptrdiff_t>(entry.lower_vertices),
                                       entry.solid->vertices.end());
            }
            const auto& triangles = entry.solid->triangles;
            for (std::size_t t = 0; t < triangles.size(); ++t) {
                bool lower_cap = t < entry.lower_triangles;
                bool upper_cap = t >= entry.lower_triangles && t < entry.cap_end;
                bool first_slab = s == 0, last_slab = s + 1 == run_.size();
                // Only the bottom cap of the first slab and the top cap of the last remain; a cap
                // kept between slabs would be a face inside the solid. A run has at least two
                // slabs here, so the first is never also the last.
                bool keep = first_slab ? !upper_cap : last_slab ? !lower_cap : t >= entry.cap_end;
                if (!keep) continue;
                const Triangle3& tri = triangles[t];
                solid->triangles.push_back({tri[0] + shift, tri[1] + shift, tri[2] + shift});
            }
        }
        if (!ok || !solid->is_valid()) ok = false;
        merged.push_back(std::move(solid));
    }
    if (ok) {
        result.insert(result.end(), merged.begin(), merged.end());
        return;
    }
    for (const auto& slab : run_)
        for (const auto& entry : slab) result.push_back(entry.solid);
}

bool Extrusion::slopes_follow(const std::vector<std::shared_ptr<Polyhedron>>& solids, std::int64_t span,
                              double slope) const {
    // The allowed deviation widens for thin slabs and steep leans, where coordinate rounding tilts
    // a face more. With a configured tolerance of 10 and a span of 1000 it is 0.04 at slope 0 and
    // 0.08 at slope 1.
    double allowance = (4.0 * static_cast<double>(global_config.tolerance) / static_cast<double>(span)) *
                       (slope * slope + 1.0);
    for (const auto& solid : solids)
        for (const Triangle3& t : solid->triangles) {
            const Vertex3& a = solid->vertices[t[0]];
            const Vertex3& b = solid->vertices[t[1]];
            const Vertex3& c = solid->vertices[t[2]];
            // Caps are horizontal and have no lean to compare.
            if (a[2] == b[2] && b[2] == c[2]) continue;
            double d1[3], d2[3];
            for (int k = 0; k < 3; ++k) {
                d1[k] = static_cast<double>(b[k] - a[k]);
                d2[k] = static_cast<double>(c[k] - a[k]);
            }
            double nx = d1[1] * d2[2] - d1[2] * d2[1];
            double ny = d1[2] * d2[0] - d1[0] * d2[2];
            double nz = d1[0] * d2[1] - d1[1] * d2[0];
            // Horizontal growth per unit of height, read from the outward normal. A wall that
            // widens upward faces down, so nz is negative and the lean positive, the same sign as
            // `slope`.
            double lean = -nz / std::hypot(nx, ny);
            if (std::fabs(lean - slope) > allowance) return false;
        }
    return true;
}

// Works from z0 to z1 on the pair L and U at the front of the list. A pass either deals with the
// slab between them and drops L, or inserts levels between them and looks again at the smaller
// slab.
void Extrusion::run(std::int64_t z0, std::int64_t z1) {
    std::list<Level> levels;
    levels.push_back(level(z0));
    levels.push_back(level(z1));
    auto L = levels.begin();
    auto ensure = [](Level& level) {
        if (!level.triangulations) level.triangulations = nesting_tree_triangulations(*level.tree);
    };
    while (std::next(L) != levels.end()) {
        auto U = std::next(L);
        // U becomes the new L with its triangulations kept, which lets the next slab share its
        // vertices.
        auto advance = [&] { L = levels.erase(L); };
        // Two levels at one height mark a nesting change, so the solids on either side must not be
        // joined.
        if (L->z == U->z) {
            close_run();
            advance();
            continue;
        }
        if (L->tree->signature != U->tree->signature) {
            // Bisects for the height where the nesting stops matching L, with `span` kept equal to
            // upper.z - lower.z. From 0 to 1000 with tolerance 100 and a change at 300, the probes
            // are 500, 250, 375 and 312, and the search ends between 250 and 312.
            Level lower{L->z, L->d, L->tree, nullptr}, upper{U->z, U->d, U->tree, nullptr};
            std::int64_t span = U->z - L->z;
            std::int64_t probe = L->z + span / 2;
            while (std::llabs(span) > tolerance_) {
                span /= 2;
                probe = lower.z + span;
                if (probe == lower.z || probe == upper.z) break;
                std::int64_t d = offset_at(probe);
                auto t = tree(d);
                if (t->signature == L->tree->signature) {
                    lower = {probe, d, t, nullptr};
                    span = upper.z - probe;
                } else {
                    upper = {probe, d, t, nullptr};
                }
            }
            // Both levels go in at the same height, the lower tree first, giving L, lower, upper,
            // U. If the nesting changes again before U, the pair of upper and U is bisected in
            // turn.
            levels.insert(U, Level{probe, upper.d, upper.tree, nullptr});
            levels.insert(std::next(L), Level{probe, lower.d, lower.tree, nullptr});
            continue;
        }
        if (L->tree->children.empty()) {
            close_run();
            advance();
            continue;
        }
        // An offset change below one grid step is too small to mesh, so the slab becomes prisms
        // carrying the difference as a dilation.
        if (std::llabs(U->d - L->d) < grid_) {
            close_run();
            prisms(*L->tree, L->z, U->z, U->d - L->d);
            advance();
            continue;
        }
        ensure(*L);
        ensure(*U);
        auto solids = solid_mesh_from_outlines(*L->tree, *U->tree, *L->triangulations, *U->triangulations, L->z, U->z,
                                               U->d - L->d, medium_);
        std::int64_t span = U->z - L->z;
        std::int64_t mid = L->z + span / 2;
        bool splittable = mid != L->z && mid != U->z;
        enum { Split, Fallback, Accept } action = Accept;
        if (solids.empty()) {
            // A slab that cannot be meshed is halved while it is thicker than the tolerance, since
            // outlines closer together are easier to join; after that it falls back to prisms.
            action = splittable && std::llabs(span) > tolerance_ ? Split : Fallback;
        } else if (2 * tolerance_ < std::llabs(span)) {
            double slope = static_cast<double>(U->d - L->d) / static_cast<double>(std::llabs(span));
            if (!slopes_follow(solids, std::llabs(span), slope) && splittable) action = Split;
        }
        if (action == Split) {
            // L stays in place, so the lower half is handled next. The new level may have another
            // nesting, which the signature test then catches.
            levels.insert(U, level(mid));
            continue;
        }
        if (action == Fallback) {
            // A status that already holds a problem is left as it is. Heights are divided by
            // 100000 to print in um.
            if (status_.ok()) {
                std::ostringstream message;
                message << "Unable to generate angled extrusion between " << static_cast<double>(L->z) / 100000.0
                        << " and " << static_cast<double>(U->z) / 100000.0 << " um. Using an orthogonal profile.";
                status_.warning(message.str());
            }
            close_run();
            NestingNode middle;
            // The replacement prisms use the outlines halfway between both offsets, so offsets 0
            // and -40 give -20.
            polygon_nesting_tree(middle, outlines(L->d + (U->d - L->d) / 2));
            prisms(middle, L->z, U->z, 0);
            advance();
            continue;
        }
        // Compares pointers, not contents: merging needs the very same vertex numbering on both
        // sides of the seam.
        if (!run_.empty() && run_triangulations_ != L->triangulations) close_run();
        std::vector<SlabEntry> slab;
        for (std::size_t i = 0; i < solids.size(); ++i) {
            // Solid i was built from triangulation i of both levels, so the cap sizes can be read
            // from them.
            std::size_t lower_triangles = (*L->triangulations)[i].triangles.size();
            slab.push_back({solids[i], (*L->triangulations)[i].vertices.size(), lower_triangles,
                            lower_triangles + (*U->triangulations)[i].triangles.size()});
        }
        run_.push_back(std::move(slab));
        run_triangulations_ = U->triangulations;
        advance();
    }
    // Slabs still pending at the top level would otherwise be lost.
    close_run();
}

}  // namespace

// Returns nothing when there is no medium for the classification. A tolerance below 1 is replaced
// by the configured one, which also keeps the bisection from running on a zero tolerance.
std::vector<std::shared_ptr<Structure3D>> ExtrusionSpec::extrude(const std::vector<Polygon>& polygons,
                                                                 std::int64_t tolerance, unsigned classification,
                                                                 ErrorHandler& status) const {
    std::shared_ptr<Medium> medium = media.get(classification);
    if (!medium) return {};
    if (tolerance < 1) tolerance = global_config.tolerance;
    Extrusion extrusion(*this, polygons, tolerance, medium, status);
    std::int64_t z0 = limits[0], z1 = limits[1];
    // Walls that shift by less than a grid step over the full height count as vertical: the
    // outlines at mid height are extruded once, without levels or meshes.
    if (std::llabs(extrusion.offset_at(z1) - extrusion.offset_at(z0)) < global_config.grid) {
        std::int64_t zm = z0 + (z1 - z0) / 2;
        for (const Polygon& polygon : extrusion.outlines(extrusion.offset_at(zm))) {
            auto face = std::static_pointer_cast<Structure>(polygon.copy());
            extrusion.result.push_back(
                std::make_shared<Extruded>(medium, face, Vector<long, 2>{z0, z1}, Vector<long, 2>{0, 0}, 2));
        }
        return std::move(extrusion.result);
    }
    extrusion.run(z0, z1);
    return std::move(extrusion.result);
}

}  // namespace zolt
