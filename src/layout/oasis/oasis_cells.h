#pragma once
// Cells parsed side by side. A skim over the top-level records (lengths and integers only,
// CBLOCKs stepped over by their compressed count) finds where cells begin; runs of cells are
// then parsed on the task pool, each into a recording sink, and replayed into the real sink in
// file order by the reader, which uses a run only when it arrives at its first byte itself.
// The skim is a hint: a file it frames wrongly only loses the runs the reader does not meet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layout/event_sink.h"

namespace zolt::layout {

// Bytes of the file a run of cells holds at least (but its last cell is whole): a run's events
// take tens of times its bytes until they are replayed, and a batch of runs per thread is held.
inline constexpr std::uint64_t oasis_cell_run_bytes = std::uint64_t{1} << 13;

inline constexpr std::uint32_t no_name_request = UINT32_MAX;

struct OasRecordedEvent {
    enum Kind : std::uint8_t { BeginCell, Polygon, PreparedPolygon, Circle, Path, PreparedPath, Label, Place, Draft };
    Kind kind = BeginCell;
    bool flag = false;
    Layer layer;
    std::int32_t code = 0;
    std::int64_t width = 0;
    std::int64_t begin_extension = 0;
    std::int64_t end_extension = 0;
    std::int64_t x = 0, y = 0, radius = 0;
    std::uint64_t source = 0;
    // The name request of its run whose answer the event's name takes (the text of a cell or a
    // label, the target of a placement), or none when the name is final already.
    std::uint32_t name_request = no_name_request;
    ElementOrigin origin;
    std::vector<IntVector> points;
    std::string text;
    std::shared_ptr<Properties> properties;
    // A shape converted ahead, or the component made ahead for a cell.
    std::shared_ptr<void> prepared;
    // Null for a single element.
    std::shared_ptr<const Repetition> repetition;
    // A placement's index in its sink's batch, a draft's in its drafts.
    std::size_t index = 0;
};

// Records what a reader delivers. On the recording thread, what the real sink (`preparer`)
// lets readers do there is done: cells' components are made, shapes without repetition are
// converted and, as long as they convert cleanly, gathered in drafts of their cell, labels of
// final texts too; placements are gathered in one batch, their targets numbered by name.
class OasRecordingSink : public detail::EventSink {
public:
    using CellDraft = detail::EventSink::CellDraft;

    const detail::EventSink* preparer = nullptr;
    std::vector<OasRecordedEvent> events;
    PlacementBatch placements;
    std::vector<std::unique_ptr<CellDraft>> drafts;

    // Ends the draft in progress: an event adds it where it stands, unless it holds nothing.
    void close_draft();

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override;
    bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                     const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                     std::uint64_t source) override;
    bool add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                    const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                    std::uint64_t source) override;
    bool add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                  bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                  std::int64_t end_extension, const Repetition& repetition,
                  const std::shared_ptr<Properties>& properties, std::uint64_t source) override;
    bool add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::string text,
                   std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                   const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                   std::uint64_t source) override;
    bool add_placement(Placement& placement) override;
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}

private:
    std::unique_ptr<CellDraft> draft;
    bool no_drafts = false;

    OasRecordedEvent& next(OasRecordedEvent::Kind kind);
    // The draft that takes the next element, null when the sink takes none.
    CellDraft* open_draft();
};

// Delivers one event that `recorded` holds to `sink` for `cell`; the event's names must be final
// already.
bool replay_oasis_event(detail::EventSink& sink, std::uint64_t cell, OasRecordedEvent& event,
                        OasRecordingSink& recorded);

// Runs of cells (first byte, end byte), from `from` (a record boundary at the top level) on. A
// run begins at a top-level CELL record and holds whole cells, at least `run_bytes` of them
// unless a name record or END ends it; it ends at the next run's CELL record, or at that name
// record or END. Every top-level record of a run but its first is part of a cell, and the
// record at its end is one whose parse begins by closing the element before.
std::vector<std::pair<std::uint64_t, std::uint64_t>> skim_oasis_cells(const std::uint8_t* data, std::uint64_t size,
                                                                      std::uint64_t from, std::uint64_t run_bytes);

}  // namespace zolt::layout
