#pragma once
// The Python type LayerSpec, and the helpers that the technology specification types share:
// layer arguments, layer tuples, colours, and the members whose deletion is refused.
#include <memory>

#include "core/technology/layer.h"
#include "core/technology/layer_spec.h"
#include "python/base/wrapper.h"

namespace zolt {
class Technology;
}

namespace quarvane {

using LayerSpecObject = Wrapper<zolt::LayerSpec>;

PyObject* wrap_layer_spec(const std::shared_ptr<zolt::LayerSpec>& spec);

// A layer argument: a layer name looked up in `technology` (a Python Technology, or null
// for the configured default technology), or a sequence of two non-negative integers kept
// in 32 bits. None or null: TypeError "'name' cannot be 'None'." when `required`, else
// (0, 0). False with a Python error.
bool layer_spec_layer_arg(PyObject* object, PyObject* technology, const char* name, bool required,
                          zolt::Layer& layer);
// The core technology of a Python Technology (or subtype) object; null for anything else.
const zolt::Technology* technology_core_of(PyObject* object);
// (layer, datatype) as a new tuple of ints.
PyObject* layer_to_tuple(const zolt::Layer& layer);
// A colour string of 3, 4, 6 or 8 hexadecimal digits (optional "#"), or a sequence of 3 or
// 4 ints from 0 to 255. False with ValueError.
bool parse_color(PyObject* object, zolt::Color& color);

// TypeError "Attribute 'name' cannot be deleted." when `value` is null (a deletion).
bool refuse_deletion(PyObject* value, const char* name);

// `_id` and `properties` getset entries whose deletion raises TypeError.
template <class Record>
int spec_id_set(PyObject* self, PyObject* value, void*) {
    if (refuse_deletion(value, "_id")) return -1;
    return object_id_set<Record>(self, value, nullptr);
}
template <class Record>
int spec_properties_set(PyObject* self, PyObject* value, void*) {
    if (refuse_deletion(value, "properties")) return -1;
    return object_properties_set<Record>(self, value, nullptr);
}

#define QUARVANE_SPEC_COMMON_GETSET(Record)                                                       \
    {"_id", quarvane::object_id_get<Record>, quarvane::spec_id_set<Record>, "Internal object ID.", \
     nullptr},                                                                                    \
    {"properties", quarvane::object_properties_get<Record>, quarvane::spec_properties_set<Record>, \
     "Properties: Object properties.", nullptr}

}  // namespace quarvane
