#pragma once
// The Reference methods and attributes whose bindings live in other units. Same conventions
// as component_methods.h.
#include "core/geometry/box.h"
#include "python/base/python.h"

namespace zolt {
class Reference;
}

#define QUARVANE_REFERENCE_OUTER_METHODS(X) \
    X(bounds)                                 \
    X(center)                                 \
    X(size)                                   \
    X(convex_hull)                            \
    X(update)                                 \
    X(get_structures)                         \
    X(get_labels)                             \
    X(query)                                  \
    X(transformed_component)                  \
    X(_repr_svg_)

// Update dictionaries: reference_<name>_get / reference_<name>_set.
#define QUARVANE_REFERENCE_UPDATE_ATTRIBUTES(X) \
    X(technology_updates)                       \
    X(component_updates)                        \
    X(model_updates)                            \
    X(s_matrix_kwargs)                          \
    X(time_stepper_kwargs)

namespace quarvane {

#define QUARVANE_DECLARE_REFERENCE_METHOD(name) PyObject* reference_##name(PyObject* self, PyObject* args, PyObject* kwds);
QUARVANE_REFERENCE_OUTER_METHODS(QUARVANE_DECLARE_REFERENCE_METHOD)
#undef QUARVANE_DECLARE_REFERENCE_METHOD

#define QUARVANE_DECLARE_REFERENCE_DOC(name) extern const char reference_##name##_doc[];
QUARVANE_REFERENCE_OUTER_METHODS(QUARVANE_DECLARE_REFERENCE_DOC)
#undef QUARVANE_DECLARE_REFERENCE_DOC

#define QUARVANE_DECLARE_REFERENCE_ATTRIBUTE(name)                        \
    PyObject* reference_##name##_get(PyObject* self, void* closure);      \
    int reference_##name##_set(PyObject* self, PyObject* value, void* closure);
QUARVANE_REFERENCE_UPDATE_ATTRIBUTES(QUARVANE_DECLARE_REFERENCE_ATTRIBUTE)
#undef QUARVANE_DECLARE_REFERENCE_ATTRIBUTE

// Indexing a reference by a port or terminal name.
PyObject* reference_subscript(PyObject* self, PyObject* key);

// The bounds of the placed reference with labels and all repetitions, in database units;
// false with a Python error when they cannot be computed (the x_min ... y_mid attributes
// read and move through it).
bool reference_bounds_box(PyObject* self, zolt::Reference& reference, zolt::IntBox& out);

}  // namespace quarvane
