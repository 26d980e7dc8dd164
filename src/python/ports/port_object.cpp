// The Python type Port: planar ports.
#include "python/ports/port_object.h"

#include <cmath>
#include <new>

#include "core/technology/technology.h"
#include "python/base/converters.h"
#include "python/technology/layer_spec_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/technology/port_spec_object.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/technology/technology_object.h"
#include "python/ports/terminal_object.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Python calls a setter with a null value for `del port.attr`. A true result means the TypeError
// is already set, so setters can chain this with `||` and return -1. It has to run before the
// value is used, because PyObject_TypeCheck and PyObject_IsTrue dereference their argument.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// A spec argument: a PortSpec (shared) or the name of one in the default technology.
std::shared_ptr<zolt::PortSpec> spec_from_argument(PyObject* object) {
    // The UTF-8 text belongs to the str object and is copied into a std::string with its explicit
    // size, so a name with an embedded null character is looked up whole and not cut short.
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) return nullptr;
        // The PyRef keeps the technology alive while its `ports` map is searched. The result is a
        // shared_ptr copy, so the spec stays valid after the technology reference is dropped on
        // return.
        PyRef technology(config_default_technology());
        if (!technology) return nullptr;
        const zolt::Technology* core = technology_core_of(technology.borrow());
        std::shared_ptr<zolt::PortSpec> spec;
        if (core) {
            auto found = core->ports.find(std::string(text, static_cast<std::size_t>(size)));
            if (found != core->ports.end()) spec = found->second;
        }
        // One ValueError covers three cases: the technology has no core, the name is not in the
        // map, or the entry found holds an empty pointer.
        if (!spec) PyErr_SetString(PyExc_ValueError, "Port specification name not found in technology.");
        return spec;
    }
    if (PyObject_TypeCheck(object, &port_spec_type)) {
        auto spec = port_spec_core_of(object);
        if (!spec) PyErr_SetString(PyExc_RuntimeError, "PortSpec object is not initialized.");
        return spec;
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be a PortSpec instance or name.");
    return nullptr;
}

// All arguments are parsed and converted before set_core runs, so a bad argument returns -1
// without this function having changed the object's core.
int port_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"center", "input_direction", "spec", "extended", "inverted", "bend_radius", nullptr};
    PyObject* center_object = nullptr;
    double direction = 0.0;
    PyObject* spec_object = nullptr;
    // The "p" format writes a C int, so these are ints and not bools. The initial values are the
    // defaults, since the parser leaves the variables of omitted optional arguments alone.
    int extended = 1, inverted = 0;
    double bend_radius = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OdO|ppd:Port", const_cast<char**>(keywords), &center_object,
                                     &direction, &spec_object, &extended, &inverted, &bend_radius))
        return -1;
    // The "d" format also accepts nan and infinities, so finiteness needs its own test.
    if (!finite_number(direction, "input_direction")) return -1;
    zolt::IntVector center;
    if (!parse_database_point(center_object, "center", true, center)) return -1;
    long radius = 0;
    if (!to_database_units(bend_radius, radius, "bend_radius")) return -1;
    auto spec = spec_from_argument(spec_object);
    if (!spec) return -1;
    // make_shared can throw, and a C++ exception must not unwind through the interpreter's C
    // frames, so the construction happens inside guarded_run and a false result becomes -1.
    const bool ran = guarded_run([&] {
        // The constructor takes the radius before the two flags, while the Python signature has it
        // last. Integers and bools convert into each other silently, so swapped arguments here
        // would still compile.
        set_core<PortObject>(self, std::make_shared<zolt::Port>(center, direction, std::move(spec), radius,
                                                                extended != 0, inverted != 0));
    });
    if (!ran) return -1;
    return 0;
}

PyObject* port_classification_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyUnicode_FromString(port->classification()) : nullptr;
}

// The array is filled from converted numbers, so writing to its elements does not move the port;
// only assigning to `center` does.
PyObject* port_center_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    if (!port) return nullptr;
    return pair_to_array(from_database_units_mul(port->center.x), from_database_units_mul(port->center.y));
}

int port_center_set(PyObject* self, PyObject* value, void*) {
    // Setters hold a shared_ptr to the core, not a raw pointer. Converting the value can run
    // Python code, which might initialise this same object again and replace its core; the share
    // keeps the port alive until the assignment is done.
    auto port = core_share<PortObject>(self);
    zolt::IntVector center;
    if (!port || !parse_database_point(value, "center", true, center)) return -1;
    // The port snaps the point to its grid, so the center read back can differ slightly from the
    // one assigned.
    port->set_center_snapped(center.x, center.y);
    return 0;
}

PyObject* port_input_direction_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyFloat_FromDouble(port->input_direction) : nullptr;
}

int port_input_direction_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<PortObject>(self);
    if (!port || refuse_delete(value, "input_direction")) return -1;
    const double direction = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal direction, so only
    // PyErr_Occurred tells them apart. Assigning -1.0 sets no error, passes the finite test and is
    // stored.
    if ((direction == -1.0 && PyErr_Occurred()) || !finite_number(direction, "input_direction")) return -1;
    // The angle is stored as given, without reduction to one turn: 450.0 reads back as 450.0.
    port->input_direction = direction;
    return 0;
}

PyObject* port_num_modes_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyLong_FromUnsignedLong(port->num_modes()) : nullptr;
}

PyObject* port_added_solver_modes_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyLong_FromUnsignedLong(port->added_solver_modes()) : nullptr;
}

PyObject* port_spec_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? wrap_port_spec(port->spec) : nullptr;
}

// Unlike the constructor, this setter takes only a PortSpec object, not a name. The new spec is
// stored after the last check, so a refused assignment leaves the old one in place.
int port_spec_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<PortObject>(self);
    if (!port || refuse_delete(value, "spec")) return -1;
    if (!PyObject_TypeCheck(value, &port_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be an instance of PortSpec.");
        return -1;
    }
    auto spec = port_spec_core_of(value);
    if (!spec) {
        PyErr_SetString(PyExc_RuntimeError, "PortSpec object is not initialized.");
        return -1;
    }
    // The two tests together require port and spec to be both electrical or both not. An
    // electrical port given an optical spec stops here, the reverse case stops at the next test,
    // and the two equal combinations fall through to the assignment.
    if (port->is_electrical() && !spec->is_electrical()) {
        PyErr_SetString(PyExc_TypeError, "'spec' must be an electrical port specification.");
        return -1;
    }
    if (!port->is_electrical() && spec->is_electrical()) {
        PyErr_SetString(PyExc_TypeError, "'spec' cannot be an electrical port specification.");
        return -1;
    }
    port->spec = std::move(spec);
    return 0;
}

PyObject* port_extended_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyBool_FromLong(port->extended) : nullptr;
}

int port_extended_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<PortObject>(self);
    if (!port || refuse_delete(value, "extended")) return -1;
    // Any object with a truth value is accepted: 2 gives true and an empty list gives false. The
    // result is -1 when the object's own __bool__ or __len__ raises, and the flag then stays as it
    // was.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    port->extended = truth != 0;
    return 0;
}

PyObject* port_inverted_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyBool_FromLong(port->inverted) : nullptr;
}

int port_inverted_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<PortObject>(self);
    if (!port || refuse_delete(value, "inverted")) return -1;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    port->inverted = truth != 0;
    return 0;
}

// The radius is held as a whole number of database units, so the value read back is the assigned
// one after conversion to those units, not necessarily the exact float.
PyObject* port_bend_radius_get(PyObject* self, void*) {
    auto* port = core_of<PortObject>(self);
    return port ? PyFloat_FromDouble(from_database_units(port->bend_radius)) : nullptr;
}

int port_bend_radius_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<PortObject>(self);
    if (!port || refuse_delete(value, "bend_radius")) return -1;
    const double radius = PyFloat_AsDouble(value);
    if (radius == -1.0 && PyErr_Occurred()) return -1;
    // The conversion writes to a local, so a radius that to_database_units refuses leaves the
    // port's current one untouched.
    long units = 0;
    if (!to_database_units(radius, units, "bend_radius")) return -1;
    port->bend_radius = units;
    return 0;
}

// Shared by copy(), __copy__ and __deepcopy__. The shallow branch runs the copy constructor of
// Port; the deep branch calls deep_copy with a memo that lives for this one call. The new core is
// wrapped only after guarded_run reports success, so `copy` is filled by then.
PyObject* port_copy_as(PyObject* self, bool deep) {
    auto port = core_share<PortObject>(self);
    if (!port) return nullptr;
    std::shared_ptr<zolt::Port> copy;
    const bool ran = guarded_run([&] {
        if (deep) {
            zolt::CopyMemo memo;
            copy = port->deep_copy(memo);
            zolt::copy_memo_destroy(memo);
        } else {
            copy = std::make_shared<zolt::Port>(*port);
        }
    });
    if (!ran) return nullptr;
    return wrap_port(copy);
}

PyObject* port_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    return port_copy_as(self, deep != 0);
}

PyObject* port_shallow_copy(PyObject* self, PyObject*) { return port_copy_as(self, false); }

// copy.deepcopy passes its memo dict as an argument, which is not read here; port_copy_as starts a
// fresh core memo on each call.
PyObject* port_deep_copy(PyObject* self, PyObject*, PyObject*) { return port_copy_as(self, true); }

// The three tests differ only in names and in the core test they call.
template <bool (zolt::Port::*Test)(const zolt::Port&) const>
PyObject* port_test(PyObject* self, PyObject* args, PyObject* kwds, const char* format) {
    static const char* keywords[] = {"port", nullptr};
    PyObject* other = nullptr;
    // `format` carries the method name after its colon, which Python puts into the message when
    // the arguments do not fit.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &other)) return nullptr;
    auto port = core_share<PortObject>(self);
    if (!port) return nullptr;
    if (PyObject_TypeCheck(other, &port_type)) {
        auto b = core_share<PortObject>(other);
        if (!b) return nullptr;
        return PyBool_FromLong(((*port).*Test)(*b));
    }
    // Port objects were handled above, so this is true only for GaussianPort and FiberPort. They
    // are valid arguments that a planar port never matches or connects to, so the answer is False;
    // anything else is a TypeError.
    if (is_port_instance(other)) Py_RETURN_FALSE;
    return port_argument_error();
}

PyObject* port_matches(PyObject* self, PyObject* args, PyObject* kwds) {
    return port_test<&zolt::Port::matches>(self, args, kwds, "O:matches");
}
PyObject* port_is_connected_to(PyObject* self, PyObject* args, PyObject* kwds) {
    return port_test<&zolt::Port::is_connected_to>(self, args, kwds, "O:is_connected_to");
}
PyObject* port_can_connect_to(PyObject* self, PyObject* args, PyObject* kwds) {
    return port_test<&zolt::Port::can_connect_to>(self, args, kwds, "O:can_connect_to");
}

PyObject* port_terminals(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"name", nullptr};
    const char* name = nullptr;
    // The "z" format turns None into a null pointer, so terminals() and terminals(None) both take
    // the path that returns the dict.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:terminals", const_cast<char**>(keywords), &name)) return nullptr;
    auto port = core_share<PortObject>(self);
    if (!port) return nullptr;
    zolt::ErrorHandler error;
    // The return type is spelled out because the lambda returns both nullptr and PyObject*, from
    // which the compiler could not deduce a single type.
    return guarded(nullptr, [&]() -> PyObject* {
        if (name) {
            auto terminal = zolt::port_terminal(*port, name, error);
            // The error has to be examined before the pointer: an empty terminal without an error
            // means that the name has none and gives None, while with an error it must surface as
            // an exception.
            if (raise_error_handler(error)) return nullptr;
            if (!terminal) Py_RETURN_NONE;
            return wrap_terminal(terminal);
        }
        auto terminals = zolt::port_terminals(*port, error);
        if (raise_error_handler(error)) return nullptr;
        PyRef result(PyDict_New());
        if (!result) return nullptr;
        for (const auto& [key, terminal] : terminals) {
            PyRef wrapped(wrap_terminal(terminal));
            if (!wrapped) return nullptr;
            PyRef text(text_to_python(key));
            // PyDict_SetItem takes its own references to key and value, so both PyRefs may drop
            // theirs at the end of each pass. On an early return the partly filled dict is
            // released by `result`.
            if (!text || PyDict_SetItem(result.borrow(), text.borrow(), wrapped.borrow()) < 0) return nullptr;
        }
        return result.release();
    });
}

PyObject* port_richcompare(PyObject* self, PyObject* other, int op) {
    // Ports have no order, so only == and != are answered. NotImplemented lets Python try the
    // other operand and then fall back: == with a foreign object ends up False by identity, and <
    // raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &port_type)) Py_RETURN_NOTIMPLEMENTED;
    auto a = core_share<PortObject>(self);
    auto b = core_share<PortObject>(other);
    if (!a || !b) return nullptr;
    const bool equal = *a == *b;
    // This serves both operators. For equal ports, == gives true == true, so True, and != gives
    // true == false, so False; for unequal ports both results flip.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// A null setter makes an attribute read only, and assigning to it raises AttributeError. The
// all-null entry ends the table and must stay last.
PyGetSetDef port_getset[] = {
    QUARVANE_COMMON_GETSET(PortObject),
    {"classification", port_classification_get, nullptr,
     "Literal['optical', 'electrical']: Port classification: optical or electrical (read only).", nullptr},
    {"center", port_center_get, port_center_set, "ndarray: Port center.", nullptr},
    {"input_direction", port_input_direction_get, port_input_direction_set, "float: Port input direction.", nullptr},
    {"num_modes", port_num_modes_get, nullptr, "int: Number of modes supported by this port (read only).", nullptr},
    {"added_solver_modes", port_added_solver_modes_get, nullptr,
     "int: Additinal modes to include in mode solver runs for this port (read only).", nullptr},
    {"spec", port_spec_get, port_spec_set, "PortSpec: Port specification.", nullptr},
    {"extended", port_extended_get, port_extended_set, "bool: Port extended flag.", nullptr},
    {"inverted", port_inverted_get, port_inverted_set, "bool: Port inverted flag.", nullptr},
    {"bend_radius", port_bend_radius_get, port_bend_radius_set, "float: Port bend radius.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// QUARVANE_KEYWORD_METHOD fills both the function and the flags field, which is why its entries
// look one item shorter. Python reads the text before "\n--\n\n" as the signature shown by help()
// and inspect, so that layout must be kept and the text must agree with the keyword lists above.
PyMethodDef port_methods[] = {
    {"copy", QUARVANE_KEYWORD_METHOD(port_copy),
     "copy($self, deep=False)\n--\n\nCreate a copy of this port.\n\nArgs:\n    deep (bool): If set, creates a deep "
     "copy.\n\nReturns:\n    Port: New copy."},
    {"__copy__", port_shallow_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", QUARVANE_KEYWORD_METHOD(port_deep_copy), nullptr},
    {"terminals", QUARVANE_KEYWORD_METHOD(port_terminals),
     "terminals($self, name=None)\n--\n\nTerminals of this port's PortSpec.\n\nArgs:\n    name (str | None): "
     "Name of the path profile whose terminal is wanted.\n\nReturns:\n    Terminal | None | dict[str, Terminal]: "
     "The named terminal, or all terminals by name."},
    {"matches", QUARVANE_KEYWORD_METHOD(port_matches),
     "matches($self, port)\n--\n\nCheck if this port matches another one.\n\nArgs:\n    port (Port | FiberPort | "
     "GaussianPort): Port against which to check.\n\nReturns:\n    bool: Boolean indicating if the ports match."},
    {"is_connected_to", QUARVANE_KEYWORD_METHOD(port_is_connected_to),
     "is_connected_to($self, port)\n--\n\nCheck if this port is connected to another one.\n\nTwo ports are connected "
     "when they are placed in the same location, with opposite input directions and compatible\nspecifications."
     "\n\nArgs:\n    port (Port | FiberPort | GaussianPort): Port against which to check.\n\nReturns:\n    bool: "
     "Boolean indicating if the ports are connected."},
    {"can_connect_to", QUARVANE_KEYWORD_METHOD(port_can_connect_to),
     "can_connect_to($self, port)\n--\n\nCheck if this port can be connected to another one.\n\nArgs:\n    port (Port | "
     "FiberPort | GaussianPort): Port against which to check.\n\nReturns:\n    bool: Boolean indicating if the "
     "ports can be connected."},
    {"_axis_aligned_properties", port_axis_aligned_properties_method, METH_NOARGS,
     "_axis_aligned_properties($self)\n--\n\nPlane of this port for the solver.\n\nReturns:\n"
     "    tuple[ndarray, ndarray, str, float, float]: Center, size, direction, theta and phi."},
    {"to_simvra_source", QUARVANE_KEYWORD_METHOD(port_to_simvra_source),
     "to_simvra_source($self, frequencies, mode_index=0, name=None, use_angle_rotation=False)\n--\n\n"},
    {"to_simvra_monitor", QUARVANE_KEYWORD_METHOD(port_to_simvra_monitor),
     "to_simvra_monitor($self, frequencies, name, use_angle_rotation=False)\n--\n\n"},
    {"to_simvra_mode_solver", QUARVANE_KEYWORD_METHOD(port_to_simvra_mode_solver), port_mode_solver_doc},
    {"to_simvra_impedance_calculator", QUARVANE_KEYWORD_METHOD(port_to_simvra_impedance_calculator),
     "to_simvra_impedance_calculator($self, extrapolate_to_endpoints=True, snap_to_grid=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor of this static object ties zolt::PortType to wrap_port when the module is
// loaded. Nothing here refers to it by name, so removing it would still compile.
WrapperRegistration registration(zolt::PortType, wrap_as<zolt::Port, wrap_port>);

}  // namespace

PyObject* wrap_port(const std::shared_ptr<zolt::Port>& port) { return wrap_core<PortObject>(&port_type, port); }

// Sets no Python error itself: null, a foreign type and a Port without a core all give an empty
// pointer, and the caller decides whether that is an error.
std::shared_ptr<zolt::Port> port_core_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &port_type)) return nullptr;
    return reinterpret_cast<PortObject*>(object)->core;
}

// The object must not be null, since the type checks dereference it; port_core_of tests for null,
// this does not.
bool is_port_instance(PyObject* object) {
    return PyObject_TypeCheck(object, &port_type) || PyObject_TypeCheck(object, &gaussian_port_type) ||
           PyObject_TypeCheck(object, &fiber_port_type);
}

// Returns null in every case, so a caller can set the error and leave in a single return
// statement.
PyObject* port_argument_error() {
    PyErr_SetString(PyExc_TypeError, "Argument 'port' must be an instance of one of the port classes.");
    return nullptr;
}

// The lambda fills a zeroed type object by field name, so slots not mentioned stay null until
// PyType_Ready completes them. With tp_richcompare set and tp_hash left null, that call makes
// ports unhashable, so they cannot be dict keys or set members.
PyTypeObject port_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Port";
    t.tp_basicsize = sizeof(PortObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive a class from Port.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Port(center, input_direction, spec, extended=True, inverted=False, bend_radius=0)\n--\n\n"
        "2D port.\n\n"
        "Port centers are snapped to the grid along the input axis and to half the grid across it\n"
        "(to half the grid in both axes for oblique directions).\n\n"
        "Args:\n"
        "    center (Sequence[float]): Port center.\n"
        "    input_direction (float): Direction of power flow into the component (in degrees).\n"
        "    spec (str | PortSpec): Port specification, or its name in the default technology.\n"
        "    extended (bool): Whether the port guides are extended during extrusion.\n"
        "    inverted (bool): Whether the port's PortSpec is used with negated offsets.\n"
        "    bend_radius (float): Bend radius of the guide at the port (positive turns left).";
    // Creation and initialisation are separate steps, so an object from Port.__new__ can exist
    // before port_init has given it a core. That is why the methods above test the result of
    // core_of or core_share before using it.
    t.tp_new = generic_new<PortObject>;
    t.tp_dealloc = generic_dealloc<PortObject>;
    t.tp_init = port_init;
    t.tp_str = generic_str<PortObject>;
    t.tp_repr = generic_repr<PortObject>;
    t.tp_richcompare = port_richcompare;
    t.tp_methods = port_methods;
    t.tp_getset = port_getset;
    return t;
}();

}  // namespace quarvane
