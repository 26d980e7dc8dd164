// Reference.query: ports and terminals of the placed component and below, placed by every
// repetition of the reference.
#include "core/hierarchy/reference.h"
#include "core/hierarchy/connectivity_query.h"
#include "python/hierarchy/connectivity_query.h"
#include "python/hierarchy/reference_methods.h"
#include "python/hierarchy/reference_object.h"

namespace quarvane {

// Runs a port and terminal query on a placed component: the Python arguments become query
// elements, the core fills a result set, and that set is converted to Python objects. A stage that
// fails returns null with a Python error set, so the next stage starts only from complete input.
extern const char reference_query_doc[] =
    "query($self, *args)\n--\n\nQuery ports and terminals from the reference or its dependencies.\n\n"
    "Args:\n"
    "    *args: Each string is a regular expression (ECMA-262 grammar) matched against whole\n"
    "      names: all but the last against the names of the components placed below the\n"
    "      referenced component, one level down per argument, the last against port and terminal\n"
    "      names. An integer after a string limits the match to that index; a negative value\n"
    "      selects all matches. 'None' lets the following arguments match at any depth. See\n"
    "      'Component.query' for examples.\n\n"
    "Returns:\n"
    "    Port | FiberPort | GaussianPort | Terminal | list: The one object selected, otherwise a\n"
    "      list of them, placed by every repetition of this reference.";

PyObject* reference_query(PyObject* self, PyObject* args, PyObject* kwds) {
    std::vector<zolt::QueryElement> query;
    if (!parse_query_arguments(args, kwds, "query", query)) return nullptr;
    auto reference = reinterpret_cast<ReferenceObject*>(self)->core;
    // The result of core_of is dropped by the comma operator; the call is there for the Python
    // error it sets when the object has no core.
    if (!reference) return core_of<ReferenceObject>(self), nullptr;
    zolt::QueryResults results;
    zolt::ErrorHandler error;
    zolt::query_reference(reference, query, results, error);
    // Errors are raised before conversion, so matches gathered ahead of a failure are never
    // returned.
    if (raise_error_handler(error)) return nullptr;
    return query_results_to_python(results);
}

}  // namespace quarvane
