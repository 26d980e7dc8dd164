#pragma once
// Bridges between Python and the layout functions, shared by the bindings that load or export
// components.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "layout/cell_keys.h"
#include "python/base/python.h"

namespace zolt {
class Component;
struct ErrorHandler;
}

namespace quarvane {

// Calls the callable with the component's wrapper; false when the call raised (the exception
// stays pending). The result of the callable is ignored.
bool call_component_callback(PyObject* callable, const std::shared_ptr<zolt::Component>& component);

// The per-component callback of the layout functions around a Python callable (borrowed: the
// call happens inside the Python call that received the callable).
struct ComponentCallbackAdapter {
    PyObject* callable;
    bool operator()(const std::shared_ptr<zolt::Component>& component) const {
        return call_component_callback(callable, component);
    }
};

// Runs a layout writer (`write` answers whether it wrote the file) where Ctrl-C stops it, and
// reports what became of it: true once the file is in place; false with KeyboardInterrupt when
// it was interrupted (the previous file kept), or with the writer's error, or `fallback` when the
// writer failed without one.
bool run_layout_writer(const std::function<bool(zolt::ErrorHandler&)>& write, const char* fallback);

// The components by key (layout/cell_keys.h): the keys of the file they were read from when
// given, else keys made from the map's own names.
PyObject* component_map_to_python_dict(const std::unordered_map<std::string, std::shared_ptr<zolt::Component>>& map,
                                       PyObject* dictionary, const zolt::layout::CellKeys* file_keys = nullptr);
PyObject* component_list_to_python(const std::vector<std::shared_ptr<zolt::Component>>& components);

}  // namespace quarvane
