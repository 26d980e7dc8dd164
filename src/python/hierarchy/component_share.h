#pragma once
// What every Component binding unit needs first: a share of the core component held for the
// whole call, since argument conversions may run Python code that re-initialises `self`.
#include "python/hierarchy/component_object.h"
#include "python/hierarchy/placement_methods.h"

namespace quarvane {

// Empty with the wrapper's error set when `self` is not initialised.
inline std::shared_ptr<zolt::Component> component_share(PyObject* self) {
    return placement_share<ComponentObject>(self);
}

}  // namespace quarvane
