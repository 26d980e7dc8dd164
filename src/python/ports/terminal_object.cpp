// The Python type Terminal: electrical terminals.
#include "python/ports/terminal_object.h"

#include <new>

#include "core/hierarchy/terminal_svg.h"
#include "python/base/converters.h"
#include "python/technology/layer_spec_object.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Backs the Python type quarvane.Terminal, which pairs a routing layer with a 2D structure. Each
// Python object holds a shared pointer to a core terminal; setters and move methods convert their
// arguments first and then change that core object in place. Bounds, center and size are not
// stored but computed from the structure on request, so setting a bound translates the structure.
// Failures arrive by two routes, C++ exceptions stopped by guarded_run and messages collected in
// an ErrorHandler. Operations that need a structure go through terminal_share, which refuses a
// terminal without one.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// Python expects a method to return a new reference, so the count is raised before self is handed
// back; this is what lets the move methods be chained.
PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// Converts both arguments before it touches the object, so a failed call sets no new core. The
// layer is resolved with a null technology argument, since a terminal belongs to none at this
// point.
int terminal_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"routing_layer", "structure", nullptr};
    PyObject* layer_object = nullptr;
    PyObject* structure_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:Terminal", const_cast<char**>(keywords), &layer_object,
                                     &structure_object))
        return -1;
    zolt::Layer layer;
    if (!layer_spec_layer_arg(layer_object, nullptr, "routing_layer", true, layer)) return -1;
    auto structure = structure_from_python(structure_object);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, "Argument 'structure' must be a 2D structure.");
        return -1;
    }
    // Allocation may throw, and a C++ exception must not cross the interpreter's C frames. The
    // guard turns that into a false result, which is passed on as -1.
    const bool ran = guarded_run([&] {
        set_core<TerminalObject>(self, std::make_shared<zolt::Terminal>(layer, std::move(structure)));
    });
    if (!ran) return -1;
    return 0;
}

// The terminal with a structure, or null with an error: every operation here needs one.
std::shared_ptr<zolt::Terminal> terminal_share(PyObject* self) {
    // A null from core_share is handed on unchanged, so callers need one null test for both a
    // missing core and a missing structure.
    auto terminal = core_share<TerminalObject>(self);
    if (terminal && !terminal->structure) {
        PyErr_SetString(PyExc_RuntimeError, "Terminal has no structure.");
        return nullptr;
    }
    return terminal;
}

// Checks both failure routes: an exception ends in guarded_run, a reported error in
// raise_error_handler. The box may be used only after a true result.
bool terminal_bounds(const zolt::Terminal& terminal, zolt::IntBox& box) {
    zolt::ErrorHandler error;
    if (!guarded_run([&] { box = terminal.bounds(error); })) return false;
    return !raise_error_handler(error);
}

// Needs no structure, so it reads the core directly instead of going through terminal_share.
PyObject* terminal_layer_get(PyObject* self, void*) {
    auto* terminal = core_of<TerminalObject>(self);
    return terminal ? layer_to_tuple(terminal->routing_layer) : nullptr;
}

int terminal_layer_set(PyObject* self, PyObject* value, void*) {
    auto terminal = core_share<TerminalObject>(self);
    zolt::Layer layer;
    // The layer is converted into a local, so a value that does not convert leaves the old routing
    // layer in place.
    if (!terminal || !layer_spec_layer_arg(value, nullptr, "routing_layer", true, layer)) return -1;
    terminal->routing_layer = layer;
    return 0;
}

// Wraps the same shared structure the terminal holds rather than a copy made here.
PyObject* terminal_structure_get(PyObject* self, void*) {
    auto terminal = terminal_share(self);
    return terminal ? wrap_structure(terminal->structure) : nullptr;
}

int terminal_structure_set(PyObject* self, PyObject* value, void*) {
    // Uses core_share and not terminal_share, because a terminal that has no structure must still
    // be able to receive one through this setter.
    auto terminal = core_share<TerminalObject>(self);
    if (!terminal || refuse_delete(value, "structure")) return -1;
    auto structure = structure_from_python(value);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, "'structure' must be a 2D structure.");
        return -1;
    }
    terminal->structure = std::move(structure);
    return 0;
}

// index: 0 x_min, 1 y_min, 2 x_max, 3 y_max, 4 x_mid, 5 y_mid.
const char* const bound_names[] = {"x_min", "y_min", "x_max", "y_max", "x_mid", "y_mid"};

// Serves the six bound attributes from one fresh bounding box, so the values follow any move of
// the structure.
PyObject* terminal_bound_get(PyObject* self, int index) {
    auto terminal = terminal_share(self);
    zolt::IntBox box;
    if (!terminal || !terminal_bounds(*terminal, box)) return nullptr;
    // Even indices are x and odd ones y, while the pairs 0-1, 2-3 and 4-5 mean lower, upper and
    // middle. Index 3, for example, gives axis 1 and the upper bound, which is y_max.
    const int axis = index % 2;
    const long low = axis == 0 ? box.min.x : box.min.y;
    const long high = axis == 0 ? box.max.x : box.max.y;
    if (index < 2) return PyFloat_FromDouble(from_database_units(low));
    if (index < 4) return PyFloat_FromDouble(from_database_units(high));
    // The exact half of the integer sum, in floating point.
    const double sum = static_cast<double>(static_cast<zolt::Int128>(low) + high);
    // The middle may fall between two database units: bounds 1 and 4 sum to 5 and give 2.5, which
    // an integer division would cut to 2.
    return PyFloat_FromDouble(from_database_units(sum * 0.5));
}

// Moves the whole structure along one axis until the chosen bound reaches the value. The size
// stays the same, so setting x_min shifts x_max and x_mid by the same amount.
int terminal_bound_set(PyObject* self, PyObject* value, int index) {
    auto terminal = terminal_share(self);
    if (!terminal || refuse_delete(value, bound_names[index])) return -1;
    // Tested before the conversion so that the error names the attribute.
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", bound_names[index]);
        return -1;
    }
    const double number = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure; the pending exception
    // tells them apart.
    if (number == -1.0 && PyErr_Occurred()) return -1;
    long target = 0;
    if (!to_database_units(number, target, bound_names[index])) return -1;
    zolt::IntBox box;
    if (!terminal_bounds(*terminal, box)) return -1;
    const int axis = index % 2;
    const long low = axis == 0 ? box.min.x : box.min.y;
    const long high = axis == 0 ? box.max.x : box.max.y;
    // For the middle the sum is formed in 128 bits, as two large longs could overflow, and halved
    // as an integer, which truncates toward zero. Bounds 1 and 4 give the reference 2, so a target
    // of 10 yields a shift of 8.
    const long reference = index < 2 ? low
                           : index < 4 ? high
                                       : static_cast<long>((static_cast<zolt::Int128>(low) + high) / 2);
    // The distance between two longs can exceed a long, for instance from a large negative bound
    // to a large positive target, so it is formed in 128 bits and clamped.
    const long shift = zolt::saturate_long(static_cast<zolt::Int128>(target) - reference);
    const zolt::IntVector translation = axis == 0 ? zolt::IntVector{shift, 0} : zolt::IntVector{0, shift};
    zolt::ErrorHandler error;
    terminal->structure->translate(translation, error);
    return raise_error_handler(error) ? -1 : 0;
}

// A getset entry takes a plain function pointer, so the index is fixed at compile time and each
// attribute gets its own small function. The closure argument stays unused.
template <int index>
PyObject* bound_get(PyObject* self, void*) {
    return terminal_bound_get(self, index);
}
template <int index>
int bound_set(PyObject* self, PyObject* value, void*) {
    return terminal_bound_set(self, value, index);
}

PyObject* terminal_bounds_method(PyObject* self, PyObject*) {
    auto terminal = terminal_share(self);
    zolt::IntBox box;
    if (!terminal || !terminal_bounds(*terminal, box)) return nullptr;
    // The four integers are scaled to user units here, so callers never see database units.
    return bounds_to_arrays(from_database_units_mul(box.min.x), from_database_units_mul(box.min.y),
                            from_database_units_mul(box.max.x), from_database_units_mul(box.max.y));
}

// The core gives the center as an integer vector, so the result lies on whole database units,
// while x_mid and y_mid can carry a half.
PyObject* terminal_center_method(PyObject* self, PyObject*) {
    auto terminal = terminal_share(self);
    if (!terminal) return nullptr;
    zolt::ErrorHandler error;
    const zolt::IntVector center = terminal->center(error);
    if (raise_error_handler(error)) return nullptr;
    return pair_to_array(from_database_units_mul(center.x), from_database_units_mul(center.y));
}

PyObject* terminal_size_method(PyObject* self, PyObject*) {
    auto terminal = terminal_share(self);
    zolt::IntBox box;
    if (!terminal || !terminal_bounds(*terminal, box)) return nullptr;
    // The subtraction is widened to 128 bits because the extent of a box can exceed a long even
    // when both of its edges fit.
    const double w = static_cast<double>(static_cast<zolt::Int128>(box.max.x) - box.min.x);
    const double h = static_cast<double>(static_cast<zolt::Int128>(box.max.y) - box.min.y);
    return pair_to_array(from_database_units_mul(w), from_database_units_mul(h));
}

// Moves of the shared structure: the terminal's methods hand their converted arguments on.
template <class Move>
PyObject* move_structure(PyObject* self, Move&& move) {
    // Shared tail of the five move methods: fetch the terminal, run the move under the guard,
    // check the error handler, return self. The callable gets the structure itself, so the
    // terminal object needs no update afterwards.
    auto terminal = terminal_share(self);
    if (!terminal) return nullptr;
    zolt::ErrorHandler error;
    if (!guarded_run([&] { move(*terminal->structure, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return return_self(self);
}

PyObject* terminal_transform(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_object = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Oddp:transform", const_cast<char**>(keywords), &translation_object,
                                     &rotation, &scaling, &x_reflection))
        return nullptr;
    zolt::IntVector translation;
    // The false argument marks the translation as optional, in line with the documented default of
    // (0, 0). The conversion comes before move_structure so that a bad argument leaves the
    // structure untouched.
    if (!parse_database_point(translation_object, "translation", false, translation)) return nullptr;
    return move_structure(self, [&](zolt::Structure& s, zolt::ErrorHandler& e) {
        s.transform(translation, rotation, scaling, x_reflection != 0, e);
    });
}

PyObject* terminal_translate(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"translation", nullptr};
    PyObject* translation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:translate", const_cast<char**>(keywords), &translation_object))
        return nullptr;
    zolt::IntVector translation;
    // Here the point is mandatory, hence the true argument.
    if (!parse_database_point(translation_object, "translation", true, translation)) return nullptr;
    return move_structure(self, [&](zolt::Structure& s, zolt::ErrorHandler& e) { s.translate(translation, e); });
}

PyObject* terminal_rotate(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"rotation", "center", nullptr};
    double rotation = 0.0;
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|O:rotate", const_cast<char**>(keywords), &rotation, &center_object))
        return nullptr;
    zolt::IntVector center;
    // The center is optional, as the format string shows, and defaults to the origin according to
    // the documented signature.
    if (!parse_database_point(center_object, "center", false, center)) return nullptr;
    return move_structure(self, [&](zolt::Structure& s, zolt::ErrorHandler& e) { s.rotate(rotation, center, e); });
}

PyObject* terminal_scale(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"scaling", "center", nullptr};
    double scaling = 1.0;
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|O:scale", const_cast<char**>(keywords), &scaling, &center_object))
        return nullptr;
    zolt::IntVector center;
    if (!parse_database_point(center_object, "center", false, center)) return nullptr;
    return move_structure(self, [&](zolt::Structure& s, zolt::ErrorHandler& e) { s.scale(scaling, center, e); });
}

PyObject* terminal_mirror(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* end_object = nullptr;
    PyObject* origin_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:mirror", const_cast<char**>(keywords), &end_object,
                                     &origin_object))
        return nullptr;
    // The default axis runs from the origin through (1, 0), so it is the horizontal axis: a point
    // (3, 4) goes to (3, -4). Only the direction counts, which is why one database unit is long
    // enough.
    zolt::IntVector end{1, 0};
    // The default survives only when the argument is left out; one that is given has to convert to
    // a point.
    if (end_object && !parse_database_point(end_object, "axis_endpoint", true, end)) return nullptr;
    zolt::IntVector origin{0, 0};
    if (origin_object && !parse_database_point(origin_object, "axis_origin", true, origin)) return nullptr;
    return move_structure(self, [&](zolt::Structure& s, zolt::ErrorHandler& e) { s.mirror(end, origin, e); });
}

// The deep form goes through deep_copy with a context made for this call, the shallow form through
// the copy constructor. It works without a structure, as it uses core_share.
PyObject* terminal_copy_as(PyObject* self, bool deep) {
    auto terminal = core_share<TerminalObject>(self);
    if (!terminal) return nullptr;
    std::shared_ptr<zolt::Terminal> copy;
    const bool ran = guarded_run([&] {
        if (deep) {
            zolt::CopyContext context;
            copy = terminal->deep_copy(context);
        } else {
            copy = std::make_shared<zolt::Terminal>(*terminal);
        }
    });
    if (!ran) return nullptr;
    return wrap_terminal(copy);
}

PyObject* terminal_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    return terminal_copy_as(self, deep != 0);
}

PyObject* terminal_shallow_copy(PyObject* self, PyObject*) { return terminal_copy_as(self, false); }
// The memo that copy.deepcopy passes arrives in the unnamed argument and is not consulted.
PyObject* terminal_deep_copy(PyObject* self, PyObject*, PyObject*) { return terminal_copy_as(self, true); }

PyObject* terminal_repr_svg(PyObject* self, PyObject*) {
    auto terminal = terminal_share(self);
    if (!terminal) return nullptr;
    zolt::ErrorHandler error;
    std::string svg;
    // Drawing may throw or report an error, so both are checked before any text is returned.
    if (!guarded_run([&] { svg = zolt::terminal_svg(*terminal, "", true, false, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return text_to_python(svg);
}

// Differs from terminal_repr only in the flag given to to_string. Neither asks for a structure, so
// an incomplete terminal can still be printed.
PyObject* terminal_str(PyObject* self) {
    auto terminal = core_share<TerminalObject>(self);
    return terminal ? text_to_python(terminal->to_string(false)) : nullptr;
}

PyObject* terminal_repr(PyObject* self) {
    auto terminal = core_share<TerminalObject>(self);
    return terminal ? text_to_python(terminal->to_string(true)) : nullptr;
}

PyObject* terminal_richcompare(PyObject* self, PyObject* other, int op) {
    // For ordering operators and foreign types NotImplemented is returned instead of an error,
    // which lets Python try the other operand and then apply its own fallback.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &terminal_type)) Py_RETURN_NOTIMPLEMENTED;
    auto a = core_share<TerminalObject>(self);
    auto b = core_share<TerminalObject>(other);
    if (!a || !b) return nullptr;
    const bool equal = *a == *b;
    // One expression serves both operators: equal terminals give true for ==, and for != they
    // compare true with false and give false.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Adds only the refusal of deletion; the assignment itself is done by the shared setter.
int terminal_properties_set(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value, "properties")) return -1;
    return object_properties_set<TerminalObject>(self, value, closure);
}

// The template index of each bound entry must agree with its position in bound_names, because the
// setter takes its error texts from there. The null entry ends the table.
PyGetSetDef terminal_getset[] = {
    {"routing_layer", terminal_layer_get, terminal_layer_set, "tuple[int, int]: Terminal routing layer.", nullptr},
    {"structure", terminal_structure_get, terminal_structure_set,
     "Rectangle | Circle | Polygon | Path: Terminal structure.", nullptr},
    {"x_min", bound_get<0>, bound_set<0>, "float: Lower bound in the x axis.", nullptr},
    {"y_min", bound_get<1>, bound_set<1>, "float: Lower bound in the y axis.", nullptr},
    {"x_max", bound_get<2>, bound_set<2>, "float: Upper bound in the x axis.", nullptr},
    {"y_max", bound_get<3>, bound_set<3>, "float: Upper bound in the y axis.", nullptr},
    {"x_mid", bound_get<4>, bound_set<4>, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", bound_get<5>, bound_set<5>, "float: Bounding box center in the y axis.", nullptr},
    {"properties", object_properties_get<TerminalObject>, terminal_properties_set, "Properties: Object properties.",
     nullptr},
    {"_id", object_id_get<TerminalObject>, object_id_set<TerminalObject>, "Internal object ID.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line of each text up to the "--" mark is read by CPython as the call signature, so it
// has to follow changes in the parser's keywords and defaults.
PyMethodDef terminal_methods[] = {
    {"copy", QUARVANE_KEYWORD_METHOD(terminal_copy),
     "copy($self, deep=False)\n--\n\nCreate a copy of this terminal.\n\nArgs:\n    deep (bool): If set, creates a deep "
     "copy.\n\nReturns:\n    Terminal: New copy."},
    {"__copy__", terminal_shallow_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", QUARVANE_KEYWORD_METHOD(terminal_deep_copy), nullptr},
    {"bounds", terminal_bounds_method, METH_NOARGS,
     "bounds($self)\n--\n\nCalculate the terminal bounds\n\nReturns:\n    tuple[ndarray, ndarray]: The lower-left and "
     "upper-right points of the bounding box of the terminal."},
    {"center", terminal_center_method, METH_NOARGS,
     "center($self)\n--\n\nCalculate the terminal center.\n\nReturns:\n    ndarray: Center of the bounding box."},
    {"size", terminal_size_method, METH_NOARGS,
     "size($self)\n--\n\nCalculate the terminal size.\n\nReturns:\n    ndarray: Size of the bounding box."},
    {"transform", QUARVANE_KEYWORD_METHOD(terminal_transform),
     "transform($self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
     "Apply a transformation to this terminal:\nself = translate(rotate(mirror(scale(self))))\n\n"
     "Args:\n    translation (Sequence[float]): Translation vector.\n    rotation (float): Rotation angle (in "
     "degrees).\n    scaling (float): Magnification factor.\n    x_reflection (bool): Mirror across the horizontal "
     "axis.\n\nReturns:\n    Terminal: This object."},
    {"translate", QUARVANE_KEYWORD_METHOD(terminal_translate),
     "translate($self, translation)\n--\n\nTranslate this terminal.\n\nArgs:\n    translation (Sequence[float]): "
     "Translation vector.\n\nReturns:\n    Terminal: This object."},
    {"rotate", QUARVANE_KEYWORD_METHOD(terminal_rotate),
     "rotate($self, rotation,  center=(0, 0))\n--\n\nRotate this terminal.\n\nArgs:\n    rotation (float): Rotation "
     "angle (in degrees).\n    center (Sequence[float]): Center of rotation.\n\nReturns:\n    Terminal: This object."},
    {"scale", QUARVANE_KEYWORD_METHOD(terminal_scale),
     "scale($self, scaling, center=(0, 0))\n--\n\nScale this terminal.\n\nArgs:\n    scaling (float): Magnification "
     "factor.\n    center (Sequence[float]): Center of scaling.\n\nReturns:\n    Terminal: This object."},
    {"mirror", QUARVANE_KEYWORD_METHOD(terminal_mirror),
     "mirror($self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this terminal.\n\nArgs:\n    axis_endpoint "
     "(Sequence[float]): Second point defining the reflection axis.\n    axis_origin (Sequence[float]): First point "
     "defining the reflection axis.\n\nReturns:\n    Terminal: This object."},
    {"_repr_svg_", terminal_repr_svg, METH_NOARGS,
     "_repr_svg_($self)\n--\n\nReturn an SVG representation of this terminal.\n\nReturns:\n    str: SVG representation."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation; it ties the core type tag to wrap_terminal for code
// that holds just a base pointer.
WrapperRegistration registration(zolt::TerminalType, wrap_as<zolt::Terminal, wrap_terminal>);

}  // namespace

PyObject* wrap_terminal(const std::shared_ptr<zolt::Terminal>& terminal) {
    return wrap_core<TerminalObject>(&terminal_type, terminal);
}

// Accepts subtypes as well, and returns a shared pointer that keeps the core alive independently
// of the Python object.
std::shared_ptr<zolt::Terminal> terminal_core_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &terminal_type)) return nullptr;
    return reinterpret_cast<TerminalObject*>(object)->core;
}

// Built by a lambda that runs once at load time, so slots can be assigned by name and the rest
// stay zero.
PyTypeObject terminal_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Terminal";
    t.tp_basicsize = sizeof(TerminalObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive from this type.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Terminal(routing_layer, structure)\n--\n\n"
        "Electrical terminal.\n\n"
        "Args:\n"
        "    routing_layer (str | Sequence[int]): Layer used for routing from this terminal.\n"
        "    structure (Rectangle | Circle | Polygon | Path): Terminal shape.";
    t.tp_new = generic_new<TerminalObject>;
    t.tp_dealloc = generic_dealloc<TerminalObject>;
    t.tp_init = terminal_init;
    t.tp_str = terminal_str;
    t.tp_repr = terminal_repr;
    // With a comparison slot and no tp_hash, Python makes the type unhashable, so terminals cannot
    // serve as dictionary keys.
    t.tp_richcompare = terminal_richcompare;
    t.tp_methods = terminal_methods;
    t.tp_getset = terminal_getset;
    return t;
}();

}  // namespace quarvane
