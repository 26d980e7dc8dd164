#pragma once
// Width and offset profiles of path sections: a value and its derivative as functions of the
// section parameter u in [0, 1], in database units.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error_handler.h"
#include "core/paths/expression.h"

namespace zolt {

// Stored codes: never renumber.
enum PathInterpolatorKind : std::int32_t {
    ConstantInterpolatorKind = 0,
    LinearInterpolatorKind = 1,
    SmoothInterpolatorKind = 2,
    ParametricInterpolatorKind = 3,
    SliceInterpolatorKind = 4,
};

class PathInterpolator {
public:
    std::int32_t kind;
    // Evaluations this profile asks of a section using it: 1 constant, 2 linear, 5 smooth and
    // parametric, the base's for a slice.
    std::uint32_t min_evals;

    PathInterpolator(std::int32_t kind_, std::uint32_t min_evals_) : kind(kind_), min_evals(min_evals_) {}
    virtual ~PathInterpolator() = default;

    virtual std::shared_ptr<PathInterpolator> clone() const = 0;
    virtual void scale(double factor) = 0;
    // With `clamp`, a stored value that was non-zero and would change sign becomes 0.
    virtual void add(double delta, bool clamp) = 0;
    // True for a profile that does not vary; `mean` receives its (mean) value.
    virtual bool constant_value(double& mean) const = 0;
    // False (outputs untouched) after recording an error in the handler.
    virtual bool value_and_derivative(double u, double& value, double& derivative, ErrorHandler& error) = 0;
    virtual std::string repr() const = 0;

    bool operator==(const PathInterpolator& other) const;
    bool operator!=(const PathInterpolator& other) const { return !(*this == other); }
};

class ConstantPathInterpolator : public PathInterpolator {
public:
    double value;
    explicit ConstantPathInterpolator(double value_) : PathInterpolator(ConstantInterpolatorKind, 1), value(value_) {}
    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override { value *= factor; }
    void add(double delta, bool clamp) override;
    bool constant_value(double& mean) const override {
        mean = value;
        return true;
    }
    bool value_and_derivative(double u, double& value, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;
};

// Linear (kind 1) and smooth (kind 2, cubic with zero end slopes) share their storage.
class TwoValuePathInterpolator : public PathInterpolator {
public:
    double from;
    double to;
    TwoValuePathInterpolator(std::int32_t kind_, std::uint32_t min_evals_, double from_, double to_)
        : PathInterpolator(kind_, min_evals_), from(from_), to(to_) {}
    void scale(double factor) override {
        from *= factor;
        to *= factor;
    }
    void add(double delta, bool clamp) override;
    bool constant_value(double& mean) const override;
};

class LinearPathInterpolator : public TwoValuePathInterpolator {
public:
    LinearPathInterpolator(double from_, double to_) : TwoValuePathInterpolator(LinearInterpolatorKind, 2, from_, to_) {}
    std::shared_ptr<PathInterpolator> clone() const override;
    bool value_and_derivative(double u, double& value, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;
};

class SmoothPathInterpolator : public TwoValuePathInterpolator {
public:
    SmoothPathInterpolator(double from_, double to_) : TwoValuePathInterpolator(SmoothInterpolatorKind, 5, from_, to_) {}
    std::shared_ptr<PathInterpolator> clone() const override;
    bool value_and_derivative(double u, double& value, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;
};

// An expression of one parameter u whose second-to-last variable is the value and whose
// last is the derivative, both in user units.
class ParametricPathInterpolator : public PathInterpolator {
public:
    Expression expression;
    double scaling = 1.0;
    // Database units.
    double offset = 0.0;
    double* value_ref = nullptr;
    double* derivative_ref = nullptr;
    bool valid = false;

    // Keeps a copy of the expression (compiled again).
    explicit ParametricPathInterpolator(const Expression& source, double scaling_ = 1.0, double offset_ = 0.0);
    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override {
        scaling *= factor;
        offset *= factor;
    }
    void add(double delta, bool) override { offset += delta; }
    bool constant_value(double&) const override { return false; }
    bool value_and_derivative(double u, double& value, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;
};

// The part [u0, u1] of another profile, shown over [0, 1].
class SlicePathInterpolator : public PathInterpolator {
public:
    std::shared_ptr<PathInterpolator> base;
    double u0;
    double u1;
    SlicePathInterpolator(std::shared_ptr<PathInterpolator> base_, double u0_, double u1_)
        : PathInterpolator(SliceInterpolatorKind, base_->min_evals), base(std::move(base_)), u0(u0_), u1(u1_) {}
    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override { base->scale(factor); }
    void add(double delta, bool clamp) override { base->add(delta, clamp); }
    bool constant_value(double& mean) const override { return base->constant_value(mean); }
    bool value_and_derivative(double u, double& value, double& derivative, ErrorHandler& error) override;
    std::string repr() const override;
};

inline std::shared_ptr<PathInterpolator> make_constant_interpolator(double value) {
    return std::make_shared<ConstantPathInterpolator>(value);
}

// The larger evaluation count of two profiles.
inline std::uint32_t profile_evals(const PathInterpolator& width, const PathInterpolator& offset) {
    return width.min_evals > offset.min_evals ? width.min_evals : offset.min_evals;
}

}  // namespace zolt
