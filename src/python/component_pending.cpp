// Weak defaults of the Component and Reference members whose bindings live in other units
// (component_methods.h, reference_methods.h). The unit that builds a member defines the same
// function and replaces its default at link time. Listings that need nothing but the
// containers (ports, terminals, structures, labels, references, the update dictionaries) have
// working defaults; the others raise NotImplementedError.
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "python/component_methods.h"
#include "python/component_object.h"
#include "python/gaussian_port_object.h"
#include "python/label_object.h"
#include "python/model_methods.h"
#include "python/layer_spec_object.h"
#include "python/port_object.h"
#include "python/py_parametric.h"
#include "python/reference_methods.h"
#include "python/reference_object.h"
#include "python/structure_methods.h"
#include "python/terminal_object.h"

// Supplies link-time fallbacks for Component, Reference and Model members, so the binding tables
// resolve even where no strong definition is linked. One group, mostly stamped out by macros, just
// raises through not_available. The other group works: it turns the component's maps and vectors
// into fresh Python dicts and lists, and reads or replaces the five keyword dictionaries kept on a
// reference. Those five share update_get and update_set, which tell them apart by index.
#define QUARVANE_WEAK __attribute__((weak))

namespace quarvane {

// Pasting the name yields a function and its matching doc string, component_x and component_x_doc
// for a name x. The extern matters: a const array at namespace scope has internal linkage by
// default, and a weak symbol needs external linkage to be replaced by the linker.
#define QUARVANE_COMPONENT_WEAK_METHOD(name)                                          \
    QUARVANE_WEAK PyObject* component_##name(PyObject*, PyObject*, PyObject*) {       \
        return not_available("Component." #name);                                     \
    }                                                                                 \
    QUARVANE_WEAK extern const char component_##name##_doc[] = #name "(self, *args, **kwargs)\n\nNot available yet.";
QUARVANE_COMPONENT_PENDING_METHODS(QUARVANE_COMPONENT_WEAK_METHOD)
#undef QUARVANE_COMPONENT_WEAK_METHOD

#define QUARVANE_REFERENCE_WEAK_METHOD(name)                                          \
    QUARVANE_WEAK PyObject* reference_##name(PyObject*, PyObject*, PyObject*) {       \
        return not_available("Reference." #name);                                     \
    }                                                                                 \
    QUARVANE_WEAK extern const char reference_##name##_doc[] = #name "(self, *args, **kwargs)\n\nNot available yet.";
QUARVANE_REFERENCE_PENDING_METHODS(QUARVANE_REFERENCE_WEAK_METHOD)
#undef QUARVANE_REFERENCE_WEAK_METHOD

#define QUARVANE_MODEL_WEAK_METHOD(name, signature)                                  \
    QUARVANE_WEAK PyObject* model_##name(PyObject*, PyObject*, PyObject*) {           \
        return not_available("Model." #name);                                         \
    }                                                                                 \
    QUARVANE_WEAK extern const char model_##name##_doc[] = signature "\n\nNot available yet.";
QUARVANE_MODEL_WEAK_METHOD(s_matrix, "s_matrix(self, component, frequencies, show_progress=True, model_kwargs={})")
QUARVANE_MODEL_WEAK_METHOD(estimate_cost, "estimate_cost(self, *args, **kwargs)")
QUARVANE_MODEL_WEAK_METHOD(setup_time_stepper,
                           "setup_time_stepper(self, component, time_step, carrier_frequency=0, show_progress=True, "
                           "time_stepper_kwargs={})")
QUARVANE_MODEL_WEAK_METHOD(update, "update(self, *args, **kwargs)")
#undef QUARVANE_MODEL_WEAK_METHOD

QUARVANE_WEAK PyObject* model_time_stepper_get(PyObject*, void*) { return not_available("Model.time_stepper"); }
QUARVANE_WEAK int model_time_stepper_set(PyObject*, PyObject*, void*) {
    // Setters report failure as -1 with an exception pending, so the null returned by
    // not_available is dropped and just its error is kept.
    not_available("Model.time_stepper");
    return -1;
}

QUARVANE_WEAK PyObject* component_virtual_connections_get(PyObject*, void*) {
    return not_available("Component.virtual_connections");
}

QUARVANE_WEAK PyObject* component_virtual_connections_by_instance_get(PyObject*, void*) {
    return not_available("Component.virtual_connections_by_instance");
}

QUARVANE_WEAK PyObject* reference_subscript(PyObject*, PyObject*) { return not_available("Reference indexing"); }

// The box is left untouched on this path, so a caller has to test the returned bool before reading
// it.
QUARVANE_WEAK bool reference_bounds_box(PyObject*, zolt::Reference&, zolt::IntBox&) {
    not_available("Reference bounds");
    return false;
}

namespace {

// A dict filled from a name-ordered map through `wrap`; null with a Python error.
template <class T, class Wrap>
bool fill_named(PyObject* dict, const zolt::NameMap<T>& map, Wrap wrap) {
    // Stops at the first failure and leaves the dict partly filled. The caller still owns the dict
    // and must release it when this returns false.
    for (const auto& entry : map) {
        PyObject* value = wrap(entry.second);
        if (!value) return false;
        // The dict takes its own reference to the value, so ours is released before the status is
        // tested, which covers success and failure alike.
        int status = PyDict_SetItemString(dict, entry.first.c_str(), value);
        Py_DECREF(value);
        if (status < 0) return false;
    }
    return true;
}

// Builds one list per layer, in stored order, under the layer's tuple key: two layers holding 3
// and 1 items give two keys with lists of length 3 and 1. On failure everything built so far is
// released and null is returned.
template <class T, class Wrap>
PyObject* layer_dict(const zolt::LayerMap<T>& map, Wrap wrap) {
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const auto& entry : map) {
        PyObject* key = layer_to_tuple(entry.first);
        // A failed key leaves the list null too, so ok starts false and the cleanup below handles
        // both failures in one path.
        PyObject* list = key ? PyList_New(static_cast<Py_ssize_t>(entry.second.size())) : nullptr;
        bool ok = list != nullptr;
        for (std::size_t i = 0; ok && i < entry.second.size(); ++i) {
            PyObject* item = wrap(entry.second[i]);
            // PyList_SET_ITEM takes over the item's reference, so the item is not released here.
            // Slots not yet filled stay null, which list deallocation accepts, so a partial list
            // can simply be released.
            if (!item) ok = false;
            else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        // PyDict_SetItem adds its own references to key and list, unlike the list macro above;
        // both local references are therefore dropped afterwards whatever the outcome.
        if (ok) ok = PyDict_SetItem(dict, key, list) == 0;
        Py_XDECREF(key);
        Py_XDECREF(list);
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace

QUARVANE_WEAK PyObject* component_ports_get(PyObject* self, void*) {
    auto component = reinterpret_cast<ComponentObject*>(self)->core;
    // core_of is called here for the error it sets on an object without a core; the comma operator
    // discards its value and the getter returns null.
    if (!component) return core_of<ComponentObject>(self), nullptr;
    // Snapshots: wrapping runs no user code, but keep the maps' pointers for the whole walk.
    zolt::NameMap<zolt::Port> planar = component->ports;
    zolt::NameMap<zolt::Port3D> beams = component->ports3d;
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    // Planar ports go in first and beam ports second, into the same dict, so a name found in both
    // maps would end up with the beam port. If either step fails the half-filled dict is released.
    if (!fill_named(dict, planar, wrap_port) || !fill_named(dict, beams, wrap_port3d)) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

QUARVANE_WEAK PyObject* component_terminals_get(PyObject* self, void*) {
    auto component = reinterpret_cast<ComponentObject*>(self)->core;
    if (!component) return core_of<ComponentObject>(self), nullptr;
    zolt::NameMap<zolt::Terminal> terminals = component->terminals;
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    if (!fill_named(dict, terminals, wrap_terminal)) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

QUARVANE_WEAK PyObject* component_structures_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? layer_dict(component->structures, wrap_structure) : nullptr;
}

QUARVANE_WEAK PyObject* component_labels_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    return component ? layer_dict(component->labels, wrap_label) : nullptr;
}

QUARVANE_WEAK PyObject* component_references_get(PyObject* self, void*) {
    auto* component = core_of<ComponentObject>(self);
    if (!component) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(component->references.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < component->references.size(); ++i) {
        PyObject* item = wrap_reference(component->references[i]);
        // Releasing the list also releases the wrappers already placed in it.
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// The update dictionaries: the stored dictionary itself, or a new empty one that is not
// stored; assigning an empty dict leaves the dictionary absent.
namespace {

PyObject* update_get(PyObject* self, int index) {
    auto* reference = core_of<ReferenceObject>(self);
    if (!reference) return nullptr;
    // The cast gives null both when nothing is stored and when the stored object is of another
    // class; either case reads as an absent dictionary.
    auto* holder = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    if (holder && holder->dictionaries[index]) {
        // The slot keeps its own reference, so the caller needs a new one. Since this is the
        // stored object, changing it in place changes the reference's settings, whereas changes to
        // the empty dict returned below are lost unless it is assigned back.
        Py_INCREF(holder->dictionaries[index]);
        return holder->dictionaries[index];
    }
    return PyDict_New();
}

int update_set(PyObject* self, PyObject* value, int index) {
    auto reference = reinterpret_cast<ReferenceObject*>(self)->core;
    if (!reference) return core_of<ReferenceObject>(self), -1;
    // Python calls a setter with a null value for del, so null is tested before PyDict_Check
    // dereferences it; deleting the attribute thus raises the TypeError.
    if (!value || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", update_kwargs_names[index]);
        return -1;
    }
    auto* holder = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    if (!holder) {
        auto fresh = std::make_shared<PyUpdateKwargs>();
        // The raw pointer is taken before the move; it stays valid because update_kwargs then owns
        // the same object.
        holder = fresh.get();
        reference->update_kwargs = std::move(fresh);
    }
    // An assigned {"a": 1} is stored as that very object, not a copy, while {} has size 0 and
    // stores null, which update_get later reads as a new empty dict.
    PyObject* stored = PyDict_Size(value) > 0 ? value : nullptr;
    Py_XINCREF(stored);
    // The new reference is taken and the slot switched before the old one is released. Assigning
    // the dictionary already stored therefore cannot free it, and any Python code run by its
    // destruction sees the new value.
    PyObject* old = holder->dictionaries[index];
    holder->dictionaries[index] = stored;
    Py_XDECREF(old);
    return 0;
}

}  // namespace

#define QUARVANE_REFERENCE_WEAK_ATTRIBUTE(name, index)                                               \
    QUARVANE_WEAK PyObject* reference_##name##_get(PyObject* self, void*) { return update_get(self, index); } \
    QUARVANE_WEAK int reference_##name##_set(PyObject* self, PyObject* value, void*) {                 \
        return update_set(self, value, index);                                                        \
    }
// These indices select both the slot in dictionaries and the name in update_kwargs_names, so the
// three must keep the same order.
QUARVANE_REFERENCE_WEAK_ATTRIBUTE(technology_updates, 0)
QUARVANE_REFERENCE_WEAK_ATTRIBUTE(component_updates, 1)
QUARVANE_REFERENCE_WEAK_ATTRIBUTE(model_updates, 2)
QUARVANE_REFERENCE_WEAK_ATTRIBUTE(s_matrix_kwargs, 3)
QUARVANE_REFERENCE_WEAK_ATTRIBUTE(time_stepper_kwargs, 4)
#undef QUARVANE_REFERENCE_WEAK_ATTRIBUTE

}  // namespace quarvane
