#pragma once
// Selection of ports, 3D ports and terminals through a reference tree by a path of name
// patterns. Every element but the last matches the names of placed components one level
// down; the last matches port and terminal names. An element's index picks one numbered
// match of a name instead of all; the any-depth marker lets the elements after it match at
// any depth. Results are new objects placed in the coordinates of the component or
// reference asked.
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"

namespace zolt {

struct QueryElement {
    // Whole-name match (ECMAScript grammar).
    std::shared_ptr<const std::regex> pattern;
    // -1: every match; k >= 0: only the match numbered k of each name.
    std::int64_t index = -1;
    // Compiled for the breadth-first matcher, whose stack use does not grow with the name.
    // Patterns with back-references need the recursive matcher; they are tried only on names
    // short enough for it (longer names do not match).
    bool bounded = true;

    static constexpr std::size_t max_recursive_name = 4096;

    static constexpr std::int64_t any_depth = std::numeric_limits<std::int64_t>::min();
    bool is_any_depth() const { return index == any_depth; }
};

// The element of a pattern text; throws std::regex_error when the text is no expression or
// nests too deep for the engine to compile and match on the caller's stack.
QueryElement compile_query_pattern(const std::string& text);

struct QueryResults {
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    std::vector<std::shared_ptr<Terminal>> terminals;

    std::size_t size() const { return ports.size() + ports3d.size() + terminals.size(); }
};

// Both walk the tree on an explicit stack: the depth of a hierarchy costs heap, not stack.
void query_component(const Component& component, const std::vector<QueryElement>& query, QueryResults& results,
                     ErrorHandler& error);
void query_reference(const std::shared_ptr<Reference>& reference, const std::vector<QueryElement>& query,
                     QueryResults& results, ErrorHandler& error);

}  // namespace zolt
