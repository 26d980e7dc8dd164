// The Python type _ViewportScene: an immutable viewport scene and its record views.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/technology/technology_object.h"
#include "python/viewport/viewport_request_args.h"
#include "python/base/wrapper.h"
#include "viewport/viewport_assets.h"
#include "viewport/viewport_direct_field.h"
#include "viewport/viewport_from_component.h"
#include "viewport/viewport_open.h"
#include "viewport/viewport_pick.h"
#include "viewport/viewport_query.h"
#include "viewport/viewport_raster.h"
#include "viewport/viewport_scene.h"

namespace quarvane {

namespace {

// The scene is a C++ member inside memory that Python allocates and frees as raw bytes, so its
// lifetime is run by hand: wrap_scene constructs it in place and viewport_scene_dealloc destroys
// it. Another member with a destructor needs the same two steps.
struct ViewportSceneObject {
    PyObject_HEAD
    std::shared_ptr<zolt::ViewportScene> scene;
};

// Returns a reference into the Python object and adds no owner. Methods that release the
// interpreter lock copy the shared pointer into a local first, so the scene outlives the request;
// the record readers keep the lock and bind a plain reference.
const std::shared_ptr<zolt::ViewportScene>& scene_of(PyObject* self) {
    return reinterpret_cast<ViewportSceneObject*>(self)->scene;
}

void viewport_scene_dealloc(PyObject* self) {
    // tp_free gives the bytes back without running C++ destructors, so the shared pointer has to
    // be destroyed first. Without this each dropped Python object would leave its share behind and
    // the scene would stay in memory.
    std::destroy_at(&reinterpret_cast<ViewportSceneObject*>(self)->scene);
    Py_TYPE(self)->tp_free(self);
}

// Takes over the caller's share of the scene and returns a new Python reference. When allocation
// fails, the Python error is already set and the share is dropped with the parameter.
PyObject* wrap_scene(PyTypeObject* type, std::shared_ptr<zolt::ViewportScene> scene) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc returns zeroed memory, not a constructed object. Placement new starts the member's
    // life; a plain assignment would treat raw bytes as a live shared pointer.
    new (&reinterpret_cast<ViewportSceneObject*>(self)->scene) std::shared_ptr<zolt::ViewportScene>(std::move(scene));
    return self;
}

// Exceptions of the core become Python errors; `fallback` names anything that is not standard.
void raise_core_exception(std::exception_ptr caught, const char* fallback) {
    // The exception is thrown again so that set_error_from_exception runs inside a handler. It is
    // passed just the fallback text, so the exception in flight is its source for the type and
    // message.
    try {
        std::rethrow_exception(caught);
    } catch (...) {
        set_error_from_exception(fallback);
    }
}

// Runs one viewer request with the interpreter lock released. False with a Python error set
// when it threw (`failure`, or MemoryError) or reported an error into `status`.
template <typename Request>
bool run_released(zolt::ErrorHandler& status, const char* failure, Request&& request) {
    // Nothing thrown by the request may leave the block between the two macros:
    // Py_END_ALLOW_THREADS takes the lock back, and an exception jumping past it would go on
    // without the lock. It is parked here and becomes a Python error once the lock is held again,
    // which setting an error requires.
    std::exception_ptr caught;
    CtrlCCheck ctrl_c;
    Py_BEGIN_ALLOW_THREADS
    try {
        request();
    } catch (...) {
        caught = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    // Ctrl-C ends an open part-way; the partial result is dropped by the caller's failure path.
    if (ctrl_c.raise_if_interrupted()) return false;
    // An exception outranks `status`: if the request threw after reporting something there, the
    // report is not raised. The order is interrupt, then exception, then reported error, so one
    // Python error is set by one source.
    if (caught) {
        raise_core_exception(caught, failure);
        return false;
    }
    return !raise_error_handler(status);
}

// Python gets its own copy of the bytes, so the vector may be destroyed as soon as this returns.
// An empty packet gives an empty bytes object, not None.
PyObject* packet_bytes(const std::vector<std::uint8_t>& packet) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data()),
                                     static_cast<Py_ssize_t>(packet.size()));
}

// Turns the scene's own validity state into a Python error. The record readers call it before
// touching the tables; tree, cell_bboxes, placements and geometry call it again after reading, so
// a scene that became invalid during the reads raises instead of returning records taken from it.
bool require_valid(const zolt::ViewportScene& scene) {
    zolt::ErrorHandler status;
    if (scene.require_valid(status)) return true;
    raise_error_handler(status);
    return false;
}

// Names and texts read from layout files (cells, layers, labels, ports) reach Python as
// load_layout gives them: bytes that are not UTF-8 become U+FFFD, so a file that loads also
// shows its names here.
PyObject* text(const std::string& value) { return text_to_python(value); }

// Paths of the cache, in the file-system encoding they were made in.
PyObject* path_text(const std::string& value) {
    return PyUnicode_DecodeFSDefaultAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* um(std::int64_t value) { return PyFloat_FromDouble(from_database_units(value)); }

// The pair is (first, count), not (first, end): five records starting at 10 give (10, 5).
// Py_BuildValue reads variable arguments by format letter, so the casts must match "K" exactly.
PyObject* range_tuple(const zolt::ViewportRecordRange& range) {
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(range.first),
                         static_cast<unsigned long long>(range.count));
}

PyObject* bounds_tuple(const zolt::ViewportIntBox& b) {
    return Py_BuildValue("((dd)(dd))", from_database_units(b.min.x), from_database_units(b.min.y),
                         from_database_units(b.max.x), from_database_units(b.max.y));
}

// A dict value: a new reference made beforehand, or a maker called only when the value's turn
// comes. Values are made one at a time and the first failure stops the rest, because a Python
// value must never be built while an earlier one's exception is pending.
class DictValue {
public:
    // Takes over the reference, also when it is null; null means that making the value failed and
    // its Python exception is pending. The constructor is implicit, so writing a PyObject* into a
    // make_dict list gives that reference away.
    DictValue(PyObject* ready) noexcept : ready_(ready), made_(true) {}
    // Stores the address of the callable, not a copy, so the value must be used before the full
    // expression that created the lambda ends. Passing the list straight to make_dict meets this;
    // keeping a DictValue in a variable would not. The enable_if leaves PyObject* arguments to the
    // constructor above, since a pointer cannot be called.
    template <class Make, class = std::enable_if_t<std::is_invocable_r_v<PyObject*, Make&>>>
    DictValue(Make&& make) noexcept
        : maker_(static_cast<void*>(&make)),
          call_([](void* maker) -> PyObject* { return (*static_cast<std::remove_reference_t<Make>*>(maker))(); }) {}

    bool ready() const noexcept { return made_; }
    // Null for a ready value that failed to be made.
    PyObject* ready_value() const noexcept { return ready_; }
    // For a ready value this hands out the one owned reference, so a second call would hand out a
    // reference nobody owns. make_dict calls it at most once per item.
    PyObject* make() const { return made_ ? ready_ : call_(maker_); }

private:
    PyObject* ready_ = nullptr;
    bool made_ = false;
    void* maker_ = nullptr;
    PyObject* (*call_)(void*) = nullptr;
};

// Fills a dict from (key, value) pairs; any value that cannot be made fails the whole dict. Every
// ready reference is released whatever happens.
PyObject* make_dict(std::initializer_list<std::pair<const char*, DictValue>> items) {
    bool ok = true;
    // Ready values are checked before the dict is created. A null one means an exception is
    // already pending, and neither PyDict_New nor a maker may run on top of it.
    for (const auto& item : items)
        if (item.second.ready() && !item.second.ready_value()) ok = false;
    PyRef dict(ok ? PyDict_New() : nullptr);
    ok = ok && dict;
    // The loop goes on to the end after a failure so that the remaining ready references are
    // released. If the third of five items fails, its exception stays pending, the makers of items
    // four and five are not called, and any ready value among them is freed.
    for (const auto& [key, value] : items) {
        if (!ok) {
            // A ready value is owned here, stored or not.
            PyRef unused(value.ready() ? value.ready_value() : nullptr);
            continue;
        }
        // PyDict_SetItemString adds its own reference, so dropping `made` is right whether or not
        // the insertion worked.
        PyRef made(value.make());
        ok = made && PyDict_SetItemString(dict.borrow(), key, made.borrow()) == 0;
    }
    return ok ? dict.release() : nullptr;
}

PyObject* u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* boolean(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// `build(i)` must return a new reference for row i, or null with a Python error set, which is what
// make_dict gives its callers.
template <class Build>
PyObject* record_list(std::size_t n, Build&& build) {
    return list_of_items(n, build);
}

// The code is the position in the table, so entries cannot be reordered without changing what
// existing records mean: 2 is one backslash, 3 is two, 5 is "//". Codes of 16 and above give an
// empty string instead of reading past the end.
const char* pattern_name(std::uint32_t code) {
    static const char* names[] = {"solid", "hollow", "\\", "\\\\", "/", "//", "|", "||",
                                  "-",     "=",      "x",  "xx",   "+", "++", ".", ":"};
    return code < 16 ? names[code] : "";
}

// The codes run in rows of four whose last column is unused: code / 4 is the vertical position and
// code % 4 the horizontal one. Code 9 is row 2, column 1, which is "S". The empty strings at 3 and
// 7 keep the later rows in place.
const char* anchor_name(std::uint32_t code) {
    static const char* names[] = {"NW", "N", "NE", "", "W", "O", "E", "", "SW", "S", "SE"};
    return code < 11 ? names[code] : "";
}

// Source types and port kinds out of range read "unknown", while patterns and anchors out of range
// are empty strings.
const char* source_type_name(std::uint32_t code) {
    static const char* names[] = {"rectangle", "circle", "polygon", "path"};
    return code < 4 ? names[code] : "unknown";
}

const char* port_kind_name(std::uint32_t code) {
    static const char* names[] = {"planar", "gaussian", "fiber"};
    return code < 3 ? names[code] : "unknown";
}

PyObject* viewport_scene_from_component(PyObject* cls, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"component", "technology", nullptr};
    PyObject* component_object = nullptr;
    PyObject* technology_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:from_component", const_cast<char**>(keywords),
                                     &component_object, &technology_object))
        return nullptr;
    // The check must come before the cast below, which reads `core` at a fixed offset; for an
    // object of another type those bytes would be something else.
    if (!PyObject_TypeCheck(component_object, &component_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (technology_object != Py_None && !PyObject_TypeCheck(technology_object, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    const std::shared_ptr<zolt::Component> component = reinterpret_cast<ComponentObject*>(component_object)->core;
    // Without a technology argument the component's own one is used. The result can be null, and
    // is passed to the builder as such.
    std::shared_ptr<zolt::Technology> technology =
        technology_object == Py_None ? (component ? component->technology : nullptr)
                                     : reinterpret_cast<TechnologyObject*>(technology_object)->core;
    zolt::ErrorHandler status;
    std::shared_ptr<zolt::ViewportScene> scene;
    try {
        // Unlike open, the build runs with the interpreter lock held, so other Python threads
        // cannot change the component or the technology midway. That is also why exceptions are
        // caught here and not by run_released.
        scene = zolt::build_viewport_scene_from_component(component, technology, status);
    } catch (...) {
        raise_core_exception(std::current_exception(), "Unable to build viewport scene.");
        return nullptr;
    }
    // Reported errors go first because they say what went wrong; the null test below covers a
    // builder that gave no scene and no reason. After both, wrap_scene gets a non-null scene,
    // which every method relies on when it dereferences without checking.
    if (raise_error_handler(status)) return nullptr;
    if (!scene) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport scene.");
        return nullptr;
    }
    return wrap_scene(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}

PyObject* viewport_scene_open(PyObject* cls, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"path", "technology", "top_cell", "cache_dir", nullptr};
    PyObject* path_bytes = nullptr;
    PyObject* technology_object = Py_None;
    PyObject* top_cell_object = Py_None;
    PyObject* cache_dir_object = Py_None;
    // PyUnicode_FSConverter accepts str, bytes and path-like objects and stores a new bytes
    // object. It supports the parser's cleanup protocol, so if parsing fails later the parser
    // releases that object, and returning before `path_guard` exists leaks nothing.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|OOO:open", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path_bytes, &technology_object, &top_cell_object, &cache_dir_object))
        return nullptr;
    const PyRef path_guard(path_bytes);
    if (technology_object != Py_None && !PyObject_TypeCheck(technology_object, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    if (top_cell_object != Py_None && !PyUnicode_Check(top_cell_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'top_cell' must be a string or None.");
        return nullptr;
    }
    // Unset (None) and an empty name are different inputs to the core. Text that has no UTF-8
    // form, such as a lone surrogate, fails here with Python's own error.
    std::optional<std::string> top_cell;
    if (top_cell_object != Py_None) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(top_cell_object, &size);
        if (!utf8) return nullptr;
        top_cell.emplace(utf8, static_cast<std::size_t>(size));
    }
    // Unset means the default directory. The argument is converted even when a technology is
    // given, so a bad type still raises; the value is then replaced by an empty one below, the
    // documented way to turn caching off.
    std::optional<std::string> cache_dir;
    if (cache_dir_object != Py_None) {
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(cache_dir_object, &converted)) return nullptr;
        const PyRef cache_bytes(converted);
        cache_dir.emplace(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
    }
    std::shared_ptr<zolt::Technology> technology;
    if (technology_object != Py_None) {
        // A technology given here may change at any time, so its scenes are never cached.
        technology = reinterpret_cast<TechnologyObject*>(technology_object)->core;
        cache_dir.emplace();
    } else {
        // The configured default technology names and colours the layers; its fingerprint is
        // part of the cache key, so a changed default misses the cache.
        const PyRef fetched(config_default_technology());
        if (!fetched) return nullptr;
        // A default that is not a Technology object is no error here: `technology` stays null and
        // the core is called with that. Copying `core` keeps the technology alive after `fetched`
        // is dropped at the end of this block.
        if (PyObject_TypeCheck(fetched.borrow(), &technology_type))
            technology = reinterpret_cast<TechnologyObject*>(fetched.borrow())->core;
    }
    // From here on the inputs are native values. The request runs without the interpreter lock and
    // must not read Python memory, so the path is copied out of its bytes object first.
    const std::string path(PyBytes_AS_STRING(path_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(path_bytes)));
    zolt::ErrorHandler status;
    std::shared_ptr<zolt::ViewportScene> scene;
    if (!run_released(status, "Unable to open viewport scene.",
                      [&] { zolt::open_viewport_scene(scene, path, technology, top_cell, cache_dir, status); }))
        return nullptr;
    if (!scene) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to open viewport scene.");
        return nullptr;
    }
    return wrap_scene(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}
PyObject* viewport_scene_assets(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"generation", nullptr};
    unsigned long long generation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|K:assets", const_cast<char**>(keywords), &generation))
        return nullptr;
    const std::shared_ptr<zolt::ViewportScene> scene = scene_of(self);
    zolt::ErrorHandler status;
    std::vector<std::uint8_t> packet;
    if (!run_released(status, "Unable to build viewport assets.",
                      [&] { packet = zolt::viewport_assets_packet(*scene, generation, status); }))
        return nullptr;
    return packet_bytes(packet);
}
PyObject* viewport_scene_query(PyObject* self, PyObject* args, PyObject* kwds) {
    // The format string has no "$", so the parser itself would accept options by position. This
    // count enforces the rule: the four bounds may be positional or named, and a fifth positional
    // argument raises TypeError.
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport query options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"x0", "y0", "x1", "y1", "generation", "max_instances", "max_depth",
                                     "viewport_width", "viewport_height", "min_cell_pixels", "hidden_layers",
                                     "hidden_cells", "hidden_references", nullptr};
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, viewport_width = 0, viewport_height = 0, min_cell_pixels = 0;
    unsigned long long generation = 0, max_instances = 200000, max_depth = 0;
    PyObject* hidden_layers_object = Py_None;
    PyObject* hidden_cells_object = Py_None;
    PyObject* hidden_references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dddd|KKKdddOOO:query", const_cast<char**>(keywords), &x0, &y0, &x1,
                                     &y1, &generation, &max_instances, &max_depth, &viewport_width, &viewport_height,
                                     &min_cell_pixels, &hidden_layers_object, &hidden_cells_object,
                                     &hidden_references_object))
        return nullptr;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        PyErr_SetString(PyExc_ValueError, "Viewport query bounds must be finite.");
        return nullptr;
    }
    // NaN < 0 is false, so the sign tests alone would let NaN through; isfinite rejects it. Zero
    // passes, and is the default for all three values.
    if (!std::isfinite(viewport_width) || !std::isfinite(viewport_height) || !std::isfinite(min_cell_pixels) ||
        viewport_width < 0 || viewport_height < 0 || min_cell_pixels < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Viewport dimensions and minimum cell pixels must be finite and non-negative.");
        return nullptr;
    }
    zolt::ViewportQueryRequest request;
    request.generation = generation;
    request.max_instances = max_instances;
    request.max_depth = max_depth;
    request.x0 = x0;
    request.y0 = y0;
    request.x1 = x1;
    request.y1 = y1;
    request.viewport_width = viewport_width;
    request.viewport_height = viewport_height;
    request.min_cell_pixels = min_cell_pixels;
    if (!parse_hidden_layers(hidden_layers_object, request.hidden_layers, 0)) return nullptr;
    if (!parse_hidden_references(hidden_cells_object, hidden_references_object, request.filters)) return nullptr;
    const std::shared_ptr<zolt::ViewportScene> scene = scene_of(self);
    zolt::ErrorHandler status;
    std::vector<std::uint8_t> packet;
    if (!run_released(status, "Unable to query viewport scene.",
                      [&] { packet = zolt::viewport_query(*scene, request, status); }))
        return nullptr;
    return packet_bytes(packet);
}
PyObject* viewport_scene_raster(PyObject* self, PyObject* args, PyObject* kwds) {
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport raster options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"viewport_world_x0", "viewport_world_y0", "viewport_world_x1",
                                     "viewport_world_y1", "generation",        "content_width",
                                     "content_height",    "viewport_width",    "viewport_height",
                                     "viewport_pixel_x",  "viewport_pixel_y",  "effective_dpr",
                                     "display_mode",      "max_depth",         "hidden_layers",
                                     "hidden_cells",      "hidden_references", nullptr};
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, dpr = 0;
    // generation, content width and height, viewport width and height, pixel x and y, max depth.
    PyObject* integers[8] = {};
    const char* display_mode = nullptr;
    PyObject* hidden_layers_object = Py_None;
    PyObject* hidden_cells_object = Py_None;
    PyObject* hidden_references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ddddOOOOOOOdsOO|OO:raster", const_cast<char**>(keywords), &x0, &y0,
                                     &x1, &y1, &integers[0], &integers[1], &integers[2], &integers[3], &integers[4],
                                     &integers[5], &integers[6], &dpr, &display_mode, &integers[7],
                                     &hidden_layers_object, &hidden_cells_object, &hidden_references_object))
        return nullptr;
    std::uint64_t values[8] = {};
    // The integers are taken as objects because "K" converts without an overflow check: -1 would
    // arrive as 18446744073709551615, while PyLong_AsUnsignedLongLong raises OverflowError. That
    // same number is also the error marker, so PyErr_Occurred tells a failure from a real value.
    for (int k = 0; k < 8; ++k) {
        values[k] = PyLong_AsUnsignedLongLong(integers[k]);
        if (values[k] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    }
    // Names are bound by position and must keep the order of `integers`. In the parse call
    // integers[7], the depth, comes after the DPR and the display mode, apart from the other
    // seven.
    const auto [generation, content_width, content_height, viewport_width, viewport_height, pixel_x, pixel_y,
                max_depth] = values;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(dpr)) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster bounds and DPR must be finite.");
        return nullptr;
    }
    // The content rectangle must lie wholly inside the viewport. `pixel_x > viewport_width` is
    // tested before the subtraction because the values are unsigned: 100 - 101 would wrap to a
    // huge number and pass. With a viewport of 1000 and content of 512, pixel_x 488 leaves 512 and
    // passes, while 489 leaves 511 and fails.
    if (content_width < 1 || content_width > 512 || content_height < 1 || content_height > 512 ||
        viewport_width < 1 || viewport_width > 16384 || viewport_height < 1 || viewport_height > 16384 ||
        pixel_x > viewport_width || pixel_y > viewport_height || viewport_width - pixel_x < content_width ||
        viewport_height - pixel_y < content_height) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster dimensions are outside the supported range.");
        return nullptr;
    }
    if (max_depth > 2147483647) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster depth exceeds the supported range.");
        return nullptr;
    }
    // The number is what the rasterizer is given in place of the name. Matching is exact, so
    // "Filled" is refused, and format "s" has already ruled out None and embedded null characters.
    std::uint32_t mode = 0;
    if (std::strcmp(display_mode, "outline") == 0) {
        mode = 0;
    } else if (std::strcmp(display_mode, "filled") == 0) {
        mode = 1;
    } else if (std::strcmp(display_mode, "hatched") == 0) {
        mode = 2;
    } else {
        PyErr_SetString(PyExc_ValueError, "Viewport raster display mode must be outline, filled, or hatched.");
        return nullptr;
    }
    std::vector<std::array<std::uint32_t, 2>> hidden_layers;
    zolt::ViewportVisibilityFilters filters;
    // Raster accepts at most 1024 hidden layers, where query and pick pass 0 and set no limit.
    // Both parsers set the Python error themselves, so a plain null return is enough.
    if (!parse_hidden_layers(hidden_layers_object, hidden_layers, 1024) ||
        !parse_hidden_references(hidden_cells_object, hidden_references_object, filters))
        return nullptr;
    const std::shared_ptr<zolt::ViewportScene> scene = scene_of(self);
    zolt::ErrorHandler status;
    std::vector<std::uint8_t> packet;
    if (!run_released(status, "Unable to rasterize viewport scene.", [&] {
            // Mind the argument order: the viewport width stands before the world bounds, the
            // height after the DPR. These are all plain numbers, so a swapped pair may well
            // compile.
            packet = zolt::viewport_raster(*scene, generation, content_width, content_height, viewport_width, x0, y0,
                                           x1, y1, dpr, viewport_height, pixel_x, pixel_y, mode, max_depth,
                                           hidden_layers, filters, status);
        }))
        return nullptr;
    return packet_bytes(packet);
}
PyObject* viewport_scene_pick(PyObject* self, PyObject* args, PyObject* kwds) {
    if (PyTuple_GET_SIZE(args) > 2) {
        PyErr_SetString(PyExc_TypeError, "Viewport pick options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"x", "y", "max_depth", "hidden_layers", "hidden_cells", "hidden_references",
                                     nullptr};
    double x = 0, y = 0;
    unsigned long long max_depth = 0;
    PyObject* hidden_layers_object = Py_None;
    PyObject* hidden_cells_object = Py_None;
    PyObject* hidden_references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dd|KOOO:pick", const_cast<char**>(keywords), &x, &y, &max_depth,
                                     &hidden_layers_object, &hidden_cells_object, &hidden_references_object))
        return nullptr;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        PyErr_SetString(PyExc_ValueError, "Viewport pick position must be finite.");
        return nullptr;
    }
    std::vector<std::array<std::uint32_t, 2>> hidden_layers;
    zolt::ViewportVisibilityFilters filters;
    if (!parse_hidden_layers(hidden_layers_object, hidden_layers, 0) ||
        !parse_hidden_references(hidden_cells_object, hidden_references_object, filters))
        return nullptr;
    const std::shared_ptr<zolt::ViewportScene> scene = scene_of(self);
    zolt::ErrorHandler status;
    zolt::ViewportPickResult hit;
    bool found = false;
    if (!run_released(status, "Unable to pick viewport scene.", [&] {
            found = zolt::viewport_pick(*scene, max_depth, hidden_layers, hit, filters, status, x, y);
        }))
        return nullptr;
    // A miss is a normal result and returns None. `hit` is meaningful only past this point.
    if (!found) Py_RETURN_NONE;
    const zolt::ViewportScene& s = *scene;
    // The makers below index the cell and layer tables with these ids and do no checks of their
    // own, so both ids are tested here, before any of them runs.
    if (hit.cell_id >= s.cells.size() || hit.layer_id >= s.layers.size()) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to pick viewport scene.");
        return nullptr;
    }
    const zolt::ViewportLayerRecord& layer = s.layers[hit.layer_id];
    auto ints = [](const std::vector<std::uint64_t>& values) {
        return record_list(values.size(), [&](std::size_t i) { return u64(values[i]); });
    };
    return make_dict(
        {{"cell_id", [&] { return u64(hit.cell_id); }},
         {"cell_name", [&] { return text(s.cells[hit.cell_id].name); }},
         {"geometry_id", [&] { return u64(hit.geometry_id); }},
         {"layer_id", [&] { return u64(hit.layer_id); }},
         {"layer", [&] { return Py_BuildValue("(II)", layer.layer[0], layer.layer[1]); }},
         {"layer_name", [&] { return text(layer.name); }},
         {"depth", [&] { return u64(hit.depth); }},
         {"aabb", [&] { return Py_BuildValue("[dddd]", hit.aabb[0], hit.aabb[1], hit.aabb[2], hit.aabb[3]); }},
         {"placement_path", [&] { return ints(hit.placement_path); }},
         {"repetition_path", [&] { return ints(hit.repetition_path); }}});
}
using Transform = std::array<double, 6>;
// Caps one list of occurrences, and with it the boxes of a single tree node and the whole result
// of cell_bboxes. An array of a million instances under one parent yields its first 2000.
constexpr std::size_t max_transforms = 2000;

// Transforms (micrometres) of a placement's instances under each parent transform, at most
// 2000; false when an instance position cannot be computed.
bool occurrence_list(const zolt::ViewportScene& scene, const std::vector<Transform>& parents,
                     const zolt::ViewportPlacementRecord& p, std::vector<Transform>& out) {
    // `out` is emptied before the parents are read, so it must not be the same vector as
    // `parents`. The path walk in viewport_scene_tree keeps two vectors and swaps them for this
    // reason.
    out.clear();
    const double th = p.rotation * M_PI / 180.0;
    const double m = p.x_reflection ? -1.0 : 1.0;
    // The linear part of the placement as a 2x2 matrix, row by row: mirror y, then rotate, then
    // scale. Rotation 90, scaling 1 and reflection give {0, 1, 1, 0}, which takes (0, 1) to (0,
    // -1) by mirroring and on to (1, 0) by turning.
    const double l[4] = {p.scaling * std::cos(th), -p.scaling * std::sin(th) * m, p.scaling * std::sin(th),
                         p.scaling * std::cos(th) * m};
    const std::uint64_t count = p.instance_count();
    for (const Transform& t : parents) {
        for (std::uint64_t i = 0; i < count; ++i) {
            // Reaching the cap counts as success. The return value does not tell that the list is
            // short, so the tree code works that out from the number of parents times the number
            // of instances.
            if (out.size() >= max_transforms) return true;
            double x = 0, y = 0;
            // Kind 1 has an explicit list of points, each added to the origin; the index is
            // checked because the range comes from the record. Other kinds are a grid counted
            // along its rows: with 3 columns, i = 4 is column 1, row 1. Both steps are vectors, so
            // the grid may be skewed. `columns` is a divisor and must not be 0 when there are
            // instances.
            if (p.repetition_kind == 1) {
                if (p.point_range.first + i >= scene.repetition_point_count()) return false;
                const zolt::ViewportIntPoint q = scene.repetition_point(p.point_range.first + i);
                x = static_cast<double>(p.origin[0]) + static_cast<double>(q[0]);
                y = static_cast<double>(p.origin[1]) + static_cast<double>(q[1]);
            } else {
                const double c = static_cast<double>(i % p.columns), r = static_cast<double>(i / p.columns);
                x = p.displacement[0] + c * p.column_step[0] + r * p.row_step[0];
                y = p.displacement[1] + c * p.column_step[1] + r * p.row_step[1];
            }
            // Positions are in database units up to here, while the offsets in the parent
            // transforms are already micrometres. Converting after the composition would mix the
            // two.
            x = from_database_units(x);
            y = from_database_units(y);
            // Parent times child. A Transform maps a point by x' = t[0] * x + t[1] * y + t[4] and
            // y' = t[2] * x + t[3] * y + t[5]. A parent shifted by (10, 0) without rotation and an
            // instance at (5, 2) give the offset (15, 2).
            out.push_back({t[0] * l[0] + t[1] * l[2], t[0] * l[1] + t[1] * l[3], t[2] * l[0] + t[3] * l[2],
                           t[2] * l[1] + t[3] * l[3], t[0] * x + t[1] * y + t[4], t[2] * x + t[3] * y + t[5]});
        }
    }
    return true;
}

PyObject* world_boxes(const zolt::ViewportCellRecord& cell, const std::vector<Transform>& transforms) {
    // A cell without valid bounds gives an empty list, so its unset numbers are not shown as a
    // box.
    const std::size_t n = cell.bounds_valid ? transforms.size() : 0;
    const double bx[2] = {from_database_units(cell.bounds.min.x), from_database_units(cell.bounds.max.x)};
    const double by[2] = {from_database_units(cell.bounds.min.y), from_database_units(cell.bounds.max.y)};
    return record_list(n, [&](std::size_t k) {
        const Transform& t = transforms[k];
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // All four corners are mapped, since a rotation can make any of them the extreme one. They
        // are visited as (min, min), (max, min), (max, max), (min, max). A box of 0..2 by 0..1
        // turned by 90 degrees becomes -1..0 by 0..2. The first corner sets all four limits, so
        // their initial zeros cannot widen the box.
        for (int c = 0; c < 4; ++c) {
            const double px = bx[c == 1 || c == 2], py = by[c >= 2];
            const double x = t[0] * px + t[1] * py + t[4], y = t[2] * px + t[3] * py + t[5];
            if (c == 0 || x < x0) x0 = (c == 0 ? x : std::min(x0, x));
            if (c == 0 || y < y0) y0 = (c == 0 ? y : std::min(y0, y));
            x1 = c == 0 ? x : std::max(x1, x);
            y1 = c == 0 ? y : std::max(y1, y);
        }
        return Py_BuildValue("(dddd)", x0, y0, x1, y1);
    });
}

// The hierarchy below one cell as nested dicts, bounded in nodes, depth, references per node
// and world boxes. The recursion is at most 12 levels deep.
struct TreeBuilder {
    const zolt::ViewportScene& scene;
    bool by_reference;
    std::uint64_t max_depth;  // 0: no limit
    // One flag per cell, so the size must equal the cell count. Without `by_reference`, a cell
    // lists its references the first time it is met and is marked shared, with no children, after
    // that. With `by_reference` each occurrence is expanded and the flags have no effect.
    std::vector<std::uint8_t> visited;
    // Starts at 1 for the root, which has no parent to count it. Every other node is counted by
    // its parent just before the recursion; placeholders are not counted.
    std::uint64_t nodes = 1;
    std::uint64_t boxes = 0;

    // Counted over the whole tree, while max_transforms bounds one node. The two limits below
    // apply only when `max_depth` is 0; with a depth limit, the node budget alone bounds the
    // references.
    static constexpr std::uint64_t max_boxes = 200000;
    static constexpr std::uint64_t max_references = 6000;
    static constexpr std::uint64_t unlimited_depth_cut = 11;

    // Stands at the end of a reference list for the `hidden` ones left out. `offset` is the index
    // of the first of them within its cell, so a caller can continue by calling tree again with
    // the path to that cell and this offset.
    PyObject* placeholder(std::uint64_t hidden, std::uint64_t offset) const {
        // `name` is made before the branch and given away to exactly one of the two dicts. If it
        // is null, make_dict fails without running a maker, and the outer dict fails in turn on
        // the null child.
        PyObject* name = PyUnicode_FromFormat("... +%zu more references (not shown)", static_cast<std::size_t>(hidden));
        PyObject* child = by_reference ? make_dict({{"name", name},
                                                    {"shared", [&] { return boolean(false); }},
                                                    {"geometry_count", [&] { return u64(0); }},
                                                    {"effective_geometry_count", [&] { return u64(0); }},
                                                    {"placeholder", [&] { return boolean(true); }},
                                                    {"offset", [&] { return u64(offset); }},
                                                    {"truncated", [&] { return boolean(true); }},
                                                    {"references", [&] { return PyList_New(0); }},
                                                    {"bboxes", [&] { return PyList_New(0); }}})
                                       : make_dict({{"name", name},
                                                    {"shared", [&] { return boolean(false); }},
                                                    {"geometry_count", [&] { return u64(0); }},
                                                    {"effective_geometry_count", [&] { return u64(0); }},
                                                    {"placeholder", [&] { return boolean(true); }},
                                                    {"offset", [&] { return u64(offset); }},
                                                    {"truncated", [&] { return boolean(true); }},
                                                    {"references", [&] { return PyList_New(0); }}});
        return make_dict({{"child", child}});
    }

    // Builds the dict of cell `c`, or returns null with a Python error set. `c` must be a valid
    // cell index. `transforms` are the places of this cell in the world, and `cut` says that list
    // is incomplete. `limit` is the highest value `nodes` may reach inside this subtree. `offset`
    // skips leading references and is non-zero for the root only.
    PyObject* node(std::uint64_t c, std::uint64_t depth, const std::vector<Transform>& transforms,
                   std::uint64_t limit, std::uint64_t offset, bool cut) {
        if (!require_valid(scene)) return nullptr;
        const zolt::ViewportCellRecord& cell = scene.cells[c];
        // The flag must be read before it is set on the next line; the other way round every cell
        // would count as shared on its first visit.
        const bool shared = !by_reference && visited[c];
        visited[c] = 1;
        PyRef bboxes;
        bool bboxes_truncated = false;
        if (by_reference) {
            // With a depth limit, boxes are given just for the nodes at exactly that depth; nodes
            // above it get an empty list. Without a limit every node is eligible.
            const bool eligible = max_depth == 0 || depth == max_depth;
            if (eligible && cell.bounds_valid) {
                // What is left of the tree's box budget. With 199500 boxes used and 2000
                // transforms, 500 are available: the first 500 boxes are made and
                // `bboxes_truncated` is set.
                const std::uint64_t available = boxes < max_boxes ? max_boxes - boxes : 0;
                const std::uint64_t k = std::min<std::uint64_t>(transforms.size(), available);
                std::vector<Transform> first(transforms.begin(), transforms.begin() + static_cast<std::ptrdiff_t>(k));
                bboxes.reset(world_boxes(cell, first));
                boxes += k;
                bboxes_truncated = cut || available < transforms.size();
            } else {
                bboxes.reset(PyList_New(0));
            }
            if (!bboxes) return nullptr;
        }
        const std::uint64_t placement_count = cell.placement_range.count;
        // A shared cell has nothing remaining, so it gets no placeholder either and is not
        // reported as truncated. The min keeps the unsigned subtraction from wrapping if the
        // offset lies past the end.
        const std::uint64_t remaining = shared ? 0 : placement_count - std::min(offset, placement_count);
        const std::uint64_t budget = nodes < limit ? limit - nodes : 0;
        PyRef references(PyList_New(0));
        bool truncated = false;
        bool ok = static_cast<bool>(references);
        // Takes over `made`. A null item or a failed append clears `ok`, which ends the loop below
        // and makes the whole node return null; items already in the list go with it.
        auto append = [&](PyObject* made) {
            const PyRef item(made);
            if (!item || PyList_Append(references.borrow(), item.borrow()) < 0) ok = false;
        };
        // At the requested depth the node has an empty list, no placeholder, and `truncated` stays
        // false even if the cell has placements.
        if (ok && max_depth != 0 && depth >= max_depth) {
            // nothing listed below the depth limit
        } else if (ok && max_depth == 0 && depth >= unlimited_depth_cut) {
            // Without a depth limit, nodes at depth 11 stop here even when the node budget has
            // room. This bounds the recursion also for long chains of single references, which use
            // up few nodes.
            if (remaining > 0) {
                append(placeholder(remaining, offset));
                truncated = true;
            }
        } else if (ok) {
            std::uint64_t m = std::min(budget, remaining);
            if (max_depth == 0) m = std::min(m, max_references);
            std::vector<Transform> child_transforms;
            for (std::uint64_t i = 0; ok && i < m; ++i) {
                const std::uint64_t id = offset + cell.placement_range.first + i;
                const zolt::ViewportPlacementRecord p = scene.placement_record(id);
                // The record comes back by value with no error result, so the scene is asked
                // whether the read worked before any field of `p` is used.
                if (!require_valid(scene)) {
                    ok = false;
                    break;
                }
                // The recursion indexes both the cell table and `visited` with this id, and does
                // not check it again.
                if (p.child_cell >= scene.cells.size()) {
                    PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport tree.");
                    ok = false;
                    break;
                }
                occurrence_list(scene, transforms, p, child_transforms);
                // Tells whether the child's list had to stop at the cap: 3 parents with 700
                // instances make 2100, above 2000, so it is cut, while exactly 2000 is complete. A
                // cut parent passes the mark on unless the placement has no instances, as an empty
                // list lacks nothing. The long double factor keeps a huge product from wrapping.
                const bool child_cut = (cut && p.instance_count() > 0) || transforms.size() * 1.0L * p.instance_count() > max_transforms;
                ++nodes;
                // Each child may use the budget only up to what its later siblings need, one node
                // apiece. With limit 10, one node used and m = 3, the children get limits 8, 9 and
                // 10: the first may grow until 8 nodes exist, and two remain for the others. So a
                // deep first child cannot push its siblings out, and `nodes` never passes the
                // limit.
                PyObject* child = node(p.child_cell, depth + 1, child_transforms, limit - m + 1 + i, 0, child_cut);
                if (!child) {
                    ok = false;
                    break;
                }
                append(make_dict({{"child", child},
                                  {"placement_id", [&] { return u64(id); }},
                                  {"reference_index", [&] { return u64(offset + i); }},
                                  {"columns", [&] { return u64(p.columns); }},
                                  {"rows", [&] { return u64(p.rows); }}}));
            }
            // Reached when the node budget or the reference cap stopped the list early. A cell
            // with 10000 references, read from offset 0 with 6000 listed, gets a placeholder for
            // 4000 with offset 6000.
            if (ok && m < remaining) {
                append(placeholder(remaining - m, offset + m));
                truncated = true;
            }
        }
        if (!ok) return nullptr;
        // Both lists are released into the call as ready values, so make_dict frees them if any
        // other value fails. Box keys exist in `by_reference` mode only; callers must not expect
        // them in the other.
        if (by_reference)
            return make_dict({{"cell_id", [&] { return u64(c); }},
                              {"name", [&] { return text(cell.name); }},
                              {"shared", [&] { return boolean(shared); }},
                              {"geometry_count", [&] { return u64(cell.geometry_range.count); }},
                              {"effective_geometry_count", [&] { return u64(cell.effective_geometry_count); }},
                              {"bboxes", bboxes.release()},
                              {"bboxes_truncated", [&] { return boolean(bboxes_truncated); }},
                              {"references", references.release()},
                              {"truncated", [&] { return boolean(truncated); }}});
        return make_dict({{"cell_id", [&] { return u64(c); }},
                          {"name", [&] { return text(cell.name); }},
                          {"shared", [&] { return boolean(shared); }},
                          {"geometry_count", [&] { return u64(cell.geometry_range.count); }},
                          {"effective_geometry_count", [&] { return u64(cell.effective_geometry_count); }},
                          {"references", references.release()},
                          {"truncated", [&] { return boolean(truncated); }}});
    }
};

PyObject* viewport_scene_tree(PyObject* self, PyObject* args, PyObject* kwds) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    static const char* keywords[] = {"by_reference", "path", "max_nodes", "offset", "max_depth", nullptr};
    int by_reference = 0;
    PyObject* path = Py_None;
    Py_ssize_t max_nodes = 20000, offset = 0;
    PyObject* max_depth_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pOnnO:tree", const_cast<char**>(keywords), &by_reference, &path,
                                     &max_nodes, &offset, &max_depth_object))
        return nullptr;
    if (max_nodes < 1) {
        PyErr_SetString(PyExc_ValueError, "'max_nodes' must be greater than zero.");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "'offset' must not be negative.");
        return nullptr;
    }
    // None and 0 both mean no depth limit. Negative numbers fail in PyLong_AsSize_t with Python's
    // own error, and the upper bound of 12 keeps the recursion of TreeBuilder shallow.
    std::uint64_t max_depth = 0;
    if (max_depth_object != Py_None) {
        const std::size_t value = PyLong_AsSize_t(max_depth_object);
        if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
        if (value > 12) {
            PyErr_SetString(PyExc_ValueError, "'max_depth' exceeds the tree depth limit.");
            return nullptr;
        }
        max_depth = value;
    }
    // The path walk and the builder index the cell table with the current cell and no further
    // test, so the starting cell is checked here and each child cell before it is entered.
    if (s.top_cell >= s.cells.size()) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport tree.");
        return nullptr;
    }
    try {
        std::uint64_t cell = s.top_cell;
        // The identity transform: the top cell occurs once, in its own coordinates. Each path step
        // replaces this list by the places of the next cell, so boxes are in world coordinates
        // even when the tree starts far down.
        std::vector<Transform> transforms{Transform{1, 0, 0, 1, 0, 0}}, next;
        bool cut = false;
        if (path != Py_None) {
            const PyRef iterator(PyObject_GetIter(path));
            if (!iterator) {
                PyErr_SetString(PyExc_TypeError, "'path' must be a sequence of placement IDs.");
                return nullptr;
            }
            while (const PyRef item{PyIter_Next(iterator.borrow())}) {
                const unsigned long long id = PyLong_AsUnsignedLongLong(item.borrow());
                if (PyErr_Occurred()) return nullptr;
                // Path entries are scene-wide placement ids, the `placement_id` of the tree's
                // records, not positions within the cell. Each must fall in the range of the cell
                // reached so far, which makes the path a real chain from the top cell down.
                const zolt::ViewportRecordRange& range = s.cells[cell].placement_range;
                if (id < range.first || id >= range.end()) {
                    PyErr_SetString(PyExc_ValueError, "Tree path does not belong to the current cell.");
                    return nullptr;
                }
                const zolt::ViewportPlacementRecord p = s.placement_record(id);
                if (!require_valid(s) || p.child_cell >= s.cells.size()) {
                    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport tree.");
                    return nullptr;
                }
                occurrence_list(s, transforms, p, next);
                // Computed before the swap, because it needs the number of parents that `next` was
                // made from. The rule is the one used for children in TreeBuilder::node.
                const bool list_cut = transforms.size() * 1.0L * p.instance_count() > max_transforms;
                cut = list_cut || (cut && p.instance_count() > 0);
                transforms.swap(next);
                cell = p.child_cell;
            }
            // PyIter_Next returns null both at the end and when the iterator raised, so the loop
            // ending does not prove that the path was read in full.
            if (PyErr_Occurred()) return nullptr;
        }
        // The offset counts within the cell that the path leads to. An offset equal to the count
        // is accepted and gives an empty reference list.
        if (static_cast<std::uint64_t>(offset) > s.cells[cell].placement_range.count) {
            PyErr_SetString(PyExc_ValueError, "'offset' exceeds the cell's placement count.");
            return nullptr;
        }
        TreeBuilder builder{s, by_reference != 0, max_depth, std::vector<std::uint8_t>(s.cells.size(), 0)};
        // Larger values of `max_nodes` are lowered to 20000 without an error; the default is that
        // same number.
        PyRef root(builder.node(cell, 0, transforms, std::min<std::uint64_t>(max_nodes, 20000),
                                static_cast<std::uint64_t>(offset), cut));
        if (root && !require_valid(s)) return nullptr;
        return root.release();
    } catch (...) {
        raise_core_exception(std::current_exception(), "Unable to build viewport tree.");
        return nullptr;
    }
}

// Works in two passes: first up from the wanted cell to mark every cell that contains it, then
// down from the top cell through marked cells only, composing transforms on the way. Branches that
// cannot reach the cell are never walked, which matters in large hierarchies.
PyObject* viewport_scene_cell_bboxes(PyObject* self, PyObject* args, PyObject* kwds) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    static const char* keywords[] = {"cell_id", nullptr};
    unsigned long long cell_id = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:cell_bboxes", const_cast<char**>(keywords), &cell_id))
        return nullptr;
    // "K" does not check for overflow, so -1 arrives as a huge number and is refused here like any
    // other id out of range.
    if (cell_id >= s.cells.size()) {
        PyErr_SetString(PyExc_ValueError, "'cell_id' is out of range.");
        return nullptr;
    }
    try {
        const std::size_t n = s.cells.size();
        // The hierarchy turned round, with one entry per placement. A cell placed twice by the
        // same parent lists that parent twice; `marked` keeps it from being pushed again.
        std::vector<std::vector<std::uint64_t>> parents(n);
        for (std::uint64_t c = 0; c < n; ++c) {
            const zolt::ViewportRecordRange& range = s.cells[c].placement_range;
            for (std::uint64_t i = range.first; i < range.end(); ++i) {
                const std::uint64_t child = s.placement_record(i).child_cell;
                if (child < n) parents[child].push_back(c);
            }
        }
        if (!require_valid(s)) return nullptr;
        // Marks the wanted cell and all its ancestors. Each cell is pushed at most once, so the
        // loop ends even if the records contain a cycle.
        std::vector<std::uint8_t> marked(n, 0);
        std::vector<std::uint64_t> stack{cell_id};
        marked[cell_id] = 1;
        while (!stack.empty()) {
            const std::uint64_t c = stack.back();
            stack.pop_back();
            for (std::uint64_t parent : parents[c])
                if (!marked[parent]) {
                    marked[parent] = 1;
                    stack.push_back(parent);
                }
        }
        std::vector<Transform> result;
        result.reserve(max_transforms);
        // One cell being walked: its places in the world and the next placement to visit. The
        // explicit stack replaces recursion, so a deep hierarchy uses heap memory instead of the
        // call stack.
        struct Frame {
            std::uint64_t cell;
            std::vector<Transform> transforms;
            std::uint64_t next;
        };
        // Marks the cells now on the stack. One that turns up again below itself is not entered,
        // which stops a cycle from looping for ever. The mark is cleared when the frame is popped,
        // since the same cell may be reached rightly along another branch.
        std::vector<std::uint8_t> on_path(n, 0);
        std::vector<Frame> walk;
        // Either records the places of the wanted cell, or pushes a frame for a cell above it. The
        // wanted cell gets no frame, so the walk does not look for it below itself.
        auto enter = [&](std::uint64_t cell, std::vector<Transform>&& transforms) {
            if (cell == cell_id) {
                for (const Transform& t : transforms) {
                    if (result.size() >= max_transforms) break;
                    result.push_back(t);
                }
                return;
            }
            if (on_path[cell]) return;
            on_path[cell] = 1;
            walk.push_back({cell, std::move(transforms), s.cells[cell].placement_range.first});
        };
        // If the top cell is not marked, the wanted cell is not placed under it and the result is
        // an empty list. If the wanted cell is the top cell, the result is its own box and the
        // loop below does not run.
        if (s.top_cell < n && marked[s.top_cell]) enter(s.top_cell, {Transform{1, 0, 0, 1, 0, 0}});
        std::vector<Transform> child;
        while (!walk.empty()) {
            // `frame` points into `walk`, and enter may grow that vector and move its elements. Do
            // not use `frame` after the call to enter.
            Frame& frame = walk.back();
            const zolt::ViewportRecordRange& range = s.cells[frame.cell].placement_range;
            // Once 2000 places are found, this also pops every remaining frame in turn, so the
            // walk ends without visiting more placements.
            if (frame.next >= range.end() || result.size() >= max_transforms) {
                on_path[frame.cell] = 0;
                walk.pop_back();
                continue;
            }
            // The index moves on before the child is entered, so when its frame is popped this one
            // continues with the following placement.
            const zolt::ViewportPlacementRecord p = s.placement_record(frame.next++);
            if (p.child_cell >= n || !marked[p.child_cell]) continue;
            if (!occurrence_list(s, frame.transforms, p, child)) continue;
            enter(p.child_cell, std::move(child));
            // The vector may have been moved into a frame. Assigning a fresh one gives it a known
            // state before it is filled again.
            child = {};
        }
        if (!require_valid(s)) return nullptr;
        return world_boxes(s.cells[cell_id], result);
    } catch (...) {
        raise_core_exception(std::current_exception(), "Unable to build cell bounding boxes.");
        return nullptr;
    }
}

PyObject* viewport_scene_metadata(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    // With a top cell index out of range, the values about the top cell come from a default record
    // and the scene-wide counts are still given. `empty` must live as long as `top`, which refers
    // to it while the makers run.
    const bool has_top = s.top_cell < s.cells.size();
    const zolt::ViewportCellRecord empty;
    const zolt::ViewportCellRecord& top = has_top ? s.cells[s.top_cell] : empty;
    // Null when the scene has no direct field. The related sizes and counts are then 0, so the
    // dict has the same keys for every scene.
    const zolt::ViewportDirectField* field = s.direct_field.get();
    return make_dict({
        {"name", [&] { return text(top.name); }},
        {"bounds", [&] { return bounds_tuple(top.bounds); }},
        {"bounds_valid", [&] { return boolean(top.bounds_valid); }},
        {"file_backed", [&] { return boolean(s.file_backed); }},
        {"cache_hit", [&] { return boolean(s.cache_hit); }},
        {"sidecar_path", [&] { return path_text(s.sidecar_path); }},
        {"top_cell", [&] { return u64(s.top_cell); }},
        {"cell_count", [&] { return u64(s.cells.size()); }},
        {"hierarchy_depth", [&] { return u64(s.hierarchy_depth); }},
        {"layer_count", [&] { return u64(s.layers.size()); }},
        {"geometry_count", [&] { return u64(s.geometry_count()); }},
        {"placement_count", [&] { return u64(s.placement_count()); }},
        {"instance_count", [&] { return u64(s.instance_count); }},
        {"effective_geometry_count", [&] { return u64(top.effective_geometry_count); }},
        {"coordinate_count", [&] { return u64(s.coordinate_count()); }},
        {"mesh_vertex_count", [&] { return u64(s.mesh_vertex_count()); }},
        {"triangle_count", [&] { return u64(s.triangle_count()); }},
        {"edge_count", [&] { return u64(s.edge_count()); }},
        {"mapped_geometry_bytes", [&] { return u64(s.mapped_geometry_bytes()); }},
        {"retained_geometry_bytes", [&] { return u64(s.retained_geometry_bytes()); }},
        {"mapped_placement_bytes", [&] { return u64(s.mapped_placement_bytes()); }},
        {"retained_placement_bytes", [&] { return u64(s.retained_placement_bytes()); }},
        {"direct_field_path", [&] { return path_text(s.direct_field_path); }},
        {"direct_field_cache_hit", [&] { return boolean(s.direct_field_cache_hit); }},
        {"direct_field_width", [&] { return u64(field ? field->width : 0); }},
        {"direct_field_height", [&] { return u64(field ? field->height : 0); }},
        {"direct_field_plane_count", [&] { return u64(field ? field->planes.size() : 0); }},
        {"mapped_direct_field_bytes", [&] { return u64(field && field->mapped_cells ? 4 * field->value_count() : 0); }},
        {"retained_direct_field_bytes", [&] { return u64(field ? field->retained_bytes() : 0); }},
        {"label_count", [&] { return u64(s.labels.size()); }},
        {"port_count", [&] { return u64(s.ports.size()); }},
        {"connection_count", [&] { return u64(s.connections.size()); }},
    });
}

PyObject* viewport_scene_cells(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    // `id` is the position in the cell table, the same number that cell_bboxes takes and that tree
    // and pick report as `cell_id`.
    return record_list(s.cells.size(), [&](std::size_t i) {
        const zolt::ViewportCellRecord& c = s.cells[i];
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"name", [&] { return text(c.name); }},
            {"bounds", [&] { return bounds_tuple(c.bounds); }},
            {"bounds_valid", [&] { return boolean(c.bounds_valid); }},
            {"geometry_slot", [&] { return PyLong_FromLongLong(c.geometry_slot); }},
            {"geometry_range", [&] { return range_tuple(c.geometry_range); }},
            {"placement_range", [&] { return range_tuple(c.placement_range); }},
            {"label_range", [&] { return range_tuple(c.label_range); }},
            {"port_range", [&] { return range_tuple(c.port_range); }},
            {"connection_range", [&] { return range_tuple(c.connection_range); }},
            {"effective_geometry_count", [&] { return u64(c.effective_geometry_count); }},
            {"effective_instance_count", [&] { return u64(c.effective_instance_count); }},
        });
    });
}

PyObject* viewport_scene_layers(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    // `id` is the position in the layer table, which pick reports as `layer_id`. It is not the
    // number pair under `layer`; the two must not be mixed.
    return record_list(s.layers.size(), [&](std::size_t i) {
        const zolt::ViewportLayerRecord& l = s.layers[i];
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"layer",
             [&] {
                 return Py_BuildValue("(kk)", static_cast<unsigned long>(l.layer[0]),
                                      static_cast<unsigned long>(l.layer[1]));
             }},
            {"name", [&] { return text(l.name); }},
            {"description", [&] { return text(l.description); }},
            {"color", [&] { return Py_BuildValue("(BBBB)", l.color[0], l.color[1], l.color[2], l.color[3]); }},
            {"pattern", [&] { return PyUnicode_FromString(pattern_name(l.pattern)); }},
        });
    });
}

PyObject* viewport_scene_labels(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    // The origin is a length and is converted to micrometres; rotation and scaling are passed as
    // stored. An anchor code without a name shows as an empty string.
    return record_list(s.labels.size(), [&](std::size_t i) {
        const zolt::ViewportLabelRecord& l = s.labels[i];
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"cell", [&] { return u64(l.cell); }},
            {"layer", [&] { return u64(l.layer); }},
            {"text", [&] { return text(l.text); }},
            {"origin",
             [&] { return Py_BuildValue("(dd)", from_database_units(l.origin[0]), from_database_units(l.origin[1])); }},
            {"rotation", [&] { return PyFloat_FromDouble(l.rotation); }},
            {"scaling", [&] { return PyFloat_FromDouble(l.scaling); }},
            {"anchor", [&] { return PyUnicode_FromString(anchor_name(l.anchor)); }},
            {"x_reflection", [&] { return boolean(l.x_reflection); }},
        });
    });
}

PyObject* viewport_scene_ports(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    // Lengths are converted to micrometres, while `input_vector` is passed as stored.
    // `input_direction` is derived from its x and y parts alone, in degrees from -180 to 180: the
    // vector (0, -1) gives -90. The z part does not affect it.
    return record_list(s.ports.size(), [&](std::size_t i) {
        const zolt::ViewportPortRecord& p = s.ports[i];
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"cell", [&] { return u64(p.cell); }},
            {"name", [&] { return text(p.name); }},
            {"kind", [&] { return PyUnicode_FromString(port_kind_name(p.kind)); }},
            {"center",
             [&] {
                 return Py_BuildValue("(ddd)", from_database_units(p.center[0]), from_database_units(p.center[1]),
                                      from_database_units(p.center[2]));
             }},
            {"input_vector",
             [&] { return Py_BuildValue("(ddd)", p.input_vector[0], p.input_vector[1], p.input_vector[2]); }},
            {"input_direction",
             [&] { return PyFloat_FromDouble(std::atan2(p.input_vector[1], p.input_vector[0]) * 180.0 / M_PI); }},
            {"bend_radius", [&] { return um(p.bend_radius); }},
            {"width", [&] { return um(p.width); }},
            {"electrical", [&] { return boolean(p.electrical); }},
            {"extended", [&] { return boolean(p.extended); }},
            {"inverted", [&] { return boolean(p.inverted); }},
        });
    });
}

PyObject* viewport_scene_connections(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    return record_list(s.connections.size(), [&](std::size_t i) {
        const zolt::ViewportConnectionRecord& c = s.connections[i];
        // The tuple is filled before the dict is started. PyTuple_SET_ITEM takes over each name,
        // so nothing is released here. If a name fails, `names` is reset to null, and make_dict
        // then fails at once without building anything while that error is pending.
        PyRef names(PyTuple_New(2));
        for (int k = 0; names && k < 2; ++k) {
            PyObject* name = text(c.endpoint_names[k]);
            if (!name) {
                names.reset();
                break;
            }
            PyTuple_SET_ITEM(names.borrow(), k, name);
        }
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"cell", [&] { return u64(c.cell); }},
            {"definition_id", [&] { return u64(c.definition_id); }},
            {"endpoint_names", names.release()},
            {"centers",
             [&] {
                 return Py_BuildValue("((dd)(dd))", from_database_units(c.centers[0][0]),
                                      from_database_units(c.centers[0][1]), from_database_units(c.centers[1][0]),
                                      from_database_units(c.centers[1][1]));
             }},
            {"normals",
             [&] {
                 return Py_BuildValue("((dd)(dd))", c.normals[0][0], c.normals[0][1], c.normals[1][0], c.normals[1][1]);
             }},
        });
    });
}

PyObject* viewport_scene_placements(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    // Rows come from the retained table, not from placement_record as in tree, so the length of
    // this list is that table's size.
    const auto& placements = s.retained_placements();
    PyRef list(record_list(placements.size(), [&](std::size_t i) {
        const zolt::ViewportPlacementRecord& p = placements[i];
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"parent_cell", [&] { return u64(p.parent_cell); }},
            {"child_cell", [&] { return u64(p.child_cell); }},
            {"origin",
             [&] { return Py_BuildValue("(dd)", from_database_units(p.origin[0]), from_database_units(p.origin[1])); }},
            {"rotation", [&] { return PyFloat_FromDouble(p.rotation); }},
            {"scaling", [&] { return PyFloat_FromDouble(p.scaling); }},
            {"x_reflection", [&] { return boolean(p.x_reflection); }},
            {"columns", [&] { return u64(p.columns); }},
            {"rows", [&] { return u64(p.rows); }},
            {"spacing",
             [&] {
                 return Py_BuildValue("(dd)", from_database_units(p.spacing[0]), from_database_units(p.spacing[1]));
             }},
        });
    }));
    // Dropping `list` on this path frees the rows already built. If the list itself failed, its
    // own error is kept and the scene is not asked.
    if (list && !require_valid(s)) return nullptr;
    return list.release();
}

// `fill` gets the raw data pointer and must write every element, because PyArray_SimpleNew leaves
// the memory uninitialised. `rows` must equal the number of rows `fill` writes; nothing here
// compares it with the table.
template <class Row, class Fill>
PyObject* new_array(std::size_t rows, int columns, int type, const std::vector<Row>& table, Fill&& fill) {
    // One column gives a flat array of length `rows`, and the second dimension is then ignored.
    // Any other number gives the shape (rows, columns).
    npy_intp dims[2] = {static_cast<npy_intp>(rows), columns};
    PyObject* array = PyArray_SimpleNew(columns == 1 ? 1 : 2, dims, type);
    if (!array) return nullptr;
    fill(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), table);
    return array;
}

PyObject* viewport_scene_geometry(PyObject* self, PyObject*) {
    const zolt::ViewportScene& s = *scene_of(self);
    if (!require_valid(s)) return nullptr;
    PyObject* records = record_list(s.geometry_count(), [&](std::size_t i) {
        const zolt::ViewportGeometryRecord g = s.geometry_record(i);
        return make_dict({
            {"id", [&] { return u64(i); }},
            {"cell", [&] { return u64(g.cell); }},
            {"layer", [&] { return u64(g.layer); }},
            {"source_type", [&] { return PyUnicode_FromString(source_type_name(g.source_type)); }},
            {"bounds", [&] { return bounds_tuple(g.bounds); }},
            {"coordinate_range", [&] { return range_tuple(g.coordinate_range); }},
            {"ring_range", [&] { return range_tuple(g.ring_range); }},
            {"mesh_vertex_range", [&] { return range_tuple(g.mesh_vertex_range); }},
            {"triangle_range", [&] { return range_tuple(g.triangle_range); }},
            {"edge_range", [&] { return range_tuple(g.edge_range); }},
        });
    });
    // Stops before any array is made, so NumPy is not called with the error of the record list
    // pending.
    if (!records) return nullptr;
    const auto& coordinates = s.retained_coordinates();
    PyObject* coordinate_array =
        new_array(coordinates.size(), 2, NPY_FLOAT64, coordinates, [](void* data, const auto& table) {
            // Written pair by pair, not copied as a block, since each number is converted from
            // database units to a double on the way.
            double* out = static_cast<double*>(data);
            for (const auto& p : table) {
                *out++ = from_database_units(p[0]);
                *out++ = from_database_units(p[1]);
            }
        });
    const auto& ring_ends = s.retained_ring_ends();
    PyObject* ring_array = new_array(ring_ends.size(), 1, NPY_UINT64, ring_ends, [](void* data, const auto& table) {
        // The empty case is skipped because the data pointer of an empty vector may be null, which
        // memcpy does not allow even for zero bytes.
        if (!table.empty()) std::memcpy(data, table.data(), table.size() * sizeof(std::uint64_t));
    });
    const auto& vertices = s.retained_mesh_vertices();
    PyObject* vertex_array = new_array(vertices.size(), 2, NPY_FLOAT64, vertices, [](void* data, const auto& table) {
        double* out = static_cast<double*>(data);
        for (const auto& p : table) {
            *out++ = from_database_units(p[0]);
            *out++ = from_database_units(p[1]);
        }
    });
    const auto& triangles = s.retained_triangles();
    PyObject* triangle_array =
        new_array(triangles.size(), 3, NPY_UINT64, triangles, [](void* data, const auto& table) {
            // Copies whole rows, so a row must be exactly three packed 64-bit integers to match
            // the array: 10 triangles are 240 bytes. The edges below follow the same rule with two
            // per row.
            if (!table.empty()) std::memcpy(data, table.data(), table.size() * sizeof(table[0]));
        });
    const auto& edges = s.retained_edges();
    PyObject* edge_array = new_array(edges.size(), 2, NPY_UINT64, edges, [](void* data, const auto& table) {
        if (!table.empty()) std::memcpy(data, table.data(), table.size() * sizeof(table[0]));
    });
    // The record list and the arrays are all ready values, so make_dict owns them from here and
    // frees the rest when one is null.
    PyRef result(make_dict({
        {"records", records},
        {"coordinates", coordinate_array},
        {"ring_ends", ring_array},
        {"mesh_vertices", vertex_array},
        {"triangles", triangle_array},
        {"edges", edge_array},
    }));
    if (result && !require_valid(s)) return nullptr;
    return result.release();
}

PyObject* viewport_scene_repr(PyObject* self) {
    // Does not call require_valid, so a scene in a failed state can still be printed.
    const zolt::ViewportScene& s = *scene_of(self);
    const std::string name = s.top_cell < s.cells.size() ? s.cells[s.top_cell].name : std::string();
    // Building from c_str() cuts the name at its first null character, so nothing after it reaches
    // the output.
    const std::string shown(name.c_str());
    // Bytes that are not UTF-8 are replaced, not refused, so an odd cell name does not make repr
    // raise.
    const PyRef decoded(PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "replace"));
    if (!decoded) return nullptr;
    return PyUnicode_FromFormat("_ViewportScene(name='%U', cells=%zu)", decoded.borrow(), s.cells.size());
}

// These functions take three parameters, while PyMethodDef stores a pointer to a function of two.
// The step through void (*)() avoids compiler warnings about the cast. Python calls them with
// three arguments because of METH_KEYWORDS, so the macro and that flag must be used together.
#define VIEWPORT_KEYWORDS(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// METH_CLASS makes open and from_component receive the type as first argument, which they pass to
// wrap_scene; the other methods receive the instance. The row of nulls at the end marks the end of
// the table for Python and must stay last.
PyMethodDef viewport_scene_methods[] = {
    {"open", VIEWPORT_KEYWORDS(viewport_scene_open), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "open(path, technology=None, top_cell=None, cache_dir=None)\n--\n\n"
     "Open a GDSII or OASIS layout as an immutable native viewport snapshot.\n\n"
     "The default cache directory follows XDG_CACHE_HOME or HOME. Pass an empty\n"
     "cache_dir to disable caching. An explicit Technology also disables caching."},
    {"from_component", VIEWPORT_KEYWORDS(viewport_scene_from_component), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_component(component, technology=None)\n--\n\n"
     "Build an immutable native viewport snapshot from a Component."},
    {"assets", VIEWPORT_KEYWORDS(viewport_scene_assets), METH_VARARGS | METH_KEYWORDS,
     "Return the versioned resident-cell asset packet."},
    {"query", VIEWPORT_KEYWORDS(viewport_scene_query), METH_VARARGS | METH_KEYWORDS,
     "Return a versioned hierarchical viewport packet."},
    {"raster", VIEWPORT_KEYWORDS(viewport_scene_raster), METH_VARARGS | METH_KEYWORDS,
     "Return a versioned viewport raster packet."},
    {"pick", VIEWPORT_KEYWORDS(viewport_scene_pick), METH_VARARGS | METH_KEYWORDS,
     "Pick indexed geometry at a world position."},
    {"tree", VIEWPORT_KEYWORDS(viewport_scene_tree), METH_VARARGS | METH_KEYWORDS,
     "Return immutable hierarchy records, optionally cut at max_depth."},
    {"cell_bboxes", VIEWPORT_KEYWORDS(viewport_scene_cell_bboxes), METH_VARARGS | METH_KEYWORDS,
     "Return composed world-space occurrence bounds for one cell."},
    {"metadata", viewport_scene_metadata, METH_NOARGS, "metadata($self)\n--\n\nReturn scene bounds and record counts."},
    {"cells", viewport_scene_cells, METH_NOARGS, "Return cell records."},
    {"layers", viewport_scene_layers, METH_NOARGS, "Return layer records."},
    {"geometry", viewport_scene_geometry, METH_NOARGS, "Return indexed geometry buffers and records."},
    {"placements", viewport_scene_placements, METH_NOARGS, "Return compact placement records."},
    {"labels", viewport_scene_labels, METH_NOARGS, "Return label records."},
    {"ports", viewport_scene_ports, METH_NOARGS, "Return cell-local port records."},
    {"connections", viewport_scene_connections, METH_NOARGS, "Return resolved virtual connection records."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Filled field by field, so slots not named here stay null, and PyType_Ready must run before the
// type is used. That call also supplies the inherited tp_alloc and tp_free that wrap_scene and the
// dealloc function use.
PyTypeObject viewport_scene_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "extension._ViewportScene";
    t.tp_basicsize = sizeof(ViewportSceneObject);
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed in Python. There is no garbage
    // collection flag either, which fits an object that holds a C++ pointer and no Python
    // references. tp_new is not set here: scenes come from open and from_component, which put a
    // non-null pointer in place.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Immutable native viewport scene.";
    t.tp_dealloc = viewport_scene_dealloc;
    t.tp_repr = viewport_scene_repr;
    t.tp_str = viewport_scene_repr;
    t.tp_methods = viewport_scene_methods;
    return t;
}();

}  // namespace quarvane
