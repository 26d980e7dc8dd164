// OASIS files, as load_layout reads them.
#include "fuzz_target.h"
#include "layout/oasis/oasis_reader.h"
#include "layout_input.h"

using namespace quarvane_fuzz;

QUARVANE_FUZZ_TARGET(oasis) {
    read_into_components([&](CompactZoltBuilder& builder, std::shared_ptr<Properties>& properties, ErrorHandler& error) {
        BytesInput input(data, size);
        return read_oasis_stream("fuzz.oas", input, builder, properties, error);
    });
    return 0;
}
