#pragma once
// The placement of one component inside another: origin, rotation, magnification and x
// reflection, repeated over a grid of columns and rows whose spacing lies in the parent's
// frame. Everything a reference shows of its component is computed on demand.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"

namespace zolt {

class Component;
class Port;
class Port3D;
class Terminal;
class UpdateKwargs;
struct CopyMemo;

struct Repetition {
    // Views that make one object per copy refuse grids beyond this many copies instead of
    // allocating for them (the counts are 32-bit each, so a grid can name 2^64 copies).
    static constexpr std::uint64_t max_expanded = 10000000;

    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    IntVector spacing;

    std::uint64_t count() const { return static_cast<std::uint64_t>(columns) * rows; }
    // Copy i sits at column i mod columns, row i div columns. An index past the grid is an
    // error (recorded unless one is recorded already) and gives (0, 0).
    IntVector offset(std::uint64_t index, ErrorHandler& error) const;
    // Rows outer, columns inner.
    std::vector<IntVector> offsets() const;
    // The extreme copies of the grid.
    std::vector<IntVector> corners() const;
    std::string to_string(bool full) const;
    // False, with an error recorded, for a grid of more than max_expanded copies.
    bool check_expansion(ErrorHandler& error) const;

    bool operator==(const Repetition& other) const {
        return columns == other.columns && rows == other.rows && spacing == other.spacing;
    }
};

class Reference : public BaseType {
public:
    std::shared_ptr<Component> component;
    IntVector origin;
    double rotation = 0.0;
    double scaling = 1.0;
    bool x_reflection = false;
    Repetition repetition;
    std::shared_ptr<UpdateKwargs> update_kwargs;

    Reference() : BaseType(ReferenceType) {}
    explicit Reference(std::shared_ptr<Component> component);
    // New identifier, deep-copied properties; component and update dictionaries shared.
    Reference(const Reference&) = default;
    Reference& operator=(const Reference&) = delete;
    ~Reference() override;

    void transform(const IntVector& translation, bool reflect, double angle, double magnification);
    void mirror(const IntVector& axis_endpoint, const IntVector& axis_origin);

    // Placement and grid exact (scaling within 1e-16, rotation modulo 360), components equal
    // by component equality, update dictionaries equal.
    bool operator==(const Reference& other) const;
    bool operator!=(const Reference& other) const { return !(*this == other); }
    // The same without comparing the components (the caller compares them).
    bool placement_equal(const Reference& other) const;

    // Whether placing `candidate` would close a cycle: true when the candidate, or a
    // component below it, holds this reference (its holder would then reach itself).
    bool placing_closes_cycle(const Component& candidate) const;

    std::string component_name() const;
    bool is_empty() const;
    std::string to_string(bool full) const override;

    // A single reference for copy `index` (offset errors recorded; the reference is still
    // made), with the update dictionaries that apply to that copy.
    std::shared_ptr<Reference> single_repetition(std::uint64_t index, ErrorHandler& error) const;
    std::vector<std::shared_ptr<Reference>> repetition_transforms() const;

    // Placed copies of the component's ports and terminals, one per copy of the grid (none for
    // a grid beyond Repetition::max_expanded; the handler-taking forms record why).
    std::vector<std::shared_ptr<Port>> get_port(const std::string& name) const;
    std::vector<std::shared_ptr<Port3D>> get_port3d(const std::string& name) const;
    std::vector<std::shared_ptr<Terminal>> get_terminal(const std::string& name, ErrorHandler& error) const;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Port>>> get_ports_by_name() const;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Port3D>>> get_ports3d_by_name() const;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Terminal>>> get_terminals(ErrorHandler& error) const;
    // Moves the reference so that its port `name` of copy `index` meets `target`.
    bool connect(const std::string& name, const Port& target, std::uint64_t index, ErrorHandler& error);

    // The placed component's layer polygons, once per repetition.
    std::vector<Polygon> get_layer_polygons(bool use_layer, const Layer& layer, std::int32_t depth,
                                            const std::unordered_set<std::string>& skip, ErrorHandler& error) const;

    // Through the memo; a deep copy copies the placed component too. Empty on failure (also
    // for a reference without component).
    static std::shared_ptr<Reference> copy(const std::shared_ptr<Reference>& source, bool deep, bool copy_technology,
                                           CopyMemo& memo);
};

inline std::vector<std::shared_ptr<Terminal>> reference_terminal(const Reference& reference, const std::string& name,
                                                                  ErrorHandler& error) {
    return reference.get_terminal(name, error);
}

}  // namespace zolt
