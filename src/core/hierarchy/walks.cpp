// Walks over the reference graph. Every walk keeps its own stack and visits each component
// once, so deep chains take no call stack and shared sub-hierarchies are not walked again
// along every path; a graph that holds a cycle (built outside the adding checks) still ends.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/base/copy_memo.h"
#include "core/hierarchy/component.h"

namespace zolt {

namespace {

// One frame of a depth-first walk: a component and the next of its references to look at.
struct Frame {
    const Component* component;
    std::size_t next;
};

enum class Step { skip, descend, stop };

// Pre-order over the references below `root`: `enter` sees every reference that places a
// component and says whether to walk into that component, pass it by, or end the walk.
template <class Enter>
void walk_placements(const Component* root, Enter enter) {
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.component->references.size()) {
            stack.pop_back();
            continue;
        }
        const auto& reference = frame.component->references[frame.next++];
        if (!reference || !reference->component) continue;
        const Step step = enter(reference);
        if (step == Step::stop) return;
        if (step == Step::descend) stack.push_back({reference->component.get(), 0});
    }
}

}  // namespace

ComponentPtrMap Component::dependencies() const {
    ComponentPtrMap map;
    walk_placements(this, [&](const auto& reference) {
        return map.emplace(reference->component.get(), reference->component).second ? Step::descend : Step::skip;
    });
    return map;
}

bool Component::would_create_cycle(const Component* child) const {
    if (!child) return false;
    if (child == this) return true;
    // Stops as soon as this component turns up below the child.
    std::unordered_set<const Component*> seen{child};
    std::vector<const Component*> work{child};
    while (!work.empty()) {
        const Component* c = work.back();
        work.pop_back();
        for (const auto& reference : c->references) {
            if (!reference || !reference->component) continue;
            const Component* next = reference->component.get();
            if (next == this) return true;
            if (seen.insert(next).second) work.push_back(next);
        }
    }
    return false;
}

bool Reference::placing_closes_cycle(const Component& candidate) const {
    std::unordered_set<const Component*> seen{&candidate};
    std::vector<const Component*> work{&candidate};
    while (!work.empty()) {
        const Component* c = work.back();
        work.pop_back();
        for (const auto& reference : c->references) {
            if (reference.get() == this) return true;
            if (reference && reference->component && seen.insert(reference->component.get()).second)
                work.push_back(reference->component.get());
        }
    }
    return false;
}

std::shared_ptr<Component> Component::detect_dependency_cycle() const {
    // The components that reach themselves are the members of the strongly connected
    // components with more than one member or with a reference to themselves (Tarjan's
    // algorithm over an explicit stack).
    std::unordered_map<const Component*, std::size_t> index, low;
    std::unordered_set<const Component*> on_stack, cyclic;
    std::unordered_map<const Component*, std::shared_ptr<Component>> pointers;
    std::vector<const Component*> scc_stack;
    std::size_t counter = 0;
    std::vector<Frame> stack{{this, 0}};
    index[this] = low[this] = counter++;
    scc_stack.push_back(this);
    on_stack.insert(this);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Component* c = frame.component;
        if (frame.next < c->references.size()) {
            const auto& reference = c->references[frame.next++];
            if (!reference || !reference->component) continue;
            const Component* child = reference->component.get();
            pointers.emplace(child, reference->component);
            if (child == c) cyclic.insert(c);
            auto found = index.find(child);
            if (found == index.end()) {
                index[child] = low[child] = counter++;
                scc_stack.push_back(child);
                on_stack.insert(child);
                stack.push_back({child, 0});
            } else if (on_stack.count(child)) {
                low[c] = std::min(low[c], found->second);
            }
            continue;
        }
        stack.pop_back();
        if (!stack.empty()) {
            const Component* parent = stack.back().component;
            low[parent] = std::min(low[parent], low[c]);
        }
        if (low[c] == index[c]) {
            std::vector<const Component*> members;
            const Component* member = nullptr;
            do {
                member = scc_stack.back();
                scc_stack.pop_back();
                on_stack.erase(member);
                members.push_back(member);
            } while (member != c);
            if (members.size() > 1) cyclic.insert(members.begin(), members.end());
        }
    }
    if (cyclic.empty()) return nullptr;
    // The first cyclic component in pre-order, this component first.
    if (cyclic.count(this)) {
        auto found = pointers.find(this);
        return found != pointers.end() ? found->second : nullptr;
    }
    std::unordered_set<const Component*> visited{this};
    std::shared_ptr<Component> first;
    walk_placements(this, [&](const auto& reference) {
        const Component* child = reference->component.get();
        if (!visited.insert(child).second) return Step::skip;
        if (!cyclic.count(child)) return Step::descend;
        first = reference->component;
        return Step::stop;
    });
    return first;
}

void collect_export_components(const std::shared_ptr<Component>& component,
                               std::vector<std::shared_ptr<Component>>& list, ComponentPtrMap& map) {
    if (!component || map.count(component.get())) return;
    auto take = [&](Component* c) {
        std::shared_ptr<Component> pointer(c, [](Component*) {});
        map.emplace(c, pointer);
        list.push_back(std::move(pointer));
    };
    take(component.get());
    walk_placements(component.get(), [&](const auto& reference) {
        if (map.count(reference->component.get())) return Step::skip;
        take(reference->component.get());
        return Step::descend;
    });
}

bool copy_hierarchy_for_export(const std::shared_ptr<Component>& component,
                               std::vector<std::shared_ptr<Component>>& list, ComponentPtrMap& map, CopyMemo& memo,
                               const ComponentCallback& callback, ErrorHandler* error) {
    if (!component || map.count(component.get())) return true;
    // Pre-order over the sources; a copy's references still place the sources.
    struct CopyFrame {
        std::shared_ptr<Component> copy;
        std::size_t next;
    };
    auto take = [&](const std::shared_ptr<Component>& source) -> std::shared_ptr<Component> {
        auto copy = Component::copy(source, false, false, memo);
        if (!copy) return nullptr;
        if (callback && !callback(copy)) return nullptr;
        map.emplace(source.get(), copy);
        list.push_back(copy);
        return copy;
    };
    auto root = take(component);
    if (!root) return false;
    std::vector<CopyFrame> stack{{root, 0}};
    while (!stack.empty()) {
        CopyFrame& frame = stack.back();
        if (frame.next >= frame.copy->references.size()) {
            stack.pop_back();
            continue;
        }
        const auto& reference = frame.copy->references[frame.next++];
        if (!reference || !reference->component || map.count(reference->component.get())) continue;
        std::shared_ptr<Component> child = reference->component;
        // Without a callback the hierarchy is the finite one given, walked without call stack.
        if (callback && stack.size() >= max_export_nesting) {
            if (error)
                error->error("Component hierarchy nested deeper than " + std::to_string(max_export_nesting) +
                             " levels in export.");
            return false;
        }
        auto copy = take(child);
        if (!copy) return false;
        stack.push_back({copy, 0});
    }
    return true;
}

std::vector<std::shared_ptr<Component>> find_top_level(const std::vector<std::shared_ptr<Component>>& set) {
    std::unordered_map<const Component*, std::shared_ptr<Component>> members;
    for (const auto& c : set)
        if (c) members.emplace(c.get(), c);
    std::unordered_map<const Component*, std::shared_ptr<Component>> top = members;
    for (const auto& entry : members)
        for (const auto& reference : entry.second->references)
            if (reference && reference->component) top.erase(reference->component.get());
    std::vector<std::shared_ptr<Component>> result;
    result.reserve(top.size());
    for (auto& entry : top) result.push_back(std::move(entry.second));
    return result;
}

}  // namespace zolt
