#pragma once
// The three visibility filters of the viewer requests of _ViewportScene, read from Python into
// native lists before the interpreter lock is released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "python/python.h"
#include "viewport/viewport_visibility.h"

namespace quarvane {

constexpr std::size_t viewport_no_item_limit = std::numeric_limits<std::size_t>::max();

// None gives the empty list; otherwise (layer, datatype) pairs, at most `limit` of them.
bool parse_hidden_layers(PyObject* value, std::vector<std::array<std::uint32_t, 2>>& out, std::size_t limit);
// `name` goes into the messages ("Hidden cells", "Hidden reference paths").
bool parse_uint_sequence(PyObject* value, std::vector<std::uint64_t>& out, const char* name);
bool parse_hidden_references(PyObject* hidden_cells, PyObject* hidden_references, zolt::ViewportVisibilityFilters& out);

}  // namespace quarvane
