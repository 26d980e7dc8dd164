#pragma once
// The identity maps of one copy operation (a component with its hierarchy, a technology, a
// reference, ...): a source reached twice is copied once, so objects shared in the source
// stay shared in the copy. A memo lives for one top-level operation; keys are addresses, so
// the operation keeps its sources alive while the memo lives.
#include <memory>
#include <unordered_map>

#include "core/base/copy_context.h"

struct _object;  // PyObject

namespace zolt {

class BaseType;
class Technology;
class LayerSpec;
class MaskSpec;
class ExtrusionSpec;
class PortSpec;
class Interpolator;
class Component;
class Reference;
class Label;
class Model;
class TimeStepper;
class Structure3D;

struct CopyMemo {
    // The Python deepcopy dictionary when the copy came from __deepcopy__ (borrowed).
    _object* python_memo = nullptr;
    std::unordered_map<const Technology*, std::shared_ptr<Technology>> technologies;
    std::unordered_map<const LayerSpec*, std::shared_ptr<LayerSpec>> layer_specs;
    std::unordered_map<const MaskSpec*, std::shared_ptr<MaskSpec>> mask_specs;
    std::unordered_map<const ExtrusionSpec*, std::shared_ptr<ExtrusionSpec>> extrusion_specs;
    std::unordered_map<const PortSpec*, std::shared_ptr<PortSpec>> port_specs;
    std::unordered_map<const Interpolator*, std::shared_ptr<Interpolator>> interpolators;
    std::unordered_map<const BaseType*, std::shared_ptr<BaseType>> others;
    // The planar structures reached by the same copy (terminals, fiber cross-sections).
    CopyContext structures;
    // The hierarchy: components, references and labels.
    std::unordered_map<const Component*, std::shared_ptr<Component>> components;
    std::unordered_map<const Reference*, std::shared_ptr<Reference>> references;
    std::unordered_map<const Label*, std::shared_ptr<Label>> labels;
    std::unordered_map<const Model*, std::shared_ptr<Model>> models;
    std::unordered_map<const TimeStepper*, std::shared_ptr<TimeStepper>> time_steppers;
    // 3D solids of every kind (operands shared by several constructive solids).
    std::unordered_map<const Structure3D*, std::shared_ptr<Structure3D>> solids;
};

// Releases every entry of every map.
void copy_memo_destroy(CopyMemo& memo);

}  // namespace zolt
