// Owners' native-file framing of an optional recipe: a presence byte, then the body.
#include "core/base/config.h"
#include "core/parametric/parametric.h"
#include "store/qlf_stream.h"

namespace zolt {

bool register_parametric_stored_forms() { return true; }

bool write_optional_parametric_data(std::string& out, QlfStream& file, const std::shared_ptr<ParametricData>& data,
                                    ErrorHandler& error) {
    // Absent data is a lone 0 byte and counts as success.
    write_qlf_byte(out, data ? 1 : 0);
    return !data || data->write_qlf(out, file, error);
}

bool read_optional_parametric_data(QlfStream& file, std::shared_ptr<ParametricData>& data, ErrorHandler& error) {
    // Cleared first, so every early return leaves the caller with an empty pointer.
    data.reset();
    std::uint8_t present = qlf_read_byte(file);
    if (file.failed()) return false;
    // Success with empty data: callers must test the pointer as well as the result.
    if (present == 0) return true;
    const std::shared_ptr<ParametricData>& prototype = global_config.parametric_data_prototype;
    if (!prototype) {
        error.error("Parametric data are not available.");
        return false;
    }
    data = prototype->read_qlf(file, error);
    // A partly read object is dropped, and the general message is added just when no more specific
    // one is recorded.
    if (!data || file.failed()) {
        data.reset();
        if (!error.failed()) error.error("Error reading parametric data.");
        return false;
    }
    return true;
}

}  // namespace zolt
