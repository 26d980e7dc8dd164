// Members shared by the Python types of solids.
#include "python/solids/solid_methods.h"

#include "core/base/copy_memo.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"

namespace quarvane {

namespace {

// A medium holding a solver object; the slot rule of the operand collector looks only at
// these.
bool is_solver_medium(const std::shared_ptr<zolt::Medium>& medium) {
    // The cast of a null pointer gives null, so a solid without a medium counts as not
    // solver-backed.
    return dynamic_cast<const SimvraBaseModel*>(medium.get()) != nullptr;
}

PyObject* unrecognized() {
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
    return nullptr;
}

// The copy is made inside guarded_run, so a failed run ends in a null return to Python. The memo
// serves this one call, and wrap_structure3d picks the Python type of the result from its kind.
PyObject* copy_solid(PyObject* self, bool deep) {
    std::shared_ptr<zolt::Structure3D> solid = structure3d_from_python(self);
    if (!solid) return unrecognized();
    std::shared_ptr<zolt::Structure3D> copy;
    zolt::CopyMemo memo;
    const bool ran = guarded_run([&] { copy = solid->deep_copy(deep, memo); });
    // The memo is released before the outcome is looked at, so the failing path frees it too.
    zolt::copy_memo_destroy(memo);
    if (!ran) return nullptr;
    return wrap_structure3d(copy);
}

}  // namespace

std::shared_ptr<zolt::Structure3D> structure3d_from_python(PyObject* object) {
    if (!object) return nullptr;
    // The wrappers hold different core pointer types, so each cast is made only after the matching
    // type check. The returned pointer shares ownership and stays valid after the Python object is
    // gone.
    if (PyObject_TypeCheck(object, &polyhedron_type)) return reinterpret_cast<PolyhedronObject*>(object)->core;
    if (PyObject_TypeCheck(object, &extruded_type)) return reinterpret_cast<ExtrudedObject*>(object)->core;
    if (PyObject_TypeCheck(object, &constructive_solid_type))
        return reinterpret_cast<ConstructiveSolidObject*>(object)->core;
    return nullptr;
}

PyObject* wrap_structure3d(const std::shared_ptr<zolt::Structure3D>& solid) {
    if (!solid) return unrecognized();
    // static_pointer_cast checks nothing at run time, so kind must agree with the real class of
    // the solid. A kind without a case falls out of the switch to the RuntimeError below.
    switch (solid->kind) {
        case zolt::PolyhedronKind:
            return wrap_polyhedron(std::static_pointer_cast<zolt::Polyhedron>(solid));
        case zolt::ExtrudedKind:
            return wrap_extruded(std::static_pointer_cast<zolt::Extruded>(solid));
        case zolt::ConstructiveSolidKind:
            return wrap_constructive_solid(std::static_pointer_cast<zolt::ConstructiveSolid>(solid));
    }
    return unrecognized();
}

PyObject* structure3d_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", nullptr};
    // The p format writes a C int holding the truth of the object passed, so the variable cannot
    // be a bool. It keeps 0, a shallow copy, when the argument is left out.
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    return copy_solid(self, deep != 0);
}

PyObject* structure3d_shallow_copy(PyObject* self, PyObject*) { return copy_solid(self, false); }

PyObject* structure3d_deepcopy(PyObject* self, PyObject*) { return copy_solid(self, true); }

PyObject* structure3d_medium_get(zolt::Structure3D* solid) { return simvra_model_object(solid->medium.get(), true); }

int structure3d_medium_set(zolt::Structure3D* solid, PyObject* value) {
    // The new medium is built before the old one is replaced, so a failed conversion leaves the
    // solid as it was.
    auto medium = make_simvra_medium(value);
    if (!medium) return -1;
    solid->medium = std::move(medium);
    return 0;
}

bool collect_solid_operands(PyObject* value, const char* name, std::shared_ptr<zolt::Medium>* slot,
                            zolt::OperandSet& out) {
    // The set is emptied here and again on the later failure paths, so after a false return it
    // holds nothing.
    out.clear();
    auto take = [&](const std::shared_ptr<zolt::Structure3D>& solid) {
        out.insert(solid);
        if (slot && !*slot && is_solver_medium(solid->medium)) *slot = solid->medium;
    };
    if (auto solid = structure3d_from_python(value)) {
        take(solid);
        return true;
    }
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be either a 3D structure or an iterable of those.", name);
        return false;
    }
    // PyIter_Next returns null both at the end and on an error, so the loop stops for either and
    // PyErr_Occurred tells them apart afterwards.
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        auto solid = structure3d_from_python(item.borrow());
        item.reset();
        if (!solid) {
            iterator.reset();
            out.clear();
            PyErr_Format(PyExc_TypeError, "All items in '%s' must be 3D structures.", name);
            return false;
        }
        take(solid);
    }
    iterator.reset();
    if (PyErr_Occurred()) {
        out.clear();
        return false;
    }
    return true;
}

namespace {

// Accepts Python integers and their subtypes, so False counts as zero while 0.0 does not. A value
// too large for a long, such as 2**70, comes back as -1 with overflow set and is not zero.
bool is_zero_integer(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return overflow == 0 && value == 0;
}

bool same_members(const zolt::OperandSet& a, const zolt::OperandSet& b) {
    if (a.size() != b.size()) return false;
    for (const auto& m : a)
        if (!b.count(m)) return false;
    return true;
}

PyObject* make_solid(zolt::OperandSet first, zolt::OperandSet second, std::int32_t operation,
                     const std::shared_ptr<zolt::Medium>& medium) {
    std::shared_ptr<zolt::ConstructiveSolid> solid;
    const bool ran = guarded_run([&] {
        solid = std::make_shared<zolt::ConstructiveSolid>(std::move(first), std::move(second), operation, medium);
    });
    if (!ran) return nullptr;
    return wrap_constructive_solid(solid);
}

PyObject* self_reference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// The steps every operator shares: both sides must be solids, then their equality and their
// union operand sets decide.
PyObject* solid_operator(PyObject* left, PyObject* right, std::int32_t operation) {
    auto a = structure3d_from_python(left);
    auto b = structure3d_from_python(right);
    if (!a || !b) {
        PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between 3D structures.");
        return nullptr;
    }
    bool equal = zolt::structure3d_equal(*a, *b);
    zolt::OperandSet sa, sb;
    const bool ran = guarded_run([&] {
        sa = zolt::union_operand_set(a);
        sb = zolt::union_operand_set(b);
    });
    if (!ran) return nullptr;
    switch (operation) {
        // With left members {p, q} and right members {q, r}, the result holds {p, q, r} as its
        // first operand and nothing as its second. Equal solids give back the left object itself,
        // not a copy.
        case zolt::SolidUnion:
            if (equal) return self_reference(left);
            sa.insert(sb.begin(), sb.end());
            return make_solid(std::move(sa), {}, zolt::SolidUnion, a->medium);
        case zolt::SolidDifference: {
            if (equal) Py_RETURN_NONE;
            // Members present on both sides are dropped from the left, but the right set stays
            // whole because its solids may still cut what remains: {p, q} minus {q, r} becomes {p}
            // minus {q, r}. When nothing remains, the result is None rather than an empty solid.
            zolt::OperandSet rest = sa;
            for (const auto& m : sb) rest.erase(m);
            if (rest.empty()) Py_RETURN_NONE;
            return make_solid(std::move(rest), std::move(sb), zolt::SolidDifference, a->medium);
        }
        case zolt::SolidIntersection:
            if (equal) return self_reference(left);
            // Both sides being the same union, their intersection is that union, so no
            // intersection is built.
            if (same_members(sa, sb)) return make_solid(std::move(sa), {}, zolt::SolidUnion, a->medium);
            return make_solid(std::move(sa), std::move(sb), zolt::SolidIntersection, a->medium);
        default:
            if (equal || same_members(sa, sb)) Py_RETURN_NONE;
            return make_solid(std::move(sa), std::move(sb), zolt::SolidSymmetricDifference, a->medium);
    }
}

PyObject* solid_add(PyObject* left, PyObject* right) {
    // Zero on either side lets sum() start from 0.
    if (is_zero_integer(right)) return self_reference(left);
    if (is_zero_integer(left)) return self_reference(right);
    return solid_operator(left, right, zolt::SolidUnion);
}
PyObject* solid_subtract(PyObject* left, PyObject* right) { return solid_operator(left, right, zolt::SolidDifference); }
PyObject* solid_multiply(PyObject* left, PyObject* right) {
    return solid_operator(left, right, zolt::SolidIntersection);
}
PyObject* solid_xor(PyObject* left, PyObject* right) {
    return solid_operator(left, right, zolt::SolidSymmetricDifference);
}

}  // namespace

// Slots not filled here stay null from the value initialisation. Python may call a slot with the
// solid on either side, as in 0 + solid, so solid_operator checks both operands.
PyNumberMethods structure3d_number_methods = [] {
    PyNumberMethods n{};
    n.nb_add = solid_add;
    n.nb_subtract = solid_subtract;
    n.nb_multiply = solid_multiply;
    n.nb_xor = solid_xor;
    return n;
}();

}  // namespace quarvane
