#pragma once
// Anchored text on a layer. A label carries no layer: the component that holds it keys its
// labels by layer. Bounds count a label by its origin only.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/base_type.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"

namespace zolt {

struct CopyMemo;

// Code row * 4 + column: rows top 0, middle 1, bottom 2; columns left 0, centre 1, right 2.
// Codes 3, 7 and above 10 have no name (a native file can carry them).
enum Anchor : std::int32_t {
    AnchorNW = 0,
    AnchorN = 1,
    AnchorNE = 2,
    AnchorW = 4,
    AnchorO = 5,
    AnchorE = 6,
    AnchorSW = 8,
    AnchorS = 9,
    AnchorSE = 10,
};

// "NW" ... "SE"; the empty text for a nameless code.
const char* anchor_name(std::int32_t code);
// Case-insensitive name to code; false for any other text.
bool anchor_from_name(const std::string& name, std::int32_t& code);

class Label : public BaseType {
public:
    std::string text;
    IntVector origin;
    double rotation = 0.0;
    double scaling = 1.0;
    std::int32_t anchor = AnchorNW;
    bool x_reflection = false;

    Label() : BaseType(LabelType) {}
    Label(std::string text, const IntVector& origin, std::int32_t anchor, double rotation, double scaling,
          bool x_reflection)
        : BaseType(LabelType), text(std::move(text)), origin(origin), rotation(rotation), scaling(scaling),
          anchor(anchor), x_reflection(x_reflection) {}
    // New identifier, deep-copied properties, no Python object.
    Label(const Label&) = default;
    Label& operator=(const Label&) = delete;

    void transform(const IntVector& translation, bool reflect, double angle, double magnification);
    void mirror(const IntVector& axis_endpoint, const IntVector& axis_origin);

    // Origin, anchor, reflection, text exact; rotation modulo 360 and scaling within 1e-16.
    bool operator==(const Label& other) const;
    bool operator!=(const Label& other) const { return !(*this == other); }

    std::string to_string(bool full) const override;
    // A g element holding the text element, or a whole document around it.
    std::string to_svg(const Layer& layer, bool body_only) const;

    // Once per memo: labels shared by several owners stay shared among the copies.
    static std::shared_ptr<Label> copy(const std::shared_ptr<Label>& source, CopyMemo& memo);
};

}  // namespace zolt
