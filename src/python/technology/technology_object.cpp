// The Python type Technology: a handle on a shared zolt::Technology. Collections are
// converted between Python containers and the core's maps, list and set on each access;
// the layer, port and extrusion specifications themselves are shared, never copied.
#include "python/technology/technology_object.h"

#include <string>

#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/port_spec.h"
#include "core/base/text.h"
#include "python/technology/layer_spec_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Yields a second owner of the specification held by a wrapper, so the core record outlives the
// Python object. Null covers two cases, a wrong type and a wrapper with no core. Callers therefore
// run their own type check to choose between TypeError and the "not initialized" error.
template <class Core>
std::shared_ptr<Core> spec_core(PyObject* value, PyTypeObject* type) {
    // PyObject_TypeCheck also accepts subtypes. The cast below depends on this test, since it
    // reads the object's memory as a Wrapper<Core>.
    if (!PyObject_TypeCheck(value, type)) return nullptr;
    return reinterpret_cast<Wrapper<Core>*>(value)->core;
}

// A spec object whose initialiser never ran must not enter a technology.
bool uninitialised(PyObject* value) {
    // The constant false is a convenience; the callers here ignore it and use this function for
    // the error it sets. The message takes the type name from the object itself, so a subtype is
    // reported under its own name.
    PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(value)->tp_name);
    return false;
}

// Turns a Python mapping of names to specifications into a core map, for the constructor and for
// the setters of `layers` and `ports`. Everything is gathered in a local map and moved to `out` at
// the very end, so a bad entry halfway through leaves the technology's current map as it was.
// `kind` and `type_name` appear in messages only.
template <class Core, class Map>
bool convert_spec_map(PyObject* value, const char* kind, const char* type_name, PyTypeObject* type, Map& out) {
    // PyMapping_Check is a loose test: a list passes it too, because lists support subscripts.
    // Such a value then fails in PyMapping_Items for want of an items() method, which gives null
    // here just as a failed check does.
    PyRef items(value && PyMapping_Check(value) ? PyMapping_Items(value) : nullptr);
    if (!items) {
        // Any AttributeError or similar left by PyMapping_Items is dropped, so that the caller
        // sees one TypeError whatever the reason was.
        PyErr_Clear();
        // The singular word in the message is picked by the first letter of `kind`: "layers" gives
        // "layer" and anything else gives "port". A third kind of map would need this choice
        // extended.
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a dictionary of %s names and specifications.", kind,
                     kind[0] == 'l' ? "layer" : "port");
        return false;
    }
    Map map;
    Py_ssize_t count = PyList_GET_SIZE(items.borrow());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.borrow(), i);
        // A mapping that is not a dict can return anything from items(), so the shape of each
        // entry is checked before the unchecked tuple macros read it. An entry that is not a pair
        // leaves `key` null and is reported below as a bad key.
        PyObject* key = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 ? PyTuple_GET_ITEM(item, 0) : nullptr;
        PyObject* spec = key ? PyTuple_GET_ITEM(item, 1) : nullptr;
        if (!key || !PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "Key %zd from '%s' is not a string instance.", i, kind);
            return false;
        }
        if (!PyObject_TypeCheck(spec, type)) {
            PyErr_Format(PyExc_TypeError, "Value %zd from '%s' is not a %s instance.", i, kind, type_name);
            return false;
        }
        auto core = spec_core<Core>(spec, type);
        Py_ssize_t size = 0;
        // This can fail even for a genuine str, for example one with a lone surrogate, which has
        // no UTF-8 form. Python's error is then already set, which is why the branch below adds an
        // error just for a missing core.
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!core || !text) {
            if (!core) uninitialised(spec);
            return false;
        }
        // The explicit size keeps names with embedded null characters whole. With emplace the
        // first entry wins if a custom mapping yields the same name twice, whereas add_layer and
        // add_port replace the existing entry.
        map.emplace(std::string(text, static_cast<std::size_t>(size)), std::move(core));
    }
    out = std::move(map);
    return true;
}

// Accepts any iterable, generators included, and keeps its order. As with the maps, the result is
// built aside and moved to `out` after the last item, so a failure leaves the old list in place.
bool convert_extrusion_list(PyObject* value, std::vector<std::shared_ptr<zolt::ExtrusionSpec>>& out) {
    PyRef iterator(value ? PyObject_GetIter(value) : nullptr);
    if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances.");
        return false;
    }
    std::vector<std::shared_ptr<zolt::ExtrusionSpec>> list;
    // PyIter_Next returns null both at the end of the iteration and when the iterator raises, so
    // the loop ends the same way in either case and the error check after it tells them apart.
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        // The core is fetched before the type is checked. That is harmless, because spec_core
        // returns null for a foreign type, and the two branches below then decide which error to
        // raise.
        auto core = spec_core<zolt::ExtrusionSpec>(item.borrow(), &extrusion_spec_type);
        if (!PyObject_TypeCheck(item.borrow(), &extrusion_spec_type)) {
            PyErr_SetString(PyExc_TypeError, "All objects in 'extrusion_specs' must be ExtrusionSpec instances.");
        } else if (!core) {
            uninitialised(item.borrow());
        }
        // Reached with a null core only after one of the two errors above was set, so leaving the
        // loop here makes the function return false.
        if (!core) break;
        list.push_back(std::move(core));
    }
    // Covers the errors set in the loop as well as an exception thrown by the iterator itself.
    // Without it, an iterable that fails after three items would be stored as a list of three.
    if (PyErr_Occurred()) return false;
    out = std::move(list);
    return true;
}

// Builds the set of connected layer pairs from any iterable of two-element sequences. A null
// `value` gives an empty set: this is the case when the constructor's optional argument is
// omitted, and also when the attribute is deleted, since connections_set passes null straight on.
bool convert_connections(PyObject* value, zolt::ConnectionSet& out) {
    zolt::ConnectionSet set;
    if (value) {
        PyRef iterator(PyObject_GetIter(value));
        if (!iterator) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Argument 'connections' must be an iterable of layer pairs.");
            return false;
        }
        while (PyRef item{PyIter_Next(iterator.borrow())}) {
            // PySequence_Size returns -1 with an error set when the length cannot be taken. That
            // fails the comparison with 2, and the PyErr_Clear below removes the error before the
            // TypeError is set.
            bool ok = PySequence_Check(item.borrow()) && PySequence_Size(item.borrow()) == 2;
            if (!ok) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "All objects in 'connections' must be sequences with 2 layers.");
            }
            zolt::Layer layers[2];
            // `ok` is part of the loop condition, so after a malformed item neither element is
            // read, and after a bad first layer the second is not parsed. This keeps the first
            // error as the one that is reported.
            for (int k = 0; ok && k < 2; ++k) {
                PyRef element(PySequence_GetItem(item.borrow(), k));
                // No technology is passed along here, unlike in edit_connection, which hands over
                // `self`. The labels "layer[0]" and "layer[1]" name the failing element in
                // messages.
                ok = element &&
                     layer_spec_layer_arg(element.borrow(), nullptr, k ? "layer[1]" : "layer[0]", true, layers[k]);
            }
            if (!ok) break;
            // A pair for which normalize_connection returns false is left out without an error, so
            // the stored set can hold fewer pairs than the input. Repeated pairs collapse because
            // the target is a set.
            if (zolt::normalize_connection(layers[0], layers[1])) set.emplace(layers[0], layers[1]);
        }
        if (PyErr_Occurred()) return false;
    }
    out = std::move(set);
    return true;
}

// parse_media_by_classification returns its result by value, which leaves the Python error
// indicator as the sign of failure. `out` is assigned after that check, so a refused medium keeps
// the previous one.
bool convert_media(PyObject* value, zolt::Media& out) {
    zolt::Media media = parse_media_by_classification(value, "background_medium", true);
    if (PyErr_Occurred()) return false;
    out = std::move(media);
    return true;
}

// ----- constructor

int technology_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The order of these names has to match the order of the pointers passed to the parser below.
    // It is also the positional order of the constructor's arguments.
    static const char* keywords[] = {"name",  "version",           "layers",      "extrusion_specs",
                                     "ports", "background_medium", "connections", nullptr};
    const char *name = nullptr, *version = nullptr;
    Py_ssize_t name_size = 0, version_size = 0;
    PyObject *layers = nullptr, *extrusion_specs = nullptr, *ports = nullptr, *medium = nullptr,
             *connections = nullptr;
    // The bar in the format makes `connections` the one optional argument. The "s#" units give
    // pointers into the caller's objects together with a length, so the text is copied into the
    // technology below.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s#s#OOOO|O:Technology", const_cast<char**>(keywords), &name,
                                     &name_size, &version, &version_size, &layers, &extrusion_specs, &ports, &medium,
                                     &connections))
        return -1;
    // All conversions write to a fresh technology, not to the one the object may already hold. If
    // __init__ is called again on a live object with bad arguments, the object keeps its old core.
    auto technology = std::make_shared<zolt::Technology>();
    technology->name.assign(name, static_cast<std::size_t>(name_size));
    technology->version.assign(version, static_cast<std::size_t>(version_size));
    // The chain stops at the first failure, with that converter's Python error set. With both a
    // bad layer map and a bad medium, for instance, the layer error is the one raised, because the
    // medium is converted last.
    if (!convert_spec_map<zolt::LayerSpec>(layers, "layers", "LayerSpec", &layer_spec_type, technology->layers) ||
        !convert_extrusion_list(extrusion_specs, technology->extrusion_specs) ||
        !convert_spec_map<zolt::PortSpec>(ports, "ports", "PortSpec", &port_spec_type, technology->ports) ||
        !convert_connections(connections, technology->connections) ||
        !convert_media(medium, technology->background_media))
        return -1;
    // From here on core_of finds a technology in the object. Wrappers and code that took a shared
    // pointer to an earlier core keep that earlier one.
    set_core<TechnologyObject>(self, std::move(technology));
    return 0;
}

// ----- attributes

using TextMember = std::string zolt::Technology::*;

// One getter serves `name`, `version` and `_vkd_id`: the member pointer is a template argument, so
// each instantiation has the plain signature that PyGetSetDef needs.
template <TextMember member>
PyObject* text_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? PyUnicode_FromStringAndSize((technology->*member).data(),
                                                    static_cast<Py_ssize_t>((technology->*member).size()))
                      : nullptr;
}

// The closure carries the attribute's Python name from the getset table and is used in both error
// messages. A table entry that uses this setter must therefore supply it.
template <TextMember member>
int text_set(PyObject* self, PyObject* value, void* closure) {
    auto* technology = core_of<TechnologyObject>(self);
    // Python signals `del obj.attr` by a null value. It has to be refused before PyUnicode_Check
    // below, which reads the type of the object it is given.
    if (!technology || refuse_deletion(value, static_cast<const char*>(closure))) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    if (!text) {
        // Two failures meet here. A value that is not a str has set no error yet and gets the
        // TypeError, while a str that cannot be encoded keeps the UnicodeEncodeError raised by
        // Python.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%s' must be a str, not %s.", static_cast<const char*>(closure),
                         Py_TYPE(value)->tp_name);
        return -1;
    }
    (technology->*member).assign(text, static_cast<std::size_t>(size));
    return 0;
}

// The wrapper of a specification; an error (never a silent null) when its type has no view.
PyObject* wrap_spec(const std::shared_ptr<zolt::BaseType>& spec) {
    // wrap_object can return null without an error, and returning that to the interpreter would
    // raise a SystemError. The check below turns it into a RuntimeError that names the stored
    // type, with type code 0 standing for a null specification.
    PyObject* wrapped = wrap_object(spec);
    if (!wrapped && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "Objects of type '%s' have no Python view.",
                     zolt::store_type_name(spec ? spec->type_code : 0));
    return wrapped;
}

// Builds a new dict on each call, so adding or removing keys in the result does not alter the
// technology. The values wrap the shared specifications, so changes made to a specification itself
// do reach it.
template <class Map>
PyObject* spec_dict(const Map& map) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, spec] : map) {
        PyRef wrapped(wrap_spec(spec));
        // Decoding with "replace" turns invalid UTF-8 bytes in a stored name into replacement
        // characters, so one bad name does not make the whole attribute unreadable. `name` stays
        // null when wrapping failed, which lets the single test below cover both steps.
        PyRef name(wrapped ? PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace")
                           : nullptr);
        if (!name || PyDict_SetItem(dict.borrow(), name.borrow(), wrapped.borrow()) < 0) return nullptr;
    }
    return dict.release();
}

// Behind `_layers`: the plain dict, as opposed to the table object that `layers` returns. It needs
// no package helpers, so it works without importing them.
PyObject* layers_private_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? spec_dict(technology->layers) : nullptr;
}

PyObject* ports_private_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? spec_dict(technology->ports) : nullptr;
}

// Gives a new list in stored order. Reordering or popping in that list has no effect on the
// technology; insert_extrusion_spec, pop_extrusion_spec or an assignment are the ways to change
// the order.
PyObject* extrusion_specs_private_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology) return nullptr;
    return list_of_items(technology->extrusion_specs.size(),
                         [&](std::size_t i) { return wrap_spec(technology->extrusion_specs[i]); });
}

// The public views are the package's table classes, called with the technology.
PyObject* call_table(PyObject* self, PyObject* PackageHelpers::*table) {
    // The order matters: the helpers are imported before the member of `package_helpers` is read,
    // and an object without a core is turned away before either. `table` is a pointer to member,
    // so the field is read after the import and not when the getter makes the call.
    if (!core_of<TechnologyObject>(self) || !import_package_helpers()) return nullptr;
    return PyObject_CallOneArg(package_helpers.*table, self);
}

// The table receives the Python object and not a copy of the map, so the package's class decides
// when and how to read the data back.
PyObject* layers_get(PyObject* self, void*) { return call_table(self, &PackageHelpers::layer_table); }
PyObject* ports_get(PyObject* self, void*) { return call_table(self, &PackageHelpers::port_spec_table); }
PyObject* extrusion_specs_get(PyObject* self, void*) { return call_table(self, &PackageHelpers::extrusion_table); }

// Serves both `layers` and `_layers`, so messages say "layers" for either name. The whole map is
// replaced, not merged: assigning {"a": spec} to a technology with layers "a" and "b" drops "b".
int layers_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology || refuse_deletion(value, "layers")) return -1;
    return convert_spec_map<zolt::LayerSpec>(value, "layers", "LayerSpec", &layer_spec_type, technology->layers)
               ? 0
               : -1;
}

int ports_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology || refuse_deletion(value, "ports")) return -1;
    return convert_spec_map<zolt::PortSpec>(value, "ports", "PortSpec", &port_spec_type, technology->ports) ? 0
                                                                                                           : -1;
}

// Replaces the whole list, and is shared by `extrusion_specs` and `_extrusion_specs`. Deletion is
// refused first, so the converter gets a real object from here; an empty iterable is the way to
// clear the list.
int extrusion_specs_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology || refuse_deletion(value, "extrusion_specs")) return -1;
    return convert_extrusion_list(value, technology->extrusion_specs) ? 0 : -1;
}

// The null checks are chained so that the second layer is not converted after the first has
// failed. PyTuple_Pack takes its own references, which leaves `a` and `b` free to release theirs
// on return.
PyObject* connection_tuple(const zolt::LayerConnection& connection) {
    PyRef a(layer_to_tuple(connection.first));
    PyRef b(a ? layer_to_tuple(connection.second) : nullptr);
    return b ? PyTuple_Pack(2, a.borrow(), b.borrow()) : nullptr;
}

// Lists the pairs in the iteration order of the core's set, which need not be the order in which
// they were added. Used for the attribute and for the text views, so both show the same pairs in
// the same order.
PyObject* connections_list(const zolt::Technology& technology) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& connection : technology.connections) {
        PyRef pair(connection_tuple(connection));
        if (!pair || PyList_Append(list.borrow(), pair.borrow()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* connections_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? connections_list(*technology) : nullptr;
}

// There is no refusal of deletion here, in contrast to the layer, port and extrusion setters: `del
// technology.connections` passes null to the converter and so empties the set.
int connections_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology) return -1;
    return convert_connections(value, technology->connections) ? 0 : -1;
}

PyObject* background_medium_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? media_by_classification_to_dict(technology->background_media) : nullptr;
}

int background_medium_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology) return -1;
    return convert_media(value, technology->background_media) ? 0 : -1;
}

// This accessor and the five after it resolve the core and then hand the technology's parametric
// record to shared helpers. What they store is what technology_update later reads back through
// technology_recipe_parts.
PyObject* function_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? parametric_function_get(technology->parametric_data) : nullptr;
}
int function_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? parametric_function_set(technology->parametric_data, value) : -1;
}
PyObject* kwargs_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? parametric_kwargs_get(technology->parametric_data) : nullptr;
}
int kwargs_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? parametric_kwargs_set(technology->parametric_data, value) : -1;
}
PyObject* variables_get(PyObject* self, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    // The object itself is passed along with the parametric data here, which the getters for the
    // function and its arguments do not do.
    return technology ? random_variables_get(technology->parametric_data, self) : nullptr;
}
int variables_set(PyObject* self, PyObject* value, void*) {
    auto* technology = core_of<TechnologyObject>(self);
    return technology ? random_variables_set(technology->parametric_data, value) : -1;
}

// Kept as named constants because the public attribute and its underscored twin use the same text.
const char layers_doc[] = "dict[str, LayerSpec]: Layer definitions for this technology.";
const char ports_doc[] = "dict[str, PortSpec]: Port specifications for this technology.";

// The last field of each entry is the closure handed to the getter and setter. The text attributes
// need it for their messages, and the other entries written out here pass null. The public and
// underscored forms of a collection differ in their getter but share one setter. The all-null
// entry ends the table and must stay last.
PyGetSetDef technology_getset[] = {
    {"name", text_get<&zolt::Technology::name>, text_set<&zolt::Technology::name>, "str: Technology name.",
     const_cast<char*>("name")},
    {"version", text_get<&zolt::Technology::version>, text_set<&zolt::Technology::version>,
     "str: Technology version.", const_cast<char*>("version")},
    {"_vkd_id", text_get<&zolt::Technology::vkd_id>, text_set<&zolt::Technology::vkd_id>, "str: VKD identifier.",
     const_cast<char*>("_vkd_id")},
    {"layers", layers_get, layers_set, layers_doc, nullptr},
    {"_layers", layers_private_get, layers_set, layers_doc, nullptr},
    {"extrusion_specs", extrusion_specs_get, extrusion_specs_set,
     "list[ExtrusionSpec]: Extrusion specifications for this technology.", nullptr},
    {"_extrusion_specs", extrusion_specs_private_get, extrusion_specs_set,
     "Extrusion specifications for this technology.", nullptr},
    {"ports", ports_get, ports_set, ports_doc, nullptr},
    {"_ports", ports_private_get, ports_set, ports_doc, nullptr},
    {"connections", connections_get, connections_set,
     "list[tuple[tuple[int, int], tuple[int, int]]]: Electrically connected layer pairs.", nullptr},
    {"background_medium", background_medium_get, background_medium_set,
     "MediumType | dict[Literal['optical', 'electrical'], MediumType]: Background medium.", nullptr},
    {"parametric_function", function_get, function_set, "str: Function used to update a parametric technology.",
     nullptr},
    {"parametric_kwargs", kwargs_get, kwargs_set,
     "dict[str, object]: Keyword arguments used to update a parametric technology.", nullptr},
    {"random_variables", variables_get, variables_set,
     "list[RandomVariable]: Random variables associated to this technology's parameters.", nullptr},
    QUARVANE_SPEC_COMMON_GETSET(TechnologyObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ----- methods

PyObject* return_self(PyObject* self) {
    // A method's result is owned by its caller, so handing back `self` needs an extra reference;
    // without it, each chained call would release the object once too often.
    Py_INCREF(self);
    return self;
}

// Stores the specification under the name and returns the technology, so calls can be chained. The
// core record is shared with the Python object passed in, so later edits to that LayerSpec show up
// in this technology.
PyObject* technology_add_layer(PyObject* self, PyObject* args) {
    auto* technology = core_of<TechnologyObject>(self);
    const char* name = nullptr;
    Py_ssize_t size = 0;
    PyObject* spec = nullptr;
    if (!technology || !PyArg_ParseTuple(args, "s#O:add_layer", &name, &size, &spec)) return nullptr;
    if (!PyObject_TypeCheck(spec, &layer_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'layer_spec' must be an instance of LayerSpec.");
        return nullptr;
    }
    auto core = spec_core<zolt::LayerSpec>(spec, &layer_spec_type);
    // The comma expression sets the error and then yields the null pointer that signals it to
    // Python.
    if (!core) return uninitialised(spec), nullptr;
    // An existing entry of the same name is replaced without an error. The old specification stays
    // alive if a Python object or another technology still holds it.
    technology->layers.insert_or_assign(std::string(name, static_cast<std::size_t>(size)), std::move(core));
    return return_self(self);
}

// The counterpart of technology_add_layer for ports, with the same sharing of the record, the same
// checks and the same replacement of an existing name.
PyObject* technology_add_port(PyObject* self, PyObject* args) {
    auto* technology = core_of<TechnologyObject>(self);
    const char* name = nullptr;
    Py_ssize_t size = 0;
    PyObject* spec = nullptr;
    if (!technology || !PyArg_ParseTuple(args, "s#O:add_port", &name, &size, &spec)) return nullptr;
    if (!PyObject_TypeCheck(spec, &port_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'port_spec' must be an instance of PortSpec.");
        return nullptr;
    }
    auto core = spec_core<zolt::PortSpec>(spec, &port_spec_type);
    if (!core) return uninitialised(spec), nullptr;
    technology->ports.insert_or_assign(std::string(name, static_cast<std::size_t>(size)), std::move(core));
    return return_self(self);
}

// Shared body of remove_layer and remove_port. The map is chosen at compile time by the member
// pointer, and `format` carries the method name that argument errors show. Removing a name that is
// not in the map is no error: erase does nothing and the technology is returned as usual.
template <class Map, Map zolt::Technology::*member>
PyObject* remove_named(PyObject* self, PyObject* args, const char* format) {
    auto* technology = core_of<TechnologyObject>(self);
    const char* name = nullptr;
    Py_ssize_t size = 0;
    if (!technology || !PyArg_ParseTuple(args, format, &name, &size)) return nullptr;
    (technology->*member).erase(std::string(name, static_cast<std::size_t>(size)));
    return return_self(self);
}

PyObject* technology_remove_layer(PyObject* self, PyObject* args) {
    return remove_named<zolt::LayerSpecMap, &zolt::Technology::layers>(self, args, "s#:remove_layer");
}

PyObject* technology_remove_port(PyObject* self, PyObject* args) {
    return remove_named<zolt::PortSpecMap, &zolt::Technology::ports>(self, args, "s#:remove_port");
}

// One body for both methods, so that they accept the same layer arguments. Nothing is changed
// until both layers have been parsed, so a bad `layer2` leaves the connections as they were.
PyObject* edit_connection(PyObject* self, PyObject* args, PyObject* kwds, bool add) {
    auto* technology = core_of<TechnologyObject>(self);
    static const char* keywords[] = {"layer1", "layer2", nullptr};
    PyObject *first = nullptr, *second = nullptr;
    if (!technology || !PyArg_ParseTupleAndKeywords(args, kwds, add ? "OO:add_connection" : "OO:remove_connection",
                                                    const_cast<char**>(keywords), &first, &second))
        return nullptr;
    zolt::Layer a, b;
    // Passing `self` gives the layer parser this technology to work with, which the bulk
    // conversion in convert_connections does not do.
    if (!layer_spec_layer_arg(first, self, "layer1", true, a) || !layer_spec_layer_arg(second, self, "layer2", true, b))
        return nullptr;
    if (add) technology->add_connection(a, b);
    else technology->remove_connection(a, b);
    return return_self(self);
}

PyObject* technology_add_connection(PyObject* self, PyObject* args, PyObject* kwds) {
    return edit_connection(self, args, kwds, true);
}

PyObject* technology_remove_connection(PyObject* self, PyObject* args, PyObject* kwds) {
    return edit_connection(self, args, kwds, false);
}

// Positions work as in list.insert: an index out of range is clamped instead of raising an error.
// This differs from pop_extrusion_spec, which raises IndexError.
PyObject* technology_insert_extrusion_spec(PyObject* self, PyObject* args) {
    auto* technology = core_of<TechnologyObject>(self);
    long long index = 0;
    PyObject* spec = nullptr;
    if (!technology || !PyArg_ParseTuple(args, "LO:insert_extrusion_spec", &index, &spec)) return nullptr;
    if (!PyObject_TypeCheck(spec, &extrusion_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'extrusion_spec' must be an instance of ExtrusionSpec.");
        return nullptr;
    }
    auto core = spec_core<zolt::ExtrusionSpec>(spec, &extrusion_spec_type);
    if (!core) return uninitialised(spec), nullptr;
    auto& list = technology->extrusion_specs;
    long long n = static_cast<long long>(list.size());
    // With n = 3, index 5 gives 3 (append), 1 stays 1, -1 gives 2 (before the last entry) and -7
    // gives 0. The result lies between 0 and n, as the iterator arithmetic below requires.
    long long position = index >= n ? n : index >= 0 ? index : (n + index > 0 ? n + index : 0);
    list.insert(list.begin() + position, std::move(core));
    return return_self(self);
}

// Follows list.pop: the default -1 takes the last entry and negative indices count from the end.
PyObject* technology_pop_extrusion_spec(PyObject* self, PyObject* args) {
    auto* technology = core_of<TechnologyObject>(self);
    long long index = -1;
    if (!technology || !PyArg_ParseTuple(args, "|L:pop_extrusion_spec", &index)) return nullptr;
    auto& list = technology->extrusion_specs;
    long long n = static_cast<long long>(list.size());
    // With n = 3 the accepted range is -3 to 2. For an empty list no index passes, since -1 is
    // less than 0, so the default call raises IndexError too.
    if (index < -n || index >= n) {
        PyErr_SetString(PyExc_IndexError, "Index out of range.");
        return nullptr;
    }
    if (index < 0) index += n;
    // The wrapper is made before the entry is erased. If wrapping fails the list is unchanged, and
    // if it succeeds the wrapper keeps the record alive after the list has dropped it.
    PyObject* wrapped = wrap_spec(list[static_cast<std::size_t>(index)]);
    if (!wrapped) return nullptr;
    list.erase(list.begin() + index);
    return wrapped;
}

PyObject* technology_get_background_medium(PyObject* self, PyObject* args) {
    auto* technology = core_of<TechnologyObject>(self);
    const char* classification = nullptr;
    if (!technology || !PyArg_ParseTuple(args, "s:get_background_medium", &classification)) return nullptr;
    std::string_view text(classification);
    // Slot 0 is the optical medium and slot 1 the electrical one, the same numbering that views
    // uses with medium_text. The value 2 marks an unknown word here and is never used as a slot.
    unsigned index = text == "optical" ? 0 : text == "electrical" ? 1 : 2;
    if (index == 2) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    auto medium = technology->background_media.get(index);
    // A stored medium of a type other than SimvraBaseModel is reported like an absent one, because
    // the call below returns a solver object and needs that type.
    if (!medium || !dynamic_cast<const SimvraBaseModel*>(medium.get())) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", classification);
        return nullptr;
    }
    return simvra_model_object(medium.get(), true);
}

// Returns a Python set of layer tuples, built anew on each call. It is derived from the extrusion
// specifications, so changing the set has no effect on the technology.
PyObject* technology_extrusion_layers(PyObject* self, PyObject*) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology) return nullptr;
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const auto& layer : technology->extrusion_layers()) {
        PyRef tuple(layer_to_tuple(layer));
        if (!tuple || PySet_Add(set.borrow(), tuple.borrow()) < 0) return nullptr;
    }
    return set.release();
}

// ----- copies and update

PyObject* shallow_copy(PyObject* self) {
    // The new technology has its own maps, list and set, but their entries point to the same
    // specifications. Adding a layer to the copy leaves the original alone, while editing a shared
    // LayerSpec shows in both.
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology) return nullptr;
    std::shared_ptr<zolt::Technology> copy;
    if (!guarded_run([&] { copy = std::make_shared<zolt::Technology>(*technology); })) return nullptr;
    // The copy can succeed as a C++ object and still come out without its parametric data. That is
    // treated as a failure, since update on such a copy would find no function to call. An error
    // already raised during the copy takes precedence over the general one.
    if (technology->parametric_data && !copy->parametric_data) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying technology.");
        return nullptr;
    }
    return wrap_technology(copy);
}

// Copies the specifications along with the technology. `python_memo` is the dict of Python's
// deepcopy protocol, or null when the call comes from copy(deep=True).
PyObject* deep_copy(PyObject* self, PyObject* python_memo) {
    auto* technology = core_of<TechnologyObject>(self);
    if (!technology) return nullptr;
    zolt::CopyMemo memo;
    memo.python_memo = reinterpret_cast<_object*>(python_memo);
    std::shared_ptr<zolt::Technology> copy;
    try {
        copy = zolt::Technology::deep_copy(*technology, memo);
    } catch (const std::bad_alloc&) {
        // The memo has to be released by an explicit call, so it is done here as well as on the
        // normal path below.
        zolt::copy_memo_destroy(memo);
        return PyErr_NoMemory();
    }
    zolt::copy_memo_destroy(memo);
    // A medium whose solver object could not be copied leaves its Python error pending.
    if (!copy || PyErr_Occurred()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying technology.");
        return nullptr;
    }
    return wrap_technology(copy);
}

PyObject* technology_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    // Format "p" above accepts any object and takes its truth value, so copy(deep=1) makes a deep
    // copy as well.
    return deep ? deep_copy(self, nullptr) : shallow_copy(self);
}

PyObject* technology_copy_protocol(PyObject* self, PyObject*) { return shallow_copy(self); }

// Entry point of copy.deepcopy. It makes sure that deep_copy gets a real dict: an omitted memo or
// None is replaced by a new one, and any other type is refused.
PyObject* technology_deepcopy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"memo", nullptr};
    PyObject* memo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:__deepcopy__", const_cast<char**>(keywords), &memo))
        return nullptr;
    if (memo && memo != Py_None && !PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
        return nullptr;
    }
    // A memo from the caller is kept alive by an extra reference, while a new dict is already
    // owned. Both cases then end in the same release.
    PyRef dict = memo && memo != Py_None ? PyRef::borrowed(memo) : PyRef(PyDict_New());
    if (!dict) return nullptr;
    PyObject* result = deep_copy(self, dict.borrow());
    if (!result) {
        // Drop the entry Python's protocol may have made for this object, keeping the error.
        PyObject *type, *value, *trace;
        // The pending error is set aside first, because the dict calls below must not run with an
        // error set and may raise a KeyError of their own. The memo is keyed by the object's
        // address, as with id().
        PyErr_Fetch(&type, &value, &trace);
        PyRef key(PyLong_FromVoidPtr(self));
        // The entry is often not there, in which case the KeyError is cleared and the original
        // error is put back as it was.
        if (key && PyDict_DelItem(dict.borrow(), key.borrow()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    return result;
}

// Runs the registered parametric function again with the stored arguments, overridden by those
// given here, and moves the outcome into the existing technology. The object keeps its identity,
// so Python code that already holds this technology sees the new content.
PyObject* technology_update(PyObject* self, PyObject* args, PyObject* kwds) {
    auto* record = reinterpret_cast<TechnologyObject*>(self);
    if (!core_of<TechnologyObject>(self)) return nullptr;
    // The function called below is arbitrary Python code and could, for example, run __init__ on
    // this same object and so replace its core. The extra owner keeps the record valid until the
    // update at the end.
    std::shared_ptr<zolt::Technology> technology = record->core;  // held for the whole call
    // The registry is the module attribute as it is now: the package, or a user, may have
    // replaced the dict made at start-up.
    PyRef module(PyImport_ImportModule("quarvane.extension"));
    PyRef registry(module ? PyObject_GetAttrString(module.borrow(), "_technology_registry") : nullptr);
    module.reset();
    if (!registry || !PyDict_Check(registry.borrow())) {
        // A missing attribute and one that is not a dict both become the RuntimeError below. Other
        // errors, such as a failed import of the module, are passed on unchanged.
        if (!registry && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        registry.reset();
        PyErr_SetString(PyExc_RuntimeError, "Technology registry is invalid.");
        return nullptr;
    }
    PyObject *name = nullptr, *recipe_kwargs = nullptr;
    if (!technology_recipe_parts(*technology, &name, &recipe_kwargs) || !name || !recipe_kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in technology.");
        return nullptr;
    }
    // The pointers from technology_recipe_parts are borrowed from the technology's parametric
    // data. The name is needed after the call for the error message, and the call itself could
    // replace that data, so a reference is taken here.
    PyRef function_name = PyRef::borrowed(name);
    // The lookup returns a borrowed reference. Taking an own one keeps the function alive even if
    // its code removes or replaces its registry entry while it runs.
    PyRef function = PyRef::borrowed(PyDict_GetItemWithError(registry.borrow(), function_name.borrow()));
    registry.reset();
    if (!function) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Parametric technology function not found in technology registry.");
        return nullptr;
    }
    // The stored arguments are copied so that the overrides do not leak into them. With stored
    // {"h": 1, "w": 2} and a call of update(w=3), the function receives h=1 and w=3, while the
    // stored dict still has w=2 at this point.
    PyRef call_kwargs(PyDict_Copy(recipe_kwargs));
    // `use_parametric_cache` is written last, so it is False even when the caller passes that
    // keyword. A cached result could be an already existing technology instead of a newly built
    // one.
    bool ok = call_kwargs && (!kwds || PyDict_Update(call_kwargs.borrow(), kwds) == 0) &&
              PyDict_SetItemString(call_kwargs.borrow(), "use_parametric_cache", Py_False) == 0;
    PyRef result(ok ? PyObject_Call(function.borrow(), args, call_kwargs.borrow()) : nullptr);
    call_kwargs.reset();
    function.reset();
    if (!result) return nullptr;
    // The function may return anything, and a Technology whose __init__ never ran has no core, so
    // both are checked before the core is used. The current technology has not been touched up to
    // here.
    if (!PyObject_TypeCheck(result.borrow(), &technology_type) ||
        !reinterpret_cast<TechnologyObject*>(result.borrow())->core) {
        PyErr_Format(PyExc_TypeError,
                     "Updated object returned by parametric function '%S' is not a 'Technology' instance.",
                     function_name.borrow());
        return nullptr;
    }
    // Taken as a shared pointer of its own, and it may even be the same record as `technology` if
    // the function returned this very object.
    auto updated = reinterpret_cast<TechnologyObject*>(result.borrow())->core;
    zolt::technology_update(*technology, *updated);
    return return_self(self);
}

// ----- views

// Takes over `text` (a new reference or null).
bool append_python_text(std::string& out, PyObject* new_text) {
    // Ownership is taken before any check, so the reference is released on each way out. Null
    // means that the call which made the text failed, and its Python error is left in place.
    PyRef text(new_text);
    if (!text) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text.borrow()) ? PyUnicode_AsUTF8AndSize(text.borrow(), &size) : nullptr;
    if (!utf8) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Table HTML must be a str.");
        return false;
    }
    out.append(utf8, static_cast<std::size_t>(size));
    return true;
}

// repr of a table, or its HTML.
bool append_table(std::string& out, PyObject* self, PyObject* table, bool html) {
    // The table class is called directly with the technology, just as call_table does for the
    // attributes, so the views show the same tables that `layers`, `extrusion_specs` and `ports`
    // return.
    PyRef view(PyObject_CallOneArg(table, self));
    if (!view) return false;
    return append_python_text(out, html ? PyObject_CallMethod(view.borrow(), "_repr_html_", nullptr)
                                        : PyObject_Repr(view.borrow()));
}

std::string medium_text(const zolt::Technology& technology, unsigned index) {
    auto medium = technology.background_media.get(index);
    return medium ? medium->to_string(true) : "None";
}

// Common body of repr and the HTML view, which keeps their sections in the same order. The text
// form starts "Name: A", then "Version: 1", then one titled block per table. Any failure returns
// null and the partly built string is dropped.
PyObject* views(PyObject* self, bool html) {
    if (!core_of<TechnologyObject>(self)) return nullptr;
    // The tables below are rendered by Python code, so the record is held here for the whole call,
    // as in technology_update.
    std::shared_ptr<zolt::Technology> technology = reinterpret_cast<TechnologyObject*>(self)->core;
    std::string out;
    // Used for text that comes from the technology, such as its name. The table HTML is appended
    // as it is, because escaping it would show its tags as text.
    auto escaped = [&](const std::string& text) {
        if (html) zolt::xml_escape(text, out);
        else out += text;
    };
    out += html ? "<div>Name: " : "Name: ";
    escaped(technology->name);
    out += html ? "</div><div>Version: " : "\nVersion: ";
    escaped(technology->version);
    out += html ? "</div>" : "";
    // Must come before the array of tables below, which copies the pointers out of
    // `package_helpers`.
    if (!import_package_helpers()) return nullptr;
    const char* titles[] = {"Layers", "Extrusion Specs", "Ports"};
    PyObject* tables[] = {package_helpers.layer_table, package_helpers.extrusion_table,
                          package_helpers.port_spec_table};
    for (int i = 0; i < 3; ++i) {
        if (html) out += std::string("<div><details><summary>") + titles[i] + "</summary>";
        else out += std::string("\n\n") + titles[i] + ":\n";
        if (!append_table(out, self, tables[i], html)) return nullptr;
        if (html) out += "</details></div>";
    }
    std::string optical = medium_text(*technology, 0), electrical = medium_text(*technology, 1);
    // medium_text returns a plain string and has no failure value, so an error raised while a
    // medium was turned into text shows up only in the error indicator.
    if (PyErr_Occurred()) return nullptr;
    out += html ? "<div><details><summary>Background medium</summary><ul><li>Optical: "
                : "\n\nBackground medium:\n- Optical: ";
    if (optical == "None") out += optical;
    else escaped(optical);
    out += html ? "</li><li>Electrical: " : "\n- Electrical: ";
    if (electrical == "None") out += electrical;
    else escaped(electrical);
    out += html ? "</li></ul></details></div><div>Connections: " : "\n\nConnections: ";
    PyRef connections(connections_list(*technology));
    std::string connections_text;
    // A failed connections_list gives a null argument, which append_python_text reports as
    // failure. The text goes to a separate string first, because it still has to pass through
    // `escaped`.
    if (!append_python_text(connections_text, connections ? PyObject_Repr(connections.borrow()) : nullptr))
        return nullptr;
    escaped(connections_text);
    if (html) out += "</div>";
    return text_to_python(out);
}

PyObject* technology_repr(PyObject* self) { return views(self, false); }
PyObject* technology_repr_html(PyObject* self, PyObject*) { return views(self, true); }

PyObject* technology_str(PyObject* self) { return generic_str<TechnologyObject>(self); }

PyObject* technology_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and foreign types give NotImplemented, which lets Python try the other
    // operand. For == it then falls back to identity, so comparing with None is False and not an
    // error.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &technology_type)) Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of<TechnologyObject>(self);
    // The second operand is resolved only if the first has a core, so at most one error is raised.
    // A null `b` therefore stands for a failure on either side.
    auto* b = a ? core_of<TechnologyObject>(other) : nullptr;
    if (!b) return nullptr;
    bool equal = *a == *b;
    // For equal technologies, == computes true == true and gives True, while != computes true ==
    // false and gives False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// The function takes three arguments while PyCFunction takes two. Going through void (*)(void)
// avoids the compiler's warning about mismatched function types. The interpreter picks the right
// call from METH_KEYWORDS, so each entry that uses this macro needs that flag.
#define KEYWORD_METHOD(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function))

// The opening "name($self, ...)" followed by "--" and a blank line is a form CPython recognises:
// it becomes __text_signature__, which inspect.signature and help() show, and is left out of
// __doc__. The signature has to be kept in step with the format string of its function by hand.
PyMethodDef technology_methods[] = {
    {"add_layer", technology_add_layer, METH_VARARGS,
     "add_layer($self, layer_name, layer_spec)\n--\n\nAdd a new layer to this technology.\n\nArgs:\n    layer_name (str): Layer "
     "name.\n    layer_spec (LayerSpec): Layer specification.\n\nReturns:\n    Technology: This technology."},
    {"remove_layer", technology_remove_layer, METH_VARARGS,
     "remove_layer($self, layer_name)\n--\n\nRemove a layer from this technology.\n\nReturns:\n    Technology: This technology."},
    {"add_port", technology_add_port, METH_VARARGS,
     "add_port($self, port_name, port_spec)\n--\n\nAdd a new port specification to this technology.\n\nReturns:\n    "
     "Technology: This technology."},
    {"remove_port", technology_remove_port, METH_VARARGS,
     "remove_port($self, port_name)\n--\n\nRemove a port specification from this technology.\n\nReturns:\n    Technology: "
     "This technology."},
    {"add_connection", KEYWORD_METHOD(technology_add_connection), METH_VARARGS | METH_KEYWORDS,
     "add_connection($self, layer1, layer2)\n--\n\nAdd an electrical connection between two layers.\n\nReturns:\n    "
     "Technology: This technology."},
    {"remove_connection", KEYWORD_METHOD(technology_remove_connection), METH_VARARGS | METH_KEYWORDS,
     "remove_connection($self, layer1, layer2)\n--\n\nRemove the electrical connection between two layers.\n\nReturns:\n    "
     "Technology: This technology."},
    {"insert_extrusion_spec", technology_insert_extrusion_spec, METH_VARARGS,
     "insert_extrusion_spec($self, index, extrusion_spec)\n--\n\nInsert an extrusion specification before 'index'.\n\n"
     "Returns:\n    Technology: This technology."},
    {"pop_extrusion_spec", technology_pop_extrusion_spec, METH_VARARGS,
     "pop_extrusion_spec($self, index=-1)\n--\n\nRemove and return the extrusion specification at 'index'.\n\nReturns:\n    "
     "ExtrusionSpec: The removed specification."},
    {"get_background_medium", technology_get_background_medium, METH_VARARGS,
     "get_background_medium($self, classification)\n--\n\nBackground medium for 'optical' or 'electrical' simulations."},
    {"extrusion_layers", technology_extrusion_layers, METH_NOARGS,
     "extrusion_layers($self)\n--\n\nLayers used by the extrusion specifications.\n\nReturns:\n    set[tuple[int, int]]"},
    {"update", KEYWORD_METHOD(technology_update), METH_VARARGS | METH_KEYWORDS,
     "update($self, *args, **kwargs)\n--\n\nRebuild this parametric technology with updated arguments.\n\nReturns:\n    "
     "Technology: This technology."},
    {"copy", KEYWORD_METHOD(technology_copy), METH_VARARGS | METH_KEYWORDS,
     "copy($self, deep=False)\n--\n\nCopy this technology.\n\nArgs:\n    deep (bool): When set, the specifications are "
     "copied too.\n\nReturns:\n    Technology: The copy."},
    {"__copy__", technology_copy_protocol, METH_NOARGS, "__copy__($self)\n--\n\nShallow copy."},
    {"__deepcopy__", KEYWORD_METHOD(technology_deepcopy), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo=None)\n--\n\nDeep copy."},
    {"_repr_html_", technology_repr_html, METH_NOARGS, "_repr_html_($self)\n--\n\nHTML view of the technology."},
    QUARVANE_ADD_GDS_PROPERTY_METHOD(TechnologyObject),
    {nullptr, nullptr, 0, nullptr},
};

// The cast is not checked at run time. It holds because this function is registered under
// TechnologyType, so it must not be registered for another type code.
PyObject* wrap_any_technology(const std::shared_ptr<zolt::BaseType>& object) {
    return wrap_technology(std::static_pointer_cast<zolt::Technology>(object));
}

// A namespace-scope object, so its constructor runs during static initialisation and needs no call
// from the module's start-up code.
WrapperRegistration technology_registration(zolt::TechnologyType, wrap_any_technology);

}  // namespace

// PyVarObject_HEAD_INIT ends with a comma of its own, which is why `.tp_name` can follow it on the
// same line. The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot derive a class from
// Technology.
PyTypeObject technology_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "quarvane.Technology",
    .tp_basicsize = sizeof(TechnologyObject),
    .tp_dealloc = generic_dealloc<TechnologyObject>,
    .tp_repr = technology_repr,
    .tp_str = technology_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Technology(name, version, layers, extrusion_specs, ports, background_medium, connections=())\n--\n\n"
              "Technology specifications.\n\n"
              "Args:\n"
              "    name (str): Technology name.\n"
              "    version (str): Technology version.\n"
              "    layers (dict[str, LayerSpec]): Layer specifications by layer name.\n"
              "    extrusion_specs (list[ExtrusionSpec]): Extrusion specifications, in order.\n"
              "    ports (dict[str, PortSpec]): Port specifications by name.\n"
              "    background_medium: One solver medium, or a dictionary with separate media for the\n"
              "      'optical' and 'electrical' frequency ranges.\n"
              "    connections (Sequence[tuple[Layer, Layer]]): Layer pairs that are electrically\n"
              "      connected.",
    .tp_richcompare = technology_richcompare,
    .tp_methods = technology_methods,
    .tp_getset = technology_getset,
    .tp_init = technology_init,
    .tp_new = generic_new<TechnologyObject>,
};

// The way for other code to obtain a Technology object from a core record; the copies above and
// the registered wrapper function both go through it.
PyObject* wrap_technology(const std::shared_ptr<zolt::Technology>& technology) {
    return wrap_core<TechnologyObject>(&technology_type, technology);
}

// Gives access to the stored function name and keyword arguments without touching reference
// counts: both results are borrowed and last as long as the parametric data does. Either may be
// null even when true is returned, so callers must test them. On false the outputs are not written
// and no Python error is set.
bool technology_recipe_parts(const zolt::Technology& technology, PyObject** function, PyObject** kwargs) {
    // dynamic_cast gives null both for a technology without parametric data and for data of
    // another kind, so one test covers both.
    auto* recipe = dynamic_cast<const PyParametricData*>(technology.parametric_data.get());
    if (!recipe) return false;
    *function = recipe->function;
    *kwargs = recipe->kwargs;
    return true;
}

}  // namespace quarvane
