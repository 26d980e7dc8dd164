// load_layout and write_layout.
#include "python/layout/layout_functions.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <new>
#include <unordered_set>
#include <vector>

#include "core/base/text.h"
#include "core/hierarchy/component.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_writer.h"
#include "layout/oasis/oasis_entry.h"
#include "layout/read_layout.h"
#include "python/hierarchy/component_object.h"
#include "python/base/ctrl_c.h"
#include "python/technology/layer_spec_object.h"
#include "python/base/module_table.h"
#include "python/base/module_state.h"
#include "python/base/properties_object.h"
#include "python/base/py_ref.h"
#include "python/technology/technology_object.h"
#include "python/base/without_gil.h"
#include "python/base/wrapper.h"
#include "viewport/viewport_overlay_payload.h"



namespace quarvane {

namespace {

// Copies by explicit length and leaves the bytes object to its owner, who still has to release it.
std::string bytes_text(PyObject* converted) {
    return std::string(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
}

// OASIS by name only: ".oas" or ".OAS", or ".oasis" or ".OASIS".
bool is_oasis_name(const std::string& name) {
    auto ends = [&name](const char* suffix) {
        // The length test must come first: for a name shorter than the suffix, the subtraction
        // would wrap around. For "ab.oas" and ".oas" the comparison starts at 6 - 4 = 2.
        const std::size_t n = std::char_traits<char>::length(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    return ends(".oas") || ends(".OAS") || (name.size() >= 6 && (ends(".oasis") || ends(".OASIS")));
}

// The keys of the map's names that are not UTF-8, by the rule of cell_keys.h over its names.
zolt::layout::CellKeys map_keys(const std::unordered_map<std::string, std::shared_ptr<zolt::Component>>& map) {
    // Points at the map's own strings instead of copying them, so the map must stay unchanged
    // while the keys are built.
    std::vector<const std::string*> escaped;
    for (const auto& entry : map)
        if (!zolt::utf8_valid(entry.first)) escaped.push_back(&entry.first);
    // The lambda lets the key builder ask whether a text is already taken by a name in the map.
    return zolt::layout::escaped_cell_keys(std::move(escaped),
                                           [&map](const std::string& text) { return map.count(text) != 0; });
}

}  // namespace

// Whatever the callable returns is dropped; success means that no exception is pending afterwards.
bool call_component_callback(PyObject* callable, const std::shared_ptr<zolt::Component>& component) {
    PyRef wrapper(wrap_component(component));
    if (!wrapper) return false;
    PyRef result(PyObject_CallOneArg(callable, wrapper.borrow()));
    return PyErr_Occurred() == nullptr;
}

// Without a dictionary the result is a new reference; with one, it is the same pointer the caller
// passed, with no reference added. On failure a given dictionary keeps the entries stored so far.
// A null file_keys means that the keys are worked out from the map here.
PyObject* component_map_to_python_dict(const std::unordered_map<std::string, std::shared_ptr<zolt::Component>>& map,
                                       PyObject* dictionary, const zolt::layout::CellKeys* file_keys) {
    // A given dictionary stays the caller's; a new one is released on failure. A new one is
    // made at its full size: each growth of a large table is a large allocation, and on the
    // heap that the reader's threads are still handing memory back to, each such allocation
    // first sorts what they returned since the last one.
#if PY_VERSION_HEX < 0x030E0000
    PyRef made(dictionary ? nullptr : _PyDict_NewPresized(static_cast<Py_ssize_t>(map.size())));
#else
    PyRef made(dictionary ? nullptr : PyDict_New());
#endif
    PyObject* dict = dictionary ? dictionary : made.borrow();
    if (!dict) return nullptr;
    // The components were made on other threads, so each wrap would wait for its component's
    // memory in turn: the first bytes of the object and of its counts (ahead of the object
    // when made together) are asked for some entries ahead.
    constexpr int lead = 8;
    // A second iterator over the same map, running in front of the main loop. The two stay in step
    // because the map is not changed in between.
    auto ahead = map.begin();
    auto fetch = [&ahead, &map] {
        if (ahead == map.end()) return;
        // A null component is not prefetched, but the iterator still moves on, which keeps the
        // distance constant.
        if (const zolt::Component* core = ahead->second.get()) {
            // The second argument, 1, asks for the memory in order to write, as wrapping changes
            // the counts. A prefetch is just a hint and does not fault, so it does no harm when
            // the counts were allocated elsewhere.
            __builtin_prefetch(reinterpret_cast<const char*>(core) - 2 * sizeof(void*), 1);
            __builtin_prefetch(&core->python_object, 1);
        }
        ++ahead;
    };
    zolt::layout::CellKeys own_keys;
    if (!file_keys && !guarded_run([&] { own_keys = map_keys(map); })) return nullptr;
    const zolt::layout::CellKeys& keys = file_keys ? *file_keys : own_keys;
    // Requests entries 0 to 7; the loop then requests entry 8 while wrapping entry 0, entry 9 with
    // entry 1, and so on. In a map of fewer than 8 entries the iterator simply stays at the end.
    for (int k = 0; k < lead; ++k) fetch();
    for (const auto& [name, component] : map) {
        fetch();
        PyRef wrapper(wrap_component(component));
        // The key is made only if the wrapper exists, so the single test of the key below covers a
        // failure of either.
        PyRef key(wrapper ? text_to_python(zolt::layout::cell_key(keys, name)) : nullptr);
        if (!key || PyDict_SetItem(dict, key.borrow(), wrapper.borrow()) < 0) return nullptr;
    }
    // Hands a newly made dictionary over to the caller. With a given dictionary, made is empty and
    // this does nothing.
    made.release();
    return dict;
}

PyObject* component_list_to_python(const std::vector<std::shared_ptr<zolt::Component>>& components) {
    return list_of_items(components.size(), [&](std::size_t i) { return wrap_component(components[i]); });
}


extern const char load_layout_function_doc[] =
    "load_layout(filename, technology=None, layers=None, cell_names=None, library_properties=False, "
    "post_load_function=None, compact=\"auto\", temp_dir=None)\n--\n\n"
    "Load a layout file as components.\n\n"
    "Args:\n"
    "    filename: Path to a GDSII or OASIS file.\n"
    "    technology: Technology of the loaded components; None uses config.default_technology.\n"
    "    layers: Iterable of layers (pairs or layer names of the technology); only these are loaded.\n"
    "    cell_names: Iterable of cell names; only these cells and the cells they depend on are loaded.\n"
    "    library_properties: If True, also return the library properties of the file.\n"
    "    post_load_function: Function called with each loaded component. It works on the loaded\n"
    "      components in place and is applied to every component of the hierarchy.\n"
    "    compact: True, False or \"auto\" (compact files of 256 MiB and more).\n"
    "    temp_dir: Directory for the temporary files of a compact load; None uses anonymous files.\n\n"
    "Returns:\n"
    "    Dictionary of components indexed by name, or a tuple of that dictionary and the library\n"
    "    properties when library_properties is True.";

// Checks and converts the Python arguments first, reads the file without the GIL, and then,
// holding it again, reports errors, runs the callbacks and builds the dictionary. A plain dict is
// returned unless library_properties was asked for.
PyObject* load_layout_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename",           "technology", "layers",   "cell_names", "library_properties",
                                     "post_load_function", "compact",    "temp_dir", nullptr};
    PyObject* converted = nullptr;
    PyObject* technology_arg = nullptr;
    PyObject* layers_arg = nullptr;
    PyObject* cell_names_arg = nullptr;
    int want_library_properties = 0;
    PyObject* post_load = nullptr;
    PyObject* compact_arg = nullptr;
    PyObject* temp_dir_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|OOOpOOO:load_layout", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &technology_arg, &layers_arg,
                                     &cell_names_arg, &want_library_properties, &post_load, &compact_arg,
                                     &temp_dir_arg))
        return nullptr;
    PyRef converted_bytes(converted);
    const std::string file_name = bytes_text(converted);
    converted_bytes.reset();

    bool compact = false;
    if (!compact_arg || (PyUnicode_Check(compact_arg) && PyUnicode_CompareWithASCIIString(compact_arg, "auto") == 0)) {
        std::error_code code;
        // This overload reports through code instead of throwing. A file whose size can't be read
        // counts as not compact, and the load below goes ahead with that setting.
        const auto size = std::filesystem::file_size(file_name, code);
        compact = !code && size >= 268435456u;
    } else if (PyBool_Check(compact_arg)) {
        // Reached only for real bool objects; 1, 0 and None end in the ValueError below.
        compact = compact_arg == Py_True;
    } else {
        PyErr_SetString(PyExc_ValueError, "'compact' must be True, False, or 'auto'.");
        return nullptr;
    }
    std::string temp_dir;
    if (temp_dir_arg && temp_dir_arg != Py_None) {
        PyObject* dir = nullptr;
        if (!PyUnicode_FSConverter(temp_dir_arg, &dir)) return nullptr;
        PyRef dir_bytes(dir);
        temp_dir = bytes_text(dir);
    }
    // Turns None into null, so that later tests treat it like an omitted argument.
    if (post_load == Py_None) post_load = nullptr;
    if (post_load && !PyCallable_Check(post_load)) {
        PyErr_SetString(PyExc_TypeError, "'post_load_function' must be callable.");
        return nullptr;
    }
    // Owns the configured default while technology_arg borrows from it, so it has to live until
    // the layers, which are resolved through technology_arg, have been read.
    PyRef default_technology;
    if (!technology_arg || technology_arg == Py_None) {
        default_technology.reset(config_default_technology());
        if (!default_technology) return nullptr;
        technology_arg = default_technology.borrow();
    } else if (!PyObject_TypeCheck(technology_arg, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance.");
        return nullptr;
    }
    // This shared copy carries the core technology through the load, independently of the Python
    // object it came from.
    std::shared_ptr<zolt::Technology> technology = reinterpret_cast<TechnologyObject*>(technology_arg)->core;

    zolt::LayerSet layers;
    if (layers_arg && layers_arg != Py_None) {
        PyRef iterator(PyObject_GetIter(layers_arg));
        if (!iterator) {
            PyErr_SetString(PyExc_TypeError, "Unable to get iterator from argument 'layers'.");
            return nullptr;
        }
        while (PyRef item{PyIter_Next(iterator.borrow())}) {
            zolt::Layer layer;
            if (!layer_spec_layer_arg(item.borrow(), technology_arg, "layers", true, layer)) {
                // Replaces the exception of the failed conversion, so the caller sees a
                // RuntimeError for a bad layer item.
                PyErr_SetString(PyExc_RuntimeError, "Unable to get layer from 'layers'.");
                return nullptr;
            }
            layers.insert(layer);
        }
        // The loop ends on null for exhaustion and for an exception in the iterator alike; only
        // the second leaves an error set.
        if (PyErr_Occurred()) return nullptr;
    }
    std::vector<std::string> cell_names;
    if (cell_names_arg && cell_names_arg != Py_None) {
        PyRef iterator(PyObject_GetIter(cell_names_arg));
        if (!iterator) {
            PyErr_SetString(PyExc_TypeError, "Unable to get iterator from argument 'cell_names'.");
            return nullptr;
        }
        while (PyRef item{PyIter_Next(iterator.borrow())}) {
            if (!PyUnicode_Check(item.borrow())) {
                PyErr_SetString(PyExc_TypeError, "Items in 'cell_names' must be strings.");
                return nullptr;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item.borrow(), &size);
            if (!text) return nullptr;
            cell_names.emplace_back(text, static_cast<std::size_t>(size));
        }
        if (PyErr_Occurred()) return nullptr;
    }

    zolt::ErrorHandler error;
    std::shared_ptr<zolt::Properties> library_properties;
    zolt::ComponentMap components;
    zolt::layout::CellKeys cell_keys;
    std::exception_ptr thrown;
    CtrlCCheck ctrl_c;
    // The reader's storage is freed beside the wrapping below. Declared after `technology`, so
    // that on every way out it is joined first: the release then never drops the technology's
    // last owner.
    zolt::DeferredRelease release;
    auto join_release = [&release] {
        // Joining may take a while, and other Python threads can run in the meantime.
        WithoutGil unlocked;
        release.join();
    };
    {
        WithoutGil unlocked;
        try {
            // No Python object may be touched in this scope, because the GIL is released. Errors
            // go to the handler, and exceptions are kept for later.
            components = zolt::load_layout(file_name, library_properties, technology, layers, cell_names, compact,
                                           temp_dir, error, &release, &cell_keys);
        } catch (...) {
            // Memory running out, or a thread the system would not give: raised below.
            components.clear();
            // Setting a Python exception needs the GIL, so the C++ one is stored and rethrown
            // after the scope has taken the GIL back.
            thrown = std::current_exception();
        }
    }
    default_technology.reset();
    if (thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (...) {
            set_error_from_exception();
        }
        return nullptr;
    }
    // Asked before the handler, since an interrupted read may also have recorded errors, and the
    // interrupt is what the caller should see.
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    if (post_load) {
        // Callbacks run arbitrary code: nothing else runs beside them.
        join_release();
        // Runs in the order of the map, not of the hierarchy. The first callback that raises ends
        // the load, and no dictionary is returned.
        for (const auto& [name, component] : components)
            if (!call_component_callback(post_load, component)) return nullptr;
    }
    // Uses the keys the reader filled in, which saves working them out again from the names. It
    // comes after the callbacks, so the dictionary is built from components they have already
    // changed.
    PyRef dict(component_map_to_python_dict(components, nullptr, &cell_keys));
    // Compact imports and one-thread reads free on this thread, as the readers do.
    if (dict && !compact && zolt::layout::gds_reader_threads() > 1) {
        // Every component now has its wrapper in the dictionary, which outlives the release:
        // the table's owners are never the last, so it is freed beside the rest untouched by
        // Python.
        try {
            // The map is moved away here, so components must not be used from this point on.
            release.release(std::make_unique<zolt::ComponentMap>(std::move(components)));
        } catch (const std::bad_alloc&) {
            // Short of memory: freed here.
        }
    }
    join_release();
    // Comes after the join, so if this is the last owner, the technology is freed on this thread
    // with the GIL held.
    technology.reset();
    // Covers a failed dictionary too: release then gives null, and the exception is already set.
    if (!dict || !want_library_properties) return dict.release();
    // A file without properties gives an empty Properties object, so the second element of the
    // tuple is present in either case.
    if (!library_properties && !guarded_run([&] { library_properties = std::make_shared<zolt::Properties>(); }))
        return nullptr;
    PyRef properties(wrap_properties(library_properties));
    if (!properties) return nullptr;
    // The tuple takes its own references; the two local owners release theirs on return.
    return PyTuple_Pack(2, dict.borrow(), properties.borrow());
}

extern const char write_layout_function_doc[] =
    "write_layout(filename, *components, paths_to_polygons=True, compression_level=9, fracture_limit=0, "
    "library_name=\"LIBRARY\", library_properties=None, pre_export_function=None)\n--\n\n"
    "Write components and their dependencies as a layout file.\n\n"
    "Args:\n"
    "    filename: Path of the file; names ending in .oas or .oasis are written as OASIS, any\n"
    "      other name as GDSII.\n"
    "    *components: Components to write.\n"
    "    paths_to_polygons: Write paths as their outline polygons.\n"
    "    compression_level: OASIS compression level from 0 to 9.\n"
    "    fracture_limit: GDSII polygons with more vertices than this are written as triangles\n"
    "      (limits below 5 never fracture).\n"
    "    library_name: GDSII library name.\n"
    "    library_properties: OASIS library properties.\n"
    "    pre_export_function: Function called with a copy of each component before it is written.";

PyObject* write_layout_function(PyObject*, PyObject* args, PyObject* kwds) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // The file name is taken by position, so a call that passes it only as a keyword ends here.
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "write_layout() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &converted)) return nullptr;
    PyRef converted_bytes(converted);
    const std::string file_name = bytes_text(converted);
    converted_bytes.reset();
    static const char* keywords[] = {"paths_to_polygons", "compression_level",  "fracture_limit",
                                     "library_name",      "library_properties", "pre_export_function", nullptr};
    int paths_to_polygons = 1;
    unsigned char compression_level = 9;
    long long fracture_limit = 0;
    const char* library_name = "LIBRARY";
    PyObject* library_properties_arg = Py_None;
    PyObject* pre_export = Py_None;
    // The positional arguments vary in number and are read by hand, so the parser gets an empty
    // tuple and handles nothing but the keywords.
    PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    // The "b" format stores into an unsigned char and raises OverflowError for values outside 0 to
    // 255.
    if (!PyArg_ParseTupleAndKeywords(empty.borrow(), kwds, "|pbLsOO:write_gds", const_cast<char**>(keywords),
                                     &paths_to_polygons, &compression_level, &fracture_limit, &library_name,
                                     &library_properties_arg, &pre_export))
        return nullptr;
    empty.reset();
    std::vector<std::shared_ptr<zolt::Component>> components;
    // Starts at 1, after the file name. The reported position counts from 1 with the file name as
    // the first, so a wrong first component is given as 2.
    for (Py_ssize_t i = 1; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (!PyObject_TypeCheck(item, &component_type)) {
            PyErr_Format(PyExc_TypeError, "Argument in positin %zd is not an instance of 'Component'.", i + 1);
            return nullptr;
        }
        const std::shared_ptr<zolt::Component>& core = reinterpret_cast<ComponentObject*>(item)->core;
        if (!core) {
            PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(item)->tp_name);
            return nullptr;
        }
        // The vector holds owning copies, so the components stay alive throughout the write,
        // whatever the callback does.
        components.push_back(core);
    }
    if (pre_export != Py_None && !PyCallable_Check(pre_export)) {
        PyErr_SetString(PyExc_TypeError, "'pre_export_function' must be callable.");
        return nullptr;
    }
    std::shared_ptr<zolt::Properties> library_properties;
    if (library_properties_arg != Py_None) {
        if (!PyObject_TypeCheck(library_properties_arg, &properties_type)) {
            PyErr_SetString(PyExc_TypeError, "'library_properties' must be a Properties instance.");
            return nullptr;
        }
        library_properties = reinterpret_cast<PropertiesObject*>(library_properties_arg)->core;
    }
    zolt::ComponentCallback callback;
    if (pre_export != Py_None) callback = ComponentCallbackAdapter{pre_export};
    // The name alone picks the format, and with it the options that count: compression_level and
    // library_properties reach only the OASIS writer, fracture_limit and library_name only the
    // GDSII one. Options of the other format are checked for type and then ignored.
    const bool oasis = is_oasis_name(file_name);
    const bool written = run_layout_writer(
        [&](zolt::ErrorHandler& error) {
            return oasis ? zolt::layout::write_oas(file_name, components, paths_to_polygons != 0, compression_level,
                                                   library_properties, callback, error)
                         : zolt::layout::write_gds(file_name, components, paths_to_polygons != 0,
                                                   static_cast<std::uint64_t>(fracture_limit), library_name, callback,
                                                   error);
        },
        oasis ? "Unable to prepare components for OASIS export." : "Unable to prepare components for GDSII export.");
    if (!written) return nullptr;
    Py_RETURN_NONE;
}

// Shared by both export functions. Returns true only when nothing was raised; after false a Python
// exception is pending and the caller just returns nullptr. The order of the checks decides which
// of several problems is reported.
bool run_layout_writer(const std::function<bool(zolt::ErrorHandler&)>& write, const char* fallback) {
    zolt::ErrorHandler error;
    bool ok = false;
    // Created before the writer starts, so that it spans the whole write.
    CtrlCCheck ctrl_c;
    const bool ran = guarded_run([&] { ok = write(error); });
    // Before any other error: what the interrupted writer recorded is only its way out.
    if (ctrl_c.raise_if_interrupted()) return false;
    // The first test catches a C++ exception from the writer, the second a Python exception, such
    // as one raised in the pre-export callback. Either is kept and not overwritten by the
    // handler's errors.
    if (!ran || PyErr_Occurred()) return false;
    // A writer may return false without recording a reason; the fallback text then makes sure that
    // there is an error to raise.
    if (!ok && !error.failed()) error.error(fallback);
    // Also runs after a successful write, so that anything else the handler collected is reported.
    return !raise_error_handler(error);
}

}  // namespace quarvane
