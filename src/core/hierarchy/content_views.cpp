// The gathering walks keep their own stack: a frame per component being gathered, holding
// what it gathered so far; when a child frame is done, its parent places the child's result
// through the reference that led there. So a deep chain of references takes no call stack.
#include "core/hierarchy/content_views.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/copy_memo.h"
#include "core/base/interrupt.h"
#include "core/hierarchy/placement.h"
#include "core/hierarchy/virtual_connections.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

namespace {

// Reserving exactly what one more list needs would move the whole list each time a component
// places the next reference: grow by half the size at least, as appending one by one would.
template <class T>
void reserve_more(std::vector<T>& list, std::size_t more) {
    // The capacity grows to at least one and a half times its old value, so a list that is full at
    // 100 and needs one more place reserves 150, not 101. A list with enough room is left alone.
    const std::size_t wanted = list.size() + more;
    if (wanted > list.capacity()) list.reserve(std::max(wanted, list.capacity() + list.capacity() / 2));
}

// Policy for Gatherer: it fixes the object type, the component map read, and the way one object is
// copied and placed. A further kind of content needs the same five members.
struct StructureKind_ {
    using T = Structure;
    // The layer stays null here because Gatherer::content() fills it in for each call. The two
    // flags must agree with map(), since the count made from them decides whether the copies taken
    // from map() are admitted.
    static constexpr ViewContent content{nullptr, true, false};
    static const LayerMap<T>& map(const Component& c) { return c.structures; }
    static std::shared_ptr<T> copy(const T& s) { return s.copy(); }
    static void place(T& s, const IntVector& translation, const Reference& r, ErrorHandler& error) {
        // Structure::transform takes rotation, scaling and then reflection, unlike the label
        // version below, so the two argument lists cannot be swapped or merged.
        s.transform(translation, reduced_rotation(r.rotation), r.scaling, r.x_reflection, error);
    }
};

// Counterpart of StructureKind_ for labels. Its transform reports nothing, so the handler
// parameter is there only to keep the signature that Gatherer::place calls.
struct LabelKind_ {
    using T = Label;
    static constexpr ViewContent content{nullptr, false, true};
    static const LayerMap<T>& map(const Component& c) { return c.labels; }
    static std::shared_ptr<T> copy(const T& l) { return std::make_shared<Label>(l); }
    static void place(T& l, const IntVector& translation, const Reference& r, ErrorHandler&) {
        // Reflection comes before rotation and scaling in this call.
        l.transform(translation, r.x_reflection, reduced_rotation(r.rotation), r.scaling);
    }
};

template <class K>
struct Gathered {
    // Lists are in the frame of the component they were gathered for. Gatherer::place moves them
    // into the parent's frame by changing these same objects.
    LayerMap<typename K::T> map;
    // Whether some object occurs more than once in the lists (a shape stored twice in one
    // component gives one copy, listed twice).
    bool shared = false;
};

// Holds the state of one view call: `created` and `refused` build up over the whole walk, so a new
// instance is made for each call. Callers use aggregate initialization, which ties them to the
// order layer, skip, error. The layer pointer and both references must outlive the instance.
template <class K>
struct Gatherer {
    using T = typename K::T;
    const Layer* layer;  // null: every layer
    const SkipNames& skip;
    ErrorHandler& error;
    std::uint64_t created = 0;
    bool refused = false;

    // Charges `more` objects before they are made. The refusal is sticky and recorded once: with
    // 9,999,990 created, 10 more pass, while 11 more record the error and turn down every later
    // request.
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

    // Ctrl-C: the view stops as a refused one does, and what it made so far is dropped.
    // Asked once per so many objects: a copy takes a fraction of a microsecond.
    std::uint32_t unasked = 0;
    // Tells an interrupt from a refusal over the budget. Both set `refused`, but only this flag
    // makes gather() leave through its early exit.
    bool stopped = false;
    bool interrupted() {
        if (refused) return true;
        // Calls 1 to 63 return at once; the 64th resets the counter and asks for real.
        if (++unasked < 64) return false;
        unasked = 0;
        if (!interrupt_requested()) return false;
        refused = stopped = true;
        error.error(interrupted_message);
        return true;
    }

    // One copy per source object across all layers of the component: a short linear memo,
    // since most components hold few shapes and this runs once per placement reached.
    struct Memo {
        // Filled first and searched one by one, up to 32 entries. Keys are raw pointers, valid
        // because the component being read keeps its objects alive.
        std::vector<std::pair<const T*, std::shared_ptr<T>>> small;
        std::unordered_map<const T*, std::shared_ptr<T>> large;

        const std::shared_ptr<T>* find(const T* key) const {
            // Once `large` has an entry it holds everything, so `small` need not be searched any
            // more.
            if (!large.empty()) {
                auto found = large.find(key);
                return found == large.end() ? nullptr : &found->second;
            }
            for (const auto& entry : small)
                if (entry.first == key) return &entry.second;
            return nullptr;
        }
        void add(const T* key, const std::shared_ptr<T>& copy) {
            if (large.empty() && small.size() < 32) {
                small.emplace_back(key, copy);
                return;
            }
            // The 33rd distinct object moves the first 32 over; from then on `small` is neither
            // read nor extended. Callers add a key only after find() missed it.
            if (large.empty()) large.insert(small.begin(), small.end());
            large.emplace(key, copy);
        }
    };

    // Copies the component's own objects, without following its references. A skipped name returns
    // before any layer entry is made, while gather() still walks that component's references.
    void own(Gathered<K>& out, const Component& component) {
        if (skip.count(component.name)) return;
        // The memo lives for one call only. A component reached through two references therefore
        // gets separate copies each time, which place() needs because it transforms objects in
        // place.
        Memo memo;
        auto take = [&](const Layer& layer, const std::vector<std::shared_ptr<T>>& list) {
            // This makes the layer's entry even when the list is empty or the budget then refuses
            // it.
            auto& target = out.map[layer];
            // The charge is the list's length, an upper bound: a list of 5 with one null and one
            // repeat is charged 5 but yields 3 new copies.
            if (!budget(list.size())) return;
            reserve_more(target, list.size());
            for (const auto& item : list) {
                if (!item) continue;
                if (interrupted()) return;
                if (const auto* found = memo.find(item.get())) {
                    // Tells place() that the same object will turn up again, so that it does not
                    // transform it twice.
                    out.shared = true;
                    target.push_back(*found);
                    continue;
                }
                auto copy = K::copy(*item);
                memo.add(item.get(), copy);
                target.push_back(std::move(copy));
            }
        };
        const auto& map = K::map(component);
        if (layer) {
            auto found = map.find(*layer);
            if (found != map.end()) take(found->first, found->second);
        } else {
            // A return inside `take` ends only that layer. After a refusal the loop still runs
            // through the remaining layers, but budget() turns each of them down.
            for (const auto& entry : map) take(entry.first, entry.second);
        }
    }

    // Appends `gathered`, placed once per repetition of `reference`, to `out`.
    void place(Gathered<K>& out, Gathered<K>& gathered, const Reference& reference) {
        const Repetition& repetition = reference.repetition;
        // A repetition that fails this check contributes nothing, and so does one without offsets.
        if (!repetition.check_expansion(error)) return;
        std::vector<IntVector> offsets = repetition.offsets();
        if (offsets.empty()) return;
        std::unordered_map<const T*, std::pair<std::size_t, std::size_t>> placed;
        for (auto& entry : gathered.map) {
            auto& target = out.map[entry.first];
            // The last copy is the gathered object itself: only the others are new.
            if (!budget(entry.second.size() * (offsets.size() - 1))) return;
            // Room is needed for all placements, including the reused originals: 3 objects at 4
            // offsets charge 9 new objects but reserve 12 places.
            reserve_more(target, entry.second.size() * offsets.size());
            for (auto& item : entry.second) {
                if (gathered.shared) {
                    auto found = placed.find(item.get());
                    if (found != placed.end()) {
                        for (std::size_t i = 0; i < found->second.second; ++i)
                            target.push_back(target[found->second.first + i]);
                        continue;
                    }
                    placed.emplace(item.get(), std::make_pair(target.size(), offsets.size()));
                }
                const T* source = item.get();
                for (std::size_t i = 0; i < offsets.size(); ++i) {
                    if (interrupted()) return;
                    // The original must be used last. K::place changes the object it is given, so
                    // reusing it any earlier would make the following copies start from an object
                    // already placed.
                    std::shared_ptr<T> object = i + 1 == offsets.size() ? item : K::copy(*source);
                    // Each repetition gets one combined translation: origin (100, 0) with offset
                    // (20, 0) passes (120, 0). Rotation, scaling and reflection are the same for
                    // all of them.
                    K::place(*object, reference.origin + offsets[i], reference, error);
                    target.push_back(std::move(object));
                }
            }
        }
        // The repeats now sit in `out` as well, so the mark has to travel up for the next level's
        // place() to see it.
        if (gathered.shared) out.shared = true;
    }

    // One component on the current path. `depth` is what remains below it, negative for no limit,
    // and `next` is the reference to visit next, so while a child frame is on top, `next - 1` is
    // the reference that led to it.
    struct Frame {
        const Component* component;
        std::int32_t depth;
        Gathered<K> result;
        std::size_t next = 0;
    };

    // Gives the count the same layer choice as the copying, so that admission is judged on what
    // own() will take.
    ViewContent content() const {
        ViewContent result = K::content;
        result.layer = layer;
        return result;
    }

    // Refuses, before making anything, a view that would create more than the bound.
    bool admit(std::uint64_t count) {
        // check_view_budget has already recorded the error when it returns false; here only the
        // flag is set, which stops later work without a second message.
        if (check_view_budget(count, error)) return true;
        refused = true;
        return false;
    }

    Gathered<K> view(const Component& root, std::int32_t depth) {
        // Counting first also protects the walk from a hierarchy that reaches itself with
        // unlimited depth: the count then comes out as the limit plus one and is turned down,
        // whereas gather() would keep pushing frames.
        if (!admit(count_view_objects(root, depth, skip, content(), max_view_objects))) return {};
        return gather(root, depth);
    }

    // Depth-first walk that expects admit() to have passed. Each frame takes its own content when
    // pushed, then its references in stored order; a finished frame is popped and placed into its
    // parent. This produces the order promised in the header.
    Gathered<K> gather(const Component& root, std::int32_t depth) {
        std::vector<Frame> stack;
        stack.push_back(Frame{&root, depth, {}});
        own(stack.back().result, root);
        while (true) {
            // Taken after an interrupt only. When the budget refuses, `stopped` stays false,
            // interrupted() keeps returning true, and the frames unwind through the branch below
            // without going deeper.
            if (stopped) {
                release_aside(std::move(stack));
                return {};
            }
            // Refers into the vector, so it must not be used after the push_back or pop_back
            // further down.
            Frame& frame = stack.back();
            const auto& references = frame.component->references;
            // With depth 1 the root visits its references, but each child starts at 0 and ends
            // here after giving its own content.
            if (frame.depth == 0 || frame.next >= references.size() || interrupted()) {
                if (stack.size() == 1) break;
                // The result is moved out before the pop destroys its frame, and the parent is
                // looked up only afterwards.
                Gathered<K> done = std::move(frame.result);
                stack.pop_back();
                Frame& parent = stack.back();
                place(parent.result, done, *references_of(parent));
                continue;
            }
            // `next` advances before the child is pushed; references_of() relies on this, and a
            // skipped reference is not met again.
            const Reference* reference = references[frame.next++].get();
            if (!reference || !reference->component || reference->repetition.count() == 0) continue;
            // Any negative depth becomes -1 and stays there, so it never reaches 0; a depth of 2
            // goes to 1 and then 0.
            std::int32_t child_depth = frame.depth < 0 ? -1 : frame.depth - 1;
            const Component* child = reference->component.get();
            stack.push_back(Frame{child, child_depth, {}});
            own(stack.back().result, *child);
        }
        // The explicit move is needed because this is a member of a stack element, not a local
        // variable, and would otherwise be copied.
        return std::move(stack.back().result);
    }

    // Valid only after gather() has advanced the parent's `next`, which is at least 1 by then.
    static const Reference* references_of(const Frame& parent) {
        return parent.component->references[parent.next - 1].get();
    }

    // A reference's own contribution: the placed component gathered, then placed.
    Gathered<K> gather_reference(const Reference& reference, std::int32_t depth) {
        // Stays empty when there is nothing to place or the count is refused. The reference itself
        // uses up no depth: at depth 0 the placed component still gives its own content.
        Gathered<K> out;
        if (!reference.component || reference.repetition.count() == 0) return out;
        if (!admit(count_reference_view_objects(reference, depth, skip, content(), max_view_objects))) return out;
        Gathered<K> inner = gather(*reference.component, depth);
        place(out, inner, reference);
        return out;
    }
};

template <class T>
void append_map(LayerMap<T>& out, LayerMap<T>& in) {
    // Adds to what the caller already has in `out`. A layer without objects there takes over the
    // whole list; otherwise the pointers are moved to its end, leaving `in` with spent lists.
    for (auto& entry : in) {
        auto& target = out[entry.first];
        if (target.empty()) {
            target = std::move(entry.second);
        } else {
            target.insert(target.end(), std::make_move_iterator(entry.second.begin()),
                          std::make_move_iterator(entry.second.end()));
        }
    }
}

template <class T>
void append_layer(std::vector<std::shared_ptr<T>>& out, LayerMap<T>& in, const Layer& layer) {
    // Uses find, so a layer that was not gathered leaves both the map and `out` unchanged.
    auto found = in.find(layer);
    if (found == in.end()) return;
    out.insert(out.end(), std::make_move_iterator(found->second.begin()), std::make_move_iterator(found->second.end()));
}

ErrorHandler& quiet_handler() {
    // One handler per thread, cleared on each call so that an earlier silent view's error does not
    // carry over. The next call on the same thread resets the object this reference names.
    thread_local ErrorHandler handler;
    handler = ErrorHandler{};
    return handler;
}

}  // namespace

void component_get_structures(std::vector<std::shared_ptr<Structure>>& out, const Component& component,
                              const Layer& layer, std::int32_t depth, const SkipNames& skip, ErrorHandler& error) {
    // Gathers into a map of its own and appends to `out` at the end, so the caller's earlier
    // entries are never transformed.
    Gatherer<StructureKind_> g{&layer, skip, error};
    auto result = g.view(component, depth);
    append_layer(out, result.map, layer);
}

void component_get_structures_deep(LayerMap<Structure>& out, const Component& component, std::int32_t depth,
                                   const SkipNames& skip, ErrorHandler& error) {
    Gatherer<StructureKind_> g{nullptr, skip, error};
    auto result = g.view(component, depth);
    append_map(out, result.map);
}

void component_get_labels(std::vector<std::shared_ptr<Label>>& out, const Component& component, const Layer& layer,
                          std::int32_t depth, const SkipNames& skip, ErrorHandler& error) {
    Gatherer<LabelKind_> g{&layer, skip, error};
    auto result = g.view(component, depth);
    append_layer(out, result.map, layer);
}

void component_get_labels(std::vector<std::shared_ptr<Label>>& out, const Component& component, const Layer& layer,
                          std::int32_t depth, const SkipNames& skip) {
    // Without a handler the caller cannot tell a component that has no such labels from a view
    // that was refused.
    component_get_labels(out, component, layer, depth, skip, quiet_handler());
}

void component_get_labels_deep(LayerMap<Label>& out, const Component& component, std::int32_t depth,
                               const SkipNames& skip, ErrorHandler& error) {
    Gatherer<LabelKind_> g{nullptr, skip, error};
    auto result = g.view(component, depth);
    append_map(out, result.map);
}

void component_get_labels_deep(LayerMap<Label>& out, const Component& component, std::int32_t depth,
                               const SkipNames& skip) {
    component_get_labels_deep(out, component, depth, skip, quiet_handler());
}

void reference_get_structures(const Reference& reference, LayerMap<Structure>& out, std::int32_t depth,
                              const SkipNames& skip, ErrorHandler& error) {
    Gatherer<StructureKind_> g{nullptr, skip, error};
    // Goes through gather_reference rather than view, so the result includes the reference's own
    // transform and all its repetitions.
    auto result = g.gather_reference(reference, depth);
    append_map(out, result.map);
}

void reference_collect_structures(const Reference& reference, std::vector<std::shared_ptr<Structure>>& out,
                                  const Layer& layer, std::int32_t depth, const SkipNames& skip,
                                  ErrorHandler& error) {
    Gatherer<StructureKind_> g{&layer, skip, error};
    auto result = g.gather_reference(reference, depth);
    append_layer(out, result.map, layer);
}

void reference_get_labels(const Reference& reference, LayerMap<Label>& out, std::int32_t depth,
                          const SkipNames& skip, ErrorHandler& error) {
    Gatherer<LabelKind_> g{nullptr, skip, error};
    auto result = g.gather_reference(reference, depth);
    append_map(out, result.map);
}

void reference_get_labels(const Reference& reference, LayerMap<Label>& out, std::int32_t depth,
                          const SkipNames& skip) {
    reference_get_labels(reference, out, depth, skip, quiet_handler());
}

void reference_collect_labels(const Reference& reference, std::vector<std::shared_ptr<Label>>& out,
                              const Layer& layer, std::int32_t depth, const SkipNames& skip, ErrorHandler& error) {
    Gatherer<LabelKind_> g{&layer, skip, error};
    auto result = g.gather_reference(reference, depth);
    append_layer(out, result.map, layer);
}

void reference_collect_labels(const Reference& reference, std::vector<std::shared_ptr<Label>>& out,
                              const Layer& layer, std::int32_t depth, const SkipNames& skip) {
    reference_collect_labels(reference, out, layer, depth, skip, quiet_handler());
}

LayerSet component_layers(const Component& component, bool include_dependencies, bool include_structures,
                          bool include_labels) {
    // Being a set, it holds a layer once however many components use it.
    LayerSet set;
    auto add = [&](const Component& c) {
        if (include_structures)
            for (const auto& entry : c.structures) set.insert(entry.first);
        if (include_labels)
            for (const auto& entry : c.labels) set.insert(entry.first);
    };
    add(component);
    if (include_dependencies)
        for (const auto& entry : component.dependencies()) add(*entry.second);
    return set;
}

std::shared_ptr<Component> reference_transformed_component(const Reference& reference, const std::string& name,
                                                           std::uint64_t index, ErrorHandler& error) {
    // Valid indices run from 0 to count - 1, so a grid of 6 accepts 0 to 5, and an empty
    // repetition accepts none.
    if (index >= reference.repetition.count()) {
        error.error("Index larger than the maximum repetition index");
        return nullptr;
    }
    if (!reference.component) {
        error.error("Reference is missing a component.");
        return nullptr;
    }
    const Component& source = *reference.component;
    // Only the chosen copy's offset is added to the origin; the result is a single placement,
    // without the repetition.
    IntVector translation = reference.origin + reference.repetition.offset(index, error);
    const double rotation = reduced_rotation(reference.rotation);
    auto result = std::make_shared<Component>();
    result->name = name;
    result->technology = source.technology;
    for (const auto& child : source.references) {
        if (!child) continue;
        // Copying the Reference keeps its component pointer, so the new component shares its
        // children with the source and only their placement changes.
        auto copy = std::make_shared<Reference>(*child);
        copy->transform(translation, reference.x_reflection, rotation, reference.scaling);
        result->references.push_back(std::move(copy));
    }
    CopyMemo memo;
    for (const auto& entry : source.structures) {
        auto& target = result->structures[entry.first];
        for (const auto& structure : entry.second) {
            if (!structure) continue;
            auto copy = structure->copy();
            copy->transform(translation, rotation, reference.scaling, reference.x_reflection, error);
            target.push_back(std::move(copy));
        }
    }
    for (const auto& entry : source.labels) {
        auto& target = result->labels[entry.first];
        for (const auto& label : entry.second) {
            if (!label) continue;
            // A label found here was transformed when first met. Transforming it again would apply
            // the placement twice, so a translation of (50, 0) would leave it 100 away.
            auto found = memo.labels.find(label.get());
            if (found != memo.labels.end()) {
                target.push_back(found->second);
                continue;
            }
            auto copy = Label::copy(label, memo);
            copy->transform(translation, reference.x_reflection, rotation, reference.scaling);
            target.push_back(std::move(copy));
        }
    }
    // Keyed by source port, so a port stored under two names stays one port under both in the
    // result, and is transformed once. Names whose port is null are left out.
    std::unordered_map<const Port*, std::shared_ptr<Port>> ports;
    for (const auto& entry : source.ports) {
        if (!entry.second) continue;
        auto found = ports.find(entry.second.get());
        if (found != ports.end()) {
            result->ports[entry.first] = found->second;
            continue;
        }
        auto copy = entry.second->deep_copy(memo);
        copy->transform(translation, reference.x_reflection, rotation, reference.scaling);
        // Must come before the next line, which moves the pointer away.
        ports.emplace(entry.second.get(), copy);
        result->ports[entry.first] = std::move(copy);
    }
    // The same scheme for 3D ports, in a map of their own.
    std::unordered_map<const Port3D*, std::shared_ptr<Port3D>> ports3d;
    for (const auto& entry : source.ports3d) {
        if (!entry.second) continue;
        auto found = ports3d.find(entry.second.get());
        if (found != ports3d.end()) {
            result->ports3d[entry.first] = found->second;
            continue;
        }
        auto copy = entry.second->deep_copy(memo);
        copy->transform(translation, reference.x_reflection, rotation, reference.scaling);
        ports3d.emplace(entry.second.get(), copy);
        result->ports3d[entry.first] = std::move(copy);
    }
    result->models = source.models;
    result->active_optical_model_name = source.active_optical_model_name;
    result->active_electrical_model_name = source.active_electrical_model_name;
    // Comes after the loops above, so the result already holds its references and ports when each
    // connection is added.
    for (const auto& pair : virtual_connections_by_instance(source))
        add_virtual_connection_by_instance(*result, pair.first, pair.second, error);
    return result;
}

}  // namespace zolt
