#pragma once
// Python values stored in native files of the older format versions 1 to 6.
#include "core/base/error_handler.h"
#include "python/base/python.h"

namespace zolt {
class Qlf6Stream;
}

namespace quarvane {

// Reads one legacy value at the stream's position: a new reference, or null with a Python
// error set. Needs the interpreter lock.
PyObject* python_object_from_loaded(zolt::Qlf6Stream& stream);

// Puts the text of a pending Python error into `error` (first error stays), leaving the
// Python error pending.
void note_legacy_python_error(zolt::ErrorHandler& error);

}  // namespace quarvane
