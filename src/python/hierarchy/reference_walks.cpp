// Reference bindings over what a reference places: measurements, placed content views,
// indexing by port or terminal name, the component of one copy, and per-reference updates.
#include <unordered_set>

#include "core/hierarchy/model.h"
#include "core/hierarchy/content_views.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/technology.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_object.h"
#include "python/hierarchy/component_walks.h"
#include "python/base/converters.h"
#include "python/ports/gaussian_port_object.h"
#include "python/hierarchy/label_object.h"
#include "python/ports/port_object.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/hierarchy/reference_methods.h"
#include "python/hierarchy/reference_object.h"
#include "python/technology/technology_object.h"
#include "python/ports/terminal_object.h"

namespace quarvane {

namespace {

// Returns an owning copy, so the core reference outlives Python code that runs during the call.
// With an empty core, core_of is called for its side effect alone, as its result is dropped;
// callers see the empty pointer and return nullptr.
std::shared_ptr<zolt::Reference> share(PyObject* self) {
    auto reference = reinterpret_cast<ReferenceObject*>(self)->core;
    if (!reference) core_of<ReferenceObject>(self);
    return reference;
}

// The one optional argument of the four measuring methods. The default is set before parsing
// because PyArg_ParseTupleAndKeywords leaves the variable untouched when the argument is omitted.
// The format must hold a single "p", which writes an int, not a bool.
bool parse_include_labels(PyObject* args, PyObject* kwds, const char* format, int& include_labels) {
    static const char* keywords[] = {"include_labels", nullptr};
    include_labels = 1;
    return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &include_labels) != 0;
}

// Common path of bounds, center and size: parse, take the core, compute the box, report errors,
// convert. The three differ just in the format, whose text after the colon names the method in
// argument errors, and in the converter, which runs only when no error was raised.
template <class Convert>
PyObject* measured(PyObject* self, PyObject* args, PyObject* kwds, const char* format, Convert convert) {
    int include_labels = 1;
    if (!parse_include_labels(args, kwds, format, include_labels)) return nullptr;
    auto reference = share(self);
    if (!reference) return nullptr;
    zolt::ErrorHandler error;
    zolt::IntBox box = zolt::reference_bounds(*reference, include_labels != 0, error);
    if (raise_error_handler(error)) return nullptr;
    return convert(box);
}

// Gives nullptr when the reference stores no updates or stores them in another kind of holder. The
// pointer is not owning: it is good for as long as something keeps update_kwargs alive.
PyUpdateKwargs* stored_updates(const zolt::Reference& reference) {
    return dynamic_cast<PyUpdateKwargs*>(reference.update_kwargs.get());
}

// Null, an object that is not a dict and an empty dict all count as "no updates", so omitted
// arguments and absent stored dictionaries can be passed in directly.
bool non_empty(PyObject* dict) { return dict && PyDict_Check(dict) && PyDict_Size(dict) > 0; }

// Copies the entries of `source` whose keys `target` lacks.
bool merge_missing(PyObject* target, PyObject* source) {
    // A null source is an empty one. As present keys are kept, the order of calls sets the
    // priority: merging {"a": 1} and then {"a": 2, "b": 3} into an empty target gives {"a": 1,
    // "b": 3}.
    if (!source) return true;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(source, &position, &key, &value)) {
        // PyDict_Contains has three answers: 1, 0, or -1 with an exception set when hashing or
        // comparing the key fails. The key and value from PyDict_Next are borrowed, and
        // PyDict_SetItem takes its own references to them.
        int present = PyDict_Contains(target, key);
        if (present < 0) return false;
        if (!present && PyDict_SetItem(target, key, value) < 0) return false;
    }
    return true;
}

// Per-model updates: every key a str and every value a dict.
bool per_model(PyObject* dict) {
    // A single entry that breaks the pattern makes the whole dictionary a flat set of keyword
    // arguments. An empty dictionary passes, which is harmless to the caller because it has no
    // entry to look up.
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_Check(key) || !PyDict_Check(value)) return false;
    return true;
}

// Accepts two shapes. For the model name "M", {"M": {"x": 1}, "N": {"x": 2}} adds x = 1 and
// ignores the entry of "N", while the flat {"x": 1} is merged as it stands. Per-model updates
// without an entry for this name add nothing and still succeed.
bool merge_model_updates(PyObject* target, PyObject* updates, const std::string& model_name) {
    if (!updates) return true;
    if (per_model(updates)) {
        PyObject* entry = PyDict_GetItemString(updates, model_name.c_str());
        return entry ? merge_missing(target, entry) : true;
    }
    return merge_missing(target, updates);
}

// The keyword arguments of a Python-held recipe (new reference), or a new empty dict.
PyObject* previous_arguments(const std::shared_ptr<zolt::ParametricData>& data) {
    // The cast gives nullptr for missing data as well as for a recipe not held by Python, so both
    // end in the empty dict. The recipe's own dictionary is returned with an added reference, not
    // a copy.
    auto* recipe = dynamic_cast<PyParametricData*>(data.get());
    if (recipe && recipe->kwargs) return PyRef::borrowed(recipe->kwargs).release();
    return PyDict_New();
}

// Appends (object, previous) to the list, taking both references.
bool append_pair(PyObject* list, PyObject* new_object, PyObject* new_previous) {
    // Both arguments get an owner before either is tested, so if one is null the other is still
    // released. This lets callers pass the results of wrapping calls straight in, without checking
    // them first. The tuple and the list then take references of their own.
    PyRef object(new_object), previous(new_previous);
    if (!object || !previous) return false;
    PyRef pair(PyTuple_Pack(2, object.borrow(), previous.borrow()));
    return pair && PyList_Append(list, pair.borrow()) == 0;
}

// Goes straight to the C++ binding instead of looking up "update" on the object. A null kwargs
// means no new arguments. The returned object is released at once; only whether there was one
// matters.
bool call_update(PyObject* component_object, PyObject* kwargs) {
    PyRef empty(PyTuple_New(0));
    if (!empty) return false;
    return bool(PyRef(component_update(component_object, empty.borrow(), kwargs)));
}

// Calls `object.update(**kwargs)`, dropping the result.
bool call_update_method(PyObject* object, PyObject* kwargs) {
    // Each step runs only if the one before gave an object, so a null object or a failed lookup
    // falls through to false with the exception of the failing step still pending.
    PyRef method(object ? PyObject_GetAttrString(object, "update") : nullptr);
    PyRef empty(method ? PyTuple_New(0) : nullptr);
    return empty && PyRef(PyObject_Call(method.borrow(), empty.borrow(), kwargs));
}

// Whether the component's recipe, run again now, gives the component as it is.
bool rerun_gives_same(const std::shared_ptr<zolt::Component>& component) {
    // False has two meanings: the component differs from what its recipe gives, or the rerun
    // raised. Callers have to look at PyErr_Occurred before they take false as "modified".
    PyRef empty(PyTuple_New(0));
    return empty && rerun_parametric_component(component, empty.borrow());
}

// The warning call returns -1 when the warning filters turn warnings into exceptions. The result
// is then false with that exception pending, and the update stops; otherwise it carries on without
// this component.
bool warn_modified(const zolt::Component& component) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "Component '%s' will not be updated because it has been modified after creation.",
                            component.name.c_str()) == 0;
}

// Tells whether the component can be run again: its parametric data must be the Python-held kind
// and have its function set. Missing data gives false.
bool has_recipe_name(const zolt::Component& component) {
    auto* data = dynamic_cast<PyParametricData*>(component.parametric_data.get());
    return data && data->function;
}

// Deepest first; a component placed along several paths is walked and updated once.
bool chain_technology_update(const zolt::Component& component, const std::shared_ptr<zolt::Technology>& technology,
                             std::unordered_set<const zolt::Component*>& visited,
                             std::unordered_set<const zolt::Component*>& walked, PyObject* list) {
    // A snapshot: the updates below may rebuild the components this list places.
    std::vector<std::shared_ptr<zolt::Reference>> references = component.references;
    // The component passed in is walked but not updated itself; only what lies below it is. If A
    // places B and C, and both place D, a call on A handles D, then B, then C, so a recipe is
    // rerun after the components it builds on.
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        // An owning copy: rebuilding may make the reference point elsewhere, and the child is
        // still needed after the recursion.
        std::shared_ptr<zolt::Component> child = reference->component;
        PyRef child_object(wrap_component(child));
        if (!child_object) return false;
        // The child is marked before the descent, so a second path to it skips the recursion and
        // counts as success. Marking it afterwards would repeat shared subtrees.
        bool ok = !walked.insert(child.get()).second || chain_technology_update(*child, technology, visited, walked, list);
        // Technologies are compared by identity, so a child with an equal but separate technology
        // object is left alone. Insertion into visited comes last in the chain: it marks just the
        // components that pass the other tests, and it does so before the rerun, so a modified
        // component is warned about once, not once per path.
        if (ok && has_recipe_name(*child) && child->technology == technology && visited.insert(child.get()).second) {
            bool same = rerun_gives_same(child);
            // Tested ahead of the answer, since a failed rerun also answers false and would
            // otherwise be reported as a modified component.
            if (PyErr_Occurred()) {
                ok = false;
            } else if (same) {
                // The pair goes into the list before the update runs. The null kwargs rerun the
                // recipe without new arguments, so that it picks up the changed technology.
                ok = append_pair(list, child_object.new_reference(), PyDict_New()) &&
                     call_update(child_object.borrow(), nullptr);
            } else {
                // A component changed by hand is kept as it is, since a rerun would discard those
                // changes. The walk goes on unless the warning itself raises.
                ok = warn_modified(*child);
            }
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Variant for C++ callers, with labels included. The box is assigned even when the call fails, so
// it may be used only after a true result.
bool reference_bounds_box(PyObject*, zolt::Reference& reference, zolt::IntBox& out) {
    zolt::ErrorHandler error;
    out = zolt::reference_bounds(reference, true, error);
    return !raise_error_handler(error);
}

// A const at namespace scope has internal linkage by default; extern makes the doc strings visible
// to other translation units, such as one holding a method table.
extern const char reference_bounds_doc[] =
    "bounds($self, include_labels=True)\n--\n\n"
    "Calculate the reference bounds.\n\n"
    "Args:\n"
    "    include_labels (bool): If set, include labels.\n\n"
    "Returns:\n"
    "    tuple[ndarray, ndarray]: The lower-left and upper-right corners.";
extern const char reference_center_doc[] =
    "center($self, include_labels=True)\n--\n\n"
    "Calculate the reference center.\n\n"
    "Args:\n"
    "    include_labels (bool): If set, include labels.\n\n"
    "Returns:\n"
    "    ndarray: The center of the bounds.";
extern const char reference_size_doc[] =
    "size($self, include_labels=True)\n--\n\n"
    "Calculate the reference size.\n\n"
    "Args:\n"
    "    include_labels (bool): If set, include labels.\n\n"
    "Returns:\n"
    "    ndarray: Width and height.";
extern const char reference_convex_hull_doc[] =
    "convex_hull($self, include_labels=True)\n--\n\n"
    "Calculate the convex hull of this reference.\n\n"
    "Args:\n"
    "    include_labels (bool): If set, include labels.\n\n"
    "Returns:\n"
    "    ndarray: Hull vertices, shape (N, 2).";

PyObject* reference_bounds(PyObject* self, PyObject* args, PyObject* kwds) {
    return measured(self, args, kwds, "|p:bounds", box_to_arrays);
}
PyObject* reference_center(PyObject* self, PyObject* args, PyObject* kwds) {
    return measured(self, args, kwds, "|p:center", box_center_array);
}
PyObject* reference_size(PyObject* self, PyObject* args, PyObject* kwds) {
    return measured(self, args, kwds, "|p:size", box_size_array);
}

// Follows the same steps as measured, written out because the result is a list of points and not a
// box.
PyObject* reference_convex_hull(PyObject* self, PyObject* args, PyObject* kwds) {
    int include_labels = 1;
    if (!parse_include_labels(args, kwds, "|p:convex_hull", include_labels)) return nullptr;
    auto reference = share(self);
    if (!reference) return nullptr;
    zolt::ErrorHandler error;
    // The cache is local, so it serves the lookups within this one call and nothing is carried
    // over to the next, when the geometry may have changed.
    zolt::HullCache hull_cache;
    auto hull = zolt::reference_convex_hull(*reference, include_labels != 0, nullptr, -1, hull_cache, error);
    if (raise_error_handler(error)) return nullptr;
    return points_to_array(hull, unit_per_database_unit);
}

extern const char reference_get_structures_doc[] =
    "get_structures($self, layer=None, depth=-1)\n--\n\n"
    "Get all structures in the sub-component and its references.\n\n"
    "Args:\n"
    "    layer (str | tuple[int, int] | None): If set, only structures in this layer are returned.\n"
    "    depth (int): If non-negative, limits the depth of search into references.\n\n"
    "Returns:\n"
    "    list | dict: Structures in the layer, or a dictionary of structure lists indexed by layer.";
extern const char reference_get_labels_doc[] =
    "get_labels($self, layer=None, depth=-1)\n--\n\n"
    "Get all labels in the sub-component and its references.\n\n"
    "Args:\n"
    "    layer (str | tuple[int, int] | None): If set, only labels in this layer are returned.\n"
    "    depth (int): If non-negative, limits the depth of search into references.\n\n"
    "Returns:\n"
    "    list | dict: Labels in the layer, or a dictionary of label lists indexed by layer.";

namespace {

// With a layer on a reference without component there is no technology to read it with:
// a layer name is then refused like any unknown name and a pair gives an empty list.
template <class Gather>
PyObject* views_binding(PyObject* self, PyObject* args, PyObject* kwds, const char* format, Gather gather) {
    // Shared by get_structures and get_labels: reads the layer and depth, then hands the core
    // reference to the gatherer, which fills and converts the containers.
    static const char* keywords[] = {"layer", "depth", nullptr};
    PyObject* layer_object = nullptr;
    long long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &layer_object, &depth))
        return nullptr;
    auto reference = share(self);
    if (!reference) return nullptr;
    // None and an omitted layer mean the same. The zolt::Layer below is filled only when this is
    // true, so gatherers must test the flag before they read the layer.
    bool has_layer = layer_object && layer_object != Py_None;
    zolt::Layer layer;
    // A plain pointer is enough here: the component owns the technology, and the local reference
    // keeps the component.
    const zolt::Technology* technology = reference->component ? reference->component->technology.get() : nullptr;
    if (has_layer && !parse_layer_arg(layer_object, technology, "layer", true, layer)) return nullptr;
    // Gatherers grow C++ containers, which can throw, and an exception must not travel through the
    // interpreter's C frames. They are therefore run inside guarded.
    return guarded(nullptr, [&] { return gather(*reference, has_layer, layer, static_cast<std::int32_t>(depth)); });
}

}  // namespace

// With a layer the result is a flat list, without one a dict of lists by layer. Both branches stop
// on a failed handler before any conversion to Python objects begins.
PyObject* reference_get_structures(PyObject* self, PyObject* args, PyObject* kwds) {
    return views_binding(self, args, kwds, "|OL:get_structures",
                         [](const zolt::Reference& reference, bool has_layer, const zolt::Layer& layer,
                            std::int32_t depth) -> PyObject* {
                             zolt::ErrorHandler error;
                             zolt::SkipNames none;
                             PyObject* result = nullptr;
                             if (has_layer) {
                                 std::vector<std::shared_ptr<zolt::Structure>> list;
                                 zolt::reference_collect_structures(reference, list, layer, depth, none, error);
                                 // The comma expression raises the Python exception first and then
                                 // yields nullptr, the value the lambda returns.
                                 if (error.failed()) return raise_error_handler(error), nullptr;
                                 result = structures_to_list(list);
                             } else {
                                 zolt::LayerMap<zolt::Structure> map;
                                 zolt::reference_get_structures(reference, map, depth, none, error);
                                 if (error.failed()) return raise_error_handler(error), nullptr;
                                 result = structures_by_layer_dict(map);
                             }
                             PyRef owned(result);
                             // Reports what the handler holds short of a failure. It is skipped
                             // when the conversion gave null, as that exception is already
                             // pending. If reporting raises, owned releases the finished result.
                             if (owned && raise_error_handler(error)) return nullptr;
                             return owned.release();
                         });
}

// Same two result shapes as get_structures, but the handler is turned into an exception once,
// ahead of the conversion, so no result has to be discarded afterwards.
PyObject* reference_get_labels(PyObject* self, PyObject* args, PyObject* kwds) {
    return views_binding(self, args, kwds, "|OL:get_labels",
                         [](const zolt::Reference& reference, bool has_layer, const zolt::Layer& layer,
                            std::int32_t depth) -> PyObject* {
                             zolt::SkipNames none;
                             // Label copies report nothing but a refused view, which raises.
                             zolt::ErrorHandler error;
                             if (has_layer) {
                                 std::vector<std::shared_ptr<zolt::Label>> list;
                                 zolt::reference_collect_labels(reference, list, layer, depth, none, error);
                                 if (raise_error_handler(error)) return nullptr;
                                 return labels_to_list(list);
                             }
                             zolt::LayerMap<zolt::Label> map;
                             zolt::reference_get_labels(reference, map, depth, none, error);
                             if (raise_error_handler(error)) return nullptr;
                             return labels_by_layer_dict(map);
                         });
}

extern const char reference_transformed_component_doc[] =
    "transformed_component($self, name, repetition_index=0)\n--\n\n"
    "Create a new component by applying this reference's transformation.\n\n"
    "Args:\n"
    "    name (str): Name of the new component.\n"
    "    repetition_index (int): Element of a reference array to use.\n\n"
    "Returns:\n"
    "    Component: New component.";

PyObject* reference_transformed_component(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"name", "repetition_index", nullptr};
    const char* name = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|L:transformed_component", const_cast<char**>(keywords), &name,
                                     &index))
        return nullptr;
    // The sign has to be checked before the cast to an unsigned type below, where -1 would turn
    // into 18446744073709551615.
    if (index < 0) {
        PyErr_SetString(PyExc_ValueError, "'repetition_index' cannot be negative.");
        return nullptr;
    }
    auto reference = share(self);
    if (!reference) return nullptr;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::Component> component;
    // The component is declared outside the lambda so that it outlives it. A thrown C++ exception
    // shows as ran being false, while an error reported by the core call leaves ran true and is
    // found in the handler; both are checked before the result is wrapped.
    const bool ran = guarded_run([&] {
        component = zolt::reference_transformed_component(*reference, name, static_cast<std::uint64_t>(index), error);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return wrap_component(component);
}

// Backs reference["name"]. The name is looked up among ports, 3D ports and terminals alike. A
// single match is returned as the object itself; any other number gives a list, so an unknown name
// yields an empty list rather than a KeyError.
PyObject* reference_subscript(PyObject* self, PyObject* key) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Indexing key must be a port or terminal name string.");
        return nullptr;
    }
    auto reference = share(self);
    if (!reference) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return nullptr;
    // The text belongs to the key object and is copied with its explicit length, so a name with an
    // embedded null character is not cut short.
    std::string name(text, static_cast<std::size_t>(size));
    zolt::ErrorHandler error;
    auto ports = reference->get_port(name);
    auto ports3d = reference->get_port3d(name);
    auto terminals = zolt::reference_terminal(*reference, name, error);
    if (raise_error_handler(error)) return nullptr;
    // Counted over the three kinds together: one port and one terminal of the same name make 2,
    // and the caller gets the list [port, terminal].
    std::size_t total = ports.size() + ports3d.size() + terminals.size();
    if (total == 1) {
        // With a total of 1, exactly one of the vectors has an element, so the first one that is
        // not empty holds the match.
        if (!ports.empty()) return wrap_port(ports[0]);
        if (!ports3d.empty()) return wrap_port3d(ports3d[0]);
        return wrap_terminal(terminals[0]);
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // Takes over the new reference. A failed wrap arrives as null and gives false with its
    // exception pending; on success the list has its own reference and this one is released.
    auto append = [&](PyObject* new_item) {
        PyRef item(new_item);
        return item && PyList_Append(list.borrow(), item.borrow()) == 0;
    };
    for (const auto& port : ports)
        if (!append(wrap_port(port))) return nullptr;
    for (const auto& port : ports3d)
        if (!append(wrap_port3d(port))) return nullptr;
    for (const auto& terminal : terminals)
        if (!append(wrap_terminal(terminal))) return nullptr;
    return list.release();
}

extern const char reference_update_doc[] =
    "update($self, technology_updates={}, component_updates={}, model_updates={}, chain_technology_updates=True, "
    "classification=\"optical\")\n--\n\n"
    "Apply updates to this reference's technology, component and model.\n\n"
    "Args:\n"
    "    technology_updates (dict): Keyword arguments for the technology update, merged with the stored ones.\n"
    "    component_updates (dict): Keyword arguments for the component update, merged with the stored ones.\n"
    "    model_updates (dict): Keyword arguments for the active model update, merged with the stored ones.\n"
    "    chain_technology_updates (bool): If set, components below using the updated technology are\n"
    "      rebuilt too.\n"
    "    classification (str): Which active model to update: 'optical' or 'electrical'.\n\n"
    "Returns:\n"
    "    list[tuple]: Each updated object with its keyword arguments before the update.";

// Updates in a fixed order: the technology, the components below that use it, the placed
// component, then its active model. Later steps see the results of earlier ones. Each object is
// listed before it is updated, so the recorded arguments are the earlier ones. A failure returns
// nullptr, and updates already made stay in place.
PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"technology_updates", "component_updates", "model_updates",
                                     "chain_technology_updates", "classification", nullptr};
    PyObject* t = nullptr;
    PyObject* c = nullptr;
    PyObject* m = nullptr;
    int chain = 1;
    const char* classification = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOps:update", const_cast<char**>(keywords), &t, &c, &m, &chain,
                                     &classification))
        return nullptr;
    // An omitted argument stays null and passes this test. None is refused like any other object
    // that is not a dict.
    if (t && !PyDict_Check(t)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology_updates' must be a dictionary.");
        return nullptr;
    }
    if (c && !PyDict_Check(c)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_updates' must be a dictionary.");
        return nullptr;
    }
    if (m && !PyDict_Check(m)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model_updates' must be a dictionary.");
        return nullptr;
    }
    std::string kind(classification);
    if (kind != "electrical" && kind != "optical") {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    auto reference = share(self);
    if (!reference) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // Owning copy: the Python code run by the updates may give the reference another component,
    // and the steps below must keep working on this one.
    std::shared_ptr<zolt::Component> placed = reference->component;
    if (!placed) return list.release();
    // Holds the stored dictionaries for the whole call: an update may replace the holder.
    std::shared_ptr<zolt::UpdateKwargs> holder = reference->update_kwargs;
    PyUpdateKwargs* stored = stored_updates(*reference);
    // The stored dictionaries are indexed 0 for technology, 1 for component and 2 for model.
    // Without a stored holder all three are null, which the helpers read as empty.
    PyObject* stored_t = stored ? stored->dictionaries[0] : nullptr;
    PyObject* stored_c = stored ? stored->dictionaries[1] : nullptr;
    PyObject* stored_m = stored ? stored->dictionaries[2] : nullptr;

    std::shared_ptr<zolt::Technology> technology = placed->technology;
    // Stored updates alone are enough to trigger this step. A component without a technology skips
    // it, along with the chained updates.
    if ((non_empty(t) || non_empty(stored_t)) && technology) {
        if (!append_pair(list.borrow(), wrap_technology(technology), previous_arguments(technology->parametric_data)))
            return nullptr;
        PyRef kw(PyDict_New());
        // The caller's values go in first and so win over the stored ones: {"h": 2} over a stored
        // {"h": 1, "w": 3} gives {"h": 2, "w": 3}.
        if (!kw || !merge_missing(kw.borrow(), t) || !merge_missing(kw.borrow(), stored_t)) return nullptr;
        // The temporary wrapper lives until the end of the full expression, so the borrowed
        // pointer stays valid throughout the update.
        if (!call_update_method(PyRef(wrap_technology(technology)).borrow(), kw.borrow())) return nullptr;
        if (chain) {
            std::unordered_set<const zolt::Component*> visited, walked;
            if (!chain_technology_update(*placed, technology, visited, walked, list.borrow())) return nullptr;
        }
    }

    PyRef placed_object(wrap_component(placed));
    if (!placed_object) return nullptr;
    bool ok = true;
    if (non_empty(c) || non_empty(stored_c)) {
        PyRef kw(PyDict_New());
        // The chain stops at the first failure, so the update runs only with completely merged
        // arguments.
        ok = append_pair(list.borrow(), placed_object.new_reference(), previous_arguments(placed->parametric_data)) &&
             kw && merge_missing(kw.borrow(), c) && merge_missing(kw.borrow(), stored_c) &&
             call_update(placed_object.borrow(), kw.borrow());
    } else if (chain && has_recipe_name(*placed) && non_empty(stored_t)) {
        bool same = rerun_gives_same(placed);
        if (PyErr_Occurred()) {
            ok = false;
        } else if (same) {
            ok = append_pair(list.borrow(), placed_object.new_reference(), previous_arguments(placed->parametric_data)) &&
                 call_update(placed_object.borrow(), nullptr);
        } else {
            ok = warn_modified(*placed);
        }
    }
    // Drops this function's hold on the wrapper on success and failure alike; placed still keeps
    // the component itself.
    placed_object.reset();
    if (!ok) return nullptr;

    bool electrical = kind == "electrical";
    // Read only now because the component update may have selected another active model; a name
    // taken earlier could pick the wrong entry of the per-model updates.
    std::string model_name = electrical ? placed->active_electrical_model_name : placed->active_optical_model_name;
    PyRef kw(PyDict_New());
    if (!kw) return nullptr;
    if ((m && !merge_model_updates(kw.borrow(), m, model_name)) || !merge_model_updates(kw.borrow(), stored_m, model_name))
        return nullptr;
    // Empty when there are no model updates or they name other models, for example {"A": {...}}
    // while "B" is active. The model is then neither updated nor listed.
    if (PyDict_Size(kw.borrow()) > 0) {
        std::shared_ptr<zolt::Model> model = placed->active_model(electrical);
        // Uses the Python object the model already has instead of wrapping it anew. A model
        // without one ends in the same error as a missing model.
        PyObject* model_object = model ? reinterpret_cast<PyObject*>(model->python_object) : nullptr;
        if (!model_object) {
            PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active model after update.", placed->name.c_str());
            return nullptr;
        }
        // Keeps the model object alive while its own update runs, even if that update replaces the
        // active model, and supplies the reference that goes into the pair.
        PyRef held = PyRef::borrowed(model_object);
        if (!append_pair(list.borrow(), held.new_reference(), previous_arguments(model->parametric_data))) return nullptr;
        if (!call_update_method(model_object, kw.borrow())) return nullptr;
    }
    return list.release();
}

}  // namespace quarvane
