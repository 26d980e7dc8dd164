/*
 * Moves points by reflection, magnification, rotation and translation, and tests in advance
 * whether a shape would stay in the coordinate range. A transform first asks whether it is a plain
 * quarter turn; if so it only swaps, negates and adds coordinates, otherwise it computes sine and
 * cosine and works in doubles. The checks bound the largest coordinate and move nothing. They have
 * to run before the transforms, which test no range themselves.
 */
#include "core/geometry/transform.h"

#include <cmath>
#include <string>

namespace zolt {

// The remainder lies in [0, period), so a difference just short of a multiple shows up near
// period, not near 0; hence two tests. For a = 450, b = 90 and period = 180 it is 0. The period
// must be positive.
bool angle_is_multiple(double a, double b, double period) {
    double r = std::fmod(std::fabs(a - b), period);
    return r < 1e-16 || period - r < 1e-16;
}

namespace {

// The integer path of a transform: magnification exactly 1 and a rotation within 1e-16 of a
// multiple of 90 degrees. Returns the quarter turns (signed remainder, -3..3) through q.
bool exact_quarter_turns(double rotation, double magnification, int& q) {
    if (magnification != 1.0) return false;
    double turns = std::round(rotation / 90.0);
    // The comparison is negated so that a NaN or infinite rotation, whose difference is NaN,
    // returns false before the cast to int. A rotation of 450 gives 5 turns and q = 1; -90 gives q
    // = -1.
    if (!(std::fabs(turns * 90.0 - rotation) < 1e-16)) return false;
    // fmod of the rounded quotient is exact and, unlike an integer conversion, safe for
    // any magnitude; it has the sign of the quotient as k mod 4 would.
    q = static_cast<int>(std::fmod(turns, 4.0));
    return true;
}

template <typename V>
inline V quarter_turn(const V& p, const V& t, bool x_reflection, int q) {
    auto yr = x_reflection ? -p.y : p.y;
    switch (q) {
        // q and q - 4 are the same turn and share a case: point (3, 1) without reflection or
        // translation gives (-1, 3) for q = 1 and for q = -3.
        case 1:
        case -3:
            return {t.x - yr, t.y + p.x};
        case 2:
        case -2:
            return {t.x - p.x, t.y - yr};
        case 3:
        case -1:
            return {t.x + yr, t.y - p.x};
        default:
            return {t.x + p.x, t.y + yr};
    }
}

// Holds what one transform needs for all its points. mr carries the reflection as the sign of the
// y scale, so x and y use separate factors.
struct RealTransform {
    double c, s, m, mr;
    RealTransform(double rotation, double magnification, bool x_reflection) {
        double theta = (rotation / 180.0) * M_PI;
        c = std::cos(theta);
        s = std::sin(theta);
        m = magnification;
        mr = x_reflection ? -magnification : magnification;
    }
    IntVector apply(const IntVector& p, const IntVector& t) const {
        double x = static_cast<double>(p.x), y = static_cast<double>(p.y);
        double tx = static_cast<double>(t.x), ty = static_cast<double>(t.y);
        // transform_double_point groups its terms the same way. Regrouping the sum can change its
        // last bits, and with them the integer a value near a half rounds to.
        return {std::llround((c * (x * m) + tx) - s * (y * mr)),
                std::llround((s * (x * m) + ty) + c * (y * mr))};
    }
};

}  // namespace

IntVector transform_point(const IntVector& point, const IntVector& translation, bool x_reflection,
                          double rotation, double magnification) {
    int q;
    if (exact_quarter_turns(rotation, magnification, q))
        return quarter_turn(point, translation, x_reflection, q);
    return RealTransform(rotation, magnification, x_reflection).apply(point, translation);
}

RealVector transform_double_point(const RealVector& point, const RealVector& translation,
                                  bool x_reflection, double rotation, double magnification) {
    int q;
    if (exact_quarter_turns(rotation, magnification, q))
        return quarter_turn(point, translation, x_reflection, q);
    RealTransform r(rotation, magnification, x_reflection);
    return {(r.c * (point.x * r.m) + translation.x) - r.s * (point.y * r.mr),
            (r.s * (point.x * r.m) + translation.y) + r.c * (point.y * r.mr)};
}

// The translation is read again for each point, so it must not refer to an element of points,
// which the loop would overwrite.
void transform_points_in_place(std::vector<IntVector>& points, const IntVector& translation,
                               bool x_reflection, double rotation, double magnification) {
    int q;
    if (exact_quarter_turns(rotation, magnification, q)) {
        for (auto& p : points) p = quarter_turn(p, translation, x_reflection, q);
        return;
    }
    RealTransform r(rotation, magnification, x_reflection);
    for (auto& p : points) p = r.apply(p, translation);
}

std::vector<IntVector> transform_points(const std::vector<IntVector>& points,
                                        const IntVector& translation, bool x_reflection,
                                        double rotation, double magnification) {
    std::vector<IntVector> result(points);
    transform_points_in_place(result, translation, x_reflection, rotation, magnification);
    return result;
}

bool round_to_database(double value, long& out, ErrorHandler& error, const char* what) {
    if (!std::isfinite(value)) {
        error.error(std::string("Value of '") + what + "' must be finite.");
        return false;
    }
    // Rounding comes before the range test, so the value tested is the value stored: 2.5 becomes 3
    // and -2.5 becomes -3.
    double rounded = std::round(value);
    if (std::fabs(rounded) > static_cast<double>(max_database_coordinate)) {
        error.error(std::string("Value of '") + what + "' is beyond the database unit range.");
        return false;
    }
    // The cast is defined only for values a long can hold, so it has to follow the range test. A
    // magnitude of exactly 2^62 passes.
    out = static_cast<long>(rounded);
    return true;
}

namespace {

double box_reach(const IntBox& b) {
    double r = 0.0;
    for (double v : {static_cast<double>(b.min.x), static_cast<double>(b.min.y),
                     static_cast<double>(b.max.x), static_cast<double>(b.max.y)})
        r = std::fmax(r, std::fabs(v));
    return r;
}

// The test inside is negated so that a NaN reach is refused like one that is too large.
bool within_range(double reach, ErrorHandler& error) {
    // A margin of a few units covers the rounding of the real path.
    if (!(reach + 4.0 < static_cast<double>(max_database_coordinate))) {
        error.error("Transformed coordinates are beyond the database unit range.");
        return false;
    }
    return true;
}

}  // namespace

bool check_transform(const IntBox& bounds, const IntVector& translation, double rotation,
                     double magnification, ErrorHandler& error) {
    if (!std::isfinite(rotation) || !std::isfinite(magnification)) {
        error.error("Transformation rotation and magnification must be finite.");
        return false;
    }
    // A rotated point of the box lies within sqrt(2) times its farthest coordinate.
    double reach = box_reach(bounds) * std::fabs(magnification) * M_SQRT2 +
                   std::fmax(std::fabs(static_cast<double>(translation.x)),
                             std::fabs(static_cast<double>(translation.y)));
    // A box reach of 100, magnification 2 and translation (10, -30) give about 282.8 + 30 = 312.8.
    return within_range(reach, error);
}

bool check_transform_reach(double reach, const IntVector& translation, double rotation,
                           double magnification, ErrorHandler& error) {
    if (!std::isfinite(rotation) || !std::isfinite(magnification)) {
        error.error("Transformation rotation and magnification must be finite.");
        return false;
    }
    // Turning about the origin keeps distances, so the sqrt(2) factor only makes this bound
    // stricter.
    return within_range(reach * std::fabs(magnification) * M_SQRT2 +
                            std::fmax(std::fabs(static_cast<double>(translation.x)),
                                      std::fabs(static_cast<double>(translation.y))),
                        error);
}

bool check_centered_transform(const IntBox& bounds, const IntVector& center, double rotation,
                              double magnification, ErrorHandler& error) {
    if (!std::isfinite(rotation) || !std::isfinite(magnification)) {
        error.error("Transformation rotation and magnification must be finite.");
        return false;
    }
    const double c = std::fmax(std::fabs(static_cast<double>(center.x)),
                               std::fabs(static_cast<double>(center.y)));
    // Shifted by the center, turned at most twice (mirror), shifted back.
    const double reach = (box_reach(bounds) + c) * std::fmax(std::fabs(magnification), 1.0) * 2.0 + c;
    // A magnification below 1 counts as 1, because the shift by the center happens at full size.
    // Two turns can each grow a coordinate by sqrt(2), hence the 2. Reach 100, center (50, 0) and
    // magnification 0.5 give 150 * 1 * 2 + 50 = 350.
    return within_range(reach, error);
}

bool check_translation(const IntBox& bounds, const IntVector& translation, ErrorHandler& error) {
    double reach = box_reach(bounds) + std::fmax(std::fabs(static_cast<double>(translation.x)),
                                                 std::fabs(static_cast<double>(translation.y)));
    return within_range(reach, error);
}

}  // namespace zolt
