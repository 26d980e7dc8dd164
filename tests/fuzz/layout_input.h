#pragma once
// Layout bytes read into the compact builder, then built into components, as load_layout does.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/hierarchy/component.h"
#include "core/technology/technology.h"
#include "fuzz_target.h"
#include "layout/builder/compact_builder.h"
#include "layout/read_layout.h"

namespace quarvane_fuzz {

using namespace zolt;
using namespace zolt::layout;

class BytesInput : public InputStream {
public:
    BytesInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler&) override {
        got = std::min<std::uint64_t>(count, size_ - cursor_);
        std::copy_n(data_ + cursor_, got, destination);
        cursor_ += got;
        return true;
    }
    const std::uint8_t* whole_source(std::uint64_t& size) const override {
        size = size_;
        return data_;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t cursor_ = 0;
};

template <class Read>
inline void read_into_components(Read&& read) {
    ErrorHandler error;
    const LayerSet no_filter;
    const std::vector<std::string> all_cells;
    // Compaction on, so the lattice recovery is fuzzed too; spill files in the scratch folder.
    CompactZoltBuilder builder(std::make_shared<Technology>(), no_filter, all_cells, true,
                               quarvane_fuzz::scratch_folder(), error, true);
    std::shared_ptr<Properties> library_properties;
    if (read(builder, library_properties, error) && !error.failed()) build_components(builder);
}

// What one read gave, for comparing reads of one input on one thread and on several: the first
// error, the warnings, every cell with its count of structures and references, and whether
// library properties were read.
struct ReadOutcome {
    int level = 0;
    std::string message;
    std::vector<std::string> warnings;
    std::vector<std::pair<std::string, std::size_t>> cells;
    bool library_properties = false;

    bool operator==(const ReadOutcome& other) const {
        return level == other.level && message == other.message && warnings == other.warnings &&
               cells == other.cells && library_properties == other.library_properties;
    }
};

// `read(builder, library_properties, error)` as read_into_components does it; the warnings go
// into the handler too when `report_warnings` is set, as load_layout reports them.
template <class Read>
inline ReadOutcome read_outcome(Read&& read, bool report_warnings, bool compact = true) {
    ReadOutcome outcome;
    ErrorHandler error;
    const LayerSet no_filter;
    const std::vector<std::string> all_cells;
    CompactZoltBuilder builder(std::make_shared<Technology>(), no_filter, all_cells, compact,
                               quarvane_fuzz::scratch_folder(), error, true);
    std::shared_ptr<Properties> library_properties;
    if (read(builder, library_properties, error) && !error.failed()) {
        for (const auto& [name, component] : build_components(builder)) {
            std::size_t count = component->references.size();
            for (const auto& [layer, structures] : component->structures) count += structures.size();
            outcome.cells.emplace_back(name, count);
        }
        std::sort(outcome.cells.begin(), outcome.cells.end());
        if (report_warnings) builder.report_warnings(error);
    }
    outcome.level = error.level;
    outcome.message = error.message;
    outcome.warnings = builder.warnings;
    outcome.library_properties = library_properties != nullptr;
    return outcome;
}

}  // namespace quarvane_fuzz

