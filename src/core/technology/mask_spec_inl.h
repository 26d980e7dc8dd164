#pragma once
// Walks of mask trees that callers instantiate with their own set types.
#include <vector>

namespace zolt {

// Iterative, so that deep trees do not exhaust the stack.
template <class Set>
void collect_mask_layers(const MaskSpec& mask, Set& layers) {
    std::vector<const MaskSpec*> pending{&mask};
    while (!pending.empty()) {
        const MaskSpec* node = pending.back();
        pending.pop_back();
        if (node->mask_type == LayerMask) {
            layers.insert(node->layer);
            continue;
        }
        for (auto it = node->operand2.rbegin(); it != node->operand2.rend(); ++it) pending.push_back(&*it);
        for (auto it = node->operand1.rbegin(); it != node->operand1.rend(); ++it) pending.push_back(&*it);
    }
}

}  // namespace zolt
