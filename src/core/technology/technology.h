#pragma once
// The technology record: named layer specifications, ordered extrusion specifications,
// named port specifications, electrically connected layer pairs, background media and,
// for a parametric technology, the recipe that rebuilds it.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/base/error_handler.h"
#include "core/parametric/parametric.h"
#include "core/technology/layer.h"
#include "core/technology/medium.h"

namespace zolt {

class LayerSpec;
class ExtrusionSpec;
class PortSpec;

// Keys compare as unsigned bytes (std::string's ordering), so "A" < "B" < "a" < "ab".
using LayerSpecMap = std::map<std::string, std::shared_ptr<LayerSpec>>;
using PortSpecMap = std::map<std::string, std::shared_ptr<PortSpec>>;
// Normalised pairs: first < second, never equal.
using LayerConnection = std::pair<Layer, Layer>;
using ConnectionSet = std::set<LayerConnection>;

class Technology : public BaseType {
public:
    std::string vkd_id;
    std::string name;
    std::string version;
    LayerSpecMap layers;
    std::vector<std::shared_ptr<ExtrusionSpec>> extrusion_specs;
    PortSpecMap ports;
    ConnectionSet connections;
    Media background_media;
    std::shared_ptr<ParametricData> parametric_data;

    Technology();
    // Shallow copy: new identifier, properties deep-copied, the same specification and medium
    // objects; the recipe is cloned shallowly.
    Technology(const Technology& other);
    ~Technology() override;

    // `vkd_id` when set, else the UUID text.
    std::string id() const override;
    // Short: the name (or "Unnamed technology") and the version; full: Technology(…).
    std::string to_string(bool full) const override;
    bool operator==(const Technology& other) const;
    bool operator!=(const Technology& other) const { return !(*this == other); }

    // Normalised edits; a pair of one layer with itself changes nothing.
    void add_connection(const Layer& a, const Layer& b);
    void remove_connection(const Layer& a, const Layer& b);
    // Layers of every extrusion mask.
    std::set<Layer> extrusion_layers() const;

    // One copy per source within one memo, recorded before its contents are copied. Empty
    // when the recipe's clone failed (the host language's error is then pending).
    static std::shared_ptr<Technology> deep_copy(const Technology& source, CopyMemo& memo);
};

// The normalised form of a connection; false for a pair of one layer with itself.
bool normalize_connection(Layer& a, Layer& b);

// Moves `updated`'s contents into `technology` in place, keeping the identities of the
// technology and of every layer, port, extrusion and mask specification present in both;
// `updated` receives the previous contents.
void technology_update(Technology& technology, Technology& updated);

}  // namespace zolt
