/*
 * Renders components and references as SVG text, either as a bare fragment or as a complete
 * document. A component's body draws its references, and a reference within the depth limit does
 * not draw its target inline but asks the shared id map for the target's id. Those requests double
 * as a work list: the document step walks the map and writes a group for each key not yet written,
 * which may add further keys. The body therefore has to be built before the definitions, with the
 * same map passed to every call.
 */
#include "core/hierarchy/component_svg.h"

#include <cmath>
#include <unordered_set>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/geometry/svg.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/terminal_svg.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/port_svg.h"
#include "core/ports/terminal.h"
#include "core/technology/layer_style.h"
#include "core/technology/technology.h"

namespace zolt {

namespace {

// Factor from integer coordinates to drawing units: 150000 becomes 1.5.
constexpr double to_units = 1e-5;

void number(std::string& out, double value) { svg_append_number(out, value); }

std::string layer_class(const Layer& layer) {
    return "layer_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

// The point and direction of one end of a virtual connection; false when it does not resolve.
bool resolve_end(const ReferencePortEnd& end, RealVector& point, RealVector& direction, IntVector& exact) {
    if (!end.reference) return false;
    auto ports = end.reference->get_port(end.port_name);
    if (!ports.empty()) {
        // A name that matches planar ports is settled here: a copy index out of range fails and
        // does not fall through to the 3D ports.
        if (end.repetition_index >= ports.size() || !ports[end.repetition_index]) return false;
        const Port& port = *ports[end.repetition_index];
        // The integer centre is kept beside the scaled one so that two ends can be compared
        // without rounding.
        exact = port.center;
        point = {static_cast<double>(port.center.x) * to_units, static_cast<double>(port.center.y) * to_units};
        double a = port.input_direction / 180.0 * 3.141592653589793;
        direction = {std::cos(a), std::sin(a)};
        return true;
    }
    auto beams = end.reference->get_port3d(end.port_name);
    if (end.repetition_index >= beams.size() || !beams[end.repetition_index]) return false;
    const Port3D& port = *beams[end.repetition_index];
    exact = {port.center[0], port.center[1]};
    point = {static_cast<double>(port.center[0]) * to_units, static_cast<double>(port.center[1]) * to_units};
    // Only the x and y parts of the beam direction are used. A beam along z gives a zero
    // direction, and the curve's control point then falls on the end itself.
    direction = {port.input_vector[0], port.input_vector[1]};
    return true;
}

void write_connection(std::string& out, const VirtualConnection& connection) {
    RealVector p1, p2, d1, d2;
    IntVector e1, e2;
    // Both ends are resolved before anything is written, so a connection with one unresolved end
    // leaves no stray symbol.
    if (!resolve_end(connection.first, p1, d1, e1) || !resolve_end(connection.second, p2, d2, e2)) return;
    auto symbol = [&](const RealVector& p) {
        out += "<g transform=\"translate(";
        number(out, p.x);
        out += ' ';
        number(out, p.y);
        out += ")\"><use href=\"#connection-symbol\" /></g>";
    };
    symbol(p1);
    // Ends that coincide get a single symbol and no curve.
    if (e1 == e2) return;
    symbol(p2);
    // The control points lie a sixth of the distance away from their ends, against each input
    // direction, so the curve leaves both ports outwards. For ends at (0, 0) and (6, 0) with input
    // directions 180 and 0 degrees, h is 1 and the control points are (1, 0) and (5, 0).
    double h = std::sqrt((p1.x - p2.x) * (p1.x - p2.x) + (p1.y - p2.y) * (p1.y - p2.y)) / 6.0;
    RealVector c1{p1.x - d1.x * h, p1.y - d1.y * h};
    RealVector c2{p2.x - d2.x * h, p2.y - d2.y * h};
    auto pair = [&](const RealVector& p) {
        number(out, p.x);
        out += ',';
        number(out, p.y);
    };
    out += "<path class=\"virtual-connection\" d=\"M ";
    pair(p1);
    out += " C ";
    pair(c1);
    out += ' ';
    pair(c2);
    out += ' ';
    pair(p2);
    out += "\" />";
}

// Appends the groups of every registered key not yet written; groups written here may
// register further keys, which later passes pick up.
void write_definitions(std::string& defs, SvgIdMap& ids, std::unordered_set<std::size_t>& written,
                       ErrorHandler& error) {
    bool labels = global_config.svg_reference_labels;
    // The size is read again on every pass because rendering a group can register more keys.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!written.insert(i).second) continue;
        // The key is copied, since the call below may grow the map's storage and invalidate a
        // reference into it.
        SvgIdKey key = ids.key(i);
        defs += component_to_svg(*key.component, ids, false, true, false, labels, key.depth, error);
    }
}

}  // namespace

std::string SvgIdMap::id(const Component& component, std::int64_t depth) {
    // Depth is part of the key because the same component drawn with fewer levels left has a
    // different body. Without a _vkd_id, the fifth key registered gets C4.
    SvgIdKey key{&component, depth};
    auto found = index_.find(key);
    if (found != index_.end()) return entries_[found->second].second;
    std::string text = component._vkd_id.empty() ? "C" + std::to_string(entries_.size()) : component._vkd_id;
    // The index entry must be made before the append, while the size still equals the position the
    // new entry will take.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(text));
    return entries_.back().second;
}

std::string component_to_svg(const Component& component, SvgIdMap& ids, bool partial, bool body_only,
                             bool top_level, bool show_labels, std::int64_t depth, ErrorHandler& error) {
    // All unlimited depths collapse to -1, so they share one key and one group. A partial drawing
    // ignores the depth passed in.
    if (partial || depth < 0) depth = -1;
    // This check comes before any registration, so a refused drawing leaves the id map unchanged.
    if (partial && component._vkd_id.empty()) {
        error.error("Missing VKD id for partial SVG in " + component.name);
        return {};
    }
    // Both values have to be read before the id is requested below, because that request registers
    // the component and changes them.
    std::size_t own_index = ids.size();
    bool registered = ids.contains(component, depth);
    std::string out = "<g id=\"";
    // Ids come from _vkd_id, which files and users set: escaped like any other text.
    xml_escape(ids.id(component, depth), out);
    out += '"';
    if (!component.name.empty()) {
        out += " data-name=\"";
        xml_escape(component.name, out);
        out += '"';
    }
    out += '>';
    // SVG paints in document order: referenced components come first and lie beneath the
    // component's own structures, followed by ports, terminals, labels and connections.
    for (const auto& reference : component.references)
        if (reference) out += reference_to_svg(*reference, ids, true, depth, error);
    for (const auto& entry : component.structures) {
        std::string class_name = layer_class(entry.first);
        for (const auto& structure : entry.second)
            if (structure) out += structure->to_svg(class_name, true, error);
    }
    for (const auto& entry : component.ports)
        if (entry.second) out += port_svg(*entry.second, entry.first, top_level);
    for (const auto& entry : component.ports3d)
        if (entry.second) out += port3d_svg(*entry.second, entry.first, top_level);
    for (const auto& entry : component.terminals)
        if (entry.second) out += terminal_svg(*entry.second, entry.first, top_level, true, error);
    // A partial drawing ignores the global label setting but still obeys show_labels.
    if (show_labels && (partial || global_config.svg_labels))
        for (const auto& entry : component.labels)
            for (const auto& label : entry.second)
                if (label) out += label->to_svg(entry.first, true);
    if (partial || global_config.svg_virtual_connections)
        for (const auto& connection : component.virtual_connections) write_connection(out, connection);
    out += "</g>";
    if (body_only) return out;

    // Bounds, styles and definitions belong to a document alone, so a body returns before their
    // cost is paid.
    IntBox box = component_bounds(component, top_level, true, error);
    RealBox bounds = scale_box(box, to_units);
    std::string style, defs;
    if (component.technology) {
        style = svg_layer_styles(*component.technology);
        defs = svg_layer_patterns(*component.technology, bounds, 2.0);
    }
    if (!partial) {
        std::unordered_set<std::size_t> written;
        // The component's own group already stands in the body, and a second one in the
        // definitions would repeat its id. A newly registered key sits at the size read earlier;
        // one registered before the call has to be searched for.
        if (!registered) written.insert(own_index);
        else
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (ids.key(i).component == &component && ids.key(i).depth == depth) written.insert(i);
        write_definitions(defs, ids, written, error);
    }
    return svg_document(out, bounds, style, defs, 2.0);
}

std::string reference_to_svg(const Reference& reference, SvgIdMap& ids, bool body_only, std::int64_t depth,
                             ErrorHandler& error) {
    const Repetition& repetition = reference.repetition;
    // A null component or an empty repetition gives an empty string, even when a whole document
    // was asked for.
    if (!reference.component || repetition.count() == 0) return {};
    std::string out;
    // The expansion is checked before the offsets are built, so a refused repetition never
    // allocates its list.
    if (!repetition.check_expansion(error)) return {};
    std::vector<IntVector> offsets = repetition.offsets();
    // At the depth limit the target is drawn as outlines and its id is not requested, so no group
    // for it enters the definitions from here.
    if (depth == 0) {
        BoundsCache bounds_cache;
        HullCache hull_cache;
        double s = std::fabs(global_config.svg_label_scaling);
        // The outline of every copy: the grid differs by translations only, so one copy's box
        // moved by each offset.
        IntBox base = reference_bounds(reference, true, nullptr, 0, bounds_cache, hull_cache, error);
        bool empty = reference.is_empty();
        for (const IntVector& offset : offsets) {
            IntBox b = empty ? IntBox{} : IntBox{base.min + offset, base.max + offset};
            out += "<rect class=\"reference\" x=\"";
            number(out, static_cast<double>(b.min.x) * to_units);
            out += "\" y=\"";
            number(out, static_cast<double>(b.min.y) * to_units);
            out += "\" width=\"";
            number(out, static_cast<double>(b.max.x - b.min.x) * to_units);
            out += "\" height=\"";
            number(out, static_cast<double>(b.max.y - b.min.y) * to_units);
            out += "\" />";
            if (global_config.svg_reference_names) {
                double cx = static_cast<double>((b.min.x + b.max.x) / 2) * to_units;
                double cy = static_cast<double>((b.min.y + b.max.y) / 2) * to_units;
                if (s != 1.0) {
                    out += "<g transform=\"scale(";
                    number(out, s);
                    out += ")\">";
                }
                out += "<text class=\"label\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\"";
                // Dividing by the scale cancels the surrounding group's effect on the position, so
                // only the text size changes. With a scale of 2 and a centre at 10, the text is
                // written at 5 and appears at 10.
                number(out, cx / s);
                out += "\" y=\"";
                number(out, -cy / s);
                out += "\">";
                xml_escape(reference.component->name, out);
                out += "</text>";
                if (s != 1.0) out += "</g>";
            }
        }
    } else {
        // Each level uses up one step of a finite depth, while -1 stays unlimited. From depth 2
        // the target is registered at 1, its own references at 0, and theirs appear as outlines.
        std::int64_t next = depth > 0 ? depth - 1 : -1;
        std::string id = ids.id(*reference.component, next);
        // The part of the transform common to all copies is built once. SVG applies the list from
        // right to left, so the group is scaled, then mirrored, then rotated and finally moved;
        // another order would misplace rotated or mirrored copies.
        std::string tail;
        if (reference.rotation != 0.0) {
            tail += " rotate(";
            number(tail, reference.rotation);
            tail += ')';
        }
        if (reference.x_reflection) tail += " scale(1 -1)";
        if (reference.scaling != 1.0) {
            tail += " scale(";
            number(tail, reference.scaling);
            tail += ')';
        }
        for (const IntVector& offset : offsets) {
            out += "<use transform=\"translate(";
            number(out, static_cast<double>(reference.origin.x + offset.x) * to_units);
            out += ' ';
            number(out, static_cast<double>(reference.origin.y + offset.y) * to_units);
            out += ')';
            out += tail;
            out += "\" href=\"#";
            xml_escape(id, out);
            out += "\" />";
        }
    }
    if (body_only) return out;

    std::string defs;
    // Nothing is marked as written, unlike in a component's document, because the body holds only
    // uses or outlines and every key in the map still needs its group.
    std::unordered_set<std::size_t> written;
    write_definitions(defs, ids, written, error);
    // The bounds cover the whole reference, whereas the outline box above is that of a single
    // copy.
    IntBox box = reference_bounds(reference, true, error);
    RealBox bounds = scale_box(box, to_units);
    std::string style;
    if (reference.component->technology) {
        style = svg_layer_styles(*reference.component->technology);
        // The patterns are appended because the definitions already hold the groups.
        defs += svg_layer_patterns(*reference.component->technology, bounds, 1.0);
    }
    return svg_document(out, bounds, style, defs, 1.0);
}

}  // namespace zolt
