// Planar structures as operands of the polygon operations: each gives its own polygon.
#include "python/base/polygon_operands.h"

#include "python/base/wrapper.h"
#include "python/geometry/structure_methods.h"

namespace quarvane {

namespace {

int read_structure(PyObject* item, std::vector<std::shared_ptr<zolt::Polygon>>& out, zolt::ErrorHandler& error) {
    auto structure = structure_from_python(item);
    if (!structure) return 0;
    zolt::Polygon polygon = structure->to_polygon(error);
    if (!error.failed()) out.push_back(std::make_shared<zolt::Polygon>(std::move(polygon)));
    return 1;
}

PolygonOperandRegistration registration(read_structure);

}  // namespace

}  // namespace quarvane
