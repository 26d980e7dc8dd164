// Layer polygons through the reference tree, in the order of the content views: a
// component's own polygons first, then each reference's, with all repetitions of one
// gathered polygon next to each other. The walk keeps its own stack, as the content views do.
#include <algorithm>
#include <unordered_set>

#include "core/hierarchy/component.h"
#include "core/hierarchy/content_views.h"
#include "core/hierarchy/placement.h"

namespace zolt {

namespace {

// State of one gathering call. It holds references to the caller's layer, skip set and error
// handler, so it must not outlive them. `created` counts polygons across the whole tree, and
// `refused`, once set, stays set and ends the work.
struct PolygonGatherer {
    bool use_layer;
    const Layer& layer;
    const std::unordered_set<std::string>& skip;
    ErrorHandler& error;
    std::uint64_t created = 0;
    bool refused = false;

    // A null layer pointer stands for all layers.
    ViewContent content() const { return ViewContent{use_layer ? &layer : nullptr, true, false}; }

    // Refuses, before making anything, a walk that would create more than the bound.
    bool admit(std::uint64_t count) {
        if (check_view_budget(count, error)) return true;
        refused = true;
        return false;
    }

    // Must be called before the polygons are made. Once refused it answers false at once, so the
    // error is raised a single time and later steps add nothing.
    bool budget(std::uint64_t more) {
        if (refused) return false;
        created += more;
        if (created > max_view_objects) {
            refused = true;
            error.error("Too many objects to create from the reference tree.");
            return false;
        }
        return true;
    }

    void own(std::vector<Polygon>& out, const Component& component) {
        if (skip.count(component.name)) return;
        auto take = [&](const std::vector<std::shared_ptr<Structure>>& list) {
            // The whole list is charged up front, null entries included, before any structure is
            // converted.
            if (!budget(list.size())) return;
            for (const auto& structure : list)
                if (structure) out.push_back(structure->to_polygon(error));
        };
        if (use_layer) {
            auto found = component.structures.find(layer);
            if (found != component.structures.end()) take(found->second);
        } else {
            for (const auto& entry : component.structures) take(entry.second);
        }
    }

    // Appends every repetition of the gathered polygons to `out` and uses up `gathered`. For
    // polygons A and B with two offsets the order is A, A, B, B.
    void place(std::vector<Polygon>& out, std::vector<Polygon>& gathered, const Reference& reference) {
        const Repetition& repetition = reference.repetition;
        if (gathered.empty() || !repetition.check_expansion(error)) return;
        std::vector<IntVector> offsets = repetition.offsets();
        // The gathered polygons were counted when they were made, so just the extra copies are
        // charged: 3 polygons at 4 offsets add 3 * 3 = 9, for 12 in all.
        if (offsets.empty() || !budget(gathered.size() * (offsets.size() - 1))) return;
        const std::size_t wanted = out.size() + gathered.size() * offsets.size();
        // Geometric growth: an exact reservation per reference would move the list each time.
        if (wanted > out.capacity()) out.reserve(std::max(wanted, out.capacity() + out.capacity() / 2));
        for (Polygon& polygon : gathered) {
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                // The last offset can take the polygon itself; earlier ones must copy it, as the
                // untransformed original is still needed.
                if (i + 1 == offsets.size())
                    out.push_back(std::move(polygon));
                else
                    out.push_back(polygon);
                out.back().transform(reference.origin + offsets[i], reduced_rotation(reference.rotation), reference.scaling,
                                     reference.x_reflection, error);
            }
        }
    }

    // One component being gathered, in its own coordinates. `next` is the reference to visit next,
    // so while a child is open its reference sits at next - 1.
    struct Frame {
        const Component* component;
        std::int32_t depth;
        std::vector<Polygon> result;
        std::size_t next = 0;
    };

    // Gathers bottom-up: a component's list is complete in its own frame before it is placed into
    // the parent's. A repeated child is therefore walked once per reference and then copied, not
    // walked again for each repetition.
    std::vector<Polygon> gather(const Component& root, std::int32_t depth) {
        std::vector<Frame> stack;
        stack.push_back(Frame{&root, depth, {}});
        own(stack.back().result, root);
        while (true) {
            Frame& frame = stack.back();
            const auto& references = frame.component->references;
            // A refusal closes the open frames one by one down to the root, with place adding
            // nothing on the way.
            if (frame.depth == 0 || frame.next >= references.size() || refused) {
                if (stack.size() == 1) break;
                // The list has to be moved out before pop_back destroys the frame that holds it.
                std::vector<Polygon> done = std::move(frame.result);
                stack.pop_back();
                Frame& parent = stack.back();
                place(parent.result, done, *parent.component->references[parent.next - 1]);
                continue;
            }
            const Reference* reference = references[frame.next++].get();
            // Leaves out references that would place nothing, before their subtree is gathered.
            if (!reference || !reference->component || reference->repetition.count() == 0) continue;
            const Component* child = reference->component.get();
            stack.push_back(Frame{child, frame.depth < 0 ? -1 : frame.depth - 1, {}});
            // The push may have moved the frames, so the new one is reached through stack.back()
            // and not `frame`.
            own(stack.back().result, *child);
        }
        // Without the explicit move this would copy the list, since a member of a stack element is
        // not moved on return by itself.
        return std::move(stack.back().result);
    }
};

}  // namespace

// Not weak, so it takes precedence over the weak definition in layer_polygons.cpp when both are
// linked.
void Component::get_layer_polygons(std::vector<Polygon>& out, const Component& component, bool use_layer,
                                   const Layer& layer, std::int32_t depth,
                                   const std::unordered_set<std::string>& skip, ErrorHandler& error) {
    PolygonGatherer g{use_layer, layer, skip, error};
    // The tree is counted before any polygon is made, and on a refusal `out` is left untouched.
    if (!g.admit(count_view_objects(component, depth, skip, g.content(), max_view_objects))) return;
    std::vector<Polygon> result = g.gather(component, depth);
    // An empty `out` takes over the whole list; otherwise the polygons are appended after those
    // already there.
    if (out.empty())
        out = std::move(result);
    else
        out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
}

std::vector<Polygon> Reference::get_layer_polygons(bool use_layer, const Layer& layer, std::int32_t depth,
                                                   const std::unordered_set<std::string>& skip,
                                                   ErrorHandler& error) const {
    std::vector<Polygon> out;
    if (!component || repetition.count() == 0) return out;
    PolygonGatherer g{use_layer, layer, skip, error};
    if (!g.admit(count_reference_view_objects(*this, depth, skip, g.content(), max_view_objects))) return out;
    // The component is gathered once in its own coordinates and place then applies this
    // reference's origin, rotation, scaling and repetition. Depth is passed on unchanged, so 0
    // gives just the component's own polygons.
    std::vector<Polygon> inner = g.gather(*component, depth);
    g.place(out, inner, *this);
    return out;
}

}  // namespace zolt
