#pragma once
// Python arguments of the viewer requests of _ViewportScene: hidden layers, hidden cells and
// hidden reference paths, read into native lists before the interpreter lock is released.
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "viewport/viewport_visibility.h"

namespace quarvane {

// `limit` 0 means no limit. False with a Python error set.
bool parse_hidden_layers(PyObject* value, std::vector<std::array<std::uint32_t, 2>>& out, std::size_t limit);
bool parse_uint_sequence(PyObject* value, std::vector<std::uint64_t>& out, const char* name);
bool parse_hidden_references(PyObject* hidden_cells, PyObject* hidden_references,
                             zolt::ViewportVisibilityFilters& out);

}  // namespace quarvane
