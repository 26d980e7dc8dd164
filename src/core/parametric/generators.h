#pragma once
// Planar geometry of common photonic layout elements: tapers, crosses, MMIs, straight and
// focusing gratings, rulers and Vernier scales. Each generator fills a vector of new shared
// structures in one local frame (x the element's main axis); the caller places them. Lengths
// are database units, except for the focusing gratings, whose optics run in micrometres.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/geometry/structure.h"
#include "core/geometry/typefaces.h"  // remove_repeated_points
#include "core/geometry/vector.h"

namespace zolt {

class Expression;

using StructureList = std::vector<std::shared_ptr<Structure>>;

// Upper bound on the structures of one generator call: counts come from user input, and
// each structure costs memory, so a runaway count is refused instead of exhausting memory.
inline constexpr std::int64_t max_generated_structures = 10000000;

// A polygon without holes whose outer ring is `ring` snapped to the configured grid and
// cleaned of repeated points. No orientation is forced.
std::shared_ptr<Polygon> make_snapped_polygon(std::vector<IntVector> ring);

// Taper from width w0 at x = 0 to width w1 at x = length; nothing for a non-positive length,
// a negative width or two zero widths.
std::shared_ptr<Polygon> make_linear_taper(std::int64_t length, std::int64_t w0, std::int64_t w1);
// Equal-armed cross centred on the origin; nothing when the arms cannot hold the width.
std::shared_ptr<Polygon> make_cross(std::int64_t arm_length, std::int64_t arm_width);

using IntPair = std::pair<std::int64_t, std::int64_t>;
// Body centred on the origin, then the left ports bottom to top, then the right ports.
void make_mmi(std::int64_t length, std::int64_t width, IntPair num_ports, IntPair port_length,
              IntPair port_width, IntPair tapered_width, IntPair port_separation, StructureList& out);

// Optional input taper, then one tooth per period at the far end of its period cell; the
// tooth width is period x the last variable of `fill_factor` evaluated at u in [0, 1].
void make_grating(std::int64_t period, std::int64_t num_periods, std::int64_t width, Expression& fill_factor,
                  std::int64_t taper_length, std::int64_t taper_width, ErrorHandler& error, StructureList& out);
// Teeth from explicit gaps and widths of equal count.
void make_apodized_grating(const std::vector<std::int64_t>& gaps, const std::vector<std::int64_t>& widths,
                           std::int64_t width, std::int64_t taper_length, std::int64_t taper_width,
                           StructureList& out);

// Confocal elliptical teeth around the focal point at the origin (micrometres in, database
// units out); `value` is the width, or the opening angle in degrees when `angle_given`.
void make_focused_grating(bool angle_given, bool input_width_given, Expression& fill_factor, ErrorHandler& error,
                          double wavelength, double period, double n_sin, double focal_length, double length,
                          double value, double input_width, StructureList& out);
void make_apodized_focused_grating(const std::vector<double>& gaps, const std::vector<double>& widths,
                                   const std::vector<double>& n_eff, bool angle_given, bool input_width_given,
                                   double n_sin, double focal_length, double value, double input_width,
                                   ErrorHandler& error, StructureList& out);

void make_ruler(std::int64_t unit, std::int32_t num_markers, std::int32_t major_steps, std::int32_t medium_steps,
                std::int64_t major_length, std::int64_t medium_length, std::int64_t minor_length,
                std::int64_t marker_width, bool triangular, StructureList& out);
// Main scale above the axis and secondary scale below it, D + 1 markers each.
void make_vernier_scale(std::int64_t unit, std::int32_t divider, std::int64_t marker_length,
                        std::int64_t marker_width, std::int64_t gap, bool triangular,
                        std::pair<StructureList, StructureList>& out);

}  // namespace zolt
