#pragma once
// The one way binding units include the interpreter and NumPy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef QUARVANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL quarvane_ARRAY_API
#include <numpy/arrayobject.h>
