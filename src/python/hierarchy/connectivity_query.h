#pragma once
// The argument reading and the result shape shared by Component.query and Reference.query.
#include <vector>

#include "core/hierarchy/connectivity_query.h"
#include "python/base/python.h"

namespace quarvane {

// Texts become whole-name patterns, an integer after a text sets that element's index (a
// negative one selects every match), a run of None one any-depth marker. False with a
// Python error.
bool parse_query_arguments(PyObject* args, PyObject* kwds, const char* method, std::vector<zolt::QueryElement>& query);

// The one selected object, or a list of ports, then 3D ports, then terminals.
PyObject* query_results_to_python(const zolt::QueryResults& results);

}  // namespace quarvane
