// The older native stream behind _from_bytes.
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "store/qlf6_stream.h"
#include "store/qlf_stream.h"

QUARVANE_FUZZ_TARGET(from_bytes) {
    zolt::ErrorHandler error;
    // Built from pointer and length, so zero bytes inside the input are kept.
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    auto stream = zolt::Qlf6Stream::construct_from_bytes(bytes, zolt::qlf_read_mode, error);
    if (!stream || error.failed()) return 0;
    stream->load_technologies(true, error);
    // Components get a handler of their own, so an error left by the technologies is not already
    // set when they load.
    zolt::ErrorHandler components;
    stream->load_components(false, components);
    return 0;
}
