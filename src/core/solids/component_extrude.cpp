#include "core/solids/component_extrude.h"

#include <cmath>
#include <map>

#include "core/base/config.h"
#include "core/geometry/boolean.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/mask_build.h"
#include "core/paths/path.h"
#include "core/ports/port.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"

namespace zolt {

namespace {

// The structure lists a port extension touched, as they were; restored on destruction so
// that an early return or an exception leaves the component as it came.
class SavedLayers {
public:
    explicit SavedLayers(Component& component) : component_(component) {}
    ~SavedLayers() {
        for (auto& [layer, saved] : saved_) {
            if (!saved.had_entry)
                component_.structures.erase(layer);
            else
                component_.structures[layer] = std::move(saved.list);
        }
    }
    std::vector<std::shared_ptr<Structure>>& touch(const Layer& layer) {
        if (!saved_.count(layer)) {
            auto found = component_.structures.find(layer);
            Saved s;
            s.had_entry = found != component_.structures.end();
            if (s.had_entry) s.list = found->second;
            saved_.emplace(layer, std::move(s));
        }
        return component_.structures[layer];
    }

private:
    struct Saved {
        bool had_entry = false;
        std::vector<std::shared_ptr<Structure>> list;
    };
    Component& component_;
    std::map<Layer, Saved> saved_;
};

bool boxes_touch(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

void extend_ports(Component& component, std::int64_t e, SavedLayers& saved, ErrorHandler& error) {
    long grid = static_cast<long>(global_config.grid);
    for (const auto& [name, port] : component.ports) {
        if (!port || !port->extended || !port->spec) continue;
        double half = static_cast<double>(port->spec->width) * 0.5;
        double a = port->input_direction * M_PI / 180.0;
        long dx = std::llround(-std::sin(a) * half), dy = std::llround(std::cos(a) * half);
        IntBox cross{{std::min(port->center.x - dx, port->center.x + dx), std::min(port->center.y - dy, port->center.y + dy)},
                     {std::max(port->center.x - dx, port->center.x + dx), std::max(port->center.y - dy, port->center.y + dy)}};
        if (cross.min.x == cross.max.x) {
            cross.min.x -= grid;
            cross.max.x += grid;
        }
        if (cross.min.y == cross.max.y) {
            cross.min.y -= grid;
            cross.max.y += grid;
        }
        for (auto& [layer, path] : port->spec_paths(-e, error)) {
            Polygon extension = path->to_polygon(error);
            auto& list = saved.touch(layer);
            bool merged = false;
            for (auto& structure : list) {
                if (!boxes_touch(structure->bounds(error), cross)) continue;
                std::vector<Polygon> united = boolean_operation(extension, structure->to_polygon(error), 0, error);
                if (united.size() != 1) continue;
                structure = std::make_shared<Polygon>(std::move(united[0]));
                merged = true;
            }
            if (!merged) list.push_back(path);
        }
    }
}

}  // namespace

void component_extrude(std::vector<std::shared_ptr<Structure3D>>& out, Component& component,
                       std::int64_t port_extension, std::int64_t heal, std::int64_t tolerance, unsigned classification,
                       std::vector<std::shared_ptr<ExtrusionSpec>>& used, ErrorHandler& error) {
    if (!component.technology) return;
    IntBox bounds = component_bounds(component, true, false, error);
    if (bounds.min.x == 0 && bounds.min.y == 0 && bounds.max.x == 0 && bounds.max.y == 0) return;
    SavedLayers saved(component);
    if (port_extension != 0) extend_ports(component, port_extension, saved, error);

    MaskCache cache;
    long e = port_extension;
    IntVector lo{bounds.min.x - e, bounds.min.y - e}, hi{bounds.max.x + e, bounds.max.y + e};
    auto face = Rectangle::from_center({(lo.x + hi.x) / 2, (lo.y + hi.y) / 2},
                                       {std::labs(hi.x - lo.x), std::labs(hi.y - lo.y)}, 0.0);
    cache[MaskSpec()] = {face->to_polygon(error)};

    for (const auto& spec : component.technology->extrusion_specs) {
        if (!spec || !spec->mask_spec) continue;
        std::vector<Polygon> polygons;
        component_build_mask(polygons, component, *spec->mask_spec, heal, cache, error);
        if (polygons.empty()) continue;
        auto solids = spec->extrude(polygons, tolerance, classification, error);
        if (solids.empty()) continue;
        out.insert(out.end(), solids.begin(), solids.end());
        used.push_back(spec);
    }
}

}  // namespace zolt
