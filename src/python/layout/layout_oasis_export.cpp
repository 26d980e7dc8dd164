// Component.write_oas.
#include "core/hierarchy/component.h"
#include "core/hierarchy/unique_names.h"
#include "layout/oasis/oasis_entry.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_object.h"
#include "python/layout/layout_functions.h"
#include "python/base/properties_object.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"

namespace quarvane {

// Writes a component to an OASIS file and hands the same component back, so that calls can be
// chained. The method checks its arguments first, then settles the file name, and only then starts
// the writer, so a bad argument raises before any writing begins. The write itself is a closure
// run by run_layout_writer, which supplies the error handler and turns a failure into a Python
// exception. The signature in the doc string repeats the defaults set in the method, so the two
// must change together.
extern const char component_write_oas_doc[] =
    "write_oas($self, filename=\"\", paths_to_polygons=True, compression_level=9, library_properties=None, "
    "pre_export_function=None)\n--\n\n"
    "Export this component as an OASIS file.\n\n"
    "Args:\n"
    "    filename: Path of the file; empty uses the component's name (printable characters other than\n"
    "      path separators) with the extension .oas, in the working directory.\n"
    "    paths_to_polygons: Write paths as their outline polygons.\n"
    "    compression_level: 0 writes cell bodies as they are; 1 to 9 compress each cell body.\n"
    "    library_properties: Properties of the file itself.\n"
    "    pre_export_function: Function called with a copy of each component before it is written.\n\n"
    "Returns:\n"
    "    This component.";

PyObject* component_write_oas(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "paths_to_polygons", "compression_level", "library_properties",
                                     "pre_export_function", nullptr};
    PyObject* converted = nullptr;
    int paths_to_polygons = 1;
    unsigned char compression_level = 9;
    PyObject* library_properties_arg = Py_None;
    PyObject* pre_export = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O&pbOO:write_oas", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &paths_to_polygons, &compression_level,
                                     &library_properties_arg, &pre_export))
        return nullptr;
    // PyUnicode_FSConverter yields a new bytes object, which the PyRef now owns on every return
    // path. It stays null when filename was omitted, and file_name is then empty, just as for
    // filename="".
    PyRef path_bytes(converted);
    std::string file_name;
    if (path_bytes)
        file_name.assign(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
    std::shared_ptr<zolt::Properties> library_properties;
    if (library_properties_arg != Py_None) {
        if (!PyObject_TypeCheck(library_properties_arg, &properties_type)) {
            PyErr_SetString(PyExc_TypeError, "'library_properties' must be a Properties instance.");
            return nullptr;
        }
        library_properties = reinterpret_cast<PropertiesObject*>(library_properties_arg)->core;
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
    if (file_name.empty()) {
        // An OASIS file under the GDSII default name would overwrite the component's GDSII file.
        file_name = zolt::default_layout_filename(component->name);
        // Swaps the last four characters, so "ring.gds" becomes "ring.oas". This relies on the
        // default name ending in a dot and three letters.
        file_name.replace(file_name.size() - 4, 4, ".oas");
    }
    // Without a pre_export_function the callback stays empty. Otherwise it holds a borrowed
    // pointer, valid because the caller's arguments outlive this call.
    zolt::ComponentCallback callback;
    if (pre_export != Py_None) callback = ComponentCallbackAdapter{pre_export};
    const bool written = run_layout_writer(
        [&](zolt::ErrorHandler& error) {
            return zolt::layout::write_oas(file_name, {component}, paths_to_polygons != 0, compression_level,
                                           library_properties, callback, error);
        },
        "Unable to prepare components for OASIS export.");
    // The Python exception is already set here, so returning null is enough.
    if (!written) return nullptr;
    Py_INCREF(self);
    return self;
}

}  // namespace quarvane
