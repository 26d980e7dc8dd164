// set_unique_names and Component.write_gds.
#include <new>

#include "core/hierarchy/component.h"
#include "core/hierarchy/unique_names.h"
#include "layout/gds/gds_writer.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_object.h"
#include "python/layout/layout_functions.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"


namespace quarvane {

namespace {

// Each argument a Component or an iterator over Components, in order, repetitions kept (the
// rule of find_top_level).
bool gather_components(PyObject* args, std::vector<std::shared_ptr<zolt::Component>>& out) {
    // On failure the output may already hold components from earlier arguments, so it is to be
    // used only after a true result.
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        if (is_component(argument)) {
            // A component object with an empty core contributes nothing to the output.
            if (auto core = component_core_of(argument)) out.push_back(std::move(core));
            continue;
        }
        // PyIter_Check accepts iterators, such as a generator or iter(some_list), and not a list
        // as such.
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a 'Component' instance.", i);
            return false;
        }
        // PyIter_Next returns null both at the end and on an exception; the PyErr_Occurred test
        // after the loop tells the two apart.
        while (PyRef item{PyIter_Next(argument)}) {
            const bool ok = is_component(item.borrow());
            if (ok) {
                if (auto core = component_core_of(item.borrow())) out.push_back(std::move(core));
            }
            // Released before the error is set, so a finalizer triggered by the release does not
            // run with that exception pending.
            item.reset();
            if (!ok) {
                PyErr_SetString(PyExc_TypeError, "Item in iterable is not a 'Component' instance.");
                return false;
            }
        }
        if (PyErr_Occurred()) return false;
    }
    return true;
}

}  // namespace

extern const char component_write_gds_doc[] =
    "write_gds($self, filename=\"\", paths_to_polygons=True, fracture_limit=0, pre_export_function=None)\n--\n\n"
    "Export this component as a GDSII file.\n\n"
    "Args:\n"
    "    filename: Path of the file; empty uses the component's name (printable characters other than\n"
    "      path separators) with the extension .gds, in the working directory.\n"
    "    paths_to_polygons: Write paths as their outline polygons.\n"
    "    fracture_limit: Polygons with more vertices than this are written as triangles (limits\n"
    "      below 5 never fracture).\n"
    "    pre_export_function: Function called with a copy of each component before it is written.\n\n"
    "Returns:\n"
    "    This component.";

PyObject* component_write_gds(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "paths_to_polygons", "fracture_limit", "pre_export_function", nullptr};
    PyObject* converted = nullptr;
    int paths_to_polygons = 1;
    long long fracture_limit = 0;
    PyObject* pre_export = Py_None;
    // PyUnicode_FSConverter creates a new bytes object. If a later argument fails to parse, the
    // parser calls the converter again to release it, so the early return needs no cleanup.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O&pLO:write_gds", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &paths_to_polygons, &fracture_limit,
                                     &pre_export))
        return nullptr;
    std::string file_name;
    // Takes ownership of the bytes and releases them at the end of the block, after the copy. With
    // the filename omitted, converted is null and the name stays empty.
    if (PyRef held{converted}) {
        file_name.assign(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
    }
    if (pre_export != Py_None && !PyCallable_Check(pre_export)) {
        PyErr_SetString(PyExc_TypeError, "'pre_export_function' must be callable.");
        return nullptr;
    }
    const std::shared_ptr<zolt::Component>& component = reinterpret_cast<ComponentObject*>(self)->core;
    if (!component) {
        PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    // Left empty without a pre_export_function, so the writer can tell that there is nothing to
    // call.
    zolt::ComponentCallback callback;
    if (pre_export != Py_None) callback = ComponentCallbackAdapter{pre_export};
    const bool written = run_layout_writer(
        [&](zolt::ErrorHandler& error) {
            // The cast makes a negative limit a very large one: -1 arrives as
            // 18446744073709551615, a vertex count no polygon reaches.
            return zolt::layout::write_component_gds(component, file_name, paths_to_polygons != 0,
                                                     static_cast<std::uint64_t>(fracture_limit), callback, error);
        },
        "Unable to prepare components for GDSII export.");
    if (!written) return nullptr;
    // The method returns its own object, which allows chained calls; the caller must receive a new
    // reference.
    Py_INCREF(self);
    return self;
}


extern const char set_unique_names_function_doc[] =
    "set_unique_names(*components)\n--\n\n"
    "Ensure the set of components and their dependencies have unique names.\n\n"
    "Args:\n"
    "    *components: Components or iterables of components.\n\n"
    "Returns:\n"
    "    List of the components whose names were changed.";

// The arguments are gathered completely before renaming starts, so a wrong argument raises
// TypeError with no name changed. The result lists the renamed components, not those passed in.
PyObject* set_unique_names_function(PyObject*, PyObject* args) {
    std::vector<std::shared_ptr<zolt::Component>> components;
    if (!gather_components(args, components)) return nullptr;
    return component_list_to_python(zolt::set_unique_names(components));
}

}  // namespace quarvane
