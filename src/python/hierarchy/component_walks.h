#pragma once
// Helpers of the walk bindings shared by the Component and Reference units.
#include <memory>
#include <vector>

#include "core/hierarchy/bounds.h"
#include "core/hierarchy/component.h"
#include "python/base/python.h"

namespace quarvane {

// Layers from an iterable (each a name of `technology` or a pair of integers); TypeError
// `not_iterable` when it cannot be iterated, RuntimeError when an item is not a layer. False
// with a Python error.
bool parse_layer_set(PyObject* object, const zolt::Technology* technology, const char* not_iterable,
                     zolt::LayerSet& out);

// New lists and dicts of the Python objects of core structures and labels; null with a
// Python error (what was built released).
PyObject* structures_to_list(const std::vector<std::shared_ptr<zolt::Structure>>& list);
PyObject* structures_by_layer_dict(const zolt::LayerMap<zolt::Structure>& map);
PyObject* labels_to_list(const std::vector<std::shared_ptr<zolt::Label>>& list);
PyObject* labels_by_layer_dict(const zolt::LayerMap<zolt::Label>& map);

// Box and point results in user units.
PyObject* box_to_arrays(const zolt::IntBox& box);
PyObject* box_center_array(const zolt::IntBox& box);
PyObject* box_size_array(const zolt::IntBox& box);

// Calls the parametric function of `component` again with its recorded arguments and tells
// whether the result equals it; the component is never changed. False with a pending
// Python error only when the function raised.
bool rerun_parametric_component(const std::shared_ptr<zolt::Component>& component, PyObject* args);

}  // namespace quarvane
