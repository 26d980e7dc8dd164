// The Python type ConstructiveSolid: a boolean combination of solids.
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"
#include "python/solids/solid_methods.h"
#include "python/solids/solver_export.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"
#include "python/base/module_table.h"

namespace quarvane {

namespace {

constexpr const char* operation_message = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
constexpr const char* cycle_message = "A constructive solid cannot contain itself.";

// Only a one-character text reaches the lookup. Both "" and "++" get -1 directly and raise
// ValueError, and code is written only on success.
bool parse_operation(const char* text, Py_ssize_t size, std::int32_t& code) {
    int c = size == 1 ? zolt::solid_operation_code(text[0]) : -1;
    if (c < 0) {
        PyErr_SetString(PyExc_ValueError, operation_message);
        return false;
    }
    code = c;
    return true;
}

// The core object is built last, from arguments that have all been checked, so a failure on the
// way never installs a half-made solid. No cycle check is needed here: the new solid does not
// exist yet when its operands are collected, so they cannot contain it.
int constructive_solid_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "medium", nullptr};
    PyObject* first_object = nullptr;
    PyObject* second_object = nullptr;
    const char* operation_text = nullptr;
    // The "s#" format also returns the length, so a text with an embedded null character is
    // measured in full and refused by parse_operation instead of being cut short.
    Py_ssize_t operation_size = 0;
    PyObject* medium_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOs#|O:ConstructiveSolid", const_cast<char**>(keywords),
                                     &first_object, &second_object, &operation_text, &operation_size,
                                     &medium_object))
        return -1;
    std::int32_t operation = 0;
    if (!parse_operation(operation_text, operation_size, operation)) return -1;
    std::shared_ptr<zolt::Medium> medium;
    if (medium_object != Py_None) {
        medium = make_simvra_medium(medium_object);
        if (!medium) return -1;
    }
    zolt::OperandSet first, second;
    // Evaluation of || runs left to right, so operand1 is collected before operand2. Both calls
    // share the address of medium, and this order matters for the documented default, the medium
    // of the first operand.
    if (!collect_solid_operands(first_object, "operand1", &medium, first) ||
        !collect_solid_operands(second_object, "operand2", &medium, second))
        return -1;
    // One empty side is accepted; only two empty sides are refused. The test has to come before
    // the sets are moved into the new solid.
    if (first.empty() && second.empty()) {
        PyErr_SetString(PyExc_ValueError, "ConstructiveSolid requires at least 1 operand.");
        return -1;
    }
    const bool ran = guarded_run([&] {
        set_core<ConstructiveSolidObject>(self, std::make_shared<zolt::ConstructiveSolid>(
                                                    std::move(first), std::move(second), operation, medium));
    });
    if (!ran) return -1;
    return 0;
}

PyObject* operation_get(PyObject* self, void*) {
    auto* c = core_of<ConstructiveSolidObject>(self);
    if (!c) return nullptr;
    char symbol = zolt::solid_operation_symbol(c->operation);
    // A null symbol gives length 0 and so an empty string, not a string holding a null character.
    return PyUnicode_FromStringAndSize(&symbol, symbol ? 1 : 0);
}
int operation_set(PyObject* self, PyObject* value, void*) {
    auto c = core_share<ConstructiveSolidObject>(self);
    // CPython passes a null value when an attribute is deleted, so attribute_present must run
    // before PyUnicode_Check, which would dereference it.
    if (!c || !attribute_present(value, "operation")) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'operation' must be a string.");
        return -1;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    std::int32_t code = 0;
    // A null text means that the string could not be encoded as UTF-8, with the exception already
    // set; the short circuit keeps parse_operation from reading it. The stored operation changes
    // only after both tests pass.
    if (!text || !parse_operation(text, size, code)) return -1;
    c->operation = code;
    return 0;
}

// Builds a new list on each call, so solid.operand1.append(x) alters only that list; changing the
// solid takes an assignment to the attribute.
PyObject* operand_list(const zolt::OperandSet& set) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(set.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& m : set) {
        PyObject* item = wrap_structure3d(m);
        if (!item) return nullptr;
        // PyList_SET_ITEM steals the reference to item, so it is not released here. If a later
        // wrap fails, PyRef drops the partly filled list together with the items already stored,
        // and list deallocation accepts the slots that are still null.
        PyList_SET_ITEM(list.borrow(), i++, item);
    }
    return list.release();
}

// The setters refuse a set through which the solid would reach itself: text forms, bounds,
// copies and both codecs walk the operands and would never end.
int operand_set(PyObject* self, PyObject* value, const char* name, bool first) {
    auto c = core_share<ConstructiveSolidObject>(self);
    if (!c || !attribute_present(value, name)) return -1;
    zolt::OperandSet set;
    // The null medium pointer means that assigning operands does not alter the medium of the
    // solid, unlike construction, where the collector receives the medium's address.
    if (!collect_solid_operands(value, name, nullptr, set)) return -1;
    // Indirect containment counts too: if A has B as an operand, then B.operand1 = A is refused,
    // because B would reach itself through A.
    if (c->would_contain_itself(set)) {
        PyErr_SetString(PyExc_ValueError, cycle_message);
        return -1;
    }
    (first ? c->operand1 : c->operand2).swap(set);
    return 0;
}

PyObject* operand1_get(PyObject* self, void*) {
    auto* c = core_of<ConstructiveSolidObject>(self);
    return c ? operand_list(c->operand1) : nullptr;
}
PyObject* operand2_get(PyObject* self, void*) {
    auto* c = core_of<ConstructiveSolidObject>(self);
    return c ? operand_list(c->operand2) : nullptr;
}
int operand1_set(PyObject* self, PyObject* value, void*) { return operand_set(self, value, "operand1", true); }
int operand2_set(PyObject* self, PyObject* value, void*) { return operand_set(self, value, "operand2", false); }

PyObject* medium_get(PyObject* self, void*) {
    auto* c = core_of<ConstructiveSolidObject>(self);
    return c ? structure3d_medium_get(c) : nullptr;
}
int medium_set(PyObject* self, PyObject* value, void*) {
    // The share held in c keeps the raw pointer passed on below valid until the setter returns.
    auto c = core_share<ConstructiveSolidObject>(self);
    return c ? structure3d_medium_set(c.get(), value) : -1;
}

// Ordering operators and objects of other types yield NotImplemented, so Python can try the other
// operand; for == and != it finally falls back to identity. The type check must precede core_of on
// other, which treats it as a ConstructiveSolidObject.
PyObject* constructive_solid_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &constructive_solid_type))
        Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of<ConstructiveSolidObject>(self);
    auto* b = core_of<ConstructiveSolidObject>(other);
    if (!a || !b) return nullptr;
    // One expression serves both operators: for two equal solids, == computes true == true and
    // gives True, while != computes true == false and gives False.
    return PyBool_FromLong((*a == *b) == (op == Py_EQ));
}

// CPython reads this table up to the all-null entry, so new attributes must go before it.
PyGetSetDef constructive_solid_getset[] = {
    {"operation", operation_get, operation_set, "Literal['+', '*', '-', '^']: Constructive solid operation.",
     nullptr},
    {"operand1", operand1_get, operand1_set,
     "list[Extruded | Polyhedron | ConstructiveSolid]: First operand for this solid.", nullptr},
    {"operand2", operand2_get, operand2_set,
     "list[Extruded | Polyhedron | ConstructiveSolid]: Second operand for this solid.", nullptr},
    {"medium", medium_get, medium_set, "MediumType: ConstructiveSolid solid medium.", nullptr},
    QUARVANE_COMMON_GETSET(ConstructiveSolidObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef constructive_solid_methods[] = {
    QUARVANE_SOLID_COPY_METHODS("ConstructiveSolid"),
    {"to_simvra", structure3d_to_simvra, METH_NOARGS,
     "to_simvra($self)\n--\n\nCreate a Simvra structure from this 3D structure.\n\nReturns:\n    simvra.Structure: Simvra structure."},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor runs during static initialization and ties the core type tag to the wrapper
// function, so no explicit registration call appears here.
WrapperRegistration registration(zolt::ConstructiveSolidType,
                                 wrap_as<zolt::ConstructiveSolid, wrap_constructive_solid>);

}  // namespace

PyObject* wrap_constructive_solid(const std::shared_ptr<zolt::ConstructiveSolid>& solid) {
    return wrap_core<ConstructiveSolidObject>(&constructive_solid_type, solid);
}

// The lambda fills the type in by slot name and leaves the rest zero. The head starts with a null
// type pointer, which PyType_Ready fills in, so that call must come before the type is used.
PyTypeObject constructive_solid_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.ConstructiveSolid";
    t.tp_basicsize = sizeof(ConstructiveSolidObject);
    // Py_TPFLAGS_BASETYPE is absent, so Python code cannot derive from this class.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "ConstructiveSolid(operand1, operand2, operation, medium=None)\n--\n\n"
        "Boolean combination of 3D structures.\n\n"
        "Args:\n"
        "    operand1 (Extruded | Polyhedron | ConstructiveSolid | Sequence): First operand(s); united.\n"
        "    operand2 (Extruded | Polyhedron | ConstructiveSolid | Sequence): Second operand(s); united.\n"
        "    operation (str): One of '+' (union), '*' (intersection), '-' (difference) or '^'\n"
        "      (symmetric difference).\n"
        "    medium: Medium of the solid. If None, the medium of the first operand is used.";
    t.tp_new = generic_new<ConstructiveSolidObject>;
    t.tp_dealloc = generic_dealloc<ConstructiveSolidObject>;
    t.tp_init = constructive_solid_init;
    t.tp_str = generic_str<ConstructiveSolidObject>;
    t.tp_repr = generic_repr<ConstructiveSolidObject>;
    t.tp_richcompare = constructive_solid_richcompare;
    t.tp_as_number = &structure3d_number_methods;
    t.tp_methods = constructive_solid_methods;
    t.tp_getset = constructive_solid_getset;
    return t;
}();

}  // namespace quarvane
