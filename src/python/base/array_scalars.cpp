// The built-in value of an array library's scalar.
#include "python/base/array_scalars.h"

namespace quarvane {

namespace {

// The one-character kind of the object's dtype ('b', 'i', 'u', 'f', 'c', ...), or 0 when the
// object is no scalar of an array library (no dtype, or dimensions).
bool array_scalar_kind(PyObject* value, char& kind) {
    kind = 0;
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyUnicode_Check(value) || PyBytes_Check(value) ||
        PyTuple_CheckExact(value) || PyList_CheckExact(value) || PyDict_CheckExact(value))
        return true;
    // NumPy's own scalars and arrays answer from their descriptors; other array libraries go
    // through the attributes.
    if (PyArray_IsScalar(value, Generic)) {
        PyArray_Descr* descr = PyArray_DescrFromScalar(value);
        if (!descr) return false;
        kind = descr->kind;
        Py_DECREF(descr);
        return true;
    }
    if (PyArray_Check(value)) {
        if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 0)
            kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value))->kind;
        return true;
    }
    if (!PyObject_HasAttrString(value, "dtype") || !PyObject_HasAttrString(value, "ndim")) return true;
    PyRef ndim(PyObject_GetAttrString(value, "ndim"));
    if (!ndim) return false;
    if (!PyLong_Check(ndim.borrow())) return true;
    long dimensions = PyLong_AsLong(ndim.borrow());
    if (dimensions == -1 && PyErr_Occurred()) return false;
    if (dimensions != 0) return true;
    PyRef dtype(PyObject_GetAttrString(value, "dtype"));
    PyRef kind_text(dtype ? PyObject_GetAttrString(dtype.borrow(), "kind") : nullptr);
    if (!kind_text) return false;
    if (!PyUnicode_Check(kind_text.borrow()) || PyUnicode_GET_LENGTH(kind_text.borrow()) != 1) return true;
    Py_UCS4 c = PyUnicode_READ_CHAR(kind_text.borrow(), 0);
    kind = c < 128 ? static_cast<char>(c) : '?';
    return true;
}

}  // namespace

PyRef builtin_scalar(PyObject* value) {
    char kind = 0;
    if (!array_scalar_kind(value, kind)) return PyRef();
    switch (kind) {
        case 0: return PyRef::borrowed(value);
        case 'b': {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) return PyRef();
            return PyRef::borrowed(truth ? Py_True : Py_False);
        }
        case 'i':
        case 'u': return PyRef(PyNumber_Index(value));
        case 'f': return PyRef(PyNumber_Float(value));
        case 'c': {
            Py_complex c = PyComplex_AsCComplex(value);
            if (c.real == -1.0 && PyErr_Occurred()) return PyRef();
            return PyRef(PyComplex_FromDoubles(c.real, c.imag));
        }
        default: return PyRef(PyObject_CallMethod(value, "item", nullptr));
    }
}

}  // namespace quarvane
