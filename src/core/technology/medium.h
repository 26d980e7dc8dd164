#pragma once
// Media: the material of a 3D structure, an extrusion specification or a technology
// background. The core never models materials itself; every medium stands for an object of
// the solver package, held by a class of the binding side. `Media` is the optical and
// electrical pair that extrusion specifications and technologies carry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base_type.h"

namespace zolt {

class Medium : public BaseType {
public:
    Medium() : BaseType(MediumType) {}
    Medium(const Medium&) = default;

    // Full text of the medium (the flag makes no difference for solver media).
    std::string to_string(bool full) const override = 0;
    // Empty on failure (an error of the host language stays pending).
    virtual std::shared_ptr<Medium> clone(bool deep) const = 0;
    virtual bool equals(const std::shared_ptr<Medium>& other) const = 0;
    virtual std::uint64_t hash() const = 0;
    // The model's JSON value: a JSON document, or Base64 text of opaque bytes.
    virtual bool to_json(nlohmann::json& out) const = 0;
    // Factories: they ignore the object they are called on (the shared prototype).
    virtual std::shared_ptr<Medium> from_json(const nlohmann::json& value) const = 0;
    virtual bool to_bytes(std::vector<std::uint8_t>& out) const = 0;
    virtual std::shared_ptr<Medium> from_bytes(const std::vector<std::uint8_t>& bytes) const = 0;
    // CBOR-encoded JSON value (native files of format version 3 and older).
    virtual std::shared_ptr<Medium> from_binary(const std::vector<std::uint8_t>& bytes) const = 0;
};

// Classification index of the pair: 0 optical, 1 electrical.
struct Media {
    std::shared_ptr<Medium> optical;
    std::shared_ptr<Medium> electrical;

    unsigned count() const { return (optical ? 1u : 0u) + (electrical ? 1u : 0u); }
    // 0: optical; 1: electrical, falling back to optical; 2 or more: empty.
    std::shared_ptr<Medium> get(unsigned index) const {
        if (index == 0) return optical;
        if (index == 1) return electrical ? electrical : optical;
        return nullptr;
    }
    bool operator==(const Media& other) const;
    bool operator!=(const Media& other) const { return !(*this == other); }
    // Clones (deep) of the set slots; a slot whose clone fails is left empty.
    Media deep_copy() const;
    // The optical medium's text when it is the only one set, else {"optical": …, "electrical": …}.
    std::string print(bool full) const;
};

}  // namespace zolt
