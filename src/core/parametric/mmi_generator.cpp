// The MxN multimode interference coupler: a body and two columns of port sections.
#include "core/geometry/plane.h"
#include "core/geometry/rectangle.h"
#include "core/parametric/generators.h"

namespace zolt {

// The body and the two port columns are independent: a side with unusable values is skipped
// without an error, and ports are placed even when the body is not drawn.
void make_mmi(std::int64_t length, std::int64_t width, IntPair num_ports, IntPair port_length, IntPair port_width,
              IntPair tapered_width, IntPair port_separation, StructureList& out) {
    const std::int64_t L = length;
    const std::int64_t W = width;
    if (L > 0 && W > 0) out.push_back(Rectangle::from_center({0, 0}, {L, W}, 0.0));
    for (int side = 0; side < 2; side++) {
        const bool left = side == 0;
        const std::int64_t n = left ? num_ports.first : num_ports.second;
        const std::int64_t pl = left ? port_length.first : port_length.second;
        const std::int64_t pw = left ? port_width.first : port_width.second;
        const std::int64_t tw = left ? tapered_width.first : tapered_width.second;
        std::int64_t sep = left ? port_separation.first : port_separation.second;
        if (n <= 0) continue;
        if (pw <= 0 && tw <= 0) continue;
        if (pl <= 0) continue;
        // A separation that is not positive spreads the ports evenly over the body width: W = 12
        // with 3 ports gives 4. The division relies on the n <= 0 check above.
        if (sep <= 0) sep = round_to_long(static_cast<double>(W) / static_cast<double>(n));
        const std::int64_t p = pw / 2;
        const std::int64_t t = tw / 2;
        for (std::int64_t k = 0; k < n; k++) {
            // In 128 bits: the products of user counts and separations may leave 64 bits.
            const __int128 y128 = (static_cast<__int128>(1 - n) * sep) / 2 + static_cast<__int128>(k) * sep;
            if (y128 > max_database_coordinate || y128 < -static_cast<__int128>(max_database_coordinate)) continue;
            const std::int64_t y = static_cast<std::int64_t>(y128);
            if (pw == tw) {
                const std::int64_t xc = (L + pl) / 2;
                out.push_back(Rectangle::from_center({left ? -xc : xc, y}, {pl, pw}, 0.0));
            } else if (left) {
                const std::int64_t xi = -(L / 2);
                const std::int64_t xo = -(L / 2 + pl);
                // The port width applies at the outer end and the tapered width at the body. Both
                // sides list their corners counter-clockwise, and make_snapped_polygon would not
                // correct a different order.
                out.push_back(make_snapped_polygon({{xo, y - p}, {xi, y - t}, {xi, y + t}, {xo, y + p}}));
            } else {
                const std::int64_t xi = L / 2;
                const std::int64_t xo = L / 2 + pl;
                out.push_back(make_snapped_polygon({{xo, y + p}, {xi, y + t}, {xi, y - t}, {xo, y - p}}));
            }
        }
    }
}

}  // namespace zolt
