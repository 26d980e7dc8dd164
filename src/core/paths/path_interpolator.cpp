/*
 * Evaluates, edits, compares and prints the profiles that give a path section its width and
 * offset. Evaluation yields a value together with its derivative in u, so both come from one call;
 * a slice maps u into its base's range and passes the call on, while a parametric profile runs its
 * expression first and then reads the results through stored pointers. Scaling and adding change a
 * profile in place, which is why clones must not share state with their source.
 */
#include "core/paths/path_interpolator.h"

#include <cmath>
#include <sstream>

namespace zolt {

namespace {

// The tolerance is absolute, not relative: for values of magnitude 1 and above, neighbouring
// doubles differ by more than this, so the test amounts to exact equality there.
bool close(double a, double b) { return std::fabs(a - b) < 1e-16; }

// A value that was non-zero and lands on the other side of 0 is stopped at 0.
double shifted(double old, double delta, bool clamp) {
    double result = old + delta;
    // With the clamp, 5 - 8 gives 0 instead of -3. A value already at 0 has no side to leave, so a
    // further -3 takes it to -3.
    if (clamp && old != 0 && result != 0 && ((old > 0) != (result > 0))) result = 0;
    return result;
}

}  // namespace

bool PathInterpolator::operator==(const PathInterpolator& other) const {
    const PathInterpolator* a = this;
    const PathInterpolator* b = &other;
    // Slices compare their limits, then their bases: a loop, not a recursion.
    while (true) {
        // Slices sharing one base end here without comparing its values.
        if (a == b) return true;
        // The static casts below rely on both kinds being equal.
        if (a->kind != b->kind) return false;
        switch (a->kind) {
            case ConstantInterpolatorKind:
                return close(static_cast<const ConstantPathInterpolator*>(a)->value,
                             static_cast<const ConstantPathInterpolator*>(b)->value);
            case LinearInterpolatorKind:
            case SmoothInterpolatorKind: {
                auto* x = static_cast<const TwoValuePathInterpolator*>(a);
                auto* y = static_cast<const TwoValuePathInterpolator*>(b);
                return close(x->from, y->from) && close(x->to, y->to);
            }
            case ParametricInterpolatorKind: {
                auto* x = static_cast<const ParametricPathInterpolator*>(a);
                auto* y = static_cast<const ParametricPathInterpolator*>(b);
                return x->expression == y->expression && close(x->scaling, y->scaling) && close(x->offset, y->offset);
            }
            case SliceInterpolatorKind: {
                auto* x = static_cast<const SlicePathInterpolator*>(a);
                auto* y = static_cast<const SlicePathInterpolator*>(b);
                if (!close(x->u0, y->u0) || !close(x->u1, y->u1)) return false;
                a = x->base.get();
                b = y->base.get();
                // The next turn reads the kind through both pointers, so null bases are settled
                // here: two are equal, one is not.
                if (!a || !b) return a == b;
                break;
            }
            default:
                return false;
        }
    }
}

std::shared_ptr<PathInterpolator> ConstantPathInterpolator::clone() const {
    // The constructor sets min_evals afresh; it is not copied from this object.
    return std::make_shared<ConstantPathInterpolator>(value);
}

void ConstantPathInterpolator::add(double delta, bool clamp) { value = shifted(value, delta, clamp); }

bool ConstantPathInterpolator::value_and_derivative(double, double& v, double& d, ErrorHandler&) {
    v = value;
    d = 0.0;
    return true;
}

std::string ConstantPathInterpolator::repr() const {
    std::ostringstream out;
    out << "ConstantPathInterpolator(" << value << ", min_evals=" << min_evals << ")";
    return out.str();
}

// Each end is clamped separately, so the slope can change: 4 to 10 with -6 becomes 0 to 4.
void TwoValuePathInterpolator::add(double delta, bool clamp) {
    from = shifted(from, delta, clamp);
    to = shifted(to, delta, clamp);
}

bool TwoValuePathInterpolator::constant_value(double& mean) const {
    // The mean is written even when the answer is false.
    mean = (from + to) / 2;
    return std::fabs(from - to) < 1e-16;
}

std::shared_ptr<PathInterpolator> LinearPathInterpolator::clone() const {
    return std::make_shared<LinearPathInterpolator>(from, to);
}

bool LinearPathInterpolator::value_and_derivative(double u, double& v, double& d, ErrorHandler&) {
    v = from + (to - from) * u;
    d = to - from;
    return true;
}

std::string LinearPathInterpolator::repr() const {
    std::ostringstream out;
    out << "LinearPathInterpolator(" << from << ", " << to << ", min_evals=" << min_evals << ")";
    return out.str();
}

std::shared_ptr<PathInterpolator> SmoothPathInterpolator::clone() const {
    return std::make_shared<SmoothPathInterpolator>(from, to);
}

bool SmoothPathInterpolator::value_and_derivative(double u, double& v, double& d, ErrorHandler&) {
    // From 0 to 100 at u = 0.25 this gives 100 * 0.0625 * 2.5 = 15.625, with derivative 112.5.
    v = from + (to - from) * u * u * (3 - 2 * u);
    d = 6 * (to - from) * u * (1 - u);
    return true;
}

std::string SmoothPathInterpolator::repr() const {
    std::ostringstream out;
    out << "SmoothPathInterpolator(" << from << ", " << to << ", min_evals=" << min_evals << ")";
    return out.str();
}

ParametricPathInterpolator::ParametricPathInterpolator(const Expression& source, double scaling_, double offset_)
    : PathInterpolator(ParametricInterpolatorKind, 5), expression(source), scaling(scaling_), offset(offset_) {
    valid = expression.variables.size() > 1 && expression.parameter_count == 1;
    // These pointers come from this object's own expression, so clone() goes through the
    // constructor; copying the members would keep pointers obtained from the source's expression.
    value_ref = expression.value_at(-2);
    derivative_ref = expression.value_at(-1);
}

std::shared_ptr<PathInterpolator> ParametricPathInterpolator::clone() const {
    return std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
}

bool ParametricPathInterpolator::value_and_derivative(double u, double& v, double& d, ErrorHandler& error) {
    if (!valid) {
        error.error("Invalid parametric interpolator expression.");
        return false;
    }
    // Must precede the two reads below, which pick up what this evaluation left behind.
    expression.evaluate(u);
    // The factor turns user units into database units. The offset is already in them, so it is
    // added last and drops out of the derivative.
    v = *value_ref * 100000.0 * scaling + offset;
    d = *derivative_ref * 100000.0 * scaling;
    return true;
}

std::string ParametricPathInterpolator::repr() const {
    std::ostringstream out;
    out << "ParametricPathInterpolator(" << expression.repr(false) << ", " << scaling << ", " << offset
        << ", min_evals=" << min_evals << ")";
    return out.str();
}

std::shared_ptr<PathInterpolator> SlicePathInterpolator::clone() const {
    // The base is cloned too, because scale() and add() on a slice change its base.
    return std::make_shared<SlicePathInterpolator>(base->clone(), u0, u1);
}

bool SlicePathInterpolator::value_and_derivative(double u, double& v, double& d, ErrorHandler& error) {
    double base_value = 0, base_derivative = 0;
    // With u0 = 0.2 and u1 = 0.6, u = 0.5 asks the base at 0.4. The locals keep v and d untouched
    // if the base fails.
    if (!base->value_and_derivative((1 - u) * u0 + u * u1, base_value, base_derivative, error)) return false;
    v = base_value;
    // Chain rule: the base parameter moves u1 - u0 per unit of u, so a reversed slice flips the
    // sign.
    d = base_derivative * (u1 - u0);
    return true;
}

std::string SlicePathInterpolator::repr() const {
    std::ostringstream out;
    out << "SlicePathInterpolator(" << base->repr() << ", " << u0 << ", " << u1 << ", min_evals=" << min_evals << ")";
    return out.str();
}

}  // namespace zolt
