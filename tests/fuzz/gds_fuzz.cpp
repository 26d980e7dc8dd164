// GDSII files, as load_layout reads them: once on this thread and once cut into small parts
// on four threads (three ranges of the file walked side by side), which must give the same
// cells, warnings and first error.
#include <cstdlib>

#include "fuzz_target.h"
#include "layout/gds/gds_reader.h"
#include "layout_input.h"

using namespace quarvane_fuzz;

namespace {

ReadOutcome read_once(const std::uint8_t* data, std::size_t size, unsigned threads, std::uint64_t part_bytes) {
    return read_outcome(
        [&](CompactZoltBuilder& builder, std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
            BytesInput input(data, size);
            return read_gds_parallel(input, "fuzz.gds", library_properties, builder, error, threads, part_bytes);
        },
        false);
}

}  // namespace

QUARVANE_FUZZ_TARGET(gds) {
    const ReadOutcome one = read_once(data, size, 1, 1);
    // Parts of 1 to 256 bytes: cuts at almost every structure and element.
    const std::uint64_t part_bytes = size ? 1 + data[size - 1] : 1;
    const ReadOutcome parts = read_once(data, size, 4, part_bytes);
    if (!(one == parts)) std::abort();
    return 0;
}
