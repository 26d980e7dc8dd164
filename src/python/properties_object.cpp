// The Python type Properties.
#include "python/properties_object.h"

#include "python/wrapper_registry.h"

namespace quarvane {

namespace {

// Exposes a core property bag as the Python type quarvane.Properties. Calling the type ignores its
// arguments and makes an empty bag, while wrap_properties serves a bag that already exists, either
// directly or through the registration that starts from a base pointer.
int properties_init(PyObject* self, PyObject*, PyObject*) {
    set_core<PropertiesObject>(self, std::make_shared<zolt::Properties>());
    return 0;
}

WrapperRegistration registration(zolt::PropertiesType, [](const std::shared_ptr<zolt::BaseType>& object) {
    return wrap_properties(std::static_pointer_cast<zolt::Properties>(object));
});

}  // namespace

PyObject* wrap_properties(const std::shared_ptr<zolt::Properties>& bag) {
    return wrap_core<PropertiesObject>(&properties_type, bag);
}

PyTypeObject properties_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Properties";
    t.tp_basicsize = sizeof(PropertiesObject);
    // The flags lack Py_TPFLAGS_BASETYPE, so Python code cannot subclass it.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Object properties.";
    t.tp_new = generic_new<PropertiesObject>;
    t.tp_dealloc = generic_dealloc<PropertiesObject>;
    t.tp_init = properties_init;
    t.tp_str = generic_str<PropertiesObject>;
    t.tp_repr = generic_repr<PropertiesObject>;
    return t;
}();

}  // namespace quarvane
