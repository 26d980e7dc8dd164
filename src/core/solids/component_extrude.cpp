/*
 * Turns a component into solids by taking each extrusion recipe of its technology down one of two
 * roads. The direct road walks the mask tree and extrudes the layers' own structures, combining
 * them as constructive solids; the polygon road first builds the mask as polygons and extrudes
 * those. Port extensions are put into the component before either road reads it and are taken out
 * again at the end. Gathered layer structures and built masks are cached across recipes, so the
 * component must not change between the first recipe and the last.
 */
#include "core/solids/component_extrude.h"

#include <cmath>
#include <map>

#include "core/base/config.h"
#include "core/geometry/boolean.h"
#include "core/geometry/offset.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/content_views.h"
#include "core/hierarchy/mask_build.h"
#include "core/paths/path.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/ports/port.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"

namespace zolt {

namespace {

// The structure lists a port extension touched, as they were; restored on destruction so
// that an early return or an exception leaves the component as it came.
class SavedLayers {
public:
    // Keeps a reference, so the component must outlive this object.
    explicit SavedLayers(Component& component) : component_(component) {}
    ~SavedLayers() {
        for (auto& [layer, saved] : saved_) {
            // A layer that had no entry is erased instead of being left with an empty list, so the
            // set of layers is restored too.
            if (!saved.had_entry)
                component_.structures.erase(layer);
            else
                component_.structures[layer] = std::move(saved.list);
        }
    }
    // Call this before changing a layer's list. Only the first call for a layer saves it; later
    // calls must not overwrite the original with an already extended list. The saved list holds
    // the same structure pointers, not copies of the shapes, so callers may replace entries but
    // must not alter the structures themselves.
    std::vector<std::shared_ptr<Structure>>& touch(const Layer& layer) {
        if (!saved_.count(layer)) {
            auto found = component_.structures.find(layer);
            Saved s;
            s.had_entry = found != component_.structures.end();
            if (s.had_entry) s.list = found->second;
            saved_.emplace(layer, std::move(s));
        }
        return component_.structures[layer];
    }

private:
    struct Saved {
        bool had_entry = false;
        std::vector<std::shared_ptr<Structure>> list;
    };
    Component& component_;
    std::map<Layer, Saved> saved_;
};

// Touching edges count as overlap, so a structure that ends exactly at the port is found.
bool boxes_touch(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// Makes each extended port's paths longer and joins them to the structures they meet. The search
// box covers the port's cross section, which keeps the costly union to structures near the port.
void extend_ports(Component& component, std::int64_t e, SavedLayers& saved, ErrorHandler& error) {
    long grid = static_cast<long>(global_config.grid);
    for (const auto& [name, port] : component.ports) {
        if (!port || !port->extended || !port->spec) continue;
        double half = static_cast<double>(port->spec->width) * 0.5;
        double a = port->input_direction * M_PI / 180.0;
        // The cross section lies at right angles to the port direction: with direction 0 and width
        // 1000, dx is 0 and dy is 500.
        long dx = std::llround(-std::sin(a) * half), dy = std::llround(std::cos(a) * half);
        IntBox cross{{std::min(port->center.x - dx, port->center.x + dx), std::min(port->center.y - dy, port->center.y + dy)},
                     {std::max(port->center.x - dx, port->center.x + dx), std::max(port->center.y - dy, port->center.y + dy)}};
        // For a port along an axis the cross section is a line with no thickness, so it is widened
        // by one grid step on both sides to catch structures that end just short of it.
        if (cross.min.x == cross.max.x) {
            cross.min.x -= grid;
            cross.max.x += grid;
        }
        if (cross.min.y == cross.max.y) {
            cross.min.y -= grid;
            cross.max.y += grid;
        }
        for (auto& [layer, path] : port->spec_paths(-e, error)) {
            Polygon extension = path->to_polygon(error);
            auto& list = saved.touch(layer);
            bool merged = false;
            for (auto& structure : list) {
                if (!boxes_touch(structure->bounds(error), cross)) continue;
                std::vector<Polygon> united = boolean_operation(extension, structure->to_polygon(error), 0, error);
                // More than one polygon means the box touched but the shapes did not join; the
                // structure is then left alone.
                if (united.size() != 1) continue;
                // Puts a new polygon into the list and leaves the old structure unchanged, as
                // SavedLayers needs in order to restore it.
                structure = std::make_shared<Polygon>(std::move(united[0]));
                merged = true;
            }
            // With nothing to join, the path itself is added, so the extension still exists on its
            // layer.
            if (!merged) list.push_back(path);
        }
    }
}


// Constructive solids of this many leaves or more, other than unions, are extruded from
// the mask's polygons instead.
constexpr std::uint64_t max_constructive_leaves = 100;

bool has_dilation(const MaskSpec& mask, unsigned depth) {
    // Stops at layer leaves, whose dilation extrude_leaf handles, and at the depth limit, which
    // bounds the recursion.
    if (mask.is_layer() || depth > mask_max_depth) return false;
    if (mask.dilation != 0) return true;
    for (const auto* list : {&mask.operand1, &mask.operand2})
        for (const auto& operand : *list)
            if (has_dilation(operand, depth + 1)) return true;
    return false;
}

// A plain solid counts as one leaf; a constructive one counts the leaves of its whole tree.
std::uint64_t leaf_count(const Structure3D& solid) {
    if (solid.kind != ConstructiveSolidKind) return 1;
    return static_cast<const ConstructiveSolid&>(solid).count_operands(true);
}

Box3 set_bounds(const OperandSet& set, ErrorHandler& error) {
    Box3 box = empty_box3();
    for (const auto& solid : set) unite_box3(box, solid->bounds(error));
    return box;
}

// The comparison is strict, so boxes that share only a face are not apart.
bool boxes_apart(const Box3& a, const Box3& b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (a.max[i] < b.min[i] || b.max[i] < a.min[i]) return true;
    return false;
}

// The copy comes first because the gathered structures belong to the component and to the cache;
// moving one in place would shift it for every later recipe.
std::shared_ptr<Structure> moved_copy(const Structure& structure, const MaskSpec& leaf, ErrorHandler& error) {
    std::shared_ptr<Structure> face = structure.copy();
    if (leaf.translation[0] != 0 || leaf.translation[1] != 0)
        face->translate({leaf.translation[0], leaf.translation[1]}, error);
    return face;
}

bool extrude_node(const MaskSpec& mask, const ExtrusionContext& context, const std::shared_ptr<Medium>& medium,
                  std::vector<std::shared_ptr<Structure3D>>& out, unsigned depth, ErrorHandler& error);

bool extrude_leaf(const MaskSpec& leaf, const ExtrusionContext& context, const std::shared_ptr<Medium>& medium,
                  std::vector<std::shared_ptr<Structure3D>>& out, ErrorHandler& error) {
    auto cached = context.layer_structures.find(leaf.layer);
    // Gathered at most once per layer and reused by later recipes. An empty result is cached as
    // well.
    if (cached == context.layer_structures.end()) {
        std::vector<std::shared_ptr<Structure>> gathered;
        component_get_structures(gathered, context.component, leaf.layer, -1, {}, error);
        cached = context.layer_structures.emplace(leaf.layer, std::move(gathered)).first;
    }
    const auto& structures = cached->second;
    Vector<long, 2> limits{context.recipe.limits[0], context.recipe.limits[1]};
    bool produced = false;
    if (leaf.dilation < 0) {
        // Eroding each shape on its own would open gaps where shapes meet: unite, then shrink.
        std::vector<Polygon> polygons;
        for (const auto& structure : structures)
            if (structure && !structure->is_empty()) polygons.push_back(structure->to_polygon(error));
        // The shrinking is already in these polygons, so the solids below get zero dilations;
        // passing the leaf's value again would shrink them twice.
        for (const Polygon& polygon : offset_polygons(polygons, leaf.dilation, false, error)) {
            std::shared_ptr<Structure> face = std::make_shared<Polygon>(polygon);
            if (leaf.translation[0] != 0 || leaf.translation[1] != 0)
                face->translate({leaf.translation[0], leaf.translation[1]}, error);
            out.push_back(std::make_shared<Extruded>(medium, std::move(face), limits, Vector<long, 2>{0, 0}, 2));
            produced = true;
        }
        return produced;
    }
    // A growing leaf keeps its original shape and hands the dilation to the solid, for both limits
    // alike.
    Vector<long, 2> dilations{leaf.dilation, leaf.dilation};
    for (const auto& structure : structures) {
        if (!structure || structure->is_empty()) continue;
        out.push_back(std::make_shared<Extruded>(medium, moved_copy(*structure, leaf, error), limits, dilations, 2));
        produced = true;
    }
    return produced;
}

// A copy of an operand carrying the translation of its parent node as well.
MaskSpec moved_operand(const MaskSpec& operand, const MaskSpec& parent) {
    // Translations add up on the way down: a parent moved by (10, 0) and an operand moved by (5,
    // 2) give (15, 2). The result is a copy because the recipe's mask is shared.
    MaskSpec copy = operand;
    copy.translation[0] += parent.translation[0];
    copy.translation[1] += parent.translation[1];
    return copy;
}

bool extrude_operation(const MaskSpec& mask, const ExtrusionContext& context, const std::shared_ptr<Medium>& medium,
                       std::vector<std::shared_ptr<Structure3D>>& out, unsigned depth, ErrorHandler& error) {
    std::int32_t operation = mask.operation;
    // The mask's operation code is passed on unchanged, so mask operations and solid operations
    // must keep the same numbering.
    auto solid = std::make_shared<ConstructiveSolid>(OperandSet{}, OperandSet{}, operation, medium);
    // A union needs no second set, and neither does a mask with only one operand list; all solids
    // then go into operand1.
    bool second_joins_first = operation == Union || mask.operand1.empty() || mask.operand2.empty();
    for (const auto* list : {&mask.operand1, &mask.operand2}) {
        OperandSet& target = (list == &mask.operand1 || second_joins_first) ? solid->operand1 : solid->operand2;
        for (const auto& operand : *list) {
            std::vector<std::shared_ptr<Structure3D>> part;
            // The return value is not needed: an operand without shapes leaves its part empty, and
            // the checks below look at the filled sets.
            extrude_node(moved_operand(operand, mask), context, medium, part, depth + 1, error);
            target.insert(part.begin(), part.end());
        }
    }
    const OperandSet& a = solid->operand1;
    const OperandSet& b = solid->operand2;
    // A side can be empty because its layers hold no shapes. An intersection then yields nothing,
    // and so does a difference without a first side, while a difference without a second side
    // keeps the first.
    if (a.empty()) {
        if (b.empty() || operation == Intersection || operation == Difference) return false;
    } else if (b.empty()) {
        // Disjoint bounds prove an intersection empty without computing it. Overlapping bounds
        // prove nothing, so that solid is kept.
        if (operation == Intersection) return false;
    } else if (operation == Intersection && boxes_apart(set_bounds(a, error), set_bounds(b, error))) {
        return false;
    }
    // Unions stay constructive at any size. Other operations do so up to 99 leaves; from 100 on,
    // the operands' solids are dropped and the node is rebuilt from polygons.
    if (operation == Union || leaf_count(*solid) < max_constructive_leaves) {
        out.push_back(std::move(solid));
        return true;
    }
    solid.reset();
    std::vector<Polygon> polygons;
    // This mask already carries its ancestors' translations, since each level passes moved copies
    // down, so the polygons land where the dropped solids were.
    component_build_mask(polygons, context.component, mask, 0, context.mask_cache, error);
    if (polygons.empty()) return false;
    auto solids = context.recipe.extrude(polygons, context.tolerance, context.classification, error);
    out.insert(out.end(), solids.begin(), solids.end());
    return !solids.empty();
}

bool extrude_node(const MaskSpec& mask, const ExtrusionContext& context, const std::shared_ptr<Medium>& medium,
                  std::vector<std::shared_ptr<Structure3D>>& out, unsigned depth, ErrorHandler& error) {
    if (depth > mask_max_depth) return false;
    if (mask.is_layer()) return extrude_leaf(mask, context, medium, out, error);
    if (mask.mask_type != OperationMask) return false;
    std::size_t operands = mask.operand1.size() + mask.operand2.size();
    // A node without operands stands for the whole component area. Each solid gets its own copy of
    // the face, which the context shares between nodes.
    if (operands == 0) {
        // The bounds are already grown by the port extension; the node's own translation
        // is not applied to them.
        Vector<long, 2> limits{context.recipe.limits[0], context.recipe.limits[1]};
        out.push_back(std::make_shared<Extruded>(medium, context.bounds_face->copy(), limits, Vector<long, 2>{0, 0}, 2));
        return true;
    }
    // With a single operand there is nothing to combine, so the node is replaced by that operand,
    // whatever its operation or side.
    if (operands == 1) {
        const MaskSpec& only = mask.operand1.empty() ? mask.operand2[0] : mask.operand1[0];
        return extrude_node(moved_operand(only, mask), context, medium, out, depth + 1, error);
    }
    return extrude_operation(mask, context, medium, out, depth, error);
}

}  // namespace

bool mask_has_dilation(const MaskSpec& mask) { return has_dilation(mask, 0); }

// The walk does not read the dilation of operation nodes, so callers must first rule it out with
// mask_has_dilation.
bool component_extrude_layers(const MaskSpec& mask, const ExtrusionContext& context,
                              std::vector<std::shared_ptr<Structure3D>>& out, ErrorHandler& error) {
    // Like the polygon road, a recipe without a medium for the classification makes nothing.
    std::shared_ptr<Medium> medium = context.recipe.media.get(context.classification);
    if (!medium) return false;
    return extrude_node(mask, context, medium, out, 0, error);
}

void component_extrude(std::vector<std::shared_ptr<Structure3D>>& out, Component& component,
                       std::int64_t port_extension, std::int64_t heal, std::int64_t tolerance, unsigned classification,
                       std::vector<std::shared_ptr<ExtrusionSpec>>& used, ErrorHandler& error) {
    if (!component.technology) return;
    // One differing technology is enough for the warning, so the loop stops there. It is raised
    // only when the handler holds nothing as severe yet, which keeps an earlier message from being
    // replaced.
    for (const auto& entry : component.dependencies()) {
        const auto& dependency = entry.second;
        if (!dependency) continue;
        const auto& technology = dependency->technology;
        if (technology == component.technology || (technology && *technology == *component.technology)) continue;
        if (error.level < ErrorHandler::warning_level)
            error.warning("Technology for component " + dependency->name +
                          " differs from this component's. Extrusion might lead to unexpected results.");
        break;
    }
    // Measured before the ports are lengthened, because the extension is added by hand below. A
    // box with all four values zero is taken as an empty component.
    IntBox bounds = component_bounds(component, true, false, error);
    if (bounds.min.x == 0 && bounds.min.y == 0 && bounds.max.x == 0 && bounds.max.y == 0) return;
    SavedLayers saved(component);
    if (port_extension != 0) extend_ports(component, port_extension, saved, error);

    MaskCache cache;
    long e = port_extension;
    // Bounds from (0, 0) to (1000, 400) with an extension of 100 give corners (-100, -100) and
    // (1100, 500), hence a 1200 by 600 rectangle centered at (500, 200).
    IntVector lo{bounds.min.x - e, bounds.min.y - e}, hi{bounds.max.x + e, bounds.max.y + e};
    auto face = Rectangle::from_center({(lo.x + hi.x) / 2, (lo.y + hi.y) / 2},
                                       {std::labs(hi.x - lo.x), std::labs(hi.y - lo.y)}, 0.0);
    // Stored before the first recipe, so the default mask is this grown rectangle wherever the
    // cache is used.
    cache[MaskSpec()] = {face->to_polygon(error)};

    std::map<Layer, std::vector<std::shared_ptr<Structure>>> layer_structures;
    for (const auto& spec : component.technology->extrusion_specs) {
        if (!spec || !spec->mask_spec) continue;
        double slope = std::tan(spec->sidewall_angle * M_PI / 180.0);
        // Differences in doubles: limits read from files may lie far apart.
        double reference = static_cast<double>(spec->reference);
        // Walls count as straight when the sideways shift rounds to the same integer at both
        // limits. With reference 0 and limits 0 and 22000, an angle of 0.001 degrees shifts by
        // about 0.38, rounds to 0 and is straight; 10 degrees shifts by about 3879 and is not.
        bool straight = std::llround((reference - static_cast<double>(spec->limits[0])) * slope) ==
                        std::llround((reference - static_cast<double>(spec->limits[1])) * slope);
        // Healing, slanted walls and dilated operation nodes all need the finished outline of the
        // mask, so any one of them sends the recipe down the polygon road.
        if (heal == 0 && straight && !mask_has_dilation(*spec->mask_spec)) {
            ExtrusionContext context{component, face, *spec, classification, 0, tolerance, layer_structures, cache};
            if (component_extrude_layers(*spec->mask_spec, context, out, error)) used.push_back(spec);
            continue;
        }
        std::vector<Polygon> polygons;
        component_build_mask(polygons, component, *spec->mask_spec, heal, cache, error);
        if (polygons.empty()) continue;
        auto solids = spec->extrude(polygons, tolerance, classification, error);
        if (solids.empty()) continue;
        out.insert(out.end(), solids.begin(), solids.end());
        used.push_back(spec);
    }
}

}  // namespace zolt
