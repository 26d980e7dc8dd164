/*
 * Turns one stored placement and its grid into placed copies of a component's ports and terminals,
 * and moves that placement to make ports meet. Repetition maps copy numbers to offsets in a fixed
 * order, which the getters keep, so position i in a result belongs to copy i. The offsets are
 * added to the origin without being rotated or scaled. connect builds on this: it places the
 * ports, compares their specifications, then reflects, rotates and shifts the whole reference.
 */
#include "core/hierarchy/reference.h"

#include <cmath>
#include <sstream>

#include "core/base/copy_memo.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/placement.h"
#include "core/parametric/parametric.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"

namespace zolt {

namespace {

void print_length_point(std::ostream& out, const IntVector& p) {
    print_point(out, RealVector{static_cast<double>(p.x) * 1e-5, static_cast<double>(p.y) * 1e-5});
}

}  // namespace

IntVector Repetition::offset(std::uint64_t index, ErrorHandler& error) const {
    // With 3 columns, spacing (10, 20) and index 7, the copy is in column 1, row 2, at (10, 40).
    // The zero tests keep the division from being reached with no columns.
    if (rows != 0 && columns != 0 && index < count())
        return {static_cast<long>(index % columns) * spacing.x, static_cast<long>(index / columns) * spacing.y};
    error.error("Index larger than the maximum repetition index");
    return {0, 0};
}

bool Repetition::check_expansion(ErrorHandler& error) const {
    if (count() <= max_expanded) return true;
    error.error("Repetition of " + std::to_string(count()) + " copies is too large to expand (at most " +
                std::to_string(max_expanded) + ").");
    return false;
}

// Entry i equals offset(i). An empty grid and one beyond max_expanded both give an empty list
// without an error, so a caller that has to report the size calls check_expansion first.
std::vector<IntVector> Repetition::offsets() const {
    std::vector<IntVector> result;
    if (columns == 0 || rows == 0 || count() > max_expanded) return result;
    result.reserve(count());
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t c = 0; c < columns; ++c)
            result.push_back({static_cast<long>(c) * spacing.x, static_cast<long>(r) * spacing.y});
    return result;
}

std::vector<IntVector> Repetition::corners() const {
    // Must precede the subtractions: the counts are unsigned, and 0 - 1 would wrap to 4294967295.
    if (columns == 0 || rows == 0) return {};
    long last_x = static_cast<long>(columns - 1) * spacing.x;
    long last_y = static_cast<long>(rows - 1) * spacing.y;
    // A single row or column gives its ends once instead of repeating points.
    if (columns == 1 && rows == 1) return {{0, 0}};
    if (columns == 1) return {{0, 0}, {0, last_y}};
    if (rows == 1) return {{0, 0}, {last_x, 0}};
    return {{0, 0}, {0, last_y}, {last_x, 0}, {last_x, last_y}};
}

std::string Repetition::to_string(bool full) const {
    std::ostringstream out;
    // The classic locale keeps the decimal point and leaves digits ungrouped, whatever the global
    // locale is.
    out.imbue(std::locale::classic());
    if (full) {
        out << "Repetition(columns=" << columns << ", rows=" << rows << ", spacing=";
        print_length_point(out, spacing);
        out << ")";
    } else {
        out << columns << "x" << rows << " repetition";
    }
    return out.str();
}

// Inside the initializer `component` names the parameter, which is moved into the member of the
// same name.
Reference::Reference(std::shared_ptr<Component> component) : BaseType(ReferenceType), component(std::move(component)) {}

Reference::~Reference() = default;

// The repetition is not handed to the helper, so the grid spacing stays as it is under rotation,
// reflection and magnification.
void Reference::transform(const IntVector& translation, bool reflect, double angle, double magnification) {
    placement_transform(origin, rotation, scaling, x_reflection, translation, reflect, angle, magnification);
}

void Reference::mirror(const IntVector& axis_endpoint, const IntVector& axis_origin) {
    placement_mirror(origin, rotation, scaling, x_reflection, axis_endpoint, axis_origin);
}

bool Reference::placement_equal(const Reference& other) const {
    if (this == &other) return true;
    // The negated comparison makes a NaN scaling count as different.
    if (origin != other.origin || x_reflection != other.x_reflection ||
        !(std::fabs(other.scaling - scaling) < 1e-16) || !(repetition == other.repetition) ||
        !angle_is_multiple(reduced_rotation(rotation), reduced_rotation(other.rotation), 360.0))
        return false;
    if (update_kwargs == other.update_kwargs) return true;
    // The pointers differ here, so a null dictionary on this side means the other side has one,
    // and the result is false.
    return update_kwargs && update_kwargs->equals(other.update_kwargs);
}

bool Reference::operator==(const Reference& other) const {
    if (this == &other) return true;
    if (!placement_equal(other)) return false;
    // Comparing pointers first spares references to a shared component the comparison of its
    // contents.
    if (component == other.component) return true;
    return component && other.component && *component == *other.component;
}

std::string Reference::component_name() const { return component ? component->name : std::string(); }

bool Reference::is_empty() const { return !component || component->is_empty(false); }

std::string Reference::to_string(bool full) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (full) {
        out << "Reference(component=\"" << component_name() << "\", origin=";
        print_length_point(out, origin);
        out << ", rotation=" << rotation << ", scaling=" << scaling
            << ", x_reflection=" << (x_reflection ? "True" : "False") << ", repetition=" << repetition.to_string(true)
            << ")";
    } else {
        out << "Reference to \"" << component_name() << "\" at ";
        print_length_point(out, origin);
        if (repetition.count() != 1) out << " in a " << repetition.to_string(false);
    }
    return out.str();
}

// The copy's offset goes into the origin, and the result keeps the default 1x1 repetition. An
// index past the grid leaves the origin unshifted.
std::shared_ptr<Reference> Reference::single_repetition(std::uint64_t index, ErrorHandler& error) const {
    auto result = std::make_shared<Reference>(component);
    result->origin = origin + repetition.offset(index, error);
    result->rotation = rotation;
    result->scaling = scaling;
    result->x_reflection = x_reflection;
    if (update_kwargs) result->update_kwargs = update_kwargs->for_index(index);
    return result;
}

std::vector<std::shared_ptr<Reference>> Reference::repetition_transforms() const {
    std::vector<std::shared_ptr<Reference>> result;
    // Runs in step with offsets(), so copy i receives the update dictionaries for index i.
    std::uint64_t index = 0;
    for (const IntVector& offset : repetition.offsets()) {
        auto single = std::make_shared<Reference>(component);
        single->origin = origin + offset;
        single->rotation = rotation;
        single->scaling = scaling;
        single->x_reflection = x_reflection;
        if (update_kwargs) single->update_kwargs = update_kwargs->for_index(index);
        result.push_back(std::move(single));
        ++index;
    }
    return result;
}

// The result is either empty or has one port per copy, in grid order; connect relies on both when
// it indexes the list.
std::vector<std::shared_ptr<Port>> Reference::get_port(const std::string& name) const {
    std::vector<std::shared_ptr<Port>> result;
    if (!component) return result;
    auto found = component->ports.find(name);
    if (found == component->ports.end() || !found->second) return result;
    for (const IntVector& offset : repetition.offsets())
        result.push_back(make_transformed_port(*found->second, origin + offset, x_reflection, reduced_rotation(rotation), scaling));
    return result;
}

std::vector<std::shared_ptr<Port3D>> Reference::get_port3d(const std::string& name) const {
    std::vector<std::shared_ptr<Port3D>> result;
    if (!component) return result;
    auto found = component->ports3d.find(name);
    if (found == component->ports3d.end() || !found->second) return result;
    for (const IntVector& offset : repetition.offsets())
        result.push_back(make_transformed_port3d(*found->second, origin + offset, x_reflection, reduced_rotation(rotation), scaling));
    return result;
}

std::vector<std::shared_ptr<Terminal>> Reference::get_terminal(const std::string& name, ErrorHandler& error) const {
    std::vector<std::shared_ptr<Terminal>> result;
    // Checking the size before the name means an oversized grid is reported even if the terminal
    // does not exist.
    if (!component || !repetition.check_expansion(error)) return result;
    auto found = component->terminals.find(name);
    if (found == component->terminals.end() || !found->second) return result;
    for (const IntVector& offset : repetition.offsets())
        result.push_back(
            make_transformed_terminal(*found->second, origin + offset, x_reflection, error, reduced_rotation(rotation), scaling));
    return result;
}

std::unordered_map<std::string, std::vector<std::shared_ptr<Port>>> Reference::get_ports_by_name() const {
    std::unordered_map<std::string, std::vector<std::shared_ptr<Port>>> result;
    // An empty grid gives an empty map, whereas an oversized one gives the port names with empty
    // lists.
    if (!component || repetition.count() == 0) return result;
    for (const auto& entry : component->ports) result[entry.first] = get_port(entry.first);
    return result;
}

std::unordered_map<std::string, std::vector<std::shared_ptr<Port3D>>> Reference::get_ports3d_by_name() const {
    std::unordered_map<std::string, std::vector<std::shared_ptr<Port3D>>> result;
    if (!component || repetition.count() == 0) return result;
    for (const auto& entry : component->ports3d) result[entry.first] = get_port3d(entry.first);
    return result;
}

std::unordered_map<std::string, std::vector<std::shared_ptr<Terminal>>> Reference::get_terminals(
    ErrorHandler& error) const {
    std::unordered_map<std::string, std::vector<std::shared_ptr<Terminal>>> result;
    if (!component || repetition.count() == 0) return result;
    for (const auto& entry : component->terminals) result[entry.first] = get_terminal(entry.first, error);
    return result;
}

// Moves the whole grid, not just copy `index`. Specification mismatches are warnings and the move
// still happens; a bad index, an oversized grid or an unknown port returns false with the
// placement unchanged.
bool Reference::connect(const std::string& name, const Port& target, std::uint64_t index, ErrorHandler& error) {
    if (index >= repetition.count()) {
        error.error("Index larger than the number of repetitions in this reference.");
        return false;
    }
    // Without this check an oversized grid would come back from get_port as an empty list and be
    // reported as a missing port.
    if (!repetition.check_expansion(error)) return false;
    std::vector<std::shared_ptr<Port>> placed = get_port(name);
    if (placed.empty()) {
        error.error("Port not found in this reference's component (3D ports not included).");
        return false;
    }
    const Port& first = *placed[0];
    if (target.is_electrical() != first.is_electrical())
        error.warning("Incompatible connection between an electrical with an optical port.");
    // Joined ports face each other, so with matching profiles their `inverted` flags must differ,
    // and equal flags call for a reflection. If the profile matches the target's inverted PortSpec
    // instead, the rule is reversed. A symmetric target needs no reflection.
    bool mirror_first = false;
    const char* incompatible = "Connecting ports with incompatible specifications.";
    if (target.spec && first.spec) {
        if (target.spec->is_symmetric()) {
            if (!first.spec->profile_matches(*target.spec)) error.warning(incompatible);
        } else if (first.spec->profile_matches(*target.spec)) {
            mirror_first = first.inverted == target.inverted;
        } else if (first.spec->profile_matches(*target.spec->inverted())) {
            mirror_first = first.inverted != target.inverted;
        } else {
            error.warning(incompatible);
        }
    } else if (target.spec != first.spec) {
        error.warning(incompatible);
    }
    if (mirror_first) {
        transform({0, 0}, true, 0.0, 1.0);
        // The ports placed earlier are separate objects that still show the unreflected placement,
        // so they are computed again.
        placed = get_port(name);
    }
    const Port& placed_port = *placed[index];
    // Turns the port to face against the target. Target 90 and port 0 give 270; target 180 and
    // port 0 give 360, which becomes 0.
    double angle = target.input_direction - placed_port.input_direction + 180.0;
    if (angle >= 360.0) angle -= 360.0;
    ErrorHandler ignored;
    // The port's center in copy 0. The grid offset does not turn with the reference, so rotating
    // about this point leaves the port of copy `index` in place too.
    IntVector pivot = placed_port.center - repetition.offset(index, ignored);
    IntVector before = placed_port.center;
    // Rotates about the pivot, then shifts onto the target. Take origin (0, 0), no prior rotation,
    // a port at (10, 0), spacing (100, 0), index 2, angle 90 and target (500, 50). The pivot is
    // (10, 0) and `before` is (210, 0). The origin goes to (-10, 0), then (10, -10), then (300,
    // 40). Copy 2 then has its port at (300, 40) + (200, 0) + (0, 10), which is the target.
    origin -= pivot;
    transform(pivot, false, angle, 1.0);
    origin += target.center - before;
    return true;
}

}  // namespace zolt
