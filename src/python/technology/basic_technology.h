#pragma once
// Recording a technology function's call as the technology's parametric recipe.
#include <cstddef>

#include "core/technology/technology.h"
#include "python/base/python.h"

namespace quarvane {

// One random variable of the recipe: its name (the keyword it varies), value and standard
// deviation (0 makes it fixed, anything else, NaN included, normal).
struct BasicTechnologyVariable {
    const char* name;
    double value;
    double stdev;
};

// Gives `technology` a Python-backed recipe: the function name as text, `kwargs` (held, not
// copied) and new random variables in the given order. False with a Python error.
bool attach_technology_recipe(zolt::Technology& technology, const char* function, PyObject* kwargs,
                              const BasicTechnologyVariable* variables, std::size_t count);

}  // namespace quarvane
