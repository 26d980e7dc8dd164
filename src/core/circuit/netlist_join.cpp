/*
 * Joins two instance ports inside a sparse set of S-matrix elements, one mode after another.
 * InstanceGroups is a union-find that records which instances have become one cluster; the
 * connection first merges the two groups, then each mode rewrites the elements among the cluster's
 * ends and removes the two joined ones. Elements absent from the map are read as zero, so the
 * modes worth joining are found by scanning the element names. An interrupt can stop the work
 * between modes, and the modes already joined stay joined.
 */
#include "core/circuit/netlist_join.h"

#include <functional>
#include <set>
#include <unordered_set>

#include "core/base/interrupt.h"

namespace zolt {

std::uint64_t element_end_hash(const ElementEnd& end) {
    std::uint64_t k = end.instance;
    std::uint64_t h = std::hash<std::string>()(end.name);
    return k ^ (h + 0x517cc1b727220a95ULL + (k << 6) + (k >> 2));
}

std::uint64_t InstanceGroups::find(std::uint64_t instance) {
    auto found = parent_.find(instance);
    // An instance that was never merged has no entry and is its own root, so a look-up adds
    // nothing.
    if (found == parent_.end()) return instance;
    std::uint64_t root = found->second;
    while (true) {
        auto next = parent_.find(root);
        if (next == parent_.end() || next->second == root) break;
        root = next->second;
    }
    // Path compression keeps later look-ups short.
    std::uint64_t node = instance;
    while (node != root) {
        auto entry = parent_.find(node);
        if (entry == parent_.end()) break;
        std::uint64_t up = entry->second;
        entry->second = root;
        node = up;
    }
    return root;
}

void InstanceGroups::merge(std::uint64_t a, std::uint64_t b) {
    std::uint64_t ra = find(a), rb = find(b);
    // Only roots are linked, which keeps the parent chains free of cycles. The root of a survives:
    // merge(1, 2) then merge(3, 1) leaves 3 as the root of all three.
    if (ra != rb) parent_[rb] = ra;
}

namespace {

// Eliminates the waves between ends a and b, where what leaves one enters the other. Every element
// vector must have at least as many samples as zero, whose length sets n.
void mode_update(JoinElements& elements, const ComplexVector& zero, InstanceGroups& groups, const ElementEnd& a,
                 const ElementEnd& b, std::uint64_t cluster) {
    // Returns references into elements, so the map must not change until all results are staged.
    auto value = [&](const ElementEnd& u, const ElementEnd& v) -> const ComplexVector& {
        auto found = elements.find(JoinKey{u, v});
        return found == elements.end() ? zero : found->second;
    };
    const std::size_t n = zero.size();
    const ComplexVector& saa = value(a, a);
    const ComplexVector& sbb = value(b, b);
    const ComplexVector& sab = value(a, b);
    const ComplexVector& sba = value(b, a);
    ComplexVector d(n), one_ab(n), one_ba(n);
    for (std::size_t k = 0; k < n; ++k) {
        one_ab[k] = 1.0 - sab[k];
        one_ba[k] = 1.0 - sba[k];
        // Sums the endless reflections between a and b. With saa = sbb = 0.5 and no coupling it is
        // 1 / (1 - 0.25) = 1.333; a path with sax = syb = 0.8 then gives 0.64 * 1.333 = 0.853.
        d[k] = 1.0 / (one_ab[k] * one_ba[k] - saa[k] * sbb[k]);
    }
    // Collects each end of the cluster once. Ends are copied, not pointed to, and include a and b,
    // whose results are discarded below.
    std::vector<ElementEnd> ends;
    std::unordered_set<ElementEnd, ElementEndHash> seen;
    for (const auto& [key, values] : elements) {
        for (const ElementEnd* end : {&key.first, &key.second})
            if (groups.find(end->instance) == cluster && seen.insert(*end).second) ends.push_back(*end);
    }
    // Every result needs the old values, so new ones wait here. An interrupt before the swap
    // leaves elements as they were for this mode.
    JoinElements staged;
    staged.reserve(ends.size() * ends.size());
    for (const auto& y : ends) {
        // A row costs the cluster's width times the samples: a large cluster is asked per row.
        if (interrupt_requested_coarse()) return;
        const ComplexVector& sya = value(y, a);
        const ComplexVector& syb = value(y, b);
        for (const auto& x : ends) {
            const ComplexVector& syx = value(y, x);
            const ComplexVector& sax = value(a, x);
            const ComplexVector& sbx = value(b, x);
            ComplexVector result(n);
            for (std::size_t k = 0; k < n; ++k)
                result[k] = syx[k] + d[k] * (sax[k] * (sya[k] * sbb[k] + one_ba[k] * syb[k]) +
                                             sbx[k] * (syb[k] * saa[k] + one_ab[k] * sya[k]));
            staged.emplace(JoinKey{y, x}, std::move(result));
        }
    }
    for (auto& [key, values] : staged) elements[key].swap(values);
    // The joined ends are internal now, so any element that names one goes; erase returns the next
    // valid iterator.
    for (auto it = elements.begin(); it != elements.end();) {
        const JoinKey& key = it->first;
        if (key.first == a || key.first == b || key.second == a || key.second == b)
            it = elements.erase(it);
        else
            ++it;
    }
}

}  // namespace

void connect_s_matrices_core(JoinElements& elements, const ComplexVector& zero, InstanceGroups& groups,
                             const JoinConnection& connection) {
    // The merge must precede find, so that cluster covers both instances. It happens even when
    // there are no modes to join.
    groups.merge(connection.first_instance, connection.second_instance);
    std::uint64_t cluster = groups.find(connection.first_instance);
    if (connection.modes == 0) return;
    // A mode that no element names only fills the missing pairs of the cluster with zeros,
    // and every later such mode changes nothing: the modes that elements name are joined in
    // order, and the first unnamed one once, so a huge mode count costs no more than the
    // elements themselves.
    std::set<std::uint64_t> named;
    auto census = [&](const ElementEnd& end) {
        for (int side = 0; side < 2; ++side) {
            std::uint64_t instance = side == 0 ? connection.first_instance : connection.second_instance;
            const std::string& port = side == 0 ? connection.first_port : connection.second_port;
            // The character after the port name must be '@', so port "in" does not claim "in2@0";
            // the length test demands at least one character after it.
            if (end.instance != instance || end.name.size() <= port.size() + 1 ||
                end.name.compare(0, port.size(), port) != 0 || end.name[port.size()] != '@')
                continue;
            std::uint64_t mode = 0;
            const char* digits = end.name.data() + port.size() + 1;
            // Writing the number back rejects other spellings: "@01" parses as 1 but is not the
            // end "@1" built below.
            if (parse_mode_number(digits, end.name.data() + end.name.size(), mode) && mode < connection.modes &&
                std::to_string(mode) == std::string(digits))
                named.insert(mode);
        }
    };
    for (const auto& [key, values] : elements) {
        census(key.first);
        census(key.second);
    }
    // Finds the smallest mode that no element names: for named modes 0, 1 and 3 it stops at 2.
    std::uint64_t unnamed = 0;
    for (std::uint64_t mode : named) {
        if (mode != unnamed) break;
        ++unnamed;
    }
    // With five modes, 2 joins the set and 0, 1, 2, 3 are processed; with modes 0 to 2 all named
    // out of three, nothing is added.
    if (unnamed < connection.modes) named.insert(unnamed);
    for (std::uint64_t k : named) {
        if (interrupt_requested_coarse()) return;
        std::string suffix = "@" + std::to_string(k);
        ElementEnd a{connection.first_instance, connection.first_port + suffix};
        ElementEnd b{connection.second_instance, connection.second_port + suffix};
        mode_update(elements, zero, groups, a, b, cluster);
    }
}

}  // namespace zolt
