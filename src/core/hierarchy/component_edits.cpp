/*
 * Edits a component in place: dissolves its references into their content, clips it to a box,
 * filters or renames layers, replaces technologies and exchanges the contents of two components.
 * Flattening and clipping first count the objects they would create and return with the component
 * unchanged when the budget check refuses. Clipping uses one pair of bounds caches for both the
 * count and the edit. The layer and technology edits go through for_tree, which can extend them to
 * the components reached through references; since those are shared, their other holders see the
 * change as well.
 */
#include "core/hierarchy/component_edits.h"

#include <algorithm>
#include <cmath>

#include "core/base/interrupt.h"
#include "core/geometry/boolean.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/content_views.h"
#include "core/ports/port.h"
#include "core/ports/terminal.h"
#include "core/technology/port_spec.h"

namespace zolt {

namespace {

// Borders count as inside: with a clip from 0 to 10, a box ending at 10 is kept whole, and so is a
// point at 10.
bool inside(const IntBox& b, const IntBox& clip) {
    return clip.min.x <= b.min.x && b.max.x <= clip.max.x && clip.min.y <= b.min.y && b.max.y <= clip.max.y;
}

template <class F>
void for_tree(Component& component, bool include_dependencies, F&& f) {
    f(component);
    if (!include_dependencies) return;
    // On a cycle the dependencies include the component itself. Skipping it keeps `f` from running
    // on it twice, which would matter for a remap: with A to B and B to C, a second run would
    // carry A's content on to C.
    for (const auto& entry : component.dependencies())
        if (entry.second.get() != &component) f(*entry.second);
}

template <class T>
void filter_map(LayerMap<T>& map, const LayerSet& layers, bool keep) {
    for (auto it = map.begin(); it != map.end();) {
        bool listed = layers.count(it->first) != 0;
        // With `keep` set the unlisted layers go, without it the listed ones. For layers A and B
        // with only A listed, keeping leaves A and not keeping leaves B.
        if (listed != keep)
            it = map.erase(it);
        else
            ++it;
    }
}

template <class T>
void remap_map(LayerMap<T>& map, const LayerRemap& remap) {
    // Building a new map means each layer is looked up once, under its old name, so a remap that
    // exchanges two layers works. Renaming in place could move the same content twice.
    LayerMap<T> result;
    for (auto& entry : map) {
        auto found = remap.find(entry.first);
        const Layer& target = found == remap.end() ? entry.first : found->second;
        auto slot = result.find(target);
        if (slot == result.end()) {
            result.emplace(target, std::move(entry.second));
        } else {
            // Reached when several layers end on one target, such as A mapped to B while B stays:
            // the lists are joined in the order of the old layers.
            slot->second.insert(slot->second.end(), std::make_move_iterator(entry.second.begin()),
                                std::make_move_iterator(entry.second.end()));
        }
    }
    map = std::move(result);
}

// What clipping makes out of the references before it makes any of it: the single references
// that splitting a crossing array creates, and the structures of every single placement that
// crosses the border. A copy of an array is its first copy's box moved by its offset, so the
// copies are judged without making them.
std::uint64_t count_clip_objects(const Component& component, const IntBox& clip, BoundsCache& bounds_cache,
                                 HullCache& hull_cache, ErrorHandler& error) {
    const ViewContent structures{nullptr, true, false};
    const SkipNames none;
    // One above the limit, so that a total held at the cap still counts as over it.
    const std::uint64_t cap = max_view_objects + 1;
    std::uint64_t total = 0;
    // Saturating addition, compared by subtraction so the sum cannot overflow. With a cap of 11
    // and a total of 8, adding 5 gives 11, because 5 is at least the remaining 3.
    auto add = [&](std::uint64_t more) { total = more >= cap - total ? cap : total + more; };
    for (const auto& reference : component.references) {
        if (!reference || total >= cap) continue;
        const IntBox box = reference_bounds(*reference, true, nullptr, -1, bounds_cache, hull_cache, error);
        // A reference wholly inside is kept and one wholly outside is dropped; neither creates an
        // object.
        if (inside(box, clip) || !boxes_overlap(box, clip)) continue;
        const Repetition& repetition = reference->repetition;
        if (repetition.count() <= 1) {
            add(count_reference_view_objects(*reference, -1, none, structures, max_view_objects));
            continue;
        }
        // An array above the expansion limit is not split, so it adds nothing to the count.
        if (repetition.count() > Repetition::max_expanded || !reference->component) continue;
        // Splitting makes one single reference per copy, including copies that are then kept whole
        // or dropped.
        add(repetition.count());
        const std::uint64_t each = count_view_objects(*reference->component, -1, none, structures, max_view_objects);
        if (each == 0) continue;
        // The bounds of this reference were already computed with the caller's handler, so a
        // message from this second call is discarded.
        ErrorHandler ignored;
        const IntBox first = reference_bounds(*reference, true, nullptr, 0, bounds_cache, hull_cache, ignored);
        for (std::uint32_t r = 0; r < repetition.rows && total < cap; ++r) {
            for (std::uint32_t c = 0; c < repetition.columns; ++c) {
                const IntVector offset{static_cast<long>(c) * repetition.spacing.x,
                                       static_cast<long>(r) * repetition.spacing.y};
                const IntBox copy{first.min + offset, first.max + offset};
                // Only copies crossing the border are dissolved into structures. Take a first box
                // from 0 to 4, three columns spaced by 10 and a clip from 0 to 12, with the other
                // axis inside: the copies start at 0, 10 and 20, only the second crosses, and the
                // total is 3 plus `each`.
                if (!inside(copy, clip) && boxes_overlap(copy, clip)) add(each);
            }
        }
    }
    return total;
}

}  // namespace

void component_flatten(Component& component, ErrorHandler& error) {
    SkipNames none;
    // Gathered aside first: when a view refuses (a grid too large to expand), the component
    // keeps its references instead of losing what they placed.
    LayerMap<Structure> structures;
    LayerMap<Label> labels;
    // A separate handler shows whether this gathering failed, independently of anything `error`
    // already holds from earlier calls.
    ErrorHandler local;
    // One bound for the whole call, counted before any copy is made: what the whole tree holds
    // less the component's own content, through one count so shared components count once.
    const ViewContent everything{nullptr, true, true};
    std::uint64_t own = 0;
    for (const auto& entry : component.structures) own += entry.second.size();
    for (const auto& entry : component.labels) own += entry.second.size();
    const std::uint64_t limit = max_view_objects + own;
    // With 300 objects of its own and 500 placed through references, the count is 800 and the
    // budget is asked for 500.
    if (!check_view_budget(count_view_objects(component, -1, none, everything, limit) - own, error)) return;
    for (const auto& reference : component.references) {
        if (!reference) continue;
        reference_get_structures(*reference, structures, -1, none, local);
        if (local.failed()) break;
        reference_get_labels(*reference, labels, -1, none, local);
        if (local.failed()) break;
    }
    if (local.failed()) {
        // Stopped part-way (Ctrl-C, or a view refused): what was copied goes aside.
        release_aside(std::move(structures));
        release_aside(std::move(labels));
        error.error(local.message);
        return;
    }
    if (local.level == ErrorHandler::warning_level) error.warning(local.message);
    // Adds gathered content behind what the component already has on a layer, creating the layer
    // if needed.
    auto append = [](auto& target, auto& source) {
        for (auto& entry : source) {
            auto& list = target[entry.first];
            list.insert(list.end(), std::make_move_iterator(entry.second.begin()),
                        std::make_move_iterator(entry.second.end()));
        }
    };
    append(component.structures, structures);
    append(component.labels, labels);
    // Cleared only once the gathered content is in the component. The virtual connections go too,
    // because their ends name ports of references that no longer belong to it.
    component.references.clear();
    component.virtual_connections.clear();
}

// References are handled first, because structures taken out of crossing ones land in
// component.structures and are cut by the loop further down. Labels, ports and terminals are then
// kept or dropped whole, never cut.
void component_set_bounds(Component& component, const IntBox& clip, ErrorHandler& error) {
    BoundsCache bounds_cache;
    HullCache hull_cache;
    SkipNames none;
    std::vector<std::shared_ptr<Reference>> kept;
    if (!check_view_budget(count_clip_objects(component, clip, bounds_cache, hull_cache, error), error)) return;
    // The loop runs by index and rereads the size because splitting an array appends its single
    // references to this same list, to be judged in later rounds.
    for (std::size_t i = 0; i < component.references.size(); ++i) {
        // Held by value: the appends below may reallocate the vector and would leave a reference
        // to the element dangling.
        const auto reference = component.references[i];
        if (!reference) continue;
        IntBox box = reference_bounds(*reference, true, nullptr, -1, bounds_cache, hull_cache, error);
        if (inside(box, clip)) {
            kept.push_back(reference);
        } else if (!boxes_overlap(box, clip)) {
            continue;
        } else if (reference->repetition.count() <= 1) {
            reference_get_structures(*reference, component.structures, -1, none, error);
        } else {
            // A grid too large to split stays as it is (the handler says why).
            if (!reference->repetition.check_expansion(error)) {
                kept.push_back(reference);
                continue;
            }
            // Each copy becomes a reference of its own at the array's origin plus the offset, so
            // later rounds can keep, drop or dissolve it separately. The array itself is not put
            // in `kept`.
            for (const IntVector& offset : reference->repetition.offsets()) {
                auto single = std::make_shared<Reference>(reference->component);
                single->origin = reference->origin + offset;
                single->rotation = reference->rotation;
                single->scaling = reference->scaling;
                single->x_reflection = reference->x_reflection;
                component.references.push_back(std::move(single));
            }
        }
    }
    // Replacing the list only now discards the arrays that were split and the placements that were
    // dissolved or lay outside.
    component.references = std::move(kept);

    // Built once and used for every shape that needs a general intersection.
    Polygon clip_polygon =
        Rectangle({clip.min.x, clip.min.y}, {clip.max.x, clip.max.y}, 0.0).to_polygon(error);
    for (auto it = component.structures.begin(); it != component.structures.end();) {
        std::vector<std::shared_ptr<Structure>> list;
        for (const auto& structure : it->second) {
            if (!structure) continue;
            IntBox b = structure->bounds(error);
            if (inside(b, clip)) {
                // A structure wholly inside stays the same object. Cut ones are replaced by new
                // objects instead of being modified, so other holders of the original keep its
                // full shape.
                list.push_back(structure);
            } else if (!boxes_overlap(b, clip)) {
                continue;
            } else if (structure->kind == RectangleKind &&
                       static_cast<const Rectangle&>(*structure).rotation == 0.0) {
                // An unrotated rectangle is cut by arithmetic and stays a rectangle. With x from 0
                // to 10, y from 0 to 4 and a clip from 4 to 20 in x and 0 to 20 in y, the result
                // spans 4 to 10 and 0 to 4: centre (7, 2), size (6, 4).
                long x0 = std::max(clip.min.x, b.min.x), x1 = std::min(clip.max.x, b.max.x);
                long y0 = std::max(clip.min.y, b.min.y), y1 = std::min(clip.max.y, b.max.y);
                list.push_back(Rectangle::from_center({(x0 + x1) / 2, (y0 + y1) / 2}, {x1 - x0, y1 - y0}, 0.0));
            } else {
                Polygon polygon = structure->to_polygon(error);
                // The intersection may give several pieces, each stored as its own polygon, or
                // none, in which case the structure disappears.
                for (auto& piece : boolean_operation(polygon, clip_polygon, BooleanIntersection, error))
                    list.push_back(std::make_shared<Polygon>(std::move(piece)));
            }
        }
        if (list.empty()) {
            it = component.structures.erase(it);
        } else {
            it->second = std::move(list);
            ++it;
        }
    }

    for (auto it = component.labels.begin(); it != component.labels.end();) {
        auto& list = it->second;
        // A label is judged by its origin alone, treated as a box of no size; an origin on the
        // border is kept.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::shared_ptr<Label>& label) {
                                      return !label || !inside(IntBox{label->origin, label->origin}, clip);
                                  }),
                   list.end());
        if (list.empty())
            it = component.labels.erase(it);
        else
            ++it;
    }

    for (auto it = component.ports.begin(); it != component.ports.end();) {
        if (!it->second) {
            it = component.ports.erase(it);
            continue;
        }
        // A port must have its whole width box inside; one that the border cuts is removed.
        if (inside(port_width_box(*it->second), clip))
            ++it;
        else
            it = component.ports.erase(it);
    }

    for (auto it = component.terminals.begin(); it != component.terminals.end();) {
        const auto& terminal = it->second;
        // Tested on the terminal's own structure, not on the clipped copy in the layers. A
        // terminal without a structure, or reaching past the border, is removed.
        bool keep = terminal && terminal->structure && inside(terminal->structure->bounds(error), clip);
        if (keep)
            ++it;
        else
            it = component.terminals.erase(it);
    }
}

// Affects structures only; labels on the same layers are left to the label counterpart below.
void component_filter_layers(Component& component, const LayerSet& layers, bool keep, bool include_dependencies) {
    for_tree(component, include_dependencies, [&](Component& c) { filter_map(c.structures, layers, keep); });
}

void component_filter_label_layers(Component& component, const LayerSet& layers, bool keep,
                                   bool include_dependencies) {
    for_tree(component, include_dependencies, [&](Component& c) { filter_map(c.labels, layers, keep); });
}

void component_remap_layers(Component& component, const LayerRemap& map, bool include_dependencies) {
    for_tree(component, include_dependencies, [&](Component& c) { remap_map(c.structures, map); });
}

void component_remap_label_layers(Component& component, const LayerRemap& map, bool include_dependencies) {
    for_tree(component, include_dependencies, [&](Component& c) { remap_map(c.labels, map); });
}

void component_replace_technology(Component& component, const std::shared_ptr<Technology>& new_technology,
                                  const std::shared_ptr<Technology>& old_technology) {
    for_tree(component, true, [&](Component& c) {
        // Technologies are compared by identity, not by content. A null old technology matches
        // every component of the tree, so all of them get the new one.
        if (!old_technology || c.technology == old_technology) c.technology = new_technology;
    });
}

// Exchanges what the two components hold while the objects stay in place, so a reference to `a`
// then places what `b` held. `_vkd_id` is not exchanged and stays with its object. A content field
// added to Component must be added here too, or it would stay behind.
void swap_component_contents(Component& a, Component& b) {
    std::swap(a.name, b.name);
    std::swap(a.references, b.references);
    std::swap(a.structures, b.structures);
    std::swap(a.labels, b.labels);
    std::swap(a.ports, b.ports);
    std::swap(a.ports3d, b.ports3d);
    std::swap(a.terminals, b.terminals);
    std::swap(a.models, b.models);
    std::swap(a.virtual_connections, b.virtual_connections);
    std::swap(a.active_optical_model_name, b.active_optical_model_name);
    std::swap(a.active_electrical_model_name, b.active_electrical_model_name);
    std::swap(a.technology, b.technology);
    std::swap(a.parametric_data, b.parametric_data);
    std::swap(a.properties, b.properties);
}

}  // namespace zolt
