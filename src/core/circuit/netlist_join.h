#pragma once
// Joining the S-matrix elements of a netlist's instances, connection by connection and mode
// by mode, with the closed formula that removes two connected port modes from a network: the
// same rule joins two separate instances and closes a loop inside one joined network.
#include <complex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/circuit/s_matrix.h"

namespace zolt {

// (instance index, port-mode name).
struct ElementEnd {
    std::uint64_t instance = 0;
    std::string name;
    bool operator==(const ElementEnd& other) const { return instance == other.instance && name == other.name; }
};

struct JoinKey {
    ElementEnd first, second;
    bool operator==(const JoinKey& other) const { return first == other.first && second == other.second; }
};

std::uint64_t element_end_hash(const ElementEnd& end);
struct JoinKeyHash {
    std::size_t operator()(const JoinKey& key) const noexcept {
        std::uint64_t h1 = element_end_hash(key.first), h2 = element_end_hash(key.second);
        return h1 ^ (h2 + 0x517cc1b727220a95ULL + (h1 << 6) + (h1 >> 2));
    }
};
struct ElementEndHash {
    std::size_t operator()(const ElementEnd& end) const noexcept { return element_end_hash(end); }
};

using JoinElements = std::unordered_map<JoinKey, ComplexVector, JoinKeyHash>;

struct JoinConnection {
    std::uint64_t first_instance = 0;
    std::string first_port;
    std::uint64_t second_instance = 0;
    std::string second_port;
    std::uint64_t modes = 0;
};

// Which instances connections have joined, over the instances actually named.
class InstanceGroups {
public:
    std::uint64_t find(std::uint64_t instance);
    void merge(std::uint64_t a, std::uint64_t b);

private:
    std::unordered_map<std::uint64_t, std::uint64_t> parent_;
};

// One connection: groups merged, then mode k of the first port joined to mode k of the
// second for k below `modes`. Every value holds `zero.size()` samples.
void connect_s_matrices_core(JoinElements& elements, const ComplexVector& zero, InstanceGroups& groups,
                             const JoinConnection& connection);

}  // namespace zolt
