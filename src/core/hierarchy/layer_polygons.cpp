// Layer polygons through the reference tree. The walk keeps its own stack: each frame holds
// the chain of placements from the top, and a component's polygons are placed through that
// chain innermost first, as a walk that placed each reference's list on the way back up
// would. The content views of the hierarchy may define these with their own unit.
#include "core/hierarchy/component.h"
#include "core/hierarchy/placement.h"

namespace zolt {

namespace {

// One placement on the way down from the top. The rotation is stored already reduced by
// reduced_rotation, so own_polygons can pass it on as it is.
struct PlacementStep {
    IntVector translation;
    bool x_reflection;
    double rotation;
    double magnification;
};

// A suspended visit to one component. `reference` and `repetition` name the next placement to
// make, so the walk resumes where it left off after a child is done. The component pointer does
// not own anything: the tree must stay unchanged during the walk.
struct PolygonFrame {
    const Component* component;
    std::int32_t depth;
    std::vector<PlacementStep> chain;
    std::size_t reference = 0;
    std::size_t repetition = 0;
};

void own_polygons(std::vector<Polygon>& out, const Component& component, bool use_layer, const Layer& layer,
                  const std::vector<PlacementStep>& chain, const std::unordered_set<std::string>& skip,
                  ErrorHandler& error) {
    // Skipping drops just this component's own polygons; walk still goes into its references.
    if (skip.count(component.name)) return;
    auto emit = [&](const std::vector<std::shared_ptr<Structure>>& list) {
        for (const auto& structure : list) {
            if (!structure) continue;
            Polygon polygon = structure->to_polygon(error);
            // The last step is the placement nearest the component, so it applies first. With a
            // chain of A then B, a polygon goes through B into the middle component's frame and
            // then through A into the top one's.
            for (auto step = chain.rbegin(); step != chain.rend(); ++step)
                polygon.transform(step->translation, step->rotation, step->magnification, step->x_reflection, error);
            out.push_back(std::move(polygon));
        }
    };
    if (use_layer) {
        auto found = component.structures.find(layer);
        if (found != component.structures.end()) emit(found->second);
    } else {
        for (const auto& entry : component.structures) emit(entry.second);
    }
}

void walk(std::vector<Polygon>& out, const Component& root, std::vector<PlacementStep> chain, bool use_layer,
          const Layer& layer, std::int32_t depth, const std::unordered_set<std::string>& skip, ErrorHandler& error) {
    std::vector<PolygonFrame> stack;
    own_polygons(out, root, use_layer, layer, chain, skip, error);
    // Depth 0 stops after the component's own polygons. A negative depth is never counted down, so
    // it means no limit.
    if (depth != 0) stack.push_back({&root, depth, std::move(chain)});
    while (!stack.empty()) {
        PolygonFrame& frame = stack.back();
        const auto& references = frame.component->references;
        if (frame.reference >= references.size()) {
            stack.pop_back();
            continue;
        }
        const Reference* reference = references[frame.reference].get();
        // The repetition is checked once, before its first placement. If it fails, the whole
        // reference is passed over with the problem left in `error`.
        if (frame.repetition == 0 && reference && reference->component &&
            !reference->repetition.check_expansion(error)) {
            ++frame.reference;
            continue;
        }
        // Covers empty references, a repetition with no elements and one whose elements are all
        // placed. The counter must return to zero here, or the next reference would start partway
        // through and miss its check.
        if (!reference || !reference->component || frame.repetition >= reference->repetition.count()) {
            ++frame.reference;
            frame.repetition = 0;
            continue;
        }
        // The expansion was already checked against the caller's handler, so whatever offset
        // reports goes to a throwaway one.
        ErrorHandler ignored;
        IntVector offset = reference->repetition.offset(frame.repetition++, ignored);
        // The chain is copied because the frame needs its own again for the next repetition, while
        // the child's chain is one step longer.
        std::vector<PlacementStep> next = frame.chain;
        next.push_back({reference->origin + offset, reference->x_reflection, reduced_rotation(reference->rotation), reference->scaling});
        // With depth 2 a child gets 1 and a grandchild 0; the grandchild still gives its own
        // polygons but is not pushed.
        std::int32_t child_depth = frame.depth < 0 ? frame.depth : frame.depth - 1;
        const Component* child = reference->component.get();
        own_polygons(out, *child, use_layer, layer, next, skip, error);
        // Pushing may move the stack's storage and leave `frame` dangling, so everything needed
        // from it is read before this point.
        if (child_depth != 0) stack.push_back({child, child_depth, std::move(next)});
    }
}

}  // namespace

// Weak linkage lets an ordinary definition of the same method win at link time. The walk starts
// with an empty chain, so the results are in the component's own coordinates.
__attribute__((weak)) void Component::get_layer_polygons(std::vector<Polygon>& out, const Component& component,
                                                         bool use_layer, const Layer& layer, std::int32_t depth,
                                                         const std::unordered_set<std::string>& skip,
                                                         ErrorHandler& error) {
    walk(out, component, {}, use_layer, layer, depth, skip, error);
}

__attribute__((weak)) std::vector<Polygon> Reference::get_layer_polygons(bool use_layer, const Layer& layer,
                                                                         std::int32_t depth,
                                                                         const std::unordered_set<std::string>& skip,
                                                                         ErrorHandler& error) const {
    std::vector<Polygon> out;
    if (!component || !repetition.check_expansion(error)) return out;
    ErrorHandler ignored;
    // Each repetition is a separate walk with its own placement as the first step, so the output
    // lists the whole subtree for one repetition before the next.
    for (std::uint64_t i = 0; i < repetition.count(); ++i) {
        std::vector<PlacementStep> chain{
            {origin + repetition.offset(i, ignored), x_reflection, reduced_rotation(rotation), scaling}};
        walk(out, *component, std::move(chain), use_layer, layer, depth, skip, error);
    }
    return out;
}

}  // namespace zolt
