#pragma once
// SVG drawings of components and references. A drawing writes each component reached
// through references once, as a group in the definitions, and draws every placement as a
// `use` of that group; one id map, shared by all the renderers of a drawing, gives the ids.
// The map keeps the order in which ids were registered, so a drawing is the same text on
// every run.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"

namespace zolt {

struct SvgIdKey {
    const Component* component;
    std::int64_t depth;  // -1: unlimited
    bool operator==(const SvgIdKey& other) const { return component == other.component && depth == other.depth; }
};

struct SvgIdKeyHash {
    std::size_t operator()(const SvgIdKey& key) const {
        return hash_combine(static_cast<std::uint64_t>(key.depth), reinterpret_cast<std::uintptr_t>(key.component));
    }
};

class SvgIdMap {
public:
    // The id of the key, registered on first use: the component's _vkd_id when it has one,
    // otherwise "C" and the number of keys registered before.
    std::string id(const Component& component, std::int64_t depth);
    bool contains(const Component& component, std::int64_t depth) const {
        return index_.count({&component, depth}) != 0;
    }
    std::size_t size() const { return entries_.size(); }
    // Keys in registration order.
    const SvgIdKey& key(std::size_t i) const { return entries_[i].first; }

private:
    std::vector<std::pair<SvgIdKey, std::string>> entries_;
    std::unordered_map<SvgIdKey, std::size_t, SvgIdKeyHash> index_;
};

// The group of a component (body_only) or a whole document. `partial` leaves referenced
// components out of the definitions (they are drawn by id only) and requires a _vkd_id;
// `top_level` marks the component shown, as opposed to one reached through a reference;
// `depth` counts the reference levels still drawn in full (negative: no limit).
std::string component_to_svg(const Component& component, SvgIdMap& ids, bool partial, bool body_only,
                             bool top_level, bool show_labels, std::int64_t depth, ErrorHandler& error);

// The elements of a reference (body_only) or a whole document: one `use` per copy within
// the depth limit, the outline of each copy at it.
std::string reference_to_svg(const Reference& reference, SvgIdMap& ids, bool body_only, std::int64_t depth,
                             ErrorHandler& error);

}  // namespace zolt
