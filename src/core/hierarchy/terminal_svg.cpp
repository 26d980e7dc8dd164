/*
 * Draws a terminal as SVG, with an optional name label placed ahead of its structure, and returns
 * either the bare body for embedding or a complete document sized to the terminal's bounds.
 */
#include "core/hierarchy/terminal_svg.h"

#include "core/base/config.h"
#include "core/geometry/svg.h"
#include "core/hierarchy/label.h"

namespace zolt {

std::string terminal_label_svg(const std::string& name, const IntVector& origin, const Layer& layer) {
    return Label(name, origin, AnchorO, 0.0, 1.0, false).to_svg(layer, true);
}

std::string terminal_svg(const Terminal& terminal, const std::string& name, bool own, bool body_only,
                         ErrorHandler& error) {
    const IntBox box = terminal.bounds(error);
    std::string body;
    if (!name.empty() && (own ? global_config.svg_port_names : global_config.svg_reference_port_names))
        body += terminal_label_svg(name, terminal.center(error), terminal.routing_layer);
    // A terminal without a structure contributes at most its label; terminals that are not `own`
    // get the dashed class.
    if (terminal.structure) body += terminal.structure->to_svg(own ? "terminal" : "terminal dashed", true, error);
    if (body_only) return body;
    return svg_document(body, scale_box(box, 1e-5), "", "", 1.0);
}

}  // namespace zolt
