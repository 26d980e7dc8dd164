// GDSII files, as load_layout reads them.
#include "fuzz_target.h"
#include "layout/gds/gds_reader.h"
#include "layout_input.h"

using namespace quarvane_fuzz;

QUARVANE_FUZZ_TARGET(gds) {
    read_into_components([&](CompactZoltBuilder& builder, std::shared_ptr<Properties>& properties, ErrorHandler& error) {
        BytesInput input(data, size);
        return read_gds(input, "fuzz.gds", properties, builder, error);
    });
    return 0;
}
