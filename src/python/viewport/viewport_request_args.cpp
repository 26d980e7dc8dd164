/*
 * Converts Python arguments into the C++ containers that describe what a viewport hides: layer
 * pairs, cell IDs and placement paths. Each parser clears its output, walks any Python iterable
 * through the iterator protocol and returns true on success, or false with a Python exception set.
 * Items are appended as they are read, so after a false return the output can hold a partial
 * result. The placement path parser reuses the integer sequence parser for the cell list and for
 * each path, and adds its own cap on the combined length.
 */
#include "python/viewport/viewport_request_args.h"


#include <new>
#include "python/base/py_ref.h"

namespace quarvane {

namespace {

constexpr std::size_t max_sequence_items = 1024;
constexpr std::size_t max_reference_paths = 1024;
// Bounds the IDs summed over all paths, and is reached well before both other caps are full: 64
// paths of 1024 IDs already make 65536.
constexpr std::size_t max_reference_ids = 65536;

// Text and byte objects are iterable, so they need an explicit refusal: bytes yield integers, and
// b"\x01\x02" would otherwise parse as the IDs 1 and 2. The value must not be null, because the
// type checks dereference it.
bool is_text_like(PyObject* value) {
    return PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value);
}

}  // namespace

// Null and None both mean no hidden layers. A limit of 0 turns the item cap off.
bool parse_hidden_layers(PyObject* value, std::vector<std::array<std::uint32_t, 2>>& out, std::size_t limit) {
    out.clear();
    if (value == nullptr || value == Py_None) return true;
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) return false;
    try {
        while (true) {
            PyRef item(PyIter_Next(iterator.borrow()));
            // PyIter_Next returns null both at the end and on an error; only the pending exception
            // tells them apart.
            if (!item) return !PyErr_Occurred();
            if (limit != 0 && out.size() >= limit) {
                PyErr_SetString(PyExc_ValueError, "Hidden layers must not contain more than 1024 items.");
                return false;
            }
            PyRef inner(PyObject_GetIter(item.borrow()));
            if (!inner) return false;
            PyObject* elements[3] = {nullptr, nullptr, nullptr};
            std::size_t count = 0;
            // Asks for a third element just to detect entries that are too long, so an endless
            // inner iterator still stops after three steps.
            for (; count < 3; ++count) {
                elements[count] = PyIter_Next(inner.borrow());
                if (!elements[count]) break;
            }
            // Takes ownership before any return below, so the fetched elements are released on
            // every path.
            PyRef e0(elements[0]), e1(elements[1]), e2(elements[2]);
            if (PyErr_Occurred()) return false;
            if (count != 2) {
                PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
                return false;
            }
            const unsigned long long layer = PyLong_AsUnsignedLongLong(e0.borrow());
            // The maximum value is also a legitimate result, so it counts as failure only with an
            // exception pending.
            if (layer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            const unsigned long long datatype = PyLong_AsUnsignedLongLong(e1.borrow());
            if (datatype == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            if (layer > 0xffffffffull || datatype > 0xffffffffull) {
                PyErr_SetString(PyExc_ValueError, "Hidden layer values must fit uint32.");
                return false;
            }
            out.push_back({static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(datatype)});
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

// Unlike the layer parser, this one does not accept null or None; callers filter those out first.
bool parse_uint_sequence(PyObject* value, std::vector<std::uint64_t>& out, const char* name) {
    out.clear();
    if (is_text_like(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of unsigned integers.", name);
        return false;
    }
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) return false;
    try {
        while (true) {
            PyRef item(PyIter_Next(iterator.borrow()));
            if (!item) return !PyErr_Occurred();
            if (out.size() >= max_sequence_items) {
                PyErr_Format(PyExc_ValueError, "%s must not contain more than %zu items.", name, max_sequence_items);
                return false;
            }
            const std::size_t v = PyLong_AsSize_t(item.borrow());
            if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
            out.push_back(v);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

bool parse_hidden_references(PyObject* hidden_cells, PyObject* hidden_references,
                             zolt::ViewportVisibilityFilters& out) {
    out.hidden_cells.clear();
    out.hidden_references.clear();
    if (hidden_cells != nullptr && hidden_cells != Py_None &&
        !parse_uint_sequence(hidden_cells, out.hidden_cells, "Hidden cells"))
        return false;
    if (hidden_references == nullptr || hidden_references == Py_None) return true;
    if (is_text_like(hidden_references)) {
        PyErr_SetString(PyExc_TypeError, "Hidden references must be a sequence of placement paths.");
        return false;
    }
    PyRef iterator(PyObject_GetIter(hidden_references));
    if (!iterator) return false;
    std::size_t total = 0;
    try {
        while (true) {
            PyRef item(PyIter_Next(iterator.borrow()));
            if (!item) return !PyErr_Occurred();
            if (out.hidden_references.size() >= max_reference_paths) {
                PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 1024 paths.");
                return false;
            }
            std::vector<std::uint64_t> path;
            if (!parse_uint_sequence(item.borrow(), path, "Hidden reference paths")) return false;
            // Subtracting avoids overflow in the sum, and cannot wrap because total never exceeds
            // the cap. With total at 65000, a path of 536 IDs passes and one of 537 is refused.
            if (path.size() > max_reference_ids - total) {
                PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 65536 total IDs.");
                return false;
            }
            total += path.size();
            out.hidden_references.push_back(std::move(path));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace quarvane
