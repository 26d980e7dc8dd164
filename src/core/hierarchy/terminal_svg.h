#pragma once
// The SVG form of an electrical terminal: its structure drawn with the class "terminal"
// ("terminal dashed" inside a reference), after its name label.
#include <string>

#include "core/base/error_handler.h"
#include "core/ports/terminal.h"

namespace zolt {

// The name label of a terminal: a label of that text at `origin` on `layer`, anchored at
// its centre, unturned and unscaled, as labels draw themselves (element only).
std::string terminal_label_svg(const std::string& name, const IntVector& origin, const Layer& layer);

// `own`: a terminal of the drawn component itself, or one shown by itself. `body_only`
// gives the elements without the document around them. Errors of the bounds and of the
// structure's drawing stay in the handler; the text is made regardless.
std::string terminal_svg(const Terminal& terminal, const std::string& name, bool own, bool body_only,
                         ErrorHandler& error);

}  // namespace zolt
