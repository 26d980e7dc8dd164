/*
 * Flattens a component hierarchy into the tables of one viewport scene, with each distinct
 * component stored once as a cell and its uses stored as placements. The work runs in a fixed
 * order: the hierarchy is walked to number the cells, checked for cycles, then checked for null
 * members while the used layers are gathered. Only after that does the main loop fill the tables,
 * which lets it dereference members and look up ids without further tests. Cells point into the
 * shared tables by start and count, so the records of one cell must lie side by side. A failure
 * reports through the error handler and yields a null scene, never a partial one.
 */
#include "viewport/viewport_from_component.h"

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/geometry/ring.h"
#include "core/geometry/structure.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/layer_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_triangulation.h"

namespace zolt {

// Works without a technology: colour and pattern first come from the layer key alone and are
// replaced only when a spec for the same key is found. Without a match, the name and description
// keep the record's defaults.
ViewportLayerRecord make_viewport_layer(const Layer& key, const Technology* technology) {
    ViewportLayerRecord record;
    record.layer = {key.layer, key.datatype};
    record.color = default_layer_color(key, -1);
    // Subtracting the smaller number from the larger keeps the difference from wrapping around.
    // The pattern then falls in 2 to 15: layer 20 with datatype 5 differs by 15, 15 % 14 is 1, so
    // the pattern is 3.
    const std::uint32_t difference = key.layer > key.datatype ? key.layer - key.datatype : key.datatype - key.layer;
    record.pattern = 2 + difference % 14;
    if (technology) {
        for (const auto& [name, spec] : technology->layers) {
            // The first spec with this key in the container's order wins; later ones with the same
            // key are not looked at.
            if (!spec || spec->layer != key) continue;
            record.name = name;
            record.description = spec->description;
            record.color = spec->color;
            record.pattern = spec->pattern;
            break;
        }
    }
    return record;
}

namespace {

using ComponentList = std::vector<std::shared_ptr<Component>>;

// Breadth-first walk that uses the growing list as its own queue. A component's id is its position
// in the list, with the top cell at 0, and the scene's cell indices rely on this. A component
// enters once however often it is placed, so the walk ends even when the hierarchy has a cycle.
bool collect_cells(const std::shared_ptr<Component>& top, ComponentList& list,
                   std::unordered_map<const Component*, std::uint64_t>& ids, ErrorHandler& status) {
    list.push_back(top);
    ids.emplace(top.get(), 0);
    // The index is needed because the body appends to the list, which would invalidate iterators.
    // The inner loop stays valid, since the references belong to the component and not to the
    // list's storage.
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (const auto& reference : list[i]->references) {
            if (!reference) {
                status.error("Viewport scene found a null reference.");
                return false;
            }
            if (!reference->component) {
                status.error("Viewport scene reference is missing a component.");
                return false;
            }
            // The size before the append is the new component's index. If the top cell places A, B
            // and A again, A gets 1, B gets 2 and the third emplace changes nothing.
            if (ids.emplace(reference->component.get(), list.size()).second) list.push_back(reference->component);
        }
    }
    return true;
}

// Rejects the null members that the main loop would otherwise dereference, and collects the layers
// in use across all cells. The set removes duplicates and fixes the order in which layers are
// numbered.
bool check_cells(const ComponentList& list, std::set<Layer>& layer_keys, ErrorHandler& status) {
    for (const auto& component : list) {
        for (const auto& [layer, structures] : component->structures) {
            for (const auto& structure : structures) {
                if (!structure) {
                    status.error("Viewport scene found a null structure.");
                    return false;
                }
            }
            // A layer whose structure list is empty gets no record, unless a label or another cell
            // uses it.
            if (!structures.empty()) layer_keys.insert(layer);
        }
        for (const auto& [layer, labels] : component->labels) {
            for (const auto& label : labels) {
                if (!label) {
                    status.error("Viewport scene found a null label.");
                    return false;
                }
                layer_keys.insert(layer);
            }
        }
        for (const auto& [name, port] : component->ports) {
            if (!port || !port->spec) {
                status.error("Viewport scene found an invalid port.");
                return false;
            }
        }
        for (const auto& [name, port] : component->ports3d) {
            if (!port || !port->mode) {
                status.error("Viewport scene found an invalid 3D port.");
                return false;
            }
        }
        for (const auto& [name, terminal] : component->terminals) {
            if (!terminal) {
                status.error("Viewport scene found a null terminal.");
                return false;
            }
        }
    }
    return true;
}

// One end of a virtual connection: centre and unit normal of the placed port copy.
bool resolve_end(const ReferencePortEnd& end, std::string& name, ViewportRealPoint& center,
                 ViewportRealPoint& normal) {
    // Planar ports take precedence over 3D ports of the same name. Once planar copies exist, a
    // repetition index beyond them fails here and does not fall through to the 3D ports.
    if (!end.reference) return false;
    name = end.port_name;
    const auto planar = end.reference->get_port(end.port_name);
    if (!planar.empty()) {
        if (end.repetition_index >= planar.size() || !planar[end.repetition_index]) return false;
        const Port& port = *planar[end.repetition_index];
        const auto [c, s] = cos_sin_degrees(port.input_direction);
        center = {static_cast<double>(port.center.x), static_cast<double>(port.center.y)};
        normal = {c, s};
        return true;
    }
    const auto spatial = end.reference->get_port3d(end.port_name);
    // An unknown name ends here too: with an empty list, even index 0 is out of range.
    if (end.repetition_index >= spatial.size() || !spatial[end.repetition_index]) return false;
    const Port3D& port = *spatial[end.repetition_index];
    center = {static_cast<double>(port.center[0]), static_cast<double>(port.center[1])};
    normal = {port.input_vector[0], port.input_vector[1]};
    return true;
}

}  // namespace

std::shared_ptr<ViewportScene> build_viewport_scene_from_component(const std::shared_ptr<Component>& component,
                                                                   const std::shared_ptr<Technology>& technology,
                                                                   ErrorHandler& status) {
    if (!component) {
        status.error("Viewport scene requires a component.");
        return nullptr;
    }
    ComponentList list;
    std::unordered_map<const Component*, std::uint64_t> ids;
    if (!collect_cells(component, list, ids, status)) return nullptr;
    if (component->detect_dependency_cycle()) {
        status.error("Viewport scene component hierarchy contains a cycle.");
        return nullptr;
    }
    std::set<Layer> layer_keys;
    if (!check_cells(list, layer_keys, status)) return nullptr;

    auto scene = std::make_shared<ViewportScene>();
    std::map<Layer, std::uint64_t> layer_ids;
    // A layer's id is its position in the scene's layer table, so the id must be taken before the
    // record is appended.
    for (const Layer& key : layer_keys) {
        layer_ids.emplace(key, scene->layers.size());
        scene->layers.push_back(make_viewport_layer(key, technology.get()));
    }

    // Sized once before the loop, so the reference to the current cell stays valid while the other
    // tables grow.
    scene->cells.resize(list.size());
    ViewportMeshTables mesh{scene->mesh_vertices, scene->triangles, scene->edges};
    // A cell's box is its component's own, measured as the component measures itself: one pair
    // of caches serves every cell, so a component placed under many cells is measured once (and
    // keeps the box of its first measurement, which for one reached through a reference holds
    // no ports).
    BoundsCache bounds_cache;
    HullCache hull_cache;
    for (std::uint64_t c = 0; c < list.size(); ++c) {
        const Component& source = *list[c];
        ViewportCellRecord& cell = scene->cells[c];
        cell.name = source.name;
        bool has_structure = false, has_label = false;
        for (const auto& entry : source.structures) has_structure = has_structure || !entry.second.empty();
        for (const auto& entry : source.labels) has_label = has_label || !entry.second.empty();
        // Only the cell's own content counts here; references alone do not set the flag. Terminals
        // count as well, although they get no record of their own in the scene.
        cell.bounds_valid = has_structure || has_label || !source.ports.empty() || !source.ports3d.empty() ||
                            !source.terminals.empty();
        const IntBox box = component_bounds(source, true, true, nullptr, bounds_cache, hull_cache, status);
        if (status.failed()) return nullptr;
        cell.bounds = {{box.min.x, box.min.y}, {box.max.x, box.max.y}};
        // The table sizes before this cell adds anything become the starts of its ranges, and the
        // counts follow at the end of the pass. If cell 0 adds 3 geometries and cell 1 adds 2,
        // their ranges are {0, 3} and {3, 2}.
        const std::uint64_t geometry_start = scene->geometries.size();
        const std::uint64_t placement_start = scene->placements.size();
        const std::uint64_t label_start = scene->labels.size();
        const std::uint64_t port_start = scene->ports.size();
        const std::uint64_t connection_start = scene->connections.size();

        for (const auto& [layer, structures] : source.structures) {
            for (const auto& structure : structures) {
                const Polygon polygon = structure->to_polygon(status);
                if (status.failed()) return nullptr;
                // A zero-width path (or one whose outline collapses onto the grid) covers no
                // area and has nothing to mesh or draw.
                if (polygon.vertices.size() < 3 || ring_area_exact(polygon.vertices) == 0) continue;
                ViewportGeometryRecord record;
                record.cell = c;
                record.layer = layer_ids.at(layer);
                record.source_type = static_cast<std::uint32_t>(structure->kind);
                // Whatever the bounds call reports goes to a handler of its own, so it cannot fail
                // the build.
                ErrorHandler ignored;
                const IntBox b = polygon.bounds(ignored);
                record.bounds = {{b.min.x, b.min.y}, {b.max.x, b.max.y}};
                const std::uint64_t coordinates_before = scene->coordinates.size();
                const std::uint64_t rings_before = scene->ring_ends.size();
                const std::uint64_t vertices_before = scene->mesh_vertices.size();
                const std::uint64_t triangles_before = scene->triangles.size();
                const std::uint64_t edges_before = scene->edges.size();
                // Ring ends are positions in the scene-wide coordinate table, not counts within
                // the polygon. In empty tables, an outline of 4 points with a hole of 3 gives ends
                // 4 and 7, coordinate range {0, 7} and ring range {0, 2}. The outline goes first,
                // and empty holes are left out so that no ring has zero length.
                auto add_ring = [&](const std::vector<IntVector>& ring) {
                    if (ring.empty()) return;
                    for (const IntVector& p : ring) scene->coordinates.push_back({p.x, p.y});
                    scene->ring_ends.push_back(scene->coordinates.size());
                };
                add_ring(polygon.vertices);
                for (const auto& hole : polygon.holes) add_ring(hole);
                // Both triangulators write to the same scene tables, so the size differences below
                // give the mesh ranges whichever one ran.
                const bool meshed = structure->kind == CircleKind
                                        ? triangulate_viewport_ring_set(polygon, mesh, status)
                                        : triangulate_viewport_polygon(polygon, mesh, status);
                if (!meshed || status.failed()) return nullptr;
                record.coordinate_range = {coordinates_before, scene->coordinates.size() - coordinates_before};
                record.ring_range = {rings_before, scene->ring_ends.size() - rings_before};
                record.mesh_vertex_range = {vertices_before, scene->mesh_vertices.size() - vertices_before};
                record.triangle_range = {triangles_before, scene->triangles.size() - triangles_before};
                record.edge_range = {edges_before, scene->edges.size() - edges_before};
                scene->geometries.push_back(record);
            }
        }

        for (const auto& reference : source.references) {
            const std::uint64_t count = reference->repetition.count();
            // Comparing with the room left before adding detects overflow without causing it. The
            // total counts each cell's references once, not multiplied by how often that cell is
            // placed: a reference of 10 copies to A and one of 5 copies inside A add up to 15, not
            // 60.
            if (scene->instance_count > std::numeric_limits<std::uint64_t>::max() - count) {
                status.error("Viewport scene instance count overflow.");
                return nullptr;
            }
            scene->instance_count += count;
            ViewportPlacementRecord p;
            p.parent_cell = c;
            // The lookup cannot miss, because the walk gave an id to the component of every
            // reference.
            p.child_cell = ids.at(reference->component.get());
            p.origin = {reference->origin.x, reference->origin.y};
            p.rotation = reference->rotation;
            p.scaling = reference->scaling;
            p.x_reflection = reference->x_reflection;
            p.columns = reference->repetition.columns;
            p.rows = reference->repetition.rows;
            p.spacing = {reference->repetition.spacing.x, reference->repetition.spacing.y};
            p.repetition_kind = 0;
            // The same origin and spacing again as real vectors, before rotation or scaling:
            // spacing (100, 50) gives a column step of (100, 0) and a row step of (0, 50).
            p.displacement = {static_cast<double>(p.origin[0]), static_cast<double>(p.origin[1])};
            p.column_step = {static_cast<double>(p.spacing[0]), 0.0};
            p.row_step = {0.0, static_cast<double>(p.spacing[1])};
            scene->placements.push_back(p);
        }

        for (const auto& [layer, labels] : source.labels) {
            for (const auto& label : labels) {
                ViewportLabelRecord record;
                record.cell = c;
                record.layer = layer_ids.at(layer);
                record.text = label->text;
                record.origin = {label->origin.x, label->origin.y};
                record.rotation = label->rotation;
                record.scaling = label->scaling;
                record.anchor = static_cast<std::uint32_t>(label->anchor);
                record.x_reflection = label->x_reflection;
                scene->labels.push_back(std::move(record));
            }
        }

        for (const auto& [name, port] : source.ports) {
            ViewportPortRecord record;
            record.cell = c;
            record.name = name;
            // Kind 0 marks a planar port; 3D ports below use 1 for a Gaussian mode and 2 for any
            // other.
            record.kind = 0;
            record.center = {port->center.x, port->center.y, 0};
            // The direction in degrees becomes a vector in the plane, so 90 gives (0, 1, 0).
            const auto [cs, sn] = cos_sin_degrees(port->input_direction);
            record.input_vector = {cs, sn, 0.0};
            record.bend_radius = port->bend_radius;
            record.width = port->spec->width;
            record.electrical = port->spec->is_electrical();
            record.extended = port->extended;
            record.inverted = port->inverted;
            scene->ports.push_back(std::move(record));
        }
        for (const auto& [name, port] : source.ports3d) {
            ViewportPortRecord record;
            record.cell = c;
            record.name = name;
            record.kind = port->mode->kind == GaussianModeKind ? 1 : 2;
            record.center = {port->center[0], port->center[1], port->center[2]};
            record.input_vector = {port->input_vector[0], port->input_vector[1], port->input_vector[2]};
            // Bend radius, width and the flags are not set for a 3D port and keep the record's
            // defaults.
            scene->ports.push_back(std::move(record));
        }

        for (std::uint64_t k = 0; k < source.virtual_connections.size(); ++k) {
            const VirtualConnection& connection = source.virtual_connections[k];
            ViewportConnectionRecord record;
            record.cell = c;
            // The id is the position in the component's own list, not in the scene table. A
            // connection with an unresolved end is dropped without an error, and the others keep
            // their ids: if the second of three is dropped, the records hold 0 and 2.
            record.definition_id = k;
            if (!resolve_end(connection.first, record.endpoint_names[0], record.centers[0], record.normals[0]) ||
                !resolve_end(connection.second, record.endpoint_names[1], record.centers[1], record.normals[1]))
                continue;
            scene->connections.push_back(std::move(record));
        }

        cell.geometry_range = {geometry_start, scene->geometries.size() - geometry_start};
        cell.placement_range = {placement_start, scene->placements.size() - placement_start};
        cell.label_range = {label_start, scene->labels.size() - label_start};
        cell.port_range = {port_start, scene->ports.size() - port_start};
        cell.connection_range = {connection_start, scene->connections.size() - connection_start};
    }

    // These steps work on the finished tables, so they must stay after the loop that fills the
    // records and cell ranges.
    finish_viewport_scene_summaries(*scene, true);
    scene->build_direct_field();
    return scene;
}

}  // namespace zolt
