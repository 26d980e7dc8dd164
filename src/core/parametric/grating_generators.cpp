// Straight gratings: periodic teeth shaped by a fill-factor expression, and apodized teeth
// from explicit gaps and widths. Both may start with a linear input taper.
#include <algorithm>
#include <cstdlib>

#include "core/geometry/plane.h"
#include "core/geometry/rectangle.h"
#include "core/parametric/generators.h"
#include "core/paths/expression.h"

namespace zolt {

namespace {

constexpr const char* single_parameter_message = "Expression 'fill_factor' must have a single parameter.";

void append_taper(std::int64_t length, std::int64_t start_width, std::int64_t end_width, StructureList& out) {
    if (auto taper = make_linear_taper(length, start_width, end_width)) out.push_back(std::move(taper));
}

}  // namespace

void make_grating(std::int64_t period, std::int64_t num_periods, std::int64_t width, Expression& fill_factor,
                  std::int64_t taper_length, std::int64_t taper_width, ErrorHandler& error, StructureList& out) {
    if (width <= 0) return;
    if (fill_factor.parameter_count != 1) {
        error.error(single_parameter_message);
        return;
    }
    if (num_periods > max_generated_structures) {
        error.error("Number of grating periods exceeds the limit of " + std::to_string(max_generated_structures) +
                    ".");
        return;
    }
    // The far edge of the last tooth must stay a database coordinate.
    const __int128 end = static_cast<__int128>(taper_length) + static_cast<__int128>(period) * std::max<std::int64_t>(num_periods, 1);
    if (end > max_database_coordinate || end < -static_cast<__int128>(max_database_coordinate)) {
        error.error("Grating extent exceeds the database coordinate range.");
        return;
    }
    append_taper(taper_length, taper_width, width, out);
    const double step = 1.0 / static_cast<double>(std::max<std::int64_t>(num_periods, 2) - 1);
    const double* result = fill_factor.value_at(-1);
    std::int64_t x = taper_length + period;
    for (std::int64_t i = 0; i < num_periods; i++) {
        fill_factor.evaluate(static_cast<double>(i) * step);
        const double f_real = static_cast<double>(period) * *result;
        // A fill factor that is not finite, or one so large that the tooth leaves the range,
        // makes no tooth rather than an undefined integer.
        if (std::fabs(f_real) < static_cast<double>(max_database_coordinate)) {
            const std::int64_t f = round_to_long(f_real);
            if (f > 0) out.push_back(Rectangle::from_center({x - f / 2, 0}, {f, width}, 0.0));
        }
        x += period;
    }
}

void make_apodized_grating(const std::vector<std::int64_t>& gaps, const std::vector<std::int64_t>& widths,
                           std::int64_t width, std::int64_t taper_length, std::int64_t taper_width,
                           StructureList& out) {
    append_taper(taper_length, taper_width, width, out);
    const std::int64_t height = width < 0 ? -width : width;
    __int128 x = taper_length;
    const std::size_t count = std::min(gaps.size(), widths.size());
    for (std::size_t i = 0; i < count; i++) {
        x += gaps[i];
        if (widths[i] > 0 && x <= max_database_coordinate && x >= -static_cast<__int128>(max_database_coordinate)) {
            const std::int64_t left = static_cast<std::int64_t>(x);
            out.push_back(Rectangle::from_center({left + widths[i] / 2, 0}, {widths[i], height}, 0.0));
        }
        x += widths[i];
    }
}

}  // namespace zolt
