// References and components as operands of the polygon operations: every layer, every depth,
// one placed copy per repetition, as new polygons with their own identifiers.
#include "python/base/polygon_operands.h"

#include <string>
#include <unordered_set>

#include "core/hierarchy/component.h"
#include "python/base/wrapper.h"
#include "python/hierarchy/component_object.h"
#include "python/hierarchy/reference_object.h"

namespace quarvane {

namespace {

// Defined above the registrations, so it is constructed before a reader can be reached through
// them.
const std::unordered_set<std::string> no_skip;

void append_copies(const std::vector<zolt::Polygon>& polygons, std::vector<std::shared_ptr<zolt::Polygon>>& out) {
    for (const zolt::Polygon& polygon : polygons) out.push_back(std::make_shared<zolt::Polygon>(polygon));
}

// Returns 0 when the item is not of this reader's type, 1 when its polygons were appended, and -1
// with a Python error pending.
int read_reference(PyObject* item, std::vector<std::shared_ptr<zolt::Polygon>>& out, zolt::ErrorHandler& error) {
    if (!is_reference(item)) return 0;
    auto reference = reference_core_of(item);
    // The comma expression calls core_of for its exception only; the value returned is -1.
    if (!reference) return core_of<ReferenceObject>(item), -1;
    append_copies(reference->get_layer_polygons(false, zolt::Layer{}, -1, no_skip, error), out);
    return 1;
}

int read_component(PyObject* item, std::vector<std::shared_ptr<zolt::Polygon>>& out, zolt::ErrorHandler& error) {
    if (!is_component(item)) return 0;
    auto component = component_core_of(item);
    if (!component) return core_of<ComponentObject>(item), -1;
    std::vector<zolt::Polygon> polygons;
    // The false flag with a blank layer asks for all layers, and -1 for unlimited depth.
    zolt::Component::get_layer_polygons(polygons, *component, false, zolt::Layer{}, -1, no_skip, error);
    append_copies(polygons, out);
    return 1;
}

// Constructing these globals at load time is what registers the readers; nothing here calls them
// by name.
PolygonOperandRegistration reference_registration(read_reference);
PolygonOperandRegistration component_registration(read_component);

}  // namespace

}  // namespace quarvane
