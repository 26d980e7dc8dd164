#pragma once
// The Model members built by the circuit-model unit.
#include "python/base/python.h"

namespace quarvane {

PyObject* model_s_matrix(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* model_estimate_cost(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* model_update(PyObject* self, PyObject* args, PyObject* kwds);
extern const char model_s_matrix_doc[];
extern const char model_estimate_cost_doc[];
extern const char model_setup_time_stepper_doc[];
extern const char model_update_doc[];
PyObject* model_time_stepper_get(PyObject* self, void* closure);
int model_time_stepper_set(PyObject* self, PyObject* value, void* closure);

}  // namespace quarvane
