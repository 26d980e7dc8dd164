/*
 * Proposes ports from polygon edges and keeps those the drawn geometry confirms. detect_ports
 * loads the edges of the layers used by the path profiles into one R-tree per layer, then
 * fill_candidates turns edges of about a profile's width into candidate ports. profile_found tests
 * a candidate against the path profiles of its PortSpec, and one miss drops it. The survivors join
 * the caller's list, which is sorted by center, optionally freed of facing pairs and compared with
 * the component's own ports. Indexing has to finish before the candidate tests, since they look up
 * layers in the same map.
 */
#include "core/hierarchy/port_detection.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "core/base/config.h"
#include "core/geometry/polygon.h"
#include "core/geometry/ring.h"
#include "core/geometry/transform.h"
#include "core/ports/connectivity.h"
#include "core/ports/port.h"

namespace zolt {

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using IndexPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using IndexBox = bg::model::box<IndexPoint>;
using IndexValue = std::pair<IndexBox, std::size_t>;
using EdgeTree = bgi::rtree<IndexValue, bgi::quadratic<16, 4>>;

// The index holds boxes in user units; conversion is monotonic, so every box that meets a
// query box in database units also meets it in user units, and the exact integer tests
// below remove the rest.
IndexBox index_box(const IntBox& box) {
    return {{box.min.x * 1e-5, box.min.y * 1e-5}, {box.max.x * 1e-5, box.max.y * 1e-5}};
}

// Edges run in either direction, so the corners are put in order for the box tests.
IntBox edge_box(const EdgeRecord& e) {
    return {{std::min(e.x0, e.x1), std::min(e.y0, e.y1)}, {std::max(e.x0, e.x1), std::max(e.y0, e.y1)}};
}

// Closed test: boxes that share just a border meet. Horizontal and vertical edges have boxes
// without thickness, and two of them on one line would miss each other under strict comparisons.
bool boxes_meet(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

bool box_inside(const IntBox& inner, const IntBox& outer) {
    return inner.min.x >= outer.min.x && inner.max.x <= outer.max.x && inner.min.y >= outer.min.y &&
           inner.max.y <= outer.max.y;
}

bool point_in(const IntBox& box, long x, long y) {
    return x >= box.min.x && x <= box.max.x && y >= box.min.y && y <= box.max.y;
}

long nearest(double v) { return std::llround(v); }

// The tree stores positions in `edges`, so that vector must not be reordered or shortened once
// index_layer has built the tree.
struct LayerEdges {
    std::vector<EdgeRecord> edges;
    EdgeTree tree;

    // Candidate edges whose boxes may meet `box`, exact tests left to the caller.
    template <class F>
    bool any_near(const IntBox& box, F&& accept) {
        // The query iterator finds matches lazily, so the walk ends at the first accepted edge.
        for (auto it = tree.qbegin(bgi::intersects(index_box(box))); it != tree.qend(); ++it)
            if (accept(edges[it->second])) return true;
        return false;
    }
};

void index_layer(const Component& component, const Layer& layer, const IntBox& region, double minimal_turn_angle,
                 LayerEdges& out, ErrorHandler& error) {
    std::vector<Polygon> polygons;
    Component::get_layer_polygons(polygons, component, true, layer, -1, {}, error);
    for (const Polygon& polygon : polygons) {
        for (const Edge& edge : polygon_edges(polygon, true, minimal_turn_angle)) {
            EdgeRecord record{edge.start.x, edge.start.y, edge.end.x, edge.end.y};
            // An edge that merely touches the region is kept whole, because the later tests need
            // its true length and end points.
            if (boxes_meet(edge_box(record), region)) out.edges.push_back(record);
        }
    }
    std::vector<IndexValue> values;
    values.reserve(out.edges.size());
    for (std::size_t i = 0; i < out.edges.size(); ++i) values.push_back({index_box(edge_box(out.edges[i])), i});
    // The range constructor bulk-loads (packs) the tree.
    out.tree = EdgeTree(values.begin(), values.end());
}

bool same_direction(double a, double b) { return angle_is_multiple(a, b, 360.0); }

// Candidates of one spec, with a bucket per snapped center for the duplicate test.
struct CandidateList {
    // The buckets hold positions in this vector, so entries may be appended but not removed while
    // `by_center` is in use.
    std::vector<std::shared_ptr<Port>> ports;
    std::unordered_map<PointKey, std::vector<std::size_t>, PointKeyHash> by_center;
};

void propose(CandidateList& list, const std::shared_ptr<PortSpec>& spec, bool symmetric, bool self_inverse,
             long x, long y, double direction, bool inverted, const IntBox& region) {
    if (!point_in(region, x, y)) return;
    auto port = std::make_shared<Port>(IntVector{x, y}, direction, spec, 0, true, inverted);
    // The key comes from the finished Port rather than from x and y, so candidates that end on one
    // center share a bucket even if their computed points differ.
    auto& bucket = list.by_center[{port->center.x, port->center.y}];
    for (std::size_t index : bucket) {
        const Port& c = *list.ports[index];
        if (!same_direction(c.input_direction, direction)) continue;
        // Every candidate of the list carries the PortSpec `spec`.
        if (c.inverted == inverted || symmetric || self_inverse) return;
    }
    bucket.push_back(list.ports.size());
    list.ports.push_back(std::move(port));
}

// An edge whose rounded length differs from the profile width by less than two grid steps is taken
// as the profile's cross-section. The port center is its midpoint shifted along the edge by the
// offset. With width 500, offset 100 and an edge from (0, 250) to (0, -250), the midpoint is (0,
// 0) and r is 100, so the proposed centers are (0, -100) and, inverted, (0, 100).
void fill_candidates(CandidateList& list, const std::shared_ptr<PortSpec>& spec, const PathProfile& profile,
                     LayerEdges& layer, const IntBox& region) {
    const long g = global_config.grid;
    const bool symmetric = spec->is_symmetric();
    const bool self_inverse = *spec == *spec->inverted();
    const double w = static_cast<double>(profile.width);
    const double o = static_cast<double>(profile.offset);
    for (EdgeRecord& e : layer.edges) {
        const double dx = static_cast<double>(e.x1) - static_cast<double>(e.x0);
        const double dy = static_cast<double>(e.y1) - static_cast<double>(e.y0);
        const double length = std::sqrt(dx * dx + dy * dy);
        if (std::fabs(static_cast<double>(nearest(length)) - w) >= 2.0 * static_cast<double>(g)) continue;
        // Guards the division for a zero-length edge; dx and dy are 0 there, so the shift is 0 as
        // well.
        const double f = length < 1e-16 ? 1.0 : o / length;
        const long q = nearest(-dx * f), r = nearest(-dy * f);
        // The sum of two coordinates may not fit a long, so it is formed in the wider type.
        // Halving truncates toward zero: -3 gives -1.
        const long mx = static_cast<long>((static_cast<Int128>(e.x0) + e.x1) / 2);
        const long my = static_cast<long>((static_cast<Int128>(e.y0) + e.y1) / 2);
        const double theta = edge_direction_degrees(e);
        propose(list, spec, symmetric, self_inverse, mx - q, my - r, theta, false, region);
        if (!symmetric) propose(list, spec, symmetric, self_inverse, mx + q, my + r, theta, true, region);
    }
}

bool angle_close(EdgeRecord& e, double theta, double tau) {
    return std::fabs(std::fmod(edge_direction_degrees(e) - theta, 360.0)) < tau;
}

// Whether path profile `profile` of the candidate's PortSpec is found at candidate `port`.
bool profile_found(const Port& port, const PathProfile& profile, std::int64_t spec_width, LayerEdges& layer) {
    const long g = global_config.grid;
    const double t = static_cast<double>(global_config.tolerance);
    const double w = static_cast<double>(profile.width);
    const double o_abs = std::fabs(static_cast<double>(profile.offset));
    const double W = static_cast<double>(spec_width);
    // The angular slack narrows as the profile widens. A ratio of 0.01 gives about 0.57 degrees,
    // and the cap of 0.1 limits it to about 5.74 degrees for narrow profiles.
    const double tau = std::asin(std::min(2.0 * t / w, 0.1)) * 180.0 / M_PI;
    const double theta = port.input_direction;
    const double o = port.inverted ? -static_cast<double>(profile.offset) : static_cast<double>(profile.offset);
    const double radians = theta * M_PI / 180.0;
    // Unit vector across the port, 90 degrees counterclockwise from the input direction. A
    // matching edge runs against it, from o + w/2 to o - w/2.
    const double nx = -std::sin(radians), ny = std::cos(radians);
    const long cx = port.center.x, cy = port.center.y;
    const long a = nearest(nx * W / 2.0), b = nearest(ny * W / 2.0);
    // Bounding box of the line of length W across the port. For a port facing along an axis it
    // collapses to a segment, so an edge inside it must lie exactly on that line.
    const IntBox cross{{std::min(cx + a, cx - a), std::min(cy + b, cy - b)},
                       {std::max(cx + a, cx - a), std::max(cy + b, cy - b)}};
    auto along = [&](double u) {
        return IntVector{port_snap(cx + nearest(u * nx), g, g / 2), port_snap(cy + nearest(u * ny), g, g / 2)};
    };

    // The profile lies strictly within the PortSpec width, so the whole edge must be there with
    // both end points. With W 2000, w 500 and o 100 the span is 700, and the edge runs from 350 to
    // -150 across the port.
    if (w + 2.0 * o_abs < W) {
        const IntVector p1 = along(o + w / 2.0), p2 = along(o - w / 2.0);
        return layer.any_near(cross, [&](EdgeRecord& e) {
            return box_inside(edge_box(e), cross) && e.x0 == p1.x && e.y0 == p1.y && e.x1 == p2.x && e.y1 == p2.y &&
                   angle_close(e, theta, tau);
        });
    }
    // One end of the profile lies inside the PortSpec width and the other reaches its border or
    // passes it, so just the inner end is pinned. With W 2000, w 1900 and o 200 the profile covers
    // -750 to 1150; the inner end is -750, where the edge ends. With o at or below 0 it is the
    // edge's start.
    if (w - 2.0 * o_abs < W) {
        const bool at_start = o <= 0.0;
        const IntVector qpoint = at_start ? along(o + w / 2.0) : along(o - w / 2.0);
        return layer.any_near(cross, [&](EdgeRecord& e) {
            if (!boxes_meet(edge_box(e), cross)) return false;
            const bool hit = at_start ? (e.x0 == qpoint.x && e.y0 == qpoint.y) : (e.x1 == qpoint.x && e.y1 == qpoint.y);
            return hit && angle_close(e, theta, tau);
        });
    }
    // The profile covers the full PortSpec width, so neither end is pinned. The edge's box must
    // contain the cross box, and its start, end or midpoint must lie less than half a grid step
    // from the line across the center.
    const double cosine = std::cos(radians), sine = std::sin(radians);
    auto near_line = [&](double x, double y) {
        return 2.0 * std::fabs((x - static_cast<double>(cx)) * cosine + (y - static_cast<double>(cy)) * sine) <
               static_cast<double>(g);
    };
    return layer.any_near(cross, [&](EdgeRecord& e) {
        if (!box_inside(cross, edge_box(e)) || !angle_close(e, theta, tau)) return false;
        const double mx = static_cast<double>((static_cast<Int128>(e.x0) + e.x1) / 2);
        const double my = static_cast<double>((static_cast<Int128>(e.y0) + e.y1) / 2);
        return near_line(static_cast<double>(e.x0), static_cast<double>(e.y0)) ||
               near_line(static_cast<double>(e.x1), static_cast<double>(e.y1)) || near_line(mx, my);
    });
}

using CenterIndex = std::unordered_map<PointKey, std::vector<const Port*>, PointKeyHash>;

// The raw pointers stay valid while the component keeps its ports. Several ports may share a
// center.
CenterIndex component_ports_by_center(const Component& component) {
    CenterIndex index;
    for (const auto& entry : component.ports)
        if (entry.second) index[{entry.second->center.x, entry.second->center.y}].push_back(entry.second.get());
    return index;
}

}  // namespace

void detect_ports(const Component& component, const std::vector<std::shared_ptr<PortSpec>>& specs,
                  const IntBox& region, bool skip_internal_connections, std::vector<std::shared_ptr<Port>>& out,
                  ErrorHandler& error, double minimal_turn_angle) {
    std::unordered_map<Layer, LayerEdges, LayerHash> layers;
    std::unordered_map<const PortSpec*, CandidateList> candidates;

    for (const auto& spec : specs) {
        if (!spec) continue;
        for (const auto& entry : spec->path_profiles) {
            const PathProfile& profile = entry.second;
            auto found = layers.find(profile.layer);
            if (found == layers.end()) {
                found = layers.emplace(profile.layer, LayerEdges()).first;
                index_layer(component, profile.layer, region, minimal_turn_angle, found->second, error);
            }
            // Candidates come from the first profile that fits strictly inside the PortSpec width,
            // as both ends of its edge can then be checked. A PortSpec without such a profile gets
            // no candidates.
            const double span = static_cast<double>(profile.width) + 2.0 * std::fabs(static_cast<double>(profile.offset));
            if (span < static_cast<double>(spec->width) && !candidates.count(spec.get()))
                fill_candidates(candidates[spec.get()], spec, profile, found->second, region);
        }
    }

    const CenterIndex existing = component_ports_by_center(component);
    std::unordered_set<const PortSpec*> emitted;
    for (const auto& spec : specs) {
        if (!spec || !emitted.insert(spec.get()).second) continue;
        auto list = candidates.find(spec.get());
        if (list == candidates.end()) continue;
        std::vector<std::shared_ptr<Port>> survivors = std::move(list->second.ports);
        for (const auto& entry : spec->path_profiles) {
            // The first loop has indexed this layer already, so the lookup does not create an
            // empty entry.
            LayerEdges& layer = layers[entry.second.layer];
            std::vector<std::shared_ptr<Port>> kept;
            for (auto& port : survivors)
                if (profile_found(*port, entry.second, spec->width, layer)) kept.push_back(std::move(port));
            survivors = std::move(kept);
        }
        for (auto& port : survivors) {
            bool known = false;
            auto same = existing.find({port->center.x, port->center.y});
            if (same != existing.end())
                for (const Port* p : same->second)
                    if (*p == *port) known = true;
            if (!known) out.push_back(std::move(port));
        }
    }

    // Stable: ports at one center keep their order of detection.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return port_center_less(*a, *b); });

    if (skip_internal_connections) {
        // Sorting has put equal centers side by side, so the inner loop can stop at the first
        // different one. A port cancels with one partner at most: if A meets both B and C, A and B
        // go and C stays.
        std::vector<char> dropped(out.size(), 0);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (dropped[i]) continue;
            for (std::size_t j = i + 1; j < out.size() && out[j]->center == out[i]->center; ++j) {
                if (dropped[j] || !port_coincides_with(*out[i], *out[j])) continue;
                dropped[i] = dropped[j] = 1;
                break;
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!dropped[i]) out[kept++] = std::move(out[i]);
        out.resize(kept);
    }

    // Wider than the equality test above: a port also counts as known if its PortSpec and
    // `inverted` flag describe the same profile in another way. Running after the pairing lets
    // such a port cancel its partner first. Entries the caller had in `out` are filtered too.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Port& p = *out[i];
        bool known = false;
        auto same = existing.find({p.center.x, p.center.y});
        if (same != existing.end()) {
            for (const Port* q : same->second) {
                if (!same_direction(q->input_direction, p.input_direction) || !p.spec || !q->spec) continue;
                const bool symmetric = p.spec->is_symmetric();
                if ((q->inverted == p.inverted || symmetric) && *p.spec == *q->spec) known = true;
                else if (q->inverted != p.inverted && *p.spec == *q->spec->inverted()) known = true;
                if (known) break;
            }
        }
        // `kept` is at most i, so a write lands on a slot that has been read. When both are equal,
        // the shared_ptr moves onto itself and keeps its value.
        if (!known) out[kept++] = std::move(out[i]);
    }
    out.resize(kept);
}

}  // namespace zolt
