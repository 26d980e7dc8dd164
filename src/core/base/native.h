#pragma once
// A core object that holds one value of the host language. The core sees only this
// interface; the binding side implements it (PyNative).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"

namespace zolt {

class QlfStream;  // native object file being written or read
class Store;      // object-store document being written or read

class Native : public BaseType {
public:
    Native() : BaseType(NativeType) {}

    // Factories: they ignore the object they are called on (the shared prototype).
    virtual std::shared_ptr<Native> from_text(const std::string& text) const = 0;
    // Native-file form of the held value, appended to `out` (the body buffer).
    virtual bool write_qlf(std::string& out, QlfStream& file, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> read_qlf(QlfStream& file, ErrorHandler& error) const = 0;
    // JSON form of the held value.
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> from_json(const nlohmann::json& value, Store& store,
                                              ErrorHandler& error) const = 0;
};

}  // namespace zolt
