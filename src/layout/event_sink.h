#pragma once
// The contract between layout readers and whatever they fill: readers parse a file and hand
// its units, cells, elements and placements to an EventSink, one event at a time. Coordinates
// are in the file's own database unit; the sink scales them with the factor of set_scale.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "layout/values.h"

namespace zolt::layout {

// How an element or placement repeats. A GDSII array gives the total displacement to its last
// column and row, with the counts as divisors; OASIS gives exact steps with divisors 1.
struct Repetition {
    enum Kind : std::uint32_t { None = 0, Grid = 1, Explicit = 2 };
    std::uint32_t kind = None;
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    IntVector column_step{0, 0};
    IntVector row_step{0, 0};
    std::uint32_t step_divisors[2] = {1, 1};
    // Grid only: the placement's rotation is a multiple of 90 degrees.
    std::uint8_t right_angle = 1;
    // Explicit only: displacement of every instance, the first at the element itself.
    std::vector<IntVector> displacements;
};

// How a path ends, numbered as GDSII's PATHTYPE: flush, round, extended by half the width, or
// extended by the begin and end extensions given with the path.
enum PathEnds : std::int32_t { PathFlush = 0, PathRound = 1, PathHalfWidth = 2, PathExtended = 4 };

struct Placement {
    enum RecordKind : std::uint32_t { GdsSref = 0, GdsAref = 1, OasisPlacement = 2 };
    std::uint64_t cell = 0;
    std::string target;
    IntVector origin{0, 0};
    Repetition repetition;
    double rotation = 0.0;
    double magnification = 1.0;
    std::uint8_t x_reflection = 0;
    std::uint32_t record_kind = GdsSref;
    std::shared_ptr<Properties> properties;
    std::uint64_t source = 0;
};

// Where an element was read, in the terms of its reader's messages: the record that opens it and
// its byte in the file, and for a record inside a compressed block, the block's byte in the file
// and the record's byte in the block's decompressed data.
struct ElementOrigin {
    std::uint64_t record = 0;
    std::uint64_t position = 0;
    bool in_block = false;
    std::uint64_t block_position = 0;
    std::uint64_t block_offset = 0;
};

namespace detail {

// Every element operation answers true to go on; false means the sink refused the event and
// recorded an error (level 2), and the reader stops.
class EventSink {
public:
    // Texts in order of appearance, repeats allowed; report_warnings shows each once.
    std::vector<std::string> warnings;

    // A sink may convert an element only after later ones have arrived, and find its failure
    // then. So the reader names the element it delivers in `element_origin`, and gives in
    // `describe_element_failure` the way to put the handler's message in an element's context,
    // as it does for an element that fails at once. A sink that reports a deferred failure that
    // way sets `failure_described`, and the reader adds no context of its own.
    ElementOrigin element_origin;
    std::function<void(ErrorHandler&, const ElementOrigin&)> describe_element_failure;
    bool failure_described = false;

    virtual ~EventSink() = default;
    // Internal units (1e-5 micrometre) per file database unit.
    virtual bool set_scale(const Rational& scale) = 0;
    virtual std::uint64_t begin_cell(std::string name) = 0;
    // Closed polygon without the repeated closing vertex; the sink may take the points.
    virtual bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                             const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                             std::uint64_t source) = 0;
    virtual bool add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y,
                            std::int64_t radius, const Repetition& repetition,
                            const std::shared_ptr<Properties>& properties, std::uint64_t source) = 0;
    // path_type is one of PathEnds.
    virtual bool add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                          bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                          std::int64_t end_extension, const Repetition& repetition,
                          const std::shared_ptr<Properties>& properties, std::uint64_t source) = 0;
    // anchor = vertical * 4 + horizontal (vertical 0 top, 1 middle, 2 bottom).
    virtual bool add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::string text,
                           std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                           const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                           std::uint64_t source) = 0;
    virtual bool add_placement(Placement& placement) = 0;
    virtual void set_cell_properties(std::uint64_t cell, std::shared_ptr<Properties>&& properties) = 0;
    virtual void rename_cells(const std::unordered_map<std::string, std::string>& renames) = 0;
    virtual bool has_dependency_cycle() const { return false; }

    // A sink may split a polygon's conversion in two, so that readers can do the costly part on
    // other threads: prepare_polygon reads only what set_scale and the sink's construction fixed
    // and may run on any thread; commit_polygon, on the reader's thread and in file order, adds
    // the result (or records its failure) as add_polygon with a single repetition would.
    virtual bool prepares_polygons() const { return false; }
    virtual std::shared_ptr<void> prepare_polygon(bool is_box, Layer layer, std::vector<IntVector>& points,
                                                  const std::shared_ptr<Properties>& properties) const {
        (void)is_box, (void)layer, (void)points, (void)properties;
        return nullptr;
    }
    virtual bool commit_polygon(std::uint64_t cell, std::shared_ptr<void>& prepared) {
        (void)cell, (void)prepared;
        return false;
    }
    // A sink that keeps the memory of an import bounded (whatever the file's size) asks readers
    // not to hold parts of the file parsed ahead of it.
    virtual bool bounded_memory() const { return false; }

    // The same for a path with a single repetition.
    virtual bool prepares_paths() const { return false; }
    virtual std::shared_ptr<void> prepare_path(Layer layer, std::vector<IntVector>& points, std::int64_t width,
                                               bool width_scales, std::int32_t path_type,
                                               std::int64_t begin_extension, std::int64_t end_extension,
                                               const std::shared_ptr<Properties>& properties) const {
        (void)layer, (void)points, (void)width, (void)width_scales, (void)path_type, (void)begin_extension,
            (void)end_extension, (void)properties;
        return nullptr;
    }
    virtual bool commit_path(std::uint64_t cell, std::shared_ptr<void>& prepared) {
        (void)cell, (void)prepared;
        return false;
    }

    // One warning listing each distinct text once, unless the handler holds anything already.
    void report_warnings(ErrorHandler& error) const;
};

}  // namespace detail

// The empty repetition of a single element.
inline const Repetition& single_repetition() {
    static const Repetition none;
    return none;
}

}  // namespace zolt::layout
