// The module functions of the polygon-set operations: boolean, offset, heal, envelope,
// _pack_rectangles, _triangulate and text.
#include "python/geometry/geometry_operations.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/base/error_handler.h"
#include "core/base/interrupt.h"
#include "core/geometry/boolean.h"
#include "core/geometry/envelope.h"
#include "core/geometry/offset.h"
#include "core/geometry/packing.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/text.h"
#include "core/geometry/typefaces.h"
#include "core/geometry/triangulation.h"
#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_table.h"
#include "python/base/polygon_operands.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper.h"
#include "python/base/without_gil.h"

namespace quarvane {

namespace {

PyObject* memory_error() {
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

using Operands = std::vector<std::shared_ptr<zolt::Structure>>;

// The operands as polygons; the caller tests for a pending Python error.
std::vector<std::shared_ptr<zolt::Polygon>> gather_polygons(PyObject* object, const char* name) {
    return collect_polygon_operands(object, name, true);
}

Operands gather_operands(PyObject* object, const char* name) {
    std::vector<std::shared_ptr<zolt::Polygon>> polygons = gather_polygons(object, name);
    Operands out;
    if (!PyErr_Occurred() && !guarded_run([&] {
            out.reserve(polygons.size());
            for (auto& p : polygons) out.push_back(std::move(p));
        }))
        out.clear();
    return out;
}

// ---- Ctrl-C
//
// The engines' sweeps cannot ask for Ctrl-C: a large operation runs on a thread of its own
// while the binding asks (run_asking), on operands the binding owns (the gathered polygons are
// new copies). When Ctrl-C ends the call, the engine call in flight is left to end on that
// thread, which drops its result; the operands were never touched.

// Below this many vertices the operation is over within some tens of milliseconds at worst
// (overlapping rectangles, healing): it runs here, asked only between its pieces, which spares
// it the hand-over to another thread (a wait for the scheduler, on a loaded machine).
constexpr std::size_t asked_above_vertices = 8192;
// Results of at least this many polygons are wrapped asking for Ctrl-C between them.
constexpr std::size_t wrap_asked_from = 256;

struct PolygonWork {
    Operands a, b;
    // Set by gather_work: the operands hold enough vertices for the work to run on its thread.
    bool large = false;
    int operation = 0;
    long distance = 0;
    bool round_joins = false;
    zolt::TrimSides trim;
    zolt::ErrorHandler error;
    // Of the step after the operation (the offset's trim), raised after the operation's own.
    zolt::ErrorHandler after;
    std::vector<zolt::Polygon> result;
};

std::size_t vertex_count(const Operands& operands) {
    std::size_t n = 0;
    for (const auto& s : operands) {
        if (!s || s->kind != zolt::PolygonKind) continue;
        const auto& p = static_cast<const zolt::Polygon&>(*s);
        n += p.vertices.size();
        for (const auto& h : p.holes) n += h.size();
    }
    return n;
}

// `compute` fills the work's result and handler; the result, or null with the Python error
// (KeyboardInterrupt when Ctrl-C ended the call). Small work runs here on the caller's record;
// large work moves to a record it shares with its thread, which Ctrl-C may leave running after
// this call has returned.
PyObject* run_polygon_work(CtrlCCheck& ctrl_c, PolygonWork& local, void (*compute)(PolygonWork&)) {
    std::shared_ptr<PolygonWork> shared;
    PolygonWork* work = &local;
    bool finished = false;
    const bool ok = guarded_run([&] {
        if (!local.large) {
            compute(local);
            finished = true;
        } else {
            shared = std::make_shared<PolygonWork>(std::move(local));
            work = shared.get();
            // The operands are the binding's own copies and the result is wrapped below, so
            // other Python threads run while this one waits. The operands are freed there too:
            // freeing a few hundred thousand polygons here would keep those threads waiting.
            WithoutGil unlocked;
            finished = zolt::run_asking([shared, compute] {
                compute(*shared);
                shared->a.clear();
                shared->b.clear();
            });
        }
    });
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (!ok) return nullptr;
    if (!finished) {
        // Stopped without a pending signal handler's error: only Ctrl-C stops the work.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    if (raise_error_handler(work->error) || raise_error_handler(work->after)) return nullptr;
    // Wrapping a large result takes a while too: asked between polygons, which are moved out,
    // so that what is left is quickly freed.
    std::vector<zolt::Polygon>& polygons = work->result;
    // A few polygons are wrapped within microseconds: only a large result asks.
    const bool asking = polygons.size() >= wrap_asked_from;
    PyRef list(list_of_items(polygons.size(), [&](std::size_t i) -> PyObject* {
        if (asking) {
            if (zolt::interrupt_requested()) return nullptr;
            let_other_threads_run();
        }
        return guarded(nullptr,
                       [&] { return wrap_polygon(std::make_shared<zolt::Polygon>(std::move(polygons[i]))); });
    }));
    if (ctrl_c.interrupted()) {
        list.reset();
        ctrl_c.raise_if_interrupted();
        return nullptr;
    }
    return list.release();
}

// How a lone Polygon operand is read: as a copy normalised for the configured grid, as itself,
// or as itself when that copy would hold the very same rings.
enum class InPlace { never, always, when_normalized };

// A lone Polygon read in place stands for itself: small work runs here with the lock held, so
// nothing changes it meanwhile, and a copy would cost as much as the operation. Other operands
// are gathered as copies.
Operands gather_operands(PyObject* object, const char* name, InPlace in_place, bool& shared) {
    if (in_place != InPlace::never)
        if (auto structure = structure_from_python(object);
            structure && structure->kind == zolt::PolygonKind &&
            (in_place == InPlace::always || static_cast<const zolt::Polygon&>(*structure).normalized())) {
            shared = true;
            Operands out;
            if (!guarded_run([&] { out.push_back(std::move(structure)); })) out.clear();
            return out;
        }
    return gather_operands(object, name);
}

// Work on another thread must own its operands: the polygons read in place are copied.
bool own_operands(Operands& operands) {
    return guarded_run([&] {
        for (auto& s : operands) s = std::make_shared<zolt::Polygon>(static_cast<const zolt::Polygon&>(*s));
    });
}

// The gathered operands, or null with the Python error; Ctrl-C while a Component's polygons
// are gathered raises KeyboardInterrupt.
bool gather_work(CtrlCCheck& ctrl_c, PyObject* first, const char* first_name, PyObject* second,
                 const char* second_name, PolygonWork& work, InPlace in_place = InPlace::never) {
    bool shared_a = false, shared_b = false;
    work.a = gather_operands(first, first_name, in_place, shared_a);
    if (!PyErr_Occurred() && second) work.b = gather_operands(second, second_name, in_place, shared_b);
    if (PyErr_Occurred() || ctrl_c.interrupted()) {
        ctrl_c.raise_if_interrupted();
        return false;
    }
    work.large = vertex_count(work.a) + vertex_count(work.b) >= asked_above_vertices;
    if (!work.large) return true;
    return (!shared_a || own_operands(work.a)) && (!shared_b || own_operands(work.b));
}

}  // namespace

PyObject* double_vector_to_array(const std::vector<double>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_New(&PyArray_Type, 1, &size, NPY_DOUBLE, nullptr, nullptr, 0, 0, nullptr);
    if (!array) return memory_error();
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(double));
    return array;
}

PyObject* polygons_to_list(const std::vector<zolt::Polygon>& polygons) {
    return list_of_items(polygons.size(), [&](std::size_t i) {
        return guarded(nullptr, [&] { return wrap_polygon(std::make_shared<zolt::Polygon>(polygons[i])); });
    });
}

PyObject* polygon_list_to_python(const std::vector<std::shared_ptr<zolt::Polygon>>& polygons) {
    return list_of_items(polygons.size(), [&](std::size_t i) { return wrap_polygon(polygons[i]); });
}

const char boolean_function_doc[] =
    "boolean(operand1, operand2, operation)\n--\n\n"
    "Compute the boolean operation between 2 sets of polygons.\n\n"
    "Args:\n"
    "    operand1: First operand: a Rectangle, Circle, Polygon, Path, Component, Reference, or\n"
    "      an iterable of those. All its polygons are joined before the operation.\n"
    "    operand2: Second operand, as the first.\n"
    "    operation (str): One of '+' (union), '*' (intersection), '-' (difference) or '^'\n"
    "      (symmetric difference).\n\n"
    "Returns:\n"
    "    list[Polygon]: Resulting polygons.";

PyObject* boolean_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char symbols[] = "+*-^";
    PyObject* operand1 = nullptr;
    PyObject* operand2 = nullptr;
    const char* found = nullptr;
    // The usual call, three positional arguments and a one-character operation, is read here.
    if (nargs == 3 && !kwnames && PyUnicode_Check(args[2]) && PyUnicode_IS_READY(args[2]) &&
        PyUnicode_GET_LENGTH(args[2]) == 1) {
        const Py_UCS4 symbol = PyUnicode_READ_CHAR(args[2], 0);
        if (symbol != 0 && symbol < 128) found = std::strchr(symbols, static_cast<int>(symbol));
        operand1 = args[0];
        operand2 = args[1];
    }
    if (!found) {
        // Any other form goes through the keyword parser for its checks and messages.
        static const char* keywords[] = {"operand1", "operand2", "operation", nullptr};
        const char* operation = nullptr;
        PyRef tuple, dict;
        if (!fastcall_to_tuple_and_dict(args, nargs, kwnames, tuple, dict) ||
            !PyArg_ParseTupleAndKeywords(tuple.borrow(), dict.borrow(), "OOs:boolean", const_cast<char**>(keywords),
                                         &operand1, &operand2, &operation))
            return nullptr;
        found = operation[0] != 0 && operation[1] == 0 ? std::strchr(symbols, operation[0]) : nullptr;
        if (!found) {
            PyErr_SetString(PyExc_ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'.");
            return nullptr;
        }
    }
    CtrlCCheck ctrl_c;
    PolygonWork work;
    work.operation = static_cast<int>(found - symbols);
    if (!gather_work(ctrl_c, operand1, "operand1", operand2, "operand2", work, InPlace::always)) return nullptr;
    return run_polygon_work(ctrl_c, work, [](PolygonWork& w) {
        w.result = zolt::merge_structures(w.a, w.b, w.operation, w.error);
    });
}

const char offset_function_doc[] =
    "offset(operand, distance, round_joins=False, trim_x_min=False, trim_x_max=False, trim_y_min=False, "
    "trim_y_max=False)\n--\n\n"
    "Dilate or erode a set of polygons.\n\n"
    "Args:\n"
    "    operand: A Rectangle, Circle, Polygon, Path, Component, Reference, or an iterable of\n"
    "      those.\n"
    "    distance (float): Offset distance. Positive values dilate the geometry, negative\n"
    "      values erode it.\n"
    "    round_joins (bool): Substitute round joins for the mitred ones at convex angles.\n"
    "    trim_x_min (bool): Remove the added margin from the minimal x bound. Only effective\n"
    "      for positive distances.\n"
    "    trim_x_max (bool): Remove the added margin from the maximal x bound.\n"
    "    trim_y_min (bool): Remove the added margin from the minimal y bound.\n"
    "    trim_y_max (bool): Remove the added margin from the maximal y bound.\n\n"
    "Returns:\n"
    "    list[Polygon]: Resulting polygons.";

PyObject* offset_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* operand = nullptr;
    double distance = 0;
    int round_joins = 0;
    int trims[4] = {0, 0, 0, 0};
    bool parsed = false;
    // The usual call, an operand and a distance, is read here.
    if (nargs == 2 && !kwnames) {
        if (PyFloat_CheckExact(args[1])) {
            distance = PyFloat_AS_DOUBLE(args[1]);
            parsed = true;
        } else if (PyLong_CheckExact(args[1])) {
            distance = PyLong_AsDouble(args[1]);
            parsed = distance != -1.0 || !PyErr_Occurred();
            // Too large for a double: the parser below raises its own error.
            if (!parsed) PyErr_Clear();
        }
        operand = args[0];
    }
    if (!parsed) {
        // Any other form goes through the keyword parser for its checks and messages.
        static const char* keywords[] = {"operand",    "distance",   "round_joins", "trim_x_min",
                                         "trim_x_max", "trim_y_min", "trim_y_max",  nullptr};
        PyRef tuple, dict;
        if (!fastcall_to_tuple_and_dict(args, nargs, kwnames, tuple, dict) ||
            !PyArg_ParseTupleAndKeywords(tuple.borrow(), dict.borrow(), "Od|ppppp:offset",
                                         const_cast<char**>(keywords), &operand, &distance, &round_joins, &trims[0],
                                         &trims[1], &trims[2], &trims[3]))
            return nullptr;
    }
    const zolt::TrimSides trim{trims[0] != 0, trims[1] != 0, trims[2] != 0, trims[3] != 0};
    long d = 0;
    if (!to_database_units(distance, d, "distance")) return nullptr;
    CtrlCCheck ctrl_c;
    PolygonWork work;
    work.distance = d;
    work.round_joins = round_joins != 0;
    work.trim = trim;
    if (!gather_work(ctrl_c, operand, "operand", nullptr, nullptr, work, InPlace::when_normalized)) return nullptr;
    return run_polygon_work(ctrl_c, work, [](PolygonWork& w) {
        w.result = zolt::offset_structures(w.a, w.distance, w.round_joins, w.error);
        if (w.error.failed() || w.distance < 1 || !w.trim.any() || w.result.empty()) return;
        const zolt::IntBox box = zolt::trim_box(zolt::polygons_bounds(w.result, w.after), w.distance, w.trim);
        if (w.after.failed()) return;
        zolt::Polygon cut = zolt::box_polygon(box, w.after);
        if (w.after.failed()) return;
        w.result = zolt::merge_polygons(w.result, {cut}, zolt::BooleanIntersection, w.after);
    });
}

const char heal_function_doc[] =
    "heal(operand, feature_size)\n--\n\n"
    "Heal a set of polygons by removing small features.\n\n"
    "Args:\n"
    "    operand: A Rectangle, Circle, Polygon, Path, Component, Reference, or an iterable of\n"
    "      those.\n"
    "    feature_size (float): Minimal desired feature size. A negative value reverses the\n"
    "      order of the operations: closing before opening.\n\n"
    "Returns:\n"
    "    list[Polygon]: Resulting polygons.";

PyObject* heal_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"operand", "feature_size", nullptr};
    PyObject* operand = nullptr;
    double feature_size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od:heal", const_cast<char**>(keywords), &operand, &feature_size))
        return nullptr;
    long f = 0;
    if (!to_database_units(feature_size, f, "feature_size")) return nullptr;
    CtrlCCheck ctrl_c;
    PolygonWork work;
    work.distance = f;
    if (!gather_work(ctrl_c, operand, "operand", nullptr, nullptr, work)) return nullptr;
    return run_polygon_work(ctrl_c, work, [](PolygonWork& w) {
        w.result = w.distance == 0 ? zolt::merge_structures(w.a, {}, zolt::BooleanUnion, w.error)
                                   : zolt::heal_structures(w.a, w.distance, w.error);
    });
}

const char envelope_function_doc[] =
    "envelope(operand, offset=0, trim_x_min=False, trim_x_max=False, trim_y_min=False, trim_y_max=False, "
    "round_joins=False, use_box=False)\n--\n\n"
    "Create an envelope for the given structures.\n\n"
    "Args:\n"
    "    operand: A Rectangle, Circle, Polygon, Path, Component, Reference, or an iterable of\n"
    "      those.\n"
    "    offset (float): Margin between the operands and the envelope boundary.\n"
    "    trim_x_min (bool): Remove the margin from the minimal x bound.\n"
    "    trim_x_max (bool): Remove the margin from the maximal x bound.\n"
    "    trim_y_min (bool): Remove the margin from the minimal y bound.\n"
    "    trim_y_max (bool): Remove the margin from the maximal y bound.\n"
    "    round_joins (bool): Use round joins for the offset.\n"
    "    use_box (bool): Use the bounding box instead of the convex hull.\n\n"
    "Returns:\n"
    "    Rectangle or Polygon: The envelope, a Rectangle for a box without round joins.";

PyObject* envelope_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"operand",    "offset",     "trim_x_min",  "trim_x_max", "trim_y_min",
                                     "trim_y_max", "round_joins", "use_box",    nullptr};
    PyObject* operand = nullptr;
    double offset = 0;
    int flags[6] = {0, 0, 0, 0, 0, 0};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|dpppppp:envelope", const_cast<char**>(keywords), &operand, &offset,
                                     &flags[0], &flags[1], &flags[2], &flags[3], &flags[4], &flags[5]))
        return nullptr;
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "The envelope 'offset' cannot be negative.");
        return nullptr;
    }
    long o = 0;
    if (!to_database_units(offset, o, "offset")) return nullptr;
    const zolt::TrimSides trim{flags[0] != 0, flags[1] != 0, flags[2] != 0, flags[3] != 0};
    std::vector<std::shared_ptr<zolt::Polygon>> polygons = gather_polygons(operand, "operand");
    if (PyErr_Occurred()) return nullptr;
    if (polygons.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "No valid operands found.");
        return nullptr;
    }
    zolt::ErrorHandler error;
    zolt::Envelope result;
    if (!guarded_run([&] { result = zolt::envelope(polygons, o, trim, flags[4] != 0, flags[5] != 0, error); }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    PyObject* wrapped = nullptr;
    if (!guarded_run([&] {
            wrapped = result.is_box
                          ? wrap_rectangle(std::make_shared<zolt::Rectangle>(result.box.min, result.box.max, 0.0))
                          : wrap_polygon(std::make_shared<zolt::Polygon>(std::move(result.polygon)));
        }))
        return nullptr;
    return wrapped;
}

const char text_function_doc[] =
    "text(text_string, size, origin=(0, 0), rotation=0, x_reflection=False, typeface=0)\n--\n\n"
    "Create polygonal text.\n\n"
    "The built-in typefaces are designed so that the smallest edge of the resulting polygons is\n"
    "size * 0.025, and every turn between adjacent edges is below 90 degrees within 1 %.\n"
    "Additionally, glyphs in typeface 0 contain no holes.\n\n"
    "Args:\n"
    "    text_string (str): Text to render.\n"
    "    size (float): Font scaling: the largest vertical extent of a glyph.\n"
    "    origin (Sequence[float]): Lower left anchor of the first line of text.\n"
    "    rotation (float): Counter-clockwise rotation in degrees.\n"
    "    x_reflection (bool): Reflection across the horizontal axis.\n"
    "    typeface (int): Typeface 0 has no holes; typeface 1 has.\n\n"
    "Returns:\n"
    "    list[Polygon]: List of polygons.\n\n"
    "Note:\n"
    "    Only printable ASCII characters can be rendered, as listed by Python's\n"
    "    string.printable.";

PyObject* text_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"text_string", "size", "origin", "rotation", "x_reflection", "typeface", nullptr};
    const char* text = nullptr;
    double size = 0;
    PyObject* origin_object = nullptr;
    double rotation = 0;
    int x_reflection = 0;
    int typeface = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sd|Odpi:text", const_cast<char**>(keywords), &text, &size,
                                     &origin_object, &rotation, &x_reflection, &typeface))
        return nullptr;
    zolt::IntVector origin;
    if (!parse_database_point(origin_object, "origin", false, origin)) return nullptr;
    if (static_cast<unsigned>(typeface) > 1) {
        PyErr_Format(PyExc_ValueError, "'typeface' must be in range 0 to %d.", 1);
        return nullptr;
    }
    zolt::ErrorHandler error;
    std::vector<std::shared_ptr<zolt::Polygon>> polygons;
    if (!guarded_run([&] {
            // The glyph tables are built on first use, not at import.
            zolt::init_builtin_font();
            polygons = zolt::text_polygons(zolt::builtin_typefaces[typeface], std::string(text), origin.x, origin.y,
                                           x_reflection != 0, rotation, size, error);
        }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return polygon_list_to_python(polygons);
}

const char pack_rectangles_function_doc[] = "Internal use.";

PyObject* pack_rectangles_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 7) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 7 positional arguments.");
        return nullptr;
    }
    std::vector<zolt::IntVector> sizes;
    if (!parse_database_points(PyTuple_GET_ITEM(args, 0), "sizes", true, sizes)) return nullptr;
    PyObject* method_object = PyTuple_GET_ITEM(args, 1);
    static const char* method_error = "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'.";
    if (!PyUnicode_Check(method_object)) {
        PyErr_SetString(PyExc_TypeError, method_error);
        return nullptr;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(method_object, &length);
    if (!text) return nullptr;
    const std::string method_name(text, static_cast<std::size_t>(length));
    int method = -1;
    if (method_name == "blsf") method = zolt::PackBestLongSideFit;
    else if (method_name == "bssf") method = zolt::PackBestShortSideFit;
    else if (method_name == "baf") method = zolt::PackBestAreaFit;
    else if (method_name == "bl") method = zolt::PackBottomLeft;
    else if (method_name == "cp") method = zolt::PackContactPoint;
    if (method < 0) {
        PyErr_SetString(PyExc_TypeError, method_error);
        return nullptr;
    }
    zolt::IntVector max_size;
    if (!parse_database_point(PyTuple_GET_ITEM(args, 2), "max_size", true, max_size)) return nullptr;
    const double aspect = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 3));
    if (aspect == -1.0 && PyErr_Occurred()) return nullptr;
    const double growth = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 4));
    if (growth == -1.0 && PyErr_Occurred()) return nullptr;
    const int in_order = PyObject_IsTrue(PyTuple_GET_ITEM(args, 5));
    if (in_order < 0) return nullptr;
    const int rotation = PyObject_IsTrue(PyTuple_GET_ITEM(args, 6));
    if (rotation < 0) return nullptr;
    zolt::ErrorHandler error;
    std::vector<zolt::PackPlacement> placements;
    if (!guarded_run([&] {
            placements = zolt::pack_rectangles(sizes, method, max_size.x, max_size.y, aspect, growth, in_order != 0,
                                               rotation != 0, error);
        }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return list_of_items(placements.size(), [&](std::size_t i) -> PyObject* {
        const zolt::PackPlacement& p = placements[i];
        PyObject* position = pair_to_array(from_database_units_mul(p.x), from_database_units_mul(p.y));
        if (!position) return nullptr;
        return Py_BuildValue("(KNO)", static_cast<unsigned long long>(p.index), position,
                             p.rotated ? Py_True : Py_False);
    });
}

const char triangulate_function_doc[] =
    "_triangulate(vertices, ring_ends)\n--\n\n"
    "Triangulate one polygon from an exterior ring and optional hole rings.\n\n"
    "Args:\n"
    "    vertices (array-like): Concatenated ring vertices with shape (N, 2).\n"
    "    ring_ends (array-like): Cumulative exclusive ring endpoints. The first ring is the\n"
    "      exterior and the remaining rings are holes.\n\n"
    "Returns:\n"
    "    numpy.ndarray: Triangle coordinates with shape (T, 3, 2).";

PyObject* triangulate_function(PyObject*, PyObject* args) {
    PyObject* vertices_object = nullptr;
    PyObject* ends_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_triangulate", &vertices_object, &ends_object)) return nullptr;
    const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST;
    PyRef vertices_array(PyArray_FROM_OTF(vertices_object, NPY_DOUBLE, flags));
    if (!vertices_array) return nullptr;
    auto* va = reinterpret_cast<PyArrayObject*>(vertices_array.borrow());
    if (PyArray_NDIM(va) != 2 || PyArray_DIM(va, 1) != 2) {
        PyErr_SetString(PyExc_ValueError, "'vertices' must have shape (N, 2).");
        return nullptr;
    }
    PyRef ends_array(PyArray_FROM_OTF(ends_object, NPY_UINT64, flags));
    if (!ends_array) return nullptr;
    auto* ea = reinterpret_cast<PyArrayObject*>(ends_array.borrow());
    if (PyArray_NDIM(ea) != 1) {
        PyErr_SetString(PyExc_ValueError, "'ring_ends' must be one-dimensional.");
        return nullptr;
    }
    std::vector<zolt::RealVector> vertices;
    std::vector<std::uint64_t> ends;
    std::vector<zolt::RealVector> out;
    zolt::ErrorHandler error;
    bool ok = guarded_run([&] {
        const auto n = static_cast<std::size_t>(PyArray_DIM(va, 0));
        const auto* v = static_cast<const double*>(PyArray_DATA(va));
        vertices.resize(n);
        for (std::size_t i = 0; i < n; i++) vertices[i] = {v[2 * i], v[2 * i + 1]};
        const auto* e = static_cast<const std::uint64_t*>(PyArray_DATA(ea));
        ends.assign(e, e + PyArray_DIM(ea, 0));
    });
    vertices_array.reset();
    ends_array.reset();
    if (!ok) return nullptr;

    std::exception_ptr escaped;
    Py_BEGIN_ALLOW_THREADS
    try {
        zolt::triangulate_rings(vertices, ends, out, error);
    } catch (...) {
        escaped = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (escaped) {
        try {
            std::rethrow_exception(escaped);
        } catch (...) {
            set_error_from_exception("Unable to triangulate polygon.");
        }
        return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    npy_intp dims[3] = {static_cast<npy_intp>(out.size() / 3), 3, 2};
    PyObject* result = PyArray_SimpleNew(3, dims, NPY_DOUBLE);
    if (!result) return memory_error();
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    for (std::size_t i = 0; i < out.size(); i++) {
        data[2 * i] = out[i].x;
        data[2 * i + 1] = out[i].y;
    }
    return result;
}

}  // namespace quarvane
