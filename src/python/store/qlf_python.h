#pragma once
// What the Python type QlfStream and the module functions of native files share.
#include <memory>

#include "core/base/error_handler.h"
#include "python/base/python.h"
#include "store/qlf_stream.h"

namespace quarvane {

// Writes one Python object explicitly: module objects as their core object, solver objects
// and every other value as a stored Native. False with a Python error set.
bool write_python_object_to_qlf(zolt::QlfStream& stream, PyObject* object);

// A new reference to the Python object of the stored object at `location`, read through
// the loader of `type_code`; null with a Python error set or the reason in `error`.
PyObject* python_object_from_qlf_object(std::uint64_t location, std::uint8_t type_code, zolt::QlfStream& stream,
                                        zolt::ErrorHandler& error);

// The Python list of the Python objects of loaded core objects, in order (new reference).
PyObject* qlf_objects_to_python(const std::vector<std::shared_ptr<zolt::BaseType>>& objects);

// Reporting while a file is read: raise_error_handler, and then a pending error of another
// kind left by a type's reader (a decoding error on damaged text, say) becomes RuntimeError
// "Invalid qlf file: ..." with the original as its cause, so that a file that cannot be read
// always raises RuntimeError; the error of a registered class that refused its stored keywords
// stays as it is. True when an error is pending.
bool raise_read_error(const zolt::ErrorHandler& error);

// A path argument converted by PyUnicode_FSConverter, as text.
std::string fs_path_text(PyObject* converted);

}  // namespace quarvane
