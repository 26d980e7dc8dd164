/*
 * Keeps two lists of names as X-macros and expands them into the declarations from which the
 * Component type's tables are filled. A name in the method list yields a function and a docstring;
 * a name in the attribute list yields a getter. The helper macros are undefined right after use,
 * while the two lists stay defined for units that include the header. component_object.cpp enters
 * the names in its method and attribute tables by hand, so a new name has to be added in both
 * places.
 */
#pragma once
// The Component methods and attributes whose bindings live in other units (walks, connectivity,
// simulation, export). Every method takes (self, args, kwds) and parses its own arguments, with
// an empty format for the methods that take none.
#include "python/base/python.h"

// The names are the Python names, pasted into C++ identifiers: bounds gives component_bounds and
// component_bounds_doc, and _repr_svg_ gives component__repr_svg_ with a double underscore. A unit
// that defines a binding must use exactly the pasted name.
#define QUARVANE_COMPONENT_OUTER_METHODS(X) \
    X(detect_ports)                           \
    X(select_ports)                           \
    X(query)                                  \
    X(add_virtual_connection)                 \
    X(add_virtual_connection_by_instance)     \
    X(remove_virtual_connection)              \
    X(remove_virtual_connection_by_instance)  \
    X(invalid_virtual_connections)            \
    X(bounds)                                 \
    X(center)                                 \
    X(size)                                   \
    X(convex_hull)                            \
    X(get_structures)                         \
    X(get_labels)                             \
    X(replace_technology)                     \
    X(layers)                                 \
    X(remap_layers)                           \
    X(filter_layers)                          \
    X(remap_label_layers)                     \
    X(filter_label_layers)                    \
    X(flatten)                                \
    X(set_bounds)                             \
    X(slice_profile)                          \
    X(disconnected_reference_ports)           \
    X(add_reference_ports)                    \
    X(build_mask)                             \
    X(extrude)                                \
    X(get_netlist)                            \
    X(get_instance_maps)                      \
    X(s_matrix)                               \
    X(setup_time_stepper)                     \
    X(write_gds)                              \
    X(write_oas)                              \
    X(update)                                 \
    X(tree_view)                              \
    X(_repr_svg_)

// Read-only attributes: component_<name>_get(self, closure).
#define QUARVANE_COMPONENT_OUTER_ATTRIBUTES(X) \
    X(ports)                                     \
    X(terminals)                                 \
    X(structures)                                \
    X(labels)                                    \
    X(references)                                \
    X(virtual_connections)                       \
    X(virtual_connections_by_instance)

namespace quarvane {

// All methods get the three-argument signature, including those without arguments, so one kind of
// table row fits the whole list.
#define QUARVANE_DECLARE_COMPONENT_METHOD(name) PyObject* component_##name(PyObject* self, PyObject* args, PyObject* kwds);
// A name listed here without a definition still compiles; the gap shows at link time, once a table
// refers to it.
QUARVANE_COMPONENT_OUTER_METHODS(QUARVANE_DECLARE_COMPONENT_METHOD)
#undef QUARVANE_DECLARE_COMPONENT_METHOD

#define QUARVANE_DECLARE_COMPONENT_ATTRIBUTE(name) PyObject* component_##name##_get(PyObject* self, void* closure);
QUARVANE_COMPONENT_OUTER_ATTRIBUTES(QUARVANE_DECLARE_COMPONENT_ATTRIBUTE)
#undef QUARVANE_DECLARE_COMPONENT_ATTRIBUTE

// Docstrings of the methods above, defined beside each binding.
#define QUARVANE_DECLARE_COMPONENT_DOC(name) extern const char component_##name##_doc[];
QUARVANE_COMPONENT_OUTER_METHODS(QUARVANE_DECLARE_COMPONENT_DOC)
#undef QUARVANE_DECLARE_COMPONENT_DOC

}  // namespace quarvane
