#pragma once
// A stand-in medium for the tests of older native files: any stored bytes make one.
#include <memory>

#include "core/base/config.h"
#include "core/technology/medium.h"

namespace zolt {

// A medium whose stored form is any bytes at all.
class TestMedium : public Medium {
public:
    std::string to_string(bool) const override { return "TestMedium"; }
    std::shared_ptr<Medium> clone(bool) const override { return std::make_shared<TestMedium>(); }
    bool equals(const std::shared_ptr<Medium>& other) const override { return other.get() == this; }
    std::uint64_t hash() const override { return 0; }
    bool to_json(nlohmann::json&) const override { return false; }
    std::shared_ptr<Medium> from_json(const nlohmann::json&) const override { return nullptr; }
    bool to_bytes(std::vector<std::uint8_t>&) const override { return false; }
    std::shared_ptr<Medium> from_bytes(const std::vector<std::uint8_t>&) const override {
        return std::make_shared<TestMedium>();
    }
    std::shared_ptr<Medium> from_binary(const std::vector<std::uint8_t>&) const override {
        return std::make_shared<TestMedium>();
    }
};

// Installs the stand-in as the medium prototype for one test.
struct MediumGuard {
    std::shared_ptr<Medium> saved = global_config.medium_prototype;
    MediumGuard() { global_config.medium_prototype = std::make_shared<TestMedium>(); }
    ~MediumGuard() { global_config.medium_prototype = saved; }
};

}  // namespace zolt
