/*
 * Turns Python iterables into native vectors of layer pairs, ids and id paths. Each parser clears
 * its output, walks the iterator and returns false with a Python exception set when an item is
 * refused. The path parser runs the id parser for the cells and again for each path, then adds a
 * cap on the ids of all paths together. The calls need the interpreter lock, and after a failure
 * the output may hold the items read so far.
 */
#include "python/viewport_request_filters.h"

#include <new>

namespace quarvane {

namespace {

constexpr std::size_t max_items = 1024;
constexpr std::size_t max_total_ids = 65536;

// Owns one reference and drops it on scope exit, so early returns and exceptions need no cleanup.
// A copy would release the same reference twice.
struct Reference {
    PyObject* object;
    ~Reference() { Py_XDECREF(object); }
};

// These types are iterable, so without this test b"\x01\x02" would pass as the ids 1 and 2.
bool text_like(PyObject* value) { return PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value); }

}  // namespace

bool parse_hidden_layers(PyObject* value, std::vector<std::array<std::uint32_t, 2>>& out, std::size_t limit) {
    out.clear();
    if (!value || value == Py_None) return true;
    Reference iterator{PyObject_GetIter(value)};
    if (!iterator.object) return false;
    try {
        while (true) {
            Reference item{PyIter_Next(iterator.object)};
            // Null means either the end or an error raised by the iterator; only the pending
            // exception tells them apart.
            if (!item.object) return !PyErr_Occurred();
            if (out.size() >= limit) {
                PyErr_SetString(PyExc_ValueError, "Hidden layers must not contain more than 1024 items.");
                return false;
            }
            Reference inner{PyObject_GetIter(item.object)};
            if (!inner.object) return false;
            PyObject* parts[3] = {nullptr, nullptr, nullptr};
            int n = 0;
            // Asks for a third element only to detect excess, so an overlong or endless inner
            // iterable stops after three.
            for (; n < 3; ++n) {
                parts[n] = PyIter_Next(inner.object);
                if (!parts[n]) break;
            }
            // Takes ownership before the error check below, so parts already fetched are released
            // on every return.
            Reference guards[3] = {{parts[0]}, {parts[1]}, {parts[2]}};
            if (PyErr_Occurred()) return false;
            if (n != 2) {
                PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
                return false;
            }
            std::array<std::uint32_t, 2> pair{0, 0};
            for (int k = 0; k < 2; ++k) {
                const unsigned long long v = PyLong_AsUnsignedLongLong(parts[k]);
                // The maximum value is also the error marker, so the exception decides. A genuine
                // 2^64-1 goes on to the range check.
                if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
                if (v > 0xffffffffull) {
                    PyErr_SetString(PyExc_ValueError, "Hidden layer values must fit uint32.");
                    return false;
                }
                pair[k] = static_cast<std::uint32_t>(v);
            }
            out.push_back(pair);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

bool parse_uint_sequence(PyObject* value, std::vector<std::uint64_t>& out, const char* name) {
    out.clear();
    // Needs a non-null value; None is not skipped here but fails as not iterable.
    if (text_like(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of unsigned integers.", name);
        return false;
    }
    Reference iterator{PyObject_GetIter(value)};
    if (!iterator.object) return false;
    try {
        while (true) {
            Reference item{PyIter_Next(iterator.object)};
            if (!item.object) return !PyErr_Occurred();
            if (out.size() >= max_items) {
                PyErr_Format(PyExc_ValueError, "%s must not contain more than %zu items.", name, max_items);
                return false;
            }
            const std::size_t v = PyLong_AsSize_t(item.object);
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
    if (hidden_cells && hidden_cells != Py_None && !parse_uint_sequence(hidden_cells, out.hidden_cells, "Hidden cells"))
        return false;
    if (!hidden_references || hidden_references == Py_None) return true;
    if (text_like(hidden_references)) {
        PyErr_SetString(PyExc_TypeError, "Hidden references must be a sequence of placement paths.");
        return false;
    }
    Reference iterator{PyObject_GetIter(hidden_references)};
    if (!iterator.object) return false;
    std::size_t total = 0;
    try {
        while (true) {
            Reference item{PyIter_Next(iterator.object)};
            if (!item.object) return !PyErr_Occurred();
            if (out.hidden_references.size() >= max_items) {
                PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 1024 paths.");
                return false;
            }
            std::vector<std::uint64_t> path;
            if (!parse_uint_sequence(item.object, path, "Hidden reference paths")) return false;
            // Subtracting avoids overflow, as total never exceeds the cap. With total at 65000, a
            // path of 536 ids fits and one of 537 is refused.
            if (path.size() > max_total_ids - total) {
                PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 65536 total IDs.");
                return false;
            }
            total += path.size();
            out.hidden_references.push_back(std::move(path));
        }
    } catch (const std::bad_alloc&) {
        // Keeps the C++ exception from reaching the interpreter; unwinding has already released
        // the held references.
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace quarvane
