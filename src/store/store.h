#pragma once
// The object store: one document that holds any set of core objects, keyed by identifier
// text, written as compact JSON text or as MessagePack, plus the per-type JSON codec table
// that the document reads and writes objects through.
//
// How a type joins the store (from its own unit, never by editing this one):
//
//     nlohmann::json circle_to_json(zolt::Store&, const std::shared_ptr<zolt::Circle>&,
//                                   zolt::ErrorHandler&);
//     std::shared_ptr<zolt::Circle> circle_from_json(zolt::Store&, const nlohmann::json&,
//                                                    zolt::ErrorHandler&);
//     namespace { zolt::JsonCodecRegistration circle_codec(zolt::CircleType, circle_to_json,
//                                                          circle_from_json); }
//
// Writers return the object's JSON object: "type" (its code), "type_version" ("0.0") and
// "properties" (`json_properties`) beside its own members; `json_object_header` makes the
// three common members. A writer that fails records the reason in the handler and returns
// null. Readers start with `json_check_type` (which records "Expected type 'X', found 'Y'.")
// and read the common "properties" with `json_read_properties`; they return an empty pointer
// after recording an error. Readers need not catch the JSON library's exceptions (missing
// member, wrong kind): the add and load operations below catch every standard exception and
// record its text. Use `json_get_int64` / `json_get_int32` / `json_get_uint32` for integer
// fields (they refuse NaN and reals outside the field), `json_get_double` for reals and
// `json_get_bool` for flags (the integers 0 and 1; anything else throws "Expected integer 0
// or 1."). Python values embedded in a type's JSON go through `zolt::Native::to_json` and
// `from_json` of `global_config.native_prototype`.
//
// Objects that other objects refer to by identifier (components and technologies) are added
// with `store_add` (top = false) and loaded with `store_load` (required = true) or the named
// forms `component_store_add/load` and `technology_store_add/load`; everything else a type
// contains is written inline with the contained type's codec (`json_codec(code)`, or
// `structure_to_json` / `structure_from_json` for planar structures).
//
// Depth: nested loads and adds (an object whose JSON stores or loads other objects) are
// bounded by `store_max_object_depth`; a document's own nesting of arrays and objects is
// bounded by `store_max_json_depth` before it is parsed.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/base/replacing_file.h"

namespace zolt {

class Component;
class Technology;
class Structure;
class Rectangle;
class Circle;
class Polygon;

inline constexpr int store_read_mode = 0;
inline constexpr int store_write_mode = 1;

// Deepest nesting of JSON arrays and objects accepted in a document (or written by the
// Python-value form); far beyond any real design, far below what the stack allows.
inline constexpr unsigned store_max_json_depth = 512;
// Deepest chain of objects stored or loaded while another one is being stored or loaded.
inline constexpr unsigned store_max_object_depth = 200;

using StoreCache = std::unordered_map<std::string, std::shared_ptr<BaseType>>;

class Store : public BaseType {
public:
    std::shared_ptr<std::iostream> stream;
    std::unordered_map<std::string, nlohmann::json> data;
    StoreCache cache;
    std::vector<std::pair<std::string, std::uint8_t>> top_content;
    nlohmann::json config_record;
    std::int32_t mode;
    bool use_json;
    bool closed = false;

    // On a path. Writing goes to a temporary file beside `path`, renamed over it only once
    // the whole document is out, so a failed export never destroys the previous file.
    Store(const std::string& path, int mode, bool use_json, ErrorHandler& error);
    // Over a stream (an in-memory string stream from the Python interface).
    Store(std::shared_ptr<std::iostream> stream, int mode, bool use_json, ErrorHandler& error);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Closes the store (the document is written in write mode); its errors are dropped.
    ~Store() override;

    // Parses the whole document (read mode only; called by the constructors).
    void read(ErrorHandler& error);
    // Closes the store; only the first call acts. In write mode writes the document and
    // moves `cache` into `destination` when given. `before_commit` is shown the stored objects
    // once the document is complete (and, for a file, on the disk), before it replaces the
    // previous file: false keeps the previous file, with no error recorded for it.
    void write(ErrorHandler& error, StoreCache* destination = nullptr,
               const std::function<bool(const StoreCache&)>& before_commit = nullptr);

    // Closes the store without writing anything: a file store leaves the previous file
    // untouched. For callers whose export failed part-way.
    void abandon();

    // Current depth of nested add and load operations (see store_max_object_depth).
    unsigned object_depth = 0;

private:
    ReplacingFile output_;   // the file of a file store in write mode, removed on failure
    int output_fd_ = -1;     // its descriptor, owned by `stream` while that is open
    void discard_temporary();
};

// ---- Per-type JSON codecs --------------------------------------------------------------

using JsonWriterFunction =
    std::function<nlohmann::json(Store&, const std::shared_ptr<BaseType>&, ErrorHandler&)>;
using JsonReaderFunction =
    std::function<std::shared_ptr<BaseType>(Store&, const nlohmann::json&, ErrorHandler&)>;

struct JsonCodec {
    JsonWriterFunction writer;
    JsonReaderFunction reader;
};

// The codec registered for a type code, or null.
const JsonCodec* json_codec(std::uint8_t code);
// Registers (or replaces) the codec of a code. Normally called through JsonCodecRegistration
// from a static object of the type's own unit.
void register_json_codec(std::uint8_t code, JsonWriterFunction writer, JsonReaderFunction reader);

struct JsonCodecRegistration {
    template <class T>
    JsonCodecRegistration(std::uint8_t code,
                          nlohmann::json (*writer)(Store&, const std::shared_ptr<T>&, ErrorHandler&),
                          std::shared_ptr<T> (*reader)(Store&, const nlohmann::json&, ErrorHandler&)) {
        register_json_codec(
            code,
            [writer](Store& store, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
                auto typed = std::dynamic_pointer_cast<T>(object);
                if (!typed) {
                    error.error("Object of type '" + std::string(store_type_name(object ? object->type_code : 0)) +
                                "' cannot be stored with this codec.");
                    return nlohmann::json();
                }
                return writer(store, typed, error);
            },
            [reader](Store& store, const nlohmann::json& value, ErrorHandler& error) -> std::shared_ptr<BaseType> {
                return reader(store, value, error);
            });
    }
};

// ---- Storing and loading by identifier ---------------------------------------------------

// Stores an object under its identifier text (once per identifier) with the codec of its type
// code; `top` also lists it in the document's top-level content. Returns the identifier text,
// empty for an empty pointer. Exceptions are caught and recorded; the entry then stays null.
std::string store_add_object(Store& store, const std::shared_ptr<BaseType>& object, bool top, ErrorHandler& error);

// Loads the object under `id` with the reader of `code` (21 and 22 share one), once per
// identifier: later loads return the cached object when its type code belongs to `code`.
// `kind` names the object in messages ("Object" when null).
std::shared_ptr<BaseType> store_load_object(Store& store, std::uint8_t code, const std::string& id, bool required,
                                            const char* kind, ErrorHandler& error);

template <class T>
std::string store_add(Store& store, const std::shared_ptr<T>& object, bool top, ErrorHandler& error) {
    return store_add_object(store, std::shared_ptr<BaseType>(object), top, error);
}

template <class T>
std::shared_ptr<T> store_load(Store& store, std::uint8_t code, const std::string& id, bool required, const char* kind,
                              ErrorHandler& error) {
    return std::dynamic_pointer_cast<T>(store_load_object(store, code, id, required, kind, error));
}

// The named members used across the system. Templates only so that this header needs no
// complete Component or Technology; call them with the plain types.
template <class C = Component>
std::string component_store_add(Store& store, const std::shared_ptr<C>& component, bool top, ErrorHandler& error) {
    return store_add(store, component, top, error);
}
template <class C = Component>
std::shared_ptr<C> component_store_load(Store& store, const std::string& id, bool required, const char* kind,
                                        ErrorHandler& error) {
    return store_load<C>(store, ComponentType, id, required, kind, error);
}
template <class T = Technology>
std::string technology_store_add(Store& store, const std::shared_ptr<T>& technology, bool top, ErrorHandler& error) {
    return store_add(store, technology, top, error);
}
template <class T = Technology>
std::shared_ptr<T> technology_store_load(Store& store, const std::string& id, bool required, const char* kind,
                                         ErrorHandler& error) {
    return store_load<T>(store, TechnologyType, id, required, kind, error);
}

// Every top-level object in stored order; empty as soon as an error is held.
std::vector<std::shared_ptr<BaseType>> store_load_any(Store& store, ErrorHandler& error);
// The type code of the entry under `id`; 0 when absent or unreadable (then with an error).
std::uint8_t store_find(Store& store, const std::string& id, ErrorHandler& error);

// ---- Helpers for the codecs ----------------------------------------------------------

// Thrown by the field readers below for values that cannot be read; caught by the store's
// add and load operations like the JSON library's own exceptions.
class StoreFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored type code: an integer keeps its low 8 bits, a real is truncated toward zero to a
// 32-bit integer first (NaN and reals outside that range are refused); other kinds throw.
std::uint8_t json_type_code(const nlohmann::json& value);
// Reads value["type"]; when it is not `expected`, records "Expected type '<expected name>',
// found '<name read>'." and returns false.
bool json_check_type(const nlohmann::json& value, std::uint8_t expected, ErrorHandler& error);
// {"properties": ..., "type": code, "type_version": "0.0"} for an object.
nlohmann::json json_object_header(const BaseType& object);
// The "properties" value of an object: its bag's body, or null.
nlohmann::json json_properties(const BaseType& object);
// Reads value["properties"] (required member; null leaves the object without a bag).
bool json_read_properties(Store& store, const nlohmann::json& value, BaseType& object, ErrorHandler& error);

// Integers: JSON integers as they are (an unsigned one above the signed range throws); reals
// truncated toward zero when finite and inside the field, else StoreFormatError.
std::int64_t json_get_int64(const nlohmann::json& value);
std::int32_t json_get_int32(const nlohmann::json& value);
std::uint32_t json_get_uint32(const nlohmann::json& value);
// Any JSON number as a double (other kinds throw the library's type error).
double json_get_double(const nlohmann::json& value);
// Flags: integer 0 or 1 only; anything else throws "Expected integer 0 or 1.".
bool json_get_bool(const nlohmann::json& value);

// ---- Bodies that other types embed ---------------------------------------------------------

// The JSON body of a property bag (never null) and its reader.
nlohmann::json properties_to_json(const std::shared_ptr<Properties>& properties);
std::shared_ptr<Properties> properties_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// The planar shapes' bodies (registered for codes 12, 13 and 14).
nlohmann::json rectangle_to_json(Store& store, const std::shared_ptr<Rectangle>& rectangle, ErrorHandler& error);
std::shared_ptr<Rectangle> rectangle_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
nlohmann::json circle_to_json(Store& store, const std::shared_ptr<Circle>& circle, ErrorHandler& error);
std::shared_ptr<Circle> circle_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
nlohmann::json polygon_to_json(Store& store, const std::shared_ptr<Polygon>& polygon, ErrorHandler& error);
std::shared_ptr<Polygon> polygon_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// Planar structures by stored type code (12 to 15, the path registering itself); any
// other code records "Expected structure type, found '<name>'.".
nlohmann::json structure_to_json(Store& store, const std::shared_ptr<Structure>& structure, ErrorHandler& error);
std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

}  // namespace zolt
