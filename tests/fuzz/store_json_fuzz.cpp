// Object-store documents in JSON, as _import reads them.
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_target.h"
#include "store/store.h"

namespace {

void read_document(const std::uint8_t* data, std::size_t size, bool use_json) {
    zolt::ErrorHandler error;
    // The explicit size keeps zero bytes inside the document, where a plain C string would end at
    // the first one.
    auto memory = std::make_shared<std::stringstream>(std::string(reinterpret_cast<const char*>(data), size),
                                                      std::ios::in | std::ios::out | std::ios::binary);
    zolt::Store store(memory, zolt::store_read_mode, use_json, error);
    if (!error.failed()) zolt::store_load_any(store, error);
    // write runs even when the open or the load failed, and reports to its own handler, apart from
    // their result.
    zolt::ErrorHandler closing;
    store.write(closing);
}

}  // namespace

QUARVANE_FUZZ_TARGET(store_json) {
    read_document(data, size, true);
    return 0;
}
