// Native files: the current stream format and the older one that _from_bytes reads.
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "store/qlf6_stream.h"
#include "store/qlf_stream.h"

QUARVANE_FUZZ_TARGET(native) {
    zolt::ErrorHandler error;
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    zolt::QlfStream stream(bytes, error);
    if (!error.failed()) stream.load_components(false, error);
    zolt::ErrorHandler technologies;
    if (!error.failed()) stream.load_technologies(false, technologies);
    zolt::ErrorHandler closing;
    stream.close(closing);
    return 0;
}
