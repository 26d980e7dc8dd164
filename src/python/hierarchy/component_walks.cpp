// Component bindings over the walks of its reference tree: measurements, content views,
// layer edits, flattening, clipping, masks, slice profiles, parametric updates, technology
// replacement and the tree view.
#include "python/hierarchy/component_walks.h"

#include <climits>
#include <cmath>

#include "core/base/config.h"
#include "core/hierarchy/component_edits.h"
#include "core/hierarchy/content_views.h"
#include "core/hierarchy/mask_build.h"
#include "core/ports/port.h"
#include "core/hierarchy/port_detection.h"
#include "core/technology/technology.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_share.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/geometry/geometry_operations.h"
#include "python/hierarchy/label_object.h"
#include "python/technology/layer_spec_object.h"
#include "python/technology/mask_spec_object.h"
#include "python/ports/port_object.h"
#include "python/technology/port_spec_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"

namespace quarvane {

namespace {

using TechnologyObject = Wrapper<zolt::Technology>;

// `wrap` turns one shared_ptr into a new Python reference, so the same helper serves structures
// and labels. It is called by index while the list is filled, and a null from it stands for
// failure; `wrap_structure_asking` relies on that to stop a long list early.
template <class T, class Wrap>
PyObject* list_of(const std::vector<std::shared_ptr<T>>& list, Wrap wrap) {
    return list_of_items(list.size(), [&](std::size_t i) { return wrap(list[i]); });
}

// Builds one list per layer, keyed by the layer's tuple; an empty map gives an empty dictionary.
template <class T, class Wrap>
PyObject* dict_of(const zolt::LayerMap<T>& map, Wrap wrap) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& entry : map) {
        PyRef key(layer_to_tuple(entry.first));
        // When the key could not be made the list is not attempted and `value` stays null, so the
        // one test below covers both failures. PyDict_SetItem takes its own references, which is
        // why `key` and `value` may drop theirs at the end of each pass.
        PyRef value(key ? list_of(entry.second, wrap) : nullptr);
        if (!value || PyDict_SetItem(dict.borrow(), key.borrow(), value.borrow()) < 0) return nullptr;
    }
    return dict.release();
}

// skip_components: components (by name) and names.
bool parse_skip(PyObject* object, zolt::SkipNames& skip) {
    // A null object means the argument was omitted: nothing is skipped and the call succeeds. An
    // explicit None does not take this path; it is not iterable, so it ends in the TypeError
    // below.
    if (!object) return true;
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_SetString(PyExc_TypeError, "Argument 'skip_components' must be an iterable of components or names.");
        return false;
    }
    bool ok = true;
    // PyIter_Next returns null both at the end and when the iterator raises, so leaving the loop
    // does not prove success. The PyErr_Occurred test in the return statement tells the two apart.
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        if (is_component(item.borrow())) {
            auto component = component_core_of(item.borrow());
            // What goes into the set is the name and not the object, so two components called
            // "ring" are skipped together even if just one was passed. A Component object without
            // a core adds nothing and raises nothing.
            if (component) skip.insert(component->name);
        } else if (PyUnicode_Check(item.borrow())) {
            Py_ssize_t size = 0;
            // The buffer belongs to the str object, so the text is copied into the set while
            // `item` still holds it. Using the size keeps a name with an embedded null character
            // whole. The call fails, with its error set, for text that cannot be encoded as UTF-8,
            // such as a lone surrogate.
            const char* text = PyUnicode_AsUTF8AndSize(item.borrow(), &size);
            if (!text) ok = false;
            else skip.insert(std::string(text, static_cast<std::size_t>(size)));
        } else {
            PyErr_SetString(PyExc_TypeError, "All 'skip_components' items must be a Component instance or a string.");
            ok = false;
        }
        if (!ok) break;
    }
    return ok && !PyErr_Occurred();
}

// Fills `out` with one entry per source layer. Names and number pairs go through the same parser,
// so two different dictionary keys may resolve to one layer, and then the later one wins: with
// "core" naming layer (1, 0), {(1, 0): (2, 0), "core": (3, 0)} leaves (1, 0) mapped to (3, 0). On
// failure `out` may hold the entries read so far, and the caller must drop it.
bool parse_layer_map(PyObject* object, const zolt::Technology* technology, zolt::LayerRemap& out) {
    if (!PyDict_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'layer_map' must be a dictionary.");
        return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &value)) {
        zolt::Layer from, to;
        if (!parse_layer_arg(key, technology, "layer_map keys", true, from)) return false;
        if (!parse_layer_arg(value, technology, "layer_map[...]", true, to)) return false;
        out[from] = to;
    }
    return true;
}

// Shared body of the two filter methods: `labels` picks the core call, and `format` carries the
// method name that Python shows in argument errors. The result is `self` again, so edits can be
// chained.
PyObject* filter_binding(PyObject* self, PyObject* args, PyObject* kwds, const char* format, bool labels) {
    static const char* keywords[] = {"layers", "keep", "include_dependencies", nullptr};
    PyObject* layers_object = nullptr;
    int keep = 0;
    int include_dependencies = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &layers_object, &keep,
                                     &include_dependencies))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::LayerSet layers;
    // The whole layer set is read before the component is touched, so a bad item raises and leaves
    // the contents as they were. Reading it may run Python code through the iterator; the share
    // taken above keeps the component, and with it the technology the names are looked up in, from
    // going away with `self`.
    if (!parse_layer_set(layers_object, component->technology.get(), "Argument 'layers' must be an iterable of layers.",
                         layers))
        return nullptr;
    if (labels)
        zolt::component_filter_label_layers(*component, layers, keep != 0, include_dependencies != 0);
    else
        zolt::component_filter_layers(*component, layers, keep != 0, include_dependencies != 0);
    return placement_self(self);
}

// Counterpart of `filter_binding` for the two remap methods, with the same order: arguments,
// share, complete map, then the edit. An invalid entry late in the dictionary therefore does not
// leave the component half remapped.
PyObject* remap_binding(PyObject* self, PyObject* args, PyObject* kwds, const char* format, bool labels) {
    static const char* keywords[] = {"layer_map", "include_dependencies", nullptr};
    PyObject* map_object = nullptr;
    int include_dependencies = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &map_object,
                                     &include_dependencies))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::LayerRemap map;
    if (!parse_layer_map(map_object, component->technology.get(), map)) return nullptr;
    if (labels)
        zolt::component_remap_label_layers(*component, map, include_dependencies != 0);
    else
        zolt::component_remap_layers(*component, map, include_dependencies != 0);
    return placement_self(self);
}

// The parametric recipe of a component when Python holds it with a name and arguments.
PyParametricData* python_recipe(const zolt::Component& component) {
    // The cast gives null both when there is no parametric data and when the data is of another
    // kind, so one test covers these and a recipe without a function name or arguments. No Python
    // error is set: `rerun_parametric_component` answers false, while `component_update` raises
    // its own. The pointer is borrowed from the component and is valid only as long as that data
    // stays in place.
    auto* data = dynamic_cast<PyParametricData*>(component.parametric_data.get());
    if (!data || !data->function || !data->kwargs) return nullptr;
    return data;
}

// Common front of `component_get_structures` and `component_get_labels`. It parses the arguments,
// takes the share and hands plain C++ values to `gather`, which does the walk and makes the Python
// result. The share outlives the call to `gather`, so the component reference passed on stays
// valid throughout.
template <class Gather>
PyObject* views_binding(PyObject* self, PyObject* args, PyObject* kwds, const char* format, Gather gather) {
    static const char* keywords[] = {"layer", "depth", "skip_components", nullptr};
    PyObject* layer_object = nullptr;
    long depth = -1;
    PyObject* skip_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &layer_object, &depth,
                                     &skip_object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    // Omitting `layer` and passing None mean the same. `layer` then keeps its default value, which
    // `gather` must not read unless `has_layer` is set.
    bool has_layer = layer_object && layer_object != Py_None;
    zolt::Layer layer;
    if (has_layer && !parse_layer_arg(layer_object, component->technology.get(), "layer", true, layer)) return nullptr;
    zolt::SkipNames skip;
    if (!parse_skip(skip_object, skip)) return nullptr;
    return gather(*component, has_layer, layer, static_cast<std::int32_t>(depth), skip);
}

}  // namespace

// Turns an iterable of layer names or number pairs into a set, so duplicates collapse: (1, 0)
// twice gives one entry. `not_iterable` is the caller's wording for a wrong argument type, as some
// callers accept None and others do not. When false is returned a Python error is set, and `out`
// may already hold the items before the bad one.
bool parse_layer_set(PyObject* object, const zolt::Technology* technology, const char* not_iterable,
                     zolt::LayerSet& out) {
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_SetString(PyExc_TypeError, not_iterable);
        return false;
    }
    bool ok = true;
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        zolt::Layer layer;
        // The pending error is tested as well as the result, so a conversion that reports success
        // but leaves an error behind still counts as a failure. The original error is cleared and
        // replaced by one message, which is the same for a wrong type, a negative number and an
        // unknown name.
        if (!parse_layer_arg(item.borrow(), technology, "", true, layer) || PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError,
                            "All items in 'layers' must be sequences of 2 non-negative integers or existing layer "
                            "names.");
            ok = false;
        } else {
            out.insert(layer);
        }
        if (!ok) break;
    }
    // Catches an exception raised by the iterator itself, which ends the loop just as exhaustion
    // does.
    return ok && !PyErr_Occurred();
}

// These four converters give the file-local templates a fixed, non-template face that other units
// can link to. All return a new reference, or null on failure.
PyObject* structures_to_list(const std::vector<std::shared_ptr<zolt::Structure>>& list) {
    return list_of(list, wrap_structure);
}
PyObject* structures_by_layer_dict(const zolt::LayerMap<zolt::Structure>& map) { return dict_of(map, wrap_structure); }
PyObject* labels_to_list(const std::vector<std::shared_ptr<zolt::Label>>& list) { return list_of(list, wrap_label); }
PyObject* labels_by_layer_dict(const zolt::LayerMap<zolt::Label>& map) { return dict_of(map, wrap_label); }

// Goes from integer database units to the user's unit, passing the lower-left corner first and the
// upper-right corner second.
PyObject* box_to_arrays(const zolt::IntBox& box) {
    return bounds_to_arrays(from_database_units_mul(box.min.x), from_database_units_mul(box.min.y),
                            from_database_units_mul(box.max.x), from_database_units_mul(box.max.y));
}

// The halving is integer division, so the center lands on a whole database unit, rounded toward
// zero: edges at 2 and 7 give 4, and edges at -7 and -2 give -4. The exact middle is half a
// database unit away whenever the sum of the edges is odd.
PyObject* box_center_array(const zolt::IntBox& box) {
    return pair_to_array(from_database_units_mul((box.min.x + box.max.x) / 2),
                         from_database_units_mul((box.min.y + box.max.y) / 2));
}

// Subtracts while the values are still integers and converts once per axis, so the difference
// itself carries no floating-point rounding.
PyObject* box_size_array(const zolt::IntBox& box) {
    return pair_to_array(from_database_units_mul(box.max.x - box.min.x),
                         from_database_units_mul(box.max.y - box.min.y));
}

// ---- measurements

extern const char component_bounds_doc[] =
    "bounds($self, include_ports=True, include_labels=True, layers=None)\n--\n\n"
    "Calculate the component bounds.\n\n"
    "Args:\n"
    "    include_ports (bool): If set, include ports and terminals.\n"
    "    include_labels (bool): If set, include labels.\n"
    "    layers (Sequence[str | tuple[int, int]] | None): If set, only structures and labels in these layers\n"
    "      are taken into account.\n\n"
    "Returns:\n"
    "    tuple[ndarray, ndarray]: The lower-left and upper-right corners.";

// Keeps the order used by the other bindings here: parse, take the share, convert the arguments
// that need the technology, run the core, then raise what it reported before the box is read.
PyObject* component_bounds(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"include_ports", "include_labels", "layers", nullptr};
    int include_ports = 1, include_labels = 1;
    PyObject* layers_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|ppO:bounds", const_cast<char**>(keywords), &include_ports,
                                     &include_labels, &layers_object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::LayerSet layers;
    // None means no filter and reaches the core as a null pointer. An empty sequence is a
    // different request: it counts as filtered and passes a pointer to an empty set.
    bool filtered = layers_object && layers_object != Py_None;
    if (filtered && !parse_layer_set(layers_object, component->technology.get(),
                                     "Argument 'layers' must be an iterable of layers or None.", layers))
        return nullptr;
    zolt::ErrorHandler error;
    // Both caches live for this one call, so nothing measured here can go stale when the component
    // is edited later.
    zolt::BoundsCache bounds_cache;
    zolt::HullCache hull_cache;
    zolt::IntBox box = zolt::component_bounds(*component, include_ports != 0, include_labels != 0,
                                              filtered ? &layers : nullptr, bounds_cache, hull_cache, error);
    if (raise_error_handler(error)) return nullptr;
    return box_to_arrays(box);
}

// `extern` is needed on the doc strings because a const at namespace scope is otherwise private to
// its unit.
extern const char component_size_doc[] =
    "size($self, include_ports=True, include_labels=True)\n--\n\n"
    "Calculate the component size.\n\n"
    "Args:\n"
    "    include_ports (bool): If set, include ports and terminals.\n"
    "    include_labels (bool): If set, include labels.\n\n"
    "Returns:\n"
    "    ndarray: Width and height.";

extern const char component_center_doc[] =
    "center($self, include_ports=True, include_labels=True)\n--\n\n"
    "Calculate the component center.\n\n"
    "Args:\n"
    "    include_ports (bool): If set, include ports and terminals.\n"
    "    include_labels (bool): If set, include labels.\n\n"
    "Returns:\n"
    "    ndarray: The center of the bounds.";

namespace {

// Size and center differ just in what they take from the same box, so both run this body and
// `center` picks the last step. There is no layer filter here; a caller who needs one has to start
// from `component_bounds`.
PyObject* measured(PyObject* self, PyObject* args, PyObject* kwds, const char* format, bool center) {
    static const char* keywords[] = {"include_ports", "include_labels", nullptr};
    int include_ports = 1, include_labels = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &include_ports,
                                     &include_labels))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::ErrorHandler error;
    zolt::IntBox box = zolt::component_bounds(*component, include_ports != 0, include_labels != 0, error);
    if (raise_error_handler(error)) return nullptr;
    return center ? box_center_array(box) : box_size_array(box);
}

}  // namespace

PyObject* component_size(PyObject* self, PyObject* args, PyObject* kwds) {
    return measured(self, args, kwds, "|pp:size", false);
}

PyObject* component_center(PyObject* self, PyObject* args, PyObject* kwds) {
    return measured(self, args, kwds, "|pp:center", true);
}

extern const char component_convex_hull_doc[] =
    "convex_hull($self, include_labels=True, layers=None)\n--\n\n"
    "Calculate the convex hull of this component.\n\n"
    "Args:\n"
    "    include_labels (bool): If set, include labels.\n"
    "    layers (Sequence[str | tuple[int, int]] | None): If set, only structures and labels in these layers\n"
    "      are taken into account.\n\n"
    "Returns:\n"
    "    ndarray: Hull vertices, shape (N, 2).";

// Follows `component_bounds` in its treatment of `layers`, where None passes a null filter and an
// empty sequence an empty one. The vertices come back in database units, and `points_to_array` is
// given the scale to the user's unit.
PyObject* component_convex_hull(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"include_labels", "layers", nullptr};
    int include_labels = 1;
    PyObject* layers_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pO:convex_hull", const_cast<char**>(keywords), &include_labels,
                                     &layers_object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::LayerSet layers;
    bool filtered = layers_object && layers_object != Py_None;
    if (filtered && !parse_layer_set(layers_object, component->technology.get(),
                                     "Argument 'layers' must be an iterable of layers or None.", layers))
        return nullptr;
    zolt::ErrorHandler error;
    zolt::HullCache hull_cache;
    auto hull = zolt::component_convex_hull(*component, include_labels != 0, filtered ? &layers : nullptr, hull_cache,
                                            error);
    if (raise_error_handler(error)) return nullptr;
    return points_to_array(hull, unit_per_database_unit);
}

// ---- content views

extern const char component_get_structures_doc[] =
    "get_structures($self, layer=None, depth=-1, skip_components=())\n--\n\n"
    "Get all structures in the component and its references.\n\n"
    "Args:\n"
    "    layer (str | tuple[int, int] | None): If set, only structures in this layer are returned.\n"
    "    depth (int): If non-negative, limits the depth of search into references.\n"
    "    skip_components (Sequence[Component | str]): Components whose own structures are left out.\n\n"
    "Returns:\n"
    "    list | dict: Structures in the layer, or a dictionary of structure lists indexed by layer.\n\n"
    "Note:\n"
    "    Components are skipped *by name*. All components sharing a name with one in ``skip_components``\n"
    "    are skipped together.";

namespace {

// The wrapper of a structure, or null without a Python error once Ctrl-C was asked for (the
// scope keeps the signal handler's error).
PyObject* wrap_structure_asking(const std::shared_ptr<zolt::Structure>& structure) {
    if (zolt::interrupt_requested()) return nullptr;
    return wrap_structure(structure);
}

}  // namespace

// Works in two stages: the core gathers copies into a list or a layer map, then these are wrapped
// for Python. A given layer yields a list and no layer a dictionary. Both stages can be long, so
// an interrupt is looked for after the walk and again, item by item, during the wrapping.
PyObject* component_get_structures(PyObject* self, PyObject* args, PyObject* kwds) {
    return views_binding(self, args, kwds, "|OlO:get_structures",
                         [](const zolt::Component& component, bool has_layer, const zolt::Layer& layer,
                            std::int32_t depth, const zolt::SkipNames& skip) -> PyObject* {
                             zolt::ErrorHandler error;
                             PyObject* result = nullptr;
                             // Ctrl-C during the walk or the wrapping drops what was made: the
                             // wrappers here, the copies on a thread of their own.
                             CtrlCCheck ctrl_c;
                             // Declared outside the try block so that the interrupt branch after
                             // it can still move them to `release_aside`. One of the two stays
                             // empty, depending on `has_layer`.
                             std::vector<std::shared_ptr<zolt::Structure>> list;
                             zolt::LayerMap<zolt::Structure> map;
                             try {
                                 if (has_layer) {
                                     zolt::component_get_structures(list, component, layer, depth, skip, error);
                                     // The interrupt is asked about before `error`, so that the
                                     // signal handler's exception is the one the user sees when a
                                     // stopped walk has also reported a failure.
                                     if (ctrl_c.raise_if_interrupted()) return nullptr;
                                     // The comma expression raises the Python error first and then
                                     // yields the null to return.
                                     if (error.failed()) return raise_error_handler(error), nullptr;
                                     result = list_of(list, wrap_structure_asking);
                                 } else {
                                     zolt::component_get_structures_deep(map, component, depth, skip, error);
                                     if (ctrl_c.raise_if_interrupted()) return nullptr;
                                     if (error.failed()) return raise_error_handler(error), nullptr;
                                     result = dict_of(map, wrap_structure_asking);
                                 }
                             } catch (const std::bad_alloc&) {
                                 // The walk runs without `guarded_run` here, so running out of
                                 // memory is turned into a MemoryError by hand; PyErr_NoMemory
                                 // sets the error and returns null.
                                 return PyErr_NoMemory();
                             }
                             // Takes over the new reference, which may be null, so that each
                             // return below drops the wrappers unless `release` hands them out.
                             PyRef owned(result);
                             // This also covers the case where `wrap_structure_asking` stopped the
                             // wrapping: `result` is then null with no Python error set. CPython
                             // answers a null without an error with a SystemError, so
                             // `raise_if_interrupted` has to run before the return.
                             if (ctrl_c.interrupted()) {
                                 owned.reset();
                                 zolt::release_aside(std::move(list));
                                 zolt::release_aside(std::move(map));
                                 ctrl_c.raise_if_interrupted();
                                 return nullptr;
                             }
                             // The report is turned into an exception only when there is a result.
                             // A null result already carries the Python error of the failed
                             // wrapping, which should reach the caller unchanged.
                             if (owned && raise_error_handler(error)) return nullptr;
                             return owned.release();
                         });
}

extern const char component_get_labels_doc[] =
    "get_labels($self, layer=None, depth=-1, skip_components=())\n--\n\n"
    "Get all labels in the component and its references.\n\n"
    "Args:\n"
    "    layer (str | tuple[int, int] | None): If set, only labels in this layer are returned.\n"
    "    depth (int): If non-negative, limits the depth of search into references.\n"
    "    skip_components (Sequence[Component | str]): Components whose own labels are left out.\n\n"
    "Returns:\n"
    "    list | dict: Labels in the layer, or a dictionary of label lists indexed by layer.\n\n"
    "Note:\n"
    "    Components are skipped *by name*. All components sharing a name with one in ``skip_components``\n"
    "    are skipped together.";

// The same two result shapes as `component_get_structures`, but with the walk and the wrapping
// both inside `guarded`. There is no CtrlCCheck and no hand-over to another thread: the containers
// are locals of the lambda and end with it.
PyObject* component_get_labels(PyObject* self, PyObject* args, PyObject* kwds) {
    return views_binding(self, args, kwds, "|OlO:get_labels",
                         [](const zolt::Component& component, bool has_layer, const zolt::Layer& layer,
                            std::int32_t depth, const zolt::SkipNames& skip) -> PyObject* {
                             return guarded(nullptr, [&]() -> PyObject* {
                                 // Label copies report nothing but a refused view, which raises.
                                 zolt::ErrorHandler error;
                                 if (has_layer) {
                                     std::vector<std::shared_ptr<zolt::Label>> list;
                                     zolt::component_get_labels(list, component, layer, depth, skip, error);
                                     // Raised before anything is wrapped, so a failed gather does
                                     // not spend time on a list that would be thrown away.
                                     if (raise_error_handler(error)) return nullptr;
                                     return labels_to_list(list);
                                 }
                                 zolt::LayerMap<zolt::Label> map;
                                 zolt::component_get_labels_deep(map, component, depth, skip, error);
                                 if (raise_error_handler(error)) return nullptr;
                                 return labels_by_layer_dict(map);
                             });
                         });
}

extern const char component_layers_doc[] =
    "layers($self, include_dependencies=False, include_structures=True, include_labels=True)\n--\n\n"
    "Return the layers used in this component.\n\n"
    "Args:\n"
    "    include_dependencies (bool): If set, include the layers of all dependencies.\n"
    "    include_structures (bool): If set, include the layers of structures.\n"
    "    include_labels (bool): If set, include the layers of labels.\n\n"
    "Returns:\n"
    "    set[tuple[int, int]]: Layers in use.";

// Collects the layers in the core first and then copies them into a Python set of tuples, so
// changing the returned set has no effect on the component.
PyObject* component_layers(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"include_dependencies", "include_structures", "include_labels", nullptr};
    int include_dependencies = 0, include_structures = 1, include_labels = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|ppp:layers", const_cast<char**>(keywords), &include_dependencies,
                                     &include_structures, &include_labels))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::LayerSet layers = zolt::component_layers(*component, include_dependencies != 0, include_structures != 0,
                                                   include_labels != 0);
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const auto& layer : layers) {
        PyRef key(layer_to_tuple(layer));
        // PySet_Add takes its own reference to the tuple, so `key` can release its one. If an item
        // fails, `set` goes out of scope and frees what was added.
        if (!key || PySet_Add(set.borrow(), key.borrow()) < 0) return nullptr;
    }
    return set.release();
}

// ---- layer edits

extern const char component_filter_layers_doc[] =
    "filter_layers($self, layers, keep, include_dependencies=False)\n--\n\n"
    "Remove structures from the component based on their layer.\n\n"
    "Args:\n"
    "    layers (Sequence[str | tuple[int, int]]): Layers to filter.\n"
    "    keep (bool): If set, keep only the given layers; otherwise remove them.\n"
    "    include_dependencies (bool): If set, filter all dependencies too.\n\n"
    "Returns:\n"
    "    Component: This component.";

extern const char component_filter_label_layers_doc[] =
    "filter_label_layers($self, layers, keep, include_dependencies=False)\n--\n\n"
    "Remove labels from the component based on their layer.\n\n"
    "Args:\n"
    "    layers (Sequence[str | tuple[int, int]]): Layers to filter.\n"
    "    keep (bool): If set, keep only the given layers; otherwise remove them.\n"
    "    include_dependencies (bool): If set, filter all dependencies too.\n\n"
    "Returns:\n"
    "    Component: This component.";

extern const char component_remap_layers_doc[] =
    "remap_layers($self, layer_map, include_dependencies=False)\n--\n\n"
    "Reassign the layers in this component's structures.\n\n"
    "Args:\n"
    "    layer_map (dict): Map from current to new layers.\n"
    "    include_dependencies (bool): If set, remap all dependencies too.\n\n"
    "Returns:\n"
    "    Component: This component.";

extern const char component_remap_label_layers_doc[] =
    "remap_label_layers($self, layer_map, include_dependencies=False)\n--\n\n"
    "Reassign the layers in this component's labels.\n\n"
    "Args:\n"
    "    layer_map (dict): Map from current to new layers.\n"
    "    include_dependencies (bool): If set, remap all dependencies too.\n\n"
    "Returns:\n"
    "    Component: This component.";

// In the format `Op|p`, `keep` stands before the bar and is therefore required: the caller has to
// say whether the layers are kept or removed. Just `include_dependencies` has a default.
PyObject* component_filter_layers(PyObject* self, PyObject* args, PyObject* kwds) {
    return filter_binding(self, args, kwds, "Op|p:filter_layers", false);
}
PyObject* component_filter_label_layers(PyObject* self, PyObject* args, PyObject* kwds) {
    return filter_binding(self, args, kwds, "Op|p:filter_label_layers", true);
}
PyObject* component_remap_layers(PyObject* self, PyObject* args, PyObject* kwds) {
    return remap_binding(self, args, kwds, "O|p:remap_layers", false);
}
PyObject* component_remap_label_layers(PyObject* self, PyObject* args, PyObject* kwds) {
    return remap_binding(self, args, kwds, "O|p:remap_label_layers", true);
}

// ---- flattening and clipping

extern const char component_flatten_doc[] =
    "flatten($self)\n--\n\n"
    "Replace component references with their corresponding contents.\n\n"
    "Returns:\n"
    "    Component: This component.";

// The argument parameters are unnamed because they are not read. The edit is made in place and
// `self` is returned for chaining.
PyObject* component_flatten(PyObject* self, PyObject*, PyObject*) {
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::ErrorHandler error;
    // Ctrl-C during the walk leaves the component as it was: its references are replaced only
    // once everything they place is gathered.
    CtrlCCheck ctrl_c;
    const bool ok = guarded_run([&] { zolt::component_flatten(*component, error); });
    // The order matters: the interrupt first, then an exception caught by `guarded_run`, then the
    // core's report. The short-circuit stops at the first that applies, so one Python error is
    // raised and a later check does not replace it.
    if (ctrl_c.raise_if_interrupted() || !ok || raise_error_handler(error)) return nullptr;
    return placement_self(self);
}

extern const char component_set_bounds_doc[] =
    "set_bounds($self, bounds)\n--\n\n"
    "Clip the contents of this components to the given rectangular bounds.\n\n"
    "Args:\n"
    "    bounds (Sequence[Sequence[float]]): Two opposite corners of the clipping rectangle.\n\n"
    "Returns:\n"
    "    Component: This component.";

// The points are converted and counted before the core is called, so bad input leaves the contents
// unclipped.
PyObject* component_set_bounds(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"bounds", nullptr};
    PyObject* bounds_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:set_bounds", const_cast<char**>(keywords), &bounds_object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    std::vector<zolt::IntVector> points;
    if (!parse_database_points(bounds_object, "bounds", true, points)) return nullptr;
    if (points.size() != 2) {
        PyErr_Format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.", points.size());
        return nullptr;
    }
    // Either diagonal, in either order, is accepted because the corners are sorted per axis: (5,
    // 1) and (2, 8) become the box from (2, 1) to (5, 8).
    zolt::IntBox box{{std::min(points[0].x, points[1].x), std::min(points[0].y, points[1].y)},
                     {std::max(points[0].x, points[1].x), std::max(points[0].y, points[1].y)}};
    zolt::ErrorHandler error;
    if (!guarded_run([&] { zolt::component_set_bounds(*component, box, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return placement_self(self);
}

// ---- slice profiles and masks

extern const char component_slice_profile_doc[] =
    "slice_profile($self, axis, center, length=None, depth=-1)\n--\n\n"
    "Get the slice profile of all structures in this component.\n\n"
    "Args:\n"
    "    axis (str): One of 'x' or 'y', the axis the slice is perpendicular to.\n"
    "    center (Sequence[float]): Center of the slice.\n"
    "    length (float | None): Length of the slice; unbounded if None.\n"
    "    depth (int): If non-negative, limits the depth of search into references.\n\n"
    "Returns:\n"
    "    list[tuple[float, float, tuple[int, int]]]: Width, offset and layer of each covered interval.";

// Cuts the structures along a line through `center` that is perpendicular to `axis`, and returns
// one tuple per profile in the order the core gives them.
PyObject* component_slice_profile(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"axis", "center", "length", "depth", nullptr};
    const char* axis_text = nullptr;
    PyObject* center_object = nullptr;
    PyObject* length_object = Py_None;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sO|Ol:slice_profile", const_cast<char**>(keywords), &axis_text,
                                     &center_object, &length_object, &depth))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    std::string axis_name(axis_text);
    if (axis_name != "x" && axis_name != "y") {
        PyErr_SetString(PyExc_ValueError, "Argument 'axis' must be one of 'x' or 'y'.");
        return nullptr;
    }
    int axis = axis_name == "x" ? 0 : 1;
    zolt::IntVector center;
    if (!parse_database_point(center_object, "center", true, center)) return nullptr;
    long length = 0;
    if (!length_object || length_object == Py_None) {
        // A slice perpendicular to x runs along y, so the coordinate that matters for its extent
        // is center.y, and the other way round for y. Taking its magnitude from LONG_MAX leaves
        // room to add the length to the center: with center.y at -300 the length is LONG_MAX -
        // 300, and neither center + length nor center - length leaves the range of long.
        long along = axis == 0 ? center.y : center.x;
        length = LONG_MAX - std::labs(along);
    } else {
        double value = PyFloat_AsDouble(length_object);
        // -1.0 is a legal number as well as the failure value of PyFloat_AsDouble, so only a
        // pending Python error tells them apart.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_units(value, length, "length")) return nullptr;
    }
    std::vector<zolt::PathProfile> profiles;
    zolt::ErrorHandler error;
    const bool ran = guarded_run([&] {
        zolt::component_slice_profile(profiles, *component, axis, center, length, static_cast<std::int32_t>(depth),
                                      error);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(profiles.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        PyObject* layer = layer_to_tuple(profiles[i].layer);
        // The `N` code passes the reference to `layer` into the tuple, so it needs no release of
        // its own here. The fields are width, offset and layer, in the order the docstring
        // promises.
        PyObject* item = layer ? Py_BuildValue("(ddN)", from_database_units(profiles[i].width),
                                               from_database_units(profiles[i].offset), layer)
                               : nullptr;
        // Leaving with the list partly filled is allowed: the slots not yet set are null, and the
        // list's deallocation skips them.
        if (!item) return nullptr;
        PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

extern const char component_build_mask_doc[] =
    "build_mask($self, mask_spec, heal=False)\n--\n\n"
    "Compute the component's mask based on a mask specification.\n\n"
    "Args:\n"
    "    mask_spec (MaskSpec | str | tuple[int, int]): Mask expression or layer.\n"
    "    heal (bool | float): If set, heal the result; a number gives the feature size.\n\n"
    "Returns:\n"
    "    list[Polygon]: Polygons of the mask.";

// Accepts a full mask expression or a plain layer and brings both to one MaskSpec, so the core has
// a single case to handle. `heal` is likewise reduced to one length in database units, with 0 when
// healing is off.
PyObject* component_build_mask(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"mask_spec", "heal", nullptr};
    PyObject* mask_object = nullptr;
    PyObject* heal_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:build_mask", const_cast<char**>(keywords), &mask_object,
                                     &heal_object))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;
    zolt::MaskSpec mask;
    if (PyObject_TypeCheck(mask_object, &mask_spec_type)) {
        auto* core = core_of<MaskSpecObject>(mask_object);
        if (!core) return nullptr;
        // Works on a copy, so Python code run by the `heal` conversion below can change or
        // re-initialise the MaskSpec object without affecting this build.
        mask = *core;
    } else {
        zolt::Layer layer;
        // Whatever the layer parser complained about is replaced by a message naming both accepted
        // types, as the user may have meant either.
        if (!parse_layer_arg(mask_object, component->technology.get(), "", true, layer) || PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec or layer.");
            return nullptr;
        }
        mask = zolt::MaskSpec(layer);
    }
    long heal = 0;
    // The comparison is by identity with the True object, and not by truth value. So heal=True
    // uses the configured tolerance, while heal=1 is a number and asks for a feature size of 1 in
    // the user's unit. False and an omitted argument leave 0; None is not a number and raises.
    if (heal_object == Py_True) {
        heal = global_config.tolerance;
    } else if (heal_object && heal_object != Py_False) {
        double value = PyFloat_AsDouble(heal_object);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_units(value, heal, "heal")) return nullptr;
    }
    std::vector<zolt::Polygon> polygons;
    zolt::ErrorHandler error;
    const bool ran = guarded_run([&] {
        // The cache is created inside the guarded call and lives for this one mask, so later edits
        // of the component cannot meet old entries.
        zolt::MaskCache cache;
        zolt::component_build_mask(polygons, *component, mask, heal, cache, error);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return polygons_to_list(polygons);
}

// ---- parametric update and technology replacement

namespace {

// The module attribute as it is now: the package, or a user, may have replaced the dict made
// at start-up. Empty without an error when the attribute is gone; empty with the error when
// the module cannot be reached.
PyRef current_component_registry() {
    PyRef module(PyImport_ImportModule("quarvane.extension"));
    if (!module) return {};
    PyRef registry(PyObject_GetAttrString(module.borrow(), "_component_registry"));
    // The exception type may only be asked for while an error is set, hence the test of `registry`
    // first. Errors other than AttributeError stay pending; `component_update` passes them on and
    // `rerun_parametric_component` clears them.
    if (!registry && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return registry;
}

}  // namespace

// Tells whether the recorded recipe, run again, still yields an equal component. The given
// component serves as the reference and its contents are not replaced. True needs a recipe, a
// registry entry, a Component as result and equality. False does not say which of these failed,
// and a Python error raised by the function or the lookup is still pending then.
bool rerun_parametric_component(const std::shared_ptr<zolt::Component>& component, PyObject* args) {
    if (!component) return false;
    PyParametricData* data = python_recipe(*component);
    if (!data) return false;
    PyRef registry = current_component_registry();
    if (!registry || !PyDict_Check(registry.borrow())) {
        PyErr_Clear();
        return false;
    }
    // The lookup gives a borrowed reference. The PyRef holds one of its own during the call, since
    // the function may change the registry that its entry lives in.
    PyRef function = PyRef::borrowed(PyDict_GetItemWithError(registry.borrow(), data->function));
    if (!function) return false;
    // The recorded dictionary is passed as it is, with no overrides, and is held for the call in
    // case the component's parametric data is replaced meanwhile.
    PyRef kwargs = PyRef::borrowed(data->kwargs);
    PyRef result(PyObject_Call(function.borrow(), args, kwargs.borrow()));
    if (!result || !is_component(result.borrow())) return false;
    auto fresh = component_core_of(result.borrow());
    if (!fresh) return false;
    // Which model is active is a choice made on the component and not a product of the recipe.
    // Copying both names over first keeps a different selection alone from making the comparison
    // fail.
    fresh->active_optical_model_name = component->active_optical_model_name;
    fresh->active_electrical_model_name = component->active_electrical_model_name;
    return *component == *fresh;
}

extern const char component_update_doc[] =
    "update($self, *args, **kwargs)\n--\n\n"
    "Update this component if it was created as a parametric component.\n\n"
    "Args:\n"
    "    *args: Positional arguments for the parametric function.\n"
    "    **kwargs: Keyword arguments replacing those recorded for the parametric function.\n\n"
    "Returns:\n"
    "    Component: This component, rebuilt.";

// Runs the registered function again with the recorded arguments plus the caller's, then swaps the
// new contents into the existing core component. Because the core object stays the same, Python
// wrappers and references that share it see the rebuilt contents. Failures before the swap leave
// the component without the new contents.
PyObject* component_update(PyObject* self, PyObject* args, PyObject* kwds) {
    auto component = component_share(self);
    if (!component) return nullptr;
    PyRef registry = current_component_registry();
    // `current_component_registry` can come back empty with or without an error. A pending one,
    // such as a failed import, is passed on unchanged; an attribute that is gone sets none and
    // gets the message below.
    if (PyErr_Occurred()) return nullptr;
    if (!registry || !PyDict_Check(registry.borrow())) {
        PyErr_SetString(PyExc_RuntimeError, "Component registry is invalid.");
        return nullptr;
    }
    PyParametricData* data = python_recipe(*component);
    if (!data) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in component.");
        return nullptr;
    }
    // Holds the name itself, because the function may replace the parametric data that `data`
    // points to. From the call on `data` is no longer read, while the name is still needed for the
    // message about a wrong result.
    PyRef name = PyRef::borrowed(data->function);
    PyRef function = PyRef::borrowed(PyDict_GetItemWithError(registry.borrow(), name.borrow()));
    if (!function) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "Parametric component function not found in component registry.");
        return nullptr;
    }
    // Overrides go into a copy, so the recorded arguments stay as they were if the call fails.
    // With {"width": 1, "gap": 2} recorded, update(width=3) calls the function with width 3 and
    // gap 2.
    PyRef kwargs(PyDict_Copy(data->kwargs));
    bool ok = bool(kwargs);
    if (ok && kwds && PyDict_Size(kwds) > 0) ok = PyDict_Update(kwargs.borrow(), kwds) == 0;
    // Set after the caller's keywords so that it wins over a value given there. With the cache
    // allowed, the function could hand back an earlier result instead of building a new one.
    if (ok) ok = PyDict_SetItemString(kwargs.borrow(), "use_parametric_cache", Py_False) == 0;
    PyRef empty;
    // PyObject_Call requires a tuple even when there are no positional arguments, so a null `args`
    // is replaced by an empty one.
    if (ok && !args) {
        empty.reset(PyTuple_New(0));
        ok = bool(empty);
    }
    PyRef result(ok ? PyObject_Call(function.borrow(), args ? args : empty.borrow(), kwargs.borrow()) : nullptr);
    empty.reset();
    kwargs.reset();
    function.reset();
    if (!result) return nullptr;
    // A result of another type and a Component object without a core both give an empty `fresh`,
    // and both end in the TypeError below.
    std::shared_ptr<zolt::Component> fresh = is_component(result.borrow()) ? component_core_of(result.borrow()) : nullptr;
    if (!fresh) {
        PyRef text(PyObject_Str(name.borrow()));
        const char* function_name = text ? PyUnicode_AsUTF8(text.borrow()) : nullptr;
        // When the name cannot be turned into text, that conversion has already set an error,
        // which is left to stand in place of this one.
        if (function_name)
            PyErr_Format(PyExc_TypeError,
                         "Updated object returned by parametric function '%s' is not a 'Component' instance.",
                         function_name);
        return nullptr;
    }
    name.reset();
    // The function handed back the component itself: it is already what was asked.
    if (fresh == component) return placement_self(self);
    // Copied before the swap, since the names held by the component may come from the rebuilt one
    // afterwards.
    std::string optical = component->active_optical_model_name;
    std::string electrical = component->active_electrical_model_name;
    zolt::swap_component_contents(*component, *fresh);
    result.reset();
    // The earlier selection is restored only if the rebuilt component still has a model of that
    // name. Otherwise the selection that came with the new contents stands, so the active name is
    // not pointed at a model that is gone.
    if (component->models.count(optical)) component->active_optical_model_name = optical;
    if (component->models.count(electrical)) component->active_electrical_model_name = electrical;
    return placement_self(self);
}

extern const char component_replace_technology_doc[] =
    "replace_technology($self, new_technology, old_technology=None)\n--\n\n"
    "Replace technology for the component and its dependencies.\n\n"
    "Args:\n"
    "    new_technology (Technology): Technology to set.\n"
    "    old_technology (Technology | None): If set, only components using this very technology object are\n"
    "      changed.\n\n"
    "Returns:\n"
    "    Component: This component.";

// Both type checks come before the casts below, which reinterpret the Python objects and would
// read foreign memory for any other type.
PyObject* component_replace_technology(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"new_technology", "old_technology", nullptr};
    PyObject* new_object = nullptr;
    PyObject* old_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:replace_technology", const_cast<char**>(keywords), &new_object,
                                     &old_object))
        return nullptr;
    if (!PyObject_TypeCheck(new_object, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'new_technology' must be a Technology.");
        return nullptr;
    }
    if (old_object != Py_None && !PyObject_TypeCheck(old_object, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'old_technology' must be a Technology or None.");
        return nullptr;
    }
    auto component = component_share(self);
    if (!component) return nullptr;
    // Takes a share of the technology, so it stays alive during the replacement whatever happens
    // to the Python object.
    auto new_technology = reinterpret_cast<TechnologyObject*>(new_object)->core;
    // `core_of` is called here just for the error it sets for an object that is not initialised;
    // its result is discarded and null is returned.
    if (!new_technology) return core_of<TechnologyObject>(new_object), nullptr;
    std::shared_ptr<zolt::Technology> old_technology;
    // With None the pointer stays empty, which stands for no restriction on the technology being
    // replaced. Otherwise the same object has to be in use, and an equal copy does not match.
    if (old_object != Py_None) old_technology = reinterpret_cast<TechnologyObject*>(old_object)->core;
    zolt::component_replace_technology(*component, new_technology, old_technology);
    return placement_self(self);
}

// ---- tree view

extern const char component_tree_view_doc[] =
    "tree_view($self, by_reference=False, interactive=False)\n--\n\n"
    "Create a tree view of this component and its dependencies.\n\n"
    "Args:\n"
    "    by_reference (bool): If set, show every reference with its index instead of only unique\n"
    "      dependencies.\n"
    "    interactive (bool): If set, use interactive folds with SVG previews in notebooks.\n\n"
    "Returns:\n"
    "    Tree view object.";

// The view is made by a Python helper, so this is a forwarding call with `self` put in front:
// component.tree_view(True) becomes tree(component, True). Keywords are passed on unread, which
// leaves checking of the arguments to the helper. The import has to come first because it provides
// `package_helpers.tree`.
PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!import_package_helpers()) return nullptr;
    Py_ssize_t count = args ? PyTuple_GET_SIZE(args) : 0;
    PyRef call_args(PyTuple_New(count + 1));
    if (!call_args) return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given, while `self` and the items of `args`
    // are borrowed, so each is given a new one.
    PyTuple_SET_ITEM(call_args.borrow(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(call_args.borrow(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return PyObject_Call(package_helpers.tree, call_args.borrow(), kwds);
}

}  // namespace quarvane

// ---- port detection

namespace quarvane {

extern const char component_detect_ports_doc[] =
    "detect_ports($self, specs=None, bounds=None, skip_internal_connections=True, on_boundary=None, "
    "boundary_margin=0, minimal_turn_angle=10)\n--\n\n"
    "Try to detect ports in this components base on its structures.\n\n"
    "Args:\n"
    "    specs (Sequence[PortSpec | str] | None): Port specifications to look for; all of the technology's\n"
    "      when None.\n"
    "    bounds (Sequence[Sequence[float]] | None): Two corners of the region searched.\n"
    "    skip_internal_connections (bool): If set, ports facing each other are left out.\n"
    "    on_boundary (str | None): Search only the strips along the component bounds: 'xy', 'x', '+x',\n"
    "      '-x', 'y', '-y' or '+y'.\n"
    "    boundary_margin (float): Width of those strips.\n"
    "    minimal_turn_angle (float): Smallest turn, in degrees, that ends an edge.\n\n"
    "Returns:\n"
    "    list[Port]: Detected ports.\n\n"
    "Note:\n"
    "    The detected ports are not added to the component.";

// Runs in three steps: collect the port specifications, work out the boxes to search, then run the
// detection once per box. The ports found go into one list and are returned as copies; the
// component itself is not given any of them.
PyObject* component_detect_ports(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"specs",       "bounds",          "skip_internal_connections",
                                     "on_boundary", "boundary_margin", "minimal_turn_angle", nullptr};
    PyObject* specs_object = nullptr;
    PyObject* bounds_object = nullptr;
    int skip_internal = 1;
    const char* on_boundary = nullptr;
    double margin = 0.0;
    double turn = 10.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOpzdd:detect_ports", const_cast<char**>(keywords), &specs_object,
                                     &bounds_object, &skip_internal, &on_boundary, &margin, &turn))
        return nullptr;
    auto component = component_share(self);
    if (!component) return nullptr;

    // Without `bounds` the region spans the whole range of long, so the clipping of the boundary
    // strips further down has no effect.
    zolt::IntBox region{{LONG_MIN, LONG_MIN}, {LONG_MAX, LONG_MAX}};
    if (bounds_object && bounds_object != Py_None) {
        std::vector<zolt::IntVector> points;
        if (!parse_database_points(bounds_object, "bounds", false, points)) return nullptr;
        if (points.size() != 2) {
            PyErr_Format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.",
                         points.size());
            return nullptr;
        }
        region = {{std::min(points[0].x, points[1].x), std::min(points[0].y, points[1].y)},
                  {std::max(points[0].x, points[1].x), std::max(points[0].y, points[1].y)}};
    }

    std::vector<std::shared_ptr<zolt::PortSpec>> specs;
    if (specs_object && specs_object != Py_None) {
        PyRef iterator(PyObject_GetIter(specs_object));
        if (!iterator) {
            PyErr_SetString(PyExc_TypeError, "'specs' must be an iterable of 'PortSpec' instances.");
            return nullptr;
        }
        bool ok = true;
        // The loop ends when the iterator is exhausted, when it raises, or when an item is
        // refused; the test after it sorts these out.
        while (ok) {
            PyRef owned(PyIter_Next(iterator.borrow()));
            if (!owned) break;
            PyObject* item = owned.borrow();
            if (auto spec = port_spec_core_of(item)) {
                specs.push_back(std::move(spec));
            } else if (PyUnicode_Check(item)) {
                // The text belongs to the str object, which `owned` keeps alive for this pass, so
                // it can be used for the lookup and in the error message without a copy.
                const char* name = PyUnicode_AsUTF8(item);
                if (!name) {
                    ok = false;
                } else {
                    std::shared_ptr<zolt::PortSpec> found;
                    // A component without a technology has nowhere to look names up, so any name
                    // given then ends in the error for an unknown specification. PortSpec
                    // instances do not need a technology.
                    if (component->technology) {
                        auto entry = component->technology->ports.find(name);
                        if (entry != component->technology->ports.end()) found = entry->second;
                    }
                    if (found) {
                        specs.push_back(std::move(found));
                    } else {
                        PyErr_Format(PyExc_RuntimeError, "Port specification '%s' not found in component's technology.",
                                     name);
                        ok = false;
                    }
                }
            } else {
                PyErr_SetString(PyExc_TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'.");
                ok = false;
            }
        }
        if (!ok || PyErr_Occurred()) return nullptr;
    } else if (component->technology) {
        // The default applies to None and to an omitted argument. An explicit empty sequence takes
        // the branch above and leaves `specs` empty.
        for (const auto& entry : component->technology->ports) specs.push_back(entry.second);
    }

    std::vector<zolt::IntBox> regions;
    zolt::ErrorHandler error;
    if (!on_boundary) {
        regions.push_back(region);
    } else {
        std::string side(on_boundary);
        static const char* const accepted[] = {"xy", "x", "+x", "-x", "y", "-y", "+y"};
        bool known = false;
        for (const char* a : accepted) known = known || side == a;
        if (!known) {
            PyErr_SetString(PyExc_ValueError,
                            "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'.");
            return nullptr;
        }
        // Ports count toward the bounds whose edges are searched, but labels do not, so text
        // placed outside the structures does not push the strips away from them.
        zolt::IntBox b = zolt::component_bounds(*component, true, false, error);
        if (error.failed()) return raise_error_handler(error), nullptr;
        // The sign of the margin is ignored. Adding one half before the cast, which cuts off the
        // fraction, rounds to the nearest database unit: 12.4 becomes 12.9 and then 12, while 12.5
        // becomes 13.
        double scaled = in_database_units(std::fabs(margin)) + 0.5;
        // Written as a negated less-than so that NaN, which compares false with everything, is
        // refused along with infinity and values that are too large. This has to come before the
        // cast, because converting a double outside the range of long is undefined.
        if (!(scaled < static_cast<double>(zolt::max_database_coordinate))) return refuse_length("boundary_margin"), nullptr;
        long m = static_cast<long>(scaled);
        const zolt::IntBox& u = region;
        long y0 = std::max(b.min.y, u.min.y), y1 = std::min(u.max.y, b.max.y);
        long x0 = std::max(b.min.x, u.min.x), x1 = std::min(u.max.x, b.max.x);
        // Each strip lies inside the bounds along one edge and is clipped to the region. With
        // bounds from (0, 0) to (100, 50), a margin of 10 and no region, the strips span x 0 to
        // 10, x 90 to 100, y 0 to 10 and y 40 to 50. A margin of 0 reduces them to the edges
        // themselves.
        zolt::IntBox minus_x{{x0, y0}, {std::min(u.max.x, b.min.x + m), y1}};
        zolt::IntBox plus_x{{std::max(b.max.x - m, u.min.x), y0}, {x1, y1}};
        zolt::IntBox minus_y{{x0, y0}, {x1, std::min(u.max.y, b.min.y + m)}};
        zolt::IntBox plus_y{{x0, std::max(b.max.y - m, u.min.y)}, {x1, y1}};
        // 'x' and 'y' select both edges of their axis, a signed name selects one, and 'xy' selects
        // all four.
        if (side == "xy" || side == "x" || side == "-x") regions.push_back(minus_x);
        if (side == "xy" || side == "x" || side == "+x") regions.push_back(plus_x);
        if (side == "xy" || side == "y" || side == "-y") regions.push_back(minus_y);
        if (side == "xy" || side == "y" || side == "+y") regions.push_back(plus_y);
    }

    std::vector<std::shared_ptr<zolt::Port>> found;
    // `found` is handed to every pass, so the results of several strips end up in one vector in
    // the order the strips were added.
    const bool ran = guarded_run([&] {
        for (const auto& r : regions)
            zolt::detect_ports(*component, specs, r, skip_internal != 0, found, error, turn);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The Python object gets a Port of its own, copied from the detected one. An empty entry
        // is not wrapped and gets its own error on the next line, since no call has set one for
        // it.
        PyObject* item = found[i] ? wrap_port(std::make_shared<zolt::Port>(*found[i])) : nullptr;
        if (!item) return found[i] ? nullptr : (PyErr_SetString(PyExc_RuntimeError, "Invalid port."), nullptr);
        PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace quarvane
