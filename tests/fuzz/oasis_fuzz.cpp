// OASIS files, as load_layout reads them: once on this thread and once on three, with blocks
// inflated ahead in tiny windows and cells parsed side by side in tiny runs, which must give
// the same cells, warnings and first error.
#include <algorithm>

#include "fuzz_target.h"
#include "layout/oasis/oasis_reader.h"
#include "layout_input.h"

using namespace quarvane_fuzz;

namespace {

struct Outcome {
    int level = 0;
    std::string message;
    std::vector<std::string> warnings;
    std::vector<std::pair<std::string, std::size_t>> cells;
    bool library_properties = false;
};

Outcome read_once(const std::uint8_t* data, std::size_t size, unsigned threads, std::uint64_t part_bytes) {
    Outcome outcome;
    ErrorHandler error;
    const LayerSet no_filter;
    const std::vector<std::string> all_cells;
    // Compaction on, so the lattice recovery is fuzzed too; spill files in the scratch folder.
    CompactZoltBuilder builder(std::make_shared<Technology>(), no_filter, all_cells, true,
                               quarvane_fuzz::scratch_folder(), error, true);
    std::shared_ptr<Properties> library_properties;
    BytesInput input(data, size);
    if (read_oasis_parallel("fuzz.oas", input, builder, library_properties, error, threads, part_bytes, part_bytes) &&
        !error.failed()) {
        for (const auto& [name, component] : build_components(builder)) {
            std::size_t count = component->references.size();
            for (const auto& [layer, structures] : component->structures) count += structures.size();
            outcome.cells.emplace_back(name, count);
        }
        std::sort(outcome.cells.begin(), outcome.cells.end());
        builder.report_warnings(error);
    }
    outcome.level = error.level;
    outcome.message = error.message;
    outcome.warnings = builder.warnings;
    outcome.library_properties = library_properties != nullptr;
    return outcome;
}

}  // namespace

QUARVANE_FUZZ_TARGET(oasis) {
    const Outcome one = read_once(data, size, 1, 1);
    // Windows and runs of 1 to 256 bytes: a run at almost every cell.
    const std::uint64_t part_bytes = size ? 1 + data[size - 1] : 1;
    const Outcome parts = read_once(data, size, 3, part_bytes);
    if (one.level != parts.level || one.message != parts.message || one.warnings != parts.warnings ||
        one.cells != parts.cells || one.library_properties != parts.library_properties)
        std::abort();
    return 0;
}
