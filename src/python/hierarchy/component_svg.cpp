// _repr_svg_ of components and references.
#include "core/base/config.h"
#include "core/hierarchy/component_svg.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_object.h"
#include "python/base/py_ref.h"
#include "python/hierarchy/reference_methods.h"
#include "python/hierarchy/reference_object.h"

namespace quarvane {

// `extern` gives this const array external linkage, which a const at namespace scope does not have
// by default, so other units can name it. CPython takes the text before `--` as the signature
// shown by help() and inspect, and the rest as the docstring.
extern const char component__repr_svg__doc[] =
    "_repr_svg_($self, partial=False)\n--\n\n"
    "Return an SVG representation of this component.\n\n"
    "Args:\n"
    "    partial (bool): If set, referenced components are left out of the definitions.\n\n"
    "Returns:\n"
    "    str: The SVG document.";

PyObject* component__repr_svg_(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"partial", nullptr};
    int partial = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:_repr_svg_", const_cast<char**>(keywords), &partial))
        return nullptr;
    // Fetched after parsing because the `p` conversion may call a Python `__bool__`, which could
    // re-initialise `self` and leave an earlier pointer dangling.
    auto* component = core_of<ComponentObject>(self);
    if (!component) return nullptr;
    zolt::SvgIdMap ids;
    zolt::ErrorHandler error;
    std::string text;
    // Failure arrives in two ways: a false `ran` for an exception out of the walk, and `error` for
    // what the core reports. Both are checked before `text` is used.
    const bool ran = guarded_run([&] {
        text = zolt::component_to_svg(*component, ids, partial != 0, false, true, true,
                                      global_config.svg_reference_depth, error);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return text_to_python(text);
}

extern const char reference__repr_svg__doc[] =
    "_repr_svg_($self)\n--\n\n"
    "Return an SVG representation of this component.\n\n"
    "Returns:\n"
    "    str: The SVG document.";

PyObject* reference__repr_svg_(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, ":_repr_svg_", const_cast<char**>(keywords))) return nullptr;
    auto* reference = core_of<ReferenceObject>(self);
    if (!reference) return nullptr;
    // The id map starts empty on each call, so ids from one drawing do not carry over to the next.
    zolt::SvgIdMap ids;
    zolt::ErrorHandler error;
    std::string text;
    const bool ran = guarded_run([&] {
        text = zolt::reference_to_svg(*reference, ids, false, global_config.svg_reference_depth, error);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return text_to_python(text);
}

}  // namespace quarvane
