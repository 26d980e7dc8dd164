// OASIS files, as load_layout reads them: once on this thread and once on three, with blocks
// inflated ahead in tiny windows and cells parsed side by side in tiny runs, which must give
// the same cells, warnings and first error, for a compact import and for a full one.
#include <algorithm>

#include "fuzz_target.h"
#include "layout/oasis/oasis_reader.h"
#include "layout_input.h"

using namespace quarvane_fuzz;

namespace {

// `release`: what the reader leaves is freed on threads of its own, as load_layout has it freed
// beside the build and the wrapping of the components.
ReadOutcome read_once(const std::uint8_t* data, std::size_t size, unsigned threads, std::uint64_t part_bytes,
                      bool compact = true, bool release = false) {
    DeferredRelease deferred;
    return read_outcome(
        [&](CompactZoltBuilder& builder, std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
            BytesInput input(data, size);
            return read_oasis_parallel("fuzz.oas", input, builder, library_properties, error, threads, part_bytes,
                                       part_bytes, release ? &deferred : nullptr);
        },
        true, compact);
}

}  // namespace

QUARVANE_FUZZ_TARGET(oasis) {
    const ReadOutcome one = read_once(data, size, 1, 1);
    // Windows and runs of 1 to 256 bytes: a run at almost every cell.
    const std::uint64_t part_bytes = size ? 1 + data[size - 1] : 1;
    const ReadOutcome parts = read_once(data, size, 3, part_bytes);
    if (!(one == parts)) std::abort();
    // A full import drafts the shapes of each cell on the threads: still the same read.
    if (!(read_once(data, size, 1, 1, false) == read_once(data, size, 3, part_bytes, false, true))) std::abort();
    return 0;
}
