// Object-store documents in MessagePack.
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_target.h"
#include "store/store.h"

QUARVANE_FUZZ_TARGET(store_msgpack) {
    zolt::ErrorHandler error;
    auto memory = std::make_shared<std::stringstream>(std::string(reinterpret_cast<const char*>(data), size),
                                                      std::ios::in | std::ios::out | std::ios::binary);
    // With use_json false the same bytes are taken as MessagePack; a failure here skips the load
    // below.
    zolt::Store store(memory, zolt::store_read_mode, false, error);
    if (!error.failed()) zolt::store_load_any(store, error);
    zolt::ErrorHandler closing;
    store.write(closing);
    // A refused document also ends here with 0, as refusal is an ordinary result.
    return 0;
}
