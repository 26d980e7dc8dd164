// The Python type Reference.
#include "python/hierarchy/reference_object.h"

#include <limits>
#include <new>

#include "core/base/copy_memo.h"
#include "core/base/properties.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/base/deepcopy_memo.h"
#include "python/hierarchy/hierarchy_copy_methods.h"
#include "python/ports/gaussian_port_object.h"
#include "python/base/module_table.h"
#include "python/hierarchy/placement_attributes.h"
#include "python/hierarchy/placement_methods.h"
#include "python/ports/port_object.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/hierarchy/reference_methods.h"
#include "python/geometry/structure_methods.h"
#include "python/ports/terminal_object.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Exposes a core reference, one component placed with an origin, rotation, scaling and repetition,
// as a Python type. The Python object holds the core through a shared pointer that the constructor
// fills in, so accessors and methods first fetch the core and stop with a Python error when there
// is none. The setters here parse and check a new value before storing it, which leaves the
// reference unchanged on failure. Methods that place ports, terminals or single copies raise core
// errors in Python before they wrap any result.
int reference_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"component",         "origin",           "rotation",        "scaling",
                                     "x_reflection",      "columns",          "rows",            "spacing",
                                     "technology_updates", "component_updates", "model_updates", "s_matrix_kwargs",
                                     "time_stepper_kwargs", nullptr};
    PyObject* component_object = nullptr;
    PyObject* origin_object = nullptr;
    PyObject* spacing_object = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0, columns = 1, rows = 1;
    // Zeroed so that an omitted dictionary stays null, which the type check and the reference
    // counting below both rely on.
    PyObject* dictionaries[PyUpdateKwargs::count] = {};
    // The format letters, the keyword list and the output pointers must keep the same order. Only
    // the component is required. The objects come back as borrowed references, so the early
    // returns below have nothing to release.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OddpiiOOOOOO:Reference", const_cast<char**>(keywords),
                                     &component_object, &origin_object, &rotation, &scaling, &x_reflection, &columns,
                                     &rows, &spacing_object, &dictionaries[0], &dictionaries[1], &dictionaries[2],
                                     &dictionaries[3], &dictionaries[4]))
        return -1;
    if (!finite_number(rotation, "rotation") || !finite_number(scaling, "scaling")) return -1;
    auto component = component_core_of(component_object);
    if (!component) {
        // Two failures are told apart here: a Component object without a core gets the error from
        // core_of, while an object of another type gets the TypeError below.
        if (is_component(component_object)) return core_of<ComponentObject>(component_object), -1;
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return -1;
    }
    zolt::IntVector origin, spacing;
    // An omitted origin or spacing is still null at this point and is passed with false, whereas
    // the spacing setter always has a value in hand and passes true.
    if (!parse_database_point(origin_object, "origin", false, origin) ||
        !parse_database_point(spacing_object, "spacing", false, spacing))
        return -1;
    // Must come before the casts to an unsigned 32-bit type below: -1 columns would otherwise
    // become 4294967295. Zero is accepted.
    if (columns < 0 || rows < 0) {
        PyErr_SetString(PyExc_ValueError, "Number of columns and rows may not be negative.");
        return -1;
    }
    // Null means the argument was left out and is skipped. An explicit None is not a dictionary,
    // so it is refused with a TypeError.
    for (int i = 0; i < PyUpdateKwargs::count; ++i) {
        if (dictionaries[i] && !PyDict_Check(dictionaries[i])) {
            PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", update_kwargs_names[i]);
            return -1;
        }
    }
    // The allocations inside can throw, and a C++ exception must not travel through the Python
    // interpreter's C frames. guarded_run reports such a failure as false, which becomes -1 here.
    const bool ran = guarded_run([&] {
        auto reference = std::make_shared<zolt::Reference>(std::move(component));
        reference->origin = origin;
        reference->rotation = rotation;
        reference->scaling = scaling;
        reference->x_reflection = x_reflection != 0;
        reference->repetition.columns = static_cast<std::uint32_t>(columns);
        reference->repetition.rows = static_cast<std::uint32_t>(rows);
        reference->repetition.spacing = spacing;
        auto updates = std::make_shared<PyUpdateKwargs>();
        for (int i = 0; i < PyUpdateKwargs::count; ++i) {
            // The parser only lent these dictionaries, so the holder takes its own count on each.
            // The X form accepts the null entries of omitted arguments.
            Py_XINCREF(dictionaries[i]);
            updates->dictionaries[i] = dictionaries[i];
        }
        reference->update_kwargs = std::move(updates);
        // The core is installed last, once fully set up. If an earlier step throws, the Python
        // object keeps whatever core it had, which matters when __init__ is called again on an
        // existing object.
        set_core<ReferenceObject>(self, std::move(reference));
    });
    if (!ran) return -1;
    return 0;
}

// Python calls a setter with a null value for 'del reference.name'. The nonzero result on refusal
// lets callers chain this after their core check with ||, and it has to run before value is used.
int refuse_deletion(PyObject* value, const char* name) {
    if (value) return 0;
    PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
    return -1;
}

// One template serves both counts: true selects rows, false selects columns. The attribute table
// and count_set follow the same convention.
template <bool rows>
PyObject* count_get(PyObject* self, void*) {
    auto* reference = core_of<ReferenceObject>(self);
    if (!reference) return nullptr;
    return PyLong_FromUnsignedLong(rows ? reference->repetition.rows : reference->repetition.columns);
}

template <bool rows>
int count_set(PyObject* self, PyObject* value, void*) {
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference || refuse_deletion(value, rows ? "rows" : "columns")) return -1;
    // PyNumber_Index takes integers and objects with __index__, but raises TypeError for a float
    // such as 2.0, so a fractional count is never silently truncated.
    PyRef number(PyNumber_Index(value));
    if (!number) return -1;
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(number.borrow(), &overflow);
    // On overflow the conversion also returns -1 but sets no Python error, so that case passes
    // this line and is caught by the overflow flag below.
    if (count == -1 && PyErr_Occurred()) return -1;
    // The limit is that of the 32-bit field: 4294967295 is stored, while 4294967296 and -1 raise
    // ValueError. The constructor parses a C int, so larger counts can only be set through these
    // attributes.
    if (overflow || count < 0 || count > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
        PyErr_SetString(PyExc_ValueError, "Value outside range.");
        return -1;
    }
    (rows ? reference->repetition.rows : reference->repetition.columns) = static_cast<std::uint32_t>(count);
    return 0;
}

PyObject* spacing_get(PyObject* self, void*) {
    auto* reference = core_of<ReferenceObject>(self);
    if (!reference) return nullptr;
    const zolt::IntVector& spacing = reference->repetition.spacing;
    // The array is built from two converted numbers, so writing to one of its elements does not
    // move the copies; the whole pair has to be assigned to spacing.
    return pair_to_array(from_database_units_mul(spacing.x), from_database_units_mul(spacing.y));
}

int spacing_set(PyObject* self, PyObject* value, void*) {
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference || refuse_deletion(value, "spacing")) return -1;
    zolt::IntVector spacing;
    if (!parse_database_point(value, "spacing", true, spacing)) return -1;
    reference->repetition.spacing = spacing;
    return 0;
}

PyObject* component_get(PyObject* self, void*) {
    auto* reference = core_of<ReferenceObject>(self);
    if (!reference) return nullptr;
    return wrap_component(reference->component);
}

int component_set(PyObject* self, PyObject* value, void*) {
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference || refuse_deletion(value, "component")) return -1;
    auto component = component_core_of(value);
    if (!component) {
        if (is_component(value)) return core_of<ComponentObject>(value), -1;
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return -1;
    }
    // Whatever holds this reference would reach itself through the new component.
    if (reference->placing_closes_cycle(*component)) {
        PyErr_SetString(PyExc_RuntimeError, "Assigning this component would create a dependency cycle.");
        return -1;
    }
    reference->component = std::move(component);
    return 0;
}

PyObject* component_name_get(PyObject* self, void*) {
    auto* reference = core_of<ReferenceObject>(self);
    return reference ? text_to_python(reference->component_name()) : nullptr;
}

// Bounds attributes: index 0 x_min, 1 y_min, 2 x_max, 3 y_max, 4 x_mid, 5 y_mid.
const char* const bound_names[] = {"x_min", "y_min", "x_max", "y_max", "x_mid", "y_mid"};

// The index encodes axis and side together: its parity gives the axis (even x, odd y), and its
// range gives the side (0 and 1 lower, 2 and 3 upper, 4 and 5 middle). Index 3, for instance, is
// axis 1 on the upper side, y_max.
template <int index>
PyObject* bound_get(PyObject* self, void*) {
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference) return nullptr;
    zolt::IntBox box;
    if (!reference_bounds_box(self, *reference, box)) return nullptr;
    int axis = index % 2;
    // The sum is halved as a double, so a middle between two grid positions survives: bounds 0 and
    // 5 give 2.5 database units.
    if (index >= 4)
        return PyFloat_FromDouble(from_database_units(static_cast<double>(box.min[axis] + box.max[axis]) * 0.5));
    return PyFloat_FromDouble(from_database_units(index < 2 ? box.min[axis] : box.max[axis]));
}

// Assigning a bound moves the whole reference along one axis and never resizes it. The new value
// is compared with the current bound, and the difference is added to the origin.
template <int index>
int bound_set(PyObject* self, PyObject* value, void*) {
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference || refuse_deletion(value, bound_names[index])) return -1;
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", bound_names[index]);
        return -1;
    }
    double number = PyFloat_AsDouble(value);
    // -1.0 is also a legitimate coordinate, so it counts as failure only when a Python error is
    // pending. The check is still needed after PyNumber_Check, which lets through complex numbers
    // that cannot become a float.
    if (number == -1.0 && PyErr_Occurred()) return -1;
    long v = 0;
    if (!to_database_units(number, v, bound_names[index])) return -1;
    zolt::IntBox box;
    if (!reference_bounds_box(self, *reference, box)) return -1;
    int axis = index % 2;
    long current = index < 2 ? box.min[axis] : index < 4 ? box.max[axis] : (box.min[axis] + box.max[axis]) / 2;
    // Shifting the origin by a distance shifts every bound by the same distance. With x from 100
    // to 300, assigning 250 to x_mid gives current 200 and adds 50 to the origin, so x then runs
    // from 150 to 350.
    reference->origin[static_cast<std::size_t>(axis)] += v - current;
    return 0;
}

// --- copies and repetitions ---

constexpr char copy_failure[] = "Error copying reference.";
// The three copy entry points share one wrapper and one failure message. The message is a named
// constexpr array because a string literal cannot be a template argument.
constexpr auto reference_copy = hierarchy_copy<ReferenceObject, wrap_reference, copy_failure>;
constexpr auto reference_shallow_copy = hierarchy_shallow_copy<ReferenceObject, wrap_reference, copy_failure>;
constexpr auto reference_deepcopy = hierarchy_deepcopy<ReferenceObject, wrap_reference, copy_failure>;

// A negative index, the default, returns a list with one reference per copy; zero or above returns
// a single reference. The sign also decides the return type, so the cast to unsigned is reached
// only with a non-negative value.
PyObject* reference_get_repetition(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"repetition_index", nullptr};
    long long index = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|L:get_repetition", const_cast<char**>(keywords), &index))
        return nullptr;
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference) return nullptr;
    if (index >= 0) {
        zolt::ErrorHandler error;
        auto single = reference->single_repetition(static_cast<std::uint64_t>(index), error);
        if (raise_error_handler(error)) return nullptr;
        return wrap_reference(single);
    }
    zolt::ErrorHandler error;
    // Checked before the full list of copies is built, because the number of objects grows with
    // columns times rows. The single-copy branch above creates just one reference and does not go
    // through this check.
    if (!reference->repetition.check_expansion(error) && raise_error_handler(error)) return nullptr;
    auto singles = reference->repetition_transforms();
    return list_of_items(singles.size(), [&](std::size_t i) { return wrap_reference(singles[i]); });
}

// --- ports, terminals and connect ---

template <class T, class Wrap>
PyObject* object_list(const std::vector<std::shared_ptr<T>>& items, Wrap wrap) {
    return list_of_items(items.size(), [&](std::size_t i) { return wrap(items[i]); });
}

// Adds one list per name to the dictionary. On failure it returns false and leaves the dictionary
// partly filled, so callers must drop it, as they do through PyRef.
template <class Map, class Wrap>
bool fill_lists(PyObject* dict, const Map& map, Wrap wrap) {
    for (const auto& entry : map) {
        PyRef list(object_list(entry.second, wrap));
        if (!list || !set_text_item(dict, entry.first, list.borrow())) return false;
    }
    return true;
}

PyObject* reference_get_ports(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port_name", nullptr};
    const char* port_name = nullptr;
    // The z format turns None into a null pointer, so get_ports(None) behaves like get_ports() and
    // returns the dictionary of all names.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:get_ports", const_cast<char**>(keywords), &port_name))
        return nullptr;
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference) return nullptr;
    zolt::ErrorHandler error;
    // Placed before the branch because looking up one name also yields a port for each repetition,
    // so both paths depend on the size of the array.
    if (!reference->repetition.check_expansion(error) && raise_error_handler(error)) return nullptr;
    if (port_name) {
        auto planar = reference->get_port(port_name);
        // Planar ports take precedence: the 3D ports are searched only when the planar lookup
        // comes back empty, so a named result never mixes the two kinds.
        if (!planar.empty()) return object_list(planar, wrap_port);
        return object_list(reference->get_port3d(port_name), wrap_port3d);
    }
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Both kinds of port go into the same dictionary, keyed by port name, with planar ports
    // entered first.
    if (!fill_lists(dict.borrow(), reference->get_ports_by_name(), wrap_port) ||
        !fill_lists(dict.borrow(), reference->get_ports3d_by_name(), wrap_port3d))
        return nullptr;
    return dict.release();
}

PyObject* reference_get_terminals(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"terminal_name", nullptr};
    const char* terminal_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:get_terminals", const_cast<char**>(keywords), &terminal_name))
        return nullptr;
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference) return nullptr;
    zolt::ErrorHandler error;
    // Unlike get_ports, no separate expansion check is made here; the core calls receive the error
    // handler themselves, and it must be read before their result is wrapped.
    if (terminal_name) {
        auto terminals = reference->get_terminal(terminal_name, error);
        if (raise_error_handler(error)) return nullptr;
        return object_list(terminals, wrap_terminal);
    }
    auto terminals = reference->get_terminals(error);
    if (raise_error_handler(error)) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict || !fill_lists(dict.borrow(), terminals, wrap_terminal)) return nullptr;
    return dict.release();
}

PyObject* reference_connect(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port_name", "to_port", "repetition_index", nullptr};
    const char* port_name = nullptr;
    PyObject* to_port = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sO|L:connect", const_cast<char**>(keywords), &port_name, &to_port,
                                     &index))
        return nullptr;
    // Only Port and its subtypes pass, which makes the PortObject cast behind the next lines
    // valid. Gaussian and fiber ports are not accepted as a target unless they derive from Port.
    if (!PyObject_TypeCheck(to_port, &port_type)) {
        PyErr_SetString(PyExc_TypeError, "'to_port' must be an instance of Port");
        return nullptr;
    }
    auto target = port_core_of(to_port);
    if (!target) return core_of<PortObject>(to_port), nullptr;
    auto reference = placement_share<ReferenceObject>(self);
    if (!reference) return nullptr;
    zolt::ErrorHandler error;
    // Changes this reference in place. All arguments have been checked by now, so a wrong target
    // type or a target without a core cannot leave it half moved.
    reference->connect(port_name, *target, static_cast<std::uint64_t>(index), error);
    if (raise_error_handler(error)) return nullptr;
    // Hands back the same Python object rather than a copy, so calls can be chained on it.
    return placement_self(self);
}

PyObject* reference_richcompare(PyObject* self, PyObject* other, int op) {
    // NotImplemented lets Python try the other operand. For == and != it then falls back to
    // identity, and for orderings such as < it raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_reference(other)) Py_RETURN_NOTIMPLEMENTED;
    auto a = placement_share<ReferenceObject>(self);
    auto b = placement_share<ReferenceObject>(other);
    if (!a || !b) return nullptr;
    // Two Python objects can share one core; the pointer test settles that case without comparing
    // contents.
    bool equal = a == b || *a == *b;
    // Covers both operators at once: for two unequal references, != gives false == false, which is
    // true, and == gives false == true, which is false.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// The update dictionaries: the stored dictionary itself, or a new empty one that is not
// stored; assigning an empty dict leaves the dictionary absent.
namespace {

// Because the empty dictionary is not stored, an item added to it is lost; such a dictionary must
// be filled and then assigned. A stored dictionary is returned with a new count and can be edited
// in place.
PyObject* update_get(PyObject* self, int index) {
    auto* reference = core_of<ReferenceObject>(self);
    if (!reference) return nullptr;
    auto* holder = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    if (holder && holder->dictionaries[index]) return PyRef::borrowed(holder->dictionaries[index]).release();
    return PyDict_New();
}

int update_set(PyObject* self, PyObject* value, int index) {
    // The local shared pointer keeps the core, and with it the holder, alive to the end of the
    // function, even if releasing the old dictionary runs Python code that replaces this object's
    // core.
    auto reference = reinterpret_cast<ReferenceObject*>(self)->core;
    if (!reference) return core_of<ReferenceObject>(self), -1;
    // Covers deletion too: 'del' arrives as a null value and gets this TypeError instead of the
    // AttributeError from refuse_deletion.
    if (!value || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", update_kwargs_names[index]);
        return -1;
    }
    auto* holder = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    // Reached when no holder is present or the stored one is of another type. The raw pointer
    // stays valid after the move because ownership passes to the reference.
    if (!holder) {
        std::shared_ptr<PyUpdateKwargs> fresh;
        if (!guarded_run([&] { fresh = std::make_shared<PyUpdateKwargs>(); })) return -1;
        holder = fresh.get();
        reference->update_kwargs = std::move(fresh);
    }
    // Takes over the slot's count and releases it only on return, after the slot has its new
    // value. Freeing a dictionary can run arbitrary Python code, which must not find a dangling
    // pointer in the slot.
    PyRef old(holder->dictionaries[index]);
    holder->dictionaries[index] = PyDict_Size(value) > 0 ? PyRef::borrowed(value).release() : nullptr;
    return 0;
}

}  // namespace

#define UPDATE_ACCESSORS(name, index)                                                                    \
    PyObject* reference_##name##_get(PyObject* self, void*) { return update_get(self, index); }         \
    int reference_##name##_set(PyObject* self, PyObject* value, void*) { return update_set(self, value, index); }
// These indices must agree with the order in which the constructor parses its dictionaries and
// with update_kwargs_names; a mismatch would silently store updates under another attribute.
UPDATE_ACCESSORS(technology_updates, 0)
UPDATE_ACCESSORS(component_updates, 1)
UPDATE_ACCESSORS(model_updates, 2)
UPDATE_ACCESSORS(s_matrix_kwargs, 3)
UPDATE_ACCESSORS(time_stepper_kwargs, 4)
#undef UPDATE_ACCESSORS

PyMappingMethods reference_mapping = {nullptr, reference_subscript, nullptr};

// The trailing comma belongs to the macro, so its uses in the table are written without one.
// Adjacent literals join into the doc string, and the final period is added here.
#define UPDATE_ATTRIBUTE(name, feeds)                                                                      \
    {#name, reference_##name##_get, reference_##name##_set, "dict[str, object]: Keyword arguments for " feeds \
     ".", nullptr},

// A null setter makes an attribute read only, as for component_name. The template arguments have
// to match the names beside them, and the all-null row ends the table for Python.
PyGetSetDef reference_getset[] = {
    // Table order: properties first, then _id.
    {"properties", object_properties_get<ReferenceObject>, object_properties_set<ReferenceObject>, "Properties: Object properties.",
     nullptr},
    {"_id", object_id_get<ReferenceObject>, object_id_set<ReferenceObject>, "Internal object ID.", nullptr},
    {"origin", placement_origin_get<ReferenceObject>, placement_origin_set<ReferenceObject>,
     "ndarray: Reference origin.", nullptr},
    {"rotation", placement_real_get<ReferenceObject, &zolt::Reference::rotation>,
     placement_real_set<ReferenceObject, &zolt::Reference::rotation, refuse_deletion>,
     "float: Reference rotation.", nullptr},
    {"scaling", placement_real_get<ReferenceObject, &zolt::Reference::scaling>,
     placement_real_set<ReferenceObject, &zolt::Reference::scaling, refuse_deletion>, "float: Reference scaling.",
     nullptr},
    {"x_reflection", placement_x_reflection_get<ReferenceObject>,
     placement_x_reflection_set<ReferenceObject, refuse_deletion>, "bool: Reference x_reflection.", nullptr},
    {"columns", count_get<false>, count_set<false>, "int: Number of reference columns.", nullptr},
    {"rows", count_get<true>, count_set<true>, "int: Number of reference rows.", nullptr},
    {"spacing", spacing_get, spacing_set, "ndarray: Spacing between reference columns and rows.", nullptr},
    {"component", component_get, component_set, "Component: Referenced component.", nullptr},
    {"component_name", component_name_get, nullptr, "str: Name of the referenced component (read only).", nullptr},
    {"x_min", bound_get<0>, bound_set<0>, "float: Lower bound in the x axis.", nullptr},
    {"y_min", bound_get<1>, bound_set<1>, "float: Lower bound in the y axis.", nullptr},
    {"x_max", bound_get<2>, bound_set<2>, "float: Upper bound in the x axis.", nullptr},
    {"y_max", bound_get<3>, bound_set<3>, "float: Upper bound in the y axis.", nullptr},
    {"x_mid", bound_get<4>, bound_set<4>, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", bound_get<5>, bound_set<5>, "float: Bounding box center in the y axis.", nullptr},
    UPDATE_ATTRIBUTE(technology_updates, "'Technology.update', before the S matrix is calculated from a CircuitModel")
    UPDATE_ATTRIBUTE(component_updates, "'Component.update', before the S matrix is calculated from a CircuitModel")
    UPDATE_ATTRIBUTE(model_updates, "'Model.update', before the S matrix is calculated from a CircuitModel")
    UPDATE_ATTRIBUTE(s_matrix_kwargs, "'Component.s_matrix', when called from a CircuitModel")
    UPDATE_ATTRIBUTE(time_stepper_kwargs, "the setup of a time stepper from a CircuitModel")
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Short for the keyword-method slots of the table below.
#define K QUARVANE_KEYWORD_METHOD
// One name supplies all three parts: OUTER(query) expands to "query", reference_query and
// reference_query_doc. A new entry therefore needs both a function and a doc string that follow
// this naming.
#define OUTER(name) {#name, K(reference_##name), reference_##name##_doc}

// Entries taking keywords go through K, while __copy__ takes no arguments and is listed with
// METH_NOARGS directly. A function's signature must fit its flag, since Python calls it through a
// cast pointer.
PyMethodDef reference_methods[] = {
    {"add_gds_property", K(object_add_gds_property<ReferenceObject>),
     "add_gds_property($self, attribute, value)\n--\n\nAdd a custom property to this object compatible with GDSII files.\n\n"
     "Args:\n    attribute (int): Property number.\n    value (str): Property value."},
    {"copy", K(reference_copy),
     "copy($self, deep=False, copy_technology=False)\n--\n\nCreate a copy of this reference.\n\nArgs:\n"
     "    deep (bool): If set, the referenced component is copied too.\n"
     "    copy_technology (bool): If set, the copied components use copies of their technologies.\n\n"
     "Returns:\n    Reference: New copy."},
    {"__copy__", reference_shallow_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", K(reference_deepcopy), nullptr},
    {"get_repetition", K(reference_get_repetition),
     "get_repetition($self, repetition_index=-1)\n--\n\nCreate new references by applying the repetition in this "
     "reference.\n\nArgs:\n    repetition_index (int): Copy to take; all copies when negative.\n\n"
     "Returns:\n    Reference | list[Reference]: Single references."},
    QUARVANE_PLACEMENT_METHODS(ReferenceObject, "reference"),
    {"get_ports", K(reference_get_ports),
     "get_ports($self, port_name=None)\n--\n\nReturn the ports created by this reference inherited from its component.\n\n"
     "Returns:\n    list | dict[str, list]: Placed ports, one per repetition."},
    {"get_terminals", K(reference_get_terminals),
     "get_terminals($self, terminal_name=None)\n--\n\nReturn the terminals created by this reference inherited from its\n"
     "component.\n\nReturns:\n    list[Terminal] | dict[str, list[Terminal]]: Placed terminals, one per repetition."},
    {"connect", K(reference_connect),
     "connect($self, port_name, to_port, repetition_index=0)\n--\n\nMove and rotate this reference to connect it to a "
     "port.\n\nArgs:\n    port_name (str): Port of the referenced component.\n    to_port (Port): Port to connect "
     "to.\n    repetition_index (int): Repetition whose port is connected.\n\nReturns:\n    Reference: This "
     "reference."},
    OUTER(bounds),
    OUTER(center),
    OUTER(size),
    OUTER(convex_hull),
    OUTER(update),
    OUTER(get_structures),
    OUTER(get_labels),
    OUTER(query),
    OUTER(transformed_component),
    OUTER(_repr_svg_),
    {nullptr, nullptr, 0, nullptr},
};

#undef OUTER
#undef K
#undef UPDATE_ATTRIBUTE

// Runs when the module's static objects are constructed and ties the core type tag to
// wrap_reference, so that code holding only a core object can find the right Python wrapper.
WrapperRegistration registration(zolt::ReferenceType, wrap_as<zolt::Reference, wrap_reference>);

}  // namespace

PyObject* wrap_reference(const std::shared_ptr<zolt::Reference>& reference) {
    return wrap_core<ReferenceObject>(&reference_type, reference);
}

bool is_reference(PyObject* object) { return PyObject_TypeCheck(object, &reference_type); }

// Null can mean a foreign object or a Reference without a core, and no Python error is set for
// either. Callers that need to tell them apart must also ask is_reference.
std::shared_ptr<zolt::Reference> reference_core_of(PyObject* object) {
    if (!is_reference(object)) return nullptr;
    return reinterpret_cast<ReferenceObject*>(object)->core;
}

// The lambda runs once during static initialization and assigns slots by name; slots not mentioned
// stay null.
PyTypeObject reference_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Reference";
    t.tp_basicsize = sizeof(ReferenceObject);
    // Without the base type flag, Python code cannot subclass Reference.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Reference(component, origin=(0, 0), rotation=0, scaling=1, x_reflection=False, columns=1, rows=1, "
        "spacing=(0, 0), technology_updates={}, component_updates={}, model_updates={}, s_matrix_kwargs={}, "
        "time_stepper_kwargs={})\n--\n\nReference to a 2D component.\n\n"
        "Args:\n    component (Component): Component to be referenced.\n"
        "    origin (Sequence[float]): Position of the component's origin.\n"
        "    rotation (float): Rotation angle (in degrees).\n    scaling (float): Magnification factor.\n"
        "    x_reflection (bool): Mirror across the horizontal axis before rotating.\n"
        "    columns (int): Number of columns in an array of references.\n"
        "    rows (int): Number of rows in an array of references.\n"
        "    spacing (Sequence[float]): Column and row spacing.\n"
        "    technology_updates, component_updates, model_updates, s_matrix_kwargs, time_stepper_kwargs (dict):\n"
        "      Per-reference updates and keyword arguments.\n\n"
        "Note:\n    Array spacing is expressed in parent coordinates.";
    // Creation and initialization are separate steps, so Reference.__new__(Reference) yields an
    // object that tp_init has not given a core. This is why the methods test for a missing core.
    t.tp_new = generic_new<ReferenceObject>;
    t.tp_dealloc = generic_dealloc<ReferenceObject>;
    t.tp_init = reference_init;
    t.tp_str = generic_str<ReferenceObject>;
    t.tp_repr = generic_repr<ReferenceObject>;
    // With a comparison slot but no tp_hash set here, Python treats references as unhashable,
    // which suits objects whose equality follows mutable contents.
    t.tp_richcompare = reference_richcompare;
    // Only the subscript slot is filled: reference["name"] works, while len() and item assignment
    // raise TypeError.
    t.tp_as_mapping = &reference_mapping;
    t.tp_methods = reference_methods;
    t.tp_getset = reference_getset;
    return t;
}();

}  // namespace quarvane
