#include "python/base/polygon_operands.h"

#include <array>

#include "core/base/interrupt.h"
#include "python/base/py_ref.h"
#include "python/base/without_gil.h"
#include "python/base/wrapper.h"

namespace quarvane {

namespace {

// Structures, references and components: one slot each, with room to spare.
struct Readers {
    std::array<PolygonOperandRead, 8> read{};
    std::size_t count = 0;
};

Readers& readers() {
    static Readers table;
    return table;
}

// Appends the polygons of one operand; false with a Python error.
bool collect_operand(PyObject* item, const char* name, std::vector<std::shared_ptr<zolt::Polygon>>& out) {
    const Readers& table = readers();
    for (std::size_t i = 0; i < table.count; ++i) {
        zolt::ErrorHandler error;
        const int taken = table.read[i](item, out, error);
        if (taken < 0) return false;
        if (taken > 0) return !raise_error_handler(error);
    }
    PyErr_Format(PyExc_TypeError,
                 "'%s' must be an instance of Polygon, Path, Reference, Component, or an iterable of those.", name);
    return false;
}

}  // namespace

PolygonOperandRegistration::PolygonOperandRegistration(PolygonOperandRead read) {
    Readers& table = readers();
    if (table.count < table.read.size()) table.read[table.count++] = read;
}

std::vector<std::shared_ptr<zolt::Polygon>> collect_polygon_operands(PyObject* object, const char* name, bool required) {
    std::vector<std::shared_ptr<zolt::Polygon>> out;
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return out;
    }
    const bool ran = guarded_run([&] {
        // A single structure is not iterable: asking for its iterator would build a TypeError
        // (its message formatted) only to clear it, a good part of a small call.
        const PyTypeObject* type = Py_TYPE(object);
        if (!type->tp_iter && !PySequence_Check(object)) {
            if (!collect_operand(object, name, out)) out.clear();
            return;
        }
        PyRef iterator(PyObject_GetIter(object));
        if (!iterator) {
            PyErr_Clear();
            if (!collect_operand(object, name, out)) out.clear();
            return;
        }
        while (PyRef item{PyIter_Next(iterator.borrow())}) {
            // Ctrl-C between items, where a long list is gathered for a long operation.
            if (zolt::interrupt_requested()) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                break;
            }
            if (!collect_operand(item.borrow(), name, out)) break;
            // Each item is read whole: a Component's walk keeps the lock to its end.
            let_other_threads_run();
        }
    });
    if (!ran || PyErr_Occurred()) out.clear();
    return out;
}

}  // namespace quarvane
