#pragma once
// Conversions of the geometry-operation functions that other bindings use too.
#include <memory>
#include <vector>

#include "core/geometry/polygon.h"
#include "python/base/python.h"

namespace quarvane {

// A new one-dimensional float64 array holding the values; MemoryError "Unable to create
// return array." when it cannot be made.
PyObject* double_vector_to_array(const std::vector<double>& values);
// A new list of new Polygon objects, each a copy of its element (new identifier).
PyObject* polygons_to_list(const std::vector<zolt::Polygon>& polygons);
// A new list of the Python Polygon of each shared polygon (get-or-create).
PyObject* polygon_list_to_python(const std::vector<std::shared_ptr<zolt::Polygon>>& polygons);

}  // namespace quarvane
