#pragma once
// The Python type _Iterator: yields the texts of a snapshot as str, one by one.
#include <cstdint>
#include <string>
#include <vector>

#include "python/base/python.h"

namespace quarvane {

struct IteratorObject {
    PyObject_HEAD
    std::uint64_t position;            // index of the next item
    std::vector<std::string>* items;   // owned; null until the initialiser or new_iterator
};

extern PyTypeObject iterator_type;

// A new _Iterator with an empty list; callers fill `items`. Null with MemoryError.
PyObject* new_iterator();

}  // namespace quarvane
