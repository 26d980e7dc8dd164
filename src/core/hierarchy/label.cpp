/*
 * Places, compares, prints and copies text labels. Moves and mirrors go to the shared placement
 * functions, which update origin, rotation, scaling and reflection in place, so a label follows
 * the same arithmetic as a reference. One static table ties each named anchor code to its name and
 * its two SVG attribute values, and both text and SVG output look it up by code. Origins stay
 * integers in steps of 1e-5 and become real units just for output.
 */
#include "core/hierarchy/label.h"

#include <cctype>
#include <cmath>
#include <sstream>

#include "core/base/config.h"
#include "core/base/copy_memo.h"
#include "core/base/text.h"
#include "core/geometry/plane.h"
#include "core/geometry/svg.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/placement.h"

namespace zolt {

namespace {

struct AnchorEntry {
    const char* name;
    std::int32_t code;
    const char* text_anchor;
    const char* baseline;
};

// Names must stay upper case, because anchor_from_name compares them with upper-cased input.
// Lookups by code scan the table instead of indexing it, since the codes skip 3 and 7.
constexpr AnchorEntry anchors[] = {
    {"NW", AnchorNW, "start", "text-before-edge"}, {"N", AnchorN, "middle", "text-before-edge"},
    {"NE", AnchorNE, "end", "text-before-edge"},   {"W", AnchorW, "start", "central"},
    {"O", AnchorO, "middle", "central"},           {"E", AnchorE, "end", "central"},
    {"SW", AnchorSW, "start", "text-after-edge"},  {"S", AnchorS, "middle", "text-after-edge"},
    {"SE", AnchorSE, "end", "text-after-edge"},
};

const AnchorEntry* anchor_entry(std::int32_t code) {
    for (const auto& entry : anchors)
        if (entry.code == code) return &entry;
    return nullptr;
}

}  // namespace

const char* anchor_name(std::int32_t code) {
    const AnchorEntry* entry = anchor_entry(code);
    return entry ? entry->name : "";
}

// On failure `code` keeps its old value, so the caller has to look at the result first.
bool anchor_from_name(const std::string& name, std::int32_t& code) {
    std::string upper;
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& entry : anchors) {
        if (upper == entry.name) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

void Label::transform(const IntVector& translation, bool reflect, double angle, double magnification) {
    placement_transform(origin, rotation, scaling, x_reflection, translation, reflect, angle, magnification);
}

void Label::mirror(const IntVector& axis_endpoint, const IntVector& axis_origin) {
    placement_mirror(origin, rotation, scaling, x_reflection, axis_endpoint, axis_origin);
}

// Properties take no part in the comparison, so equal labels may still differ in them.
bool Label::operator==(const Label& other) const {
    if (this == &other) return true;
    return origin == other.origin && anchor == other.anchor && x_reflection == other.x_reflection &&
           angle_is_multiple(rotation, other.rotation, 360.0) && std::fabs(scaling - other.scaling) < 1e-16 &&
           text == other.text;
}

std::string Label::to_string(bool full) const {
    std::ostringstream out;
    // The classic locale keeps the decimal point a dot whatever the global locale is.
    out.imbue(std::locale::classic());
    RealVector point{static_cast<double>(origin.x) * 1e-5, static_cast<double>(origin.y) * 1e-5};
    if (full) {
        out << "Label(text=\"" << text << "\", origin=";
        print_point(out, point);
        out << ", anchor=" << anchor_name(anchor) << ", rotation=" << rotation << ", scaling=" << scaling
            << ", x_reflection=" << (x_reflection ? "True" : "False") << ")";
    } else {
        out << "Label \"" << text << "\" at ";
        print_point(out, point);
    }
    return out.str();
}

std::string Label::to_svg(const Layer& layer, bool body_only) const {
    double x = static_cast<double>(origin.x) / 100000.0;
    double y = static_cast<double>(origin.y) / 100000.0;
    // SVG applies a transform list from right to left: the text is scaled first, then reflected,
    // rotated and finally moved to the origin.
    std::string out = "<g transform=\"translate(";
    svg_append_number(out, x);
    out += ' ';
    svg_append_number(out, y);
    out += ')';
    if (rotation != 0.0) {
        out += " rotate(";
        svg_append_number(out, rotation);
        out += ')';
    }
    if (x_reflection) out += " scale(1 -1)";
    // The sign picks the mode. A positive factor multiplies the label's own scaling, so 0.5 with
    // scaling 2 gives 1 and nothing is written. A negative one replaces it: -0.5 writes scale(0.5)
    // for any label. Zero writes no scale.
    double f = global_config.svg_label_scaling;
    if (f > 0.0) {
        if (f * scaling != 1.0) {
            out += " scale(";
            svg_append_number(out, f * scaling);
            out += ')';
        }
    } else if (f < 0.0 && f != -1.0) {
        out += " scale(";
        svg_append_number(out, std::fabs(f));
        out += ')';
    }
    const AnchorEntry* entry = anchor_entry(anchor);
    out += "\"><text class=\"label label_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype) +
           "\" text-anchor=\"" + (entry ? entry->text_anchor : "") + "\" dominant-baseline=\"" +
           (entry ? entry->baseline : "") + "\" x=\"0\" y=\"0\">";
    xml_escape(text, out);
    out += "</text></g>";
    if (body_only) return out;
    // The text extent is not measured; the document box is just one unit to each side of the
    // origin.
    RealBox box{{x - 1.0, y - 1.0}, {x + 1.0, y + 1.0}};
    return svg_document(out, box, "", "", 1.0);
}

std::shared_ptr<Label> Label::copy(const std::shared_ptr<Label>& source, CopyMemo& memo) {
    auto found = memo.labels.find(source.get());
    if (found != memo.labels.end()) return found->second;
    auto result = std::make_shared<Label>(*source);
    // The memo is keyed by the source's address, so a later request for the same label returns
    // this copy.
    memo.labels.emplace(source.get(), result);
    result->copy_properties(*source);
    return result;
}

}  // namespace zolt
