#pragma once
// The operands of the polygon operations (boolean, offset, heal, envelope). Planar structures,
// references and components can all stand as operands, and their bindings sit in families
// above this one, so each family registers a reader for its own types here.
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "python/base/python.h"

namespace quarvane {

// The polygons of an operand: a planar structure, a Reference or a Component (every layer,
// every depth, one placed copy per repetition) or an iterable of those, in order. New polygons
// that share nothing with the operands. None gives an empty list unless `required`. Empty with
// a Python error on failure.
std::vector<std::shared_ptr<zolt::Polygon>> collect_polygon_operands(PyObject* object, const char* name, bool required);

// A reader appends the polygons of `item` and returns 1 when `item` is one of its types (the
// handler may then hold an error), returns 0 for any other object, -1 with a Python error set.
// The registered types never overlap, so the order of registration does not matter.
using PolygonOperandRead = int (*)(PyObject* item, std::vector<std::shared_ptr<zolt::Polygon>>& out,
                                   zolt::ErrorHandler& error);

struct PolygonOperandRegistration {
    explicit PolygonOperandRegistration(PolygonOperandRead read);
};

}  // namespace quarvane
