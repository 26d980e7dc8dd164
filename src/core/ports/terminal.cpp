/*
 * Implements terminals and the ways to obtain them: copying one, transforming one, or deriving one
 * from a port's path profiles. Measurements pass from the structure's bounds to the center and
 * from there to the short text, with failures carried in the error handler. The transforming and
 * profile functions work on a structure they have just made, so the source terminal or port is
 * left as it was.
 */
#include "core/ports/terminal.h"

#include <cstdint>

#include "core/base/text.h"
#include "core/geometry/rectangle.h"
#include "core/ports/port.h"

namespace zolt {

Terminal::Terminal(const Layer& routing_layer_, std::shared_ptr<Structure> structure_)
    : BaseType(TerminalType), structure(std::move(structure_)), routing_layer(routing_layer_) {}

std::shared_ptr<Terminal> Terminal::deep_copy(CopyContext& context) const {
    // Going through the context keeps sharing intact: two terminals on one structure, copied with
    // the same context, again share one structure.
    auto result = std::make_shared<Terminal>(routing_layer, structure ? copy_structure_memoized(*structure, context)
                                                                      : std::shared_ptr<Structure>());
    result->copy_properties(*this);
    return result;
}

IntBox Terminal::bounds(ErrorHandler& error) const {
    // A terminal without a structure is valid, so this is no error, and center then gives the
    // origin.
    if (!structure) return {};
    return structure->bounds(error);
}

IntVector Terminal::center(ErrorHandler& error) const {
    const IntBox box = bounds(error);
    // Summed in 128 bits: the bounds of a hostile file may reach the ends of the range.
    return {static_cast<long>((static_cast<Int128>(box.min.x) + box.max.x) / 2),
            static_cast<long>((static_cast<Int128>(box.min.y) + box.max.y) / 2)};
}

std::string Terminal::to_string(bool full) const {
    std::string out;
    if (full) {
        out += "Terminal(routing_layer=(";
        out += std::to_string(routing_layer.layer);
        out += ", ";
        out += std::to_string(routing_layer.datatype);
        out += "), structure=";
        out += structure ? structure->to_string(true) : std::string("None");
        out += ")";
        return out;
    }
    // The caller passes no handler, so a local one catches a failed measurement and its message
    // becomes part of the text.
    ErrorHandler error;
    const IntVector c = center(error);
    if (error.failed()) return "Terminal with invalid structure:" + error.message;
    out += "Terminal at (";
    print_double(out, static_cast<double>(c.x) * 1e-5);
    out += ", ";
    print_double(out, static_cast<double>(c.y) * 1e-5);
    out += ")";
    return out;
}

bool Terminal::operator==(const Terminal& other) const {
    if (this == &other) return true;
    if (routing_layer != other.routing_layer) return false;
    // Two missing structures are equal, one missing is not; past this line both can be
    // dereferenced.
    if (!structure || !other.structure) return !structure && !other.structure;
    return structure == other.structure || structure_equal(*structure, *other.structure);
}

std::shared_ptr<Terminal> make_transformed_terminal(const Terminal& terminal, const IntVector& translation,
                                                    bool x_reflection, ErrorHandler& error, double rotation,
                                                    double scaling) {
    std::shared_ptr<Structure> copy;
    if (terminal.structure) {
        // The transform works in place, so it must be given a copy: the source's structure may be
        // shared with other holders.
        copy = terminal.structure->copy();
        copy->transform(translation, rotation, scaling, x_reflection, error);
    }
    return std::make_shared<Terminal>(terminal.routing_layer, std::move(copy));
}

namespace {

// Negating INT64_MIN overflows, which is undefined for signed integers, so that one value becomes
// INT64_MAX.
std::int64_t negated(std::int64_t v) { return v == INT64_MIN ? INT64_MAX : -v; }

// Builds the rectangle around the origin with no extent in x and the profile's width in y, then
// turns and moves it onto the port. A profile with offset 2000 and width 500 on an inverted port
// starts centered at (0, -2000), spanning y from -2250 to -1750.
std::shared_ptr<Terminal> profile_terminal(const Port& port, const PathProfile& profile, ErrorHandler& error) {
    const std::int64_t offset = port.inverted ? negated(profile.offset) : profile.offset;
    const std::int64_t width = profile.width < 0 ? negated(profile.width) : profile.width;
    auto rectangle = Rectangle::from_center({0, offset}, {0, width}, 0.0);
    rectangle->transform(port.center, port.input_direction, 1.0, false, error);
    return std::make_shared<Terminal>(profile.layer, std::move(rectangle));
}

}  // namespace

std::map<std::string, std::shared_ptr<Terminal>> port_terminals(const Port& port, ErrorHandler& error) {
    std::map<std::string, std::shared_ptr<Terminal>> result;
    if (!port.spec || !path_profiles_named(port.spec->path_profiles)) return result;
    for (const auto& [name, profile] : port.spec->path_profiles) result.emplace(name, profile_terminal(port, profile, error));
    return result;
}

// Looks up the one profile directly, so only that rectangle is built. A missing spec or an unknown
// name gives null without touching the error handler.
std::shared_ptr<Terminal> port_terminal(const Port& port, const std::string& name, ErrorHandler& error) {
    if (!port.spec) return nullptr;
    auto found = port.spec->path_profiles.find(name);
    if (found == port.spec->path_profiles.end()) return nullptr;
    return profile_terminal(port, found->second, error);
}

}  // namespace zolt
