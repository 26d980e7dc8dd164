// Counting a view before making it. A file of a few kilobytes can place millions of copies
// through nested arrays, so the views ask this first and refuse without allocating for them.
#include <unordered_map>

#include "core/hierarchy/bounds.h"
#include "core/hierarchy/content_views.h"

namespace zolt {

namespace {

// Marks a component whose count is still being made: meeting it again means a cycle.
constexpr std::uint64_t in_progress = ~std::uint64_t{0};

// Counts with saturating arithmetic: `cap`, one above the limit, stands for "more than the limit",
// so huge products never overflow. The limit must be below the largest 64-bit value, or `cap`
// would wrap to 0. Finished totals in the memo are below `cap` and so cannot be mistaken for
// `in_progress`.
class Counter {
public:
    Counter(const SkipNames& skip, const ViewContent& content, std::uint64_t limit)
        : skip(skip), content(content), cap(limit + 1) {}

    // `sum` starts with the component's own objects and gains each child's total times its
    // repetition count: 2 own objects and 12 copies of a child holding 5 give 62. A negative depth
    // means no depth limit, and 0 counts the component's own objects alone.
    std::uint64_t count(const Component& root, std::int32_t depth) {
        struct Frame {
            const Component* component;
            std::int32_t depth;
            std::size_t next;
            std::uint64_t sum;
        };
        std::vector<Frame> stack{{&root, depth, 0, own(root)}};
        memo[{&root, depth}] = in_progress;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.sum >= cap) return cap;
            const auto& references = frame.component->references;
            if (frame.depth == 0 || frame.next >= references.size()) {
                // Copied out first, because `frame` dangles once the stack is popped.
                const std::uint64_t value = frame.sum;
                memo[{frame.component, frame.depth}] = value;
                stack.pop_back();
                if (stack.empty()) return value;
                Frame& parent = stack.back();
                // `next` was advanced before the descent, so the reference that led to this child
                // is one back.
                const Reference& reference = *parent.component->references[parent.next - 1];
                parent.sum = add(parent.sum, multiply(reference.repetition.count(), value));
                continue;
            }
            const Reference* reference = references[frame.next++].get();
            if (!reference || !reference->component || reference->repetition.count() == 0) continue;
            // All negative depths become -1, so that children share one memo entry.
            const std::int32_t child_depth = frame.depth < 0 ? -1 : frame.depth - 1;
            const Component* child = reference->component.get();
            auto found = memo.find({child, child_depth});
            if (found != memo.end()) {
                // Only an unlimited walk can meet a key still in progress, since a limited depth
                // shrinks at each level. The cycle counts as over the limit even if it holds no
                // objects.
                if (found->second == in_progress) return cap;
                frame.sum = add(frame.sum, multiply(reference->repetition.count(), found->second));
                continue;
            }
            memo.emplace(MeasureKey{child, child_depth}, in_progress);
            // The push may move the stack's storage, so `frame` must not be used after it.
            stack.push_back({child, child_depth, 0, own(*child)});
        }
        return 0;
    }

private:
    const SkipNames& skip;
    const ViewContent& content;
    const std::uint64_t cap;
    // Keyed by component and remaining depth.
    std::unordered_map<MeasureKey, std::uint64_t, MeasureKeyHash> memo;

    // With cap 11, 5 + 5 gives 10 and 6 + 5 gives 11. The test on `b` alone is needed because `cap
    // - b` wraps when `b` is larger than `cap`, as a raw map size can be.
    std::uint64_t add(std::uint64_t a, std::uint64_t b) const { return a >= cap - b || b >= cap ? cap : a + b; }
    std::uint64_t multiply(std::uint64_t a, std::uint64_t b) const {
        if (a == 0 || b == 0) return 0;
        // With cap 11 and a = 3 the largest `b` let through is 10 / 3 = 3, giving 9; b = 4 gives
        // the cap.
        return a >= cap || b > (cap - 1) / a ? cap : a * b;
    }

    template <class T>
    std::uint64_t own_map(const LayerMap<T>& map) const {
        if (content.layer) {
            auto found = map.find(*content.layer);
            return found == map.end() ? 0 : found->second.size();
        }
        std::uint64_t sum = 0;
        for (const auto& entry : map) sum = add(sum, entry.second.size());
        return sum;
    }

    std::uint64_t own(const Component& component) const {
        // A skipped name drops only the component's own objects; its references are still walked.
        if (skip.count(component.name)) return 0;
        std::uint64_t sum = 0;
        if (content.structures) sum = add(sum, own_map(component.structures));
        if (content.labels) sum = add(sum, own_map(component.labels));
        return sum;
    }
};

}  // namespace

std::uint64_t count_view_objects(const Component& component, std::int32_t depth, const SkipNames& skip,
                                 const ViewContent& content, std::uint64_t limit) {
    return Counter(skip, content, limit).count(component, depth);
}

std::uint64_t count_reference_view_objects(const Reference& reference, std::int32_t depth, const SkipNames& skip,
                                           const ViewContent& content, std::uint64_t limit) {
    if (!reference.component || reference.repetition.count() == 0) return 0;
    const std::uint64_t inner = count_view_objects(*reference.component, depth, skip, content, limit);
    const std::uint64_t copies = reference.repetition.count();
    // Must precede the test on `copies`, so that any number of copies of an empty component counts
    // as 0.
    if (inner == 0) return 0;
    return copies > limit || inner > limit / copies ? limit + 1 : inner * copies;
}

// Counts stop at their limit + 1, so they must be made with a limit of at least max_view_objects
// for an excess to show here.
bool check_view_budget(std::uint64_t count, ErrorHandler& error) {
    if (count <= max_view_objects) return true;
    error.error("Too many objects to create from the reference tree.");
    return false;
}

}  // namespace zolt
