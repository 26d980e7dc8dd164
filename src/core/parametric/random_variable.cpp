/*
 * Builds random variables through an installed prototype and evaluates the inverse normal
 * distribution. The prototype makes a variable with a name only, which is then given its value and
 * deviation before the caller sees it. The quantile is a piecewise rational approximation: one
 * pair of polynomials serves the centre, and two pairs serve the tails after a logarithmic change
 * of variable. Static initialisation also calls the two functions that register the stored forms.
 */
#include "core/parametric/random_variable.h"

#include <cmath>
#include <limits>

#include "core/base/config.h"

namespace zolt {

// The stored-form units live in src/store; registering them from here keeps them in the link
// wherever random variables are used.
bool register_random_variable_qlf();
bool register_random_variable_json();
namespace {
// The initialiser exists for its side effect, so nothing reads the flag. The JSON registration
// runs only when the native-file one returns true.
[[maybe_unused]] const bool stored_forms_registered = register_random_variable_qlf() && register_random_variable_json();
}

RandomVariable::~RandomVariable() = default;

std::shared_ptr<RandomVariable> make_random_variable(const std::string& name, double value, double stdev,
                                                     ErrorHandler& error) {
    const std::shared_ptr<RandomVariable>& prototype = global_config.random_variable_prototype;
    if (!prototype) {
        error.error("Random variables are not available.");
        return {};
    }
    std::shared_ptr<RandomVariable> variable = prototype->make(name, error);
    // The null test comes first, so the setter is called only on a variable that was made. If the
    // setter fails, the half-set variable is released and the caller gets an empty pointer.
    if (!variable || !variable->set_value_stdev(value, stdev, error)) return {};
    return variable;
}

namespace {

// Horner's rule from the highest coefficient down.
double horner(const double (&c)[8], double r) {
    double result = c[7];
    for (int i = 6; i >= 0; i--) result = result * r + c[i];
    return result;
}

// In each table the index is the power of r: element 0 is the constant term and element 7 the
// highest. Tables come in numerator and denominator pairs, and a denominator has constant term 1.
constexpr double central_a[8] = {3.387132872796366608,  133.14166789178437745, 1971.5909503065514427,
                                 13731.693765509461125, 45921.953931549871457, 67265.770927008700853,
                                 33430.575583588128105, 2509.0809287301226727};
constexpr double central_b[8] = {1.0,
                                 42.313330701600911252,
                                 687.1870074920579083,
                                 5394.1960214247511077,
                                 21213.794301586595867,
                                 39307.89580009271061,
                                 28729.085735721942674,
                                 5226.495278852854561};
constexpr double intermediate_c[8] = {1.42343711074968357734,  4.6303378461565452959,    5.7694972214606914055,
                                      3.64784832476320460504,  1.27045825245236838258,   0.24178072517745061177,
                                      0.0227238449892691845833, 7.7454501427834140764e-4};
constexpr double intermediate_d[8] = {1.0,
                                      2.05319162663775882187,
                                      1.6763848301838038494,
                                      0.68976733498510000455,
                                      0.14810397642748007459,
                                      0.0151986665636164571966,
                                      5.475938084995344946e-4,
                                      1.05075007164441684324e-9};
constexpr double tail_e[8] = {6.6579046435011037772,   5.4637849111641143699,   1.7848265399172913358,
                              0.29656057182850489123,  0.026532189526576123093, 0.0012426609473880784386,
                              2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double tail_f[8] = {1.0,
                              0.59983220655588793769,
                              0.13692988092273580531,
                              0.0148753612908506148525,
                              7.868691311456132591e-4,
                              1.8463183175100546818e-5,
                              1.4215117583164458887e-7,
                              2.04426310338993978564e-15};

}  // namespace

// For p = 0.975, q is 0.475, which is outside the central range. The tail probability 0.025 gives
// r = sqrt(-ln 0.025), about 1.92, so the intermediate pair is evaluated at about 0.32 and yields
// about 1.96. A NaN fails every comparison and comes out as NaN.
double normal_quantile(double p) {
    if (p <= 0.0) return -std::numeric_limits<double>::infinity();
    if (p >= 1.0) return std::numeric_limits<double>::infinity();
    double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        // Here r runs from 0 at the edge of the range to 0.180625 at p = 0.5, where the factor q
        // makes the result exactly 0.
        double r = 0.425 * 0.425 - q * q;
        return q * horner(central_a, r) / horner(central_b, r);
    }
    // Both tails are computed from the smaller tail probability, and the sign is restored on
    // return.
    double r = q < 0.0 ? p : 1.0 - p;
    r = std::sqrt(-std::log(r));
    double value;
    if (r <= 5.0) {
        r -= 1.6;
        value = horner(intermediate_c, r) / horner(intermediate_d, r);
    } else {
        // Reached when the tail probability is below exp(-25), about 1.4e-11.
        r -= 5.0;
        value = horner(tail_e, r) / horner(tail_f, r);
    }
    return q < 0.0 ? -value : value;
}

}  // namespace zolt
