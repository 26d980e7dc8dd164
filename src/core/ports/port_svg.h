#pragma once
// SVG fragments of ports, drawn inside a component's picture: the document around them
// defines the port symbols.
#include <string>

#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

// `own`: a port of the drawn component itself (false for a port of a placed reference).
// Empty when the configuration hides such ports.
std::string port_svg(const Port& port, const std::string& name, bool own);
std::string port3d_svg(const Port3D& port, const std::string& name, bool own);

// Quadrant 0 to 3 of an angle in degrees, choosing where a port's label is anchored.
int port_label_quadrant(double degrees);

}  // namespace zolt
